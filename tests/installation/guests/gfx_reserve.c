// Zero fill that stretches a stand-in libOZGfx.dll past the highest address
// the host names in the engine's graphics library (the matrix computation at
// 0x1003EC10), so the overrides on it resolve.
__asm__(".section .reserve,\"bw\"\n"
        ".space 0x40000\n"
        ".text\n");
