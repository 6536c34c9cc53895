// The setup session: rows filled by staged selections, the archive
// shortcut, the single-file form, one validation per ready set, and every
// refusal sentence.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "session_internal.hpp"
#include "tarn/setup/session.h"
#include "ziz_testing/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace zt = ziz::testing;
using setup_ui::Config;
using setup_ui::Session;
using setup_ui::SessionOptions;
using setup_ui::StagedFile;
using setup_ui::Status;

void write_text(const fs::path& p, const std::string& text) {
  zt::write_file(p, {reinterpret_cast<const unsigned char*>(text.data()), text.size()});
}

// Two rows are enough to tell a partly filled set from a complete one.
Config two_files(bool archive_allowed = false) {
  Config c;
  c.files = {{"a", "a.dat", "File A"}, {"b", "b.dat", "File B"}};
  c.archive_allowed = archive_allowed;
  return c;
}

// A session over dir/staging with a validator that counts its calls and
// answers `verdict`.
struct Fixture {
  zt::TempDir dir;
  int validations = 0;
  std::string verdict;
  // A copy of the list from the latest validation, so a test can look at it after the call has
  // returned.
  std::vector<StagedFile> seen;

  Fixture() {
    // Each file holds its own name as its text. A staged copy therefore shows which source it came
    // from, and a.dat, b.dat and c.dat are 5 bytes each. The two zip files are plain text, which
    // will do because the validator here never opens them.
    for (const char* n : {"a.dat", "b.dat", "c.dat", "game.zip", "GAME.ZIP"}) write_text(dir / n, n);
  }
  // The second value is the size limit in bytes, 64 * 1024 * 1024.
  SessionOptions options() const { return {dir / "staging", 67108864}; }
  setup_ui::Validator validator() {
    // The lambda keeps a pointer to this fixture, so the fixture must outlive each session and
    // must not move. It reads verdict at the time of the call, which lets a test change the answer
    // between two validations.
    return [this](const std::vector<StagedFile>& staged) {
      ++validations;
      seen = staged;
      return verdict;
    };
  }
  std::vector<fs::path> paths(std::initializer_list<const char*> names) const {
    std::vector<fs::path> out;
    for (const char* n : names) out.push_back(dir / n);
    return out;
  }
};

// The named-file form, call by call.
TEST(SetupSession, RowsFillAcrossCallsAndValidateOnce) {
  Fixture f;
  Session s(two_files(), f.options(), f.validator());
  EXPECT_EQ(s.status(), Status::needed);
  // No directory is made until a file has been staged.
  EXPECT_EQ(s.staging_directory(), "");
  // The steps run in order on one session, so each expectation includes what the earlier steps
  // left. Giving a.dat a second time stages 0 files because its row is already filled. In the last
  // step c.dat is refused but b.dat beside it is still taken, so the call returns 1 and sets an
  // error as well.
  struct Step {
    std::vector<const char*> names;
    std::size_t staged;
    std::string error;
    Status status;
    std::string message;
    bool a, b;  // rows provided
  } steps[] = {
      {{"a.dat"}, 1, "Still needed: b.dat", Status::needed, "Still needed: b.dat", true, false},
      {{"a.dat"}, 0, "Still needed: b.dat", Status::needed, "Still needed: b.dat", true, false},
      // The refusal keeps the message until the validation replaces it.
      {{"c.dat", "b.dat"}, 1, "the selection contains a file that is not part of the set: c.dat", Status::ready,
       "Still needed: b.dat", true, true},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(std::string(step.names[0]) + " then " + std::to_string(step.names.size() - 1) + " more");
    std::vector<fs::path> paths;
    for (const char* n : step.names) paths.push_back(f.dir / n);
    // A value no step expects, so a call that left the error unwritten would be noticed.
    std::string error = "stale";
    EXPECT_EQ(s.add_selected(paths, error), step.staged);
    EXPECT_EQ(error, step.error);
    EXPECT_EQ(s.status(), step.status);
    EXPECT_EQ(s.message(), step.message);
    EXPECT_EQ(s.entries()[0].provided, step.a);
    EXPECT_EQ(s.entries()[1].provided, step.b);
  }
  EXPECT_EQ(s.entries()[0].size, 5u);
  ASSERT_NE(s.staging_directory(), "");
  EXPECT_EQ(zt::listing(s.staging_directory()), "a.dat b.dat");
  s.validate_if_ready();
  // The first call moved the status on from ready, so this one must not reach the validator.
  s.validate_if_ready();
  EXPECT_EQ(f.validations, 1);
  EXPECT_EQ(s.status(), Status::accepted);
  EXPECT_EQ(s.message(), "Files accepted.");
  ASSERT_EQ(f.seen.size(), 2u);
  EXPECT_EQ(f.seen[0].path, fs::path(s.staging_directory()) / "a.dat");
  EXPECT_EQ(zt::read_file(f.seen[1].path), "b.dat");
  // Accepted stays accepted.
  std::string error;
  s.add_selected(f.paths({"a.dat"}), error);
  EXPECT_EQ(s.status(), Status::accepted);

  // Kept as a copy because reset() forgets the directory, and the test still has to see that it is
  // gone from disk.
  const std::string staging = s.staging_directory();
  s.reset();
  EXPECT_EQ(s.status(), Status::needed);
  EXPECT_EQ(s.message(), "");
  EXPECT_FALSE(s.entries()[0].provided);
  EXPECT_FALSE(fs::exists(staging));
}

