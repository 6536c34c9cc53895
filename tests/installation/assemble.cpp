// Assembles one stand-in installation directory from built guest images.
// Every guest module the host maps gets its file, copied from the image
// given for its name, else (a DLL) from the image given for "*.dll"; with
// --content the game's content files follow, each a line of text; then
// files are left out or damaged as the variant asks.
//
//   ziz_installation_assemble DIR STAMP [NAME=IMAGE]... [--content] [--omit NAME]... [--edit NAME=OP]...
//
// OP is one of
//   truncate:N       keep the first N bytes
//   magic:V          the optional header's magic becomes V
//   raw-past-end:I   section I's raw data starts at the end of the file
//   image-size:V     SizeOfImage becomes V
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "tarn/native/modules.h"
#include "tarn/setup/install.h"
#include "ziz_testing/pe32.hpp"

namespace {

namespace fs = std::filesystem;
namespace zt = ziz::testing;

#define ZIZ_FILE_NAME(name) name,
const std::vector<std::string> kModules = {TARN_GUEST_MODULES(ZIZ_FILE_NAME)};
const std::vector<std::string> kContent = {TARN_INSTALL_CONTENT(ZIZ_FILE_NAME)};
#undef ZIZ_FILE_NAME
const std::string kAnyDll = "*.dll";

[[noreturn]] void fail(const std::string& why) {
  std::fprintf(stderr, "ziz_installation_assemble: %s\n", why.c_str());
  std::exit(1);
}

bool is_dll(const std::string& name) { return name.size() > 4 && name.compare(name.size() - 4, 4, ".dll") == 0; }

bool listed(const std::vector<std::string>& names, const std::string& name) {
  for (const std::string& n : names) {
    if (n == name) return true;
  }
  return false;
}

void check_module(const std::string& name, bool any_dll_allowed) {
  if ((any_dll_allowed && name == kAnyDll) || listed(kModules, name)) return;
  fail("'" + name + "' is not one of the guest modules (names are case-exact)");
}

std::pair<std::string, std::string> split(const std::string& text, char at) {
  std::size_t i = text.find(at);
  if (i == std::string::npos || i == 0) fail("expected NAME" + std::string(1, at) + "VALUE, got '" + text + "'");
  return {text.substr(0, i), text.substr(i + 1)};
}

std::uint32_t number(const std::string& text) {
  char* end = nullptr;
  unsigned long v = std::strtoul(text.c_str(), &end, 0);
  if (text.empty() || *end) fail("'" + text + "' is not a number");
  return static_cast<std::uint32_t>(v);
}

void edit(zt::Bytes& file, const std::string& name, const std::string& op) {
  auto [what, value] = split(op, ':');
  if (what == "truncate") {
    std::uint32_t n = number(value);
    if (n > file.size()) fail(name + " is shorter than " + value + " bytes");
    file.resize(n);
    return;
  }
  zt::Pe32Offsets o;
  if (!zt::pe32_offsets(file, &o)) fail(name + " has no PE headers to edit");
  if (what == "magic") {
    zt::put_u16(file, o.optional + zt::pe32::kMagic, number(value));
  } else if (what == "image-size") {
    zt::put_u32(file, o.optional + zt::pe32::kSizeOfImage, number(value));
  } else if (what == "raw-past-end") {
    std::uint32_t i = number(value);
    if (i >= o.sections) fail(name + " has no section " + value);
    zt::put_u32(file, o.section(i) + zt::pe32::kSectionRawPointer, static_cast<std::uint32_t>(file.size()));
  } else {
    fail("unknown edit '" + op + "'");
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) fail("usage: DIR STAMP [NAME=IMAGE]... [--content] [--omit NAME]... [--edit NAME=OP]...");
  fs::path dir = argv[1];
  std::map<std::string, std::string> images;
  std::set<std::string> omit;
  std::multimap<std::string, std::string> edits;
  bool content = false;
  for (int i = 3; i < argc; ++i) content = content || std::string(argv[i]) == "--content";
  for (int i = 3; i < argc; ++i) {
    std::string arg = argv[i];
    if ((arg == "--omit" || arg == "--edit") && i + 1 == argc) fail(arg + " needs a value");
    if (arg == "--content") continue;
    if (arg == "--omit") {
      std::string name = argv[++i];
      if (!content || !listed(kContent, name)) check_module(name, false);
      omit.insert(name);
    } else if (arg == "--edit") {
      auto [name, op] = split(argv[++i], '=');
      check_module(name, false);
      edits.emplace(name, op);
    } else {
      auto [name, image] = split(arg, '=');
      check_module(name, true);
      images[name] = image;
    }
  }

  std::error_code ec;
  fs::remove_all(dir, ec);
  fs::create_directories(dir);
  for (const std::string& m : kModules) {
    if (omit.count(m)) continue;
    auto it = images.find(m);
    if (it == images.end() && is_dll(m)) it = images.find(kAnyDll);
    if (it == images.end()) fail("no image is given for " + m);
    zt::Bytes file = zt::read_bytes(it->second);
    if (file.empty()) fail("cannot read " + it->second);
    auto [first, last] = edits.equal_range(m);
    for (auto e = first; e != last; ++e) edit(file, m, e->second);
    if (!zt::write_bytes((dir / m).string(), file)) fail("cannot write " + (dir / m).string());
  }
  for (const std::string& c : content ? kContent : std::vector<std::string>{}) {
    if (omit.count(c)) continue;
    fs::create_directories((dir / c).parent_path());
    std::string line = "stand-in game file " + c + "\n";
    if (!zt::write_bytes((dir / c).string(), zt::Bytes(line.begin(), line.end()))) fail("cannot write " + c);
  }
  std::ofstream(argv[2]) << "assembled\n";
  return 0;
}
