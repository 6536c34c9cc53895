// The guest heap: its edge cases, a long randomized run checked against every
// invariant of the block format after each step, and the misuse that stops
// the run.
#include "tarn/native/guest_heap.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "guest_internal.hpp"
#include "guest_world.hpp"
#include "tarn/native/guest_memory.h"
#include "ziz_testing/child.hpp"

namespace {

using namespace ziz::host;
using namespace tarn::native;

// Tests the guest heap from outside, through its public calls and by reading raw block headers in
// guest memory. The central piece is broken_invariant, which walks the arena block by block, then
// the free lists, and compares the two views. Tests that share this process's arena take a stats
// snapshot first and expect it back after freeing everything. Those that need a fresh arena, or
// that exhaust or abort the heap, run in a child process.
constexpr std::uint32_t kUsedTag = 0x55edb10c;
constexpr std::uint32_t kFreeTag = 0xf2eeb10c;

std::uint32_t rd(std::uint32_t a) { return guest_read32(a); }
// The payload is a multiple of 8, which leaves the low three bits of the size word for flags. A
// word of 0x41 means 64 payload bytes behind a free block.
std::uint32_t payload_of(std::uint32_t block) { return rd(block + 4) & ~7u; }

struct Stats {
  // Headers are not part of free: a fresh arena, one single block, is expected to show the arena
  // size less 8.
  std::uint32_t used, free, blocks;
  bool operator==(const Stats&) const = default;
};
Stats stats() {
  Stats s{};
  guest_heap_stats(&s.used, &s.free, &s.blocks);
  return s;
}

// Walks the whole arena and its free lists; an empty text when every
// invariant of the block format holds, else the first one broken.
std::string broken_invariant() {
  std::uint32_t base = 0, size = 0;
  if (!guest_heap_contains(guest_heap_base(), &base, &size)) return "no arena";
  std::vector<std::uint32_t> free_blocks;  // ascending, as walked
  bool previous_free = false;
  // Counted in 64 bits so that a corrupt size cannot wrap the position round and keep the walk
  // going.
  std::uint64_t b = base;
  for (; b < static_cast<std::uint64_t>(base) + size;) {
    auto block = static_cast<std::uint32_t>(b);
    std::uint32_t tag = rd(block), word = rd(block + 4), payload = word & ~7u;
    if (tag != kUsedTag && tag != kFreeTag) return "a block without a tag at " + std::to_string(block);
    // Bits 1 and 2 are unused and must be clear. The 16-byte minimum holds the two list links and
    // the boundary tag of a free block.
    if ((word & 6) || payload < 16) return "a bad size word at " + std::to_string(block);
    // previous_free starts out false, so the first block of the arena must have bit 0 clear.
    if (((word & 1) != 0) != previous_free) return "bit 0 does not tell the previous block's state";
    if (tag == kFreeTag) {
      if (previous_free) return "two adjacent free blocks";
      // The tag fills the last four payload bytes. With a payload of 64 it sits at block + 68: 8
      // for the header, then 60.
      if (rd(block + payload + 4) != payload) return "a boundary tag unlike its size word";
      free_blocks.push_back(block);
    }
    previous_free = tag == kFreeTag;
    b += 8 + payload;
  }
  if (b != static_cast<std::uint64_t>(base) + size) return "the blocks do not tile the arena";
  detail::GuestHeapBins bins = detail::guest_heap_bins();
  std::size_t listed = 0;
  for (int k = 0; k < detail::kGuestHeapBins; ++k) {
    // The map is made of 64-bit words, so bin 126 is bit 62 of word 1.
    bool bit = (bins.map[k / 64] >> (k % 64)) & 1;
    if (bit != (bins.heads[k] != 0)) return "bitmap bit " + std::to_string(k) + " disagrees with its list";
    std::uint32_t prev = 0;
    // In a free block the next link is at offset 8 and the previous one at 12, the first eight
    // bytes of the old payload. prev must take f before f moves on.
    for (std::uint32_t f = bins.heads[k]; f; prev = f, f = rd(f + 8)) {
      // Membership is tested before the block's links are followed, so a stray link is reported
      // instead of being chased through unrelated memory. The search relies on the ascending order
      // of the walk above.
      if (!std::binary_search(free_blocks.begin(), free_blocks.end(), f)) return "a listed block that is not free";
      if (detail::guest_heap_bin_of(payload_of(f)) != k) return "a block on another bin's list";
      if (rd(f + 12) != prev) return "a broken previous link";
      // The count also bounds the loop: a circular list exceeds the number of free blocks and ends
      // here.
      if (++listed > free_blocks.size()) return "a list that loops or lists a block twice";
    }
  }
  if (listed != free_blocks.size()) return "a free block on no list";
  return "";
}

TEST(GuestHeap, EdgeCasesOfAllocationAndResizing) {
  bring_up_heap();
  ASSERT_EQ(broken_invariant(), "");
  Stats before = stats();

  std::uint32_t zero = guest_malloc(0);
  std::uint32_t other = guest_malloc(0);
  EXPECT_NE(zero, 0u);
  EXPECT_NE(zero, other);
  // Even an empty request gets the 16-byte minimum payload, which is why two of them have distinct
  // addresses.
  EXPECT_EQ(guest_heap_block_size(zero), 16u);
  EXPECT_EQ(zero % 8, 0u);

  // Writing a whole payload leaves the neighbour intact.
  std::uint32_t a = guest_malloc(40), c = guest_malloc(40);
  std::memset(guest_host_ptr(a), 0xA5, 40);
  std::memset(guest_host_ptr(c), 0x5A, 40);
  EXPECT_EQ(guest_heap_block_size(a), 40u);
  EXPECT_EQ(*static_cast<std::uint8_t*>(guest_host_ptr(c)), 0x5A);
  // Offset 39 is the last byte of the 40-byte payload, while a - 1 falls in the block's own
  // header.
  EXPECT_EQ(guest_heap_addr_is_live(a + 39), 1);
  EXPECT_EQ(guest_heap_addr_is_live(a - 1), 0);

  struct Resize {
    const char* name;
    std::uint32_t from, to;
    // 20 rounds up to a payload of 24, so growing to 24 needs no move. Shrinking from 64 to 8 also
    // keeps the address, and 4000 exceeds what a 24-byte block can hold.
    bool same;
  } resizes[] = {{"smaller keeps the block", 64, 8, true},
                 {"within the rounding keeps it", 20, 24, true},
                 {"growing moves it", 24, 4000, false}};
  for (const Resize& r : resizes) {
    SCOPED_TRACE(r.name);
    std::uint32_t p = guest_malloc(r.from);
    std::memset(guest_host_ptr(p), 0x3C, r.from);
    std::uint32_t q = guest_realloc(p, r.to);
    EXPECT_EQ(q == p, r.same);
    EXPECT_EQ(std::memcmp(guest_host_ptr(q), std::string(r.from < r.to ? r.from : r.to, '\x3C').data(),
                          r.from < r.to ? r.from : r.to),
              0);
    guest_free(q);
  }
  std::uint32_t fresh = guest_realloc(0, 12);
  EXPECT_EQ(guest_heap_block_size(fresh), 16u);
  // Resizing to 0 frees the block and answers null, so fresh must not be freed again below.
  EXPECT_EQ(guest_realloc(fresh, 0), 0u);
  EXPECT_EQ(guest_heap_addr_is_live(fresh), 0);
  guest_free(0);

  for (std::uint32_t p : {zero, other, a, c}) guest_free(p);
  // The block count is compared too, so this also fails if the freed neighbours were not merged
  // back.
  EXPECT_EQ(stats(), before);
  EXPECT_EQ(broken_invariant(), "");
}

TEST(GuestHeap, BinsSplitsAndTheWholeArenaComingBack) {
  bring_up_heap();
  ziz::testing::ChildResult r = ziz::testing::run_child([] {
    bring_up_heap();
    std::uint32_t base = guest_heap_base();
    // A fresh arena is one free block.
    if (!(stats() == Stats{0, kGuestHeapSize - 8, 1})) return 1;
    // A block freed with a used block right behind it, so it stays in its
    // bin. Guards take a size no freed block has, so they come from the tail.
    auto freed_block = [](std::uint32_t n) {
      // The guards are left allocated on purpose, which is why the end of this test has to sweep
      // the arena for live blocks.
      std::uint32_t p = guest_malloc(n);
      guest_malloc(1000);
      guest_free(p);
      return p;
    };
    // A split needs 24 spare bytes, 8 for a header and 16 for the smallest payload. Asking 40 of a
    // 64-byte block leaves exactly 24 and splits it; asking 48 leaves 16, so the caller gets all
    // 64.
    struct Case {
      const char* name;
      std::uint32_t freed, asked, payload_after;  // payload of the block handed out
    } cases[] = {{"24 or more over is split", 64, 40, 40},
                 {"16 over is handed out whole", 64, 48, 64},
                 {"8 over is handed out whole", 64, 56, 64},
                 {"1024 comes from its exact bin", 1024, 1024, 1024},
                 {"1025 rounds to 1032 in the first large bin", 1032, 1025, 1032}};
    for (const Case& c : cases) {
      std::uint32_t p = freed_block(c.freed);
      std::uint32_t q = guest_malloc(c.asked);
      if (q != p || guest_heap_block_size(q) != c.payload_after || !broken_invariant().empty()) {
        std::fprintf(stderr, "case failed: %s\n", c.name);
        return 1;
      }
    }
    // Crossing 1024 moves to the next bin, 126 to 127. Above that the expected numbers fit one bin
    // per doubling: from 2048, which is 2^11, to 2^31 there are 20 doublings, and 128 + 20 = 148.
    if (detail::guest_heap_bin_of(1024) != 126 || detail::guest_heap_bin_of(1032) != 127 ||
        detail::guest_heap_bin_of(2048) != 128 || detail::guest_heap_bin_of(0x80000000u) != 148) {
      return 2;
    }
    // Freeing every block, in any order, coalesces back to one.
    std::uint32_t blocks[64];
    for (std::uint32_t& b : blocks) b = guest_malloc(24);
    // Freeing the even blocks first leaves holes between used ones, so the odd blocks freed next
    // have free neighbours to merge with on both sides.
    for (int i = 0; i < 64; i += 2) guest_free(blocks[i]);
    for (int i = 1; i < 64; i += 2) guest_free(blocks[i]);
    // What the cases handed out is still live: find it, then free it.
    std::vector<std::uint32_t> used;
    // The arena ends at 0x33000000, so the 32-bit position cannot wrap. Addresses are collected
    // before any is freed because freeing merges blocks and would change the headers under the
    // walk.
    for (std::uint32_t b = base; b < base + kGuestHeapSize; b += 8 + payload_of(b)) {
      if (rd(b) == kUsedTag) used.push_back(b + 8);
    }
    for (std::uint32_t p : used) guest_free(p);
    return stats() == Stats{0, kGuestHeapSize - 8, 1} && broken_invariant().empty() ? 0 : 4;
  });
  EXPECT_EQ(r.exit_code, 0) << r.err;
}

TEST(GuestHeap, ExhaustionAnswersNullAndReportsOnce) {
  bring_up_heap();
  ziz::testing::ChildResult r = ziz::testing::run_child([] {
    bring_up_heap();
    // The second size is 16 short of 4 GiB, where padding it could wrap to a tiny request. Both
    // must fail, and the small allocation that follows must still succeed.
    if (guest_malloc(kGuestHeapSize + 1) != 0 || guest_malloc(0xFFFFFFF0u) != 0) return 1;
    std::uint32_t p = guest_malloc(64);
    guest_heap_report();
    return p != 0 ? 0 : 2;
  });
  EXPECT_EQ(r.exit_code, 0) << r.err;
  char first[160];
  std::snprintf(first, sizeof first, "*** the guest heap is EXHAUSTED: %u bytes requested, and the arena is %u bytes "
                "at 0x27000000.", kGuestHeapSize + 1, kGuestHeapSize);
  EXPECT_NE(r.err.find(first), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("EXHAUSTED: 4294967280"), std::string::npos) << "only the first failure is reported";
  // 72 is the 64-byte payload plus its 8-byte header; the failed requests add nothing to the
  // high-water mark.
  EXPECT_NE(r.err.find("  guest heap: 72 of 201326592 bytes in use, high-water 72 (0% of the arena), 1 live "
                       "allocation(s)"),
            std::string::npos)
      << r.err;
}

// 10^5 random allocations, frees and resizes; after each step every block
// tiles the arena, no two free blocks touch, bit 0 and the boundary tags
// agree, every free block is on its bin's list and the bitmap matches the
// lists, and every live allocation still holds the bytes written into it.
TEST(GuestHeap, RandomizedRunKeepsEveryInvariant) {
  bring_up_heap();
  Stats before = stats();
  // A fixed seed makes a failing step number reproducible.
  std::mt19937 rng(20240616);
  struct Live {
    std::uint32_t size;
    std::uint8_t fill;
  };
  std::map<std::uint32_t, Live> live;
  // About 70% of requests stay below 1100 bytes, around the small bins and the first large one,
  // and 3% reach up to 329999. With at most 300 live blocks that is under 99 MB, about half the
  // arena, so an allocation has no reason to fail.
  auto size_of_request = [&rng]() -> std::uint32_t {
    std::uint32_t pick = rng() % 100;
    if (pick < 70) return rng() % 1100;
    if (pick < 97) return 1100 + rng() % 30000;
    return 30000 + rng() % 300000;
  };
  auto fill = [](std::uint32_t p, const Live& l) { std::memset(guest_host_ptr(p), l.fill, l.size); };
  std::vector<std::uint8_t> expected;
  auto holds = [&expected](std::uint32_t p, const Live& l) {
    expected.assign(l.size, l.fill);
    return std::memcmp(guest_host_ptr(p), expected.data(), l.size) == 0;
  };
  auto pick_live = [&]() {
    auto it = live.begin();
    std::advance(it, rng() % live.size());
    return it;
  };
  for (int step = 0; step < 100000; ++step) {
    std::uint32_t op = rng() % 10;
    // An empty map forces an allocation, so pick_live has something to choose from. At 300 live
    // blocks an op below 5 falls through to the free branch instead.
    if (live.empty() || (op < 5 && live.size() < 300)) {
      Live l{size_of_request(), static_cast<std::uint8_t>(rng())};
      std::uint32_t p = guest_malloc(l.size);
      ASSERT_NE(p, 0u) << "step " << step;
      ASSERT_EQ(p % 8, 0u);
      ASSERT_EQ(live.count(p), 0u) << "step " << step << " handed out a live block";
      fill(p, l);
      live[p] = l;
    } else if (op < 8) {
      auto it = pick_live();
      // Contents are checked before the free, because the freed block's list links overwrite the
      // start of its payload.
      ASSERT_TRUE(holds(it->first, it->second)) << "step " << step;
      guest_free(it->first);
      live.erase(it);
    } else {
      auto it = pick_live();
      Live l = it->second;
      std::uint32_t p = it->first, n = size_of_request();
      std::uint32_t q = guest_realloc(p, n);
      ASSERT_EQ(q == 0, n == 0) << "step " << step;
      // The old entry goes before the new one is stored, since q may equal p and erasing
      // afterwards would drop the fresh record.
      live.erase(it);
      if (n > 0) {
        // A resize preserves the shorter of the two lengths. The block is then refilled over its
        // full new size, so later checks cover the grown part as well.
        Live kept{l.size < n ? l.size : n, l.fill};
        ASSERT_TRUE(holds(q, kept)) << "step " << step << " lost the contents";
        Live grown{n, static_cast<std::uint8_t>(rng())};
        fill(q, grown);
        live[q] = grown;
      }
    }
    ASSERT_EQ(broken_invariant(), "") << "step " << step;
  }
  for (const auto& [p, l] : live) {
    ASSERT_TRUE(holds(p, l));
    guest_free(p);
  }
  EXPECT_EQ(stats(), before);
}

// Each misuse runs in the forked process of a death test, so the damage it does stays out of this
// process's heap and the next case starts from the same state. The expected lines are regular
// expressions, hence the escaped parentheses.
TEST(GuestHeap, MisuseStopsTheRunNamingThePointer) {
  bring_up_heap();
  std::uint32_t base = guest_heap_base();
  struct Case {
    const char* name;
    void (*misuse)();
    const char* line;
  } cases[] = {
      {"free below the first payload", [] { guest_free(guest_heap_base() + 4); },
       "guest_heap: free of a pointer outside the guest heap \\(guest pointer 0x27000004\\)"},
      {"free outside the arena", [] { guest_free(0x00100000); },
       "guest_heap: free of a pointer outside the guest heap \\(guest pointer 0x00100000\\)"},
      {"double free",
       [] {
         std::uint32_t p = guest_malloc(32);
         guest_free(p);
         guest_free(p);
       },
       "guest_heap: double free \\(guest pointer 0x27"},
      {"free inside a payload",
       [] {
         std::uint32_t p = guest_malloc(64);
         // The fill decides what the heap finds: the supposed header at p + 8 lies inside this
         // payload and reads 0x11111111, which is neither tag.
         std::memset(guest_host_ptr(p), 0x11, 64);
         guest_free(p + 16);
       },
       "guest_heap: free of a pointer this heap never returned \\(bad header\\) \\(guest pointer 0x27"},
      {"free next to an overwritten boundary tag",
       [] {
         std::uint32_t a = guest_malloc(64), b = guest_malloc(64);
         guest_malloc(16);
         guest_free(a);
         std::uint32_t t = 0x40000;
         // b - 12 is the last word of a, just before b's 8-byte header, where the freed a keeps
         // its boundary tag. The false 0x40000 makes freeing b look for a predecessor 256 KiB
         // long. This relies on b lying directly behind a.
         std::memcpy(guest_host_ptr(b - 12), &t, 4);
         guest_free(b);
       },
       "guest_heap: free found a corrupt neighbour before this block \\(guest pointer 0x27"},
      {"realloc outside the arena", [] { guest_realloc(0x00100000, 8); },
       "guest_heap: realloc of a pointer outside the guest heap \\(guest pointer 0x00100000\\)"},
      {"realloc of a freed block",
       [] {
         std::uint32_t p = guest_malloc(32);
         // The block behind p stays in use, so the freed p does not merge with the space after it.
         guest_malloc(16);
         guest_free(p);
         guest_realloc(p, 64);
       },
       "guest_heap: realloc of a pointer this heap never returned \\(guest pointer 0x27"},
  };
  EXPECT_EQ(base, kGuestHeapBase);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EXIT(c.misuse(), ::testing::KilledBySignal(SIGABRT), c.line);
  }
}

