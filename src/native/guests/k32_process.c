// KERNEL32 process, errors, environment, time and system rows, each with the
// answer the host gives.
#include "checks.h"

// Runs four groups of calls in a fixed order and compares the answers with the expected values,
// then ends through finish. The groups pass no variables to each other, but they change state that
// belongs to the whole process: the last error, the priority class, the exception filter and the
// environment. The two filters are only installed, never called from here, so they serve as two
// distinct addresses to compare.
static LONG WINAPI filter_one(EXCEPTION_POINTERS* e) { (void)e; return 0; }
static LONG WINAPI filter_two(EXCEPTION_POINTERS* e) { (void)e; return 1; }

static void process_and_errors(void) {
  SetLastError(1234);
  CHECK(GetLastError() == 1234);
  CHECK(GetCurrentProcess() == (HANDLE)-1);
  CHECK(GetCurrentProcessId() != 0);
  CHECK(IsDebuggerPresent() == 0);
  CHECK(GetPriorityClass(GetCurrentProcess()) == NORMAL_PRIORITY_CLASS);
  CHECK(SetPriorityClass(GetCurrentProcess(), HIGH_PRIORITY_CLASS));
  CHECK(GetPriorityClass(GetCurrentProcess()) == HIGH_PRIORITY_CLASS);
  // The first install must answer null, so nothing may set a filter earlier in the run. The second
  // must hand back the first.
  CHECK(SetUnhandledExceptionFilter(filter_one) == 0);
  CHECK(SetUnhandledExceptionFilter(filter_two) == filter_one);

  STARTUPINFOA si;
  // The 0xAB fill exposes a field the host leaves unwritten: dwFlags would read 0xABABABAB, not 0.
  memset(&si, 0xAB, sizeof si);
  GetStartupInfoA(&si);
  CHECK(si.cb == 68 && si.lpTitle == 0 && si.dwFlags == 0 && si.hStdError == 0);

  char* line = GetCommandLineA();
  CHECK(line == GetCommandLineA());
  CHECK(same_text(line, "\"Brum2.exe\""));

  char text[64];
  CHECK(FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM, 0, 5, 0, text, sizeof text, 0) == 13);
  CHECK(same_text(text, "Win32 error 5"));
  SetLastError(0);
  // The text is 13 characters and needs a 14th byte for its null, so a buffer of 13 is one short.
  CHECK(FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM, 0, 5, 0, text, 13, 0) == 0);
  CHECK(GetLastError() == ERROR_INSUFFICIENT_BUFFER);
  char* allocated = 0;
  // With ALLOCATE_BUFFER the text argument is really the address of a pointer, hence the cast. The
  // block belongs to the caller and goes back through LocalFree, which answers null on success.
  CHECK(FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM, 0, 87, 0, (char*)&allocated, 0,
                       0) == 14);
  CHECK(allocated != 0 && same_text(allocated, "Win32 error 87"));
  CHECK(LocalFree(allocated) == 0);
  OutputDebugStringA("process rows checked");
}

static void environment(void) {
  CHECK(SetEnvironmentVariableA("ZIZ_GUEST_VAR", "abc"));
  CHECK(!SetEnvironmentVariableA("", "x"));
  // Both blocks are fetched while the value is still abc; the later checks look for that old value
  // in each.
  char* block = GetEnvironmentStrings();
  wchar_t* wide = GetEnvironmentStringsW();
  CHECK(block_holds(block, "ZIZ_GUEST_VAR=abc"));
  CHECK(SetEnvironmentVariableA("ZIZ_GUEST_VAR", "def"));
  // The block was built once and keeps the old value.
  CHECK(GetEnvironmentStrings() == block && block_holds(block, "ZIZ_GUEST_VAR=abc"));
  // A null value removes the variable, and the wide block must still stay where it was.
  CHECK(SetEnvironmentVariableA("ZIZ_GUEST_VAR", 0));
  CHECK(GetEnvironmentStringsW() == wide);
  int found = 0;
  for (const wchar_t* e = wide; *e && !found;) {
    const wchar_t* w = e;
    const char* want = "ZIZ_GUEST_VAR=abc";
    while (*want && *w == (wchar_t)*want) ++w, ++want;
    // Both strings must end together, or an entry such as ZIZ_GUEST_VAR=abcd would also match.
    found = *want == 0 && *w == 0;
    while (*e) ++e;
    // Steps over the entry's null; an empty entry there ends the block and the loop.
    ++e;
  }
  CHECK(found);
  CHECK(FreeEnvironmentStringsA(block));
  CHECK(FreeEnvironmentStringsW(wide));
}

