// The ZIP preparation on the forged archives of tests/setup: publication, the
// states an interruption leaves, every failure sentence (file operations
// failed through the seam, since root defeats permissions), and archives the
// reader refuses.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "install_internal.hpp"
#include "setup_test_support.hpp"
#include "tarn/setup/install.h"
#include "ziz_testing/env.hpp"
#include "ziz_testing/log_capture.hpp"
#include "ziz_testing/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace zt = ziz::testing;
using ziz::setup::Fault;
using ziz::setup::prepare_to;
using ziz::setup::ScopedFaults;
using ziz::setup::tree_text;

const fs::path kZips = ZIZ_SETUP_ZIPS;
const fs::path kGameZip = kZips / "game.zip";
const fs::path kGame = fs::path(ZIZ_INSTALLATIONS) / "setup-game";

// The tree game.zip unpacks to.
std::string game_tree() {
  // Built once and kept: the lambda runs at the first call, and its temporary directory is gone
  // when the text comes back.
  static const std::string text = [] {
    zt::TempDir dir;
    fs::create_directories(dir / "Game");
    fs::copy(kGame, dir / "Game", fs::copy_options::recursive);
    return tree_text(dir.path());
  }();
  return text;
}

// A tree that is not game.zip's, standing for an earlier extraction.
void plant_tree(const fs::path& dir, const std::string& mark) {
  // The mark is the only content, so trees with different marks compare unequal and none equals
  // game_tree(). There is no executable in it: an earlier extraction is kept as it stands,
  // complete or not.
  fs::create_directories(dir / "Game");
  std::string text = "earlier extraction " + mark;
  zt::write_file(dir / "Game/mark.txt", {reinterpret_cast<const unsigned char*>(text.data()), text.size()});
}

std::string planted_tree(const std::string& mark) {
  zt::TempDir dir;
  plant_tree(dir.path(), mark);
  return tree_text(dir.path());
}

TEST(InstallArchive, PublishesTheExecutableInsideTheDestination) {
  zt::TempDir dir;
  const fs::path d = dir / "brum2-install";
  // Round 0 publishes where nothing was; round 1 has to move the first extraction aside and
  // replace it, and must leave no side directory behind.
  for (int round = 0; round < 2; ++round) {
    ziz::setup::Prepared r = prepare_to(kGameZip, d);
    ASSERT_EQ(r.ok, 1) << r.error;
    EXPECT_EQ(r.error, "");
    // The executable is checked in the preparation but reported by its place after the swap.
    EXPECT_EQ(r.exe, (d / "Game/Brum2.exe").string());
    EXPECT_EQ(dir.listing(), "brum2-install");
    EXPECT_EQ(tree_text(d), game_tree());
    EXPECT_EQ(tarn::native::install_validate_executable(r.exe.c_str(), nullptr, 0), 1);
  }
  // A trailing slash names the same destination.
  ziz::setup::Prepared r = prepare_to(kGameZip, d.string() + "//");
  ASSERT_EQ(r.ok, 1) << r.error;
  // The side directories are named by a suffix on the destination. With the slashes kept, the
  // suffix would name something inside it rather than beside it.
  EXPECT_EQ(dir.listing(), "brum2-install");
}