// A rejected set is not validated again by itself. It takes a reset() and a newly filled set to
// reach ready, and only then is the validator asked a second time.
TEST(SetupSession, ARejectionWaitsForTheNextReadySet) {
  Fixture f;
  f.verdict = "those files do not belong together";
  Session s(two_files(), f.options(), f.validator());
  std::string error;
  s.add_selected(f.paths({"a.dat", "b.dat"}), error);
  s.validate_if_ready();
  EXPECT_EQ(s.status(), Status::rejected);
  EXPECT_EQ(s.message(), "those files do not belong together");
  s.validate_if_ready();
  EXPECT_EQ(f.validations, 1);
  // An empty verdict is the validator's yes; other text is the reason for a refusal and becomes
  // the session's message.
  f.verdict = "";
  s.reset();
  // The files come in the opposite order to the rows, which must not matter.
  s.add_selected(f.paths({"b.dat", "a.dat"}), error);
  EXPECT_EQ(s.status(), Status::ready);
  s.validate_if_ready();
  EXPECT_EQ(f.validations, 2);
  EXPECT_EQ(s.status(), Status::accepted);
}

TEST(SetupSession, AnArchiveStandsForEveryRow) {
  Fixture f;
  Session s(two_files(true), f.options(), f.validator());
  std::string error = "stale";
  EXPECT_EQ(s.add_selected(f.paths({"game.zip"}), error), 1u);
  EXPECT_EQ(error, "");
  EXPECT_EQ(s.status(), Status::ready);
  // The set is ready although no row is marked as provided: the archive stands beside the rows and
  // does not fill them.
  EXPECT_FALSE(s.entries()[0].provided);
  s.validate_if_ready();
  ASSERT_EQ(f.seen.size(), 1u);
  EXPECT_TRUE(f.seen[0].is_archive);
  EXPECT_EQ(f.seen[0].spec.key, "archive");
  EXPECT_EQ(f.seen[0].spec.file_name, "game.zip");
  const std::string copy = f.seen[0].path.filename().string();
  // The copy is named archive-, eight drawn characters and .zip, which makes 8 + 8 + 4 = 20
  // characters. The original name survives only in spec.file_name.
  ASSERT_EQ(copy.size(), std::string("archive-12345678.zip").size()) << copy;
  EXPECT_TRUE(copy.starts_with("archive-") && copy.ends_with(".zip")) << copy;
  // Positions 8 to 15 are the drawn part, and each character there must come from the alphabet.
  EXPECT_EQ(copy.substr(8, 8).find_first_not_of(setup_ui::detail::kAlphabet), std::string::npos) << copy;
  EXPECT_EQ(zt::read_file(f.seen[0].path), "game.zip");
  // The suffix is case-sensitive.
  Session upper(two_files(true), f.options(), f.validator());
  EXPECT_EQ(upper.add_selected(f.paths({"GAME.ZIP"}), error), 0u);
  EXPECT_EQ(error, "the selection contains a file that is not part of the set: GAME.ZIP");
}

