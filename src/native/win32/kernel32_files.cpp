// KERNEL32 files, directories, directory search, the standard handles and
// file mappings, answered with host files under the guest path rules. A
// view is a copy of the file in guest memory; nothing is written back.
#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "kernel32_internal.hpp"
#include "tarn/log.h"
#include "tarn/native/boundary_diag.h"
#include "tarn/native/crt_files.h"
#include "tarn/native/guest_paths.h"

namespace tarn::native {
namespace {

using win32::arg;
using win32::text;

constexpr std::uint32_t kGenericWrite = 0x40000000;
constexpr std::uint32_t kOpenExisting = 3;
// After this many failed opens CreateFileA stops logging them as errors; k32_file_trace is still
// called for the later ones.
constexpr int kFailuresLogged = 12;
// WIN32_FIND_DATAA: 44 bytes of attributes, times and sizes, 260 of name, 14 of short name, and 2
// of padding to a 4-byte boundary.
constexpr std::uint32_t kFindDataSize = 320;
constexpr std::uint32_t kFindNameAt = 44;
constexpr std::size_t kFindNameMax = 260;
constexpr std::uint32_t kAttributeReadOnly = 1, kAttributeDirectory = 16, kAttributeNormal = 128;
// FILETIME counts 100 ns steps from 1601; this is the count at the start of 1970.
constexpr std::uint64_t kUnixEpochAsFileTime = 116444736000000000ull;
// Views share these 32 MiB of guest addresses and start on 64 KiB boundaries, so even a one-page
// view uses up a 64 KiB step.
constexpr std::uint32_t kViewWindowStart = 0x33000000, kViewWindowEnd = 0x35000000;
constexpr std::uint32_t kViewAlignment = 0x10000;
// Limits the views that can be remembered, not those that can be mapped: with the table full
// MapViewOfFile still succeeds, but the view stays until the process ends.
constexpr int kViews = 64;
// 1 GiB, which stays positive even when a guest reads the low word as a signed number.
constexpr std::uint32_t kDiskFreeBytes = 0x40000000;
constexpr std::size_t kFullPathMax = 1023;

// X(disposition, host open flags, forgets the parent's listing); the flags
// of OPEN_EXISTING gain read-write when writing.
#define TARN_CREATE_DISPOSITIONS(X)             \
  X(1, O_RDWR | O_CREAT | O_EXCL, true)   /* CREATE_NEW */ \
  X(2, O_RDWR | O_CREAT | O_TRUNC, true)  /* CREATE_ALWAYS */ \
  X(3, O_RDONLY, false)                   /* OPEN_EXISTING */ \
  X(4, O_RDWR | O_CREAT, true)            /* OPEN_ALWAYS */ \
  X(5, O_RDWR | O_TRUNC, false)           /* TRUNCATE_EXISTING */

// The forgets flag marks the dispositions that can add a directory entry, after which a cached
// listing of the parent would be out of date.
struct Disposition {
  std::uint32_t value;
  int flags;
  bool forgets;
};
#define TARN_CREATE_DISPOSITION_ROW(value, flags, forgets) {value, flags, forgets},
constexpr Disposition kDispositions[] = {TARN_CREATE_DISPOSITIONS(TARN_CREATE_DISPOSITION_ROW)};
#undef TARN_CREATE_DISPOSITION_ROW

// Standard input, output and error: the remembered handle of each, 0 until asked.
constexpr std::uint32_t kStdHandleIds[3] = {0xFFFFFFF6, 0xFFFFFFF5, 0xFFFFFFF4};
// The index is also the host descriptor: 0 input, 1 output, 2 error.
std::uint32_t g_std[3];
bool g_set_std_logged = false;

int g_create_failures = 0;

// A base of 0 marks a free slot. The length is the page-rounded one that was mapped, since the
// release needs the same span.
struct View {
  std::uint32_t base;
  std::uint64_t length;
};
View g_views[kViews];

// Lets a null path go to a %s in the log.
const char* shown(const char* s) { return s ? s : "(null)"; }

const Disposition* disposition_of(std::uint32_t value) {
  for (const Disposition& d : kDispositions) {
    if (d.value == value) return &d;
  }
  return nullptr;
}

int fd_of(std::uint32_t handle) { return k32_handle_get(handle, kHandleFile)->fd; }

// Low word first, as the guest is little-endian; two 32-bit writes also suit fields that are only
// 4-byte aligned.
void put64(std::uint32_t addr, std::uint64_t value) {
  guest_write32(addr, static_cast<std::uint32_t>(value));
  guest_write32(addr + 4, static_cast<std::uint32_t>(value >> 32));
}

std::uint64_t file_time(time_t seconds) {
  // Whole seconds only: second 1 of 1970 becomes 116444736010000000.
  return static_cast<std::uint64_t>(seconds) * 10000000ull + kUnixEpochAsFileTime;
}

// The guest path's host path, or null with errno ENOENT when the path
// resolves to nothing.
const char* host_path_of(const char* guest) {
  const char* host = win_path(guest);
  if (!host) errno = ENOENT;
  return host;
}

// Runs call on the guest path's host path, an entry that it creates or
// removes, forgets the parent's listing and traces it under op (none when
// op is null); 0 or the host error.
template <class Call>
int change_entry(const char* op, const char* guest, const char* done, Call call) {
  const char* host = host_path_of(guest);
  // The error is taken at once, because forgetting the listing and tracing may change errno. A
  // path that did not resolve skips the call and picks up the ENOENT set by host_path_of.
  int error = host && call(host) == 0 ? 0 : errno;
  if (host) host_dir_forget_for(host);
  if (op) k32_file_trace(op, guest, host, error ? std::strerror(error) : done);
  return error;
}

// Stores the count of a ReadFile or WriteFile and answers it.
std::uint32_t transfer_done(VexmCpu* cpu, long done) {
  // The count cell is optional and gets 0 on failure. A read at the end of the file stores 0 and
  // still answers 1, which is how Win32 tells end of file from an error.
  if (std::uint32_t counted = arg(cpu, 3)) guest_write32(counted, done < 0 ? 0 : static_cast<std::uint32_t>(done));
  return done >= 0 ? 1 : 0;
}

void fill_find_data(std::uint32_t record, const char* name, const struct stat& st) {
  // Clearing first leaves the fields not set here, such as the short name, at zero instead of old
  // guest bytes.
  guest_fill_bytes(record, 0, kFindDataSize);
  std::uint32_t attributes = S_ISDIR(st.st_mode) ? kAttributeDirectory : kAttributeNormal;
  // Looks at the owner's write bit, not at whether this process could write the file.
  if (!(st.st_mode & S_IWUSR)) attributes |= kAttributeReadOnly;
  auto size = static_cast<std::uint64_t>(st.st_size);
  guest_write32(record, attributes);
  put64(record + 4, file_time(st.st_ctime));
  put64(record + 12, file_time(st.st_atime));
  put64(record + 20, file_time(st.st_mtime));
  guest_write32(record + 28, static_cast<std::uint32_t>(size >> 32));
  guest_write32(record + 32, static_cast<std::uint32_t>(size));
  // Copies the NUL too, so the name must be shorter than 260 bytes; next_match checks that before
  // it calls.
  guest_write_bytes(record + kFindNameAt, name, static_cast<std::uint32_t>(std::strlen(name) + 1));
}

// The next entry of the search that matches and can be stat'ed, into the
// record; false when the directory has none left.
bool next_match(Handle* h, std::uint32_t record) {
  // The position in the directory stream is the search state: FindFirstFileA and FindNextFileA
  // both come here and go on where the last match stopped. Entries arrive in the host's order,
  // unsorted.
  while (dirent* e = readdir(h->dir)) {
    if (!k32::find_pattern_match(h->pattern, e->d_name)) continue;
    char full[sizeof h->dir_path + kFindNameMax + 2];
    std::snprintf(full, sizeof full, "%s/%s", h->dir_path, e->d_name);
    struct stat st {};
    // stat follows links, so a dangling link, or an entry deleted since it was listed, is passed
    // over without ending the search.
    if (stat(full, &st) != 0) continue;
    std::size_t n = std::strlen(e->d_name);
    if (n >= kFindNameMax) {
      tarn_log_error("kernel32: FindFirstFile skipped \"%s\" -- %zu bytes does not fit MAX_PATH-1 in "
                     "WIN32_FIND_DATAA.\n",
                     e->d_name, n);
      continue;
    }
    fill_find_data(record, e->d_name, st);
    return true;
  }
  return false;
}

// Folds ASCII only, so the result does not depend on the locale and bytes above 127 must match
// exactly.
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

// Compares byte by byte and recurses at a star. With "*.txt" and "a.TXT" the star first tries to
// cover nothing, which fails on 'a', then covers "a", and ".txt" matches ".TXT" without regard to
// case.
bool match_from(const char* p, const char* n) {
  for (;; ++p, ++n) {
    if (*p == '*') {
      while (*p == '*' && std::strcmp(p, "*.*") != 0) ++p;
      // A trailing star takes whatever is left, and a trailing "*.*" does so too, even without a
      // dot: "save*.*" matches "save".
      if (*p == 0 || std::strcmp(p, "*.*") == 0) return true;
      // Tries the rest of the pattern at every remaining position, the empty tail included, before
      // giving up.
      for (const char* at = n;; ++at) {
        if (match_from(p, at)) return true;
        if (*at == 0) return false;
      }
    }
    if (*p == 0) return *n == 0;
    // Tested ahead of '?', which therefore needs a character to stand for.
    if (*n == 0) return false;
    if (*p != '?' && ascii_lower(*p) != ascii_lower(*n)) return false;
  }
}

void release_view(std::uint32_t base, std::uint64_t length) { guest_memory_release(base, length); }

}  // namespace

bool k32_std_handle_closed(unsigned handle) {
  for (std::uint32_t& h : g_std) {
    // The test for 0 keeps a handle of 0 from matching a stream that has not been asked for. Once
    // cleared, the next GetStdHandle makes a new handle.
    if (h != 0 && h == handle) {
      h = 0;
      return true;
    }
  }
  return false;
}

namespace k32 {

bool find_pattern_match(const char* pattern, const char* name) {
  if (std::strcmp(pattern, "*.*") == 0) return true;
  return match_from(pattern, name);
}

// --- files and directories ---

std::uint32_t CreateDirectoryA(VexmCpu* cpu) {
  int error = change_entry("CreateDirectory", text(arg(cpu, 0)), "created",
                           [](const char* host) { return mkdir(host, 0777); });
  if (error == 0) return 1;
  // A missing parent and a path that does not resolve both arrive as ENOENT and become "path not
  // found"; errors without a case of their own become "access denied".
  return fail(error == EEXIST ? kErrorAlreadyExists : error == ENOENT || error == ENOTDIR ? kErrorPathNotFound
                                                                                          : kErrorAccessDenied);
}

std::uint32_t CreateFileA(VexmCpu* cpu) {
  const char* guest = text(arg(cpu, 0));
  std::uint32_t access = arg(cpu, 1);
  std::uint32_t disposition = arg(cpu, 4);
  // An unknown disposition is refused before a path is resolved, so it cannot create or truncate a
  // file.
  const Disposition* d = disposition_of(disposition);
  if (!d) {
    tarn_log_error("kernel32: CreateFileA with disposition %u, which is not one of the five Win32 defines. "
                   "Refusing.\n",
                   disposition);
    return fail(kErrorInvalidParameter, kInvalidHandleValue);
  }
  bool writing = (access & kGenericWrite) != 0;
  // Only a plain read may come from a replacement root: anything that can
  // create or truncate goes to the guest's own file.
  int for_write = writing || disposition != kOpenExisting ? 1 : 0;
  // Asked with the same for_write as the path below, so the note made after the open describes the
  // file that was really chosen.
  int replaced = k32_open_replaced(guest, for_write);
  const char* host = k32_open_path(guest, for_write);
  int flags = d->flags;
  // OPEN_EXISTING asks for write access only when the guest does, so a file that is read-only on
  // the host can still be opened for reading.
  if (disposition == kOpenExisting && writing) flags = O_RDWR;
  int fd = host ? open(host, flags | O_CLOEXEC, 0644) : -1;
  // Saved before the calls below can change errno. After a successful open the value means nothing
  // and is not used.
  int error = host ? errno : ENOENT;
  if (d->forgets && host) host_dir_forget_for(host);
  k32_open_note(guest, fd >= 0, replaced, host);
  if (fd < 0) {
    if (g_create_failures < kFailuresLogged) {
      ++g_create_failures;
      tarn_log_error("kernel32: CreateFileA(\"%s\", disposition %u) FAILED -- \"%s\": %s%s\n", shown(guest),
                     disposition, shown(host), std::strerror(error),
                     g_create_failures == kFailuresLogged ? "  (further ones are silent)" : "");
    }
    k32_file_trace("CreateFile", guest, host, std::strerror(error));
    return fail(kErrorFileNotFound, kInvalidHandleValue);
  }
  // The slot is taken only once the file is open, so failed opens do not eat into the 256 handles.
  int handle = k32_handle_alloc(kHandleFile);
  k32_handle_get(static_cast<unsigned>(handle), kHandleFile)->fd = fd;
  k32_file_trace("CreateFile", guest, host, writing ? "opened for WRITING" : "opened for reading");
  return static_cast<std::uint32_t>(handle);
}

std::uint32_t CreateFileW(VexmCpu*) {
  k32_unimpl("CreateFileW", "the wide-character file API is unused by the paths reached so far; implementing it "
                            "blind would be untested code on a path nothing exercises");
}

std::uint32_t DeleteFileA(VexmCpu* cpu) {
  // The entry goes, but as with any unlink, descriptors still open on the file keep working.
  int error = change_entry("DeleteFile", text(arg(cpu, 0)), "deleted", unlink);
  if (error == 0) return 1;
  return fail(error == ENOENT || error == ENOTDIR ? kErrorFileNotFound : kErrorAccessDenied);
}

std::uint32_t FlushFileBuffers(VexmCpu* cpu) { return fsync(fd_of(arg(cpu, 0))) == 0 ? 1 : 0; }

std::uint32_t GetDiskFreeSpaceExA(VexmCpu* cpu) {
  // Arguments 1 to 3 are the bytes free to the caller, the total and the total free. Each is
  // optional and gets the same 1 GiB; the path in argument 0 is not read.
  for (int i = 1; i <= 3; ++i) {
    if (std::uint32_t out = arg(cpu, i)) put64(out, kDiskFreeBytes);
  }
  return 1;
}

std::uint32_t GetFileAttributesA(VexmCpu* cpu) {
  const char* guest = text(arg(cpu, 0));
  const char* host = host_path_of(guest);
  struct stat st {};
  if (!host || stat(host, &st) != 0) {
    k32_file_trace("GetFileAttributes", guest, host, "does not exist");
    // 0xFFFFFFFF is INVALID_FILE_ATTRIBUTES; 0 would not read as a failure.
    return fail(kErrorFileNotFound, 0xFFFFFFFF);
  }
  bool dir = S_ISDIR(st.st_mode);
  k32_file_trace("GetFileAttributes", guest, host, dir ? "a directory" : "a file");
  return dir ? kAttributeDirectory : kAttributeNormal;
}

std::uint32_t GetFileSize(VexmCpu* cpu) {
  struct stat st {};
  if (fstat(fd_of(arg(cpu, 0)), &st) != 0) return 0xFFFFFFFF;
  auto size = static_cast<std::uint64_t>(st.st_size);
  // The high half goes out only when asked for: 5 GiB is stored as 1 and returned as 0x40000000.
  if (std::uint32_t high = arg(cpu, 1)) guest_write32(high, static_cast<std::uint32_t>(size >> 32));
  return static_cast<std::uint32_t>(size);
}

std::uint32_t GetFileType(VexmCpu* cpu) {
  struct stat st {};
  if (fstat(fd_of(arg(cpu, 0)), &st) != 0) return 0;
  // The answers are Win32's file types: 1 disk, 2 character device, 3 pipe, 0 unknown.
  if (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)) return 1;
  if (S_ISCHR(st.st_mode)) return 2;
  if (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)) return 3;
  return 0;
}