// Each state of the swap made by hand, then one preparation: the good
// archive ends idle with its own tree, a refused one with the earlier tree
// (restored from the backup when only the backup was left).
// Each state of the swap made by hand, then one preparation. game.zip ends
// idle with its own tree; a refused archive leaves the earlier tree (put back
// from the backup when only the backup was left), and a backup beside a
// destination stays until an acceptance removes it.
TEST(InstallArchive, EveryInterruptedStateIsRepaired) {
  // The swap works through names beside the destination. The unpack goes by way of
  // .preparing.pellum-stage to .preparing; then an old .previous is removed, the destination is
  // renamed to .previous, .preparing is renamed to the destination, and .previous is removed.
  // Apart from the idle states and the links, the cases are stops between these steps.
  struct Case {
    const char* what;
    std::function<void(const fs::path& dir)> make;
    std::string kept;     // the mark of the tree a refused archive leaves; "" none
    std::string refused;  // the listing a refused archive leaves
  };
  const Case cases[] = {
      {"idle, nothing yet", [](const fs::path&) {}, "", "outside"},
      {"idle, an earlier extraction", [](const fs::path& dir) { plant_tree(dir / "brum2-install", "old"); }, "old",
       "brum2-install outside"},
      {"prepared, never accepted",
       [](const fs::path& dir) {
         plant_tree(dir / "brum2-install", "old");
         plant_tree(dir / "brum2-install.preparing", "prepared");
       },
       "old", "brum2-install outside"},
      {"old set aside",
       [](const fs::path& dir) {
         // Between the two renames there is no destination. The backup is renamed back before the
         // new archive is prepared, so a refused one still leaves "old" in place.
         plant_tree(dir / "brum2-install.preparing", "prepared");
         plant_tree(dir / "brum2-install.previous", "old");
       },
       "old", "brum2-install outside"},
      {"published, backup not yet removed",
       [](const fs::path& dir) {
         // With both present the destination wins: the backup is not put over it. A refused ZIP
         // leaves the backup alone, and game.zip's acceptance clears it.
         plant_tree(dir / "brum2-install", "new");
         plant_tree(dir / "brum2-install.previous", "old");
       },
       "new", "brum2-install brum2-install.previous outside"},
      {"stopped during the unpack",
       [](const fs::path& dir) {
         plant_tree(dir / "brum2-install", "old");
         plant_tree(dir / "brum2-install.preparing.pellum-stage", "half");
       },
       "old", "brum2-install outside"},
      {"links at the preparation and the backup",
       [](const fs::path& dir) {
         plant_tree(dir / "brum2-install", "old");
         // Cleaning must remove the link itself. Going through it would empty outside, which is
         // compared after every run.
         fs::create_directory_symlink(dir / "outside", dir / "brum2-install.preparing");
         fs::create_directory_symlink(dir / "outside", dir / "brum2-install.previous");
       },
       "old", "brum2-install brum2-install.previous outside"},
  };
  for (bool good : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (good ? ", game.zip" : ", a refused ZIP"));
      zt::TempDir dir;
      plant_tree(dir / "outside", "outside");
      c.make(dir.path());
      ziz::setup::Prepared r = prepare_to(good ? kGameZip : kZips / "bad-crc.zip", dir / "brum2-install");
      EXPECT_EQ(r.ok, good ? 1 : 0) << r.error;
      EXPECT_EQ(dir.listing(), good ? "brum2-install outside" : c.refused);
      if (good || !c.kept.empty()) {
        EXPECT_EQ(tree_text(dir / "brum2-install"), good ? game_tree() : planted_tree(c.kept));
      }
      // Links are removed, never followed.
      EXPECT_EQ(tree_text(dir / "outside"), planted_tree("outside"));
    }
  }
}

