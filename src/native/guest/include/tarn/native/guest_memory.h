// The guest's 32-bit address space: guest address a is host address a, so
// guest pointers are host pointers. A one-byte-per-page table records what
// was mapped here and with which protection; an inaccessible page at 4 GiB
// lets translated code skip its bounds checks.
#pragma once

#include <cstdint>
#include <cstring>

// Regions of the guest layout, for placement and the layout report:
// X(name, first address, end address).
#define TARN_GUEST_REGIONS(X)                \
  X(image, 0x00000000u, 0x20000000ull)       \
  X(modules, 0x20000000u, 0x22000000ull)     \
  X(reserve, 0x22000000u, 0x26000000ull)     \
  X(runtime, 0x26000000u, 0x27000000ull)     \
  X(heap, 0x27000000u, 0x33000000ull)        \
  X(views, 0x33000000u, 0x35000000ull)       \
  X(above, 0x35000000u, 0x100000000ull)

namespace tarn::native {

struct GuestRegion {
  const char* name;
  std::uint32_t start;
  std::uint64_t end;
};

#define TARN_GUEST_REGION_ROW(name, start, end) {#name, start, end},
inline constexpr GuestRegion kGuestRegions[] = {TARN_GUEST_REGIONS(TARN_GUEST_REGION_ROW)};
#undef TARN_GUEST_REGION_ROW

#define TARN_GUEST_REGION_BOUNDS(name, start, end)              \
  inline constexpr std::uint32_t kGuest_##name##_start = start; \
  inline constexpr std::uint64_t kGuest_##name##_end = end;
TARN_GUEST_REGIONS(TARN_GUEST_REGION_BOUNDS)
#undef TARN_GUEST_REGION_BOUNDS

// Fixed pages and ranges that start-up and the surfaces place.
inline constexpr std::uint32_t kGuestPageSize = 0x1000;
inline constexpr std::uint32_t kEngineScratchPage = 0x00070000;
inline constexpr std::uint32_t kEngineReturnPage = 0x00080000;
inline constexpr std::uint32_t kUnboundImportPage = 0x00090000;  // no access
inline constexpr std::uint32_t kUnboundImportPageSize = 0x10000;
inline constexpr std::uint32_t kMainTebPage = 0x000A0000;
inline constexpr std::uint32_t kCrtDataPage = 0x000B0000;
inline constexpr std::uint32_t kThunkWindow = 0x000C0000;         // never mapped
inline constexpr std::uint32_t kHostModuleHandles = 0x000D0000;   // never mapped
inline constexpr std::uint32_t kDialogScratchPage = 0x00100000;
inline constexpr std::uint32_t kBootCommandPage = 0x00110000;
inline constexpr std::uint32_t kMainStackBase = 0x26000000;
inline constexpr std::uint32_t kMainStackSize = 0x00100000;
inline constexpr std::uint32_t kGuestHeapBase = 0x27000000;
inline constexpr std::uint32_t kGuestHeapSize = 0x0C000000;
// Images that cannot have their preferred base go here, first fit.
inline constexpr std::uint32_t kModuleAlignment = 0x10000;

struct GuestArena {
  std::uint8_t* base;        // host address of guest address 0: always null
  std::uint32_t guard_bytes; // inaccessible bytes right after 4 GiB, or 0
};

// Places the guard page; always 0 (without it the engine checks bounds).
int guest_arena_acquire(GuestArena* arena);

}  // namespace tarn::native

// Host address of guest address 0.
extern std::uint8_t* g_guest_memory_base;

// The host view of a guest address; no check, so an unmapped page faults.
inline void* guest_host_ptr(std::uint32_t addr) {
  return reinterpret_cast<void*>(reinterpret_cast<std::uintptr_t>(g_guest_memory_base) + addr);
}
inline std::uint32_t guest_read32(std::uint32_t addr) {
  std::uint32_t value;
  __builtin_memcpy(&value, guest_host_ptr(addr), sizeof value);
  return value;
}

// What guest memory reports to the boundary's diagnostics, which fill these
// in before main (boundary_diag.cpp): a host store to the watched address,
// and the dump of a fatal path.
struct GuestDiagHooks {
  void (*write_watch)(std::uint32_t addr, std::uint32_t value);
  void (*fatal_dump)();
};
extern GuestDiagHooks g_guest_diag_hooks;
// The watched guest address; 0 = off.
extern std::uint32_t tarn_write_watch_addr;

