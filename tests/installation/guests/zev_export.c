// zevIVUrud.dll's export, which the stand-in Brum2.exe calls.
__declspec(dllexport) int ZevStubValue(void) { return 40; }
