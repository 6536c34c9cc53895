// KERNEL32 files, directories, directory search and mappings from inside the
// guest, under the installation (C:) and the save directory (S:) that the
// test lays out: DATA\big.bin, DATA\replaced.txt (also under TARN_ASSETS)
// and the save directory's Profile.
#include <shlobj.h>

#include "checks.h"

// Runs groups of Win32 file calls from start in a fixed order, passes their results to CHECK and
// ends in finish. The groups share state on disk, so the order matters: shared.txt, written first,
// is reopened by the last group, and slot1.sav, written among the saves, is what the search then
// finds. Handles come from open_file, which asks for no sharing.
static HANDLE open_file(const char* name, DWORD access, DWORD disposition) {
  return CreateFileA(name, access, 0, 0, disposition, 0, 0);
}

// Reads once, at most size - 1 bytes, so that the closing zero fits; size must be at least 1. A
// failed open returns 0 and leaves buf untouched, which is why callers test the count before the
// text.
static DWORD read_text(const char* name, char* buf, DWORD size) {
  HANDLE h = open_file(name, GENERIC_READ, OPEN_EXISTING);
  DWORD got = 0;
  if (h == INVALID_HANDLE_VALUE) return 0;
  CHECK(ReadFile(h, buf, size - 1, &got, 0));
  buf[got] = 0;
  CHECK(CloseHandle(h));
  return got;
}

static void one_file_three_names(void) {
  HANDLE h = open_file("C:\\shared.txt", GENERIC_WRITE, CREATE_ALWAYS);
  DWORD wrote = 0;
  CHECK(h != INVALID_HANDLE_VALUE);
  CHECK(WriteFile(h, "abc", 3, &wrote, 0) && wrote == 3);
  CHECK(CloseHandle(h));
  char buf[16];
  CHECK(read_text("\\SHARED.TXT", buf, sizeof buf) == 3 && same_text(buf, "abc"));
  CHECK(read_text("Shared.Txt", buf, sizeof buf) == 3 && same_text(buf, "abc"));
  CHECK(read_text("shared.txt", buf, sizeof buf) == 3);  // a repeat open of a listed name
  CHECK(GetFileAttributesA("c:/SHARED.txt") == FILE_ATTRIBUTE_NORMAL);
  CHECK(read_text("data\\REPLACED.TXT", buf, sizeof buf) && same_text(buf, "from assets"));
}

static void saves(void) {
  char folder[MAX_PATH];
  CHECK(SHGetFolderPathA(0, 0x801A, 0, 0, folder) == S_OK && same_text(folder, "S:"));
  char path[MAX_PATH];
  char* at = path;
  for (const char* c = folder; *c;) *at++ = *c++;
  // The condition copies the closing zero as well, so path ends up as S:\PROFILE. The loop above
  // stops before its zero, leaving `at` where the suffix begins.
  for (const char* c = "\\PROFILE"; (*at++ = *c++) != 0;) {
  }
  SetLastError(0);
  CHECK(!CreateDirectoryA(path, 0) && GetLastError() == ERROR_ALREADY_EXISTS);
  CHECK(CreateDirectoryA("S:\\profile\\SLOTS", 0));
  // CREATE_NEW fails on an existing file, so the save directory must start each run without SLOTS
  // and slot1.sav.
  HANDLE h = open_file("S:\\PROFILE\\slots\\slot1.sav", GENERIC_WRITE, CREATE_NEW);
  DWORD wrote = 0;
  CHECK(h != INVALID_HANDLE_VALUE);
  CHECK(WriteFile(h, "saved", 5, &wrote, 0) && wrote == 5);
  CHECK(CloseHandle(h));
  SetLastError(0);
  // Climbing above the root of S: is refused and reported as a missing file.
  CHECK(open_file("S:\\..\\..\\x", GENERIC_WRITE, CREATE_ALWAYS) == INVALID_HANDLE_VALUE);
  CHECK(GetLastError() == ERROR_FILE_NOT_FOUND);
  CHECK(GetFileAttributesA("S:\\..\\..\\x") == INVALID_FILE_ATTRIBUTES);
}

static void search(void) {
  WIN32_FIND_DATAA found;
  HANDLE h = FindFirstFileA("s:\\Profile\\Slots\\*.SAV", &found);
  CHECK(h != INVALID_HANDLE_VALUE);
  CHECK(same_text(found.cFileName, "slot1.sav") && found.nFileSizeLow == 5);
  CHECK(!FindNextFileA(h, &found) && GetLastError() == ERROR_NO_MORE_FILES);
  CHECK(FindClose(h));
  SetLastError(0);
  CHECK(FindFirstFileA("S:\\Profile\\*.none", &found) == INVALID_HANDLE_VALUE);
  CHECK(GetLastError() == ERROR_FILE_NOT_FOUND);
}

static void mapping(void) {
  HANDLE file = open_file("DATA\\BIG.BIN", GENERIC_READ, OPEN_EXISTING);
  CHECK(file != INVALID_HANDLE_VALUE);
  CHECK(GetFileSize(file, 0) == 20000);
  HANDLE map = CreateFileMappingA(file, 0, PAGE_READONLY, 0, 0, 0);
  CHECK(map != 0);
  unsigned char* view = MapViewOfFile(map, FILE_MAP_READ, 0, 5000, 0);
  // The offset 5000 is no multiple of 64 KiB. The view still starts at that very byte: 5000 - 4096
  // = 904 past a 64 KiB boundary.
  CHECK(view != 0 && ((DWORD)view & 0xFFFF) == 904);
  int same = 1;
  for (unsigned i = 5000; view && i < 20000; ++i) same &= view[i - 5000] == (unsigned char)(i * 7);
  CHECK(same);
  // The view was mapped for reading, yet this write must not fault. It must not reach the file
  // either: the ReadFile below still expects 5000 * 7 = 35000, whose low byte is 184.
  if (view) view[0] = 0xEE;
  CHECK(UnmapViewOfFile(view));
  CHECK(CloseHandle(map));
  unsigned char byte = 0;
  DWORD got = 0;
  CHECK(SetFilePointer(file, 5000, 0, FILE_BEGIN) == 5000);
  CHECK(ReadFile(file, &byte, 1, &got, 0) && got == 1 && byte == (unsigned char)(5000 * 7));
  CHECK(CloseHandle(file));
}

static void standard_handles(void) {
  HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
  CHECK(err != INVALID_HANDLE_VALUE && GetFileType(err) != FILE_TYPE_UNKNOWN);
  CHECK(CloseHandle(err));
  HANDLE again = open_file("shared.txt", GENERIC_READ, OPEN_EXISTING);
  CHECK(again != INVALID_HANDLE_VALUE);
  CHECK(GetStdHandle(STD_ERROR_HANDLE) != again);
  CHECK(CloseHandle(again));
}

void start(void) {
  one_file_three_names();
  saves();
  search();
  mapping();
  standard_handles();
  OutputDebugStringA("files rows checked");
  finish();
}
