// The picker: a pick resolved into an installation directory, the
// remembered installation, the dialog's callback and the dialog itself
// through the stand-in zenity.
#include <SDL3/SDL.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "picker_internal.hpp"
#include "screen_test_support.hpp"
#include "tarn/setup/install.h"
#include "ziz_testing/log_capture.hpp"

namespace {

using namespace ziz::setup;
namespace zt = ziz::testing;
using tarn::native::install_picker_resolve_selection;

// Drives the picker from a chosen path to a stored installation and compares results with tables.
// Resolving turns an executable, folder or ZIP into a directory or a sentence; remembering writes
// that directory to a file, and reading it back checks the installation again. The dialog tests
// first call the callback directly and read the shared dialog state it fills, then run the
// blocking browse call against scripted zenity answers. That state outlives a single call, so it
// has to be reset before a callback is tried on its own.
struct Resolved {
  int ok;
  std::string directory;
  std::string error;
};

// An empty destination is passed as null, which is how the rows that unpack nothing call the
// picker.
Resolved resolve(const std::string& selection, const std::string& destination) {
  // Both buffers start with text, so a refused pick whose directory is expected to be "" also
  // proves that the picker cleared it.
  char directory[4096] = "untouched", error[512] = "untouched";
  int ok = install_picker_resolve_selection(selection.c_str(), destination.empty() ? nullptr : destination.c_str(),
                                            directory, sizeof directory, error, sizeof error);
  return {ok, directory, error};
}

// The parent is created first, since the configuration directory need not exist before the first
// write.
void write_text(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  zt::write_file(p, {reinterpret_cast<const unsigned char*>(text.data()), text.size()});
}

TEST(SetupPicker, PicksResolveToTheDirectoryThatHoldsTheExecutable) {
  ScreenWorld w;
  const fs::path game = kInstallations / "setup-game";
  // Each copy below sets up one shape of folder; the rows further down select into them.
  w.copy_installation("setup-game", "upper");
  fs::rename(w.dir() / "upper/Brum2.exe", w.dir() / "upper/BRUM2.EXE");
  const fs::path deep = w.copy_installation("setup-game", "deep/one/two");
  // Two complete installations under one folder: each is fine alone, but the pick is ambiguous and
  // is refused.
  w.copy_installation("setup-game", "twice/a/game");
  w.copy_installation("setup-game", "twice/b/game");
  fs::create_directories(w.dir() / "linked");
  // The link leads to a complete installation, so the expected refusal comes from not entering
  // linked directories during the search.
  fs::create_directory_symlink(deep, w.dir() / "linked/through");
  fs::create_directories(w.dir() / "file-link");
  w.copy_installation("setup-game", "file-link/game");
  // After the rename, the link is the only entry named Brum2.exe, so the search finds exactly one.
  // The result is the directory of the link, file-link/game.
  fs::rename(w.dir() / "file-link/game/Brum2.exe", w.dir() / "file-link/game/real.exe");
  fs::create_symlink(w.dir() / "file-link/game/real.exe", w.dir() / "file-link/game/Brum2.exe");
  fs::create_directories(w.dir() / "empty");
  // The same archive under two names: the last extension decides, in any case, so ".ZIP" is
  // unpacked and ".zip.bak" is taken for a file that is not Brum2.exe.
  fs::copy_file(kZips / "game.zip", w.dir() / "game.ZIP");
  fs::copy_file(kZips / "game.zip", w.dir() / "game.zip.bak");
  const std::string exactly_one = "That folder must contain exactly one Brum2.exe, including in its subfolders.";
  // The ZIP rows that fail add a suffix to this path, so they do not unpack into the directory of
  // the row that succeeds.
  const std::string dest = (w.dir() / "unpacked").string();

  // The error is compared as a beginning because some sentences go on with details, such as the
  // reason a ZIP could not be used.
  struct Case {
    const char* what;
    std::string selection, destination;
    int ok;
    std::string directory, error;  // error: the sentence's beginning
  } cases[] = {
      {"the executable", (game / "Brum2.exe").string(), "", 1, game.string(), ""},
      {"names compare in any case", (w.dir() / "upper/BRUM2.EXE").string(), "", 1, (w.dir() / "upper").string(), ""},
      {"a folder two levels above the executable", (w.dir() / "deep").string(), "", 1, deep.string(), ""},
      {"a folder with two copies", (w.dir() / "twice").string(), "", 0, "", exactly_one},
      {"a folder with none", (w.dir() / "empty").string(), "", 0, "", exactly_one},
      {"a link to a folder is not followed", (w.dir() / "linked").string(), "", 0, "", exactly_one},
      {"a link to the executable counts", (w.dir() / "file-link").string(), "", 1,
       (w.dir() / "file-link/game").string(), ""},
      {"an incomplete installation", (kInstallations / "missing-file/Brum2.exe").string(), "", 0, "",
       "Install is incomplete: missing libOZGui.dll beside Brum2.exe."},
      {"an installation without a content file", (kInstallations / "basic/Brum2.exe").string(), "", 0, "",
       "Install is incomplete: missing game file build.ini."},
      {"game.ZIP is a ZIP", (w.dir() / "game.ZIP").string(), dest, 1, dest + "/Game", ""},
      {"game.zip.bak is not", (w.dir() / "game.zip.bak").string(), "", 0, "", "That file is not Brum2.exe."},
      {"a cut ZIP", (kZips / "bad-cut.zip").string(), dest + "-cut", 0, "", "That ZIP could not be used: "},
      {"a ZIP without the whole game", (kZips / "incomplete.zip").string(), dest + "-incomplete", 0, "",
       "Install is incomplete: missing libOZGfx.dll"},
      {"nothing", "", "", 0, "", "No Brum2.exe or ZIP was selected."},
      {"a vanished path", (w.dir() / "gone").string(), "", 0, "",
       "Cannot inspect the selected path: No such file or directory"},
  };
  for (const Case& c : cases) {
    Resolved r = resolve(c.selection, c.destination);
    EXPECT_EQ(r.ok, c.ok) << c.what << ": " << r.error;
    EXPECT_EQ(r.directory, c.directory) << c.what;
    // rfind with position 0 matches only at the start. An empty expected error matches any text,
    // so on success the error buffer is not judged here.
    EXPECT_EQ(r.error.rfind(c.error, 0), 0u) << c.what << ": " << r.error;
    if (!c.ok) {
      EXPECT_FALSE(r.error.empty()) << c.what;
    }
  }
}

// Sizes of 1 and a null directory are refused before anything is written, so the caller's earlier
// text survives. This differs from a refused pick with usable buffers, which does clear the
// directory.
TEST(SetupPicker, BuffersTooSmallLeaveEverythingAlone) {
  const std::string exe = (kInstallations / "setup-game/Brum2.exe").string();
  char directory[8] = "x", error[8] = "y";
  EXPECT_EQ(install_picker_resolve_selection(exe.c_str(), nullptr, directory, 1, error, sizeof error), 0);
  EXPECT_EQ(install_picker_resolve_selection(exe.c_str(), nullptr, directory, sizeof directory, error, 1), 0);
  EXPECT_EQ(install_picker_resolve_selection(exe.c_str(), nullptr, nullptr, 8, error, sizeof error), 0);
  EXPECT_STREQ(directory, "x");
  EXPECT_STREQ(error, "y");
  // A directory that does not fit is no result.
  EXPECT_EQ(install_picker_resolve_selection(exe.c_str(), nullptr, directory, sizeof directory, error, sizeof error), 0);
  // Four bytes cannot hold the directory of exe. For the bare "Brum2.exe" size is not the
  // obstacle: there is no directory part to return.
  char small[4];
  EXPECT_EQ(tarn::native::install_picker_directory_from_executable(exe.c_str(), small, sizeof small), 0);
  EXPECT_EQ(tarn::native::install_picker_directory_from_executable("Brum2.exe", small, sizeof small), 0)
      << "a path without a directory";
}

TEST(SetupPicker, TheRememberedInstallationIsItsFileFirstLineWhileItStillChecks) {
  ScreenWorld w;
  const fs::path game = kInstallations / "setup-game";
  const fs::path broken = w.copy_installation("setup-game", "broken");
  // The directory still exists and still holds the executable, but lacks a required file. Reading
  // the remembered path must repeat the full check, not just look for the directory.
  fs::remove(broken / "brum.ini");
  // An empty want stands for a return value of 0. The row with an empty first line has a valid
  // directory on its second, which must not be used; the row with CR LF shows that the CR is cut
  // off as well.
  struct Case {
    const char* what;
    bool file;
    std::string text;
    unsigned size;
    std::string want;  // empty: nothing remembered
  } cases[] = {
      {"no file", false, "", 4096, ""},
      {"a line ending in LF", true, game.string() + "\n", 4096, game.string()},
      {"CR LF, then another line", true, game.string() + "\r\n/elsewhere\n", 4096, game.string()},
      {"no line end", true, game.string(), 4096, game.string()},
      {"an empty first line", true, "\n" + game.string() + "\n", 4096, ""},
      {"a directory that lost brum.ini", true, broken.string() + "\n", 4096, ""},
      {"a buffer the directory does not fit", true, game.string() + "\n", 8, ""},
  };
  for (const Case& c : cases) {
    // Removes what the row before wrote, or a row without a file would read it.
    fs::remove(w.remembered());
    if (c.file) write_text(w.remembered(), c.text);
    char out[4096] = {};
    // c.size is the size the function is told, not the real one: with 8 the path cannot fit, and a
    // shortened path would be worse than none.
    const int got = tarn::native::install_picker_saved_directory(out, c.size);
    EXPECT_EQ(got, c.want.empty() ? 0 : 1) << c.what;
    if (got) {
      EXPECT_EQ(std::string(out), c.want) << c.what;
    }
  }
}

TEST(SetupPicker, RememberingWritesTheDirectoryAndALineFeedThroughARename) {
  ScreenWorld w;
  zt::CaptureLog log;
  // Null is ignored and leaves no file behind.
  tarn::native::install_picker_remember_directory(nullptr);
  EXPECT_FALSE(fs::exists(w.remembered()));
  tarn::native::install_picker_remember_directory("/first");
  // The second call replaces the first line rather than adding one.
  tarn::native::install_picker_remember_directory("/games/Brum Saga II");
  EXPECT_EQ(zt::read_file(w.remembered()), "/games/Brum Saga II\n");
  EXPECT_EQ(zt::listing(w.config()), "install-path.txt") << "no temporary is left";

  // A directory where the file should be: the rename fails, nothing is lost.
  fs::remove(w.remembered());
  // A file cannot be renamed over a directory, so the last step of saving fails. The entry inside
  // lets the test see that the directory was left alone.
  fs::create_directories(w.remembered() / "inside");
  tarn::native::install_picker_remember_directory("/third");
  EXPECT_NE(log.all().find("install picker: could not remember installation: Is a directory"), std::string::npos)
      << log.all();
  EXPECT_TRUE(fs::exists(w.remembered() / "inside"));
  // The temporary written before the failed rename must have been removed too.
  EXPECT_EQ(zt::listing(w.config()), "install-path.txt");

  // A configuration directory whose file name would reach 4096 bytes.
  w.env().set("XDG_CONFIG_HOME", (w.dir() / std::string(4080, 'c')).string());
  char out[4096];
  EXPECT_EQ(tarn::native::install_picker_saved_directory(out, sizeof out), 0);
  // Nothing is expected of this call except that it returns: a path too long to build must end the
  // save quietly.
  tarn::native::install_picker_remember_directory("/fourth");
}

// One call of the callback. A null list and an empty list are different answers: SDL passes null
// for a failed dialog, status -1, and an empty list when nothing was chosen, status 0.
struct Callback {
  const char* what;
  std::vector<std::string> files;  // empty with null_list: the dialog failed
  bool null_list;
  int status;
};

// The stored path has room for 4095 bytes and its terminator. One byte more gives status 0 and an
// empty selection, not a shortened path.
TEST(SetupPicker, TheDialogCallbackTakesOnePathOfAtMost4095Bytes) {
  const Callback cases[] = {
      {"a failed dialog", {}, true, -1},
      {"an empty list", {}, false, 0},
      {"an empty first path", {""}, false, 0},
      {"4095 bytes", {std::string(4095, 'p')}, false, 1},
      {"4096 bytes", {std::string(4096, 'p')}, false, 0},
      {"the first of two", {"/a", "/b"}, false, 1},
  };
  for (const Callback& c : cases) {
    // The state is shared between rows; without the reset, done would still be 1 from the row
    // before.
    tarn::native::detail::dialog_reset();
    std::vector<const char*> list;
    for (const std::string& f : c.files) list.push_back(f.c_str());
    // SDL ends the list with a null pointer. The other pointers refer to the strings in c.files,
    // which outlive the thread.
    list.push_back(nullptr);
    // SDL's errors are per thread: the callback runs on one of its own.
    std::thread([&] {
      SDL_SetError("the portal went away");
      // The last argument is the filter index; -1 means that no filter was reported.
      tarn::native::detail::file_dialog_callback(nullptr, c.null_list ? nullptr : list.data(), -1);
    }).join();
    // A different error on this thread shows that the callback copied its own thread's text.
    // Asking SDL for it later, from here, would give the wrong one.
    SDL_SetError("the main thread's error");
    const tarn::native::detail::DialogState s = tarn::native::detail::dialog_state();
    // done is set on failure and cancellation as well, so code waiting for an answer does not wait
    // forever.
    EXPECT_EQ(s.done, 1) << c.what;
    EXPECT_EQ(s.status, c.status) << c.what;
    EXPECT_EQ(std::string(s.selected), c.status == 1 ? c.files[0] : "") << c.what;
    EXPECT_EQ(std::string(s.error), c.null_list ? "the portal went away" : "") << c.what;
  }
}

TEST(SetupPicker, TheDialogAnswersThroughZenity) {
  ScreenWorld w;
  ASSERT_TRUE(SDL_Init(SDL_INIT_VIDEO)) << SDL_GetError();
  // Each browse call below takes the next answer, so the order of the calls must match this list.
  w.answer({"/picked/Brum2.exe", "CANCEL", "FAIL", "/a/path/longer/than/sixteen"});
  char out[4096];
  EXPECT_EQ(tarn::native::install_picker_browse(out, sizeof out), 1);
  EXPECT_STREQ(out, "/picked/Brum2.exe");
  // Cancelling is 0 and a failure is -1, so a caller can stay silent about the first and report
  // the second.
  EXPECT_EQ(tarn::native::install_picker_browse(out, sizeof out), 0);
  EXPECT_EQ(tarn::native::install_picker_browse(out, sizeof out), -1);
  EXPECT_STREQ(tarn::native::detail::dialog_state().error, "Could not run zenity: exit code 2");
  // The fourth answer has 27 characters and cannot fit 16 bytes. That is reported as a failure
  // with its own text, because 0 would look like a cancelled dialog.
  char small[16];
  EXPECT_EQ(tarn::native::install_picker_browse(small, sizeof small), -1);
  EXPECT_STREQ(tarn::native::detail::dialog_state().error, "the chosen path does not fit 16 bytes");
  // Four calls, four runs: the size of the buffer is no reason to skip the dialog.
  EXPECT_EQ(w.dialog_runs(), 4);
  const std::string args = w.dialog_log();
  // SDL writes the last as "*.*".
  for (const char* filter :
       {"--file-filter=Brum Saga II executable | *.exe", "--file-filter=ZIP archive | *.zip", "--file-filter=All files | *"}) {
    EXPECT_NE(args.find(filter), std::string::npos) << filter << "\n" << args;
  }
  // Only one path is wanted, so zenity must not be asked for several.
  EXPECT_EQ(args.find("--multiple"), std::string::npos);
  SDL_Quit();
}

}  // namespace
