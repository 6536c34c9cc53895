// The calls that end the run, picked by ZIZ_STOP in the environment; without
// it the guest calls an import that nothing answers.
#include "checks.h"

__declspec(dllimport) int NoSuchFunction(void);

static const char* stop_requested(void) {
  const char* block = GetEnvironmentStrings();
  for (const char* e = block; *e;) {
    const char* want = "ZIZ_STOP=";
    const char* c = e;
    while (*want && *c == *want) ++c, ++want;
    if (*want == 0) return c;
    while (*e) ++e;
    ++e;
  }
  return "";
}

void start(void) {
  const char* stop = stop_requested();
  if (same_text(stop, "DebugBreak")) DebugBreak();
  if (same_text(stop, "RaiseException")) RaiseException(0xE06D7363, 1, 0, 0);
  if (same_text(stop, "RtlUnwind")) RtlUnwind((void*)0x1234, (void*)0x5678, 0, 0);
  if (same_text(stop, "GetProcAddress")) GetProcAddress(GetModuleHandleA("kernel32.dll"), (const char*)16);
  if (same_text(stop, "HeapAlloc")) HeapAlloc((HANDLE)0x30005, 0, 8);
  if (same_text(stop, "ExitProcess")) ExitProcess(7);
  if (same_text(stop, "TerminateProcess")) TerminateProcess(GetCurrentProcess(), 9);
  if (same_text(stop, "free")) HeapFree(GetProcessHeap(), 0, (void*)0x27000104);
  if (!*stop) NoSuchFunction();
  ExitProcess(100);
}