std::uint32_t GetFullPathNameA(VexmCpu* cpu) {
  const char* name = text(arg(cpu, 0));
  std::uint32_t size = arg(cpu, 1);
  std::uint32_t buffer = arg(cpu, 2);
  std::uint32_t file_part = arg(cpu, 3);
  if (!name) return fail(kErrorInvalidParameter);
  // There is no current directory here, so relative names hang off C:\. An empty name gives "C:\",
  // "\data" gives "C:\data", "save" gives "C:\save", and "D:\x" stays as it is. The empty case is
  // tested first, so name[1] is at worst the NUL.
  const char* prefix = !*name ? "C:\\" : name[1] == ':' ? "" : name[0] == '\\' || name[0] == '/' ? "C:" : "C:\\";
  char answer[kFullPathMax + 1];
  std::snprintf(answer, sizeof answer, "%s%s", prefix, name);
  if (std::strstr(answer, "..") || std::strstr(answer, "\\.\\")) {
    tarn_log_error("kernel32: GetFullPathNameA(\"%s\") -- this host does not collapse . or .., so the answer keeps "
                   "them. A wrong collapse would name a DIFFERENT valid file.\n",
                   name);
  }
  auto length = static_cast<std::uint32_t>(std::strlen(answer));
  // The two results count differently: "C:\a" needs a buffer of 5, so a smaller one gets the
  // answer 5 and no text, while a large enough one gets the text and the answer 4.
  if (!buffer || size < length + 1) return length + 1;
  guest_write_bytes(buffer, answer, length + 1);
  if (file_part) {
    const char* last = std::strrchr(answer, '\\');
    // The address lies inside the guest's own buffer, one past the last backslash: buffer + 3 for
    // "C:\a".
    guest_write32(file_part, last ? buffer + static_cast<std::uint32_t>(last - answer) + 1 : buffer);
  }
  return length;
}

