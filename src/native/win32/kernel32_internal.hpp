// KERNEL32's host import table as one list, and the bodies behind it. A row
// joins the list only together with its body.
#pragma once

#include <cstdint>

#include "tarn/native/kernel32.h"
#include "tarn/native/win32_body.hpp"

// X(export name, stdcall argument count), grouped by the file holding the
// body.
#define TARN_KERNEL32_ROWS(X)                                                                                    \
  /* kernel32_process.cpp: process, errors and stops */                                                         \
  X(DebugBreak, 0) X(ExitProcess, 1) X(FormatMessageA, 7) X(GetCommandLineA, 0) X(GetCurrentProcess, 0)          \
  X(GetCurrentProcessId, 0) X(GetLastError, 0) X(GetPriorityClass, 1) X(GetStartupInfoA, 1)                      \
  X(IsDebuggerPresent, 0) X(OutputDebugStringA, 1) X(RaiseException, 4) X(RtlUnwind, 4)                          \
  X(SetEnvironmentVariableA, 2) X(SetLastError, 1) X(SetPriorityClass, 2) X(SetUnhandledExceptionFilter, 1)       \
  X(TerminateProcess, 2)                                                                                        \
  /* kernel32_process.cpp: environment */                                                                        \
  X(FreeEnvironmentStringsA, 1) X(FreeEnvironmentStringsW, 1) X(GetEnvironmentStrings, 0)                        \
  X(GetEnvironmentStringsW, 0)                                                                                   \
  /* kernel32_process.cpp: thread-local storage */                                                               \
  X(TlsAlloc, 0) X(TlsFree, 1) X(TlsGetValue, 1) X(TlsSetValue, 2)                                               \
  /* kernel32_process.cpp: time */                                                                               \
  X(GetProcessTimes, 5) X(GetSystemTimeAsFileTime, 1) X(GetThreadTimes, 5) X(GetTickCount, 0)                    \
  X(QueryPerformanceCounter, 1) X(QueryPerformanceFrequency, 1)                                                  \
  /* kernel32_process.cpp: system */                                                                             \
  X(GetSystemDirectoryA, 2) X(GetSystemInfo, 1) X(GetVersion, 0) X(GetVersionExA, 1)                             \
  X(IsProcessorFeaturePresent, 1)                                                                                \
  /* kernel32_modules.cpp */                                                                                     \
  X(DisableThreadLibraryCalls, 1) X(FreeLibrary, 1) X(GetModuleFileNameA, 3) X(GetModuleHandleA, 1)              \
  X(GetProcAddress, 2) X(LoadLibraryA, 1)                                                                        \
  /* kernel32_memory.cpp: memory */                                                                              \
  X(GlobalMemoryStatus, 1) X(IsBadCodePtr, 1) X(IsBadReadPtr, 2) X(IsBadWritePtr, 2) X(VirtualAlloc, 4)         \
  X(VirtualFree, 3) X(VirtualQuery, 3)                                                                           \
  /* kernel32_memory.cpp: heaps */                                                                               \
  X(GetProcessHeap, 0) X(HeapAlloc, 3) X(HeapCreate, 3) X(HeapDestroy, 1) X(HeapFree, 3) X(HeapReAlloc, 4)       \
  X(HeapSize, 3) X(LocalFree, 1)                                                                                 \
  /* kernel32_sync.cpp: handles and synchronisation */                                                           \
  X(CloseHandle, 1) X(CreateEventA, 4) X(CreateMutexA, 3) X(CreateSemaphoreA, 4) X(DeleteCriticalSection, 1)     \
  X(DuplicateHandle, 7) X(EnterCriticalSection, 1) X(InitializeCriticalSection, 1)                               \
  X(InitializeCriticalSectionAndSpinCount, 2) X(InterlockedDecrement, 1) X(InterlockedExchange, 2)               \
  X(InterlockedIncrement, 1) X(LeaveCriticalSection, 1) X(PulseEvent, 1) X(ReleaseMutex, 1)                      \
  X(ReleaseSemaphore, 3) X(ResetEvent, 1) X(SetEvent, 1) X(Sleep, 1) X(TryEnterCriticalSection, 1)               \
  X(WaitForMultipleObjects, 4) X(WaitForSingleObject, 2)                                                         \
  /* kernel32_sync.cpp: threads */                                                                               \
  X(GetCurrentThread, 0) X(GetCurrentThreadId, 0) X(GetThreadPriority, 1) X(ResumeThread, 1)                     \
  X(SetThreadAffinityMask, 2) X(SetThreadPriority, 2) X(SetThreadPriorityBoost, 2) X(SuspendThread, 1)          \
  /* kernel32_files.cpp: files and directories */                                                               \
  X(CreateDirectoryA, 2) X(CreateFileA, 7) X(CreateFileW, 7) X(DeleteFileA, 1) X(FlushFileBuffers, 1)            \
  X(GetDiskFreeSpaceExA, 4) X(GetFileAttributesA, 1) X(GetFileSize, 2) X(GetFileType, 1)                         \
  X(GetFullPathNameA, 4) X(ReadFile, 5) X(RemoveDirectoryA, 1) X(SetEndOfFile, 1) X(SetFilePointer, 4)           \
  X(WriteFile, 5)                                                                                                \
  /* kernel32_files.cpp: standard handles */                                                                     \
  X(GetStdHandle, 1) X(SetHandleCount, 1) X(SetStdHandle, 2)                                                     \
  /* kernel32_files.cpp: directory search */                                                                     \
  X(FindClose, 1) X(FindFirstFileA, 2) X(FindNextFileA, 2)                                                       \
  /* kernel32_files.cpp: file mappings */                                                                        \
  X(CreateFileMappingA, 6) X(MapViewOfFile, 5) X(UnmapViewOfFile, 1)                                             \
  /* kernel32_nls.cpp: code pages, locale and strings */                                                         \
  X(CompareStringA, 6) X(CompareStringW, 6) X(EnumSystemLocalesA, 2) X(GetACP, 0) X(GetCPInfo, 2)                \
  X(GetLocaleInfoA, 4) X(GetLocaleInfoW, 4) X(GetOEMCP, 0) X(GetStringTypeA, 5) X(GetStringTypeW, 4)             \
  X(GetUserDefaultLCID, 0) X(IsValidCodePage, 1) X(IsValidLocale, 2) X(LCMapStringA, 6) X(LCMapStringW, 6)       \
  X(MultiByteToWideChar, 6) X(WideCharToMultiByte, 8) X(lstrlenA, 1)

