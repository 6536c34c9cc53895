// A DllMain that sleeps and waits: module initialisation runs under the
// guest lock, so a wait there has a lock to give up. It reports through its
// answer: FALSE fails the whole initialisation.
#include <windows.h>

int __stdcall DllMain(void* instance, unsigned reason, void* reserved) {
  (void)instance;
  (void)reserved;
  if (reason != DLL_PROCESS_ATTACH) return TRUE;
  Sleep(1);
  Sleep(0);
  HANDLE e = CreateEventA(0, FALSE, FALSE, 0);
  int ok = WaitForSingleObject(e, 5) == WAIT_TIMEOUT;
  ok = ok && CloseHandle(e);
  return ok;
}

// The one absolute address that gives the image a relocation directory.
int(__stdcall* const ziz_stub_entry)(void*, unsigned, void*) = DllMain;
