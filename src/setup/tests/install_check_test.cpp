// The installation check on copies of the setup-game stand-in, each changed
// in one way.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>

#include "tarn/setup/install.h"
#include "ziz_testing/pe32.hpp"
#include "ziz_testing/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace zt = ziz::testing;
using tarn::native::install_validate_executable;

// Runs install_validate_executable on a fresh copy of the game tree and compares its sentence with
// the expected one. A change to the copy goes through a plain file operation or through patch,
// which edits the bytes of the executable at offsets taken from its headers; verdict then asks for
// the result and turns it into a string. One test walks a table of changes, one takes away each
// required file in turn, and the last covers empty paths and buffers too short for a sentence. The
// shared tree behind kGame is only read, so changes belong in a copy.
const fs::path kGame = fs::path(ZIZ_INSTALLATIONS) / "setup-game";

// The verdict on dir/exe: "" when accepted, else the sentence.
std::string verdict(const fs::path& exe) {
  // Starts non-empty, so an acceptance that forgot to clear the buffer would come back as "stale"
  // and fail the comparison with "".
  char error[512] = "stale";
  int ok = install_validate_executable(exe.c_str(), error, sizeof error);
  // The return value and the text must agree: 1 goes with an empty sentence, 0 with a non-empty
  // one. A caller may therefore test either.
  EXPECT_EQ(ok == 1, error[0] == 0) << exe << ": " << error;
  // No buffer: the same result.
  EXPECT_EQ(install_validate_executable(exe.c_str(), nullptr, 0), ok) << exe;
  // A null buffer with a non-zero size must be treated as no buffer, not written through.
  EXPECT_EQ(install_validate_executable(exe.c_str(), nullptr, 512), ok) << exe;
  return error;
}

// The copy lives inside dir and goes with it, so the TempDir must outlive the use of the returned
// path.
fs::path copy_game(const zt::TempDir& dir) {
  fs::path game = dir / "game";
  fs::copy(kGame, game, fs::copy_options::recursive);
  return game;
}

// Reads the whole file, finds its header offsets, lets change edit the bytes and writes them back.
// The offsets are taken before the edit, so the file must still be a well-formed PE32 at that
// point: one patch per copy when the patch breaks the headers. A failed ASSERT_TRUE leaves only
// this function; the caller goes on with the file as it was.
void patch(const fs::path& file, const std::function<void(zt::Bytes&, const zt::Pe32Offsets&)>& change) {
  zt::Bytes b = zt::read_bytes(file.string());
  zt::Pe32Offsets o;
  ASSERT_TRUE(zt::pe32_offsets(b, &o)) << file;
  change(b, o);
  ASSERT_TRUE(zt::write_bytes(file.string(), b));
}

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Renames every entry below dir, deepest first.
void rename_all(const fs::path& dir, std::string (*name)(std::string)) {
  // The paths are gathered first, because renaming entries while the iterator walks them could
  // make it skip or repeat some.
  std::vector<fs::path> all;
  for (const auto& e : fs::recursive_directory_iterator(dir)) all.push_back(e.path());
  // A directory's path is a prefix of the paths below it and sorts before them, so descending
  // order puts "Actors/x" ahead of "Actors". Renaming the parent first would make the gathered
  // child paths stale.
  std::sort(all.rbegin(), all.rend());
  for (const fs::path& p : all) fs::rename(p, p.parent_path() / name(p.filename().string()));
}

// One row: change edits the copy, then exe is looked up in it and must give sentence. Rows that
// leave exe out select Brum2.exe.
struct Case {
  const char* what;
  std::function<void(const fs::path& game)> change;
  std::string sentence;  // "" accepts
  const char* exe = "Brum2.exe";
};

