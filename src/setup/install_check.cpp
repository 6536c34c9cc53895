// The installation check: Brum2.exe must be an i386 PE32 image with the
// other guest modules beside it and the sample content files below it. Names
// compare ignoring ASCII case, since the installation may come from a file
// system that does not keep it. Each directory is listed once per check.
#include <dirent.h>
#include <strings.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "install_internal.hpp"
#include "tarn/native/modules.h"
#include "tarn/setup/install.h"

// Each name becomes one array initialiser. The bounds are separate constants: too many names fail
// to compile, while too few leave null pointers at the end, which the loops in
// install_validate_executable would use as strings.
#define TARN_INSTALL_NAME(name) name,
const char* const tarn_install_required_images[kInstallRequiredImages] = {TARN_GUEST_MODULES(TARN_INSTALL_NAME)};
const char* const tarn_install_required_content[kInstallRequiredContent] = {TARN_INSTALL_CONTENT(TARN_INSTALL_NAME)};
#undef TARN_INSTALL_NAME

namespace tarn::native {

namespace detail {

// Cuts the text to size - 1 characters and still terminates it; a null buffer or a size of 0
// writes nothing.
void put_text(char* out, unsigned size, const std::string& text) {
  if (out && size) std::snprintf(out, size, "%s", text.c_str());
}

// The 0 is the failure result of the checks, so a caller can store its sentence and leave in one
// return statement.
int fail(char* error, unsigned size, const std::string& sentence) {
  put_text(error, size, sentence);
  return 0;
}

}  // namespace detail

namespace {

using detail::fail;
using detail::put_text;

constexpr char kExecutable[] = "Brum2.exe";

// The root already ends in a slash: "/" and "a" give "/a", "/games" and "a" give "/games/a".
std::string join(const std::string& dir, const std::string& name) {
  return dir == "/" ? "/" + name : dir + "/" + name;
}

// One directory's entries as its listing gives them.
struct Listing {
  // An unreadable directory has no items, so names sought in it come out as missing; a failed one
  // makes both finders return an error.
  enum State { listed, unreadable, failed } state = listed;
  struct Item {
    std::string name;
    unsigned char type;
  };
  std::vector<Item> items;
};

// The listings of one check; a directory that may not be read lists empty.
class Listings {
 public:
  // Paths are compared as text, so two spellings of one directory are listed separately. The
  // reference stays valid while later directories are added, because a deque does not move its
  // elements when it grows at the end.
  const Listing& of(const std::string& dir) {
    for (const auto& [path, listing] : cache_) {
      if (path == dir) return listing;
    }
    // Failures are cached too: a directory that could not be listed is not tried again within the
    // same check.
    cache_.emplace_back(dir, read(dir));
    return cache_.back().second;
  }

 private:
  static Listing read(const std::string& dir) {
    Listing l;
    DIR* d = opendir(dir.c_str());
    if (!d) {
      l.state = errno == EACCES ? Listing::unreadable : Listing::failed;
      return l;
    }
    for (;;) {
      // readdir returns null both at the end and on an error, and only errno tells them apart, so
      // it is cleared before each call.
      errno = 0;
      dirent* e = readdir(d);
      if (!e) {
        if (errno != 0) l.state = Listing::failed;
        break;
      }
      if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
      l.items.push_back({e->d_name, e->d_type});
    }
    closedir(d);
    return l;
  }