std::uint32_t ReadFile(VexmCpu* cpu) {
  return transfer_done(cpu, guest_read_fd(fd_of(arg(cpu, 0)), arg(cpu, 1), arg(cpu, 2)));
}

std::uint32_t RemoveDirectoryA(VexmCpu* cpu) {
  // With a null op nothing is traced, but the parent's cached listing is still forgotten.
  return change_entry(nullptr, text(arg(cpu, 0)), nullptr, rmdir) == 0 ? 1 : 0;
}

std::uint32_t SetEndOfFile(VexmCpu* cpu) {
  int fd = fd_of(arg(cpu, 0));
  // The new end is the descriptor's current position, so the guest sets it beforehand with
  // SetFilePointer. The file is cut there, or extended with zeros when the position is past the
  // end.
  off_t at = lseek(fd, 0, SEEK_CUR);
  return at >= 0 && ftruncate(fd, at) == 0 ? 1 : 0;
}

std::uint32_t SetFilePointer(VexmCpu* cpu) {
  int fd = fd_of(arg(cpu, 0));
  std::uint32_t low = arg(cpu, 1);
  std::uint32_t high_at = arg(cpu, 2);
  std::uint32_t method = arg(cpu, 3);
  // The high cell decides how low is read. Without it low is signed, so 0xFFFFFFFC moves back 4
  // bytes; with it low is the unsigned lower half, and the same move needs 0xFFFFFFFF in the high
  // cell.
  std::int64_t distance = high_at ? static_cast<std::int64_t>((static_cast<std::uint64_t>(guest_read32(high_at)) << 32) | low)
                                  : static_cast<std::int32_t>(low);
  // Methods other than 1 and 2 count from the start of the file.
  int whence = method == 1 ? SEEK_CUR : method == 2 ? SEEK_END : SEEK_SET;
  off_t at = lseek(fd, static_cast<off_t>(distance), whence);
  if (at < 0) return fail(kErrorAccessDenied, 0xFFFFFFFF);
  auto position = static_cast<std::uint64_t>(at);
  // The cell that brought in the high half of the distance takes the high half of the new
  // position.
  if (high_at) guest_write32(high_at, static_cast<std::uint32_t>(position >> 32));
  return static_cast<std::uint32_t>(position);
}

