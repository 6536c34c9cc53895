// KERNEL32's memory and heap calls. VirtualAlloc without an address takes
// regions from the reserve window, 64 KiB aligned; every region it maps is
// recorded, so commit, decommit and release act only on the guest's own
// reservations, never on the heap, an image or the host's fixed pages.
#include <sys/mman.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "kernel32_internal.hpp"
#include "pellum/cvar.h"
#include "tarn/config.h"
#include "tarn/log.h"
#include "tarn/native/boundary_diag.h"
#include "tarn/native/guest_heap.h"
#include "tarn/native/guest_memory.h"
#include "tarn/native/modules.h"

namespace tarn::native {
namespace {

using win32::arg;

constexpr std::uint32_t kMemCommit = 0x1000;
constexpr std::uint32_t kMemReserve = 0x2000;
constexpr std::uint32_t kMemDecommit = 0x4000;
constexpr std::uint32_t kMemRelease = 0x8000;
constexpr std::uint32_t kMemFree = 0x10000;
constexpr std::uint32_t kMemImage = 0x1000000;
constexpr std::uint32_t kPageNoAccess = 1;
constexpr std::uint32_t kPageReadOnly = 2;
constexpr std::uint32_t kPageReadWrite = 4;
constexpr std::uint32_t kHeapZeroMemory = 0x8;
constexpr std::uint32_t kHeapReallocInPlaceOnly = 0x10;
// Heap handles are plain numbers that are compared and never dereferenced. The process heap's lies
// outside the run that starts at kFirstCreatedHeap, so the two kinds cannot be confused until a
// great many heaps exist.
constexpr std::uint32_t kProcessHeap = 0x20001;
constexpr std::uint32_t kFirstCreatedHeap = 0x30001;
constexpr std::uint32_t kQueryLimit = 0x34FFFFFF;
constexpr std::uint32_t kBasicInformationSize = 28;
constexpr std::uint32_t kMemoryStatusSize = 32;
constexpr std::uint32_t kTotalVirtual = 0x7FFF0000;
constexpr std::uint32_t kAvailableVirtual = 0x40000000;
// This is Win32's allocation granularity, which guest code may rely on when it masks the low 16
// bits of a region's address.
constexpr std::uint32_t kReserveAlignment = 0x10000;
constexpr int kReserveAttempts = 64;
constexpr std::uint32_t kReserveStep = 0x100000;
constexpr int kRangeMax = 256;
constexpr long kPhysMbFloor = 64;
constexpr int kRw = PROT_READ | PROT_WRITE;

// A half-open span of guest addresses: base belongs to it, end() does not. With base 0x10000 and
// size 0x1000 it holds 0x10FFF but not 0x11000, and a size of 0 holds nothing.
struct Range {
  std::uint32_t base;
  std::uint32_t size;
  // The sum is widened because a span may end at the top of the 32-bit space: 0xFFFF0000 + 0x10000
  // is 0x100000000, which would wrap to 0 and make the span look empty.
  std::uint64_t end() const { return static_cast<std::uint64_t>(base) + size; }
  bool holds(std::uint32_t a) const { return a >= base && a < end(); }
  bool covers(std::uint64_t lo, std::uint64_t hi) const { return lo >= base && hi <= end(); }
};

// A fixed table of ranges; removal moves the last entry into the gap.
struct RangeTable {
  Range entries[kRangeMax];
  // Only the first count entries are live, and what lies beyond is stale. There is no initialiser,
  // so a table must have static storage, as the two below do, to start out empty.
  int count;

