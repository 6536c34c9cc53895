// The stand-in Brum2.exe: its entry calls zevIVUrud.dll's export and
// returns 42.
__declspec(dllimport) int ZevStubValue(void);

int start(void) { return ZevStubValue() + 2; }
