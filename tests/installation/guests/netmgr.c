// The game's network manager getter at its place, 0x006097B0, answering "no
// manager": the LAN poll calls it at each keyboard read, and the main-menu
// exit override when the game opens its main menu. ziz_guest_image
// places the section when this file is among an image's sources.
__asm__(".section .netmgr,\"xr\"\n"
        ".space 0x7b0\n"
        "xorl %eax, %eax\n"
        "ret\n"
        ".text\n");
