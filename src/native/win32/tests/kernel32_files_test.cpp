// KERNEL32 file rows called the way the dispatcher calls them, over the
// temporary tree: opens by disposition and replacement, reads and writes,
// seeks, directory search and its pattern match, mappings, standard handles
// and the stops. The test guests check the same rows from inside the guest.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <set>
#include <string>

#include "files_fixture.hpp"
#include "host_rows.hpp"
#include "kernel32_internal.hpp"
#include "tarn/native/boundary_diag.h"
#include "tarn/native/crt_files.h"
#include "tarn/native/guest_memory.h"
#include "tarn/native/kernel32.h"
#include "ziz_testing/temp_dir.hpp"

namespace {

using namespace ziz::host;
using namespace tarn::native;

// Names, transfer data and results have separate areas, so a call can use all three at once.
constexpr std::uint32_t kName = kScratch + 0x30000;
constexpr std::uint32_t kBuf = kScratch + 0x31000;
constexpr std::uint32_t kOut = kScratch + 0x38000;
constexpr std::uint32_t kGenericRead = 0x80000000, kGenericWrite = 0x40000000;
constexpr std::uint32_t kCreateNew = 1, kCreateAlways = 2, kOpenExisting = 3, kOpenAlways = 4, kTruncateExisting = 5;
constexpr std::uint32_t kInvalid = 0xFFFFFFFF;

std::uint32_t k32(const char* name, std::initializer_list<std::uint32_t> args) {
  return call_row("KERNEL32.dll", name, args);
}

// There is one name buffer, so each call overwrites the name before it. Use the address in the
// very next row call and don't hold two names at once.
std::uint32_t name(const char* s) {
  std::memcpy(guest_host_ptr(kName), s, std::strlen(s) + 1);
  return kName;
}

using ziz::testing::read_file;

// Sharing, security, flags and template are all passed as 0; the tests vary just the access and
// the disposition.
std::uint32_t open_file(const char* guest, std::uint32_t access, std::uint32_t disposition) {
  return k32("CreateFileA", {name(guest), access, 0, 0, disposition, 0, 0});
}

// Reads on from the handle's current position in pieces of 16 bytes. The end of the file is a
// successful read of 0 bytes, not a failure, so the loop ends on the count and expects 1 from the
// last call as well.
std::string read_all(std::uint32_t h) {
  std::string got;
  for (;;) {
    EXPECT_EQ(k32("ReadFile", {h, kBuf, 16, kOut, 0}), 1u);
    std::uint32_t n = guest_read32(kOut);
    if (n == 0) return got;
    got.append(static_cast<const char*>(guest_host_ptr(kBuf)), n);
  }
}

// The tree is a member, so it is built before SetUp brings up the heap and KERNEL32, and each test
// gets a fresh one.
struct Kernel32Files : ::testing::Test {
  void SetUp() override {
    bring_up_heap();
    bring_up_kernel32();
  }
  FileTree t;
};

TEST_F(Kernel32Files, OpensByDispositionAndOnlyPlainReadsComeFromReplacements) {
  t.file(t.assets + "/DATA/sounds/HIT.wav", "replaced");
  struct Case {
    const char* what;
    std::uint32_t access, disposition;
    std::string reads;        // what the handle reads afterwards ("" for a write-only check)
    std::string installation; // the installation's file afterwards
  } cases[] = {
      {"a read opens the replacement", kGenericRead, kOpenExisting, "replaced", "hit!"},
      {"a write opens the installation's file", kGenericRead | kGenericWrite, kOpenExisting, "hit!", "hit!"},
      {"OPEN_ALWAYS never opens a replacement", kGenericRead, kOpenAlways, "hit!", "hit!"},
      {"TRUNCATE_EXISTING truncates the installation's file", kGenericRead, kTruncateExisting, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // This spelling matches neither Hit.wav in the installation nor HIT.wav among the
    // replacements, so both lookups have to ignore case.
    std::uint32_t h = open_file("c:\\data\\SOUNDS\\hit.WAV", c.access, c.disposition);
    ASSERT_NE(h, kInvalid);
    EXPECT_EQ(read_all(h), c.reads);
    EXPECT_EQ(k32("CloseHandle", {h}), 1u);
    // Both files are checked after every row, since opening the wrong one for writing or
    // truncation would show only on disk.
    EXPECT_EQ(read_file(t.game + "/DATA/Sounds/Hit.wav"), c.installation);
    EXPECT_EQ(read_file(t.assets + "/DATA/sounds/HIT.wav"), "replaced");
  }
}

TEST_F(Kernel32Files, RefusedOpensAnswerTheWin32Way) {
  struct Case {
    const char* what;
    const char* guest;
    std::uint32_t disposition;
    std::uint32_t error;
  } cases[] = {
      {"disposition 0", "new0.txt", 0, 87},
      {"disposition 6", "new6.txt", 6, 87},
      {"CREATE_NEW on an existing file", "data\\sounds\\hit.wav", kCreateNew, 2},
      {"OPEN_EXISTING of a missing file", "nosuch.txt", kOpenExisting, 2},
      {"a name above the installation", "..\\outside.txt", kCreateAlways, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Cleared for each row, so an error left by the row before cannot pass for this one's.
    k32_set_last_error(0);
    EXPECT_EQ(open_file(c.guest, kGenericWrite, c.disposition), kInvalid);
    EXPECT_EQ(k32_last_error(), c.error);
  }
  // An invalid disposition has to be refused before the host file is opened, or an empty file
  // would stay behind. The name with ".." must not create anything beside the installation either.
  EXPECT_FALSE(std::filesystem::exists(t.game + "/new0.txt"));
  EXPECT_FALSE(std::filesystem::exists(t.game + "/new6.txt"));
  EXPECT_FALSE(std::filesystem::exists(t.base + "/outside.txt"));
}

TEST_F(Kernel32Files, WritesSeeksAndSizesReachTheHostFile) {
  std::uint32_t h = open_file("S:\\saves\\new.sav", kGenericWrite, kCreateAlways);
  ASSERT_NE(h, kInvalid);
  std::memcpy(guest_host_ptr(kBuf), "0123456789", 10);
  EXPECT_EQ(k32("WriteFile", {h, kBuf, 10, kOut, 0}), 1u);
  EXPECT_EQ(guest_read32(kOut), 10u);
  // Poisons the high half of the size, so the 0 read back must have been stored by GetFileSize.
  guest_write32(kOut, 0xAAAA);
  EXPECT_EQ(k32("GetFileSize", {h, kOut}), 10u);
  EXPECT_EQ(guest_read32(kOut), 0u);
  // The position moves to 4 and SetEndOfFile cuts the ten bytes there. From the new end, -2 gives
  // 2, and one step from the current position gives 3.
  EXPECT_EQ(k32("SetFilePointer", {h, 4, 0, 0}), 4u);
  EXPECT_EQ(k32("SetEndOfFile", {h}), 1u);
  EXPECT_EQ(k32("SetFilePointer", {h, static_cast<std::uint32_t>(-2), 0, 2}), 2u);
  EXPECT_EQ(k32("SetFilePointer", {h, 1, 0, 1}), 3u);
  EXPECT_EQ(k32("GetFileType", {h}), 1u);
  EXPECT_EQ(k32("FlushFileBuffers", {h}), 1u);
  // A 64-bit distance through lpHigh reaches 2 GiB; the same low word alone
  // is -2 GiB and fails.
  guest_write32(kOut, 0);
  EXPECT_EQ(k32("SetFilePointer", {h, 0x80000000, kOut, 0}), 0x80000000u);
  EXPECT_EQ(guest_read32(kOut), 0u);
  // 0xFFFFFFFF can also be the low half of a valid position, so the last error is cleared first
  // and decides whether the seek failed.
  k32_set_last_error(0);
  EXPECT_EQ(k32("SetFilePointer", {h, 0x80000000, 0, 0}), kInvalid);
  EXPECT_EQ(k32_last_error(), 5u);
  EXPECT_EQ(k32("CloseHandle", {h}), 1u);
  // Seeking to 2 GiB did not grow the file; it still has the four bytes left by the cut.
  EXPECT_EQ(read_file(t.saves + "/Saves/new.sav"), "0123");
}

// The rows form one sequence: the directory is made, refused a second time in another case, found,
// removed and then missing. Reordering them changes the expected answers.
TEST_F(Kernel32Files, DirectoriesAreMadeFoundAndRemoved) {
  struct Case {
    const char* row;
    const char* guest;
    std::uint32_t result;
    std::uint32_t error;  // 0: not checked
  } cases[] = {
      {"CreateDirectoryA", "S:\\NewGame", 1, 0},
      {"CreateDirectoryA", "S:\\newgame", 0, 183},
      {"CreateDirectoryA", "S:\\no\\such\\parent", 0, 3},
      {"GetFileAttributesA", "s:\\NEWGAME", 16, 0},
      {"GetFileAttributesA", "data\\sounds\\HIT.wav", 128, 0},
      {"GetFileAttributesA", "data\\nosuch", kInvalid, 2},
      {"DeleteFileA", "data\\sounds\\hit.wav", 1, 0},
      {"DeleteFileA", "data\\sounds\\hit.wav", 0, 2},
      {"RemoveDirectoryA", "S:\\NEWGAME", 1, 0},
      {"GetFileAttributesA", "S:\\NewGame", kInvalid, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.row) + " " + c.guest);
    k32_set_last_error(0);
    // CreateDirectoryA takes a second argument, the security attributes, while the other rows here
    // take the name alone.
    std::uint32_t result = std::strcmp(c.row, "CreateDirectoryA") == 0 ? k32(c.row, {name(c.guest), 0})
                                                                       : k32(c.row, {name(c.guest)});
    EXPECT_EQ(result, c.result);
    if (c.error) {
      EXPECT_EQ(k32_last_error(), c.error);
    }
  }
  EXPECT_EQ(k32("CreateDirectoryA", {name("S:\\Fresh"), 0}), 1u);
  EXPECT_TRUE(std::filesystem::is_directory(t.saves + "/Fresh"));
}

TEST_F(Kernel32Files, PatternMatchFollowsWindowsWildcards) {
  struct Case {
    const char* pattern;
    const char* name;
    bool matches;
  } cases[] = {
      {"a?c", "ABC", true},      {"a?c", "ac", false},       {"*.txt", "x.TXT", true},
      {"*.txt", ".txt", true},   {"*.txt", "x.txt2", false}, {"a*c", "ac", true},
      {"a*c", "abbbc", true},    {"a*c", "abcd", false},     {"*", ".", true},
      {"*", "..", true},         {"*.*", "noext", true},     {"*.*", "", true},
      {"a*.*", "abc", true},     {"save??.sav", "SAVE01.SAV", true},
      {"save??.sav", "save1.sav", false},                    {"", "", true},
      {"", "x", false},          {"**x", "x", true},         {"x*", "x", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " vs " + c.name);
    EXPECT_EQ(k32::find_pattern_match(c.pattern, c.name), c.matches);
  }
}

TEST_F(Kernel32Files, DirectorySearchWalksMatchesAndEndsWith18) {
  // The tree already holds slot0.sav. The second .SAV file must be found despite its case, and the
  // .txt file must be left out.
  t.file(t.saves + "/Saves/slot1.SAV", "1");
  t.file(t.saves + "/Saves/notes.txt", "n");
  std::uint32_t h = k32("FindFirstFileA", {name("S:\\SAVES\\*.sav"), kOut});
  ASSERT_NE(h, kInvalid);
  std::set<std::string> seen;
  std::uint32_t h_size = 0;
  // FindFirstFileA has already filled the record with the first match, so the body runs before the
  // first FindNextFileA. In the record the attributes are at offset 0, the low half of the size at
  // 32 and the name at 44.
  do {
    const char* found = static_cast<const char*>(guest_host_ptr(kOut + 44));
    seen.insert(found);
    EXPECT_EQ(guest_read32(kOut), 128u) << found;
    if (std::string(found) == "slot0.sav") h_size = guest_read32(kOut + 32);
  } while (k32("FindNextFileA", {h, kOut}) == 1);
  EXPECT_EQ(k32_last_error(), 18u);
  // Once the search has ended, a null record pointer is answered with 0 like any other further
  // call.
  EXPECT_EQ(k32("FindNextFileA", {h, 0}), 0u);
  EXPECT_EQ(k32("FindClose", {h}), 1u);
  // Compared as a set because the host gives no promise about directory order.
  EXPECT_EQ(seen, (std::set<std::string>{"slot0.sav", "slot1.SAV"}));
  EXPECT_EQ(h_size, 5u);

  // Directories are found with their attribute; a pattern that matches
  // nothing and a directory that is not there both answer 2.
  ASSERT_NE(h = k32("FindFirstFileA", {name("data"), kOut}), kInvalid);
  EXPECT_EQ(guest_read32(kOut), 16u);
  EXPECT_STREQ(static_cast<const char*>(guest_host_ptr(kOut + 44)), "DATA");
  EXPECT_EQ(k32("FindClose", {h}), 1u);
  for (const char* pattern : {"S:\\Saves\\*.nothing", "S:\\nosuch\\*.*", "..\\*"}) {
    SCOPED_TRACE(pattern);
    k32_set_last_error(0);
    EXPECT_EQ(k32("FindFirstFileA", {name(pattern), kOut}), kInvalid);
    EXPECT_EQ(k32_last_error(), 2u);
  }
}

TEST_F(Kernel32Files, AViewIsACopyOfTheFileFromItsOffset) {
  std::string bytes(20000, 0);
  // i * 7 alone would repeat every 256 bytes. The i / 251 term shifts each repetition, so a view
  // taken from a wrong offset would not compare equal.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 + i / 251);
  t.file(t.game + "/DATA/big.bin", bytes);
  std::uint32_t file = open_file("data\\BIG.bin", kGenericRead, kOpenExisting);
  ASSERT_NE(file, kInvalid);
  std::uint32_t mapping = k32("CreateFileMappingA", {file, 0, 2, 0, 0, 0});
  ASSERT_NE(mapping, 0u);
  EXPECT_EQ(k32("CloseHandle", {file}), 1u);  // the mapping keeps its own descriptor
  // Length 0 means up to the end of the file, so this view covers 15000 of the 20000 bytes.
  std::uint32_t view = k32("MapViewOfFile", {mapping, 4, 0, 5000, 0});
  ASSERT_NE(view, 0u);
  // The view starts at a multiple of 64 KiB plus the offset's place within its 4096-byte page:
  // 5000 - 4096 = 904. The guest's pointer therefore refers to byte 5000 itself, not to the start
  // of the page.
  EXPECT_EQ(view & 0xFFFF, 904u);
  EXPECT_GE(view, 0x33000000u);
  EXPECT_LT(view, 0x35000000u);
  EXPECT_EQ(std::memcmp(guest_host_ptr(view), bytes.data() + 5000, bytes.size() - 5000), 0);
  // Scribbles on the view; the later comparison with the host file shows that nothing was written
  // back.
  std::memset(guest_host_ptr(view), 0xEE, 100);
  // An address inside the view is enough to unmap it. After that even the view's own start is
  // unknown.
  EXPECT_EQ(k32("UnmapViewOfFile", {view + 10}), 1u);
  EXPECT_EQ(k32("UnmapViewOfFile", {view}), 0u);
  EXPECT_EQ(read_file(t.game + "/DATA/big.bin"), bytes);
  k32_set_last_error(0);
  // A high offset word of 1 is 4 GiB, far past the end of this file, so no view is made.
  EXPECT_EQ(k32("MapViewOfFile", {mapping, 4, 1, 0, 0}), 0u);
  EXPECT_EQ(k32_last_error(), 8u);
  EXPECT_EQ(k32("CloseHandle", {mapping}), 1u);
}

TEST_F(Kernel32Files, ClosingAStandardHandleKeepsTheHostStreamAndForgetsTheHandle) {
  // 0xFFFFFFF4 is -12, the number for standard error. Asking again must return the same handle and
  // not use up another slot.
  std::uint32_t err = k32("GetStdHandle", {0xFFFFFFF4});
  EXPECT_EQ(k32("GetStdHandle", {0xFFFFFFF4}), err);
  EXPECT_EQ(k32("GetStdHandle", {7}), kInvalid);
  EXPECT_EQ(k32("CloseHandle", {err}), 1u);
  // fcntl succeeds only on an open descriptor, so this shows that the process still has its own
  // standard error.
  EXPECT_NE(fcntl(2, F_GETFD), -1);
  // The slot comes back for a file, which is not taken for standard error.
  std::uint32_t file = open_file("data\\sounds\\hit.wav", kGenericRead, kOpenExisting);
  // The file gets the very handle value that stood for standard error. If the old meaning stuck to
  // the slot, closing the file would leave its descriptor open.
  EXPECT_EQ(file, err);
  EXPECT_EQ(k32("CloseHandle", {file}), 1u);
  EXPECT_NE(fcntl(2, F_GETFD), -1);
  EXPECT_NE(k32("GetStdHandle", {0xFFFFFFF4}), 0u);
}

TEST_F(Kernel32Files, FullPathNamesAreFormedFromTextAlone) {
  struct Case {
    const char* guest;
    const char* answer;
    std::uint32_t part;  // offset of the file part
  } cases[] = {
      {"foo\\bar", "C:\\foo\\bar", 7}, {"\\foo", "C:\\foo", 3}, {"", "C:\\", 3},
      {"D:x", "D:x", 0},               {"a/..\\b", "C:\\a/..\\b", 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.guest);
    auto length = static_cast<std::uint32_t>(std::strlen(c.answer));
    EXPECT_EQ(k32("GetFullPathNameA", {name(c.guest), 64, kBuf, kOut}), length);
    EXPECT_STREQ(static_cast<const char*>(guest_host_ptr(kBuf)), c.answer);
    EXPECT_EQ(guest_read32(kOut), kBuf + c.part);
  }
  std::memcpy(guest_host_ptr(kBuf), "untouched", 10);
  // A buffer that is too small gets the size needed, terminator included: ten characters plus one
  // make 11. On success the count leaves the terminator out.
  EXPECT_EQ(k32("GetFullPathNameA", {name("foo\\bar"), 3, kBuf, kOut}), 11u);
  EXPECT_STREQ(static_cast<const char*>(guest_host_ptr(kBuf)), "untouched");
  k32_set_last_error(0);
  EXPECT_EQ(k32("GetFullPathNameA", {0, 64, kBuf, kOut}), 0u);
  EXPECT_EQ(k32_last_error(), 87u);
}

TEST_F(Kernel32Files, DescriptorTransfersRefuseRangesOutsideTheGuest) {
  // /dev/null takes reads and writes alike, so a refusal below comes from the range check and not
  // from the descriptor.
  int fd = open("/dev/null", O_RDWR);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(guest_read_fd(fd, kBuf, 0), 0);
  EXPECT_EQ(guest_write_fd(fd, 0, 4), -1);
  // 0xFFFFFFF0 plus 0x20 wraps to 0x10 in 32 bits, so a check on the wrapped end alone would
  // accept it.
  EXPECT_EQ(guest_write_fd(fd, 0xFFFFFFF0u, 0x20), -1);
  errno = 0;
  // 2^63 does not fit the signed byte count a transfer returns, and it is refused with its own
  // errno.
  EXPECT_EQ(guest_read_fd(fd, kBuf, 1ull << 63), -1);
  EXPECT_EQ(errno, EOVERFLOW);
  EXPECT_EQ(guest_write_fd(fd, kBuf, 8), 8);
  close(fd);
}

TEST_F(Kernel32Files, TheWideOpenStopsTheRun) {
  // The statement runs in a child process, so the stop ends that child and not the test run. The
  // expected text is a regular expression in which each dot matches any character.
  EXPECT_DEATH(
      {
        bring_up_heap();
        bring_up_kernel32();
        k32("CreateFileW", {0, 0, 0, 0, 3, 0, 0});
      },
      "kernel32: CreateFileW is reached but not implemented.   the wide-character file API is unused");
}

}  // namespace