TEST(InstallCheck, StandInChangedOneWayAtATime) {
  auto omit_all_but = [](std::initializer_list<const char*> keep) {
    return [keep](const fs::path& game) {
      for (const auto& e : fs::directory_iterator(game)) {
        std::string n = e.path().filename().string();
        if (std::none_of(keep.begin(), keep.end(), [&](const char* k) { return n == k; })) fs::remove_all(e.path());
      }
    };
  };
  // Turns an edit of bytes and offsets into a change of the directory, so header cases fit the
  // same table as file cases.
  auto pe = [](std::function<void(zt::Bytes&, const zt::Pe32Offsets&)> change) {
    return [change](const fs::path& game) { patch(game / "Brum2.exe", change); };
  };
  // The header rows sit just past a limit. A DOS header takes 64 bytes, so 63 is one too few; a PE
  // signature and file header take 4 + 20 = 24 bytes, so an offset of size - 23 leaves one too
  // few. SizeOfOptionalHeader is tried both too small, at 1, and reaching past the end of the
  // file, at 0xFFFF. Each edit leaves the earlier checks satisfied, so the sentence shows which
  // check refused.
  const Case cases[] = {
      {"the stand-in as built", [](const fs::path&) {}, ""},
      {"names in other cases: DLLs upper, content lower, the executable brum2.EXE",
       [](const fs::path& game) {
         // A renamed DLL ends in ".DLL" and no longer matches ".dll", so meeting it again during
         // the walk does no harm.
         for (const auto& e : fs::directory_iterator(game)) {
           if (e.is_regular_file() && e.path().extension() == ".dll")
             fs::rename(e.path(), game / upper(e.path().filename().string()));
         }
         fs::rename(game / "Brum2.exe", game / "brum2.EXE");
         for (const auto& e : fs::directory_iterator(game)) {
           if (e.is_directory()) {
             // The contents go first, while e.path() still names the directory; the directory
             // itself is renamed after them.
             rename_all(e.path(), lower);
             fs::rename(e.path(), game / lower(e.path().filename().string()));
           }
         }
       },
       "", "brum2.EXE"},
      {"only Brum2.exe and the first DLL", omit_all_but({"Brum2.exe", "vizEVEreravu.dll"}),
       "Install is incomplete: missing zevIVUrud.dll beside Brum2.exe."},
      {"a DLL that is a directory",
       [](const fs::path& game) {
         // The name exists but is no regular file, and that counts as missing.
         fs::remove(game / "cg.dll");
         fs::create_directory(game / "cg.dll");
       },
       "Install is incomplete: missing cg.dll beside Brum2.exe."},
      {"a DLL reached through a link",
       [](const fs::path& game) {
         // The target of the link is relative to the directory holding the link, so it resolves to
         // game/Actors/cg.real. The link is followed and the file behind it counts.
         fs::rename(game / "cg.dll", game / "Actors/cg.real");
         fs::create_symlink("Actors/cg.real", game / "cg.dll");
       },
       ""},
      {"a dangling link named as a DLL",
       [](const fs::path& game) {
         // The entry is there but its target is not, which is reported as a failed inspection
         // rather than as a missing DLL.
         fs::remove(game / "cg.dll");
         fs::create_symlink("nowhere", game / "cg.dll");
       },
       "Cannot inspect the directory beside Brum2.exe."},
      {"build.ini that is a directory",
       [](const fs::path& game) {
         fs::remove(game / "build.ini");
         fs::create_directory(game / "build.ini");
       },
       "Install is incomplete: missing game file build.ini."},
      {"a file where a directory is needed",
       [](const fs::path& game) {
         // With a plain file in place of Actors, looking up a path below it fails with an error
         // other than "not found", so the sentence names the content file that could not be
         // inspected.
         fs::remove_all(game / "Actors");
         zt::write_file(game / "Actors", {});
       },
       "Cannot inspect the selected game content: Actors/0000.OZB."},
      {"a content file behind a dangling link",
       [](const fs::path& game) {
         fs::remove(game / "brum.ini");
         fs::create_symlink("nowhere", game / "brum.ini");
       },
       "Cannot inspect the selected game content: brum.ini."},
      {"another file name", [](const fs::path& game) { fs::copy(game / "Brum2.exe", game / "Game.exe"); },
       "That file is not Brum2.exe.", "Game.exe"},
      {"no such file", [](const fs::path&) {}, "Cannot read the selected Brum2.exe.", "Brum3.exe"},
      {"a directory named Brum2.exe",
       [](const fs::path& game) {
         fs::remove(game / "Brum2.exe");
         fs::create_directory(game / "Brum2.exe");
       },
       "Cannot read the selected Brum2.exe."},
      {"63 bytes", [](const fs::path& game) { fs::resize_file(game / "Brum2.exe", 63); },
       "Executable is too small for a DOS header."},
      {"no MZ", pe([](zt::Bytes& b, auto&) { b[0] = 'Z'; }), "Executable has no DOS signature."},
      {"new header past the end", pe([](zt::Bytes& b, auto&) { zt::put_u32(b, 0x3C, std::uint32_t(b.size()) - 23); }),
       "Executable has no PE header."},
      {"no PE signature", pe([](zt::Bytes& b, auto& o) { b[o.pe + 1] = 'X'; }), "Executable has no PE signature."},
      {"a 64-bit image", pe([](zt::Bytes& b, auto& o) { zt::put_u16(b, o.file_header, 0x8664); }),
       "Executable is not an x86 PE image."},
      {"SizeOfOptionalHeader 1",
       pe([](zt::Bytes& b, auto& o) { zt::put_u16(b, o.file_header + zt::pe32::kSizeOfOptionalHeader, 1); }),
       "Executable has an incomplete PE32 header."},
      {"optional header past the end",
       pe([](zt::Bytes& b, auto& o) { zt::put_u16(b, o.file_header + zt::pe32::kSizeOfOptionalHeader, 0xFFFF); }),
       "Executable has an incomplete PE32 header."},
      {"a PE32+ magic", pe([](zt::Bytes& b, auto& o) { zt::put_u16(b, o.optional + zt::pe32::kMagic, 0x20B); }),
       "Executable is not a PE32 image."},
  };
  // Each row gets its own directory and copy, so a change cannot reach the next row.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    zt::TempDir dir;
    fs::path game = copy_game(dir);
    c.change(game);
    EXPECT_EQ(verdict(game / c.exe), c.sentence);
  }
}

