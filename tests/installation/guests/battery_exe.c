// The battery installation's Brum2.exe: operator delete[] at the game's
// address, a jump through the executable's own MSVCRT import; and zero fill
// past the highest address the host names in the game's executable.
asm(".section .g672,\"xr\"\n"
    ".org 0x538\n"
    "jmp *\"__imp_??_V@YAXPAX@Z\"\n"
    ".section .d6f3,\"dw\"\n"
    ".org 0x1000\n"
    ".text\n");

int start(void) { return 0; }
