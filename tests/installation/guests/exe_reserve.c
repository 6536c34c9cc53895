// Zero fill that stretches a stand-in Brum2.exe past the highest address the
// host names in the game's executable (0x006F38F8), so the overrides on it
// resolve. ziz_guest_image places it above the network manager getter of
// netmgr.c, which it adds to every image that has this file.
__asm__(".section .reserve,\"bw\"\n"
        ".space 0xea000\n"
        ".text\n");
