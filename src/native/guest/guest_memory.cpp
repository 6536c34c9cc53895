/*
 * Maps, protects and releases pages of the guest's 4 GiB address space and answers questions about
 * them from a table with one byte per page. A change rounds its range out with page_range, reports
 * it through note_remap, then makes the host call and writes the table only if that call
 * succeeded, with g_pages_lock held for both. Readers such as guest_memory_is_readable load the
 * atomic bytes without the lock, while x86_peek asks the kernel and ignores the table. The host
 * base and the engine's window are filled once, by the first call to guest_memory_init,
 * guest_memory_window or guest_memory_map_fixed.
 */
#include "tarn/native/guest_memory.h"

#include <sys/mman.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "tarn/log.h"

std::uint8_t* g_guest_memory_base = nullptr;
GuestDiagHooks g_guest_diag_hooks = {};
std::uint32_t tarn_write_watch_addr = 0;

namespace {

constexpr std::uint64_t kSpace = 1ull << 32;
constexpr std::uint32_t kPageShift = 12;
constexpr std::uint64_t kPageMask = tarn::native::kGuestPageSize - 1;
constexpr std::uint32_t kPages = 1u << (32 - kPageShift);
// A bit of its own beside the PROT_* bits, so that a page mapped with PROT_NONE still differs from
// a free one: 0x80 is mapped without access, 0x83 is readable and writable, 0 is not mapped.
constexpr std::uint8_t kMapped = 0x80;
constexpr std::uint8_t kProtBits = 0x07;
constexpr std::uint8_t kReadable = kMapped | PROT_READ;
constexpr std::uint32_t kRunLimitPage = tarn::native::kGuest_above_start >> kPageShift;

// Read without the lock by the readers, hence atomic bytes.
std::atomic<std::uint8_t> g_pages[kPages];
// Set by a successful map and not cleared by a release, which is how guest_memory_region_use still
// knows the highest page a region ever reached. Plain bytes suffice because both users hold
// g_pages_lock.
std::uint8_t g_mapped_before[kPages];
std::mutex g_pages_lock;
std::once_flag g_init_once;
GuestMemoryWindow g_window{};

std::atomic<std::uint64_t> g_remap_calls[3];
std::atomic<std::uint64_t> g_remap_pages[3];
std::atomic<GuestMemoryRemapObserver> g_observer{nullptr};

constexpr const char* kCauseNames[] = {"map", "protect", "release"};

// Whole pages [first, end) of a range; false for an empty range or one that
// runs past 4 GiB.
struct PageRange {
  std::uint32_t first;
  std::uint32_t end;
  std::uint32_t count() const { return end - first; }
  std::uint64_t bytes() const { return static_cast<std::uint64_t>(count()) << kPageShift; }
  std::uint64_t start() const { return static_cast<std::uint64_t>(first) << kPageShift; }
};

// Rounds the start down and the end up, so a range that touches a page takes all of it: addr
// 0x1FFF with len 2 ends at 0x2001 and becomes pages 1 to 3, end exclusive. On false, out is left
// as it was.
bool page_range(std::uint32_t addr, std::uint64_t len, PageRange* out) {
  if (len == 0) return false;
  std::uint64_t lo = addr & ~kPageMask;
  std::uint64_t end = static_cast<std::uint64_t>(addr) + len;
  if (end < len || end > kSpace) return false;  // also catches wrapping
  std::uint64_t hi = (end + kPageMask) & ~kPageMask;
  if (hi <= lo) return false;
  out->first = static_cast<std::uint32_t>(lo >> kPageShift);
  out->end = static_cast<std::uint32_t>(hi >> kPageShift);
  return true;
}

void* host_of(std::uint64_t guest) {
  return reinterpret_cast<void*>(reinterpret_cast<std::uintptr_t>(g_guest_memory_base) + guest);
}

std::uint8_t page_byte(std::uint32_t p) { return g_pages[p].load(std::memory_order_relaxed); }

void set_pages(const PageRange& r, std::uint8_t value) {
  for (std::uint32_t p = r.first; p < r.end; ++p) g_pages[p].store(value, std::memory_order_relaxed);
}

// Runs before the host call, so the counters include attempts that the host then refuses. The map
// path calls this with g_pages_lock held, so an observer must not call anything that takes that
// lock: std::mutex is not recursive and the thread would block on itself.
void note_remap(GuestMemoryRemapCause cause, const PageRange& r) {
  g_remap_calls[cause].fetch_add(1, std::memory_order_relaxed);
  g_remap_pages[cause].fetch_add(r.count() & (kPages - 1), std::memory_order_relaxed);
  // Pairs with the release store in guest_memory_set_remap_observer: whatever the installing
  // thread wrote before that store is visible to the observer here.
  if (GuestMemoryRemapObserver fn = g_observer.load(std::memory_order_acquire)) {
    fn(static_cast<std::uint32_t>(r.start()), static_cast<std::uint32_t>(r.bytes()));
  }
}

bool any_page_in_table(const PageRange& r) {
  for (std::uint32_t p = r.first; p < r.end; ++p) {
    if (page_byte(p)) return true;
  }
  return false;
}

bool every_page_mapped(const PageRange& r) {
  for (std::uint32_t p = r.first; p < r.end; ++p) {
    if (!(page_byte(p) & kMapped)) return false;
  }
  return true;
}

void initialise() {
  tarn::native::GuestArena arena{};
  tarn::native::guest_arena_acquire(&arena);
  g_guest_memory_base = arena.base;
  // The size is one byte short of 4 GiB because 2^32 does not fit the 32-bit field.
  g_window = {arena.base, 0xFFFFFFFFu, nullptr, 0, arena.guard_bytes};
}

void ensure_initialised() { std::call_once(g_init_once, initialise); }

}  // namespace