TEST(InstallCheck, EachRequiredFileMissingInTurn) {
  zt::TempDir dir;
  fs::path game = copy_game(dir);
  for (const char* image : tarn_install_required_images) {
    // The executable is the file being selected; without it the check would stop at another
    // sentence.
    if (std::strcmp(image, "Brum2.exe") == 0) continue;
    // Moving the file aside and back keeps exactly one file missing per round and saves copying
    // the tree each time. The name "aside" is free again after the second rename.
    fs::rename(game / image, dir / "aside");
    EXPECT_EQ(verdict(game / "Brum2.exe"), std::string("Install is incomplete: missing ") + image + " beside Brum2.exe.");
    fs::rename(dir / "aside", game / image);
  }
  for (const char* content : tarn_install_required_content) {
    fs::rename(game / content, dir / "aside");
    EXPECT_EQ(verdict(game / "Brum2.exe"), std::string("Install is incomplete: missing game file ") + content + ".");
    fs::rename(dir / "aside", game / content);
  }
  // Acceptance at the end shows that the files were put back and that the refusals came from the
  // missing file alone.
  EXPECT_EQ(verdict(game / "Brum2.exe"), "");
}

TEST(InstallCheck, EmptyPathsAndShortBuffers) {
  char error[64];
  // A fill of 'x' shows which bytes a call wrote.
  std::memset(error, 'x', sizeof error);
  EXPECT_EQ(install_validate_executable(nullptr, error, sizeof error), 0);
  EXPECT_STREQ(error, "No Brum2.exe was selected.");
  EXPECT_EQ(install_validate_executable("", error, sizeof error), 0);
  EXPECT_STREQ(error, "No Brum2.exe was selected.");
  // The PE check called directly has its own sentences for an empty path and a file that does not
  // open.
  EXPECT_EQ(tarn::native::pe32_validate_file("", error, sizeof error), 0);
  EXPECT_STREQ(error, "Executable path is empty.");
  EXPECT_EQ(tarn::native::pe32_validate_file("/nonexistent/Brum2.exe", error, sizeof error), 0);
  EXPECT_STREQ(error, "Executable cannot be opened.");

  // A sentence is cut to the buffer; a size of 0 writes nothing.
  zt::TempDir dir;
  fs::path game = copy_game(dir);
  // Without cg.dll the sentence begins "Install is incomplete", longer than the short sizes passed
  // below.
  fs::remove(game / "cg.dll");
  std::memset(error, 'x', sizeof error);
  // One byte has room for the terminator only.
  EXPECT_EQ(install_validate_executable((game / "Brum2.exe").c_str(), error, 1), 0);
  EXPECT_EQ(error[0], 0);
  EXPECT_EQ(error[1], 'x');
  // Five bytes hold four characters and the terminator, "Inst"; error[5] lies past the given size
  // and must stay 'x'.
  EXPECT_EQ(install_validate_executable((game / "Brum2.exe").c_str(), error, 5), 0);
  EXPECT_STREQ(error, "Inst");
  EXPECT_EQ(error[5], 'x');
  std::memset(error, 'x', sizeof error);
  EXPECT_EQ(install_validate_executable((game / "Brum2.exe").c_str(), error, 0), 0);
  EXPECT_EQ(error[0], 'x');
  // Acceptance clears the buffer too: error[0] was 'x' until this call.
  EXPECT_EQ(install_validate_executable((kGame / "Brum2.exe").c_str(), error, 5), 1);
  EXPECT_EQ(error[0], 0);
}

}  // namespace
