// KERNEL32 module rows, and the C runtime's data exports bound as cells.
#include "checks.h"

// Looks up modules, exports and module paths by name, compares the answers with known handles and
// addresses, then inspects data imported from the C runtime. A null module has two meanings here:
// GetModuleHandleA(0) must give vizEVEreravu.dll, while GetModuleFileNameA(0) must name Brum2.exe.
// The directly imported ZevStubValue serves as the reference for the one found at run time.
__declspec(dllimport) int ZevStubValue(void);
__declspec(dllimport) extern char _iob[];
__declspec(dllimport) extern char* _acmdln;
__declspec(dllimport) extern int _adjust_fdiv;

static void handles(void) {
  HMODULE exe = GetModuleHandleA("Brum2.exe");
  HMODULE viz = GetModuleHandleA("vizEVEreravu.dll");
  CHECK(exe == (HMODULE)0x00400000);
  CHECK(viz != 0 && GetModuleHandleA(0) == viz);
  // Neither case nor a left-out extension matters, and in the next row the directory part is
  // ignored too.
  CHECK(GetModuleHandleA("brum2") == exe);
  CHECK(GetModuleHandleA("C:\\game\\ZEVIVURUD.DLL") == GetModuleHandleA("zevIVUrud.dll"));
  CHECK(GetModuleHandleA("kernel32.dll") == (HMODULE)0xD0000);
  CHECK(GetModuleHandleA("USER32.DLL") == (HMODULE)0xD1000);
  CHECK(GetModuleHandleA("KERNEL32.DLL") == (HMODULE)0xD0000);
  CHECK(LoadLibraryA("msvcr71.dll") == (HMODULE)0xD2000);
  CHECK(LoadLibraryA("libOZLua.dll") == GetModuleHandleA("libozlua.dll"));
  CHECK(GetModuleHandleA("nosuch.dll") == 0);
  // Asked twice so that a failed lookup is seen to leave nothing behind that a second one would
  // find.
  CHECK(GetModuleHandleA("nosuch.dll") == 0);
  CHECK(LoadLibraryA("nosuch.dll") == 0);
  CHECK(DisableThreadLibraryCalls(exe) && FreeLibrary(viz));
}

static void procedures(void) {
  HMODULE k32 = GetModuleHandleA("kernel32.dll");
  DWORD(WINAPI * tick)(void) = (DWORD(WINAPI*)(void))GetProcAddress(k32, "GetTickCount");
  // The clock may step between the two reads: the later one goes second.
  DWORD first = tick ? tick() : 0;
  CHECK(tick != 0 && GetTickCount() - first < 1000);
  CHECK((FARPROC)tick == GetProcAddress(k32, "GetTickCount"));
  SetLastError(0);
  CHECK(GetProcAddress(k32, "NoSuchFunction") == 0 && GetLastError() == ERROR_PROC_NOT_FOUND);
  HMODULE zev = GetModuleHandleA("zevIVUrud.dll");
  int (*value)(void) = (int (*)(void))GetProcAddress(zev, "ZevStubValue");
  CHECK(value == ZevStubValue && value() == 40);
  SetLastError(0);
  // A real module without the export and a handle that is no module must give different errors.
  // 0xD7000 resembles the system handles above but belongs to no module.
  CHECK(GetProcAddress(GetModuleHandleA(0), "ZevStubValue") == 0 && GetLastError() == ERROR_PROC_NOT_FOUND);
  SetLastError(0);
  CHECK(GetProcAddress((HMODULE)0x12345678, "ZevStubValue") == 0 && GetLastError() == ERROR_MOD_NOT_FOUND);
  SetLastError(0);
  CHECK(GetProcAddress((HMODULE)0xD7000, "GetTickCount") == 0 && GetLastError() == ERROR_MOD_NOT_FOUND);
}

static void file_names(void) {
  char name[64];
  CHECK(GetModuleFileNameA(0, name, sizeof name) == 12 && same_text(name, "C:\\Brum2.exe"));
  SetLastError(0);
  // Five bytes hold four characters and the closing zero, yet the call returns the full 5; a name
  // that fits returns its length without the zero.
  CHECK(GetModuleFileNameA(0, name, 5) == 5 && same_text(name, "C:\\B") && GetLastError() == 122);
  CHECK(GetModuleFileNameA(GetModuleHandleA("cg.dll"), name, sizeof name) == 9 && same_text(name, "C:\\cg.dll"));
  name[0] = 'x';
  // With size 0 the buffer must not be written at all, not even a closing zero.
  CHECK(GetModuleFileNameA(0, name, 0) == 0 && name[0] == 'x');
  SetLastError(0);
  CHECK(GetModuleFileNameA((HMODULE)0x12345678, name, sizeof name) == 0 && GetLastError() == ERROR_INVALID_HANDLE);
}

static void crt_data(void) {
  MEMORY_BASIC_INFORMATION m;
  // _iob is the array itself, on the guest heap and zeroed.
  CHECK(VirtualQuery(_iob, &m, sizeof m) == sizeof m && m.AllocationBase == (void*)0x27000000);
  int zero = 1;
  for (int i = 0; i < 96; ++i) zero = zero && _iob[i] == 0;
  CHECK(zero);
  // The other two are cells in the data-export page.
  CHECK((unsigned)&_acmdln - 0xB0000u < 0x1000 && _acmdln[0] == 0);
  CHECK((unsigned)&_adjust_fdiv - 0xB0000u < 0x1000 && _adjust_fdiv == 0);
}

void start(void) {
  handles();
  procedures();
  file_names();
  crt_data();
  finish();
}
