/*
 * Checks the block cache through its C functions and by reading its fields and counters directly.
 * Each test builds its own cache, and because counters add up over a test, the order of calls is
 * part of what is expected. The early tests pin single rules with hand-worked values: growth,
 * front slots, guards, refusals, invalidation, flushing and reports. The last one runs a long
 * random sequence against a std::map model and compares every result.
 */
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <random>
#include <string>

#include "vexmill_internal/block_cache.h"

namespace {

// unique_ptr calls this only for a non-null pointer, so a refused creation needs no special
// handling.
struct CacheDeleter {
  void operator()(JcBlockCache* c) const { jc_block_cache_destroy(c); }
};
using Cache = std::unique_ptr<JcBlockCache, CacheDeleter>;

Cache make_cache(size_t blocks) { return Cache(jc_block_cache_create(blocks)); }

// With refuse set, a guarded block yields 0 just like an absent one; the counters tell the two
// apart.
uint64_t lookup(JcBlockCache* c, uint64_t eip, bool refuse = false) { return jc_block_lookup(c, eip, refuse); }

TEST(BlockCache, CreationSizes) {
  Cache one = make_cache(1);
  ASSERT_TRUE(one);
  // One block would need only 2 slots, so 8 is the smallest table. The shift is 64 minus log2 of
  // the slot count: 64 - 3 = 61.
  EXPECT_EQ(one->capacity, 8u);
  EXPECT_EQ(one->max_capacity, 8u);
  EXPECT_EQ(one->shift, 61u);
  Cache large = make_cache(2097152);
  ASSERT_TRUE(large);
  // A large cache starts at 8192 slots whatever its limit; max_capacity is twice the block limit,
  // 2 * 2097152.
  EXPECT_EQ(large->capacity, 8192u);
  EXPECT_EQ(large->max_capacity, 4194304u);
  EXPECT_EQ(large->block_limit, 2097152u);
  EXPECT_EQ(make_cache(0), nullptr);
  // Twice this many slots could not be rounded up to a power of two in 64 bits.
  EXPECT_EQ(make_cache((size_t{1} << 62) + 1), nullptr);
  for (uint32_t i = 0; i < JC_FRONT_SLOTS; i++) ASSERT_EQ(large->front[i].eip, JC_BLOCK_EMPTY);
}

TEST(BlockCache, TableGrowsBeforeItIsHalfFullUpToTwiceTheBlockLimit) {
  Cache c = make_cache(20000);
  for (uint64_t i = 0; i < 20000; i++) {
    uint64_t before = c->capacity;
    ASSERT_EQ(jc_block_insert(c.get(), 0x400000 + i * 7, 0x1000 + i, 7), 1);
    // Block number i + 1 needs 2 * (i + 1) slots. With 8192 slots, i = 4095 needs exactly 8192 and
    // fits, while i = 4096 needs 8194 and doubles the table.
    if (before < 2 * i + 2) {
      EXPECT_EQ(c->capacity, 2 * before) << i;
    }
    ASSERT_LE(2 * c->count, c->capacity);
  }
  EXPECT_EQ(c->capacity, 65536u);  // 8192 -> 16384 -> 32768 -> 65536
  EXPECT_EQ(c->growths, 3u);
  // Every block must survive the three growths with its entry intact.
  for (uint64_t i = 0; i < 20000; i++) ASSERT_EQ(lookup(c.get(), 0x400000 + i * 7), 0x1000 + i);
  EXPECT_EQ(jc_block_insert(c.get(), 0x10, 0x20, 1), 0);  // full
  EXPECT_EQ(c->insert_refusals, 1u);
}

TEST(BlockCache, FrontSlotSharedByTwoEipsKeepsBeingReplaced) {
  Cache c = make_cache(16);
  // Both EIPs use front slot 0x400: 0x1000 >> 2 is 0x400, and 0x9000 >> 2 is 0x2400, which the
  // mask cuts to 0x400.
  ASSERT_EQ(jc_block_insert(c.get(), 0x1000, 0xA, 4), 1);
  ASSERT_EQ(jc_block_insert(c.get(), 0x9000, 0xB, 4), 1);
  for (int round = 0; round < 4; round++) {
    EXPECT_EQ(lookup(c.get(), 0x1000), 0xAu);
    EXPECT_EQ(lookup(c.get(), 0x9000), 0xBu);
  }
  EXPECT_EQ(c->front[0x400].eip, 0x9000u);
  EXPECT_EQ(c->lookups, 8u);
  EXPECT_EQ(c->hits, 8u);
  EXPECT_EQ(c->front_hits, 0u);  // every lookup found the other EIP in the slot
  // Nothing came between this and the last lookup of 0x9000, so the slot still holds it.
  EXPECT_EQ(lookup(c.get(), 0x9000), 0xBu);
  EXPECT_EQ(c->front_hits, 1u);
}

TEST(BlockCache, GuardedBlocksAreRefusedOnlyToRefusingLookups) {
  Cache c = make_cache(16);
  ASSERT_EQ(jc_block_insert(c.get(), 0x5000, 0x77, 3), 1);
  EXPECT_EQ(lookup(c.get(), 0x5000, true), 0x77u);  // fills the front slot
  ASSERT_EQ(jc_block_guard(c.get(), 0x5000), 1);
  // Guarding must empty the front slot, or the cached entry would go on answering refusing
  // lookups.
  EXPECT_EQ(c->front[(0x5000 >> 2) & JC_FRONT_MASK].eip, JC_BLOCK_EMPTY);
  EXPECT_EQ(lookup(c.get(), 0x5000, false), 0x77u);
  // The plain lookup just before must not leave an answer that lets a refusing lookup through.
  EXPECT_EQ(lookup(c.get(), 0x5000, true), 0u);
  const JcFrontEntry& f = c->front[(0x5000 >> 2) & JC_FRONT_MASK];
  EXPECT_EQ(f.eip, 0x5000u);
  // An EIP with entry 0 in a front slot is a remembered refusal, which answers the next refusing
  // lookup without the table.
  EXPECT_EQ(f.entry, 0u);
  EXPECT_EQ(lookup(c.get(), 0x5000, true), 0u);
  // refused counts both refusals, the one from the table and the one from the front slot;
  // front_refusals counts only the second.
  EXPECT_EQ(c->refused, 2u);
  EXPECT_EQ(c->front_refusals, 1u);
  EXPECT_EQ(lookup(c.get(), 0x5000, false), 0x77u);  // a front refusal does not stop the dispatcher

  // Re-inserting replaces the entry and lifts the guard.
  ASSERT_EQ(jc_block_insert(c.get(), 0x5000, 0x88, 5), 1);
  EXPECT_EQ(c->count, 1u);
  EXPECT_EQ(lookup(c.get(), 0x5000, true), 0x88u);
  EXPECT_EQ(jc_block_guard(c.get(), 0x6000), 0);
  EXPECT_EQ(jc_block_guard(c.get(), JC_BLOCK_EMPTY), 0);
  EXPECT_EQ(jc_block_guard(nullptr, 0x5000), 0);
}

TEST(BlockCache, RefusingMissIsRememberedUntilInserted) {
  Cache c = make_cache(16);
  EXPECT_EQ(lookup(c.get(), 0x7000, true), 0u);
  EXPECT_EQ(lookup(c.get(), 0x7000, true), 0u);
  // The second lookup is answered by the front slot, so it counts as a front refusal and not as
  // another miss.
  EXPECT_EQ(c->misses, 1u);
  EXPECT_EQ(c->front_refusals, 1u);
  ASSERT_EQ(jc_block_insert(c.get(), 0x7000, 0x99, 1), 1);
  // Insertion has to displace the remembered refusal; otherwise this would still return 0.
  EXPECT_EQ(lookup(c.get(), 0x7000, true), 0x99u);
}

TEST(BlockCache, InsertRefusals) {
  Cache c = make_cache(2);
  // JC_BLOCK_EMPTY marks a free slot, so it cannot also be a key.
  EXPECT_EQ(jc_block_insert(c.get(), JC_BLOCK_EMPTY, 1, 1), 0);
  EXPECT_EQ(jc_block_insert(c.get(), 1ull << 32, 1, 1), 0);  // beyond the page bitmap
  EXPECT_EQ(jc_block_insert(c.get(), 0x10, 0, 1), 0);        // no entry: not counted
  EXPECT_EQ(jc_block_insert(nullptr, 0x10, 1, 1), 0);
  // Only the reserved EIP and the one beyond 4 GiB are counted. The zero entry, which would look
  // like a miss, is refused silently.
  EXPECT_EQ(c->insert_refusals, 2u);
  EXPECT_EQ(jc_block_insert(c.get(), 0xFFFFFFFF, 1, 1), 1);  // the last guest byte is fine
  EXPECT_EQ(jc_block_insert(c.get(), 0x10, 2, 1), 1);
  EXPECT_EQ(jc_block_insert(c.get(), 0x20, 3, 1), 0);  // count equals the block limit
  EXPECT_EQ(c->insert_refusals, 3u);
  EXPECT_EQ(c->inserts, 2u);
  // EIPs that cannot be inserted can still be looked up, and simply miss.
  EXPECT_EQ(lookup(c.get(), 1ull << 32), 0u);
  EXPECT_EQ(lookup(c.get(), JC_BLOCK_EMPTY), 0u);
}

TEST(BlockCache, RangeInvalidation) {
  Cache c = make_cache(64);
  ASSERT_EQ(jc_block_insert(c.get(), 0x1FF0, 0x1, 0x20), 1);
  ASSERT_EQ(jc_block_insert(c.get(), 0x2001, 0x2, 0x10), 1);
  ASSERT_EQ(lookup(c.get(), 0x1FF0), 0x1u);
  // The end is exclusive. The first block covers 0x1FF0 up to 0x2010 and overlaps byte 0x2000; the
  // second starts at 0x2001 and stays.
  EXPECT_EQ(jc_block_invalidate_range(c.get(), 0x2000, 0x2001), 1u);
  EXPECT_EQ(lookup(c.get(), 0x1FF0), 0u);  // the front slot went with it
  EXPECT_EQ(lookup(c.get(), 0x2001), 0x2u);
  EXPECT_EQ(c->invalidated, 1u);

  // Pages never marked answer without a scan, also past 4 GiB.
  EXPECT_EQ(jc_block_invalidate_range(c.get(), 0x10000, 0x20000), 0u);
  EXPECT_EQ(jc_block_invalidate_range(c.get(), 1ull << 40, (1ull << 40) + 16), 0u);
  EXPECT_EQ(c->unscanned, 2u);
  // Unscanned calls count as invalidations too: one scan plus two answered from the page marks.
  EXPECT_EQ(c->invalidations, 3u);

  // An empty range overlaps nothing and is no invalidation.
  EXPECT_EQ(jc_block_invalidate_range(c.get(), 0x2001, 0x2001), 0u);
  EXPECT_EQ(jc_block_invalidate_range(c.get(), 0x3000, 0x2000), 0u);
  EXPECT_EQ(jc_block_invalidate_range(c.get(), 0, 0), 0u);
  EXPECT_EQ(jc_block_invalidate_range(nullptr, 0, 10), 0u);
  EXPECT_EQ(c->invalidations, 3u);
  EXPECT_EQ(c->count, 1u);

  // The whole space drops everything.
  EXPECT_EQ(jc_block_invalidate_range(c.get(), 0, ~0ull), 1u);
  EXPECT_EQ(c->count, 0u);
}

TEST(BlockCache, ZeroLengthBlocksMarkTheirPageAndOverlapNothing) {
  Cache c = make_cache(16);
  // 0x1FFFF is the last byte before 0x20000, so the first range misses the marked page and the
  // second includes it. With no bytes to overlap, the block survives both.
  ASSERT_EQ(jc_block_insert(c.get(), 0x1FFFF, 0x5, 0), 1);
  EXPECT_EQ(jc_block_invalidate_range(c.get(), 0x20000, 0x30000), 0u);
  EXPECT_EQ(c->unscanned, 1u);
  EXPECT_EQ(jc_block_invalidate_range(c.get(), 0x1F000, 0x20000), 0u);
  EXPECT_EQ(c->unscanned, 1u);  // its page was scanned
  EXPECT_EQ(lookup(c.get(), 0x1FFFF), 0x5u);
}

TEST(BlockCache, BlocksReachingPastTheLastPageAreFoundByRangesBeyond4GiB) {
  Cache c = make_cache(16);
  // The block runs from 0xFFFFFF00 to 0x100000100, so it covers the first 256 bytes past 4 GiB
  // although the page bitmap ends there.
  ASSERT_EQ(jc_block_insert(c.get(), 0xFFFFFF00, 0x5, 0x200), 1);
  EXPECT_EQ(jc_block_invalidate_range(c.get(), 1ull << 32, (1ull << 32) + 4), 1u);
  EXPECT_EQ(c->count, 0u);
}

TEST(BlockCache, FlushEmptiesEverythingButKeepsTheTableSize) {
  Cache c = make_cache(10000);
  // 9000 blocks need 18000 slots, so the table has grown beyond its first 8192 before the flush.
  for (uint64_t i = 0; i < 9000; i++) ASSERT_EQ(jc_block_insert(c.get(), i * 16, i + 1, 16), 1);
  uint64_t capacity = c->capacity;
  // Puts the EIP in the front cache, so the lookup after the flush also proves that the front slot
  // was cleared.
  ASSERT_EQ(lookup(c.get(), 16), 2u);
  jc_block_flush(c.get());
  EXPECT_EQ(c->count, 0u);
  EXPECT_EQ(c->flushes, 1u);
  EXPECT_EQ(c->capacity, capacity);
  EXPECT_EQ(lookup(c.get(), 16), 0u);
  EXPECT_EQ(jc_block_invalidate_range(c.get(), 0, 9000 * 16), 0u);
  // The range was answered without a scan, so the flush cleared the page marks as well.
  EXPECT_EQ(c->unscanned, 1u);
  jc_block_flush(nullptr);
}

TEST(BlockCache, StatsAndReport) {
  char buf[512];
  // A missing buffer returns 1 and a zero-sized one returns 0, both without writing.
  EXPECT_EQ(jc_block_stats_report(nullptr, nullptr, 0), 1);
  EXPECT_EQ(jc_block_stats_report(nullptr, buf, 0), 0);
  jc_block_stats_report(nullptr, buf, sizeof buf);
  EXPECT_STREQ(buf, "block cache: none");

  Cache c = make_cache(16);
  ASSERT_EQ(jc_block_insert(c.get(), 0x100, 0x1, 4), 1);
  jc_block_stats_report(c.get(), buf, sizeof buf);
  EXPECT_STREQ(buf, "block cache: 1 block(s) held, NO LOOKUPS -- nothing was asked of it");

  lookup(c.get(), 0x100);        // table hit
  lookup(c.get(), 0x100);        // front hit
  lookup(c.get(), 0x200, true);  // miss, remembered
  lookup(c.get(), 0x200, true);  // front refusal
  jc_block_invalidate_range(c.get(), 0x100000, 0x100001);
  int n = jc_block_stats_report(c.get(), buf, sizeof buf);
  EXPECT_EQ(n, static_cast<int>(std::string(buf).size()));
  // The rate leaves out the lookup refused to the dispatcher: 2 hits of the remaining 3 make
  // 66.7%, while the bracket shows all 4 lookups.
  EXPECT_STREQ(buf,
               "block cache: 66.7% hit (2/4 lookups, 1 from the front cache), 1 held, 1 insert(s), 0 refused, "
               "0 table growth(s), 1 lookup(s) refused to the dispatcher, 1 invalidation(s) (1 unscanned) "
               "dropping 0 block(s), 0 flush(es), table probe mean 1.00 max 0");

  // Every counter, in the order the record lists them.
  JcBlockStats s;
  jc_block_stats(c.get(), &s);
  const uint64_t want[] = {4, 2, 1, 1, 0, 1, 0, 0, 2, 0, 1, 1, 1, 1, 0};
  // Comparing sizes makes the build fail when a counter is added or removed, which the array view
  // of the record below depends on.
  static_assert(sizeof want == sizeof s);
  const auto* got = reinterpret_cast<const uint64_t*>(&s);
  for (size_t i = 0; i < std::size(want); i++) EXPECT_EQ(got[i], want[i]) << "counter " << i;
  // Without a cache the record is still written, with zeros, so a caller never reads stale
  // counters.
  jc_block_stats(nullptr, &s);
  EXPECT_EQ(s.lookups, 0u);
  jc_block_stats(c.get(), nullptr);

  JcBlockTableLayout layout;
  jc_block_table_layout(c.get(), &layout);
  EXPECT_EQ(layout.table, reinterpret_cast<uint64_t>(c->table));
  EXPECT_EQ(layout.mask, 31u);  // 16 blocks: 32 slots
  EXPECT_EQ(layout.entry_size, 24u);
  EXPECT_EQ(layout.entry_offset, 8u);
  EXPECT_EQ(layout.multiplier, 0x9E3779B97F4A7C15ull);
  // 64 - 5 = 59: the shift leaves five bits, 0 to 31, which matches the mask.
  EXPECT_EQ(layout.shift, 59u);
  jc_block_table_layout(nullptr, &layout);
  EXPECT_EQ(layout.table, 0u);
}

// The cache against std::map over random inserts, lookups, guards,
// invalidations and rare flushes, with growth and a full cache on the way.
TEST(BlockCache, MatchesAMapModel) {
  // Mirrors what the cache should hold for one EIP; the map key is the block's start.
  struct Block {
    uint64_t entry;
    uint32_t length;
    bool guarded;
  };
  constexpr size_t kLimit = 40000;
  constexpr uint32_t kMaxLength = 256;
  Cache c = make_cache(kLimit);
  std::map<uint64_t, Block> model;
  std::mt19937_64 rng(20261219);
  auto pick_eip = [&rng]() -> uint64_t {
    uint64_t r = rng();
    uint64_t offset = (r >> 8) % (1u << 20);
    // About nine in ten EIPs fall in the 1 MiB from 0x400000. For the rest, offsets from 0x80000
    // up land at or beyond 4 GiB, where an insert must be refused.
    return (r & 0xFF) < 230 ? 0x400000 + offset : 0xFFF80000 + offset;  // some past 4 GiB
  };
  uint64_t next_entry = 1;
  uint64_t inserts = 0, refusals = 0, dropped_total = 0;

  for (int op = 0; op < 1000000; op++) {
    uint64_t kind = rng() % 1000;
    uint64_t eip = pick_eip();
    if (kind < 420) {
      auto length = static_cast<uint32_t>(rng() % (kMaxLength + 1));
      uint64_t entry = next_entry++;
      // At the limit even an EIP already held is refused, so a full cache does not replace
      // entries.
      bool accept = eip < (1ull << 32) && model.size() < kLimit;
      ASSERT_EQ(jc_block_insert(c.get(), eip, entry, length), accept ? 1 : 0) << op;
      if (accept) {
        model[eip] = Block{entry, length, false};
        inserts++;
      } else {
        refusals++;
      }
    } else if (kind < 900) {
      bool refuse = rng() & 1;
      auto it = model.find(eip);
      if (rng() % 4 == 0 && !model.empty()) {  // mostly known EIPs
        // Takes the first held EIP at or after the random one, wrapping to the lowest, so that
        // hits and guarded blocks turn up often.
        it = model.lower_bound(eip);
        if (it == model.end()) it = model.begin();
        eip = it->first;
      }
      uint64_t want = 0;
      if (it != model.end() && !(refuse && it->second.guarded)) want = it->second.entry;
      ASSERT_EQ(jc_block_lookup(c.get(), eip, refuse), want) << op;
    } else if (kind < 995) {
      auto it = model.find(eip);
      ASSERT_EQ(jc_block_guard(c.get(), eip), it != model.end() ? 1 : 0) << op;
      if (it != model.end()) it->second.guarded = true;
    } else if (kind < 999) {
      uint64_t lo = eip;
      // One range in eight can span up to 1 MiB and the others stay under 512 bytes. A length of 0
      // gives an empty range, for which nothing may be dropped.
      uint64_t hi = lo + (rng() % 8 == 0 ? rng() % (1u << 20) : rng() % 512);
      uint64_t dropped = 0;
      if (lo < hi) {
        // Blocks are at most 256 bytes long, so one starting before lo - 256 cannot reach lo. The
        // condition keeps the subtraction from wrapping near 0.
        auto it = model.lower_bound(lo > kMaxLength ? lo - kMaxLength : 0);
        while (it != model.end() && it->first < hi) {
          bool overlap = it->second.length != 0 && it->first + it->second.length > lo;
          // erase returns the following element; advancing an erased iterator would be invalid.
          it = overlap ? (dropped++, model.erase(it)) : std::next(it);
        }
      }
      ASSERT_EQ(jc_block_invalidate_range(c.get(), lo, hi), dropped) << op;
      dropped_total += dropped;
    } else if (rng() % 20 == 0) {
      jc_block_flush(c.get());
      model.clear();
    }
    ASSERT_EQ(jc_block_count(c.get()), model.size()) << op;
    if (op % 50000 == 0) {
      // Every answer the front cache gives is the table's.
      for (uint32_t i = 0; i < JC_FRONT_SLOTS; i++) {
        const JcFrontEntry& f = c->front[i];
        // Entry 0 is a remembered refusal or miss rather than an answer, so there is nothing to
        // compare.
        if (f.eip == JC_BLOCK_EMPTY || f.entry == 0) continue;
        auto it = model.find(f.eip);
        ASSERT_TRUE(it != model.end() && !it->second.guarded && it->second.entry == f.entry) << op;
      }
    }
  }
  // Counts matched on each step; this confirms that the surviving entries match too, guarded ones
  // included, since these lookups do not refuse.
  for (const auto& [eip, block] : model) ASSERT_EQ(jc_block_lookup(c.get(), eip, 0), block.entry);
  EXPECT_GT(c->growths, 0u);
  EXPECT_GT(refusals, 0u);
  EXPECT_EQ(c->inserts, inserts);
  EXPECT_EQ(c->insert_refusals, refusals);
  EXPECT_EQ(c->invalidated, dropped_total);
  // Each lookup ends as exactly one of the three, and front refusals are already part of refused.
  EXPECT_EQ(c->hits + c->misses + c->refused, c->lookups);
}

}  // namespace
