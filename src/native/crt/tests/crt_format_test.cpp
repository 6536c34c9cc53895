// The printf and scanf walkers: tables of format, guest arguments and
// result, the bounds of the output and of scanned tokens, and the
// conversions they refuse.
#include <gtest/gtest.h>

#include <string>

#include "crt_fixture.hpp"
#include "files_fixture.hpp"
#include "tarn/native/crt.h"
#include "tarn/native/crt_data.h"
#include "ziz_testing/log_capture.hpp"

namespace {

using namespace ziz::crt;

// The reset winds the data area back to kData before each test, so guest addresses must not be
// kept from one test to the next. CrtScan is an alias, so the scanf tests get the same set-up.
struct CrtFormat : ::testing::Test {
  void SetUp() override {
    bring_up();
    reset_data();
  }
};
using CrtScan = CrtFormat;

// The words as a guest argument list.
std::uint32_t arglist(const std::vector<std::uint32_t>& words) {
  // The extra zeroed word gives an empty list an address of its own.
  std::uint32_t at = data(static_cast<std::uint32_t>(4 * words.size() + 4));
  for (std::size_t i = 0; i < words.size(); ++i) guest_write32(at + 4 * static_cast<std::uint32_t>(i), words[i]);
  return at;
}

// Lets two-word doubles mix with single words: {8, 3} and dbl(2.5) become four consecutive words,
// the layout "%*.*f" reads.
std::vector<std::uint32_t> join(std::initializer_list<std::vector<std::uint32_t>> parts) {
  std::vector<std::uint32_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The returned string ends at the first NUL in the output. The walker's own count, which does not
// depend on that, is handed back through count when a caller wants it.
std::string format(const char* fmt, const std::vector<std::uint32_t>& words, std::uint32_t* count = nullptr) {
  char out[2048];
  std::uint32_t n = guest_vformat(out, sizeof out, fmt, arglist(words));
  if (count) *count = n;
  return out;
}

TEST_F(CrtFormat, ConversionsReadTheirArgumentsFromGuestMemory) {
  std::uint32_t abcdef = str("abcdef");
  // Several rows put a plain %d last to prove how many words the conversion before it consumed:
  // "%I64d %d" takes 0 and 1 as the low and high halves of 4294967296, then must find 5. A
  // precision of 0xFFFFFFFF is -1 and counts as none given. %hd prints 70000 uncut, %c keeps only
  // the low byte of 0x141, and an unknown letter such as y or z is printed without its width.
  struct Case {
    const char* fmt;
    std::vector<std::uint32_t> args;
    const char* out;
  } cases[] = {
      {"%5.2f", dbl(3.14159), " 3.14"},
      {"%-4d|", {7}, "7   |"},
      {"%s", {0}, "(null)"},
      {"%I64d %d", {0, 1, 5}, "4294967296 5"},
      {"%lld %d", {0xFFFFFFFF, 0xFFFFFFFF, 9}, "-1 9"},
      {"%ld %hd", {70000, 70000}, "70000 70000"},
      {"%Lf %d", join({dbl(1.5), {2}}), "1.500000 2"},
      {"%*d", {5, 42}, "   42"},
      {"%.*s", {3, abcdef}, "abc"},
      {"%*.*f", join({{8, 3}, dbl(2.5)}), "   2.500"},
      {"%.*d", {0xFFFFFFFF, 12}, "12"},
      {"%x %X %o %u", {255, 255, 8, 0xFFFFFFFF}, "ff FF 10 4294967295"},
      {"%c%c", {0x141, 'b'}, "Ab"},
      {"%+05d % d %#x", {42, 3, 16}, "+0042  3 0x10"},
      {"%e|%g", join({dbl(1234.5), dbl(0.0001)}), "1.234500e+03|0.0001"},
      {"%p", {0x1234}, "0x1234"},
      {"100%%", {}, "100%"},
      {"%y %5z", {}, "y z"},
  };
  for (const Case& c : cases) EXPECT_EQ(format(c.fmt, c.args), c.out) << c.fmt;
}

TEST_F(CrtFormat, OutputIsBoundedButTheCountIsWhole) {
  std::uint32_t buf = data(16);
  std::uint32_t fmt = str("%s"), ten = str("0123456789");
  // Size 4 leaves room for three characters and the terminator, and the cut is reported as -1.
  EXPECT_EQ(crt("_snprintf", {buf, 4, fmt, ten}), 0xFFFFFFFFu);
  EXPECT_EQ(text_at(buf), "012");
  EXPECT_EQ(crt("_snprintf", {buf, 11, fmt, ten}), 10u);
  EXPECT_EQ(text_at(buf), "0123456789");
  // Ten characters fill a size of 10 and leave no place for the terminator, so this counts as cut,
  // while size 11 above just fits.
  EXPECT_EQ(crt("_vsnprintf", {buf, 10, fmt, arglist({ten})}), 0xFFFFFFFFu);
  EXPECT_EQ(crt("sprintf", {buf, str("%d-%d"), 1, 2}), 3u);
  EXPECT_EQ(text_at(buf), "1-2");
  EXPECT_EQ(crt("vsprintf", {buf, str("[%s]"), arglist({ten})}, "MSVCRT.dll"), 12u);
  EXPECT_EQ(text_at(buf), "[0123456789]");
  char tiny[1] = {'x'};
  EXPECT_EQ(guest_vformat(tiny, 0, "abc", 0), 3u);
  EXPECT_EQ(tiny[0], 'x') << "size 0 writes nothing";
}

TEST_F(CrtFormat, AConversionLongerThanThePieceIsProducedWhole) {
  std::string wide(700, 'w');
  std::uint32_t count = 0;
  std::string out = format("<%s>", {str(wide)}, &count);
  // 700 characters plus the two angle brackets. The 2048 bytes in format hold this and the 601
  // characters below without cutting them.
  EXPECT_EQ(count, 702u);
  EXPECT_EQ(out, "<" + wide + ">");
  EXPECT_EQ(format("%600d|", {1}).size(), 601u);
}

TEST_F(CrtFormat, PrintfAndFprintfReachTheLogAndFiles) {
  ziz::testing::CaptureLog log;
  EXPECT_EQ(crt("printf", {str("n=%d"), 5}), 3u);
  EXPECT_NE(log.all().find("n=5"), std::string::npos) << log.all();
  std::uint32_t err = tarn::native::crt_iob_base() + 64;
  EXPECT_EQ(crt("fprintf", {err, str("x%sy\n"), str("--")}), 5u);
  EXPECT_NE(log.all().find("[guest] x--y"), std::string::npos) << log.all();
  ziz::host::FileTree t;
  // 5000 letters, one NUL from %c and three letters make 5004 bytes, so the file shows whether the
  // NUL ended the output early.
  std::string big(5000, 'q');
  std::uint32_t f = crt("fopen", {str("out.txt"), str("wb")});
  ASSERT_NE(f, 0u);
  EXPECT_EQ(crt("fprintf", {f, str("%s%c%s"), str(big), 0, str("end")}), 5004u);
  EXPECT_EQ(crt("fclose", {f}), 0u);
  std::FILE* back = std::fopen((t.game + "/out.txt").c_str(), "rb");
  ASSERT_NE(back, nullptr);
  // Larger than the expected 5004 bytes, so surplus output would show up in the comparison too.
  std::string got(6000, '\0');
  got.resize(std::fread(got.data(), 1, got.size(), back));
  std::fclose(back);
  EXPECT_EQ(got, big + std::string("\0end", 4)) << "the exact count, NUL included, no 4096 cap";
}

TEST_F(CrtFormat, UnimplementedConversionsStopTheRun) {
  // The texts in says are regular expressions, hence the escaped ? and dot. A format that ends
  // inside a conversion is reported as %?. In "%hhd" and "%5.2.1f" the second h and the second dot
  // are taken as the conversion letter, and "%-%" is refused although a plain "%%" prints a
  // percent sign.
  struct Case {
    const char* fmt;
    const char* says;
  } cases[] = {
      {"%n", "format walker met %n, which it does not implement"},
      {"%S", "format walker met %S"},
      {"%-%", "format walker met %%"},
      {"%I32d", "format walker met %I"},
      {"%hhd", "format walker met %h"},
      {"abc%", "format walker met %\\?"},
      {"%5.2.1f", "format walker met %\\."},
  };
  for (const Case& c : cases) {
    EXPECT_DEATH(format(c.fmt, {1, 2, 3, 4}), std::string(c.says) + ".*unimplemented printf conversion") << c.fmt;
  }
  EXPECT_DEATH(guest_vformat(nullptr, 0, nullptr, 0), "the format string pointer is NULL");
  // Forty zero flags are individually valid, so it is the length of the specification that is
  // refused here.
  std::string long_flags = "%" + std::string(40, '0') + "d";
  EXPECT_DEATH(format(long_flags.c_str(), {1}), "unimplemented printf conversion");
}

struct Scanned {
  std::uint32_t count;
  std::uint32_t out;  // the guest area the pointers point into, 64 bytes apart by default
};
Scanned scan(const char* input, const char* fmt, int pointers, std::uint32_t spacing = 64) {
  std::uint32_t out = data(spacing * static_cast<std::uint32_t>(pointers) + 64);
  // The 0xEE fill makes untouched bytes visible, so the tests can tell exactly how many bytes a
  // conversion stored.
  std::memset(guest_host_ptr(out), 0xEE, spacing * static_cast<std::size_t>(pointers));
  std::vector<std::uint32_t> words;
  for (int i = 0; i < pointers; ++i) words.push_back(out + spacing * static_cast<std::uint32_t>(i));
  return {guest_vsscanf(input, fmt, arglist(words)), out};
}

TEST_F(CrtScan, CountsAssignedConversions) {
  // The words are little-endian and include the terminator and the fill: "]x" is stored as 5D 78
  // 00 and one untouched EE, read back as 0xEE00785D. %c stores no terminator, so its word keeps
  // three EE bytes. A suppressed %*d is not counted and uses up no pointer, which is why 2 lands
  // behind the first one. Empty input gives 0 here, not -1.
  struct Case {
    const char* input;
    const char* fmt;
    std::uint32_t count;
    std::vector<std::uint32_t> first_words;  // the first word behind each pointer
  } cases[] = {
      {"12 abc", "%d %s", 2, {12, 0x00636261}},
      {"12 abc", "%d,%d", 1, {12}},
      {"", "%d", 0, {}},
      {"1 2", "%*d %d", 1, {2}},
      {"0x1f 017", "%i %i", 2, {31, 15}},
      {"ff", "%x", 1, {255}},
      {"7%", "%d%%", 1, {7}},
      {"abc123", "%[a-c]%d", 2, {0x00636261, 123}},
      {"]x", "%[]x]", 1, {0xEE00785D}},
      {"hello", "%3s%s", 2, {0x006c6568, 0xEE006f6c}},
      {"xy", "%c%c%c", 2, {0xEEEEEE78, 0xEEEEEE79}},
      {"  key=value", " key=%s", 1, {0x756c6176}},
      {"3", "x%d", 0, {}},
  };
  for (const Case& c : cases) {
    Scanned s = scan(c.input, c.fmt, 3);
    EXPECT_EQ(s.count, c.count) << c.fmt << " on '" << c.input << "'";
    for (std::size_t i = 0; i < c.first_words.size(); ++i) {
      EXPECT_EQ(guest_read32(s.out + 64 * static_cast<std::uint32_t>(i)), c.first_words[i]) << c.fmt << " #" << i;
    }
  }
}

TEST_F(CrtScan, LengthsPickTheStoredWidth) {
  // The ninth byte must stay EE even for the eight-byte stores, which shows that nothing is
  // written past the value. Unlike the printf side, h matters here: %hd stores two bytes and
  // leaves the next two alone.
  struct Case {
    const char* fmt;
    const char* input;
    std::vector<std::uint8_t> bytes;  // the first 9 bytes behind the pointer
  } cases[] = {
      {"%hd", "-2", {0xFE, 0xFF, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE}},
      {"%d", "-2", {0xFE, 0xFF, 0xFF, 0xFF, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE}},
      {"%lld", "-2", {0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xEE}},
      {"%f", "1.5", {0x00, 0x00, 0xC0, 0x3F, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE}},
      {"%lf", "1.5", {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xF8, 0x3F, 0xEE}},
  };
  for (const Case& c : cases) {
    Scanned s = scan(c.input, c.fmt, 1);
    EXPECT_EQ(s.count, 1u) << c.fmt;
    std::vector<std::uint8_t> got(9);
    std::memcpy(got.data(), guest_host_ptr(s.out), 9);
    EXPECT_EQ(got, c.bytes) << c.fmt;
  }
}

TEST_F(CrtScan, ATokenNeverPassesTheScanBuffer) {
  std::string word(800, 'k');
  // The first %s stops after 519 characters and the second continues with the remaining 281, so no
  // input is lost. The spacing of 1024 keeps the first token out of the second area.
  Scanned s = scan(word.c_str(), "%s%s", 2, 1024);
  EXPECT_EQ(s.count, 2u);
  EXPECT_EQ(std::strlen(static_cast<const char*>(guest_host_ptr(s.out))), 519u);
  EXPECT_EQ(text_at(s.out + 1024), std::string(281, 'k'));
}

TEST_F(CrtScan, RowsReadTheirInput) {
  std::uint32_t v = data(8);
  EXPECT_EQ(crt("sscanf", {str("41"), str("%d"), v}), 1u);
  EXPECT_EQ(guest_read32(v), 41u);
  ziz::host::FileTree t;
  t.file(t.game + "/nums.txt", "5 6\n");
  std::uint32_t f = crt("fopen", {str("nums.txt"), str("r")});
  ASSERT_NE(f, 0u);
  EXPECT_EQ(crt("fscanf", {f, str("%d %d"), v, v + 4}), 2u);
  EXPECT_EQ(guest_read32(v + 4), 6u);
  // Only the newline is left in the file. %d skips it and meets the end before any conversion,
  // which gives -1 and not 0.
  EXPECT_EQ(crt("fscanf", {f, str("%d"), v}), 0xFFFFFFFFu) << "end of file";
}

TEST_F(CrtScan, UnimplementedConversionsStopTheRun) {
  struct Case {
    const char* fmt;
    const char* says;
  } cases[] = {
      {"%n", "scanf walker met %n in format \"%n\".*unimplemented scanf conversion"},
      {"%p", "scanf walker met %p"},
      {"%F", "scanf walker met %F"},
      {"%5", "scanf walker met %\\?"},
      {"%[abc", "unterminated %\\[ scanset in format \"%\\[abc\".*unterminated scanset"},
  };
  // Each death statement runs in a child process, so the stop and the guest data it placed do not
  // affect the next case.
  for (const Case& c : cases) EXPECT_DEATH(scan("1", c.fmt, 1), c.says) << c.fmt;
  // This set does have its closing bracket, yet 320 members are too many and are reported with the
  // same message as a missing one.
  std::string huge = "%[" + std::string(320, 'a') + "]";
  EXPECT_DEATH(scan("a", huge.c_str(), 1), "unterminated scanset");
  EXPECT_DEATH(guest_vsscanf(nullptr, "%d", 0), "the input or format pointer is NULL");
}

}  // namespace