static void time_rows(void) {
  LARGE_INTEGER frequency, a, b;
  CHECK(QueryPerformanceFrequency(&frequency) && frequency.QuadPart == 1000000000);
  CHECK(QueryPerformanceCounter(&a));
  DWORD t0 = GetTickCount();
  // The volatile counter keeps this empty loop from being optimized away, so time passes between
  // the two readings.
  for (volatile int i = 0; i < 200000; ++i) {
  }
  CHECK(QueryPerformanceCounter(&b) && b.QuadPart > a.QuadPart);
  // Unsigned subtraction stays right even if the tick count wraps between the calls.
  CHECK(GetTickCount() - t0 < 10000);
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  // Later than 2020-01-01 (0x01D5C03669C20000).
  CHECK(now.dwHighDateTime > 0x01D5C036);
  // Fields that must come back zero start at 1 and the user time starts at 0, so a call that
  // writes nothing fails the checks.
  FILETIME creation = {1, 1}, exit_time = {1, 1}, kernel = {1, 1}, user = {0, 0};
  CHECK(GetProcessTimes(GetCurrentProcess(), &creation, &exit_time, &kernel, &user));
  CHECK(creation.dwLowDateTime == 0 && exit_time.dwHighDateTime == 0 && kernel.dwLowDateTime == 0);
  CHECK(user.dwLowDateTime != 0 || user.dwHighDateTime != 0);
  CHECK(GetThreadTimes(GetCurrentProcess(), 0, 0, 0, &user));
}

static void system_rows(void) {
  // The low byte is major 5, the next is minor 1, and the high word 0x0A28 is build 2600, in line
  // with the fields checked below.
  CHECK(GetVersion() == 0x0A280105);
  OSVERSIONINFOA v;
  memset(&v, 0xAB, sizeof v);
  CHECK(GetVersionExA(&v));
  CHECK(v.dwMajorVersion == 5 && v.dwMinorVersion == 1 && v.dwBuildNumber == 2600 && v.dwPlatformId == 2);
  CHECK(v.szCSDVersion[0] == 0);
  SYSTEM_INFO si;
  memset(&si, 0xAB, sizeof si);
  GetSystemInfo(&si);
  CHECK(si.wProcessorArchitecture == 0 && si.dwPageSize == 4096 && si.dwAllocationGranularity == 0x10000);
  CHECK(si.lpMinimumApplicationAddress == (void*)0x10000 && si.lpMaximumApplicationAddress == (void*)0x34FFFFFF);
  CHECK(si.dwNumberOfProcessors >= 1 && si.dwNumberOfProcessors <= 32 && si.dwActiveProcessorMask != 0);
  CHECK(si.dwProcessorType == 586 && si.wProcessorLevel == 6 && si.wProcessorRevision == 0);
  char dir[64];
  CHECK(GetSystemDirectoryA(dir, sizeof dir) == 19 && same_text(dir, "C:\\Windows\\System32"));
  dir[0] = 'x';
  // The path has 19 characters, so 19 bytes leave no room for the null; the x shows that the
  // buffer was not touched.
  CHECK(GetSystemDirectoryA(dir, 19) == 19 && dir[0] == 'x');
  CHECK(IsProcessorFeaturePresent(10) && !IsProcessorFeaturePresent(11));
}

void start(void) {
  process_and_errors();
  environment();
  time_rows();
  system_rows();
  finish();
}