std::uint32_t WriteFile(VexmCpu* cpu) {
  return transfer_done(cpu, guest_write_fd(fd_of(arg(cpu, 0)), arg(cpu, 1), arg(cpu, 2)));
}

// --- standard handles ---

std::uint32_t GetStdHandle(VexmCpu* cpu) {
  std::uint32_t which = arg(cpu, 0);
  for (int i = 0; i < 3; ++i) {
    if (which != kStdHandleIds[i]) continue;
    // A handle is made at the first request and then reused, so repeated calls do not fill the
    // handle table.
    if (g_std[i] == 0) {
      int handle = k32_handle_alloc(kHandleFile);
      k32_handle_get(static_cast<unsigned>(handle), kHandleFile)->fd = i;
      g_std[i] = static_cast<std::uint32_t>(handle);
    }
    return g_std[i];
  }
  tarn_log_error("kernel32: GetStdHandle(0x%08x) is not one of the three standard handles; returning "
                 "INVALID_HANDLE_VALUE rather than inventing one.\n",
                 which);
  return kInvalidHandleValue;
}

// The handle table has a fixed size, so the count asked for is only echoed back.
std::uint32_t SetHandleCount(VexmCpu* cpu) { return arg(cpu, 0); }

std::uint32_t SetStdHandle(VexmCpu*) {
  if (!g_set_std_logged) {
    g_set_std_logged = true;
    tarn_log_error("kernel32: SetStdHandle is accepted but NOT honoured -- redirecting it would rebind this process's "
                   "own stdout, not just the guest's. Guest output keeps going to the real streams.\n");
  }
  return 1;
}