TEST(GuestHeap, MallocBeforeTheArenaStopsTheRun) {
  // A fresh process: this one may have its arena already.
  ziz::testing::ChildResult r = ziz::testing::run_child([] {
    bring_up_memory();
    // The return matters only if malloc comes back; the test expects the child to die of SIGABRT
    // first.
    return static_cast<int>(guest_malloc(8));
  });
  EXPECT_EQ(r.signal, SIGABRT);
  EXPECT_NE(r.err.find("guest_heap: malloc before the arena was created (guest pointer 0x00000000)"),
            std::string::npos)
      << r.err;
}

TEST(GuestHeap, InitRefusesBadSizesAndAnArenaThatCannotBePlaced) {
  bring_up_heap();
  EXPECT_EQ(guest_heap_init(0x25000000, 0x10004), -1);
  EXPECT_EQ(guest_heap_init(0x25000000, 0x8000), -1);
  EXPECT_EQ(guest_heap_base(), kGuestHeapBase);
  // The size is not at fault here: the live arena already occupies these pages.
  EXPECT_EQ(guest_heap_init(kGuestHeapBase, 0x10000), -1);
  std::uint32_t b = 0, s = 0;
  // The arena is a half-open range: its last byte belongs to it, while base - 1 and base + size do
  // not.
  EXPECT_EQ(guest_heap_contains(kGuestHeapBase - 1, &b, &s), 0);
  EXPECT_EQ(guest_heap_contains(kGuestHeapBase + kGuestHeapSize - 1, &b, &s), 1);
  EXPECT_EQ(b, kGuestHeapBase);
  EXPECT_EQ(s, kGuestHeapSize);
  EXPECT_EQ(guest_heap_contains(kGuestHeapBase + kGuestHeapSize, &b, &s), 0);
}

}  // namespace