TEST(InstallArchive, EveryFailingStepHasItsSentence) {
  const std::string denied = std::strerror(EACCES);
  struct Case {
    const char* what;
    // A fault gives the operation ('d' remove, 'q' inspect, 'r' rename), the path it applies to,
    // for a rename also the target, how many matches pass first, and the error, EACCES unless set.
    // So {'d', ".preparing", "", 1} lets the cleaning at the start through and fails the one after
    // the archive has been turned down.
    std::vector<Fault> faults;
    std::function<void(const fs::path& dir)> make;
    std::string zip;
    // Compared whole. Where the clean-up fails as well, both reasons stand in it, the first one in
    // front, joined by a semicolon.
    std::string sentence;
    std::string listing;  // of the directory afterwards
  };
  auto with_old = [](const fs::path& dir) { plant_tree(dir / "brum2-install", "old"); };
  auto set_aside = [](const fs::path& dir) { plant_tree(dir / "brum2-install.previous", "old"); };
  auto nothing = [](const fs::path&) {};
  // Failures up to the validation leave no .preparing unless its removal is what fails; from the
  // swap on, the finished preparation stays, and the next run cleans it. In the last case "old"
  // has moved to .previous, publishing fails with EACCES and moving it back with EBUSY. Both
  // directories remain, which is the "old set aside" state above, so the next preparation restores
  // it.
  const Case cases[] = {
      {"the leftover preparation stays", {{'d', ".preparing"}}, with_old, "game.zip",
       "cannot clean brum2-install.preparing: " + denied, "brum2-install"},
      {"the leftover unpack stays", {{'d', ".pellum-stage"}}, with_old, "game.zip",
       "cannot clean brum2-install.preparing.pellum-stage: " + denied, "brum2-install"},
      {"the destination cannot be inspected", {{'q', "/brum2-install"}}, with_old, "game.zip",
       "cannot inspect the previous ZIP extraction: " + denied, "brum2-install"},
      {"the backup cannot be inspected", {{'q', ".previous"}}, set_aside, "game.zip",
       "cannot inspect the ZIP extraction backup: " + denied, "brum2-install.previous"},
      {"the backup cannot be put back", {{'r', ".previous", "/brum2-install"}}, set_aside, "game.zip",
       "cannot restore the previous ZIP extraction: " + denied, "brum2-install.previous"},
      {"a refused archive whose unpack cannot be removed", {{'d', ".preparing", "", 1}}, with_old,
       "bad-two-executables.zip",
       "That ZIP could not be used: archive contains more than one matching executable; cannot clean "
       "brum2-install.preparing: " +
           denied,
       "brum2-install"},
      {"an incomplete installation", {}, with_old, "incomplete.zip",
       "Install is incomplete: missing libOZGfx.dll beside Brum2.exe.", "brum2-install"},
      {"an incomplete installation that cannot be removed", {{'d', ".preparing", "", 1}}, with_old, "incomplete.zip",
       "Install is incomplete: missing libOZGfx.dll beside Brum2.exe.; cannot clean brum2-install.preparing: " + denied,
       "brum2-install brum2-install.preparing"},
      {"the old backup stays", {{'d', ".previous"}}, with_old, "game.zip",
       "cannot clean brum2-install.previous: " + denied, "brum2-install brum2-install.preparing"},
      {"the destination cannot be inspected at the swap", {{'q', "/brum2-install", "", 1}}, with_old, "game.zip",
       "cannot preserve the previous ZIP extraction: " + denied, "brum2-install brum2-install.preparing"},
      {"the destination cannot be set aside", {{'r', "/brum2-install", ".previous"}}, with_old, "game.zip",
       "cannot preserve the previous ZIP extraction: " + denied, "brum2-install brum2-install.preparing"},
      {"the first preparation cannot be published", {{'r', ".preparing", "/brum2-install"}}, nothing, "game.zip",
       "cannot accept the prepared ZIP extraction: " + denied, "brum2-install.preparing"},
      {"the preparation cannot be published", {{'r', ".preparing", "/brum2-install"}}, with_old, "game.zip",
       "cannot accept the prepared ZIP extraction: " + denied, "brum2-install brum2-install.preparing"},
      {"neither published nor put back",
       {{'r', ".preparing", "/brum2-install"}, {'r', ".previous", "/brum2-install", 0, EBUSY}}, with_old, "game.zip",
       "cannot accept the prepared ZIP extraction: " + denied +
           "; the previous extraction could not be restored: " + std::strerror(EBUSY),
       "brum2-install.preparing brum2-install.previous"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    zt::TempDir dir;
    c.make(dir.path());
    // Armed after the planting, so the starting state is built undisturbed; the scope ends with
    // each round, before the next case plants its own.
    ScopedFaults faults(c.faults);
    ziz::setup::Prepared r = prepare_to(kZips / c.zip, dir / "brum2-install");
    EXPECT_EQ(r.ok, 0);
    // A failure leaves the executable empty, even where a finished preparation stays on disk.
    EXPECT_EQ(r.exe, "");
    EXPECT_EQ(r.error, c.sentence);
    EXPECT_EQ(dir.listing(), c.listing);
    // What was there before is kept whole.
    if (fs::exists(dir / "brum2-install/Game/mark.txt")) {
      EXPECT_EQ(tree_text(dir / "brum2-install"), planted_tree("old"));
    }
  }
}

TEST(InstallArchive, AcceptedEvenWhenTheOldBackupStays) {
  zt::TempDir dir;
  plant_tree(dir / "brum2-install", "old");
  zt::CaptureLog log;
  // The lambda limits the faults to the preparation, so they are gone when the results are read.
  ziz::setup::Prepared r = [&] {
    // The first removal of .previous comes before the swap and passes; the fault strikes the
    // second, after the new tree is already in place. By then the extraction is usable, so the
    // failure is logged and the answer stays 1.
    ScopedFaults faults({{'d', ".previous", "", 1}});
    return prepare_to(kGameZip, dir / "brum2-install");
  }();
  EXPECT_EQ(r.ok, 1) << r.error;
  EXPECT_NE(log.all().find("install picker: accepted ZIP but could not remove its previous extraction: " +
                           std::string(std::strerror(EACCES))),
            std::string::npos)
      << log.all();
  // The backup left here is the "published, backup not yet removed" state, which a later
  // acceptance clears.
  EXPECT_EQ(dir.listing(), "brum2-install brum2-install.previous");
  EXPECT_EQ(tree_text(dir / "brum2-install"), game_tree());
}

TEST(InstallArchive, ExecutablePathsOutsideThePreparationOrTooLong) {
  zt::TempDir dir;
  // Two complete installations, so the first refusal can only come from the executable lying
  // outside p, not from a missing file.
  fs::copy(kGame, dir / "p", fs::copy_options::recursive);
  fs::copy(kGame, dir / "elsewhere", fs::copy_options::recursive);
  char out[64] = "stale", error[256] = "";
  EXPECT_FALSE(tarn::native::detail::validate_prepared_executable(dir / "elsewhere/Brum2.exe", dir / "p", dir / "d",
                                                                   out, sizeof out, error, sizeof error));
  EXPECT_STREQ(error, "That ZIP produced an invalid executable path.");
  EXPECT_FALSE(tarn::native::detail::validate_prepared_executable(dir / "p/Brum2.exe", dir / "p", dir / "d", out, 5,
                                                                   error, sizeof error));
  EXPECT_STREQ(error, "The extracted executable path is too long.");
  // The part below the preparation is put behind the destination: p/Brum2.exe with "/d" gives
  // "/d/Brum2.exe", 12 characters, so 13 bytes with the terminator are just enough. /d is only
  // text here and need not exist.
  ASSERT_TRUE(tarn::native::detail::validate_prepared_executable(dir / "p/Brum2.exe", dir / "p", "/d", out, 13,
                                                                  error, sizeof error))
      << error;
  EXPECT_STREQ(out, "/d/Brum2.exe");

  // Through the preparation: the destination's own path does not fit.
  char exe[16] = "", why[256] = "";
  // Below the destination the path already takes "/Game/Brum2.exe", 15 characters, and 16 bytes
  // leave no room for the destination in front.
  EXPECT_EQ(tarn::native::install_archive_prepare_to(kGameZip.c_str(), (dir / "d").c_str(), exe, sizeof exe, why,
                                                     sizeof why),
            0);
  EXPECT_STREQ(why, "The extracted executable path is too long.");
  EXPECT_STREQ(exe, "");
  // The length is checked before the swap, so the unpacked files are removed and nothing is
  // published.
  EXPECT_FALSE(fs::exists(dir / "d.preparing"));
  EXPECT_FALSE(fs::exists(dir / "d"));
}

// One archive per class of the reader's refusals: the sentence, and nothing
// left but the earlier extraction, byte for byte.
TEST(InstallArchive, RefusedArchivesLeaveTheEarlierExtraction) {
  zt::TempDir dir;
  // One level down, so that an entry climbing out of the destination would show in the listing of
  // out or of dir.
  const fs::path d = dir / "out/brum2-install";
  fs::create_directories(d.parent_path());
  ASSERT_EQ(prepare_to(kGameZip, d).ok, 1);
  const std::string earlier = tree_text(d);
  // 4 GiB and one byte, sparse.
  const fs::path sparse = dir / "sparse.zip";
  zt::write_file(sparse, {});
  fs::resize_file(sparse, 4294967297ull);
  // The machine may have a /x of its own, so the test compares before and after instead of asking
  // for its absence.
  const bool root_x = fs::exists("/x");
  struct Case {
    fs::path zip;
    std::string sentence;
  } cases[] = {
      {kZips / "bad-parent.zip", "archive contains an unsafe path"},
      {kZips / "bad-absolute.zip", "archive contains an unsafe path"},
      {kZips / "bad-cut.zip", "archive has no valid end record"},
      {kZips / "bad-entry-size.zip", "archive entry exceeds the expanded byte limit"},
      {kZips / "bad-entries.zip", "archives exceed the combined entry-count limit"},
      {sparse, "archive exceeds the compressed byte limit"},
      {kZips / "bad-two-executables.zip", "archive contains more than one matching executable"},
      {kZips / "bad-crc.zip", "archive entry failed CRC validation"},
      {dir / "missing.zip", "could not open archive: " + (dir / "missing.zip").string()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.zip.filename().string());
    ziz::setup::Prepared r = prepare_to(c.zip, d);
    EXPECT_EQ(r.ok, 0);
    // The prefix marks a refusal by the reader; an unpacked but incomplete installation is
    // reported without it.
    EXPECT_EQ(r.error, "That ZIP could not be used: " + c.sentence);
    EXPECT_EQ(r.exe, "");
    // No preparation, backup or unpack, and nothing beside them.
    EXPECT_EQ(dir.listing(), "out sparse.zip");
    EXPECT_EQ(zt::listing(d.parent_path()), "brum2-install");
    EXPECT_EQ(fs::exists("/x"), root_x);
    EXPECT_EQ(tree_text(d), earlier);
  }
}

TEST(InstallArchive, ArchivesInsideTheirOwnDestinationAreRefused) {
  const std::string sentence =
      "That ZIP lies inside the folder it would be unpacked into; move it elsewhere and choose it again.";
  // Each place is one the preparation cleans, replaces or moves, which would take the archive with
  // it. In the last one the archive itself sits at the destination's own path.
  for (const char* at : {"brum2-install/game.zip", "brum2-install/Game/deeper/game.zip", "brum2-install.preparing/g.zip",
                         "brum2-install.previous/g.zip", "brum2-install.preparing.pellum-stage/g.zip",
                         "brum2-install"}) {
    SCOPED_TRACE(at);
    zt::TempDir dir;
    fs::create_directories((dir / at).parent_path());
    fs::copy_file(kGameZip, dir / at);
    // Also when named through a link and dot components.
    fs::create_directory_symlink(dir.path(), dir / "via");
    // The link makes the archive's path text differ from the destination's, so comparing strings
    // would miss the overlap; the real locations have to be compared.
    ziz::setup::Prepared r = prepare_to(dir / "via/./" / at, dir / "brum2-install");
    EXPECT_EQ(r.ok, 0);
    EXPECT_EQ(r.error, sentence);
    // The refusal must come before the first cleaning step, or the archives in .preparing and the
    // unpack directory would be gone.
    EXPECT_TRUE(fs::is_regular_file(dir / at));
  }
}

// The reader ignores external attributes: a link entry lands as a plain file
// holding the link's text, a setuid file as a plain file without the bit.
TEST(InstallArchive, LinksAndSetuidFilesArriveAsPlainFiles) {
  if (std::system("command -v zip >/dev/null") != 0) GTEST_SKIP() << "zip is missing";
  zt::TempDir dir;
  fs::create_directories(dir / "src/Game");
  fs::copy(kGame, dir / "src/Game", fs::copy_options::recursive);
  fs::create_symlink("/etc", dir / "src/Game/etc");
  ASSERT_EQ(chmod((dir / "src/Game/brum.ini").c_str(), 04755), 0);
  // -y stores the link itself; without it zip would follow etc and pack the machine's /etc.
  const std::string cmd = "cd " + (dir / "src").string() + " && zip -q -r -y ../linked.zip Game";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  ziz::setup::Prepared r = prepare_to(dir / "linked.zip", dir / "brum2-install");
  ASSERT_EQ(r.ok, 1) << r.error;
  const fs::path game = dir / "brum2-install/Game";
  // symlink_status looks at the entry itself. Asking by path would follow a link and judge its
  // target.
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(game / "etc")));
  EXPECT_EQ(zt::read_file(game / "etc"), "/etc");
  struct stat st {};
  ASSERT_EQ(stat((game / "brum.ini").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & (S_ISUID | S_ISGID | S_IXUSR | S_IXGRP | S_IXOTH), 0u) << std::oct << st.st_mode;
}

