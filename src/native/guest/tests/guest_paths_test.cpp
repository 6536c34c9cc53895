// Guest paths over a mixed-case temporary tree: drive roots, re-spelling,
// new names, containment, the listing cache, replacement roots, the census
// and the file report. Each test is its own process, so the save directory
// and the trace switch are fresh.
#include "tarn/native/guest_paths.h"
#include "tarn/native/file_gate.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "files_fixture.hpp"
#include "ziz_testing/child.hpp"
#include "ziz_testing/log_capture.hpp"

namespace {

using namespace tarn::native;
namespace zt = ziz::testing;
using ziz::host::FileTree;

// Gives a refused path a visible text. Building a std::string from a null pointer is undefined,
// and with this a failed resolution shows up as an ordinary mismatch against the expected host
// path.
std::string or_null(const char* s) { return s ? s : "(null)"; }

// Drives C and D, a leading backslash and a bare relative name share the game root, while S has
// the save root. Each component is matched against the disk ignoring case and takes the disk's
// spelling. Separators right after the drive fold into one, a trailing separator stays, and a ".."
// that remains inside the root is left in the text rather than folded away.
TEST(GuestPaths, EverySpellingOfAnExistingFileReachesItsOnDiskCase) {
  FileTree t;
  struct Case {
    const char* guest;
    std::string host;
  } cases[] = {
      {"C:\\data\\sounds\\hit.wav", t.game + "/DATA/Sounds/Hit.wav"},
      {"\\data\\sounds\\hit.wav", t.game + "/DATA/Sounds/Hit.wav"},
      {"data/SOUNDS/HIT.WAV", t.game + "/DATA/Sounds/Hit.wav"},
      {"D:\\Data\\Sounds\\hit.WAV", t.game + "/DATA/Sounds/Hit.wav"},
      {"c://data\\sounds/", t.game + "/DATA/Sounds/"},
      {"S:\\saves\\SLOT0.SAV", t.saves + "/Saves/slot0.sav"},
      {"s:saves", t.saves + "/Saves"},
      {"Saves\\x", t.game + "/Saves/x"},  // an S without a colon is a relative name
      {"data\\..\\DATA\\sounds\\hit.wav", t.game + "/DATA/../DATA/Sounds/Hit.wav"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.guest);
    EXPECT_EQ(or_null(win_path(c.guest)), c.host);
  }
  // Null in gives null out, the same answer as for a path that is refused.
  EXPECT_EQ(win_path(nullptr), nullptr);
}

// Re-spelling goes component by component and stops at the first one the disk lacks; from there
// the guest's own spelling is kept. In "data\NewDir\Deeper\x.SAV" the first component becomes
// DATA, NewDir is not found, and the rest passes through unchanged. After a doubled separator even
// "sounds" keeps its case, though Sounds exists.
TEST(GuestPaths, NewNamesTakeTheOnDiskCaseOfTheirExistingPrefix) {
  FileTree t;
  struct Case {
    const char* guest;
    std::string host;
  } cases[] = {
      {"C:\\data\\SOUNDS\\New.wav", t.game + "/DATA/Sounds/New.wav"},
      {"data\\NewDir\\Deeper\\x.SAV", t.game + "/DATA/NewDir/Deeper/x.SAV"},
      {"S:\\SAVES\\Slot1.sav", t.saves + "/Saves/Slot1.sav"},
      {"S:\\Fresh\\slot1.sav", t.saves + "/Fresh/slot1.sav"},
      {"data\\\\sounds\\hit.wav", t.game + "/DATA//sounds/hit.wav"},  // a doubled separator stops re-spelling
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.guest);
    EXPECT_EQ(or_null(win_path(c.guest)), c.host);
  }
}

// What counts is the depth at each step, not where the path ends up. "data\..\..\x" goes one level
// down and two up, so it is refused at the second "..". A "." adds no level, so in "\.\..\DATA"
// the ".." already leaves the root, although DATA would lead back into the game tree.
TEST(GuestPaths, DotDotThatClimbsAboveItsRootResolvesToNothing) {
  FileTree t;
  for (const char* guest : {"C:\\..\\x", "..", "data\\..\\..\\x", "S:\\..\\..\\x", "S:\\Saves\\..\\..\\x",
                            "\\.\\..\\DATA"}) {
    SCOPED_TRACE(guest);
    EXPECT_EQ(win_path(guest), nullptr);
    // Opening for reading must refuse the same paths, so that no caller gets a host path by going
    // through the open call instead.
    EXPECT_EQ(k32_open_path(guest, 0), nullptr);
  }
  // Climbing out of the replacement root finds no replacement.
  t.file(t.assets + "/../outside.txt", "x");
  // The file was just created one level above the assets root, so the 0 cannot be put down to a
  // missing file.
  EXPECT_EQ(k32_open_replaced("..\\outside.txt", 0), 0);
}

