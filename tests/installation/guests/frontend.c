// The game's front-end getter at its place, 0x005D8920, answering "no front
// end": the LAN poll reads the active menu through it at each keyboard
// read. ziz_guest_image places the section wherever it adds netmgr.c's
// network manager getter, unless the image brings a front end of its own.
__asm__(".section .frontend,\"xr\"\n"
        ".space 0x920\n"
        "xorl %eax, %eax\n"
        "ret\n"
        ".text\n");
