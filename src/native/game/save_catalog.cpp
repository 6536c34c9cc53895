// The save folder and its names, the catalogue scans, and the atomic
// publication of an autosave file. The host only ever stats the game's
// manual saves; it writes nothing but autosave0-4.save and its temporaries.
#include "tarn/native/save_catalog.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "pellum/atomic_file.hpp"
#include "tarn/native/guest_paths.h"
#include "tarn/native/save_dir.h"

namespace tarn::save {
namespace {

// Finds the newest save or the autosaves in a folder and replaces one autosave through a temporary
// file. Both catalogue queries go through scan, which filters names with family_of, stats each
// match and hands it to a lambda that keeps its own copy. Those copies reach the caller only after
// the scan has succeeded, so a failure leaves the output untouched. save_catalog_next_autosave
// picks the name to write and autosave_storage_publish takes that name. Failures in the scans and
// in publishing are reported through errno.
constexpr std::size_t kFolderBytes = 1200;
// A 14-character name and its NUL need 15 bytes, so 16 hold either family.
constexpr std::size_t kLeafBytes = 16;
constexpr std::int64_t kNsPerSecond = 1000000000;

struct SaveFamily {
  const char* prefix;
  char last_digit;
  bool autosave;
};
// last_digit is inclusive: saveslot0 to saveslot9 and autosave0 to autosave4 are accepted,
// autosave5 is not.
constexpr SaveFamily kFamilies[] = {{"saveslot", '9', false}, {"autosave", '4', true}};

// The family of a save name: exactly the prefix, one digit in range and
// ".save"; null for every other name.
const SaveFamily* family_of(const char* name) {
  for (const SaveFamily& f : kFamilies) {
    std::size_t n = std::strlen(f.prefix);
    // The prefix test comes first because a match proves that name has at least n characters,
    // which makes name[n] and the text after it readable.
    if (std::strncmp(name, f.prefix, n) == 0 && name[n] >= '0' && name[n] <= f.last_digit &&
        std::strcmp(name + n + 1, ".save") == 0) {
      return &f;
    }
  }
  return nullptr;
}

// Equal times are settled by the greater name, so the result does not depend on the order in which
// readdir lists the files. With the same time, saveslot0.save beats autosave4.save because 's'
// sorts after 'a'.
bool newer(std::int64_t time, const char* leaf, const SaveCandidate& than) {
  return time > than.mtime_ns || (time == than.mtime_ns && std::strcmp(leaf, than.leaf) > 0);
}

bool time_ns(const struct timespec& t, std::int64_t* out) {
  // Nanoseconds outside 0 to 999999999 are refused, and so is a sum that does not fit in 64 bits.
  // For 2 s and 5 ns the result is 2000000005.
  if (t.tv_nsec < 0 || t.tv_nsec > kNsPerSecond - 1) return false;
  return !__builtin_mul_overflow(static_cast<std::int64_t>(t.tv_sec), kNsPerSecond, out) &&
         !__builtin_add_overflow(*out, static_cast<std::int64_t>(t.tv_nsec), out);
}

// Calls seen(leaf, time, autosave) for every regular file with a save name;
// 0 when the folder was read to its end (or does not exist), -1 with errno.
template <typename Seen>
int scan(const char* folder, Seen seen) {
  if (!folder || !*folder) {
    errno = EINVAL;
    return -1;
  }
  DIR* d = opendir(folder);
  if (!d) return errno == ENOENT ? 0 : -1;
  int failure = 0;
  for (;;) {
    // readdir returns null both at the end and on an error; only errno tells them apart, so it
    // must be cleared before each call.
    errno = 0;
    const dirent* e = readdir(d);
    if (!e) {
      failure = errno;
      break;
    }
    const SaveFamily* f = family_of(e->d_name);
    if (!f) continue;
    struct stat st {};
    // Links are not followed, so a symbolic link with a save name fails the regular-file test
    // below instead of standing for its target.
    if (fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      // Removed since readdir listed it: it is simply not there.
      if (errno == ENOENT) continue;
      failure = errno;
      break;
    }
    if (!S_ISREG(st.st_mode)) continue;
    std::int64_t t = 0;
    // A time that cannot be expressed ends the scan with an error, since leaving the file out
    // could make an older save look like the latest.
    if (!time_ns(st.st_mtim, &t)) {
      failure = EOVERFLOW;
      break;
    }
    // d_name may be overwritten by the next readdir, so the callback has to copy the name if it
    // keeps it.
    seen(e->d_name, t, f->autosave);
  }
  // The first failure wins: a closedir error is reported only when the reading itself succeeded.
  if (closedir(d) != 0 && failure == 0) failure = errno ? errno : EIO;
  if (failure == 0) return 0;
  errno = failure;
  return -1;
}

// Save names are 14 characters long.
void candidate(SaveCandidate* out, const char* leaf, std::int64_t time) {
  std::memcpy(out->leaf, leaf, std::strlen(leaf) + 1);
  out->mtime_ns = time;
}

ssize_t plain_write(int fd, const void* data, std::size_t size) { return write(fd, data, size); }

// Every write of write_whole goes through this pointer, so autosave_storage_set_write can replace
// it.
AutosaveWrite g_write = plain_write;
unsigned long g_temp_sequence = 0;

// The whole buffer, retrying interrupted writes and continuing short ones;
// a write of nothing is a failure.
bool write_whole(int fd, const void* data, std::size_t size) {
  const auto* at = static_cast<const std::uint8_t*>(data);
  while (size > 0) {
    ssize_t n = g_write(fd, at, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      return false;
    }
    at += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Turns the step just completed into a failure with EIO when the requested fault names that point,
// so the cleanup path runs as for a real error.
bool injected(AutosaveStorageFault fault, AutosaveStorageFault at) {
  if (fault != at) return false;
  errno = EIO;
  return true;
}

// Header, length and payload into the open temporary file, then its fsync,
// close and rename over the autosave; a failure removes the temporary.
bool fill_temporary(pellum::AtomicFile& file, const void* header, const void* payload, std::size_t length,
                    AutosaveStorageFault fault) {
  using F = AutosaveStorageFault;
  const std::uint32_t n = static_cast<std::uint32_t>(length);
  // Stored low byte first whatever the host's byte order: a length of 0x00012345 becomes 45 23 01
  // 00. The caller has already checked that the length fits in 32 bits.
  const std::uint8_t length_le[4] = {static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8),
                                     static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 24)};
  const int fd = file.fd();
  // The chain stops at the first failure, and its order matters: the data is synced before the
  // rename, so the autosave's name is not given to contents that have yet to reach the disk.
  return write_whole(fd, header, kAutosaveHeaderBytes) && !injected(fault, F::after_header) &&
         write_whole(fd, length_le, sizeof length_le) && !injected(fault, F::after_length) &&
         write_whole(fd, payload, length) && !injected(fault, F::after_payload) && file.sync() &&
         !injected(fault, F::after_fsync) && file.close() && !injected(fault, F::after_close) && file.rename();
}

}  // namespace

bool retail_save_directory_from_root(const char* root, char* out, std::size_t size) {
  if (!root || !*root || !out || size == 0) {
    errno = EINVAL;
    return false;
  }
  const char* slash = root[std::strlen(root) - 1] == '/' ? "" : "/";
  int n = std::snprintf(out, size, "%s%s%s", root, slash, kRetailSaveSubdirectory);
  // snprintf returns the length it needed, so n equal to size already means the last character was
  // cut. A shortened path could name another folder, hence the empty result.
  if (n < 0 || static_cast<std::size_t>(n) >= size) {
    out[0] = 0;
    errno = ENAMETOOLONG;
    return false;
  }
  return true;
}

const char* retail_save_directory() {
  static char folder[kFolderBytes];
  static int failure = -1;
  // The first call decides for the whole run: the folder or the errno of its failure is kept, and
  // later calls return the same answer without asking for the root again.
  if (failure < 0) {
    const char* root = native::save_dir();
    failure = retail_save_directory_from_root(root, folder, sizeof folder) ? 0 : errno;
  }
  if (failure == 0) return folder;
  errno = failure;
  return nullptr;
}

int autosave_slot_leaf(unsigned slot, char out[16]) {
  if (slot >= kAutosaveSlots) {
    out[0] = 0;
    return 0;
  }
  return std::snprintf(out, kLeafBytes, "autosave%u.save", slot);
}

bool autosave_leaf_slot(const char* leaf, unsigned* slot) {
  const SaveFamily* f = leaf ? family_of(leaf) : nullptr;
  if (!f || !f->autosave) return false;
  // The digit follows the prefix directly: autosave3.save gives 3. family_of has already limited
  // it to 0 to 4, so it can index an array of kAutosaveSlots.
  if (slot) *slot = static_cast<unsigned>(leaf[std::strlen(f->prefix)] - '0');
  return true;
}

int save_catalog_latest(const char* folder, SaveCandidate* out) {
  if (!out) {
    errno = EINVAL;
    return -1;
  }
  SaveCandidate best{};
  bool found = false;
  int r = scan(folder, [&](const char* leaf, std::int64_t t, bool) {
    if (!found || newer(t, leaf, best)) candidate(&best, leaf, t);
    found = true;
  });
  if (r < 0) return -1;
  if (found) *out = best;
  return found ? 1 : 0;
}

int save_catalog_autosaves(const char* folder, SaveCandidate out[kAutosaveSlots]) {
  if (!out) {
    errno = EINVAL;
    return -1;
  }
  SaveCandidate sorted[kAutosaveSlots] = {};
  unsigned count = 0;
  int r = scan(folder, [&](const char* leaf, std::int64_t t, bool autosave) {
    // Five names at most, each listed once.
    if (!autosave || count == kAutosaveSlots) return;
    unsigned at = count++;
    // Insertion from the end, newest first: with times 30 and 10 held, a 20 moves the 10 down one
    // place and lands between them.
    for (; at > 0 && newer(t, leaf, sorted[at - 1]); --at) sorted[at] = sorted[at - 1];
    candidate(&sorted[at], leaf, t);
  });
  if (r < 0) return -1;
  for (unsigned i = 0; i < count; ++i) out[i] = sorted[i];
  return static_cast<int>(count);
}

bool save_catalog_next_autosave(const char* folder, char leaf[16]) {
  if (!leaf) {
    errno = EINVAL;
    return false;
  }
  SaveCandidate present[kAutosaveSlots];
  int n = save_catalog_autosaves(folder, present);
  if (n < 0) return false;
  bool taken[kAutosaveSlots] = {};
  for (int i = 0; i < n; ++i) {
    unsigned slot = 0;
    if (autosave_leaf_slot(present[i].leaf, &slot)) taken[slot] = true;
  }
  // The lowest free slot is used before any existing autosave is given up.
  for (unsigned slot = 0; slot < kAutosaveSlots; ++slot) {
    if (!taken[slot]) return autosave_slot_leaf(slot, leaf) > 0;
  }
  // With every slot taken n is kAutosaveSlots, and the list is sorted newest first, so its last
  // entry is the oldest autosave, the one to overwrite.
  std::memcpy(leaf, present[n - 1].leaf, kLeafBytes);
  return true;
}

bool autosave_header_from_payload(const std::uint8_t* payload, std::size_t length,
                                  std::uint8_t header[kAutosaveHeaderBytes]) {
  static constexpr char kOpening[] = "\n[SAVEGAMEBEGIN: ";
  constexpr std::size_t kName = sizeof kOpening - 1;  // 17
  constexpr std::size_t kLongest = 33;
  // The loop below does not check length again. It reads at most index 17 + 33 = 50, which is why
  // at least 51 bytes are required here.
  if (!payload || !header || length < kName + kLongest + 1 || std::memcmp(payload, kOpening, kName) != 0) {
    return false;
  }
  std::size_t n = 0;
  while (n <= kLongest && payload[kName + n] != ']' && payload[kName + n] != 0) {
    if (payload[kName + n] < 0x20 || payload[kName + n] > 0x7E) return false;
    ++n;
  }
  // A name of 33 characters is accepted when ']' or NUL follows it; a longer one leaves the loop
  // with n at 34 and is refused, as is an empty one.
  if (n == 0 || n > kLongest) return false;
  std::memset(header, 0, kAutosaveHeaderBytes);
  std::memcpy(header, payload + kName, n);
  return true;
}

bool autosave_storage_publish(const char* folder, const char* leaf, const void* header, const void* payload,
                              std::size_t length, AutosaveStorageFault fault) {
  if (!folder || !*folder || !autosave_leaf_slot(leaf, nullptr) || !header ||
      static_cast<unsigned>(fault) > static_cast<unsigned>(AutosaveStorageFault::after_close) ||
      length > 0xFFFFFFFFu || (!payload && length != 0)) {
    errno = EINVAL;
    return false;
  }
  // Opened before anything is created, so a missing folder fails without leaving a temporary, and
  // kept open for the fsync that follows the rename.
  int dir = open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return false;
  char temp[64];
  // The process id and a counter keep names apart between processes and between calls, which the
  // exclusive create relies on. The name matches no save family, so scan ignores a leftover.
  std::snprintf(temp, sizeof temp, ".autosave.tmp.%ld.%lu", static_cast<long>(getpid()), ++g_temp_sequence);
  const std::string at = std::string(folder) + "/";
  pellum::AtomicFile file;
  // The rename is only durable once the folder is.
  bool ok = file.create(at + leaf, at + temp, {.mode = 0600, .exclusive = true}) &&
            fill_temporary(file, header, payload, length, fault) && fsync(dir) == 0;
  // Taken before discard and close, which may change errno.
  int e = errno ? errno : EIO;
  file.discard();
  close(dir);
  // The guest's cached listing of the folder no longer holds.
  native::host_dir_forget_for((at + leaf).c_str());
  if (ok) return true;
  errno = e;
  return false;
}

void autosave_storage_set_write(AutosaveWrite write_fn) { g_write = write_fn ? write_fn : plain_write; }

}  // namespace tarn::save
