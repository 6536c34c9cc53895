// KERNEL32 thread-local storage, and the main thread's TEB as FS shows it.
#include "checks.h"

static unsigned fs_word(unsigned offset) {
  unsigned v;
  __asm__ volatile("movl %%fs:(%1), %0" : "=r"(v) : "r"(offset));
  return v;
}

void start(void) {
  // No image declares TLS: the chain ends at once and there is no array.
  CHECK(fs_word(0) == 0xFFFFFFFF);
  CHECK(fs_word(0x2C) == 0);

  DWORD a = TlsAlloc();
  DWORD b = TlsAlloc();
  CHECK(a < 128 && b < 128 && a != b);
  CHECK(TlsSetValue(a, (void*)0x1234));
  SetLastError(99);
  CHECK(TlsGetValue(a) == (void*)0x1234 && GetLastError() == 0);
  CHECK(TlsGetValue(b) == 0);
  CHECK(TlsFree(a));
  SetLastError(0);
  CHECK(!TlsFree(a) && GetLastError() == ERROR_INVALID_PARAMETER);
  SetLastError(0);
  CHECK(TlsGetValue(a) == 0 && GetLastError() == ERROR_INVALID_PARAMETER);
  SetLastError(0);
  CHECK(!TlsSetValue(200, 0) && GetLastError() == ERROR_INVALID_PARAMETER);
  // A freed index comes back cleared.
  CHECK(TlsAlloc() == a && TlsGetValue(a) == 0);
  int taken = 2;
  while (TlsAlloc() != TLS_OUT_OF_INDEXES) ++taken;
  CHECK(taken == 128 && GetLastError() == ERROR_INVALID_PARAMETER);
  finish();
}