namespace tarn::native {

// The page at 4 GiB has no access rights, so an access that starts below the limit and runs over
// it faults: four bytes at 0xFFFFFFFE would take two from the guard. If the host places the page
// elsewhere it is given back and guard_bytes stays 0, which is how callers learn that there is no
// guard.
int guest_arena_acquire(GuestArena* arena) {
  arena->base = nullptr;
  arena->guard_bytes = 0;
  long page = sysconf(_SC_PAGESIZE);
  void* want = reinterpret_cast<void*>(kSpace);
  void* got = mmap(want, static_cast<std::size_t>(page), PROT_NONE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED_NOREPLACE, -1, 0);
  if (got == want) {
    arena->guard_bytes = static_cast<std::uint32_t>(page);
    return 0;
  }
  // A kernel without MAP_FIXED_NOREPLACE treats the address as a hint.
  if (got != MAP_FAILED) munmap(got, static_cast<std::size_t>(page));
  tarn_log_info("guest_memory: no guard page could be placed at 4 GB; every translated guest access keeps its "
                "bounds check\n");
  return 0;
}

}  // namespace tarn::native

int guest_memory_init() {
  ensure_initialised();
  return 0;
}

GuestMemoryWindow guest_memory_window() {
  ensure_initialised();
  return g_window;
}

int guest_memory_host_address(const void* host, std::uint32_t* out) {
  auto h = reinterpret_cast<std::uintptr_t>(host);
  auto b = reinterpret_cast<std::uintptr_t>(g_guest_memory_base);
  // Testing h < b first keeps the subtraction from wrapping. A pointer outside the guest space
  // leaves *out untouched.
  if (h < b || h - b >= kSpace) return 0;
  *out = static_cast<std::uint32_t>(h - b);
  return 1;
}

int guest_memory_map_fixed(std::uint32_t addr, std::uint64_t size, int prot) {
  ensure_initialised();
  PageRange r{};
  if (!page_range(addr, size, &r)) return -1;
  std::lock_guard<std::mutex> lock(g_pages_lock);
  if (any_page_in_table(r)) {
    errno = EEXIST;
    return -1;
  }
  note_remap(GUEST_REMAP_MAP, r);
  void* want = host_of(r.start());
  // Host address 0 gets no placement flag, so it can only land elsewhere.
  int place = want ? MAP_FIXED_NOREPLACE : 0;
  void* got = mmap(want, r.bytes(), prot, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | place, -1, 0);
  // A mapping that landed at another address is undone at once, so a failed call leaves neither
  // host pages nor table entries behind.
  if (got != want) {
    if (got != MAP_FAILED) munmap(got, r.bytes());
    errno = EEXIST;
    return -1;
  }
  set_pages(r, static_cast<std::uint8_t>((prot & kProtBits) | kMapped));
  std::memset(g_mapped_before + r.first, 1, r.count());
  return 0;
}

// The step is align rounded up to whole pages, or one page for 0. Rounding lo up by division also
// works for steps that are not a power of two: lo 0x20001234 with step 0x10000 starts at
// 0x20010000. Each refusal by guest_memory_map_fixed, whether from the table or the host, just
// moves on to the next step.
int guest_memory_map_any(std::uint32_t lo, std::uint32_t hi, std::uint64_t align, std::uint64_t size, int prot,
                         std::uint32_t* out) {
  std::uint64_t step = align ? (align + kPageMask) & ~kPageMask : tarn::native::kGuestPageSize;
  for (std::uint64_t at = (lo + step - 1) / step * step; at + size <= hi; at += step) {
    if (guest_memory_map_fixed(static_cast<std::uint32_t>(at), size, prot) == 0) {
      *out = static_cast<std::uint32_t>(at);
      return 0;
    }
  }
  return -1;
}

int guest_memory_protect(std::uint32_t addr, std::uint64_t len, int prot) {
  PageRange r{};
  if (!page_range(addr, len, &r)) return -1;
  {
    // mprotect over a hole changes the pages before it and then fails, so
    // a range this table cannot account for is refused whole.
    std::lock_guard<std::mutex> lock(g_pages_lock);
    if (!every_page_mapped(r)) {
      errno = ENOMEM;
      return -1;
    }
  }
  note_remap(GUEST_REMAP_PROTECT, r);
  std::lock_guard<std::mutex> lock(g_pages_lock);
  if (mprotect(host_of(r.start()), r.bytes(), prot) != 0) return -1;
  set_pages(r, static_cast<std::uint8_t>((prot & kProtBits) | kMapped));
  return 0;
}

