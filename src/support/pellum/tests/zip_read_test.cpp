/*
 * Exercises the reading side of the zip code, from name rules and budget arithmetic to listing,
 * streaming and file access. Archives are forged in memory, some with header fields that
 * contradict their data. Listing comes first, because stream_entry and unpack_entry need both a
 * listed entry and a source over the same bytes. Error texts are compared exactly, so rewording a
 * message breaks these tests.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "pellum/text.hpp"
#include "zip_internal.hpp"
#include "zip_test_support.hpp"

namespace zd = pellum::zip::detail;
using zip_forge::Bytes;
using zip_test::TempDir;

namespace {

// Each call starts with a fresh budget, so nothing is carried from one archive to the next.
// Callers may pass a temporary archive and read the entries after it is gone, so an entry must not
// point into the archive bytes.
bool list(const Bytes& archive, std::vector<zd::Entry>& out, std::string& error,
          pellum::zip::ExtractionLimits limits = {}) {
  zd::SpanArchive src(archive);
  zd::Budget budget;
  return zd::entries(src, out, limits, budget, error);
}

}  // namespace

TEST(PellumZipNames, SafeNames) {
  const char* unsafe[] = {"",         "/abs",     "a/../b",  "..",   ".",      "a/./b", "c:x",     "dir/ends.",
                          "trail ",   "x\\y",     "a//b",    "a/",   "NUL.txt", "nul",  "con.tar.gz", "Aux",
                          "prn.x",    "com1",     "Lpt9.dat", "sub/COM5"};
  for (const char* n : unsafe) EXPECT_FALSE(zd::safe_name(n)) << "'" << n << "'";
  // The length is given explicitly because a plain C string would end at the NUL and test just
  // "a", which is an accepted name.
  EXPECT_FALSE(zd::safe_name(std::string_view("a\0b", 3)));
  // Near misses of the rejected device names: "nul.txt" is refused whatever its extension, yet
  // "nul_", "com0.txt" and "lpt10" must pass.
  const char* safe[] = {"com0.txt", "comx", "lpt10", "a", "dir/file.txt", ".hidden", "a.b.c", "console", "nul_", "x y"};
  for (const char* n : safe) EXPECT_TRUE(zd::safe_name(n)) << "'" << n << "'";

  // Case and the trailing slash both vanish, so a directory "Data/" and a file "data" normalize to
  // the same name.
  EXPECT_EQ(zd::normalized_name("Data/File.TXT/"), "data/file.txt");
  EXPECT_TRUE(zd::equal_name("BRUM2.EXE", "Brum2.exe"));
  EXPECT_FALSE(zd::equal_name("Brum2.exe", "Brum2.ex"));
  EXPECT_EQ(pellum::text::ascii_lower("AbC\xC4"), "abc\xC4");
}

TEST(PellumZipNames, Budget) {
  std::uint64_t used = 5;
  std::string error;
  EXPECT_TRUE(zd::reserve_budget(5, 10, used, "over", error));
  EXPECT_EQ(used, 10u);
  EXPECT_FALSE(zd::reserve_budget(1, 10, used, "over", error));
  EXPECT_EQ(error, "over");
  // With usage already past the limit, even a zero-byte request is refused. An unsigned 10 - 11
  // would wrap to a huge remainder and let it through.
  used = 11;
  EXPECT_FALSE(zd::reserve_budget(0, 10, used, "over", error));
  used = 1;
  // 1 + ~0ull wraps to 0, which would look like it fits under 10. The refusal must also leave the
  // used count at 1.
  EXPECT_FALSE(zd::reserve_budget(~0ull, 10, used, "over", error));
  EXPECT_EQ(used, 1u);
}

TEST(PellumZipRead, EndRecordPlacement) {
  struct Case {
    const char* what;
    // 65535 is the longest comment the 16-bit length field of the end record can describe, so it
    // puts that record as far from the end as a comment can.
    std::string comment;
    std::size_t trailing;
  } cases[] = {{"no comment", "", 0}, {"longest comment", std::string(65535, 'c'), 0}, {"appended bytes", "hi", 100}};
  for (const Case& c : cases) {
    zip_forge::Archive a = zip_test::sample();
    a.comment = c.comment;
    a.trailing.assign(c.trailing, 'x');
    std::vector<zd::Entry> got;
    std::string error;
    EXPECT_TRUE(list(zip_forge::build(a), got, error)) << c.what << ": " << error;
    ASSERT_EQ(got.size(), 4u) << c.what;
    EXPECT_EQ(got[0].name, "dir/");
    EXPECT_TRUE(got[0].is_directory());
    EXPECT_EQ(got[2].method, 8);
    EXPECT_EQ(got[2].expanded_size, 5000u);
  }
  std::vector<zd::Entry> got;
  std::string error;
  EXPECT_TRUE(list(zip_forge::build({}), got, error)) << error;
  EXPECT_TRUE(got.empty());
}

TEST(PellumZipRead, DataDescriptorWithZeroLocalFields) {
  zip_forge::Archive a;
  // Flag value 8 is bit 3, which says that CRC and sizes follow the data. The local header holds
  // zeros here, so unpacking has to rely on the values in the central directory.
  a.entries.push_back({.name = "d.txt", .data = zip_test::pattern(3000), .method = 8, .flags = 8,
                       .local_crc32 = 0, .local_compressed_size = 0, .local_expanded_size = 0});
  Bytes archive = zip_forge::build(a);
  std::vector<zd::Entry> got;
  std::string error;
  ASSERT_TRUE(list(archive, got, error)) << error;
  zd::SpanArchive src(archive);
  Bytes out;
  ASSERT_TRUE(zd::unpack_entry(src, got[0], out, error)) << error;
  EXPECT_EQ(out, zip_test::pattern(3000));
}

TEST(PellumZipRead, OversizedOutputNeverReachesTheSink) {
  // Declares 100 bytes but inflates to 200000 in 64 KiB pieces.
  zip_forge::Archive a;
  // Only the declared size is false, so listing still succeeds and the mismatch shows up during
  // inflation.
  a.entries.push_back({.name = "bomb", .data = Bytes(200000, 'z'), .method = 8, .expanded_size = 100});
  Bytes archive = zip_forge::build(a);
  std::vector<zd::Entry> got;
  std::string error;
  ASSERT_TRUE(list(archive, got, error)) << error;
  zd::SpanArchive src(archive);
  std::size_t seen = 0;
  EXPECT_FALSE(zd::stream_entry(src, got[0], [&](std::span<const unsigned char> p) { seen += p.size(); return true; },
                                error));
  EXPECT_EQ(error, "archive entry exceeded its declared expanded size");
  // The size check must run before the sink is called: the first piece alone is already larger
  // than the declared 100 bytes.
  EXPECT_EQ(seen, 0u);
}

TEST(PellumZipRead, CrcIsCheckedAfterEveryByteWentOut) {
  zip_forge::Archive a;
  a.entries.push_back({.name = "s", .data = zip_test::pattern(70000), .crc32 = 1234});
  Bytes archive = zip_forge::build(a);
  std::vector<zd::Entry> got;
  std::string error;
  ASSERT_TRUE(list(archive, got, error)) << error;
  zd::SpanArchive src(archive);
  std::vector<std::size_t> pieces;
  EXPECT_FALSE(zd::stream_entry(src, got[0], [&](std::span<const unsigned char> p) { pieces.push_back(p.size()); return true; },
                                error));
  EXPECT_EQ(error, "archive entry failed CRC validation");
  // 70000 bytes arrive as 65536 and then 4464, and the CRC failure is reported after both. A
  // caller must therefore discard what its sink has written when the result is false.
  EXPECT_EQ(pieces, (std::vector<std::size_t>{65536, 70000 - 65536}));
  // A refusing sink names the entry.
  EXPECT_FALSE(zd::stream_entry(src, got[0], [](std::span<const unsigned char>) { return false; }, error));
  EXPECT_EQ(error, "could not write extracted archive entry: s");
}

TEST(PellumZipRead, FileSource) {
  TempDir dir;
  Bytes archive = zip_forge::build(zip_test::sample());
  zip_test::write_file(dir / "ok.zip", archive);
  zip_test::write_file(dir / "empty.zip", {});
  struct Case {
    std::string path;
    std::uint64_t max_compressed;
    std::string error;
  } cases[] = {
      {(dir / "missing.zip").string(), 1 << 20, "could not open archive: " + (dir / "missing.zip").string()},
      {dir.path().string(), 1 << 20, "could not open archive: " + dir.path().string()},
      {(dir / "empty.zip").string(), 1 << 20, "could not inspect archive size: " + (dir / "empty.zip").string()},
      {(dir / "ok.zip").string(), archive.size() - 1, "archive exceeds the compressed byte limit"},
  };
  for (const Case& c : cases) {
    zd::FileArchive f;
    std::string error;
    // The last case sets the limit one byte below the archive's size, the smallest excess that
    // must be refused.
    EXPECT_FALSE(f.open(c.path, {.max_compressed = c.max_compressed}, error)) << c.path;
    EXPECT_EQ(error, c.error);
  }
  zd::FileArchive f;
  std::string error;
  ASSERT_TRUE(f.open(dir / "ok.zip", {}, error)) << error;
  EXPECT_EQ(f.size(), archive.size());
  unsigned char buf[4];
  // Four bytes starting at size - 3 would end one byte past the archive, so the range check
  // refuses the read.
  EXPECT_FALSE(f.read(archive.size() - 3, buf, error));
  EXPECT_EQ(error, "archive read exceeds its declared size");
  // The file shrinks under the reader.
  ASSERT_EQ(truncate((dir / "ok.zip").c_str(), 10), 0);
  // The reader still goes by the size found at open, so offset 20 passes the range check and the
  // failure comes from the read itself, past the 10 bytes left.
  EXPECT_FALSE(f.read(20, buf, error));
  EXPECT_EQ(error, "archive read failed or backing file was truncated at byte 20");
}
