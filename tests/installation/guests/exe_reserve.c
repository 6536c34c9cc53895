// Zero fill that stretches a stand-in Brum2.exe to image + 0x640000, past the
// highest address the host names in the game's executable: the overrides on
// it resolve, and the game's tables that the host reads (menus, string
// pools, heroes, entities) are readable zeros, which hold nothing.
// ziz_guest_image places it above the network manager getter of netmgr.c,
// which it adds to every image that has this file.
__asm__(".section .reserve,\"bw\"\n"
        ".space 0x436000\n"
        ".text\n");
