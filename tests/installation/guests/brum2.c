// The stand-in Brum2.exe: its entry calls zevIVUrud.dll's export and
// returns 42.
__declspec(dllimport) int ZevStubValue(void);

// Zero fill that stretches the image past the highest address the host
// names in the game's executable (0x006F38F8).
static char reserve[0x2F4000] __attribute__((used));

int start(void) { return ZevStubValue() + 2; }
