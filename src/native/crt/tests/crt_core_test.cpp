// The C runtime's memory, string, character, conversion, stdio and small
// runtime rows, called as the dispatcher calls them, and its fatal stops.
#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <filesystem>
#include <string>

#include "crt_fixture.hpp"
#include "crt_internal.hpp"
#include "files_fixture.hpp"
#include "tarn/native/crt.h"
#include "tarn/native/crt_data.h"
#include "tarn/native/guest_heap.h"
#include "ziz_testing/log_capture.hpp"

namespace {

using namespace ziz::crt;
using ziz::testing::CaptureLog;

// Resets the guest data area before each test, so addresses from data() and str() belong to the
// running test only.
struct CrtCore : ::testing::Test {
  void SetUp() override {
    bring_up();
    reset_data();
  }
};

// Guest address of standard stream record i, 32 bytes each; the tests use 1 for stdout and 2 for
// stderr.
std::uint32_t iob(int i) { return tarn::native::crt_iob_base() + 32 * static_cast<std::uint32_t>(i); }

// Keeps only the log lines that carry the guest marker and returns the text after its 8
// characters, so notices from the runtime itself do not disturb the comparisons.
std::vector<std::string> guest_lines(const CaptureLog& log) {
  std::vector<std::string> out;
  for (const std::string& l : log.lines()) {
    std::size_t at = l.find("[guest] ");
    if (at != std::string::npos) out.push_back(l.substr(at + 8));
  }
  return out;
}

// Runs each row on strings copied into guest memory and compares EAX, and for rows that write, the
// first string afterwards. Guest addresses are not known when the table is built, so eax encodes
// them: 0x1000 + 2 for strchr of 'l' in "hello" means the first string's address plus 2.
TEST_F(CrtCore, StringRowsAnswerAsTheHostLibraryOnGuestBytes) {
  struct Case {
    const char* name;
    const char* row;
    std::vector<std::string> strings;  // placed in guest memory, passed first
    std::vector<std::uint32_t> more;   // further arguments
    std::int64_t eax;                  // -2: the first string's address; >= 0x1000: offset into it + 0x1000
    const char* first_after;           // the first string afterwards, or null
  } cases[] = {
      {"strlen", "strlen", {"hello"}, {}, 5, nullptr},
      {"strcmp equal", "strcmp", {"abc", "abc"}, {}, 0, nullptr},
      {"strncmp stops at n", "strncmp", {"abcX", "abcY"}, {3}, 0, nullptr},
      {"strcspn", "strcspn", {"hello, world", ", "}, {}, 5, nullptr},
      {"strchr hit", "strchr", {"hello"}, {'l'}, 0x1000 + 2, nullptr},
      {"strchr finds the terminator", "strchr", {"hello"}, {0}, 0x1000 + 5, nullptr},
      {"strchr miss", "strchr", {"hello"}, {'z'}, 0, nullptr},
      {"strrchr", "strrchr", {"hello"}, {'l'}, 0x1000 + 3, nullptr},
      {"strstr hit", "strstr", {"haystack", "st"}, {}, 0x1000 + 3, nullptr},
      {"strstr miss", "strstr", {"haystack", "xy"}, {}, 0, nullptr},
      {"_stricmp ignores case", "_stricmp", {"HeLLo", "hello"}, {}, 0, nullptr},
      {"_strcmpi is _stricmp", "_strcmpi", {"ABC", "abc"}, {}, 0, nullptr},
      {"_strnicmp", "_strnicmp", {"HELp", "helLO"}, {3}, 0, nullptr},
      {"_strlwr", "_strlwr", {"MiXeD 1"}, {}, -2, "mixed 1"},
      {"_strupr", "_strupr", {"MiXeD 1"}, {}, -2, "MIXED 1"},
      {"_strnset stops at the terminator", "_strnset", {"abc"}, {'x', 10}, -2, "xxx"},
      {"_strnset low byte of c", "_strnset", {"abcdef"}, {0x141, 2}, -2, "AAcdef"},
      {"strcpy", "strcpy", {"..........", "copy"}, {}, -2, "copy"},
      {"strcat", "strcat", {"ab\0.......", "cd"}, {}, -2, "abcd"},
      {"strncat adds a terminator", "strncat", {"ab\0.......", "cdef"}, {2}, -2, "abcd"},
      {"atoi", "atoi", {"  -42xyz"}, {}, -42, nullptr},
      {"atoi truncates to 32 bits", "atoi", {"4294967297"}, {}, 1, nullptr},
  };
  for (const Case& c : cases) {
    reset_data();
    std::vector<std::uint32_t> args;
    for (const std::string& s : c.strings) {
      // Room past the terminator for the rows that write.
      std::uint32_t at = data(32);
      std::memcpy(guest_host_ptr(at), s.c_str(), s.size() + 1);
      args.push_back(at);
    }
    // The numeric arguments follow all the string pointers, which matches the order of these rows:
    // strncat gets destination, source, then 2.
    args.insert(args.end(), c.more.begin(), c.more.end());
    std::uint32_t eax = crt(c.row, args);
    std::uint32_t first = args[0];
    // The -2 marker is tested first; whatever is neither -2 nor at least 0x1000 is the plain
    // result cut to 32 bits, so -42 becomes 0xFFFFFFD6.
    std::uint32_t want = c.eax == -2            ? first
                         : c.eax >= 0x1000 ? first + static_cast<std::uint32_t>(c.eax - 0x1000)
                                           : static_cast<std::uint32_t>(c.eax);
    EXPECT_EQ(eax, want) << c.name;
    if (c.first_after) {
      EXPECT_EQ(text_at(first), c.first_after) << c.name;
    }
  }
  // For unequal strings only the sign is checked, after a cast to signed, because the C library
  // promises no particular magnitude.
  std::uint32_t low = str("abc"), high = str("abd");
  EXPECT_LT(static_cast<std::int32_t>(crt("strcmp", {low, high})), 0);
  EXPECT_GT(static_cast<std::int32_t>(crt("_stricmp", {str("B"), str("a")})), 0);
}

// With n 6, strncpy writes "ab" and four zero bytes and must leave the last two 'z' alone. strtok
// gets the string once and then 0, so the row has to remember its position between calls; the
// double ';' yields no empty token.
TEST_F(CrtCore, StrncpyPadsAndStrtokKeepsOnePosition) {
  std::uint32_t dst = data(8);
  std::memset(guest_host_ptr(dst), 'z', 8);
  EXPECT_EQ(crt("strncpy", {dst, str("ab"), 6}), dst);
  EXPECT_EQ(std::string(static_cast<const char*>(guest_host_ptr(dst)), 8), std::string("ab\0\0\0\0zz", 8));
  std::uint32_t s = str("a,b;;c"), delims = str(",;");
  std::vector<std::string> tokens;
  for (std::uint32_t t = crt("strtok", {s, delims}); t; t = crt("strtok", {0, delims})) tokens.push_back(text_at(t));
  EXPECT_EQ(tokens, (std::vector<std::string>{"a", "b", "c"}));
}

// The same bits print differently by radix: 0xFFFFFFFF is signed in radix 10 and gives "-1", but
// unsigned in radix 16 and gives "ffffffff". The row returns the buffer it was given.
TEST_F(CrtCore, ItoaPrintsRadix8And10And16) {
  struct Case {
    std::uint32_t value, radix;
    const char* text;
  } cases[] = {{0xFFFFFFFF, 10, "-1"}, {255, 16, "ff"}, {8, 8, "10"}, {0xFFFFFFFF, 16, "ffffffff"}, {0, 10, "0"}};
  for (const Case& c : cases) {
    std::uint32_t buf = data(32);
    EXPECT_EQ(crt("_itoa", {c.value, buf, c.radix}), buf);
    EXPECT_EQ(text_at(buf), c.text) << c.value << " radix " << c.radix;
  }
}

// The host's character functions are defined only for EOF and 0 to 255, so the rows must handle
// other values before calling them. The second table uses values whose low byte would match: 0x161
// ends in 'a' and 0x130 in '0', yet toupper returns 0x161 unchanged and isdigit answers 0, which
// rules out masking to a byte.
TEST_F(CrtCore, CharacterRowsStayInsideTheHostDomain) {
  for (int c = -1; c <= 255; ++c) {
    auto w = static_cast<std::uint32_t>(c);
    EXPECT_EQ(crt("isdigit", {w}), c >= '0' && c <= '9' ? 1u : 0u) << c;
    EXPECT_EQ(crt("_ismbblead", {w}), 0u) << c;
    // Only zero or nonzero is compared, since the nonzero value a classification function returns
    // is up to the library; isdigit above is held to exactly 1.
    EXPECT_EQ(crt("isalpha", {w}) != 0, c >= 0 && std::isalpha(c) != 0) << c;
  }
  struct Case {
    const char* row;
    std::uint32_t c, eax;
  } cases[] = {
      {"toupper", 'a', 'A'},         {"tolower", 'Q', 'q'},       {"toupper", 0x161, 0x161},
      {"tolower", 0xFFFFFFFE, 0xFFFFFFFE}, {"isalpha", 0x141, 0},  {"isspace", 0x100020, 0},
      {"isdigit", 0x130, 0},         {"toupper", 0xFFFFFFFF, 0xFFFFFFFF},
  };
  for (const Case& c : cases) EXPECT_EQ(crt(c.row, {c.c}), c.eax) << c.row << "(" << c.c << ")";
  EXPECT_NE(crt("ispunct", {'!'}), 0u);
  EXPECT_NE(crt("islower", {'q'}), 0u);
  EXPECT_NE(crt("isalnum", {'7'}), 0u);
  EXPECT_NE(crt("isspace", {'\t'}), 0u);
}

// Blocks are allocated and released through rows of both runtime DLLs, so the two must share one
// heap: the block malloc takes from MSVCRT.dll is grown by the other DLL's realloc, and the
// operator new block is deleted through MSVCRT.dll.
TEST_F(CrtCore, MemoryRowsUseTheGuestHeap) {
  std::uint32_t c = crt("calloc", {3, 8});
  ASSERT_NE(c, 0u);
  EXPECT_GE(tarn::native::guest_heap_block_size(c), 24u);
  for (std::uint32_t i = 0; i < 24; ++i) EXPECT_EQ(static_cast<std::uint8_t*>(guest_host_ptr(c))[i], 0) << i;
  // 0x10000 * 0x10001 is 0x100010000, whose low 32 bits are 0x10000. A wrapped product would
  // succeed with a block far too small, so the row must answer 0.
  EXPECT_EQ(crt("calloc", {0x10000, 0x10001}), 0u) << "count x size past 32 bits";
  std::uint32_t empty = str("");
  std::uint32_t dup = crt("_strdup", {empty});
  EXPECT_NE(dup, empty);
  EXPECT_EQ(tarn::native::guest_heap_block_size(dup) > 0, true);
  EXPECT_EQ(text_at(dup), "");
  std::uint32_t m = crt("malloc", {16}, "MSVCRT.dll");
  guest_write_bytes(m, "0123456789", 11);
  // Growing may move the block, so only the address realloc returns is used from here on.
  std::uint32_t r = crt("realloc", {m, 4096});
  EXPECT_EQ(text_at(r), "0123456789");
  std::uint32_t n = crt("??2@YAPAXI@Z", {32});
  EXPECT_TRUE(tarn::native::guest_heap_addr_is_live(n));
  for (std::uint32_t p : {c, dup, r}) EXPECT_EQ(crt("free", {p}), 0u);
  EXPECT_EQ(crt("??3@YAXPAX@Z", {n}, "MSVCRT.dll"), 0u);
  EXPECT_FALSE(tarn::native::guest_heap_addr_is_live(n));
  EXPECT_EQ(crt("_callnewh", {8}), 0u);
  std::uint32_t big = 0x40000000;
  CaptureLog log;
  EXPECT_EQ(crt("malloc", {big}), 0u);
  EXPECT_EQ(crt("malloc", {big}), 0u);
  std::string all = log.all();
  EXPECT_NE(all.find("malloc(1073741824 = 0x40000000) -- that is not a size"), std::string::npos) << all;
  // The first and last match being at the same position proves that two refused requests logged a
  // single notice.
  EXPECT_EQ(all.find("that is not a size"), all.rfind("that is not a size")) << "the notice is once only";
}

// The watched address is buf + 20. Filling 16 bytes covers [buf, buf + 16) and stays silent;
// filling 32 bytes covers it and logs; the later memcpy covers it too but finds the watch already
// spent.
TEST_F(CrtCore, MemsetOverTheGuestWatchLogsOnceAndStillWrites) {
  std::uint32_t buf = data(64);
  tarn::native::crt::crt_guest_watch_arm(buf + 20);
  CaptureLog log;
  crt("memset", {buf, 0x41, 16});
  EXPECT_TRUE(guest_lines(log).empty());
  EXPECT_EQ(log.all().find("[GWATCH]"), std::string::npos) << "the range ends below the watch";
  crt("memset", {buf, 0x42, 32});
  crt("memcpy", {buf, buf + 32, 32});
  std::string all = log.all();
  char want[128];
  std::snprintf(want, sizeof want, "[GWATCH] memset writes [0x%08x,0x%08x) covering watched 0x%08x", buf, buf + 32,
                buf + 20);
  EXPECT_NE(all.find(want), std::string::npos) << all;
  EXPECT_EQ(all.find("[GWATCH] memcpy"), std::string::npos) << "the watch fires once";
  // memset left 0x42 at this byte, so reading 0 shows that the memcpy from the untouched upper
  // half still took place.
  EXPECT_EQ(static_cast<std::uint8_t*>(guest_host_ptr(buf))[20], 0);
}

// Console output is gathered into lines before it is logged. "a\r\nb" completes "a" without its
// carriage return and leaves "b" waiting; 'c' then arrives on the other stream and the flush
// yields "bc", so stdout and stderr share one pending line.
TEST_F(CrtCore, ConsoleTextBecomesGuestLogLines) {
  CaptureLog log;
  crt("fputs", {str("a\r\nb"), iob(2)});
  EXPECT_EQ(guest_lines(log), (std::vector<std::string>{"a"}));
  crt("fputc", {'c', iob(1)});
  EXPECT_EQ(crt("fflush", {0}), 0u);
  EXPECT_EQ(guest_lines(log), (std::vector<std::string>{"a", "bc"}));
  log.clear();
  // 1500 characters without a break are logged in pieces of at most 1023, giving 1023 + 477. The
  // first newline ends the second piece and the next one finds nothing pending.
  std::string long_line(1500, 'x');
  std::uint32_t text = str(long_line + "\n\n");
  EXPECT_EQ(crt("fwrite", {text, 1, 1502, iob(1)}), 1502u);
  std::vector<std::string> lines = guest_lines(log);
  ASSERT_EQ(lines.size(), 2u) << "an empty line writes nothing";
  EXPECT_EQ(lines[0].size(), 1023u);
  EXPECT_EQ(lines[1].size(), 477u);
  log.clear();
  crt("fputc", {'z', iob(2)});
  // The low byte of 0x10A is 0x0A, a newline, which completes the waiting "z" as one line, while
  // the return value keeps all the bits passed in.
  EXPECT_EQ(crt("fputc", {0x10A, iob(2)}), 0x10Au) << "c as given, its low byte written";
  EXPECT_EQ(guest_lines(log).size(), 1u);
  EXPECT_EQ(crt("fclose", {iob(2)}), 0u) << "the host's stderr stays open";
  crt("fputs", {str("after\n"), iob(2)});
  EXPECT_EQ(guest_lines(log).back(), "after");
}

// A guest FILE* from fopen is a small slot number, not an address. The test reads a file whose
// name differs in case from the guest path, writes a second one, and checks that closing a file
// frees its slot for the next open.
TEST_F(CrtCore, FilesOpenThroughGuestPathsAndReuseTheLowestSlot) {
  ziz::host::FileTree t;
  t.file(t.game + "/DATA/Notes.txt", "line one\nline two\n");
  EXPECT_EQ(crt("fopen", {str("C:\\data\\missing.txt"), str("rb")}), 0u);
  std::uint32_t f = crt("fopen", {str("C:\\data\\notes.TXT"), str("rb")});
  EXPECT_EQ(f, 1u) << "a failed open leaves its slot free";
  std::uint32_t buf = data(64);
  EXPECT_EQ(crt("fgets", {buf, 64, f}), buf);
  EXPECT_EQ(text_at(buf), "line one\n");
  // "line one\n" is 9 bytes long, so the position after the first fgets is 9.
  EXPECT_EQ(crt("ftell", {f}), 9u);
  EXPECT_EQ(crt("fgetc", {f}), static_cast<std::uint32_t>('l'));
  // The pushed-back character differs from the one read, so the "Line" below shows that fread
  // takes it from the stream's pushback and not from the file.
  EXPECT_EQ(crt("ungetc", {'L', f}), static_cast<std::uint32_t>('L'));
  EXPECT_EQ(crt("fread", {buf, 1, 4, f}), 4u);
  EXPECT_EQ(std::string(static_cast<const char*>(guest_host_ptr(buf)), 4), "Line");
  EXPECT_EQ(crt("fread", {buf, 0, 4, f}), 0u);
  EXPECT_EQ(crt("fread", {0, 1, 4, f}), 0u) << "no guest memory at 0";
  // 0xFFFFFFFC is -4 as a signed offset; four bytes before the end is the start of "two\n".
  EXPECT_EQ(crt("fseek", {f, 0xFFFFFFFC, SEEK_END}), 0u);
  EXPECT_EQ(crt("fgets", {buf, 64, f}), buf);
  EXPECT_EQ(text_at(buf), "two\n");
  EXPECT_EQ(crt("fgets", {buf, 64, f}), 0u) << "end of file";
  std::uint32_t w = crt("fopen", {str("C:\\data\\out.bin"), str("wb")});
  EXPECT_EQ(w, 2u);
  guest_write_bytes(buf, "ab\0cd", 5);
  // fwrite returns whole elements, not bytes: one element of 5 bytes gives 1. The zero byte within
  // the data must be written like the others.
  EXPECT_EQ(crt("fwrite", {buf, 5, 1, w}), 1u);
  EXPECT_NE(crt("fputs", {str("!"), w}), static_cast<std::uint32_t>(EOF));
  EXPECT_EQ(crt("fflush", {w}), 0u);
  EXPECT_EQ(crt("fclose", {f}), 0u);
  // Slot 2 is still open here, so getting 1 means the search starts at the lowest slot and does
  // not continue after the last one handed out.
  EXPECT_EQ(crt("fopen", {str("data/notes.txt"), str("r")}), 1u) << "the lowest free slot again";
  EXPECT_EQ(crt("fclose", {w}), 0u);
  // The size is read after fclose, once buffered bytes have reached the disk: 5 from fwrite and 1
  // from fputs.
  EXPECT_EQ(std::filesystem::file_size(t.game + "/DATA/out.bin"), 6u);
  EXPECT_EQ(crt("_mkdir", {str("C:\\Data\\Made")}), 0u);
  EXPECT_TRUE(std::filesystem::is_directory(t.game + "/DATA/Made"));
  EXPECT_EQ(crt("_mkdir", {str("C:\\Data\\Made")}), 0xFFFFFFFFu);
}

// Covers the small rows a program calls as it starts: locale, environment, errno, arguments, time
// and random numbers. A request for another locale gets the same "C" string back.
TEST_F(CrtCore, RuntimeCellsAndStartUpRows) {
  std::uint32_t locale = crt("setlocale", {0, 0});
  EXPECT_EQ(text_at(locale), "C");
  EXPECT_EQ(crt("setlocale", {2, str("German")}), locale);
  setenv("ZIZ_CRT_VALUE", "v1", 1);
  std::uint32_t a = crt("getenv", {str("ZIZ_CRT_VALUE")}), b = crt("getenv", {str("ZIZ_CRT_VALUE")});
  // Two lookups of one variable must give two guest addresses, so each call makes its own guest
  // copy.
  EXPECT_NE(a, b);
  EXPECT_EQ(text_at(b), "v1");
  EXPECT_EQ(crt("getenv", {str("ZIZ_CRT_UNSET_NAME")}), 0u);
  std::uint32_t e = crt("_errno", {});
  EXPECT_NE(e, 0u);
  // Both DLLs must hand out one errno cell, or an error set through one would be invisible through
  // the other.
  EXPECT_EQ(crt("_errno", {}, "MSVCRT.dll"), e);
  EXPECT_EQ(guest_read32(e), 0u);
  EXPECT_NE(crt("__p__fmode", {}), crt("__p__commode", {}));
  std::uint32_t out = data(12);
  EXPECT_EQ(crt("__getmainargs", {out, out + 4, out + 8, 0, 0}), 0u);
  EXPECT_EQ(guest_read32(out), 1u);
  std::uint32_t argv = guest_read32(out + 4);
  EXPECT_EQ(text_at(guest_read32(argv)), "Brum2.exe");
  EXPECT_EQ(guest_read32(argv + 4), 0u);
  // The environment pointer is the address of argv's closing null entry, so the guest sees an
  // environment list that ends at once.
  EXPECT_EQ(guest_read32(out + 8), argv + 4);
  std::uint32_t t = data(4);
  std::uint32_t now = crt("time", {t});
  EXPECT_EQ(guest_read32(t), now);
  // The unsigned difference allows the clock to advance by up to 2 seconds between the calls, and
  // a clock that stepped back would wrap to a huge value and fail.
  EXPECT_EQ(crt("time", {0}) - now <= 2, true);
  crt("srand", {7});
  std::uint32_t first = crt("rand", {});
  crt("srand", {7});
  EXPECT_EQ(crt("rand", {}), first);
  EXPECT_LE(first, 0x7fffu);
}

TEST_F(CrtCore, InittermCallsEveryNonzeroEntryInOrder) {
  // Each entry appends its number: mov eax, [n]; mov [log + eax*4], k; inc [n]; ret
  std::uint32_t n = data(4), log = data(32), table = data(16);
  // Emits a guest function that stores k at the next free log position and raises the counter n,
  // so the log records both which entries ran and in what order.
  auto entry = [&](std::uint32_t k) {
    ziz::host::Asm a(data(32));
    a.bytes({0xA1}).imm32(n).bytes({0xC7, 0x04, 0x85}).imm32(log).imm32(k).inc_mem(n);
    return a.ret().place();
  };
  const std::uint32_t entries[4] = {entry(1), 0, entry(2), entry(3)};
  for (std::uint32_t i = 0; i < 4; ++i) guest_write32(table + 4 * i, entries[i]);
  // The end passed is table + 12, just past the third entry. The entries 1, 0 and 2 are visited
  // and entry 3 is not, which leaves the counter at 2.
  EXPECT_EQ(crt("_initterm", {table, table + 12}), 0u);
  EXPECT_EQ(guest_read32(n), 2u) << "the end is exclusive and 0 is skipped";
  EXPECT_EQ(guest_read32(log), 1u);
  EXPECT_EQ(guest_read32(log + 4), 2u);
}

// Each call appends one function to a guest table and moves the end by 4 bytes. The begin pointer
// is read only after the second call, so the table is free to move as it grows.
TEST_F(CrtCore, DllonexitGrowsTheGuestTable) {
  std::uint32_t pbegin = data(4), pend = data(4);
  EXPECT_EQ(crt("__dllonexit", {0x1111, pbegin, pend}), 0x1111u);
  EXPECT_EQ(crt("__dllonexit", {0x2222, pbegin, pend}), 0x2222u);
  std::uint32_t begin = guest_read32(pbegin);
  EXPECT_EQ(guest_read32(pend), begin + 8);
  EXPECT_EQ(guest_read32(begin), 0x1111u);
  EXPECT_EQ(guest_read32(begin + 4), 0x2222u);
  EXPECT_EQ(crt("__dllonexit", {0, pbegin, pend}), 0u);
  EXPECT_EQ(guest_read32(pend), begin + 8) << "a null function changes nothing";
  EXPECT_EQ(crt("_onexit", {0x3333}), 0x3333u);
}

// The abstract bits differ from the x87 ones. For the chop case, 0x300 shifted left by 2 is
// 0x0C00, which turns 0x037F into 0x0F7F. Unmasking zero divide clears abstract bit 0x08, which is
// x87 bit 0x0004, giving 0x037B. Precision bits in the mask are dropped before use, so that case
// leaves the word alone, though the answer still reports precision: 0x027F reads back with 0x10000
// set.
TEST_F(CrtCore, ControlfpMapsRoundingAndMasksToTheX87Fields) {
  struct Case {
    const char* name;
    std::uint16_t before;
    std::uint32_t value, mask;
    std::uint16_t after;
    std::uint32_t eax;
  } cases[] = {
      {"read only", 0x037F, 0, 0, 0x037F, 0x0008001F},
      {"precision changes nothing", 0x037F, 0x20000, 0x30000, 0x037F, 0x0008001F},
      {"_RC_CHOP is x87 truncation", 0x037F, 0x300, 0x300, 0x0F7F, 0x0008031F},
      {"_RC_DOWN", 0x037F, 0x100, 0x300, 0x077F, 0x0008011F},
      {"unmask zero divide", 0x037F, 0, 0x08, 0x037B, 0x00080017},
      {"unmask invalid and denormal", 0x037F, 0, 0x80010, 0x037C, 0x0000000F},
      {"53-bit precision reads back", 0x027F, 0, 0, 0x027F, 0x0009001F},
  };
  for (const Case& c : cases) {
    // The control word lives in the CPU, so each case starts from a new one and inspects it after
    // the call, along with EAX.
    VexmCpu cpu = ziz::host::fresh_cpu();
    cpu.x87.control = c.before;
    run_on(cpu, "_controlfp", {c.value, c.mask});
    EXPECT_EQ(cpu.x87.control, c.after) << c.name;
    EXPECT_EQ(cpu.gpr[VEXM_EAX], c.eax) << c.name;
  }
}

TEST_F(CrtCore, DataExportsGiveEachImporterItsOwnCommandLine) {
  // Being static, the mapping is made once per process, even if the test is repeated. The arena
  // has to be set before the first export is asked for, because without one the export answers 0.
  static const int mapped = guest_memory_map_fixed(tarn::native::kCrtDataPage, 4096, 3);
  ASSERT_EQ(mapped, 0);
  x86_native_data_arena(tarn::native::kCrtDataPage, 4096);
  std::uint32_t a = x86_native_data_export("msvcr71.dll", "_acmdln");
  std::uint32_t b = x86_native_data_export("MSVCRT.dll", "_acmdln");
  // Both the cells and the strings they point to must differ, so one importer changing its command
  // line does not affect the other. The lower-case DLL name must be accepted as well.
  EXPECT_NE(a, b);
  EXPECT_NE(guest_read32(a), guest_read32(b));
  EXPECT_EQ(text_at(guest_read32(a)), "");
}

TEST_F(CrtCore, FatalRowsStopTheRunWithTheirSentence) {
  struct Case {
    const char* name;
    const char* row;
    std::vector<std::uint32_t> args;
    const char* says;
  } cases[] = {
      {"a bad FILE*", "fputs", {kData, 77},
       "crt: file handle 77 is not open, and it is not a pointer into _iob either"},
      {"_itoa radix 2", "_itoa", {5, kData, 2}, "MSVCR71!_itoa is not implemented natively.*only radix 8, 10 and 16"},
      {"_purecall", "_purecall", {}, "pure virtual function called"},
      {"abort", "abort", {}, "the guest program called abort\\(\\)"},
      {"__security_error_handler", "__security_error_handler", {0, 0}, "stack-check handler fired.*last dispatched"},
  };
  // EXPECT_DEATH runs the call in a child process, so a fatal stop ends only the child and the
  // loop goes on. The expected text is a regular expression matched against the child's stderr,
  // hence the escaped parentheses in the table.
  for (const Case& c : cases) EXPECT_DEATH(crt(c.row, c.args), c.says) << c.name;
}

// Each open of the same file takes a slot of its own, so 64 succeed and the 65th must stop the
// run. The loop is inside the death statement, so only the child fills its slot table.
TEST_F(CrtCore, ASixtyFifthOpenFileStopsTheRun) {
  ziz::host::FileTree t;
  t.file(t.game + "/a.txt", "a");
  EXPECT_DEATH(
      {
        for (int i = 0; i < 65; ++i) crt("fopen", {str("a.txt"), str("r")});
      },
      "crt: more than 64 files open at once");
}

TEST_F(CrtCore, AmsgExitEndsWithStatus3) {
  EXPECT_EXIT(crt("_amsg_exit", {25}), ::testing::ExitedWithCode(3), "_amsg_exit\\(25\\) -- a fatal runtime error");
}

// Both rows must end the process with the status the guest passed, and leave a message naming the
// caller or the setting that tells more.
TEST_F(CrtCore, ExitEndsWithTheGuestsStatus) {
  EXPECT_EXIT(crt("exit", {3}), ::testing::ExitedWithCode(3),
              "msvcr71: the guest called exit\\(3\\) from 0x00001234 \\(unmapped 0x00001234\\)\\. It is QUITTING on "
              "purpose");
  EXPECT_EXIT(crt("_exit", {5}, "MSVCRT.dll"), ::testing::ExitedWithCode(5), "Set TARN_EXIT_RING=1");
}

}  // namespace