// With adopt_in_place the session records the chosen path and copies nothing, so folders are
// allowed and no staging directory appears. Without it the same single row takes a copy, and a
// folder is refused.
TEST(SetupSession, OneFileOrFolderUsedWhereItLies) {
  Fixture f;
  Config c;
  c.files = {{"install", "", "PC installation"}};
  c.adopt_in_place = true;
  c.accepted_message = "Installation accepted.";
  fs::create_directory(f.dir / "folder");
  {
    // The inner block ends this session before the directory is listed, so the later checks also
    // show that its destructor leaves adopted files alone.
    Session s(c, f.options(), f.validator());
    std::string error;
    EXPECT_EQ(s.add_selected(f.paths({"a.dat", "b.dat"}), error), 0u);
    EXPECT_EQ(error, "choose a single file or folder");
    EXPECT_EQ(s.add_selected(f.paths({"folder"}), error), 1u);
    // A folder is recorded with size 0; its contents are not added up.
    EXPECT_EQ(s.entries()[0].size, 0u);
    // The single row is replaced, not refused as already filled, so c.dat takes the place of the
    // folder.
    EXPECT_EQ(s.add_selected(f.paths({"c.dat"}), error), 1u);
    EXPECT_EQ(s.status(), Status::ready);
    s.validate_if_ready();
    EXPECT_EQ(s.message(), "Installation accepted.");
    ASSERT_EQ(f.seen.size(), 1u);
    EXPECT_EQ(f.seen[0].path, f.dir / "c.dat");
    EXPECT_EQ(f.seen[0].size, 5u);
    // A new pick starts over.
    EXPECT_EQ(s.add_selected(f.paths({"a.dat"}), error), 1u);
    EXPECT_EQ(s.status(), Status::ready);
    // A failed pick also drops the one before it: the status falls from ready to needed and does
    // not keep a.dat.
    EXPECT_EQ(s.add_selected(f.paths({"nowhere"}), error), 0u);
    EXPECT_EQ(error, "the selected location could not be read");
    EXPECT_EQ(s.status(), Status::needed);
    EXPECT_EQ(s.staging_directory(), "");
  }
  EXPECT_FALSE(fs::exists(f.dir / "staging"));
  EXPECT_EQ(f.dir.listing(), "GAME.ZIP a.dat b.dat c.dat folder game.zip");
  // Copied instead, a file keeps its own name.
  c.adopt_in_place = false;
  Session copied(c, f.options(), f.validator());
  std::string error;
  EXPECT_EQ(copied.add_selected(f.paths({"c.dat"}), error), 1u) << error;
  EXPECT_EQ(zt::listing(copied.staging_directory()), "c.dat");
  EXPECT_EQ(copied.add_selected(f.paths({"folder"}), error), 0u);
  EXPECT_EQ(error, "the selected file could not be read");
}

TEST(SetupSession, FilesUpToTheLimitAreCopied) {
  Fixture f;
  Config c;
  c.files = {{"big", "big.bin", "Big"}};
  // The limit itself must pass and one byte more must fail. A refused file leaves its row at size
  // 0.
  for (std::uint64_t size : {67108864ull, 67108865ull}) {
    SCOPED_TRACE(size);
    zt::write_file(f.dir / "big.bin", {});
    // Growing an empty file sets the exact size without holding 64 MiB in memory.
    fs::resize_file(f.dir / "big.bin", size);
    Session s(c, f.options(), f.validator());
    std::string error;
    const bool fits = size <= 67108864;
    EXPECT_EQ(s.add_selected(f.paths({"big.bin"}), error), fits ? 1u : 0u);
    EXPECT_EQ(error, fits ? "" : "the selected file is larger than this setup accepts");
    EXPECT_EQ(s.entries()[0].size, fits ? size : 0u);
  }
}

TEST(SetupSession, RefusalsHaveTheirSentences) {
  Fixture f;
  zt::write_file(f.dir / "file", {});
  // Opening a pipe for reading normally blocks until something writes to it, so the session has to
  // refuse it without waiting for data.
  ASSERT_EQ(mkfifo((f.dir / "pipe").c_str(), 0600), 0);
  std::string error;
  Session s(two_files(), f.options(), f.validator());
  EXPECT_EQ(s.add_selected({}, error), 0u);
  EXPECT_EQ(error, "no files were selected");

  // The parent of this staging path is a regular file, so making the directory fails with ENOTDIR,
  // whose text ends the sentence.
  Session blocked(two_files(), {f.dir / "file/staging"}, f.validator());
  EXPECT_EQ(blocked.add_selected(f.paths({"a.dat"}), error), 0u);
  EXPECT_EQ(error, "The setup area could not be created: Not a directory");
  // A failure to set up the area is shown in the session's own message too, not just in the
  // caller's error.
  EXPECT_EQ(blocked.message(), error);

  Config pipe;
  pipe.files = {{"p", "pipe", "Pipe"}};
  Session copied(pipe, f.options(), f.validator());
  EXPECT_EQ(copied.add_selected(f.paths({"pipe"}), error), 0u);
  EXPECT_EQ(error, "the selected file could not be read");
  pipe.adopt_in_place = true;
  Session adopted(pipe, f.options(), f.validator());
  EXPECT_EQ(adopted.add_selected(f.paths({"pipe"}), error), 0u);
  EXPECT_EQ(error, "the selected location could not be read");

  // A directory where the copy would go.
  Session s2(two_files(), f.options(), f.validator());
  ASSERT_EQ(s2.add_selected(f.paths({"b.dat"}), error), 1u);
  // The session has already made its directory for b.dat, so the test can block the name the next
  // copy needs. Only the start of the error is compared because the rest is the system's reason.
  fs::create_directory(fs::path(s2.staging_directory()) / "a.dat");
  EXPECT_EQ(s2.add_selected(f.paths({"a.dat"}), error), 0u);
  EXPECT_TRUE(error.starts_with("the selected file could not be copied: ")) << error;
}

