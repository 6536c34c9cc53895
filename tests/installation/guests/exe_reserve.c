// Stretches a stand-in Brum2.exe past the highest address the host names in
// the game's executable (0x006F38F8), so the overrides on it resolve. The
// network manager getter the LAN poll calls at each keyboard read sits at
// its place, 0x006097B0, and answers "no manager". ziz_guest_image places
// the two sections when this file is among an image's sources.
__asm__(".section .netmgr,\"xr\"\n"
        ".space 0x7b0\n"
        "xorl %eax, %eax\n"
        "ret\n"
        ".section .reserve,\"bw\"\n"
        ".space 0xea000\n"
        ".text\n");