TEST(InstallArchive, ProgressHearsEveryByteOnce) {
  struct Heard {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> calls;
  } heard;
  auto note = [](std::uint64_t done, std::uint64_t total, void* user) {
    static_cast<Heard*>(user)->calls.emplace_back(done, total);
  };
  // Summed from the source tree, independent of the reader, which makes it a check on the reported
  // total as well.
  std::uint64_t expanded = 0;
  for (const auto& e : fs::recursive_directory_iterator(kGame)) {
    if (e.is_regular_file()) expanded += e.file_size();
  }
  zt::TempDir dir;
  char exe[4096], error[512];
  ASSERT_EQ(tarn::native::install_archive_prepare_to(kGameZip.c_str(), (dir / "d").c_str(), exe, sizeof exe, error,
                                                     sizeof error, note, &heard),
            1)
      << error;
  ASSERT_GE(heard.calls.size(), 2u);
  // The first call comes before any byte, the last when all are out; between them done may stand
  // still or grow, and total stays the same from the start.
  EXPECT_EQ(heard.calls.front(), std::make_pair(std::uint64_t{0}, expanded));
  EXPECT_EQ(heard.calls.back(), std::make_pair(expanded, expanded));
  for (std::size_t i = 1; i < heard.calls.size(); ++i) {
    EXPECT_GE(heard.calls[i].first, heard.calls[i - 1].first);
    EXPECT_EQ(heard.calls[i].second, expanded);
  }
}