  std::deque<std::pair<std::string, Listing>> cache_;
};

enum class Found { present, missing, error };

// A regular file named name directly in dir; an entry listed as a link or
// with no type is resolved, and a failed resolution is an error.
Found find_image(Listings& listings, const std::string& dir, const char* name) {
  const Listing& l = listings.of(dir);
  if (l.state == Listing::failed) return Found::error;
  for (const Listing::Item& item : l.items) {
    if (strcasecmp(item.name.c_str(), name) != 0) continue;
    if (item.type == DT_REG) return Found::present;
    // A directory or other non-file of the right name does not end the search, since a
    // case-sensitive file system may hold another entry that differs only in case.
    if (item.type != DT_LNK && item.type != DT_UNKNOWN) continue;
    struct stat st {};
    // stat follows links, so a link to a regular file counts as present and a dangling one gives
    // an error, not missing.
    if (stat(join(dir, item.name).c_str(), &st) != 0) return Found::error;
    if (S_ISREG(st.st_mode)) return Found::present;
  }
  return Found::missing;
}

// path resolved one component at a time below dir, each through the first
// listed entry of its name.
Found find_content(Listings& listings, const std::string& dir, std::string_view path) {
  std::string current = dir;
  // The <= gives an empty path or a trailing slash one more, empty component, which is refused
  // below. "a/b" yields "a" with at = 2, then "b" with at = 4, which ends the loop; "a/" comes
  // back with at = 2 and is missing.
  for (std::size_t at = 0; at <= path.size();) {
    std::size_t slash = path.find('/', at);
    if (slash == std::string_view::npos) slash = path.size();
    std::string component(path.substr(at, slash - at));
    at = slash + 1;
    if (component.empty() || component == "." || component == "..") return Found::missing;
    const Listing& l = listings.of(current);
    if (l.state == Listing::failed) return Found::error;
    const Listing::Item* hit = nullptr;
    for (const Listing::Item& item : l.items) {
      if (strcasecmp(item.name.c_str(), component.c_str()) == 0) {
        // There is no backtracking: if "Data" and "data" both exist, only the one listed first is
        // followed, even when the file lies below the other.
        hit = &item;
        break;
      }
    }
    if (!hit) return Found::missing;
    // Continues with the spelling found on disk, because the next opendir may be case-sensitive.
    // If this entry is a plain file and more components follow, listing it fails and the result is
    // an error.
    current = join(current, hit->name);
  }
  struct stat st {};
  if (stat(current.c_str(), &st) != 0) return Found::error;
  return S_ISREG(st.st_mode) ? Found::present : Found::missing;
}

std::uint16_t u16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }
// Little-endian whatever the host: bytes 50 45 00 00 give 0x00004550. The upper half is widened to
// unsigned before the shift, which could otherwise overflow a signed int.
std::uint32_t u32(const unsigned char* p) { return u16(p) | static_cast<std::uint32_t>(u16(p + 2)) << 16; }

int pe32_check(std::FILE* f, char* error, unsigned size) {
  unsigned char dos[64];
  // Stays -1 when the seek fails, so that case is refused by the size test as well.
  long file_size = -1;
  if (std::fseek(f, 0, SEEK_END) == 0) file_size = std::ftell(f);
  if (file_size < 64 || std::fseek(f, 0, SEEK_SET) != 0 || std::fread(dos, 1, 64, f) != 64)
    return fail(error, size, "Executable is too small for a DOS header.");
  if (dos[0] != 'M' || dos[1] != 'Z') return fail(error, size, "Executable has no DOS signature.");
  // The header offset comes from the file and may be any 32-bit value. In 64 bits e + 24 cannot
  // wrap; in 32 bits 0xFFFFFFF0 + 24 would become 8 and pass the bounds test.
  const std::uint64_t e = u32(dos + 0x3C);
  const auto end = static_cast<std::uint64_t>(file_size);
  unsigned char pe[24];
  // The bounds test comes first, so the offset is known to lie within the file, and therefore to
  // fit a long, before the cast. The 24 bytes are the 4-byte signature and the 20-byte file
  // header.
  if (e + 24 > end || !read_at(f, static_cast<long>(e), pe, sizeof pe))
    return fail(error, size, "Executable has no PE header.");
  if (u32(pe) != 0x00004550) return fail(error, size, "Executable has no PE signature.");
  if (u16(pe + 4) != 0x014C) return fail(error, size, "Executable is not an x86 PE image.");
  const std::uint16_t optional_size = u16(pe + 20);
  unsigned char magic[2];
  // The whole optional header must lie inside the file, although only its first two bytes, the
  // magic, are read.
  if (optional_size < 2 || e + 24 + optional_size > end || !read_at(f, static_cast<long>(e + 24), magic, 2))
    return fail(error, size, "Executable has an incomplete PE32 header.");
  // 64-bit images carry 0x020B here and are refused.
  if (u16(magic) != 0x010B) return fail(error, size, "Executable is not a PE32 image.");
  return 1;
}

}  // namespace

// Seeks from the start of the file, so earlier reads do not matter; a short read counts as
// failure.
int read_at(std::FILE* file, long offset, void* buffer, std::size_t length) {
  return std::fseek(file, offset, SEEK_SET) == 0 && std::fread(buffer, 1, length, file) == length;
}

int pe32_validate_file(const char* path, char* error, unsigned error_size) {
  put_text(error, error_size, "");
  if (!path || !*path) return fail(error, error_size, "Executable path is empty.");
  std::FILE* f = std::fopen(path, "rb");
  if (!f) return fail(error, error_size, "Executable cannot be opened.");
  int ok = pe32_check(f, error, error_size);
  std::fclose(f);
  return ok;
}

// Runs from cheap to costly: path, file name, PE header, then the directory listings. The first
// failure ends the check with its sentence; on success the error text is left empty.
int install_validate_executable(const char* path, char* error, unsigned error_size) {
  put_text(error, error_size, "");
  if (!path || !*path) return fail(error, error_size, "No Brum2.exe was selected.");
  struct stat st {};
  // stat follows a link, but the name test and the directory below use the path as given, so the
  // other files are sought beside the link, not beside its target.
  if (stat(path, &st) != 0 || !S_ISREG(st.st_mode)) return fail(error, error_size, "Cannot read the selected Brum2.exe.");
  const std::string whole = path;
  const std::size_t slash = whole.rfind('/');
  const std::string name = slash == std::string::npos ? whole : whole.substr(slash + 1);
  if (strcasecmp(name.c_str(), kExecutable) != 0) return fail(error, error_size, "That file is not Brum2.exe.");
  char pe_error[160];
  if (!pe32_validate_file(path, pe_error, sizeof pe_error)) return fail(error, error_size, pe_error);

  // "Brum2.exe" gives ".", "/Brum2.exe" gives "/" and "/games/Brum2.exe" gives "/games". Without
  // the middle case the root would become an empty path.
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : whole.substr(0, slash);
  // Local to the call, so a repeated check sees the disk as it is then.
  Listings listings;
  for (const char* image : tarn_install_required_images) {
    switch (find_image(listings, dir, image)) {
      case Found::present: break;
      case Found::missing:
        return fail(error, error_size, std::string("Install is incomplete: missing ") + image + " beside Brum2.exe.");
      case Found::error: return fail(error, error_size, "Cannot inspect the directory beside Brum2.exe.");
    }
  }
  for (const char* content : tarn_install_required_content) {
    switch (find_content(listings, dir, content)) {
      case Found::present: break;
      case Found::missing:
        return fail(error, error_size, std::string("Install is incomplete: missing game file ") + content + ".");
      case Found::error:
        return fail(error, error_size, std::string("Cannot inspect the selected game content: ") + content + ".");
    }
  }
  return 1;
}

}  // namespace tarn::native
