// Zero fill that stretches a stand-in zevIVUrud.dll past the highest address
// the host names in the engine's core library (the report box at
// 0x10069C70), so the overrides on it resolve. ziz_guest_image places it at
// 0x10069000 and adds it to every image with the file-search functions; the
// variant cut after them (ZIZ_SHORT, zev_files.S) stays short.
#ifndef ZIZ_SHORT
__asm__(".section .zreserve,\"bw\"\n"
        ".space 0x1000\n"
        ".text\n");
#endif