TEST(InstallArchive, UnusableArgumentsWriteNothing) {
  zt::TempDir dir;
  // Points the configuration directory into dir, so that a stray write by install_archive_prepare
  // would show in the listing.
  zt::ScopedEnv env;
  env.set("XDG_CONFIG_HOME", (dir / "cfg").string());
  const std::string zip = kGameZip.string(), d = (dir / "d").string();
  // Each case spoils one argument and leaves the others usable. A size of 1 holds just the
  // terminator and is refused like a missing buffer.
  struct Case {
    const char* what;
    const char* zip;
    const char* destination;
    bool exe_buffer;
    unsigned exe_size;
    bool error_buffer;
    unsigned error_size;
  } cases[] = {
      {"no archive", nullptr, d.c_str(), true, 64, true, 64},
      {"an empty archive name", "", d.c_str(), true, 64, true, 64},
      {"no destination", zip.c_str(), nullptr, true, 64, true, 64},
      {"an empty destination", zip.c_str(), "", true, 64, true, 64},
      {"no executable buffer", zip.c_str(), d.c_str(), false, 64, true, 64},
      {"an executable buffer of 1", zip.c_str(), d.c_str(), true, 1, true, 64},
      {"no error buffer", zip.c_str(), d.c_str(), true, 64, false, 64},
      {"an error buffer of 1", zip.c_str(), d.c_str(), true, 64, true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    char exe[64] = "untouched", error[64] = "untouched";
    char* e = c.exe_buffer ? exe : nullptr;
    char* w = c.error_buffer ? error : nullptr;
    EXPECT_EQ(tarn::native::install_archive_prepare_to(c.zip, c.destination, e, c.exe_size, w, c.error_size), 0);
    EXPECT_EQ(tarn::native::install_archive_extract_unpublished(c.zip, c.destination, e, c.exe_size, w,
                                                                c.error_size, nullptr, nullptr),
              0);
    // This call takes no destination, so in the two destination cases its arguments would be good
    // and it would really unpack.
    if (c.destination && *c.destination) {
      EXPECT_EQ(tarn::native::install_archive_prepare(c.zip, e, c.exe_size, w, c.error_size), 0);
    }
    // The buffers are not even emptied, unlike after an ordinary failure, where the executable
    // comes back as "".
    EXPECT_STREQ(exe, "untouched");
    EXPECT_STREQ(error, "untouched");
    EXPECT_EQ(dir.listing(), "");
  }
}

// The configuration directory comes from the environment of the moment.
TEST(InstallArchive, PrepareUnpacksIntoTheConfigurationDirectory) {
  zt::TempDir dir;
  // A plain file used as HOME: no directory can be created below it.
  zt::write_file(dir / "file", {});
  struct Case {
    const char* what;
    std::string xdg, home;  // "" unset
    // Return value, a space, then both buffers run together. One of them is empty in each outcome,
    // so a "stale" left in either would show.
    std::string answer;
  } cases[] = {
      {"XDG_CONFIG_HOME", (dir / "cfg").string(), (dir / "home").string(),
       "1 " + (dir / "cfg/brum2/brum2-install/Game/Brum2.exe").string()},
      {"a home that is a file", "", (dir / "file").string(), "0 The user configuration directory could not be created."},
      {"neither", "", "", "0 The user configuration directory could not be created."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    zt::ScopedEnv env;
    // Both variables are decided for each case, set or unset, so the real environment of the test
    // run has no say.
    c.xdg.empty() ? env.unset("XDG_CONFIG_HOME") : env.set("XDG_CONFIG_HOME", c.xdg);
    c.home.empty() ? env.unset("HOME") : env.set("HOME", c.home);
    char exe[4096] = "stale", error[512] = "stale";
    int ok = tarn::native::install_archive_prepare(kGameZip.c_str(), exe, sizeof exe, error, sizeof error);
    EXPECT_EQ(std::to_string(ok) + " " + exe + error, c.answer);
  }
}

TEST(InstallArchive, UnpublishedExtractionChecksAndRemovesWhatFails) {
  zt::TempDir dir;
  char exe[4096], error[512];
  int calls = 0;
  auto count = [](std::uint64_t, std::uint64_t, void* user) { ++*static_cast<int*>(user); };
  // Unlike the full preparation, this call refuses a directory that exists instead of replacing
  // it, so d must not be there before the first call and is what stops the third.
  ASSERT_EQ(tarn::native::install_archive_extract_unpublished(kGameZip.c_str(), (dir / "d").c_str(), exe, sizeof exe,
                                                              error, sizeof error, count, &calls),
            1)
      << error;
  EXPECT_EQ(std::string(exe), (dir / "d/Game/Brum2.exe").string());
  EXPECT_GE(calls, 2);
  // An incomplete installation is found only after the unpack, so e has to be removed again; the
  // final listing checks that.
  EXPECT_EQ(tarn::native::install_archive_extract_unpublished((kZips / "incomplete.zip").c_str(),
                                                              (dir / "e").c_str(), exe, sizeof exe, error,
                                                              sizeof error, nullptr, nullptr),
            0);
  EXPECT_STREQ(error, "Install is incomplete: missing libOZGfx.dll beside Brum2.exe.");
  EXPECT_STREQ(exe, "");
  EXPECT_EQ(tarn::native::install_archive_extract_unpublished(kGameZip.c_str(), (dir / "d").c_str(), exe, sizeof exe,
                                                              error, sizeof error, nullptr, nullptr),
            0);
  EXPECT_STREQ(error, "That ZIP could not be used: extraction destination already exists");
  EXPECT_EQ(dir.listing(), "d");
}

}  // namespace