namespace tarn::native::k32 {

// Each row turns into one declaration of a fixed shape: X(VirtualFree, 3) gives std::uint32_t
// VirtualFree(VexmCpu* cpu). The argument count is dropped here because a body takes only the CPU
// state and fetches its own arguments, as kernel32_memory.cpp does with win32::arg. The count
// matters in the import table, where it is handed to win32::stdcall_row, so a wrong count compiles
// here without complaint.
#define TARN_KERNEL32_BODY(name, args) std::uint32_t name(VexmCpu* cpu);
// The declarations and the import table expand the same list, so they cannot drift apart. The
// table names k32::name for each row, so a row whose body is defined nowhere fails at link time,
// and a body without a row is neither declared here nor offered to the guest. The bodies must be
// defined inside namespace k32 with exactly this signature, or the linker will not match them.
TARN_KERNEL32_ROWS(TARN_KERNEL32_BODY)
#undef TARN_KERNEL32_BODY

inline constexpr std::uint32_t kErrorFileNotFound = 2;
// Win32 keeps this apart from the code above: here a directory on the way is missing, there only
// the last name. Guest code may branch on the difference.
inline constexpr std::uint32_t kErrorPathNotFound = 3;
inline constexpr std::uint32_t kErrorAccessDenied = 5;
inline constexpr std::uint32_t kErrorInvalidHandle = 6;
// VirtualAlloc answers with this whenever a region cannot be granted: no room in the window, a
// full reservation table, the physical budget passed, or a fixed address that collides with memory
// the guest did not reserve.
inline constexpr std::uint32_t kErrorNotEnoughMemory = 8;
// VirtualAlloc gives this for a zero size without an address, and VirtualFree for a release with a
// nonzero size or for an unknown type.
inline constexpr std::uint32_t kErrorInvalidParameter = 87;
inline constexpr std::uint32_t kErrorInsufficientBuffer = 122;
inline constexpr std::uint32_t kErrorModNotFound = 126;
inline constexpr std::uint32_t kErrorProcNotFound = 127;
// In Win32 this marks the normal end of a directory search, so a guest loop over FindNextFileA
// takes it as completion and other codes as real errors.
inline constexpr std::uint32_t kErrorNoMoreFiles = 18;
inline constexpr std::uint32_t kErrorAlreadyExists = 183;
// VirtualFree gives this for a null address, for a release that does not name the exact base of a
// reservation, and for a decommit that reaches outside one.
inline constexpr std::uint32_t kErrorInvalidAddress = 487;
// This is -1 as a 32-bit handle. Win32 calls such as CreateFileA and FindFirstFileA report failure
// with it instead of 0, so it has to be passed to fail() explicitly as the result.
inline constexpr std::uint32_t kInvalidHandleValue = 0xFFFFFFFF;

// Answers a failed call: sets the last error, returns the guest's result.
inline std::uint32_t fail(std::uint32_t error, std::uint32_t result = 0) {
  // The guest sees only the returned value and asks for the reason later through GetLastError, so
  // the code must be stored before the body returns. Nothing here clears it on success, and the
  // successful paths in kernel32_memory.cpp leave the previous code standing, as Win32 callers
  // expect to check it only after a failure.
  k32_set_last_error(error);
  // The default of 0 reads as NULL or FALSE, so fail(kErrorNotEnoughMemory) is a complete answer
  // for VirtualAlloc. A call with another failure value passes it second, as in
  // fail(kErrorFileNotFound, kInvalidHandleValue).
  return result;
}

// FindFirstFileA's name match: '?' one character, '*' zero or more, other
// characters equal ignoring ASCII case; "*.*" matches every name.
bool find_pattern_match(const char* pattern, const char* name);

}  // namespace tarn::native::k32
