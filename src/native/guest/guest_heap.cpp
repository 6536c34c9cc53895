// A segregated-fit allocator over one arena of guest memory: 127 exact bins
// for payloads up to 1024 bytes, 22 power-of-two bins above, immediate
// coalescing in both directions, and tags that catch a bad free.
#include "tarn/native/guest_heap.h"

#include <sys/mman.h>

#include <cstdlib>
#include <cstring>

#include "guest_internal.hpp"
#include "tarn/log.h"
#include "tarn/native/guest_memory.h"

namespace tarn::native {
namespace {

// Carves guest allocations out of one mapped arena in which blocks lie back to back, each with an
// 8-byte header: a tag, then the payload size with bit 0 telling whether the block before is free.
// guest_heap_init must come first and files the whole arena as one free block. guest_malloc
// unlinks a block from a bin and splits off what it can; guest_free merges the block with free
// neighbours and files the result, so two free blocks never touch. Bad pointers end the process
// through misuse, while a full arena only yields 0.
constexpr std::uint32_t kUsedTag = 0x55edb10c;
constexpr std::uint32_t kFreeTag = 0xf2eeb10c;
constexpr std::uint32_t kHeader = 8;
// A free block keeps two 4-byte links and a 4-byte copy of its size inside its payload. That is 12
// bytes, 16 once rounded to a multiple of 8.
constexpr std::uint32_t kMinPayload = 16;
constexpr std::uint32_t kLargestExact = 1024;
constexpr std::uint32_t kPrevFree = 1;
// Payloads are multiples of 8, which leaves the low three bits of the size word for flags.
constexpr std::uint32_t kSizeMask = ~7u;
constexpr std::uint32_t kSmallestArena = 0x10000;

struct Heap {
  std::uint32_t base;
  std::uint32_t size;
  std::uint32_t bins[detail::kGuestHeapBins];
  // A bit is set exactly while its bin holds a block; unlink_block and make_free keep the two in
  // step.
  std::uint64_t binmap[3];
  std::uint64_t live;
  // Bytes of handed-out blocks, headers included.
  std::uint32_t used;
  std::uint32_t high_water;
  std::uint32_t exhaustion_reported;
};
Heap g_heap;

std::uint32_t rd(std::uint32_t addr) { return guest_read32(addr); }
void wr(std::uint32_t addr, std::uint32_t value) { guest_write32(addr, value); }

std::uint32_t tag_of(std::uint32_t block) { return rd(block); }
std::uint32_t word_of(std::uint32_t block) { return rd(block + 4); }
std::uint32_t payload_of(std::uint32_t block) { return word_of(block) & kSizeMask; }
std::uint32_t next_of(std::uint32_t block) { return block + kHeader + payload_of(block); }
bool in_arena(std::uint64_t block) { return block < static_cast<std::uint64_t>(g_heap.base) + g_heap.size; }
std::uint64_t arena_end() { return static_cast<std::uint64_t>(g_heap.base) + g_heap.size; }

// Needs a multiple of 8, at least 16. Payload 16 gives bin 0 and 1024 gives 126; above that the
// highest set bit decides, so 1032 to 2040 share bin 127.
int bin_of(std::uint32_t payload) {
  if (payload <= kLargestExact) return static_cast<int>(payload / 8) - 2;
  return 31 - __builtin_clz(payload) + 117;
}

void bit_set(int bin) { g_heap.binmap[bin >> 6] |= 1ull << (bin & 63); }
void bit_clear(int bin) { g_heap.binmap[bin >> 6] &= ~(1ull << (bin & 63)); }

// Lowest non-empty bin at or above `from`; -1 when none.
int lowest_bin_from(int from) {
  for (int word = from >> 6; word < 3; ++word) {
    std::uint64_t bits = g_heap.binmap[word];
    // Bins below the starting one are masked out in the first word only; later words count in
    // full.
    if (word == from >> 6) bits &= ~0ull << (from & 63);
    if (bits) return word * 64 + __builtin_ctzll(bits);
  }
  return -1;
}

[[noreturn]] void misuse(const char* reason, std::uint32_t p) {
  tarn_log_error("guest_heap: %s (guest pointer 0x%08x)\n", reason, p);
  if (g_guest_diag_hooks.fatal_dump) g_guest_diag_hooks.fatal_dump();
  std::abort();
}

// Bit 0 of the block after [block, block + 8 + payload), when one follows.
void mark_next(std::uint32_t block, std::uint32_t payload, bool previous_free) {
  // Summed in 64 bits, so an arena that ends at 4 GiB does not wrap. The last block has no
  // successor to mark.
  std::uint64_t after = static_cast<std::uint64_t>(block) + kHeader + payload;
  if (!in_arena(after)) return;
  auto next = static_cast<std::uint32_t>(after);
  std::uint32_t word = word_of(next);
  wr(next + 4, previous_free ? word | kPrevFree : word & ~kPrevFree);
}

void unlink_block(std::uint32_t block) {
  // The bin comes from the size in the header, so a block must be unlinked before that size is
  // rewritten.
  int bin = bin_of(payload_of(block));
  std::uint32_t next = rd(block + 8);
  std::uint32_t prev = rd(block + 12);
  if (prev) {
    wr(prev + 8, next);
  } else {
    g_heap.bins[bin] = next;
  }
  if (next) wr(next + 12, prev);
  if (g_heap.bins[bin] == 0) bit_clear(bin);
}

void make_free(std::uint32_t block, std::uint32_t payload) {
  int bin = bin_of(payload);
  std::uint32_t head = g_heap.bins[bin];
  wr(block, kFreeTag);
  // Written without kPrevFree: callers pass a block whose predecessor is in use.
  wr(block + 4, payload);
  // The size copy fills the payload's last 4 bytes, where guest_free finds it from the block
  // behind. For payload 16 that is offset 20, just past the links at 8 and 12.
  wr(block + payload + 4, payload);
  wr(block + 8, head);
  wr(block + 12, 0);
  if (head) wr(head + 12, block);
  g_heap.bins[bin] = block;
  bit_set(bin);
  mark_next(block, payload, true);
}

// The free block that serves s bytes of payload; 0 when none does.
std::uint32_t find_block(std::uint32_t s) {
  int bin = bin_of(s);
  if (s <= kLargestExact) {
    if (g_heap.bins[bin]) return g_heap.bins[bin];
  } else {
    // Sizes differ within a power-of-two bin, so the first block that is large enough is taken.
    for (std::uint32_t b = g_heap.bins[bin]; b; b = rd(b + 8)) {
      if (payload_of(b) >= s) return b;
    }
  }
  // Every block in a higher bin is larger than s, so its head fits without a walk.
  int above = bin + 1 < detail::kGuestHeapBins ? lowest_bin_from(bin + 1) : -1;
  return above < 0 ? 0 : g_heap.bins[above];
}

std::uint32_t exhausted(std::uint32_t shown) {
  if (g_heap.exhaustion_reported++ == 0) {
    tarn_log_error("\n*** the guest heap is EXHAUSTED: %u bytes requested, and the arena is %u bytes at 0x%08x.\n"
                   "    %lu allocation(s) live, high-water %u bytes. The guest gets NULL from malloc, which is honest "
                   "-- but a game\n    that asks for more than it was given usually means the arena is too small, "
                   "not that the game is wrong.\n    Reported once; every later failure is silent.\n",
                   shown, g_heap.size, g_heap.base, static_cast<unsigned long>(g_heap.live), g_heap.high_water);
  }
  return 0;
}

// The block header of a pointer free or realloc was given: 0 outside the
// arena's payloads.
std::uint32_t block_of(std::uint32_t p) {
  // Checks the range only; whether a block really starts there is for the caller to learn from the
  // tag.
  if (g_heap.base == 0 || p < g_heap.base + kHeader || !in_arena(p)) return 0;
  return p - kHeader;
}

}  // namespace

namespace detail {

int guest_heap_bin_of(std::uint32_t payload) { return bin_of(payload); }

GuestHeapBins guest_heap_bins() { return {g_heap.bins, g_heap.binmap}; }

}  // namespace detail

int guest_heap_init(std::uint32_t base, std::uint32_t size) {
  if (size % 8 != 0 || size < kSmallestArena) return -1;
  if (guest_memory_map_fixed(base, size, PROT_READ | PROT_WRITE) != 0) {
    tarn_log_error("guest_heap: could not place a %u-byte arena at 0x%08x; guest allocations have nowhere to live\n",
                   size, base);
    return -1;
  }
  // Reset only after the mapping succeeded, so a failed call leaves the old state.
  g_heap = {};
  g_heap.base = base;
  g_heap.size = size;
  make_free(base, size - kHeader);
  return 0;
}

std::uint32_t guest_malloc(std::uint32_t n) {
  if (g_heap.base == 0) misuse("malloc before the arena was created", 0);
  // Refused before rounding, where n + 7 could wrap: 0xFFFFFFFF would become a request for 16
  // bytes or less.
  if (n > g_heap.size) return exhausted(n);
  // 0 becomes 16 and 20 becomes 24, so even an empty request gets its own block.
  std::uint32_t s = n < kMinPayload ? kMinPayload : (n + 7) & kSizeMask;
  std::uint32_t block = find_block(s);
  if (block == 0) return exhausted(s);
  unlink_block(block);
  wr(block, kUsedTag);
  std::uint32_t payload = payload_of(block);
  // The rest needs 8 bytes of header and 16 of payload. For s = 40, a payload of 64 splits and
  // leaves 16, while one of 56 is handed out whole.
  if (payload >= static_cast<std::uint64_t>(s) + 24) {
    wr(block + 4, s | (word_of(block) & kPrevFree));
    make_free(block + kHeader + s, payload - s - kHeader);
    payload = s;
  } else {
    // Without a split the next block still has its bit set from when this one was free.
    mark_next(block, payload, false);
  }
  ++g_heap.live;
  g_heap.used += payload + kHeader;
  if (g_heap.used > g_heap.high_water) g_heap.high_water = g_heap.used;
  return block + kHeader;
}

void guest_free(std::uint32_t p) {
  if (p == 0) return;
  std::uint32_t block = block_of(p);
  if (block == 0) misuse("free of a pointer outside the guest heap", p);
  std::uint32_t tag = tag_of(block);
  if (tag == kFreeTag) misuse("double free", p);
  if (tag != kUsedTag) misuse("free of a pointer this heap never returned (bad header)", p);
  std::uint32_t word = word_of(block);
  std::uint32_t merged = word & kSizeMask;
  if (g_heap.live) --g_heap.live;
  g_heap.used = g_heap.used >= merged + kHeader ? g_heap.used - (merged + kHeader) : 0;
  // The tag stays in place even when the block before absorbs this one, so a second free is still
  // caught until the space is reused.
  wr(block, kFreeTag);
  std::uint64_t after = static_cast<std::uint64_t>(block) + kHeader + merged;
  if (in_arena(after) && tag_of(static_cast<std::uint32_t>(after)) == kFreeTag) {
    unlink_block(static_cast<std::uint32_t>(after));
    merged += payload_of(static_cast<std::uint32_t>(after)) + kHeader;
  }
  if (!(word & kPrevFree)) return make_free(block, merged);
  // The boundary tag of the free block before this one gives its size.
  std::uint32_t t = block - g_heap.base >= 4 ? rd(block - 4) : 0;
  // A corrupt size near 4 GiB must not wrap into a plausible one. The tag at before is read only
  // after the span proved to lie inside the arena.
  std::uint64_t span = static_cast<std::uint64_t>(kHeader) + t;
  std::uint32_t before = block - static_cast<std::uint32_t>(span);
  if (t < kMinPayload || (t & 7) || span > block - g_heap.base || tag_of(before) != kFreeTag ||
      payload_of(before) != t) {
    misuse("free found a corrupt neighbour before this block", p);
  }
  unlink_block(before);
  // The header between the two becomes payload: 32 before and 40 here make 80.
  make_free(before, t + kHeader + merged);
}

std::uint32_t guest_realloc(std::uint32_t p, std::uint32_t n) {
  if (p == 0) return guest_malloc(n);
  if (n == 0) {
    guest_free(p);
    return 0;
  }
  std::uint32_t block = block_of(p);
  if (block == 0) misuse("realloc of a pointer outside the guest heap", p);
  if (tag_of(block) != kUsedTag) misuse("realloc of a pointer this heap never returned", p);
  std::uint32_t payload = payload_of(block);
  // Shrinking stays in place and gives nothing back.
  if (payload >= n) return p;
  std::uint32_t q = guest_malloc(n);
  // The old block stays valid when no larger one can be had.
  if (q == 0) return 0;
  std::memmove(guest_host_ptr(q), guest_host_ptr(p), payload);
  guest_free(p);
  return q;
}

void guest_heap_report() {
  double share = g_heap.size ? static_cast<double>(g_heap.high_water) * 100.0 / g_heap.size : 0.0;
  tarn_log_info("  guest heap: %u of %u bytes in use, high-water %u (%.0f%% of the arena), %lu live allocation(s)\n",
                g_heap.used, g_heap.size, g_heap.high_water, share, static_cast<unsigned long>(g_heap.live));
}

std::uint32_t guest_heap_base() { return g_heap.base; }

int guest_heap_contains(std::uint32_t a, std::uint32_t* base, std::uint32_t* size) {
  if (g_heap.base == 0 || a < g_heap.base || !in_arena(a)) return 0;
  *base = g_heap.base;
  *size = g_heap.size;
  return 1;
}

int guest_heap_addr_is_live(std::uint32_t a) {
  if (g_heap.base == 0) return 0;
  // The address may point into the middle of a payload, so blocks are walked from the base. Header
  // bytes count as not live, and an unknown tag ends the walk because its size cannot be followed.
  for (std::uint64_t b = g_heap.base; b < arena_end(); b = next_of(static_cast<std::uint32_t>(b))) {
    std::uint32_t block = static_cast<std::uint32_t>(b);
    std::uint32_t tag = tag_of(block);
    if (tag != kUsedTag && tag != kFreeTag) return 0;
    if (a < block + kHeader) return 0;
    if (a < static_cast<std::uint64_t>(block) + kHeader + payload_of(block)) return tag == kUsedTag;
  }
  return 0;
}

// Takes only the start of a payload and gives its rounded size, so a request for 20 bytes reports
// at least 24.
std::uint32_t guest_heap_block_size(std::uint32_t p) {
  std::uint32_t block = block_of(p);
  if (block == 0 || (block - g_heap.base) % 8 != 0 || tag_of(block) != kUsedTag) return 0;
  std::uint32_t payload = payload_of(block);
  return static_cast<std::uint64_t>(p) + payload <= arena_end() ? payload : 0;
}

void guest_heap_stats(std::uint32_t* used_bytes, std::uint32_t* free_bytes, std::uint32_t* blocks) {
  std::uint32_t used = 0, free = 0, count = 0;
  if (g_heap.base) {
    for (std::uint64_t b = g_heap.base; b < arena_end(); b = next_of(static_cast<std::uint32_t>(b))) {
      std::uint32_t tag = tag_of(static_cast<std::uint32_t>(b));
      // The totals then cover just the blocks before the bad tag. They count payload without
      // headers, unlike g_heap.used.
      if (tag != kUsedTag && tag != kFreeTag) break;
      (tag == kUsedTag ? used : free) += payload_of(static_cast<std::uint32_t>(b));
      ++count;
    }
  }
  *used_bytes = used;
  *free_bytes = free;
  *blocks = count;
}

}  // namespace tarn::native
