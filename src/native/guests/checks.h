// The checks of a KERNEL32 test guest: a failed check names itself through
// OutputDebugStringA, and the guest ends with ExitProcess(failures).
#include <windows.h>

static unsigned failures;

static void check(int ok, const char* what) {
  if (!ok) {
    ++failures;
    OutputDebugStringA(what);
  }
}

#define STR2(x) #x
#define STR(x) STR2(x)
#define CHECK(x) check((x) != 0, "FAILED line " STR(__LINE__) ": " #x)

static int same_text(const char* a, const char* b) {
  while (*a && *a == *b) ++a, ++b;
  return *a == *b;
}

// Whether the NUL-separated block holds the entry exactly.
static int block_holds(const char* block, const char* entry) {
  for (const char* e = block; *e; ) {
    if (same_text(e, entry)) return 1;
    while (*e) ++e;
    ++e;
  }
  return 0;
}

#include "guest_memory.h"

static void finish(void) { ExitProcess(failures); }
