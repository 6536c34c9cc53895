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

// The compiler may emit calls to these for struct copies and clears.
void* memset(void* d, int c, unsigned n) {
  for (unsigned char* p = d; n--;) *p++ = (unsigned char)c;
  return d;
}
void* memcpy(void* d, const void* s, unsigned n) {
  unsigned char* p = d;
  for (const unsigned char* q = s; n--;) *p++ = *q++;
  return d;
}
