// Ends the run through the C runtime's exit.
void __cdecl exit(int) __attribute__((noreturn));

void start(void) { exit(3); }
