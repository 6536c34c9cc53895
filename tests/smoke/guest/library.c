// A guest DLL with one export and its own entry point.
int __stdcall DllMain(void* instance, unsigned reason, void* reserved) {
  (void)instance;
  (void)reserved;
  return reason != 0xFFFFFFFFu;
}

__declspec(dllexport) int __cdecl twice(int v) { return v * 2; }