int guest_memory_release(std::uint32_t addr, std::uint64_t len) {
  PageRange r{};
  if (!page_range(addr, len, &r)) return -1;
  note_remap(GUEST_REMAP_RELEASE, r);
  std::lock_guard<std::mutex> lock(g_pages_lock);
  if (munmap(host_of(r.start()), r.bytes()) != 0) return -1;
  set_pages(r, 0);
  return 0;
}

// Compares only the mapped bit, so a run may cross pages of different protection. Stopping at
// kRunLimitPage keeps the byte count within 32 bits.
std::uint32_t guest_memory_run(std::uint32_t addr, int* mapped) {
  std::uint32_t first = addr >> kPageShift;
  if (first >= kRunLimitPage) {
    *mapped = 0;
    return 0;
  }
  std::uint8_t state = page_byte(first) & kMapped;
  std::uint32_t p = first;
  while (p < kRunLimitPage && (page_byte(p) & kMapped) == state) ++p;
  *mapped = state ? 1 : 0;
  return (p - first) << kPageShift;
}

GuestRegionUse guest_memory_region_use(std::uint32_t lo, std::uint32_t hi) {
  GuestRegionUse use{};
  std::uint32_t end = hi ? hi >> kPageShift : kPages;
  std::lock_guard<std::mutex> lock(g_pages_lock);
  for (std::uint32_t p = lo >> kPageShift; p < end; ++p) {
    if (g_mapped_before[p]) {
      ++use.ever_mapped;
      // Pages are visited in ascending order, so the last assignment is the highest one. The cast
      // comes before the shift because the end of the last page is 2^32.
      use.reached_end = static_cast<std::uint64_t>(p + 1) << kPageShift;
    }
    if (page_byte(p) & kMapped) ++use.mapped_now;
  }
  return use;
}

namespace {

// The range rule, in the form the game-state readers can afford per field.
int pages_have(std::uint32_t addr, std::uint64_t len, std::uint8_t bits) {
  std::uint64_t end = addr + len;
  if (len == 0 || end < len || end > kSpace) return 0;
  // The last page comes from end - 1, so a range that stops on a page boundary does not test the
  // page after it: 0x1000 bytes at 0x1000 check page 1 alone.
  for (std::uint32_t p = addr >> kPageShift, last = static_cast<std::uint32_t>((end - 1) >> kPageShift); p <= last;
       ++p) {
    if ((page_byte(p) & bits) != bits) return 0;
  }
  return 1;
}

}  // namespace

int guest_memory_is_readable(std::uint32_t addr, std::uint64_t len) { return pages_have(addr, len, kReadable); }

int guest_memory_is_writable(std::uint32_t addr, std::uint64_t len) {
  return pages_have(addr, len, kReadable | PROT_WRITE);
}

int guest_memory_try_read(std::uint32_t addr, void* dst, std::uint64_t len) {
  if (!dst || !guest_memory_is_readable(addr, len)) return 0;
  // Readers mostly take one dword; a fixed-size copy spares the call.
  if (len == 4) {
    std::memcpy(dst, host_of(addr), 4);
  } else {
    std::memcpy(dst, host_of(addr), len);
  }
  return 1;
}

void* guest_memory_span(std::uint32_t addr, std::uint64_t len) {
  // len is bounded before the sum, so addr + len cannot wrap. A zero length passes for a nonzero
  // address.
  if (addr == 0 || len >= kSpace || addr + len > kSpace) {
    errno = EFAULT;
    return nullptr;
  }
  return host_of(addr);
}

// Reads this process through the kernel, which reports an unmapped source as an error or a short
// count where a plain copy would raise a signal. A short count answers 0 too, so dst may be partly
// written on failure.
int x86_peek(std::uint32_t addr, void* dst, std::uint64_t len) {
  iovec local{dst, len};
  iovec remote{host_of(addr), len};
  return process_vm_readv(getpid(), &local, 1, &remote, 1, 0) == static_cast<ssize_t>(len) ? 1 : 0;
}

int x86_peek32(std::uint32_t addr, std::uint32_t* out) { return x86_peek(addr, out, sizeof *out); }

void guest_memory_set_remap_observer(GuestMemoryRemapObserver fn) { g_observer.store(fn, std::memory_order_release); }

// Each counter is loaded on its own, so totals taken during a remap need not belong to the same
// moment.
GuestMemoryRemapCounts guest_memory_remap_counts() {
  GuestMemoryRemapCounts c{};
  for (int i = 0; i < 3; ++i) {
    c.calls[i] = g_remap_calls[i].load(std::memory_order_relaxed);
    c.pages[i] = g_remap_pages[i].load(std::memory_order_relaxed);
  }
  return c;
}

const char* guest_memory_remap_cause_name(GuestMemoryRemapCause cause) {
  int i = static_cast<int>(cause);
  return i >= 0 && i < 3 ? kCauseNames[i] : "unknown";
}