// Stores of the host into guest memory; each tests its start address.
inline void guest_write32(std::uint32_t addr, std::uint32_t value) {
  if (tarn_write_watch_addr != 0 && tarn_write_watch_addr == addr) g_guest_diag_hooks.write_watch(addr, value);
  std::memcpy(guest_host_ptr(addr), &value, sizeof value);
}
inline void guest_write_bytes(std::uint32_t addr, const void* src, std::uint32_t len) {
  if (tarn_write_watch_addr != 0 && tarn_write_watch_addr == addr) {
    std::uint32_t value = 0;
    std::memcpy(&value, src, len < 4 ? len : 4);
    g_guest_diag_hooks.write_watch(addr, value);
  }
  std::memcpy(guest_host_ptr(addr), src, len);
}
inline void guest_fill_bytes(std::uint32_t addr, std::uint8_t value, std::uint32_t len) {
  if (tarn_write_watch_addr != 0 && tarn_write_watch_addr == addr) {
    std::uint32_t word = 0;
    std::memset(&word, value, len < 4 ? len : 4);
    g_guest_diag_hooks.write_watch(addr, word);
  }
  std::memset(guest_host_ptr(addr), value, len);
}

// What the engine's memory view is filled from: one flat window without
// per-page permissions.
struct GuestMemoryWindow {
  std::uint8_t* host_base;
  std::uint32_t size;
  const std::uint8_t* page_perms;
  std::uint32_t page_shift;
  std::uint32_t guard_bytes;
};

struct GuestRegionUse {
  std::uint64_t reached_end;  // just past the highest page ever mapped; 0 when none
  std::uint32_t ever_mapped;  // pages
  std::uint32_t mapped_now;   // pages
};

enum GuestMemoryRemapCause : int { GUEST_REMAP_MAP = 0, GUEST_REMAP_PROTECT = 1, GUEST_REMAP_RELEASE = 2 };

struct GuestMemoryRemapCounts {
  std::uint64_t calls[3];
  std::uint64_t pages[3];
};

using GuestMemoryRemapObserver = void (*)(std::uint32_t addr, std::uint32_t len);

// prot values are the host's PROT_* bits. Ranges are rounded out to whole
// pages; an empty range or one past 4 GiB is refused (-1, errno untouched).
int guest_memory_init();
GuestMemoryWindow guest_memory_window();
int guest_memory_host_address(const void* host, std::uint32_t* out);
// -1 with errno EEXIST when any page is mapped already or the host will not
// place the range there.
int guest_memory_map_fixed(std::uint32_t addr, std::uint64_t size, int prot);
// First free span at a multiple of align in [lo, hi).
int guest_memory_map_any(std::uint32_t lo, std::uint32_t hi, std::uint64_t align, std::uint64_t size, int prot,
                         std::uint32_t* out);
// -1 with errno ENOMEM, changing nothing, when a page of the range was not
// mapped here.
int guest_memory_protect(std::uint32_t addr, std::uint64_t len, int prot);
int guest_memory_release(std::uint32_t addr, std::uint64_t len);
// Bytes from addr's page on whose pages share its mapped state, up to
// 0x35000000; 0 at or above it.
std::uint32_t guest_memory_run(std::uint32_t addr, int* mapped);
// Use of [lo, hi); hi 0 means up to 4 GiB.
GuestRegionUse guest_memory_region_use(std::uint32_t lo, std::uint32_t hi);
// Lock-free, one byte per page: for readers of game state.
int guest_memory_is_readable(std::uint32_t addr, std::uint64_t len);
// The same for host stores: readable and writable by the page table.
int guest_memory_is_writable(std::uint32_t addr, std::uint64_t len);
int guest_memory_try_read(std::uint32_t addr, void* dst, std::uint64_t len);
// Host pointer without a page check; null with errno EFAULT for address 0
// or a range past 4 GiB.
void* guest_memory_span(std::uint32_t addr, std::uint64_t len);
// Copies that never fault, whatever is mapped.
int x86_peek(std::uint32_t addr, void* dst, std::uint64_t len);
int x86_peek32(std::uint32_t addr, std::uint32_t* out);
// The word at addr, 0 when it cannot be read: for readers that treat an
// unreadable pointer as none.
inline std::uint32_t guest_word_or_zero(std::uint32_t addr) {
  std::uint32_t v = 0;
  return x86_peek32(addr, &v) ? v : 0;
}
void guest_memory_set_remap_observer(GuestMemoryRemapObserver fn);
GuestMemoryRemapCounts guest_memory_remap_counts();
const char* guest_memory_remap_cause_name(GuestMemoryRemapCause cause);
