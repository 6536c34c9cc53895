// The game's participation manager getter at its place, 0x0048DE40,
// answering "no manager": the seat synchronisation and the input probe call
// it. ziz_guest_image places the section when this file is among an image's
// sources.
__asm__(".section .partmgr,\"xr\"\n"
        ".space 0xe40\n"
        "xorl %eax, %eax\n"
        "ret\n"
        ".text\n");