// next_name() takes no arguments, so the names it deals out are kept at file scope. The list must
// not be empty when it is called.
std::vector<std::string> g_names;
std::string next_name() {
  std::string n = g_names.front();
  // The last name stays and is given again on each later draw. A list with only taken222 therefore
  // collides every time, while taken222, taken222, fresh333 gets through on the third draw.
  if (g_names.size() > 1) g_names.erase(g_names.begin());
  return n;
}

// Staging directories are made exclusively: a name that exists is drawn
// again, eight times at most, and what was there is never touched.
TEST(SetupSession, StagingNamesThatExistAreDrawnAgain) {
  Fixture f;
  fs::create_directories(f.dir / "staging/setup-taken222");
  write_text(f.dir / "staging/setup-taken222/theirs", "theirs");
  // A reference to the shared source of names, so the assignment below affects every session until
  // random_suffix is put back after the loop.
  setup_ui::detail::SuffixSource& source = setup_ui::detail::suffix_source();
  source = next_name;
  struct Case {
    std::vector<std::string> names;
    std::string error;
  } cases[] = {
      {{"taken222", "taken222", "fresh333"}, ""},
      {{"taken222"}, "The setup area could not be created: File exists"},
  };
  for (const Case& c : cases) {
    g_names = c.names;
    // Each session ends with its round and takes its directory with it, which is why the final
    // listing holds only setup-taken222.
    Session s(two_files(), f.options(), f.validator());
    std::string error;
    s.add_selected(f.paths({"a.dat"}), error);
    EXPECT_EQ(error, c.error.empty() ? "Still needed: b.dat" : c.error);
    EXPECT_EQ(s.staging_directory(), c.error.empty() ? (f.dir / "staging/setup-fresh333").string() : "");
  }
  source = setup_ui::detail::random_suffix;
  EXPECT_EQ(zt::read_file(f.dir / "staging/setup-taken222/theirs"), "theirs");
  EXPECT_EQ(zt::listing(f.dir / "staging"), "setup-taken222");
}

TEST(SetupSession, NamesAreRandomAndStaleOnesCanBeDiscarded) {
  Fixture f;
  Session one(two_files(), f.options(), f.validator()), two(two_files(), f.options(), f.validator());
  std::string error;
  one.add_selected(f.paths({"a.dat"}), error);
  two.add_selected(f.paths({"a.dat"}), error);
  EXPECT_NE(one.staging_directory(), two.staging_directory());
  for (const std::string& dir : {one.staging_directory(), two.staging_directory()}) {
    const std::string name = fs::path(dir).filename().string();
    // The prefix setup- has 6 characters and the drawn part 8.
    EXPECT_EQ(name.size(), 14u) << name;
    EXPECT_EQ(name.substr(6).find_first_not_of(setup_ui::detail::kAlphabet), std::string::npos) << name;
  }
  // A name without the setup- prefix, to show that discarding removes staging directories and not
  // everything in the folder.
  write_text(f.dir / "staging/keep.txt", "keep");
  Session::discard_stale_staging(f.dir / "staging");
  EXPECT_EQ(zt::listing(f.dir / "staging"), "keep.txt");
  // A staging area that was never made is no error; this must simply return.
  Session::discard_stale_staging(f.dir / "nowhere");
}

TEST(SetupSession, ProgressIsClamped) {
  Fixture f;
  Session s(two_files(), f.options(), f.validator());
  // NaN needs its own case because each comparison with it is false, so an ordinary clamp would
  // let it through; it has to be stored as 0. The stored values are exact in binary, so they can
  // be compared with plain equality.
  for (auto [given, stored] : {std::pair{0.5, 0.5}, {-1.0, 0.0}, {2.0, 1.0}, {std::nan(""), 0.0}}) {
    s.set_progress(given);
    EXPECT_EQ(s.progress(), stored) << given;
  }
  s.reset();
  EXPECT_EQ(s.progress(), 0.0);
}

}  // namespace
