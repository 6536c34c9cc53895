/*
 * Drives the ZIP extractor with archives that are mostly forged in memory, checking the exact
 * error sentence and what remains on disk. A forged Archive is changed field by field, turned into
 * bytes by build() and passed on directly or as a file. extract_archive() unpacks a whole archive,
 * extract_install() also finds one executable by name, and extract_unique_install() finds one
 * entry by content, possibly inside a nested ZIP. A failed call must remove what it wrote but
 * leave alone what was there before, so most tests end by comparing the directory listing.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "pellum/zip.hpp"
#include "zip_test_support.hpp"
#include "ziz_testing/child.hpp"

namespace fs = std::filesystem;
namespace pz = pellum::zip;
using zip_forge::Archive;
using zip_forge::Bytes;
using zip_forge::bytes;
using zip_test::TempDir;

namespace {

// One way to spoil the sample archive: forge changes the archive or tightens the limits, and
// sentence is the complete error expected.
struct Defect {
  const char* what;
  std::function<void(Archive&, pz::ExtractionLimits&)> forge;
  std::string sentence;
};

// These two pick entries by position. The table relies on the sample ending with a stored entry
// and having a deflated one at index 2, so reordering the sample would aim its defects at the
// wrong entries.
zip_forge::Entry& last(Archive& a) { return a.entries.back(); }
zip_forge::Entry& deflated(Archive& a) { return a.entries[2]; }

// Replaces all entries with one-byte files of the given names, so that the names alone can cause
// the refusal.
void names(Archive& a, std::vector<std::string> list) {
  a.entries.clear();
  for (std::string& n : list) a.entries.push_back({.name = std::move(n), .data = bytes("x")});
}

// Has to stay above kDefects. Globals in one source file are initialised in order, and the table
// copies this string.
const std::string kUnsafe = "archive contains an unsafe path";

// Every defect is applied to the sample archive; each must be refused with
// its sentence and leave nothing behind.
const Defect kDefects[] = {
    {"no end record", [](Archive& a, auto&) { a.end_signature = 0x06054b51; }, "archive has no valid end record"},
    {"comment length past the end", [](Archive& a, auto&) { a.comment_length = 100; }, "archive end record is truncated"},
    {"second disk", [](Archive& a, auto&) { a.disk = 1; }, "multi-disk archives are not supported"},
    {"directory on another disk", [](Archive& a, auto&) { a.cd_disk = 2; }, "multi-disk archives are not supported"},
    {"directory offset past the archive", [](Archive& a, auto&) { a.cd_offset = 1u << 30; },
     "multi-disk archives are not supported"},
    {"entries on this disk differ", [](Archive& a, auto&) { a.disk_entries = 3; }, "archive central directory is truncated"},
    {"bytes between directory and end record", [](Archive& a, auto&) { a.between = bytes("ZIP64 locator"); },
     "archive central directory is truncated"},
    {"directory size too large", [](Archive& a, auto&) { a.cd_size = 100000; }, "archive central directory is truncated"},
    {"ZIP64 entry count", [](Archive& a, auto&) { a.total_entries = 0xFFFF; }, "ZIP64 archives are not supported"},
    {"ZIP64 entry size", [](Archive& a, auto&) { last(a).expanded_size = 0xFFFFFFFF; },
     "ZIP64 archive entries are not supported"},
    {"ZIP64 entry offset", [](Archive& a, auto&) { last(a).local_offset = 0xFFFFFFFF; },
     "ZIP64 archive entries are not supported"},
    {"entry-count limit", [](Archive&, pz::ExtractionLimits& l) { l.max_entries = 3; },
     "archives exceed the combined entry-count limit"},
    {"compressed limit", [](Archive&, pz::ExtractionLimits& l) { l.max_compressed = 100; },
     "archives exceed the combined compressed byte limit"},
    {"entry expanded limit", [](Archive&, pz::ExtractionLimits& l) { l.max_entry_expanded = 4999; },
     "archive entry exceeds the expanded byte limit"},
    {"total expanded limit", [](Archive&, pz::ExtractionLimits& l) { l.max_expanded = 5010; },
     "archive exceeds the total expanded byte limit across archive levels"},
    {"one entry more than listed", [](Archive& a, auto&) { a.total_entries = 5; },
     "archive central directory entry is invalid"},
    {"one entry fewer than listed", [](Archive& a, auto&) { a.total_entries = 3; },
     "archive central directory size does not match its entries"},
    {"bad central signature", [](Archive& a, auto&) { last(a).central_signature = 0x02014b51; },
     "archive central directory entry is invalid"},
    {"central name runs past the directory", [](Archive& a, auto&) { last(a).name_length = 200; },
     "archive central directory entry is truncated"},
    {"bad local signature", [](Archive& a, auto&) { last(a).local_signature = 0x04034b51; },
     "archive local entry is invalid"},
    {"local offset past the archive", [](Archive& a, auto&) { last(a).local_offset = 1u << 28; },
     "archive local entry is invalid"},
    {"local name differs", [](Archive& a, auto&) { last(a).local_name = "LAST.txt"; },
     "archive local entry disagrees with its central directory"},
    {"local name longer", [](Archive& a, auto&) { last(a).local_name = "last.txt2"; },
     "archive local entry disagrees with its central directory"},
    {"local method differs", [](Archive& a, auto&) { deflated(a).local_method = 0; },
     "archive local entry disagrees with its central directory"},
    {"local flags differ", [](Archive& a, auto&) { last(a).local_flags = 2; },
     "archive local entry disagrees with its central directory"},
    {"local CRC differs", [](Archive& a, auto&) { last(a).local_crc32 = 7; },
     "archive local entry disagrees with its central directory"},
    {"local zero sizes without a descriptor", [](Archive& a, auto&) { last(a).local_expanded_size = 0; },
     "archive local entry disagrees with its central directory"},
    {"data past the archive",
     [](Archive& a, auto&) { last(a).compressed_size = last(a).expanded_size = 1 << 20; },
     "archive entry data is truncated"},
    {"encrypted", [](Archive& a, auto&) { last(a).flags = 1; },
     "archive entry is encrypted or uses an unsupported compression method"},
    {"unsupported method", [](Archive& a, auto&) { last(a).method = 12; },
     "archive entry is encrypted or uses an unsupported compression method"},
    {"garbage deflate data", [](Archive& a, auto&) { deflated(a).payload = Bytes(300, 0xFF); },
     "archive entry failed deflate decompression"},
    {"deflate stream cut short",
     [](Archive& a, auto&) {
       Bytes d = zip_forge::deflate_raw(deflated(a).data);
       // The decoder starts on valid data and runs out of input before the end of the stream, a
       // different failure from the garbage in the row above.
       d.resize(d.size() / 2);
       deflated(a).payload = d;
     },
     "archive entry failed deflate decompression"},
    {"trailing compressed bytes",
     [](Archive& a, auto&) {
       Bytes d = zip_forge::deflate_raw(deflated(a).data);
       // The stream itself is complete and expands correctly. What has to be noticed is the three
       // bytes of input left over after its end.
       d.insert(d.end(), {1, 2, 3});
       deflated(a).payload = d;
     },
     "archive entry has trailing compressed bytes"},
    {"inflates past its declared size", [](Archive& a, auto&) { deflated(a).expanded_size = 100; },
     "archive entry exceeded its declared expanded size"},
    {"inflates short of its declared size", [](Archive& a, auto&) { deflated(a).expanded_size = 6000; },
     "archive entry has inconsistent expanded size"},
    {"stored sizes differ", [](Archive& a, auto&) { last(a).expanded_size = 8; },
     "stored archive entry has inconsistent sizes"},
    {"stored CRC wrong (last entry)", [](Archive& a, auto&) { last(a).crc32 = 0xDEADBEEF; },
     "archive entry failed CRC validation"},
    {"deflated CRC wrong", [](Archive& a, auto&) { deflated(a).crc32 = 1; }, "archive entry failed CRC validation"},
    {"parent traversal", [](Archive& a, auto&) { names(a, {"ok", "a/../b"}); }, kUnsafe},
    {"dot-dot alone", [](Archive& a, auto&) { names(a, {".."}); }, kUnsafe},
    {"drive letter", [](Archive& a, auto&) { names(a, {"c:x"}); }, kUnsafe},
    {"absolute", [](Archive& a, auto&) { names(a, {"/etc/x"}); }, kUnsafe},
    {"backslash", [](Archive& a, auto&) { names(a, {"x\\y"}); }, kUnsafe},
    {"device name", [](Archive& a, auto&) { names(a, {"data/NUL.txt"}); }, kUnsafe},
    {"numbered device", [](Archive& a, auto&) { names(a, {"Lpt9.dat"}); }, kUnsafe},
    {"empty component", [](Archive& a, auto&) { names(a, {"a//b"}); }, kUnsafe},
    {"component ending in a dot", [](Archive& a, auto&) { names(a, {"dir./x"}); }, kUnsafe},
    {"empty name", [](Archive& a, auto&) { names(a, {""}); }, kUnsafe},
    {"slash alone", [](Archive& a, auto&) { names(a, {"/"}); }, kUnsafe},
    {"NUL byte", [](Archive& a, auto&) { names(a, {std::string("a\0b", 3)}); }, kUnsafe},
    {"names differing in case", [](Archive& a, auto&) { names(a, {"Data/File.txt", "data/file.TXT"}); },
     "archive contains duplicate output paths"},
    {"file and directory of one name", [](Archive& a, auto&) { names(a, {"a", "a/"}); },
     "archive contains duplicate output paths"},
    {"file that is also a parent", [](Archive& a, auto&) { names(a, {"a", "A/b"}); },
     "archive path is both a file and a parent directory"},
    {"file that is also a parent of a directory", [](Archive& a, auto&) { names(a, {"x/a", "X/A/b/"}); },
     "archive path is both a file and a parent directory"},
};

}  // namespace

TEST(PellumZipExtract, EveryDefectHasItsSentenceAndLeavesNothing) {
  for (const Defect& d : kDefects) {
    // Built anew for each row, because forge changes it in place.
    Archive a = zip_test::sample();
    // Begins with the default limits, which a few rows lower to just under what the sample needs:
    // 3 against its four entries, or 4999 against its 5000-byte entry. The total of 5010 leaves 5
    // bytes after "hello" and that entry, too few for last.txt.
    pz::ExtractionLimits limits;
    d.forge(a, limits);
    Bytes archive = zip_forge::build(a);
    TempDir dir;
    std::vector<fs::path> extracted{"stale"};
    std::string error;
    EXPECT_FALSE(pz::extract_archive(archive, dir / "out", extracted, error, limits)) << d.what;
    EXPECT_EQ(error, d.sentence) << d.what;
    // An empty listing means that neither the destination nor a staging directory beside it was
    // left.
    EXPECT_EQ(dir.listing(), "") << d.what;
    // The file source gives the same answer.
    zip_test::write_file(dir / "in.zip", archive);
    // Cleared so that the second comparison cannot pass on the message of the first call.
    error.clear();
    EXPECT_FALSE(pz::extract_archive(dir / "in.zip", dir / "out", extracted, error, limits)) << d.what;
    // The file source refuses an oversized archive before reading it.
    EXPECT_EQ(error, d.sentence == "archives exceed the combined compressed byte limit"
                         ? "archive exceeds the compressed byte limit"
                         : d.sentence)
        << d.what;
    // The input file is the one thing that may remain, so a refusal must not remove its source
    // either.
    EXPECT_EQ(dir.listing(), "in.zip") << d.what;
  }
}

TEST(PellumZipExtract, EndRecordTooShortAndLocalFieldsPastTheEnd) {
  // A signature in the last 21 bytes is taken and stops the search.
  Bytes archive = zip_forge::build(zip_test::sample());
  Bytes late = archive;
  // An end record takes at least 22 bytes, and only six follow from this signature on. The search
  // runs backwards from the end, meets it first and must not go on to the complete record before
  // it.
  late.insert(late.end(), {0x50, 0x4b, 0x05, 0x06, 0, 0});
  // Local name and extra field that run past the archive.
  Archive a;
  a.entries.push_back({.name = "x", .local_extra = std::string(1, 'e')});
  Bytes cut = zip_forge::build(a);
  // The only entry starts at offset 0, and bytes 28 and 29 of a local header hold the length of
  // the extra field. Setting both to 0xFF claims 65535 bytes, far more than this archive has.
  cut[28] = 0xFF;  // local extra length
  cut[29] = 0xFF;
  struct Case {
    const char* what;
    Bytes archive;
    std::string sentence;
  } cases[] = {{"late signature", late, "archive has no valid end record"},
               {"three bytes", Bytes{1, 2, 3}, "archive has no valid end record"},
               {"local fields past the end", cut, "archive local entry disagrees with its central directory"}};
  for (const Case& c : cases) {
    // A new directory per case, so that leftovers of one cannot show up in the listing of the
    // next.
    TempDir dir;
    std::vector<fs::path> extracted;
    std::string error;
    EXPECT_FALSE(pz::extract_archive(c.archive, dir / "out", extracted, error)) << c.what;
    EXPECT_EQ(error, c.sentence) << c.what;
    EXPECT_EQ(dir.listing(), "") << c.what;
  }
}

TEST(PellumZipExtract, ExtractsAndPublishes) {
  TempDir dir;
  Archive a = zip_test::sample();
  a.entries.push_back({.name = "empty.txt"});
  // The archive has no entries for deep or deep/er, so the extractor has to create the parents
  // itself.
  a.entries.push_back({.name = "deep/er/x.txt", .data = bytes("nested")});
  std::vector<fs::path> extracted;
  // Success must clear the old message, as checked after the call.
  std::string error = "stale";
  // The trailing slash is deliberate: the result must be the same as for "out", including the
  // paths reported below.
  ASSERT_TRUE(pz::extract_archive(zip_forge::build(a), dir / "out/", extracted, error)) << error;
  EXPECT_EQ(error, "");
  fs::path out = dir / "out";
  // Files are reported in archive order, as full paths under the destination.
  EXPECT_EQ(extracted, (std::vector<fs::path>{out / "dir/a.txt", out / "b.bin", out / "last.txt", out / "empty.txt",
                                              out / "deep/er/x.txt"}));
  EXPECT_EQ(zip_test::read_file(out / "dir/a.txt"), "hello");
  Bytes p = zip_test::pattern(5000);
  EXPECT_EQ(zip_test::read_file(out / "b.bin"), std::string(p.begin(), p.end()));
  EXPECT_TRUE(fs::is_regular_file(out / "empty.txt"));
  EXPECT_EQ(fs::file_size(out / "empty.txt"), 0u);
  // No staging directory may remain beside the published tree.
  EXPECT_EQ(dir.listing(), "out");
}

TEST(PellumZipExtract, DestinationStates) {
  Bytes archive = zip_forge::build(zip_test::sample());
  TempDir dir;
  fs::create_directory(dir / "exists");
  // The link points to nothing, and fs::exists() follows links and would call the path free. The
  // extractor must look at the link itself and treat the name as taken.
  fs::create_symlink(dir / "nowhere", dir / "dangling");
  // Staging uses the destination's name plus ".pellum-stage". One that already exists may belong
  // to another run, so it causes a refusal and is not reused.
  fs::create_directory(dir / "left.pellum-stage");
  std::ofstream(dir / "file") << "x";
  struct Case {
    fs::path destination;
    std::string sentence;
  } cases[] = {
      {dir / "exists", "extraction destination already exists"},
      {dir / "dangling", "extraction destination already exists"},
      {dir / "left", "extraction staging path already exists: " + (dir / "left.pellum-stage").string()},
      {dir / "no/such/out", "extraction destination parent does not exist: " + (dir / "no/such").string()},
      {dir / "file/out", "extraction destination parent does not exist: " + (dir / "file").string()},
  };
  // The directory is shared by all cases, since each must leave it as it was. In "file/out" the
  // parent exists but is a regular file, which is reported like a missing one.
  for (const Case& c : cases) {
    std::vector<fs::path> extracted;
    std::string error;
    EXPECT_FALSE(pz::extract_archive(archive, c.destination, extracted, error)) << c.destination;
    EXPECT_EQ(error, c.sentence);
  }
  EXPECT_EQ(dir.listing(), "dangling exists file left.pellum-stage");
  EXPECT_TRUE(fs::is_empty(dir / "exists"));
  // The staging directory that was already there must survive, because cleaning up covers only
  // what the call itself created.
  EXPECT_TRUE(fs::is_empty(dir / "left.pellum-stage"));
}

TEST(PellumZipExtract, ArchivesFromTheZipToolAndPython) {
  // The test needs external programs, so it is skipped where they are not installed.
  if (std::system("command -v zip >/dev/null && command -v python3 >/dev/null") != 0) GTEST_SKIP() << "zip or python3 missing";
  TempDir dir;
  fs::create_directories(dir / "src/Sub/empty");
  Bytes big = zip_test::pattern(300000, 7);
  zip_test::write_file(dir / "src/Sub/big.bin", big);
  zip_test::write_file(dir / "src/readme.txt", bytes("read me\n"));
  zip_test::write_file(dir / "src/zero", {});
  // Produces four archives of the same content: deflated and stored by zip, one by Python, and one
  // written through Pipe. Pipe offers no seek or tell, so zipfile cannot go back to fill in the
  // local header and puts sizes and CRC in a descriptor after the data. The quoted 'EOF' keeps the
  // shell from expanding anything in the script.
  std::string cmd = "cd " + (dir / "src").string() + " && zip -q -r ../deflated.zip . && zip -q -r -0 ../stored.zip . " +
                    "&& python3 - <<'EOF'\n"
                    "import zipfile\n"
                    "class Pipe:\n"
                    "    def __init__(self, f): self.f = f\n"
                    "    def write(self, b): return self.f.write(b)\n"
                    "    def flush(self): self.f.flush()\n"
                    "with zipfile.ZipFile('../python.zip', 'w', zipfile.ZIP_DEFLATED) as z:\n"
                    "    z.write('Sub/big.bin'); z.write('readme.txt'); z.writestr('Sub/empty/', '')\n"
                    "    z.writestr('stored.txt', 'as is', compress_type=zipfile.ZIP_STORED)\n"
                    "with open('../stream.zip', 'wb') as raw:\n"
                    "    with zipfile.ZipFile(Pipe(raw), 'w', zipfile.ZIP_DEFLATED) as z:\n"
                    "        z.write('Sub/big.bin'); z.writestr('readme.txt', open('readme.txt').read())\n"
                    "EOF";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  // The archives are read from disk here, so the file source is tested with headers from real
  // tools.
  for (const char* name : {"deflated.zip", "stored.zip", "python.zip", "stream.zip"}) {
    std::vector<fs::path> extracted;
    std::string error;
    fs::path out = dir / (std::string(name) + ".out");
    ASSERT_TRUE(pz::extract_archive(dir / name, out, extracted, error)) << name << ": " << error;
    EXPECT_EQ(zip_test::read_file(out / "Sub/big.bin"), std::string(big.begin(), big.end())) << name;
    EXPECT_EQ(zip_test::read_file(out / "readme.txt"), "read me\n") << name;
  }
  // The directory holds no files, so it can only come from its own entry in the archive.
  EXPECT_TRUE(fs::is_directory(dir / "deflated.zip.out/Sub/empty"));
  EXPECT_TRUE(fs::is_directory(dir / "python.zip.out/Sub/empty"));
  EXPECT_EQ(zip_test::read_file(dir / "python.zip.out/stored.txt"), "as is");
}

TEST(PellumZipExtract, InstallFindsTheOneExecutable) {
  TempDir dir;
  // Writes an archive in which each entry's content is its own name, and returns the path.
  auto archive_with = [&](const std::string& file, std::vector<std::string> list) {
    Archive a;
    for (const std::string& n : list) a.entries.push_back({.name = n, .data = bytes(n)});
    zip_test::write_file(dir / file, zip_forge::build(a));
    return dir / file;
  };
  // The file name is compared without regard to case and in whichever directory it lies, but it
  // has to match in full: "Brum2.exe.bak" does not count, nor does a directory called
  // "Brum2.exe/". Two matches are refused instead of taking the first.
  struct Case {
    std::vector<std::string> names;
    std::string sentence;  // empty: accepted
    std::string found;
  } cases[] = {
      {{"Game/data.bin", "Game/BRUM2.EXE"}, "", "Game/BRUM2.EXE"},
      {{"a/Brum2.exe", "b/brum2.exe"}, "archive contains more than one matching executable", ""},
      {{"readme.txt", "Brum2.exe.bak"}, "archive does not contain the required executable", ""},
      {{}, "archive does not contain the required executable", ""},
      {{"Brum2.exe/"}, "archive does not contain the required executable", ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    fs::path zip = archive_with("in" + std::to_string(n) + ".zip", c.names);
    for (bool published : {true, false}) {
      // Counts up once per extraction, twice per case, so each run gets a destination of its own.
      // An existing one would be refused.
      fs::path out = dir / ("out" + std::to_string(n++));
      fs::path exe;
      std::string error;
      bool ok = published ? pz::extract_install(zip, out, "Brum2.exe", exe, error, {})
                          : pz::extract_install_unpublished(zip, out, "Brum2.exe", exe, error, {}, {});
      EXPECT_EQ(error, c.sentence);
      EXPECT_EQ(ok, c.sentence.empty());
      if (ok) {
        EXPECT_EQ(exe, out / c.found);
      }
      // The marker must be gone after success and failure alike, since one left behind blocks the
      // next run.
      EXPECT_FALSE(fs::exists(pz::partial_marker_path(out)));
      // The tree exists exactly when the call succeeded, so a finished extraction without the
      // right executable has to be removed again.
      EXPECT_EQ(fs::exists(out), ok);
    }
  }
}

TEST(PellumZipExtract, UnpublishedProgressAndFailures) {
  TempDir dir;
  Archive a;
  // The two files hold 30 and 20 bytes, which gives the total of 50 in the progress calls.
  a.entries.push_back({.name = "Brum2.exe", .data = zip_test::pattern(30)});
  a.entries.push_back({.name = "d/", .data = {}});
  a.entries.push_back({.name = "d/x", .data = zip_test::pattern(20), .method = 8});
  zip_test::write_file(dir / "fifty.zip", zip_forge::build(a));
  zip_test::write_file(dir / "nothing.zip", zip_forge::build({.entries = {{.name = "Brum2.exe"}}}));
  std::vector<std::pair<std::size_t, std::size_t>> calls;
  auto record = [&](std::size_t d, std::size_t t) { calls.emplace_back(d, t); };
  fs::path exe;
  std::string error;
  ASSERT_TRUE(pz::extract_install_unpublished(dir / "fifty.zip", dir / "o1", "brum2.exe", exe, error, {}, record)) << error;
  // The first call comes before any data, with 0 of 50. Then 30 follows for the executable and 30
  // + 20 = 50 for d/x. The directory entry between them causes no call. Progress counts expanded
  // bytes, as d/x is compressed.
  EXPECT_EQ(calls, (std::vector<std::pair<std::size_t, std::size_t>>{{0, 50}, {30, 50}, {50, 50}}));
  // A published extraction reports the same.
  calls.clear();
  ASSERT_TRUE(pz::extract_install(dir / "fifty.zip", dir / "o6", "brum2.exe", exe, error, {}, record)) << error;
  EXPECT_EQ(calls, (std::vector<std::pair<std::size_t, std::size_t>>{{0, 50}, {30, 50}, {50, 50}}));
  calls.clear();
  ASSERT_TRUE(pz::extract_install_unpublished(dir / "nothing.zip", dir / "o2", "Brum2.exe", exe, error, {}, record));
  // With no bytes to write there is still a first and a last call, both 0 of 0, so a caller that
  // divides by the total has to expect zero.
  EXPECT_EQ(calls, (std::vector<std::pair<std::size_t, std::size_t>>{{0, 0}, {0, 0}}));

  // A throwing callback stops with its own sentence, not the write error.
  int n = 0;
  auto thrower = [&](std::size_t, std::size_t) {
    // Throws at the second call, when the first file has already been handled, so there is
    // something to clean up.
    if (n++ == 1) throw std::runtime_error("full disk of opinions");
  };
  EXPECT_FALSE(pz::extract_install_unpublished(dir / "fifty.zip", dir / "o3", "Brum2.exe", exe, error, {}, thrower));
  EXPECT_EQ(error, "archive extraction progress callback failed: full disk of opinions");
  // An int is not a std::exception and carries no text, so the sentence ends without a reason.
  EXPECT_FALSE(pz::extract_install_unpublished(dir / "fifty.zip", dir / "o4", "Brum2.exe", exe, error, {},
                                               [](std::size_t, std::size_t) { throw 5; }));
  EXPECT_EQ(error, "archive extraction progress callback failed");

  // A leftover marker from an interrupted run refuses a new one.
  std::ofstream(pz::partial_marker_path(dir / "o5")) << "";
  EXPECT_FALSE(pz::extract_install_unpublished(dir / "fifty.zip", dir / "o5", "Brum2.exe", exe, error, {}, {}));
  EXPECT_EQ(error, "extraction marker path already exists: " + (dir / "o5.pellum-partial").string());
  // o1, o2 and o6 are the successful runs. The runs stopped by their callbacks left neither tree
  // nor marker for o3 and o4, while the marker of o5 stays because the refused call did not create
  // it.
  EXPECT_EQ(dir.listing(), "fifty.zip nothing.zip o1 o2 o5.pellum-partial o6");
}

TEST(PellumZipExtract, UnpublishedTreeCarriesItsMarkerWhileWriting) {
  TempDir dir;
  Archive a;
  a.entries.push_back({.name = "Brum2.exe", .data = zip_test::pattern(300000)});
  zip_test::write_file(dir / "in.zip", zip_forge::build(a));
  bool marker_seen = false, tree_seen = false;
  auto look = [&](std::size_t done, std::size_t) {
    // The first call may come before anything is on disk, so it tells nothing about the marker or
    // the tree.
    if (done == 0) return;
    marker_seen = marker_seen || fs::exists(dir / "out.pellum-partial");
    // An unpublished extraction writes straight into its final destination. The marker beside it
    // is what tells others that the tree is not complete yet.
    tree_seen = tree_seen || fs::exists(dir / "out/Brum2.exe");
  };
  fs::path exe;
  std::string error;
  ASSERT_TRUE(pz::extract_install_unpublished(dir / "in.zip", dir / "out", "Brum2.exe", exe, error, {}, look)) << error;
  EXPECT_TRUE(marker_seen);
  EXPECT_TRUE(tree_seen);
  // The marker is removed at the end, which is what turns the tree into a finished one.
  EXPECT_EQ(dir.listing(), "in.zip out");
}

TEST(PellumZipExtract, UniqueInstallLooksOneLevelDeep) {
  Archive inner;
  inner.entries.push_back({.name = "Game/"});
  inner.entries.push_back({.name = "Game/id.bin", .data = bytes("IDENTITY")});
  inner.entries.push_back({.name = "Game/other", .data = bytes("other")});
  Archive outer;
  outer.entries.push_back({.name = "notes.txt", .data = bytes("notes")});
  outer.entries.push_back({.name = "payload.ZIP", .data = zip_forge::build(inner), .method = 8});
  // Judges by content alone and ignores the name, so the file is found whatever it is called.
  auto is_id = [](std::string_view, std::span<const unsigned char> b) {
    return std::string(b.begin(), b.end()) == "IDENTITY";
  };
  TempDir dir;
  fs::path found;
  std::string error;
  // The match lies inside payload.ZIP, so that archive alone is unpacked into the destination. The
  // files around it in the outer archive are left out, which is why notes.txt must be missing.
  ASSERT_TRUE(pz::extract_unique_install(zip_forge::build(outer), dir / "out", is_id, found, error)) << error;
  EXPECT_EQ(found, dir / "out/Game/id.bin");
  EXPECT_TRUE(fs::exists(dir / "out/Game/other"));
  EXPECT_FALSE(fs::exists(dir / "out/notes.txt"));

  // Outer match, from a file.
  zip_test::write_file(dir / "flat.zip", zip_forge::build(inner));
  // Here the match is in the given archive itself, so no nested one is needed.
  ASSERT_TRUE(pz::extract_unique_install(dir / "flat.zip", dir / "flat", is_id, found, error)) << error;
  EXPECT_EQ(found, dir / "flat/Game/id.bin");

  Archive two_nested = outer;
  // The name does not end in .zip, so this nested archive has to be recognised by its content.
  two_nested.entries.push_back({.name = "again.bin", .data = zip_forge::build(inner)});
  Archive deep = outer;
  // The reverse case: x.zip holds just three letters and no archive, so its name alone counts as a
  // second level of nesting.
  deep.entries[1].data = zip_forge::build({.entries = {{.name = "x.zip", .data = bytes("zip")}}});
  Archive twice = inner;
  twice.entries.push_back({.name = "copy", .data = bytes("IDENTITY")});
  Archive bad_inner = outer;
  // An error inside the nested archive is reported with that archive's name in front, so the
  // reader knows which level it concerns.
  bad_inner.entries[1].data = zip_forge::build({.entries = {{.name = "../x", .data = bytes("x")}}});
  struct Case {
    const char* what;
    Bytes archive;
    // May be empty. That is refused with a sentence of its own, and an exception from the matcher
    // is turned into an error instead of reaching the caller.
    pz::ContentMatcher matcher;
    std::string sentence;
  } cases[] = {
      {"empty matcher", zip_forge::build(inner), {}, "archive content matcher is empty"},
      {"no match", zip_forge::build(inner), [](auto, auto) { return false; },
       "no archive entry matched the required content identity"},
      {"two matches", zip_forge::build(twice), is_id, "more than one archive entry matched the required content identity"},
      {"two nested", zip_forge::build(two_nested), is_id, "archive contains more than one nested ZIP"},
      {"too deep", zip_forge::build(deep), is_id,
       "nested ZIP payload.ZIP: archive contains a ZIP nested more than one level deep: x.zip"},
      {"bad nested", zip_forge::build(bad_inner), is_id, "nested ZIP payload.ZIP: archive contains an unsafe path"},
      {"throwing matcher", zip_forge::build(inner),
       [](auto, auto) -> bool { throw std::runtime_error("no"); }, "content matcher failed for Game/id.bin: no"},
  };
  for (const Case& c : cases) {
    TempDir d;
    EXPECT_FALSE(pz::extract_unique_install(c.archive, d / "out", c.matcher, found, error)) << c.what;
    EXPECT_EQ(error, c.sentence) << c.what;
    EXPECT_EQ(d.listing(), "") << c.what;
  }
  // Both levels count against one budget.
  pz::ExtractionLimits tight;
  // The outer archive has 2 entries and the inner one 3. Either would fit into 4 alone, but 2 + 3
  // = 5 does not, and the message names the nested archive because the count runs over there.
  tight.max_entries = 4;
  TempDir d;
  EXPECT_FALSE(pz::extract_unique_install(zip_forge::build(outer), d / "out", is_id, found, error, tight));
  EXPECT_EQ(error, "nested ZIP payload.ZIP: archives exceed the combined entry-count limit");
}

TEST(PellumZipExtract, FindUniqueFile) {
  // None of these files exists. The matcher receives the paths, and the search does not need the
  // disk.
  std::vector<fs::path> paths{"a/x", "a/y", "b/y"};
  fs::path found;
  std::string error;
  EXPECT_TRUE(pz::find_unique_file(paths, [](const fs::path& p) { return p == "a/y"; }, found, error));
  EXPECT_EQ(found, "a/y");
  struct Case {
    pz::PathMatcher matcher;
    std::string sentence;
  } cases[] = {
      {{}, "extracted-file matcher is empty"},
      {[](const fs::path& p) { return p.filename() == "y"; }, "more than one extracted file matched the required identity"},
      {[](const fs::path&) { return false; }, "no extracted file matched the required identity"},
      {[](const fs::path&) -> bool { throw std::runtime_error("boom"); }, "extracted-file matcher failed: boom"},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(pz::find_unique_file(paths, c.matcher, found, error));
    EXPECT_EQ(error, c.sentence);
  }
}

TEST(PellumZipExtract, AWriteFailureNamesTheEntryAndLeavesNothing) {
  // A file-size limit makes the write of the 5000-byte entry fail.
  auto r = ziz::testing::run_child([] {
    TempDir dir;
    // Exceeding the size limit raises this signal, which ends the process by default. When it is
    // ignored, the write fails with an error that the extractor can report.
    signal(SIGXFSZ, SIG_IGN);
    // Soft and hard limit are both 1000 bytes. An ordinary process cannot raise a hard limit
    // again, which is why this runs in a child.
    rlimit small{1000, 1000};
    setrlimit(RLIMIT_FSIZE, &small);
    std::vector<fs::path> extracted;
    std::string error;
    // The 5 bytes of dir/a.txt fit under the limit and the 5000 of b.bin do not, so the failure
    // comes when part of the tree has already been written.
    if (pz::extract_archive(zip_forge::build(zip_test::sample()), dir / "out", extracted, error)) return 1;
    if (error != "could not write extracted archive entry: b.bin") return 2;
    // Exit code 3 means that something of the partial tree was left; 1 and 2 stand for an
    // unexpected success and a wrong message.
    return dir.listing().empty() ? 0 : 3;
  });
  EXPECT_EQ(r.exit_code, 0) << r.err;
}