// --- directory search ---

std::uint32_t FindClose(VexmCpu* cpu) {
  std::uint32_t handle = arg(cpu, 0);
  Handle* h = k32_handle_get(handle, kHandleFind);
  // Releasing the slot does not close the stream, so closedir has to come first.
  if (h->dir) closedir(h->dir);
  k32_handle_release(handle);
  return 1;
}

std::uint32_t FindFirstFileA(VexmCpu* cpu) {
  const char* guest = text(arg(cpu, 0));
  std::uint32_t record = arg(cpu, 1);
  if (!guest || !record) return fail(kErrorFileNotFound, kInvalidHandleValue);
  // The path is split in a private copy, since writing the NUL into the guest's own string would
  // change it.
  char copy[kGuestPathMax];
  std::snprintf(copy, sizeof copy, "%s", guest);
  for (char* c = copy; *c; ++c) {
    if (*c == '\\') *c = '/';
  }
  char* slash = std::strrchr(copy, '/');
  // "C:\save\*.sav" splits into the directory "C:/save" and the pattern "*.sav". Without a slash
  // the whole text is the pattern and "." is searched.
  const char* name = slash ? slash + 1 : copy;
  if (slash) *slash = 0;
  const char* dir = host_path_of(slash ? copy : ".");
  // The slot is taken before the directory is opened, so both failure exits below have to release
  // it.
  int handle = k32_handle_alloc(kHandleFind);
  Handle* h = k32_handle_get(static_cast<unsigned>(handle), kHandleFind);
  std::snprintf(h->pattern, sizeof h->pattern, "%.255s", name);
  std::snprintf(h->dir_path, sizeof h->dir_path, "%s", dir ? dir : "");
  h->dir = dir ? opendir(dir) : nullptr;
  if (!h->dir) {
    tarn_log_error("kernel32: FindFirstFileA(\"%s\") -- \"%s\" is not a directory this host can open (%s). Returning "
                   "ERROR_FILE_NOT_FOUND, which is what Windows would.\n",
                   guest, shown(dir), std::strerror(dir ? errno : ENOENT));
    k32_handle_release(static_cast<unsigned>(handle));
    return fail(kErrorFileNotFound, kInvalidHandleValue);
  }
  if (next_match(h, record)) {
    k32_file_trace("FindFirstFile", guest, dir, "matched at least one");
    return static_cast<std::uint32_t>(handle);
  }
  k32_file_trace("FindFirstFile", guest, dir, "matched NOTHING");
  closedir(h->dir);
  k32_handle_release(static_cast<unsigned>(handle));
  return fail(kErrorFileNotFound, kInvalidHandleValue);
}

