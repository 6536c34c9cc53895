// Writes the setup tests' archives from a stand-in installation: game.zip
// holds the installation in the folder Game/, incomplete.zip the same without
// libOZGfx.dll, and each bad-*.zip breaks one rule the ZIP reader enforces.
//
//   ziz_setup_zip_forge OUT_DIR INSTALLATION_DIR
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "ziz_testing/temp_dir.hpp"
#include "ziz_testing/zip_forge.hpp"

namespace {

namespace fs = std::filesystem;
using zip_forge::Archive;
using zip_forge::bytes;

// Marked noreturn because entry() ends with this call and has no value to return after it.
[[noreturn]] void fail(const std::string& why) {
  std::fprintf(stderr, "ziz_setup_zip_forge: %s\n", why.c_str());
  std::exit(1);
}

// Returns a reference into a.entries, so it must not be kept across anything that adds or removes
// entries. Names are compared exactly, including case.
zip_forge::Entry& entry(Archive& a, const std::string& name) {
  for (zip_forge::Entry& e : a.entries) {
    if (e.name == name) return e;
  }
  fail("the installation has no " + name);
}

void write(const fs::path& dir, const std::string& name, const zip_forge::Bytes& archive) {
  ziz::testing::write_file(dir / name, archive);
  if (!fs::exists(dir / name)) fail("cannot write " + (dir / name).string());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) fail("usage: OUT_DIR INSTALLATION_DIR");
  const fs::path out = argv[1], installation = argv[2];
  fs::create_directories(out);
  const Archive whole = zip_forge::from_directory(installation, "Game/");
  const zip_forge::Bytes built = zip_forge::build(whole);
  write(out, "game.zip", built);

  // Each variant except the one with many entries starts from its own copy of the whole
  // installation, so one change does not carry over to the next.
  Archive parent = whole;
  parent.entries.push_back({.name = "../x", .data = bytes("escaped")});
  write(out, "bad-parent.zip", zip_forge::build(parent));
  Archive absolute = whole;
  absolute.entries.push_back({.name = "/x", .data = bytes("escaped")});
  write(out, "bad-absolute.zip", zip_forge::build(absolute));
  // A ZIP keeps its central directory at the end, so the first half of the file has lost it.
  write(out, "bad-cut.zip", zip_forge::Bytes(built.begin(), built.begin() + built.size() / 2));
  Archive large = whole;
  // The declared size is 256 MiB plus one byte, while the data is a single byte, which keeps the
  // file small.
  large.entries.push_back({.name = "Game/large.bin", .data = bytes("x"), .expanded_size = 268435457});
  write(out, "bad-entry-size.zip", zip_forge::build(large));
  Archive many;
  many.entries.push_back({.name = "Game/Brum2.exe", .data = bytes("MZ")});
  // The executable plus 20000 small files makes 20001 entries.
  for (int i = 1; i < 20001; ++i) many.entries.push_back({.name = "e/" + std::to_string(i), .data = bytes("x")});
  write(out, "bad-entries.zip", zip_forge::build(many));
  Archive two = whole;
  // The second executable differs in folder and letter case, so finding both takes a comparison
  // that ignores case.
  two.entries.push_back({.name = "Copy/brum2.exe", .data = entry(two, "Game/Brum2.exe").data});
  write(out, "bad-two-executables.zip", zip_forge::build(two));
  Archive incomplete = whole;
  std::erase_if(incomplete.entries, [](const zip_forge::Entry& e) { return e.name == "Game/libOZGfx.dll"; });
  write(out, "incomplete.zip", zip_forge::build(incomplete));
  Archive crc = whole;
  // Flipping the lowest bit of the right checksum guarantees a mismatch while the data itself
  // stays intact.
  entry(crc, "Game/Brum2.exe").crc32 = zip_forge::crc(entry(crc, "Game/Brum2.exe").data) ^ 1;
  write(out, "bad-crc.zip", zip_forge::build(crc));
  return 0;
}
