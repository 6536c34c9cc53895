// KERNEL32 memory and heap rows: reservations, commits, decommits and
// releases in the reserve window, queries, probes and the heap handles.
#include "checks.h"

// Runs virtual memory and heap calls against exact addresses, sizes and error codes. The groups
// rely on a fresh process: the first two reservations must land at the start of the window and the
// first two created heaps must get the first two handles, so an earlier allocation of either kind
// would break them. query fills its structure with 0xAB beforehand, so that a field the call
// leaves unwritten does not pass for zero.
static MEMORY_BASIC_INFORMATION query(const void* p) {
  MEMORY_BASIC_INFORMATION m;
  memset(&m, 0xAB, sizeof m);
  CHECK(VirtualQuery(p, &m, sizeof m) == sizeof m);
  return m;
}

static void reservations(void) {
  char* first = VirtualAlloc(0, 0x10000, MEM_RESERVE, PAGE_NOACCESS);
  char* second = VirtualAlloc(0, 0x10000, MEM_RESERVE, PAGE_NOACCESS);
  CHECK(first == (char*)0x22000000 && second == (char*)0x22010000);
  CHECK(VirtualAlloc(first + 0x1000, 0x1000, MEM_COMMIT, PAGE_READWRITE) == first + 0x1000);
  first[0x1000] = 7;
  MEMORY_BASIC_INFORMATION m = query(first + 0x1000);
  // Once one page is committed, the query answers for the whole 0x10000 reservation, not for that
  // page alone.
  CHECK(m.BaseAddress == first && m.AllocationBase == first && m.RegionSize == 0x10000);
  CHECK(m.State == MEM_COMMIT && m.Protect == PAGE_READWRITE && m.Type == MEM_IMAGE);

  CHECK(VirtualFree(first + 0x1000, 0x1000, MEM_DECOMMIT));
  m = query(first + 0x1000);
  // A decommitted page is reported as a region of its own, one page long.
  CHECK(m.BaseAddress == first + 0x1000 && m.RegionSize == 0x1000 && m.State == MEM_RESERVE &&
        m.Protect == PAGE_NOACCESS);
  CHECK(VirtualAlloc(first + 0x1000, 0x1000, MEM_COMMIT, PAGE_READWRITE) == first + 0x1000);
  // The 7 written before the decommit must be gone: a page committed again reads as zero.
  CHECK(first[0x1000] == 0);
  CHECK(query(first + 0x1000).State == MEM_COMMIT);

  SetLastError(0);
  // MEM_RELEASE takes only size 0. With a size it fails and leaves the reservation standing, as
  // the next query shows; releasing twice fails with a different code.
  CHECK(!VirtualFree(second, 0x10000, MEM_RELEASE) && GetLastError() == ERROR_INVALID_PARAMETER);
  CHECK(query(second).BaseAddress == second);
  CHECK(VirtualFree(second, 0, MEM_RELEASE));
  CHECK(query(second).State == MEM_FREE);
  SetLastError(0);
  CHECK(!VirtualFree(second, 0, MEM_RELEASE) && GetLastError() == ERROR_INVALID_ADDRESS);
  CHECK(VirtualFree(first, 0, MEM_RELEASE));

  // Committed without an address: 64 KiB aligned, zeroed, released whole.
  char* committed = VirtualAlloc(0, 5000, MEM_COMMIT, PAGE_READWRITE);
  CHECK(committed != 0 && ((unsigned)committed & 0xFFFF) == 0);
  CHECK((unsigned)committed >= 0x22000000 && (unsigned)committed < 0x26000000);
  CHECK(committed[4999] == 0);
  committed[4999] = 1;
  CHECK(VirtualFree(committed, 0, MEM_RELEASE));

  char* fixed = VirtualAlloc((void*)0x23000000, 0x2000, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
  CHECK(fixed == (char*)0x23000000);
  fixed[0x1FFF] = 1;
  CHECK(VirtualFree(fixed, 0, MEM_RELEASE));
}

// The last error is cleared before each refused call, so a code left by an earlier one cannot
// satisfy the check. The heap block lies outside the reserve window, so it can be neither
// committed nor decommitted, and it must stay usable afterwards.
static void refusals(void) {
  char* block = HeapAlloc(GetProcessHeap(), 0, 64);
  SetLastError(0);
  CHECK(VirtualAlloc(block, 64, MEM_COMMIT, PAGE_READWRITE) == 0 && GetLastError() == ERROR_NOT_ENOUGH_MEMORY);
  SetLastError(0);
  CHECK(!VirtualFree(block, 64, MEM_DECOMMIT) && GetLastError() == ERROR_INVALID_ADDRESS);
  block[63] = 5;
  CHECK(block[63] == 5);
  SetLastError(0);
  CHECK(!VirtualFree(GetModuleHandleA(0), 0x1000, MEM_DECOMMIT) && GetLastError() == ERROR_INVALID_ADDRESS);
  SetLastError(0);
  CHECK(!VirtualFree(0, 0, MEM_RELEASE) && GetLastError() == ERROR_INVALID_ADDRESS);
  SetLastError(0);
  // 0x1234 holds neither the decommit nor the release bit. The bad type must be reported ahead of
  // the bad address.
  CHECK(!VirtualFree(block, 0, 0x1234) && GetLastError() == ERROR_INVALID_PARAMETER);
  CHECK(HeapFree(GetProcessHeap(), 0, block));
}

static void queries(void) {
  char* exe = (char*)GetModuleHandleA("Brum2.exe");
  MEMORY_BASIC_INFORMATION m = query(exe + 0x1000);
  CHECK(m.BaseAddress == exe && m.State == MEM_COMMIT && m.Protect == PAGE_READONLY);
  char* block = HeapAlloc(GetProcessHeap(), 0, 16);
  m = query(block);
  // Any address in the heap answers for the whole heap, 0x27000000 up to 0x33000000.
  CHECK(m.BaseAddress == (void*)0x27000000 && m.RegionSize == 0x0C000000 && m.State == MEM_COMMIT);
  m = query((void*)0x34000000);
  // This free region ends at 0x34000000 + 0x01000000 = 0x35000000, the first address the next
  // query refuses.
  CHECK(m.BaseAddress == (void*)0x34000000 && m.RegionSize == 0x01000000 && m.State == MEM_FREE);
  CHECK(VirtualQuery((void*)0x35000000, &m, sizeof m) == 0);
  // The structure takes 28 bytes, so 27 is one too few.
  CHECK(VirtualQuery(block, &m, 27) == 0);
  HeapFree(GetProcessHeap(), 0, block);

  MEMORYSTATUS s;
  GlobalMemoryStatus(&s);
  CHECK(s.dwLength == 32 && s.dwMemoryLoad == 50 && s.dwTotalPhys == 512u << 20);
  CHECK(s.dwAvailPhys <= s.dwTotalPhys && s.dwTotalPageFile == s.dwTotalPhys);
  CHECK(s.dwTotalVirtual == 0x7FFF0000 && s.dwAvailVirtual == 0x40000000);

  int local = 0;
  CHECK(IsBadReadPtr(0, 1) && !IsBadReadPtr(&local, 4) && !IsBadReadPtr(&local, 0));
  CHECK(IsBadReadPtr((void*)0x34000000, 4) && IsBadReadPtr((void*)0x00090000, 1));
  CHECK(!IsBadWritePtr(&local, 4) && IsBadWritePtr(0, 4));
  CHECK(!IsBadCodePtr((FARPROC)queries) && IsBadCodePtr(0));
}

static void heaps(void) {
  HANDLE process = GetProcessHeap();
  CHECK(process == (HANDLE)0x20001);
  unsigned char* p = HeapAlloc(process, HEAP_ZERO_MEMORY, 100);
  int zero = 1;
  for (int i = 0; i < 100; ++i) zero = zero && p[i] == 0;
  CHECK(zero);
  // The size comes back rounded up to a multiple of 8: 100 becomes 104.
  CHECK(HeapSize(process, 0, p) == 104);
  CHECK(HeapSize(process, 0, p + 8) == (SIZE_T)-1);
  p[99] = 9;
  // A failed growth in place must leave p valid, because the next call moves that same block.
  // After the move only q may be used.
  CHECK(HeapReAlloc(process, HEAP_REALLOC_IN_PLACE_ONLY, p, 4000) == 0);
  unsigned char* q = HeapReAlloc(process, 0, p, 4000);
  CHECK(q != 0 && q[99] == 9);
  CHECK(HeapReAlloc(process, 0, q, 10) == q);
  HANDLE one = HeapCreate(0, 0, 0);
  HANDLE two = HeapCreate(0, 0, 0);
  // Handles count up in order of creation, so a HeapCreate added before these two would shift both
  // values.
  CHECK(one == (HANDLE)0x30001 && two == (HANDLE)0x30002);
  void* r = HeapAlloc(two, 0, 8);
  CHECK(r != 0 && HeapFree(two, 0, r));
  CHECK(HeapDestroy(one) && HeapDestroy(two));
  CHECK(HeapFree(process, 0, q));
  CHECK(LocalFree(HeapAlloc(process, 0, 8)) == 0);
}

void start(void) {
  reservations();
  refusals();
  queries();
  heaps();
  finish();
}