std::uint32_t FindNextFileA(VexmCpu* cpu) {
  Handle* h = k32_handle_get(arg(cpu, 0), kHandleFind);
  std::uint32_t record = arg(cpu, 1);
  // A missing record is refused before next_match runs, so it does not use up an entry.
  if (!record || !next_match(h, record)) return fail(kErrorNoMoreFiles);
  return 1;
}

// --- file mappings ---

std::uint32_t CreateFileMappingA(VexmCpu* cpu) {
  int fd = fd_of(arg(cpu, 0));
  std::uint32_t size_high = arg(cpu, 3);
  std::uint32_t size_low = arg(cpu, 4);
  if (size_high != 0) {
    tarn_log_error("kernel32: CreateFileMappingA asked for a %u:%u byte mapping. A 32-bit guest cannot address that; "
                   "refusing.\n",
                   size_high, size_low);
    return fail(kErrorNotEnoughMemory);
  }
  struct stat st {};
  if (fstat(fd, &st) != 0) return fail(kErrorFileNotFound);
  // The mapping gets its own descriptor, so the guest may close the file handle and still map
  // views. Starting at 3 keeps the copy off the standard streams.
  int copy = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (copy < 0) return fail(kErrorNotEnoughMemory);
  int handle = k32_handle_alloc(kHandleMapping);
  Handle* h = k32_handle_get(static_cast<unsigned>(handle), kHandleMapping);
  h->fd = copy;
  // A size of 0 means the whole file as long as it is now; later growth does not change the
  // mapping.
  h->mapping_size = size_low ? size_low : static_cast<std::uint64_t>(st.st_size);
  return static_cast<std::uint32_t>(handle);
}

