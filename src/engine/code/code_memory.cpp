// Code regions under one of two W^X mechanisms, chosen once per process.
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "code/error_text.h"
#include "vexmill_internal/code.h"

namespace {

using vexmill::code::write_error;

constexpr const char* kMemfdName = "jitcommon-code";

// Indexed by JcCodeMechanism.
constexpr const char* kMechanismNames[] = {
    "unchosen",
    "mprotect",
    "dual-mapped memfd",
    "MAP_JIT",
    "VirtualProtect",
    "none (no executable memory on this host)",
};

constexpr const char* kStatusNames[] = {"ok", "bad-argument", "no-memory", "no-execute-permission",
                                        "not-writable"};

// Written once on first need; the engine is single-threaded.
uint8_t g_mechanism = JC_CODE_UNCHOSEN;
// Why the mprotect probe failed, for the message of a host without either.
int g_exec_refusal = 0;

// Falls back to 4096 when sysconf reports failure with -1, so callers can divide by the result.
size_t page_size() {
  long p = sysconf(_SC_PAGESIZE);
  return p < 1 ? 4096 : static_cast<size_t>(p);
}

int open_memfd(size_t length) {
  // A length above LLONG_MAX would turn negative in the off_t cast below, so it fails early with
  // an errno the caller can print.
  if (length > static_cast<size_t>(LLONG_MAX)) {
    errno = EFBIG;
    return -1;
  }
  int fd = memfd_create(kMemfdName, MFD_CLOEXEC);
  if (fd < 0) return -1;
  if (ftruncate(fd, static_cast<off_t>(length)) != 0) {
    // close may overwrite errno, and create_dual builds its message from errno after this returns.
    int saved = errno;
    close(fd);
    errno = saved;
    return -1;
  }
  return fd;
}

// Tries the step a host may refuse, a shared executable mapping of a memfd, on a single page. The
// writable view is not probed here; create_dual reports its failure separately.
bool dual_memfd_works() {
  size_t page = page_size();
  int fd = open_memfd(page);
  if (fd < 0) return false;
  void* view = mmap(nullptr, page, PROT_READ | PROT_EXEC, MAP_SHARED, fd, 0);
  close(fd);
  if (view == MAP_FAILED) return false;
  munmap(view, page);
  return true;
}

bool mprotect_works() {
  size_t page = page_size();
  void* view = mmap(nullptr, page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (view == MAP_FAILED) {
    // The saved errno is read only by the message jc_code_region_create writes when neither
    // mechanism works.
    g_exec_refusal = errno;
    return false;
  }
  // Goes from writable to executable on one anonymous mapping, the same switch
  // jc_code_publish_range makes later.
  bool ok = mprotect(view, page, PROT_READ | PROT_EXEC) == 0;
  if (!ok) g_exec_refusal = errno;
  munmap(view, page);
  return ok;
}

// Prefers the memfd and probes mprotect only when that fails. The answer is cached, JC_CODE_NONE
// included, so a host that refused both is not probed again until jc_code_select_mechanism changes
// the choice.
uint8_t chosen_mechanism() {
  if (g_mechanism == JC_CODE_UNCHOSEN) {
    if (dual_memfd_works())
      g_mechanism = JC_CODE_DUAL_MEMFD;
    else
      g_mechanism = mprotect_works() ? JC_CODE_MPROTECT : JC_CODE_NONE;
  }
  return g_mechanism;
}

int create_private(size_t length, JcCodeRegion* out, char* err, int errlen) {
  void* view = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (view == MAP_FAILED) {
    write_error(err, errlen, "mmap of %zu bytes failed (%s)", length, std::strerror(errno));
    return JC_CODE_NO_MEMORY;
  }
  // Equal pointers mark a single mapping; jc_code_region_destroy compares them to avoid unmapping
  // it twice.
  out->write = out->exec = static_cast<uint8_t*>(view);
  return JC_CODE_OK;
}

// The descriptor is closed on every path: the two views keep the file alive.
int create_dual(size_t length, JcCodeRegion* out, char* err, int errlen) {
  int fd = open_memfd(length);
  if (fd < 0) {
    write_error(err, errlen, "memfd_create/ftruncate for %zu bytes failed (%s)", length, std::strerror(errno));
    return JC_CODE_NO_MEMORY;
  }
  void* w = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (w == MAP_FAILED) {
    int saved = errno;
    close(fd);
    write_error(err, errlen, "writable mapping of the code memfd failed (%s)", std::strerror(saved));
    return JC_CODE_NO_MEMORY;
  }
  void* x = mmap(nullptr, length, PROT_READ | PROT_EXEC, MAP_SHARED, fd, 0);
  // Taken before close, which may change errno. The value is meaningful only if the mapping
  // failed.
  int saved = errno;
  close(fd);
  if (x == MAP_FAILED) {
    // out has not been filled yet, so the caller could not release the writable view; it must go
    // here.
    munmap(w, length);
    write_error(err, errlen, "executable mapping of the code memfd failed (%s)", std::strerror(saved));
    return JC_CODE_NO_EXECUTE;
  }
  out->write = static_cast<uint8_t*>(w);
  out->exec = static_cast<uint8_t*>(x);
  return JC_CODE_OK;
}

bool region_empty(const JcCodeRegion* r) { return !r || !r->write || r->length == 0; }

}  // namespace

extern "C" {

const char* jc_code_mechanism(void) { return kMechanismNames[chosen_mechanism()]; }

// NULL forgets the choice, so the next need probes again. A name takes effect only if its probe
// succeeds; otherwise 0 is returned and the earlier choice stands. Existing regions carry their
// own mechanism, so a switch affects only regions created later.
int jc_code_select_mechanism(const char* name) {
  if (!name) {
    g_mechanism = JC_CODE_UNCHOSEN;
    return 1;
  }
  if (std::strcmp(name, kMechanismNames[JC_CODE_MPROTECT]) == 0) {
    if (!mprotect_works()) return 0;
    g_mechanism = JC_CODE_MPROTECT;
    return 1;
  }
  if (std::strcmp(name, kMechanismNames[JC_CODE_DUAL_MEMFD]) == 0) {
    if (!dual_memfd_works()) return 0;
    g_mechanism = JC_CODE_DUAL_MEMFD;
    return 1;
  }
  return 0;
}

const char* jc_code_status_name(unsigned status) {
  return status < sizeof kStatusNames / sizeof kStatusNames[0] ? kStatusNames[status] : "unknown";
}

int jc_code_region_create(size_t size, JcCodeRegion* out, char* err, int errlen) {
  if (!out || size == 0) {
    write_error(err, errlen, "a code region needs a destination and a non-zero size");
    return JC_CODE_BAD_ARGUMENT;
  }
  *out = JcCodeRegion{};
  size_t page = page_size();
  // Checked before the rounding below, whose addition would otherwise wrap to a tiny length.
  if (size > SIZE_MAX - (page - 1)) {
    write_error(err, errlen, "size %zu overflows when rounded to pages", size);
    return JC_CODE_BAD_ARGUMENT;
  }
  // Rounds up to whole pages: with 4096-byte pages, 5000 becomes 9095 / 4096 = 2 pages, or 8192
  // bytes.
  size_t length = (size + page - 1) / page * page;
  uint8_t mechanism = chosen_mechanism();
  int status;
  switch (mechanism) {
    case JC_CODE_MPROTECT: status = create_private(length, out, err, errlen); break;
    case JC_CODE_DUAL_MEMFD: status = create_dual(length, out, err, errlen); break;
    case JC_CODE_NONE:
      write_error(err, errlen,
                  "this host permits no executable memory: anonymous mprotect(PROT_EXEC) was refused (%s) and "
                  "a dual-mapped memfd could not be made executable either",
                  std::strerror(g_exec_refusal));
      return JC_CODE_NO_EXECUTE;
    default:
      write_error(err, errlen, "no code-memory mechanism resolved for this host");
      return JC_CODE_NO_EXECUTE;
  }
  if (status != JC_CODE_OK) return status;
  // Set only on success. After a failure the zeroed length makes region_empty true, so destroying
  // the region does nothing.
  out->length = length;
  // Both mechanisms hand out a writable view, so the first jc_code_begin_write needs no system
  // call.
  out->write_open = 1;
  out->mechanism = mechanism;
  return JC_CODE_OK;
}

void jc_code_region_destroy(JcCodeRegion* r) {
  if (region_empty(r)) return;
  if (r->exec && r->exec != r->write) munmap(r->exec, r->length);
  munmap(r->write, r->length);
  *r = JcCodeRegion{};
}

int jc_code_begin_write(JcCodeRegion* r) {
  if (region_empty(r)) return JC_CODE_BAD_ARGUMENT;
  if (r->write_open) return JC_CODE_OK;
  // The protection changes for the whole region, so under mprotect no code in it can run until it
  // is published again. A dual-mapped region only changes its flag.
  if (r->mechanism == JC_CODE_MPROTECT && mprotect(r->write, r->length, PROT_READ | PROT_WRITE) != 0)
    return JC_CODE_NOT_WRITABLE;
  r->write_open = 1;
  return JC_CODE_OK;
}

int jc_code_publish_range(JcCodeRegion* r, size_t offset, size_t size) {
  // Testing offset first keeps the subtraction from wrapping, and subtracting avoids an
  // overflowing offset + size. With length 8192 and offset 8000, size 192 passes and 193 is
  // refused.
  if (region_empty(r) || offset > r->length || size > r->length - offset) return JC_CODE_BAD_ARGUMENT;
  // The range is only validated; the switch covers the full region, even for size 0.
  if (r->mechanism == JC_CODE_MPROTECT && mprotect(r->write, r->length, PROT_READ | PROT_EXEC) != 0)
    return JC_CODE_NO_EXECUTE;
  r->write_open = 0;
  return JC_CODE_OK;
}

int jc_code_publish(JcCodeRegion* r, size_t size) { return jc_code_publish_range(r, 0, size); }
}
