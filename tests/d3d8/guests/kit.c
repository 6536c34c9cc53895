// Shared by every Direct3D 8 test guest; built without a C runtime.
#include "kit.h"

static unsigned checks;

void kit_check(int ok, const char* what) {
  ++checks;
  if (!ok) {
    OutputDebugStringA(what);
    ExitProcess(checks);
  }
}

void kit_pass(void) { ExitProcess(0); }

#include "guest_memory.h"