std::uint32_t MapViewOfFile(VexmCpu* cpu) {
  const Handle* h = k32_handle_get(arg(cpu, 0), kHandleMapping);
  std::uint32_t off_high = arg(cpu, 2);
  std::uint32_t off_low = arg(cpu, 3);
  std::uint32_t bytes = arg(cpu, 4);
  if (off_high != 0) {
    tarn_log_error("kernel32: MapViewOfFile at offset %u:%u -- beyond what a 32-bit guest can address.\n", off_high,
                   off_low);
    return fail(kErrorNotEnoughMemory);
  }
  auto page = static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
  // The offset is rounded down to a page and the length up. With 4096-byte pages, offset 0x1234
  // and 0x100 bytes give start 0x1000 and (0x234 + 0x100) rounded up to 0x1000.
  std::uint64_t start = off_low & ~(page - 1);
  // Zero bytes asks for the rest of the mapping. At a page-aligned offset on or past its end that
  // is nothing, and the zero length is refused below.
  std::uint64_t wanted = bytes ? bytes : h->mapping_size > off_low ? h->mapping_size - off_low : 0;
  std::uint64_t length = (off_low - start + wanted + page - 1) & ~(page - 1);
  std::uint32_t base = 0;
  if (length == 0 ||
      guest_memory_map_any(kViewWindowStart, kViewWindowEnd, kViewAlignment, length, PROT_READ | PROT_WRITE, &base) != 0) {
    tarn_log_error("kernel32: no room for a %zu byte view: the file-view arena 0x%08x..0x%08x has no free span that "
                   "size.\n",
                   static_cast<std::size_t>(length), kViewWindowStart, kViewWindowEnd);
    return fail(kErrorNotEnoughMemory);
  }
  auto* into = static_cast<char*>(guest_host_ptr(base));
  for (std::uint64_t done = 0; done < length;) {
    // pread leaves the file position alone, which matters because a duplicated descriptor shares
    // it with the guest's file handle. Short reads go round again, and the end of the file ends
    // the copy early.
    ssize_t n = pread(h->fd, into + done, length - done, static_cast<off_t>(start + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // The view is not in g_views yet, so nothing else could release it later.
      release_view(base, length);
      return fail(kErrorFileNotFound);
    }
    if (n == 0) break;
    done += static_cast<std::uint64_t>(n);
  }
  View* slot = nullptr;
  for (View& v : g_views) {
    if (v.base == 0) {
      slot = &v;
      break;
    }
  }
  if (slot) {
    *slot = {base, length};
  } else {
    tarn_log_error("kernel32: more than %d views mapped at once; this one cannot be unmapped later.\n", kViews);
  }
  // With an unaligned offset this is not the base: in the case of offset 0x1234 the guest gets
  // base + 0x234.
  return base + static_cast<std::uint32_t>(off_low - start);
}

std::uint32_t UnmapViewOfFile(VexmCpu* cpu) {
  std::uint32_t addr = arg(cpu, 0);
  for (View& v : g_views) {
    // Accepts an address anywhere inside the view, because MapViewOfFile may have returned one
    // past the base. Comparing the distance avoids a 32-bit overflow in base + length.
    if (v.base != 0 && addr >= v.base && addr - v.base < v.length) {
      release_view(v.base, v.length);
      // Cleared after the release, which needs both fields; the slot is then free for another
      // view.
      v = {};
      return 1;
    }
  }
  tarn_log_error("kernel32: UnmapViewOfFile(0x%08x) is not the base of any view this host mapped.\n", addr);
  return 0;
}

}  // namespace k32
}  // namespace tarn::native