  bool add(Range r) {
    if (count == kRangeMax) return false;
    entries[count++] = r;
    return true;
  }
  // The index must be below count. With three entries, removing 0 copies entry 2 into slot 0 and
  // leaves count at 2, so the order changes and pointers from holding() may then show a different
  // range.
  void remove_at(int i) { entries[i] = entries[--count]; }
  Range* holding(std::uint32_t a) {
    for (int i = 0; i < count; ++i) {
      if (entries[i].holds(a)) return &entries[i];
    }
    return nullptr;
  }
  // Drops every entry lying wholly inside [lo, hi).
  void drop_inside(std::uint64_t lo, std::uint64_t hi) {
    // Walking down matters because remove_at fills the gap from the end. The entry that moves in
    // has already been tested, whereas walking up would step past it.
    for (int i = count - 1; i >= 0; --i) {
      if (entries[i].base >= lo && entries[i].end() <= hi) remove_at(i);
    }
  }
};

// Regions that VirtualAlloc mapped. They do not overlap, because a new one is added only after a
// fixed mapping that reports occupied addresses as EEXIST.
RangeTable g_reserved;
// Spans inside those reservations that the guest has decommitted. They stay reserved, so an
// address can be in both tables.
RangeTable g_decommit;
std::uint64_t g_decommit_lost = 0;
// The sum of the sizes in g_reserved. It must change together with that table, since both the
// budget check in account() and GlobalMemoryStatus depend on it.
std::uint64_t g_reserved_bytes = 0;
// Where alloc_anywhere starts looking next. It moves past each grant, so released space is
// normally tried again only after the search wraps to the start of the window.
std::uint32_t g_cursor = kGuest_reserve_start;
std::uint32_t g_heaps_created = 0;
bool g_heap_destroy_logged = false;
bool g_bad_write_logged = false;

std::uint64_t physical_bytes() {
  static const std::uint64_t bytes = [] {
    // The setting is read on the first call and kept, so the budget cannot change under regions
    // already granted. Values below the floor, negative ones included, are raised: 16 becomes 64
    // MB, or 67108864 bytes. The widening comes before the shift so that large values do not
    // overflow a 32-bit long.
    long mb = pellum_cvar_number("phys_mb", 512);
    return static_cast<std::uint64_t>(mb < kPhysMbFloor ? kPhysMbFloor : mb) << 20;
  }();
  return bytes;
}

bool verbose() {
  static const bool on = [] {
    // Also read just once. Only the first character counts, so an unset value or one that starts
    // with anything but '1' leaves the tracing off.
    const char* v = tarn::config::config_override_get(tarn::config::TARN_VERBOSE);
    return v && v[0] == '1';
  }();
  return on;
}

std::uint32_t page_down(std::uint32_t a) { return a & ~(kGuestPageSize - 1); }
// The mask works only when the step is a power of two: 0x12345 rounded up to 0x10000 gives 0x22344
// before masking and 0x20000 after. The 64-bit type lets an end near 4 GiB round up without
// wrapping to 0.
std::uint64_t round_up(std::uint64_t a, std::uint64_t to) { return (a + to - 1) & ~(to - 1); }
std::uint64_t page_up(std::uint64_t a) { return round_up(a, kGuestPageSize); }

// Records a region just mapped and counts it; false (the region released
// again and nothing left counted) when the table is full or that passes the
// physical size. An unrecorded region could never be released.
bool account(Range r) {
  // Adding comes before counting, so a full table leaves g_reserved_bytes untouched and only the
  // mapping has to be undone.
  if (!g_reserved.add(r)) {
    tarn_log_error("kernel32: the reservation table is full (%d); VirtualAlloc of %u bytes is refused rather than "
                   "mapped untracked, where MEM_RELEASE could never free it.\n",
                   kRangeMax, r.size);
    guest_memory_release(r.base, r.size);
    return false;
  }
  g_reserved_bytes += r.size;
  // Reaching the physical size exactly is allowed. With 512 MB physical and 500 MB reserved, a
  // further 20 MB makes 520 and is undone, which brings the total back to 500.
  if (g_reserved_bytes <= physical_bytes()) return true;
  if (verbose()) {
    tarn_log_info("[mem] refusing: %.0f MB reserved already, and GlobalMemoryStatus reports %.0f MB of physical "
                  "memory\n",
                  static_cast<double>(g_reserved_bytes - r.size) / 1048576.0,
                  static_cast<double>(physical_bytes()) / 1048576.0);
  }
  g_reserved_bytes -= r.size;
  // Dropping the last entry removes the right one only because add() appended it above and nothing
  // has touched the table since.
  --g_reserved.count;
  guest_memory_release(r.base, r.size);
  return false;
}

std::uint32_t alloc_at(std::uint32_t address, std::uint32_t size) {
  std::uint32_t lo = page_down(address);
  // Both ends widen to whole pages. With 4 KiB pages, address 0x500800 and size 0x1000 give
  // 0x500000 to 0x502000, two pages for a one-page size.
  std::uint64_t hi = page_up(static_cast<std::uint64_t>(address) + size);
  auto len = static_cast<std::uint32_t>(hi - lo);
  // Cleared so that the EEXIST test below cannot see a value left by an earlier call.
  errno = 0;
  if (hi <= lo || hi > kGuest_above_end) return k32::fail(k32::kErrorInvalidParameter);
  if (guest_memory_map_fixed(lo, len, kRw) == 0) {
    return account({lo, len}) ? address : k32::fail(k32::kErrorNotEnoughMemory);
  }
  if (errno != EEXIST) {
    tarn_log_error("kernel32: VirtualAlloc could not place %u bytes at 0x%08x: %s\n", size, address,
                   std::strerror(errno));
    return k32::fail(k32::kErrorNotEnoughMemory);
  }
  // The pages are already mapped, which is the normal case when the guest commits part of what it
  // reserved. One single reservation must cover the whole span; two neighbours are not joined.
  Range* r = g_reserved.holding(lo);
  if (!r || !r->covers(lo, hi)) {
    tarn_log_error("kernel32: VirtualAlloc(0x%08x, %u) collides with memory the guest never reserved -- that is the "
                   "runtime's, and granting it would hand the game our own heap or a mapped module\n",
                   address, size);
    return k32::fail(k32::kErrorNotEnoughMemory);
  }
  if (guest_memory_protect(lo, len, kRw) != 0) {
    tarn_log_error("kernel32: VirtualAlloc could not restore access to 0x%08x+%u: %s\n", lo, len, std::strerror(errno));
  }
  // query() looks at g_decommit before g_reserved, so a record left here would keep reporting
  // usable pages as merely reserved.
  g_decommit.drop_inside(lo, hi);
  return address;
}

// A new region in the reserve window; prot PROT_NONE reserves only.
std::uint32_t alloc_anywhere(std::uint32_t size, int prot) {
  // Rounding in 64 bits keeps a size such as 0xFFFFFFFF from wrapping to a tiny length. The result
  // is 0 only for a size of 0, which gets its own error code below.
  std::uint64_t len = page_up(size);
  if (len == 0 || len > kGuest_reserve_end - kGuest_reserve_start) {
    return k32::fail(len == 0 ? k32::kErrorInvalidParameter : k32::kErrorNotEnoughMemory);
  }
  for (int attempt = 0; attempt < kReserveAttempts; ++attempt) {
    // Lengths are whole pages, not whole 64 KiB units, so the cursor may stop mid-unit: after a
    // 0x1000 byte region at an aligned base, the next one starts 0x10000 above that base.
    std::uint64_t at = round_up(g_cursor, kReserveAlignment);
    if (at + len > kGuest_reserve_end) at = kGuest_reserve_start;
    if (guest_memory_map_fixed(static_cast<std::uint32_t>(at), len, prot) != 0) {
      // Any failed mapping, whatever its cause, moves the search 1 MiB on, so occupied space is
      // crossed in coarse steps and a small gap between two steps can be passed over.
      std::uint64_t next = at + kReserveStep;
      g_cursor = next > kGuest_reserve_end ? kGuest_reserve_start : static_cast<std::uint32_t>(next);
      continue;
    }
    Range r{static_cast<std::uint32_t>(at), static_cast<std::uint32_t>(len)};
    // No further attempt follows, since a full table or a spent budget would refuse every other
    // address too. account() has already unmapped the region.
    if (!account(r)) return k32::fail(k32::kErrorNotEnoughMemory);
    // This can equal the end of the window; the next call then finds that nothing fits there and
    // wraps to the start.
    g_cursor = static_cast<std::uint32_t>(r.end());
    if (verbose()) {
      tarn_log_info(prot == PROT_NONE ? "[mem] reserved 0x%08x+%u (PROT_NONE; it faults until committed)\n"
                                      : "[mem] reserved and committed 0x%08x+%u (read-write)\n",
                    r.base, r.size);
    }
    return r.base;
  }
  tarn_log_error("kernel32: VirtualAlloc could not RESERVE %u bytes anywhere in 0x%08x-0x%08x after 64 attempts. That "
                 "window is the only 32-bit space not already holding a module or the runtime arena.\n",
                 size, kGuest_reserve_start, static_cast<std::uint32_t>(kGuest_reserve_end));
  return k32::fail(k32::kErrorNotEnoughMemory);
}

std::uint32_t release(std::uint32_t address, std::uint32_t size) {
  if (size != 0) {
    tarn_log_error("kernel32: VirtualFree(MEM_RELEASE) with size %u; Win32 requires 0 and releases the whole "
                   "reservation\n",
                   size);
    return k32::fail(k32::kErrorInvalidParameter);
  }
  for (int i = 0; i < g_reserved.count; ++i) {
    // A copy, not a reference: remove_at overwrites this slot, and the bounds are still needed
    // afterwards to clear the decommit records.
    Range r = g_reserved.entries[i];
    // Only the exact base matches. An address further inside a reservation falls through to the
    // error, because a release gives back the whole region.
    if (r.base != address) continue;
    guest_memory_release(r.base, r.size);
    g_reserved_bytes -= r.size;
    g_reserved.remove_at(i);
    // Without this, old records would outlive the region and describe whatever is later mapped at
    // the same addresses.
    g_decommit.drop_inside(r.base, r.end());
    return 1;
  }
  tarn_log_error("kernel32: VirtualFree(MEM_RELEASE) of 0x%08x, which this host never reserved -- refusing rather "
                 "than unmapping something it does not own\n",
                 address);
  return k32::fail(k32::kErrorInvalidAddress);
}

std::uint32_t decommit(std::uint32_t address, std::uint32_t size) {
  std::uint32_t lo = page_down(address);
  std::uint64_t hi = page_up(static_cast<std::uint64_t>(address) + size);
  Range* r = g_reserved.holding(lo);
  if (!r || !r->covers(lo, hi)) {
    tarn_log_error("kernel32: VirtualFree(MEM_DECOMMIT) of 0x%08x+%u, which lies outside every reservation the guest "
                   "made -- refusing rather than stripping memory it does not own\n",
                   address, size);
    return k32::fail(k32::kErrorInvalidAddress);
  }
  auto len = static_cast<std::uint32_t>(hi - lo);
  if (len == 0) return 1;
  // Fresh inaccessible pages, so a later commit reads zero as Win32's does.
  if (guest_memory_release(lo, len) != 0 || guest_memory_map_fixed(lo, len, PROT_NONE) != 0) {
    tarn_log_error("kernel32: VirtualFree(MEM_DECOMMIT) could not protect 0x%08x+%u: %s\n", lo, len,
                   std::strerror(errno));
  }
  // Decommitting the same span twice must not use up a second slot of the fixed table.
  for (int i = 0; i < g_decommit.count; ++i) {
    if (g_decommit.entries[i].base == lo && g_decommit.entries[i].size == len) return 1;
  }
  // With the table full the call still succeeds, because the pages are already inaccessible; only
  // the record for query() is missing, and the loss is counted.
  if (!g_decommit.add({lo, len})) ++g_decommit_lost;
  return 1;
}

struct Region {
  std::uint32_t base;
  std::uint32_t size;
  std::uint32_t state;
  std::uint32_t protection;
};

Region query(std::uint32_t address) {
  // The order decides the answer. Decommitted spans lie inside reservations, so they must be
  // tested first or they would be reported as committed. The raw mapping is asked last, for
  // addresses that no table, module or heap accounts for.
  if (X86Module* m = x86_module_for(address)) return {*m->base, m->size, kMemCommit, kPageReadOnly};
  if (Range* r = g_decommit.holding(address)) return {r->base, r->size, kMemReserve, kPageNoAccess};
  if (Range* r = g_reserved.holding(address)) return {r->base, r->size, kMemCommit, kPageReadWrite};
  std::uint32_t base = 0, size = 0;
  if (guest_heap_contains(address, &base, &size)) return {base, size, kMemCommit, kPageReadWrite};
  int mapped = 0;
  std::uint32_t run = guest_memory_run(address, &mapped);
  return {page_down(address), run, mapped ? kMemReserve : kMemFree, kPageNoAccess};
}

const char* state_name(std::uint32_t state) {
  return state == kMemCommit ? "COMMIT" : state == kMemReserve ? "RESERVE" : "FREE";
}

void check_heap_handle(std::uint32_t heap) {
  // The subtraction is unsigned and guarded by the comparison before it. After two HeapCreate
  // calls 0x30001 and 0x30002 pass, while 0x30003 logs an error and aborts the whole process.
  if (heap == kProcessHeap || (heap >= kFirstCreatedHeap && heap - kFirstCreatedHeap < g_heaps_created)) return;
  tarn_log_error("kernel32: heap handle 0x%08x names no heap -- it is neither the process heap nor one of the %d "
                 "created by HeapCreate.\n",
                 heap, static_cast<int>(g_heaps_created));
  std::abort();
}

std::uint32_t readable_test(std::uint32_t p, std::uint32_t length) {
  // Follows the IsBad... convention, where 1 means bad. Null is bad whatever the length, and a
  // length of 0 still probes one byte.
  if (p == 0) return 1;
  return guest_memory_is_readable(p, length ? length : 1) ? 0 : 1;
}

}  // namespace

namespace k32 {

// --- memory ---

std::uint32_t GlobalMemoryStatus(VexmCpu* cpu) {
  std::uint64_t phys = physical_bytes();
  // Free memory is the budget that account() enforces minus what is reserved, held at 0 so that
  // the unsigned difference cannot wrap.
  std::uint64_t available = g_reserved_bytes < phys ? phys - g_reserved_bytes : 0;
  auto total = static_cast<std::uint32_t>(phys);
  auto left = static_cast<std::uint32_t>(available);
  // Eight 32-bit fields make up the 32 bytes announced in the first one. The page file figures
  // repeat the physical ones, and the load is a constant 50 percent.
  const std::uint32_t fields[8] = {kMemoryStatusSize, 50, total, left, total, left, kTotalVirtual, kAvailableVirtual};
  guest_write_bytes(arg(cpu, 0), fields, sizeof fields);
  return 0;
}

std::uint32_t IsBadCodePtr(VexmCpu* cpu) { return readable_test(arg(cpu, 0), 1); }

std::uint32_t IsBadReadPtr(VexmCpu* cpu) { return readable_test(arg(cpu, 0), arg(cpu, 1)); }

std::uint32_t IsBadWritePtr(VexmCpu* cpu) {
  if (!g_bad_write_logged) {
    g_bad_write_logged = true;
    tarn_log_info("kernel32: IsBadWritePtr is answered by the READ probe -- testing writability by writing would "
                  "corrupt the buffer being checked. Every guest mapping this host makes is read-write, so the "
                  "answers coincide here.\n");
  }
  return readable_test(arg(cpu, 0), arg(cpu, 1));
}

std::uint32_t VirtualAlloc(VexmCpu* cpu) {
  std::uint32_t address = arg(cpu, 0);
  std::uint32_t size = arg(cpu, 1);
  std::uint32_t type = arg(cpu, 2);
  if (verbose()) {
    tarn_log_info("[mem] VirtualAlloc(0x%08x, %u = %.1f MB, type 0x%x)\n", address, size,
                  static_cast<double>(size) / 1048576.0, type);
  }
  if (address != 0) return alloc_at(address, size);
  // Any type with the commit bit gets usable pages at once, so 0x1000 and 0x3000 both map
  // read-write, while 0x2000 alone maps inaccessible ones.
  return alloc_anywhere(size, type & kMemCommit ? kRw : PROT_NONE);
}

std::uint32_t VirtualFree(VexmCpu* cpu) {
  std::uint32_t address = arg(cpu, 0);
  std::uint32_t size = arg(cpu, 1);
  std::uint32_t type = arg(cpu, 2);
  if (verbose()) tarn_log_info("[mem] VirtualFree(0x%08x, %u, type 0x%x)\n", address, size, type);
  if (address == 0) return fail(kErrorInvalidAddress);
  // The types are compared whole, not as bits, so 0xC000, which asks for both release and
  // decommit, matches neither and is refused.
  if (type == kMemRelease) return release(address, size);
  if (type == kMemDecommit) return decommit(address, size);
  tarn_log_error("kernel32: VirtualFree(0x%08x) with type 0x%x, which is neither MEM_DECOMMIT nor MEM_RELEASE\n",
                 address, type);
  return fail(kErrorInvalidParameter);
}

std::uint32_t VirtualQuery(VexmCpu* cpu) {
  std::uint32_t address = arg(cpu, 0);
  // A return of 0 means that nothing was written. The length is checked first because the 28 byte
  // record is written in full or not at all.
  if (address > kQueryLimit || arg(cpu, 2) < kBasicInformationSize) return 0;
  Region r = query(address);
  // Seven 32-bit fields in the order of the 32-bit MEMORY_BASIC_INFORMATION. The region's base
  // serves as both base address and allocation base, and its protection as both the initial and
  // the current one.
  const std::uint32_t fields[7] = {r.base, r.base, r.protection, r.size, r.state, r.protection, kMemImage};
  guest_write_bytes(arg(cpu, 1), fields, sizeof fields);
  if (verbose()) {
    tarn_log_info("[mem] VirtualQuery(0x%08x) -> base 0x%08x size %u (%.1f MB) state %s\n", address, r.base, r.size,
                  static_cast<double>(r.size) / 1048576.0, state_name(r.state));
  }
  return kBasicInformationSize;
}

// --- heaps: every handle names the one guest heap ---

std::uint32_t GetProcessHeap(VexmCpu*) { return kProcessHeap; }

std::uint32_t HeapAlloc(VexmCpu* cpu) {
  check_heap_handle(arg(cpu, 0));
  std::uint32_t size = arg(cpu, 2);
  std::uint32_t p = guest_malloc(size);
  // Filled only when asked for and only after a successful allocation, since p is 0 on failure.
  if (p && (arg(cpu, 1) & kHeapZeroMemory)) guest_fill_bytes(p, 0, size);
  return p;
}

// Handles count up from 0x30001, and the counter is also the upper bound that check_heap_handle
// tests. No memory is set aside, since blocks come from the shared guest heap.
std::uint32_t HeapCreate(VexmCpu*) { return kFirstCreatedHeap + g_heaps_created++; }

std::uint32_t HeapDestroy(VexmCpu*) {
  if (!g_heap_destroy_logged) {
    g_heap_destroy_logged = true;
    tarn_log_info("kernel32: HeapDestroy frees the HANDLE, not the blocks -- the guest arena has no per-heap "
                  "bookkeeping to walk. Whatever was allocated from it stays allocated.\n");
  }
  return 1;
}

std::uint32_t HeapFree(VexmCpu* cpu) {
  check_heap_handle(arg(cpu, 0));
  guest_free(arg(cpu, 2));
  return 1;
}

std::uint32_t HeapReAlloc(VexmCpu* cpu) {
  // A request to resize only in place is turned down before anything is touched, so the guest
  // still owns its old block.
  if (arg(cpu, 1) & kHeapReallocInPlaceOnly) return 0;
  return guest_realloc(arg(cpu, 2), arg(cpu, 3));
}

std::uint32_t HeapSize(VexmCpu* cpu) {
  std::uint32_t size = guest_heap_block_size(arg(cpu, 2));
  // Win32 reports failure here as -1, not 0, so a size of 0 from the guest heap is translated.
  return size ? size : 0xFFFFFFFF;
}

std::uint32_t LocalFree(VexmCpu* cpu) {
  guest_free(arg(cpu, 0));
  // For LocalFree, 0 means success; a failure would hand the handle back.
  return 0;
}

}  // namespace k32
}  // namespace tarn::native
