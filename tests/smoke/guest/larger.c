// The C half of the smoke guest. The conditional below compiles to CMOV
// unless the image is built for plain i386.
__declspec(dllimport) void __stdcall ExitProcess(unsigned code);

static int larger(int a, int b) { return a > b ? a : b; }

void exit_with_larger(int a, int b) { ExitProcess((unsigned)larger(a, b)); }
