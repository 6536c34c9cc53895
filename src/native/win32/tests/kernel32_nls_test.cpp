// KERNEL32 code pages, locale fields and string services: conversions both
// ways with their counts and the narrowing report, comparisons, case
// mapping, character classes, and the refusals.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "guest_world.hpp"
#include "host_rows.hpp"
#include "tarn/native/boundary_diag.h"
#include "tarn/native/guest_memory.h"
#include "tarn/native/kernel32.h"
#include "ziz_testing/child.hpp"

namespace {

using namespace ziz::host;
using namespace tarn::native;
namespace zt = ziz::testing;

// Sources and destinations are 0x1000 apart, so two strings, the converted text and a result word
// can be in use together.
constexpr std::uint32_t kSrc = kScratch + 0x30000;
constexpr std::uint32_t kSrc2 = kScratch + 0x31000;
constexpr std::uint32_t kDst = kScratch + 0x32000;
constexpr std::uint32_t kOut = kScratch + 0x33000;

std::uint32_t k32(const char* name, std::initializer_list<std::uint32_t> args) {
  return call_row("KERNEL32.dll", name, args);
}

// Copies exactly the bytes given and adds no terminator. Callers that pass length -1 must include
// the zero themselves.
std::uint32_t put(std::uint32_t at, const std::string& bytes) {
  std::memcpy(guest_host_ptr(at), bytes.data(), bytes.size());
  return at;
}

std::uint32_t put_wide(std::uint32_t at, const std::vector<std::uint16_t>& units) {
  std::memcpy(guest_host_ptr(at), units.data(), units.size() * 2);
  return at;
}

// Takes n units whatever they hold, so zeros and units beyond a terminator can be compared as
// well.
std::vector<std::uint16_t> wide_at(std::uint32_t at, std::size_t n) {
  std::vector<std::uint16_t> units(n);
  std::memcpy(units.data(), guest_host_ptr(at), n * 2);
  return units;
}

struct Kernel32Nls : ::testing::Test {
  void SetUp() override {
    bring_up_heap();
    bring_up_kernel32();
  }
};

TEST_F(Kernel32Nls, BytesWidenThroughWindows1252) {
  // The explicit length keeps the final zero in the string. With length -1 the terminator is
  // converted and counted, hence 3 for two characters.
  put(kSrc, std::string("\x80\x41\x00", 3));
  EXPECT_EQ(k32("MultiByteToWideChar", {1252, 0, kSrc, static_cast<std::uint32_t>(-1), 0, 0}), 3u);
  // With room for only two of the three units the call answers 0 and must leave the poison whole,
  // not a partial conversion.
  put_wide(kDst, {0xAAAA, 0xAAAA, 0xAAAA});
  EXPECT_EQ(k32("MultiByteToWideChar", {1252, 0, kSrc, static_cast<std::uint32_t>(-1), kDst, 2}), 0u);
  EXPECT_EQ(wide_at(kDst, 3), (std::vector<std::uint16_t>{0xAAAA, 0xAAAA, 0xAAAA}));
  EXPECT_EQ(k32("MultiByteToWideChar", {0, 0, kSrc, static_cast<std::uint32_t>(-1), kDst, 3}), 3u);
  EXPECT_EQ(wide_at(kDst, 3), (std::vector<std::uint16_t>{0x20AC, 0x41, 0}));
  // 0x81 has no character in Windows-1252 and keeps its value, 0x9F becomes U+0178, and 0xE9 is
  // the same in Latin-1. An explicit length counts no terminator.
  put(kSrc, "\x81\x9f\xe9");
  EXPECT_EQ(k32("MultiByteToWideChar", {1, 0, kSrc, 3, kDst, 3}), 3u);
  EXPECT_EQ(wide_at(kDst, 3), (std::vector<std::uint16_t>{0x81, 0x178, 0xE9}));
}

// Needs no guest memory, so it runs without the fixture. Byte 0x96 becomes U+2013 and then E2 80
// 93; casting the byte straight to a code point would give U+0096.
TEST(Kernel32Text, Windows1252TextBecomesUtf8ForSdl) {
  struct Case {
    const char* name;
    const char* in;
    const char* out;
  } cases[] = {
      {"ASCII", "Brum Saga II", "Brum Saga II"},
      {"en dash and euro from 0x80-0x9f", "a\x96\x80", "a\xE2\x80\x93\xE2\x82\xAC"},
      {"Latin-1 half", "caf\xE9", "caf\xC3\xA9"},
      {"an unassigned byte keeps its code point", "\x81", "\xC2\x81"},
      {"empty", "", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(tarn::native::cp1252_to_utf8(c.in), c.out) << c.name;
}

TEST_F(Kernel32Nls, UnitsWithoutAByteNarrowToTheDefaultAndAreCounted) {
  struct Case {
    const char* what;
    std::vector<std::uint16_t> units;
    // This is the guest address of the default string, not a character. The string there is "#x",
    // and just its first byte is used.
    std::uint32_t default_char;  // 0: none given
    std::string bytes;
    std::uint32_t used_default;
  } cases[] = {
      {"U+0152", {0x0152}, 0, "\x8c", 0},
      {"U+4E2D", {0x4E2D}, 0, "?", 1},
      {"U+4E2D with a default", {0x4E2D, 0x41}, kSrc2, "#A", 1},
      {"plain and Latin-1", {0x41, 0xFF, 0x20AC}, 0, "A\xff\x80", 0},
  };
  put(kSrc2, "#x");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    put_wide(kSrc, c.units);
    auto n = static_cast<std::uint32_t>(c.units.size());
    // Poisoned so that a result of 0, no default used, has to be stored and not merely left over.
    guest_write32(kOut, 0xAAAA);
    // The bytes expected are Windows-1252 even though code page 65001 is passed.
    EXPECT_EQ(k32("WideCharToMultiByte", {65001, 0, kSrc, n, kDst, 16, c.default_char, kOut}), n);
    EXPECT_EQ(std::string(static_cast<const char*>(guest_host_ptr(kDst)), n), c.bytes);
    EXPECT_EQ(guest_read32(kOut), c.used_default);
  }
  put_wide(kSrc, {0x41, 0x42, 0});
  // Without a destination the call only counts, terminator included. The same text does not fit in
  // two bytes and answers 0.
  EXPECT_EQ(k32("WideCharToMultiByte", {0, 0, kSrc, static_cast<std::uint32_t>(-1), 0, 0, 0, 0}), 3u);
  EXPECT_EQ(k32("WideCharToMultiByte", {0, 0, kSrc, static_cast<std::uint32_t>(-1), kDst, 2, 0, 0}), 0u);
}

TEST_F(Kernel32Nls, TheNarrowingReportCountsEverySubstitute) {
  // The report goes to standard error, so a child runs it and its output is examined here.
  zt::ChildResult r = zt::run_child([] {
    bring_up_heap();
    bring_up_kernel32();
    kernel32_narrowing_report();  // silent while nothing was lost
    // Two of the three units have no Windows-1252 byte and the 0x41 has one, so the count must be
    // 2.
    put_wide(kSrc, {0x4E2D, 0x4E2D, 0x41});
    k32("WideCharToMultiByte", {0, 0, kSrc, 3, kDst, 3, 0, 0});
    kernel32_narrowing_report();
    return 0;
  });
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.err.find("  kernel32: 2 character(s) had no Windows-1252 byte and were narrowed to a substitute"),
            std::string::npos)
      << r.err;
  // One occurrence means that the first report, made before anything was lost, printed nothing.
  EXPECT_EQ(r.err.find("character(s) had no"), r.err.rfind("character(s) had no")) << r.err;
}

// Results are 1 for less, 2 for equal and 3 for greater, so 0 is left for failure. The first
// difference decides before length does: "b" is greater than "abc", while "abc" is less than
// "ABCD" once case is folded. Byte 0xE9 must rank above "e", which a signed comparison would
// reverse.
TEST_F(Kernel32Nls, StringsCompareAsUnsignedWithOptionalCaseFolding) {
  struct Case {
    const char* a;
    const char* b;
    std::uint32_t flags;
    std::uint32_t result;
  } cases[] = {
      {"abc", "ABCD", 1, 1}, {"abc", "ABC", 0, 3}, {"abc", "ABC", 1, 2},
      {"\xe9", "e", 0, 3},   {"", "", 0, 2},       {"b", "abc", 1, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    put(kSrc, std::string(c.a) + '\0');
    put(kSrc2, std::string(c.b) + '\0');
    auto minus1 = static_cast<std::uint32_t>(-1);
    EXPECT_EQ(k32("CompareStringA", {0x409, c.flags, kSrc, minus1, kSrc2, minus1}), c.result);
    std::vector<std::uint16_t> wa(c.a, c.a + std::strlen(c.a) + 1), wb(c.b, c.b + std::strlen(c.b) + 1);
    // Where char is signed, 0xE9 widens to 0xFFE9. The mask brings it back to 0x00E9, so both
    // forms compare the same characters.
    for (auto& u : wa) u &= 0xFF;
    for (auto& u : wb) u &= 0xFF;
    put_wide(kSrc, wa);
    put_wide(kSrc2, wb);
    EXPECT_EQ(k32("CompareStringW", {0x409, c.flags, kSrc, minus1, kSrc2, minus1}), c.result);
  }
  EXPECT_EQ(k32("CompareStringA", {0x409, 0, 0, 1, kSrc2, 1}), 0u);
}

TEST_F(Kernel32Nls, LocaleFieldsAnswerFromTheTable) {
  // The count includes the terminator: "." takes 2, so a buffer of 1 is refused with error 122,
  // while a field that is not in the table gives 87.
  EXPECT_EQ(k32("GetLocaleInfoA", {0x409, 14, kDst, 2}), 2u);
  EXPECT_STREQ(static_cast<const char*>(guest_host_ptr(kDst)), ".");
  k32_set_last_error(0);
  EXPECT_EQ(k32("GetLocaleInfoA", {0x409, 14, kDst, 1}), 0u);
  EXPECT_EQ(k32_last_error(), 122u);
  EXPECT_EQ(k32("GetLocaleInfoA", {0x409, 0x80000002, 0, 0}), 6u);  // flag bits are ignored
  EXPECT_EQ(k32("GetLocaleInfoW", {0x409, 90, kDst, 8}), 3u);
  EXPECT_EQ(wide_at(kDst, 3), (std::vector<std::uint16_t>{'U', 'S', 0}));
  k32_set_last_error(0);
  EXPECT_EQ(k32("GetLocaleInfoA", {0x409, 3, kDst, 8}), 0u);
  EXPECT_EQ(k32_last_error(), 87u);
  EXPECT_EQ(k32("GetACP", {}), 1252u);
  EXPECT_EQ(k32("GetOEMCP", {}), 437u);
  EXPECT_EQ(k32("GetUserDefaultLCID", {}), 0x409u);
  for (std::uint32_t cp : {0u, 1u, 437u, 1252u}) EXPECT_EQ(k32("IsValidCodePage", {cp}), 1u) << cp;
  EXPECT_EQ(k32("IsValidCodePage", {65001}), 0u);
  // The high word of a locale identifier holds the sort order and does not affect the answer;
  // 0x10409 passes because its low word is 0x409.
  EXPECT_EQ(k32("IsValidLocale", {0x10409, 0}), 1u);
  EXPECT_EQ(k32("IsValidLocale", {0x407, 0}), 0u);
  EXPECT_EQ(k32("GetCPInfo", {1252, kOut}), 1u);
  EXPECT_EQ(guest_read32(kOut), 1u);
  // Reading four bytes at once also checks that the second default byte and the first pair of lead
  // bytes are zero.
  EXPECT_EQ(guest_read32(kOut + 4), static_cast<std::uint32_t>('?'));
  EXPECT_EQ(k32("GetCPInfo", {1252, 0}), 0u);
}

TEST_F(Kernel32Nls, CaseMappingAndClassesChangeOnlyAscii) {
  // 0xE9 has an upper-case form in Latin-1 but must pass through unchanged.
  put_wide(kSrc, {'a', 0xE9, 'Z', 0});
  EXPECT_EQ(k32("LCMapStringW", {0x409, 0x200, kSrc, static_cast<std::uint32_t>(-1), kDst, 4}), 4u);
  EXPECT_EQ(wide_at(kDst, 4), (std::vector<std::uint16_t>{'A', 0xE9, 'Z', 0}));
  put(kSrc, "aB\xc9");
  EXPECT_EQ(k32("LCMapStringA", {0x409, 0x100, kSrc, 3, kDst, 3}), 3u);
  EXPECT_EQ(std::string(static_cast<const char*>(guest_host_ptr(kDst)), 3), "ab\xc9");
  k32_set_last_error(0);
  EXPECT_EQ(k32("LCMapStringA", {0x409, 0x100, kSrc, 3, kDst, 2}), 0u);
  EXPECT_EQ(k32_last_error(), 122u);
  // Flag 0x400 asks for a sort key, not a case change, and is refused. The last error was 122 just
  // before, so 87 must come from this call.
  EXPECT_EQ(k32("LCMapStringA", {0x409, 0x400, kSrc, 3, kDst, 3}), 0u);
  EXPECT_EQ(k32_last_error(), 87u);

  // Each unit gets a sum of class bits. "A" is upper 1, hex digit 0x80 and alpha 0x100, together
  // 0x181; "7" is digit 4 plus 0x80; a space is 8 plus blank 0x40. Units above 0xFF belong to no
  // class.
  put_wide(kSrc, {'A', '7', ' ', 0x100, 0x4E2D});
  EXPECT_EQ(k32("GetStringTypeW", {1, kSrc, 5, kOut}), 1u);
  EXPECT_EQ(wide_at(kOut, 5), (std::vector<std::uint16_t>{0x181, 0x84, 0x48, 0, 0}));
  put(kSrc, "a\t,");
  EXPECT_EQ(k32("GetStringTypeA", {0x409, 1, kSrc, 3, kOut}), 1u);
  EXPECT_EQ(wide_at(kOut, 3), (std::vector<std::uint16_t>{0x182, 0x68, 0x10}));
  // Only class type 1 is answered; another type or a null source gives 0.
  EXPECT_EQ(k32("GetStringTypeW", {2, kSrc, 1, kOut}), 0u);
  EXPECT_EQ(k32("GetStringTypeW", {1, 0, 1, kOut}), 0u);
  EXPECT_EQ(k32("lstrlenA", {put(kSrc, std::string("four\0", 5))}), 4u);
  EXPECT_EQ(k32("lstrlenA", {0}), 0u);
}

// Unlike the refusals above, an unsupported code page here ends the process and does not return 0
// to the guest.
TEST_F(Kernel32Nls, AnyOtherCodePageStopsTheRun) {
  EXPECT_DEATH(
      {
        bring_up_heap();
        bring_up_kernel32();
        put(kSrc, "x");
        k32("MultiByteToWideChar", {65001, 0, kSrc, 1, kDst, 1});
      },
      "kernel32: MultiByteToWideChar code page 65001 is not implemented");
}

}  // namespace
