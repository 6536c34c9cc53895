// The hook replaces malloc and operator new for the whole program it is
// linked into.
#include "alloc_counter.hpp"

#include <link.h>
#include <malloc.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

namespace gpu_bench {
namespace {

// Half-open range of one executable segment as loaded in memory: from belongs to it, to does not.
struct CodeRange {
  std::uintptr_t from, to;
  AllocOwner owner;
};
// note_object stops adding once all 16 slots are taken; a caller in code that has no slot counts
// as kOther.
CodeRange g_ranges[16];
int g_nranges = 0;

// Starts false in every thread, so threads that never switch it on go uncounted.
thread_local bool t_counting = false;
// Running totals that are never reset; a measurement is the difference between two readings.
std::atomic<std::uint64_t> g_allocations[kOwners];

// The dynamic linker reports the main program with an empty name. Returning 0 keeps the walk
// going, 1 would end it.
int note_object(dl_phdr_info* info, std::size_t, void*) {
  const char* name = info->dlpi_name;
  AllocOwner owner = !name || !*name ? kProgram : std::strstr(name, "libSDL3") ? kSdl : kOther;
  if (owner == kOther) return 0;
  for (int i = 0; i < info->dlpi_phnum && g_nranges < 16; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_LOAD || !(ph.p_flags & PF_X)) continue;
    // Segment addresses are relative to the load base: base 0x10000, p_vaddr 0x2000 and p_memsz
    // 0x500 give 0x12000 up to 0x12500.
    std::uintptr_t from = info->dlpi_addr + ph.p_vaddr;
    g_ranges[g_nranges++] = {from, from + ph.p_memsz, owner};
  }
  return 0;
}

// Runs inside malloc, so it must not allocate itself: that would re-enter the hook without end.
void note_allocation(const void* caller) {
  if (!t_counting) return;
  auto at = reinterpret_cast<std::uintptr_t>(caller);
  AllocOwner owner = kOther;
  for (int i = 0; i < g_nranges; ++i) {
    if (at >= g_ranges[i].from && at < g_ranges[i].to) owner = g_ranges[i].owner;
  }
  g_allocations[owner].fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

void alloc_note_code() {
  // Starting from zero makes a repeated call rebuild the table instead of appending duplicates.
  g_nranges = 0;
  dl_iterate_phdr(note_object, nullptr);
}

void alloc_counting(bool on) { t_counting = on; }

Allocations allocations_now() {
  Allocations a{};
  for (int i = 0; i < kOwners; ++i) a.by[i] = g_allocations[i].load();
  return a;
}

}  // namespace gpu_bench

using gpu_bench::note_allocation;

extern "C" {
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void* __libc_memalign(std::size_t, std::size_t);
void __libc_free(void*);

void* malloc(std::size_t n) {
  // Taken here, the return address lies in the code that called malloc; taken inside
  // note_allocation it would lie in this hook.
  note_allocation(__builtin_return_address(0));
  return __libc_malloc(n);
}
void* calloc(std::size_t n, std::size_t size) {
  note_allocation(__builtin_return_address(0));
  return __libc_calloc(n, size);
}
void* realloc(void* p, std::size_t n) {
  // Each call counts as one allocation, even when the block is resized in place.
  note_allocation(__builtin_return_address(0));
  return __libc_realloc(p, n);
}
void* aligned_alloc(std::size_t alignment, std::size_t n) {
  note_allocation(__builtin_return_address(0));
  return __libc_memalign(alignment, n);
}
int posix_memalign(void** out, std::size_t alignment, std::size_t n) {
  note_allocation(__builtin_return_address(0));
  *out = __libc_memalign(alignment, n);
  return *out ? 0 : ENOMEM;
}
}

// The caller of new, not the standard library, is who asked.
void* operator new(std::size_t n) {
  note_allocation(__builtin_return_address(0));
  // Going straight to __libc_malloc counts the request once. Zero bytes become one, so null can
  // only mean failure.
  void* p = __libc_malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  return p;
}
void* operator new[](std::size_t n) { return operator new(n); }
void operator delete(void* p) noexcept { __libc_free(p); }
void operator delete[](void* p) noexcept { __libc_free(p); }
void operator delete(void* p, std::size_t) noexcept { __libc_free(p); }
void operator delete[](void* p, std::size_t) noexcept { __libc_free(p); }
