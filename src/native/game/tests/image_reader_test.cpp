// The image reader on synthetic memory: strings read in chunks up to an
// unreadable page, the two string pools and the address each failure names.
#include <gtest/gtest.h>

#include <string>

#include "synthetic_guest.hpp"
#include "tarn/native/guest_view.h"

namespace {

using tarn::native::GuestImageReader;
using tarn::testing::CountingView;
using tarn::testing::SyntheticGuest;
using tarn::testing::SyntheticPools;

constexpr std::uint32_t kImage = 0x00400000;
// String cases near 0xFFF run up against the end of this page.
constexpr std::uint32_t kPage = 0x00010000;  // mapped; the next page is not

// The failed address tells two failures apart: a string with no NUL within its bound names its
// start, while one that meets an unreadable byte names that byte. With 8 bytes at 0xFF8 and a
// bound of 64, the byte named is 0x1000 into the page.
TEST(GuestImageReader, CStringsStopAtTheirNulTheirBoundOrAnUnreadableByte) {
  struct Case {
    const char* name;
    std::uint32_t at;
    std::string bytes;  // written at `at`, no NUL added
    std::size_t max;
    bool ok;
    std::string text;
    // 0 where the read succeeds, which holds because the reader is new for every case.
    std::uint32_t failed;
  } cases[] = {
      {"32 bytes without a NUL in 32", kPage + 0x100, std::string(32, 'a'), 32, false, "", kPage + 0x100},
      {"a NUL at byte 31", kPage + 0x100, std::string(31, 'b') + '\0', 32, true, std::string(31, 'b'), 0},
      {"ends 3 bytes before an unmapped page", kPage + 0xFF0, std::string(12, 'c') + '\0', 64, true,
       std::string(12, 'c'), 0},
      {"runs into the unmapped page", kPage + 0xFF8, std::string(8, 'd'), 64, false, "", kPage + 0x1000},
      {"a bound of 0", kPage + 0x100, "e", 0, false, "", kPage + 0x100},
      {"nothing mapped at the start", kPage + 0x1000, "", 8, false, "", kPage + 0x1000},
      {"empty", kPage + 0x200, std::string(1, '\0'), 8, true, "", 0},
      {"a last chunk cut to the bound", kPage + 0x300, std::string(19, 'f') + '\0', 20, true, std::string(19, 'f'),
       0},
  };
  for (const Case& c : cases) {
    SyntheticGuest guest;
    guest.map(kPage, 0x1000);
    guest.text(c.at, c.bytes);
    // Unmapping comes after the writes, so the next page is absent at the read whatever they
    // touched.
    guest.unmap(kPage + 0x1000);
    GuestImageReader reader(guest, kImage);
    // The old text must be gone after a failure too: the failing cases expect an empty string.
    std::string out = "stale";
    EXPECT_EQ(reader.c_string(c.at, c.max, &out), c.ok) << c.name;
    EXPECT_EQ(out, c.text) << c.name;
    EXPECT_EQ(reader.failed_address, c.failed) << c.name;
  }
}

// Pins the cost as well as the text. Strings are read 16 bytes at a time, and a chunk that cannot
// be read whole is retried byte by byte, so a string near an unmapped page still reads.
TEST(GuestImageReader, AStringCostsOneReadPerChunkOutsideThePageItEndsBefore) {
  SyntheticGuest guest;
  guest.map(kPage, 0x1000);
  guest.text(kPage, std::string(40, 'x') + '\0');
  // The NUL lands at 0xFE8 + 20 = 0xFFC. The first chunk covers 0xFE8 to 0xFF7; the next would
  // reach 0x1007, past the page, so 0xFF8 to 0xFFC are read singly.
  guest.text(kPage + 0xFE8, std::string(20, 'y') + '\0');
  CountingView counted(guest);
  GuestImageReader reader(counted, kImage);
  std::string out;
  ASSERT_TRUE(reader.c_string(kPage, 4096, &out));
  EXPECT_EQ(counted.reads, 3u);  // 16 + 16 + 16, the NUL in the third
  // The view keeps adding to its count, so it is cleared to measure the second string alone.
  counted.reads = 0;
  ASSERT_TRUE(reader.c_string(kPage + 0xFE8, 4096, &out));
  EXPECT_EQ(out, std::string(20, 'y'));
  // A whole chunk, then the one that runs past the page fails and its
  // first five bytes come one at a time, the NUL last.
  EXPECT_EQ(counted.reads, 1u + 1u + 5u);
}

TEST(GuestImageReader, TypedReadsKeepTheCallersValueAndTheFirstFailure) {
  SyntheticGuest guest;
  guest.u32(kPage, 0x11223344);
  GuestImageReader reader(guest, kImage);
  std::uint32_t v = 7;
  EXPECT_TRUE(reader.u32(kPage, &v));
  EXPECT_EQ(v, 0x11223344u);
  v = 7;
  // Two of the four bytes lie in the page and two beyond it. The address reported is where the
  // read began, not the first missing byte as with c_string.
  EXPECT_FALSE(reader.u32(kPage + 0xFFE, &v));  // straddles into nothing
  EXPECT_EQ(v, 7u);
  EXPECT_EQ(reader.failed_address, kPage + 0xFFE);
  EXPECT_TRUE(reader.u32(kPage, &v));  // success leaves the failure alone
  EXPECT_EQ(reader.failed_address, kPage + 0xFFE);
  // fail() answers false and replaces the address held so far.
  EXPECT_FALSE(reader.fail(0x1234));
  EXPECT_EQ(reader.failed_address, 0x1234u);
}

// The pools differ on a bad offset: pool 0 answers an empty string and succeeds, pool 2 fails and
// names the index entry. They also differ on bytes above ASCII, which pool 0 returns as stored and
// pool 2 turns into UTF-8.
TEST(GuestImageReader, TheTwoPoolsTreatIdsTheirOwnWay) {
  SyntheticGuest guest;
  SyntheticPools pools{guest};
  const std::uint32_t e9_0 = pools.pool0("\xE9"), word0 = pools.pool0("word");
  const std::uint32_t e9_2 = pools.pool2("\xE9"), word2 = pools.pool2("caf\xE9");
  // Id 9's entries are written straight into both index tables, four bytes per id, after the pools
  // have handed out the ids used above.
  guest.u32(kImage + 0x60A824 + 4 * 9, 0x14400);  // pool 0 id 9: an offset past the text
  guest.u32(pools.block + 4 + 4 * 9, 0x1C00);     // pool 2 id 9: the same
  // Index 1024 would sit 4 * 0x400 = 0x1000 bytes into this table, the address its case expects as
  // the failure.
  const std::uint32_t pool2_index = pools.block + 4;
  struct Case {
    const char* name;
    int pool;
    std::uint32_t id;
    bool ok;
    std::string text;
    std::uint32_t failed;
  } cases[] = {
      {"pool 0 id 0", 0, 0, true, "", 0},
      {"pool 0 index 8192", 0, 0x2000, true, "", 0},
      {"pool 0 keeps the stored bytes", 0, e9_0, true, "\xE9", 0},
      {"pool 0 ignores the top byte", 0, 0x05000000 | word0, true, "word", 0},
      {"pool 0 offset past its text", 0, 9, true, "", 0},
      {"pool 0 index table not there", 0, 0x10FF, false, "", kImage + 0x60A824 + 4 * 0x10FF},
      {"pool 2 id 0", 2, 0, true, "", 0},
      {"pool 2 index 1024", 2, 0x400, false, "", pool2_index + 0x1000},
      {"pool 2 converts Latin-1", 2, e9_2, true, "\xC3\xA9", 0},
      {"pool 2 ignores the top byte", 2, 0x05000000 | word2, true, "caf\xC3\xA9", 0},
      {"pool 2 offset past its text", 2, 9, false, "", pool2_index + 4 * 9},
  };
  for (const Case& c : cases) {
    // A new reader per case keeps one case's failed address out of the next.
    GuestImageReader reader(guest, kImage);
    std::string out = "stale";
    EXPECT_EQ(c.pool == 0 ? reader.pool0_string(c.id, &out) : reader.pool2_string(c.id, &out), c.ok) << c.name;
    EXPECT_EQ(out, c.text) << c.name;
    EXPECT_EQ(reader.failed_address, c.failed) << c.name;
  }

  // Without a block, or without its pointer, pool 2 cannot be read.
  SyntheticGuest bare;
  GuestImageReader reader(bare, kImage);
  std::string out;
  EXPECT_FALSE(reader.pool2_string(5, &out));
  EXPECT_EQ(reader.failed_address, kImage + 0x60A81C);
  // A null block pointer is readable, so the failure moves on to the index entry counted from
  // address 0: 4 + 4 * 5 = 24.
  bare.u32(kImage + 0x60A81C, 0);
  EXPECT_FALSE(reader.pool2_string(5, &out));
  EXPECT_EQ(reader.failed_address, 4u + 4 * 5);
}

// 0x7F is the last byte kept as one. From 0x80 the top two bits go into the lead byte and the low
// six into the second: 0xFF gives 0xC3 0xBF.
TEST(Latin1ToUtf8, EveryByteAboveAsciiBecomesTwo) {
  EXPECT_EQ(tarn::native::latin1_to_utf8("A\x7F"), "A\x7F");
  EXPECT_EQ(tarn::native::latin1_to_utf8("\x80\xFF"), "\xC2\x80\xC3\xBF");
  EXPECT_EQ(tarn::native::latin1_to_utf8(""), "");
}

}  // namespace