// Runs in a child because the environment has to be changed before the save directory is looked
// up. With none to be had, only the S path may fail.
TEST(GuestPaths, SaveDrivePathsResolveToNothingWithoutASaveDirectory) {
  FileTree t;
  zt::ChildResult r = zt::run_child(
      [] {
        unsetenv("XDG_CONFIG_HOME");  // the guest world names one
        // C:\x is the control: it has to resolve still, or a resolver that refused everything
        // would pass too.
        return win_path("S:\\slot.sav") == nullptr && win_path("C:\\x") != nullptr ? 0 : 1;
      },
      {"TARN_SAVE_DIR=", "XDG_CONFIG_HOME", "HOME"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
}

// The counters prove what the returned names cannot: whether an answer came from a stored listing
// or from reading the directory again.
TEST(GuestPaths, ListingsAreReadOnceAndDroppedByForget) {
  FileTree t;
  std::string sounds = t.game + "/DATA/Sounds";
  std::uint64_t listed = 0, hits = 0, misses = 0;
  // The length bounds the name, so 7 takes "HIT.WAV" and ignores the "xyz" behind it. This lets a
  // caller pass a component from the middle of a longer path without cutting it out.
  EXPECT_STREQ(host_dir_lookup(sounds.c_str(), "HIT.WAVxyz", 7), "Hit.wav");
  EXPECT_STREQ(host_dir_lookup(sounds.c_str(), "hit.wav", 7), "Hit.wav");
  host_dir_cache_stats(&listed, &hits, &misses);
  // The first lookup missed and read the directory; the second was answered from that listing.
  // Hence one listing, one miss and one hit.
  EXPECT_EQ(listed, 1u);
  EXPECT_EQ(hits, 1u);
  EXPECT_EQ(misses, 1u);
  EXPECT_EQ(host_dir_lookup(sounds.c_str(), "hit.wa", 6), nullptr);  // whole names only
  EXPECT_EQ(host_dir_lookup("", "x", 1), nullptr);
  EXPECT_EQ(host_dir_lookup(sounds.c_str(), "x", 0), nullptr);

  // Made behind the cache's back: not seen until the listing is dropped.
  t.file(sounds + "/Late.wav", "x");
  EXPECT_EQ(host_dir_lookup(sounds.c_str(), "late.wav", 8), nullptr);
  // Takes the path of the file, not of its directory, and drops the listing of the directory that
  // holds it. Code that creates a file has to do this before the new name can be found.
  host_dir_forget_for((sounds + "/Late.wav").c_str());
  EXPECT_STREQ(host_dir_lookup(sounds.c_str(), "late.wav", 8), "Late.wav");

  // A path without '/' drops every listing.
  t.file(sounds + "/Later.wav", "x");
  host_dir_forget_for("nothing");
  EXPECT_STREQ(host_dir_lookup(sounds.c_str(), "LATER.wav", 9), "Later.wav");
  host_dir_clear();
  // Counters that are not wanted may be passed as null.
  host_dir_cache_stats(&listed, nullptr, nullptr);
  // One listing for the first lookup and one after each of the two forgets. Clearing the cache
  // neither reads a directory nor resets the count.
  EXPECT_EQ(listed, 3u);
}

// A replacement needs a read and a regular file in one of the roots. Otherwise the path resolves
// in the installation as usual, so a write never lands in the replacement. The replacing path
// carries the spelling of its own root, as in data/SOUNDS/hit.WAV.
TEST(GuestPaths, OnlyReadsOfRegularFilesComeFromReplacementRoots) {
  FileTree t;
  t.file(t.assets + "/data/SOUNDS/hit.WAV", "replacement");
  std::filesystem::create_directories(t.assets + "/Data/Music");
  t.file(t.game + "/DATA/Music", "");  // the installation has a file where the root has a directory
  std::string generated = t.base + "/generated";
  t.file(generated + "/DATA/only_generated.txt", "g");
  k32_set_generated_assets(generated.c_str());
  struct Case {
    const char* guest;
    int writing;
    int replaced;
    std::string host;
  } cases[] = {
      {"C:\\Data\\Sounds\\Hit.wav", 0, 1, t.assets + "/data/SOUNDS/hit.WAV"},
      {"data\\sounds\\hit.wav", 1, 0, t.game + "/DATA/Sounds/Hit.wav"},
      {"data\\music", 0, 0, t.game + "/DATA/Music"},
      {"data\\only_generated.TXT", 0, 1, generated + "/DATA/only_generated.txt"},
      {"data\\sounds\\missing.wav", 0, 0, t.game + "/DATA/Sounds/missing.wav"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.guest);
    // The yes-or-no answer and the path are checked together, since both must reach the same
    // decision for a given name and mode.
    EXPECT_EQ(k32_open_replaced(c.guest, c.writing), c.replaced);
    EXPECT_EQ(or_null(k32_open_path(c.guest, c.writing)), c.host);
  }
  // Null takes the generated root away again, so the name it supplied a moment ago is no longer
  // replaced.
  k32_set_generated_assets(nullptr);
  EXPECT_EQ(k32_open_replaced("data\\only_generated.txt", 0), 0);
}

// The child makes five notes over three names, one of them failed and one replaced. Repeats add to
// the number of calls but print no second line.
TEST(GuestPaths, TheCensusListsFirstOpensAndReplacementsOnce) {
  FileTree t;
  zt::ChildResult r = zt::run_child(
      [] {
        ziz::host::bring_up_memory();
        // The gate has to be closed before the first note, or finding it open at the end would
        // prove nothing.
        int closed_before = k32_file_gate_open() == 0;
        k32_open_note("a.txt", 1, 0, "/h/a.txt");
        k32_open_note("a.txt", 1, 0, "/h/a.txt");
        // A failed open has no host path. The null is printed as "(null)", and the name still
        // matches "GONE", which is compared ignoring case and against part of the name.
        k32_open_note("gone.txt", 0, 0, nullptr);
        k32_open_note("r.txt", 1, 1, "/assets/r.txt");
        k32_open_note("r.txt", 1, 1, "/assets/r.txt");
        k32_file_trace("CreateFile", "a.txt", "/h/a.txt", "opened for reading");
        k32_asset_report();
        // A failed open counts for the scene gate too.
        return closed_before && k32_file_gate_open() ? 5 : 1;
      },
      {"TARN_FILES=1", "TARN_ASSETS=" + t.assets, "TARN_SHOT_AFTER_FILE=GONE"});
  EXPECT_EQ(r.exit_code, 5) << r.err;
  // A message's own line breaks reach the log as spaces.
  auto count = [&](const std::string& s) {
    std::size_t n = 0;
    // Counts occurrences rather than just finding one, because a line printed twice is the failure
    // looked for here.
    for (std::size_t at = r.err.find(s); at != std::string::npos; at = r.err.find(s, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("[FILE] tracing file operations (files=1)."), 1u) << r.err;
  EXPECT_EQ(count("[FILE] first open of \"a.txt\"        -> \"/h/a.txt\"\n"), 1u) << r.err;
  EXPECT_EQ(count("[FILE] first open of \"gone.txt\"        -> \"(null)\"  -- NOT FOUND\n"), 1u) << r.err;
  EXPECT_EQ(count("assets: REPLACED \"r.txt\" with /assets/r.txt\n"), 1u) << r.err;
  EXPECT_EQ(count("[FILE] CreateFile         \"a.txt\"          -> \"/h/a.txt\"  opened for reading\n"), 1u) << r.err;
  EXPECT_EQ(count("  files: 5 open call(s) over 3 distinct name(s); 1 failed\n"), 1u) << r.err;
  EXPECT_EQ(count("TARN_ASSETS=" + t.assets + " -- 1 name(s) were replaced from it\n"), 1u) << r.err;
  EXPECT_EQ(count("         gone.txt\n"), 1u) << r.err;
  EXPECT_EQ(count("[FILE] TARN_SHOT_AFTER_FILE=\"GONE\" matched \"gone.txt\" -- the scene gate is now OPEN.\n"), 1u)
      << r.err;
}

TEST(GuestPaths, TheReportSaysWhenTheNameTableIsFullAndNothingWasReplaced) {
  FileTree t;
  zt::ChildResult r = zt::run_child(
      [] {
        ziz::host::bring_up_memory();
        // n0 to n1024 are 1025 different names, one more than the table holds. The last one is
        // still counted as a call but gets no entry, which gives 1025 calls over 1024 names.
        for (int i = 0; i < 1025; ++i) k32_open_note(("n" + std::to_string(i)).c_str(), 1, 0, "/h");
        k32_asset_report();
        return 0;
      },
      {"TARN_ASSETS=" + t.assets, "TARN_FILES"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.err.find("  files: 1025 open call(s) over 1024 distinct name(s) (the name table is FULL -- some are not "
                       "listed); 0 failed\n"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("-- 0 name(s) were replaced from it. NONE: nothing the game opened had a counterpart there"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("         set TARN_FILES=1 to list them as they are opened.\n"), std::string::npos) << r.err;
}

// Resolution reports only the component that stopped it, under the part already re-spelled:
// "nosuch" below DATA, with nothing said of the "x" after it.
TEST(GuestPaths, TracingNamesWhereResolutionStopped) {
  FileTree t;
  std::string game = t.game;
  zt::ChildResult r = zt::run_child(
      [] {
        ziz::host::bring_up_memory();
        win_path("data\\nosuch\\x");
        win_path("data\\\\x");
        return 0;
      },
      {"TARN_FILES=1"});
  EXPECT_NE(r.err.find("[FILE] path resolver found no \"nosuch\" under \"" + game + "/DATA\"\n"), std::string::npos)
      << r.err;
  // This message shows the path with its separators turned but in the guest's case, so it reads
  // /data//x and not /DATA//x.
  EXPECT_NE(r.err.find("[FILE] path resolver refused an empty component in \"" + game + "/data//x\"\n"),
            std::string::npos)
      << r.err;
}

}  // namespace
