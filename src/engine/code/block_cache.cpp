// Open-addressing table with linear probing and backward-shift deletion.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "vexmill_internal/block_cache.h"

namespace {

// Has to be a power of two, since slots are found with a mask and a shift. A cache whose maximum
// is smaller starts at that maximum.
constexpr uint64_t kInitialSlots = 8192;
constexpr uint64_t kGuestLimit = 1ull << 32;
constexpr uint64_t kLastPage = JC_BLOCK_PAGES - 1;

// The 0xFF fill makes each slot read as empty, which relies on JC_BLOCK_EMPTY having all bits set.
// The size check keeps the multiplication from wrapping.
JcBlockEntry* new_table(uint64_t slots) {
  if (slots > SIZE_MAX / sizeof(JcBlockEntry)) return nullptr;
  auto* t = static_cast<JcBlockEntry*>(std::malloc(slots * sizeof(JcBlockEntry)));
  if (t) std::memset(t, 0xFF, slots * sizeof(JcBlockEntry));
  return t;
}

void clear_front(JcFrontEntry* front) {
  for (uint32_t i = 0; i < JC_FRONT_SLOTS; i++) front[i] = JcFrontEntry{JC_BLOCK_EMPTY, 0};
}

unsigned log2_of(uint64_t pow2) { return static_cast<unsigned>(__builtin_ctzll(pow2)); }

// Takes the top bits of the hash: 8192 slots give a shift of 51, which leaves 13 bits. The shift
// must therefore change together with capacity and mask.
uint64_t home_of(const JcBlockCache* c, uint64_t eip) { return jc_block_hash(eip) >> c->shift; }

// The front cache is direct-mapped, and dropping two bits makes 0x1000 and 0x1003 share a slot, so
// the stored eip must be compared before an entry is used.
JcFrontEntry& front_of(JcBlockCache* c, uint64_t eip) { return c->front[(eip >> 2) & JC_FRONT_MASK]; }

void forget_front(JcBlockCache* c, uint64_t eip) {
  JcFrontEntry& f = front_of(c, eip);
  if (f.eip == eip) f = JcFrontEntry{JC_BLOCK_EMPTY, 0};
}

// Slot holding eip, else the empty slot that ends its cluster, else capacity
// (a table with no empty slot left).
uint64_t probe(const JcBlockCache* c, uint64_t eip) {
  uint64_t h = home_of(c, eip);
  for (uint64_t i = 0; i < c->capacity; i++) {
    uint64_t slot = (h + i) & c->mask;
    uint64_t held = c->table[slot].eip;
    if (held == eip || held == JC_BLOCK_EMPTY) return slot;
  }
  return c->capacity;
}

// The new table is allocated before any field changes, so a failure leaves the cache as it was.
// Front entries survive because they hold an eip and an entry, not a slot number.
bool grow(JcBlockCache* c) {
  uint64_t slots = c->capacity * 2;
  JcBlockEntry* table = new_table(slots);
  if (!table) return false;
  JcBlockEntry* old = c->table;
  uint64_t old_slots = c->capacity;
  c->table = table;
  c->capacity = slots;
  c->mask = slots - 1;
  c->shift -= 1;
  for (uint64_t i = 0; i < old_slots; i++) {
    if (old[i].eip == JC_BLOCK_EMPTY) continue;
    // Home slots depend on the shift, so entries are placed afresh instead of copied across. Keys
    // are already unique, so only an empty slot has to be found.
    uint64_t slot = home_of(c, old[i].eip);
    while (table[slot].eip != JC_BLOCK_EMPTY) slot = (slot + 1) & c->mask;
    table[slot] = old[i];
  }
  std::free(old);
  c->growths++;
  return true;
}

// Page indices are clamped to the bitmap; blocks lie below 4 GiB, so a block
// reaching past it still marks the last page, which every range there tests.
uint64_t page_of(uint64_t addr) {
  uint64_t p = addr >> 16;
  return p > kLastPage ? kLastPage : p;
}

void mark_pages(JcBlockCache* c, uint64_t first, uint64_t last) {
  for (uint64_t p = first; p <= last; p++) c->pages[p / 64] |= 1ull << (p % 64);
}

bool any_page_marked(const JcBlockCache* c, uint64_t first, uint64_t last) {
  for (uint64_t p = first; p <= last;) {
    uint64_t word = c->pages[p / 64];
    // Tests 64 pages at once when p starts a word and the range covers all of it: p = 64 with last
    // = 127 leaves exactly 63.
    if (p % 64 == 0 && last - p >= 63) {
      if (word) return true;
      p += 64;
      continue;
    }
    if (word & (1ull << (p % 64))) return true;
    p++;
  }
  return false;
}

// Both ranges are half-open: a block at 0x1000 of length 0x10 does not overlap a range starting at
// 0x1010. A block of length 0 overlaps nothing.
bool overlaps(const JcBlockEntry& b, uint64_t lo, uint64_t hi) {
  return b.guest_length != 0 && b.eip < hi && b.eip + b.guest_length > lo;
}

// Empties `hole` and moves later entries of its cluster back so that every
// remaining key stays reachable from its home slot.
void remove_at(JcBlockCache* c, uint64_t hole) {
  c->table[hole].eip = JC_BLOCK_EMPTY;
  for (uint64_t k = (hole + 1) & c->mask;; k = (k + 1) & c->mask) {
    JcBlockEntry& e = c->table[k];
    if (e.eip == JC_BLOCK_EMPTY) break;
    // With hole 6 and k 7, an entry whose home is 5 moves back to 6, but one whose home is 7
    // stays, because a probe from 7 would never look at 6.
    uint64_t home = home_of(c, e.eip);
    // home within (hole, k] cyclically: the entry must stay where it is.
    if (((k - home) & c->mask) < ((k - hole) & c->mask)) continue;
    c->table[hole] = e;
    e.eip = JC_BLOCK_EMPTY;
    hole = k;
  }
  c->count--;
}

}  // namespace

extern "C" {

JcBlockCache* jc_block_cache_create(size_t blocks) {
  if (blocks == 0 || blocks > (1ull << 62)) return nullptr;
  // Twice the block limit keeps the full-grown table at most half full. For 5000 blocks the
  // maximum is 16384 slots, starting from 8192. The 2^62 bound above keeps this doubling and the
  // shift loop from overflowing.
  uint64_t want = 2 * static_cast<uint64_t>(blocks);
  uint64_t max_capacity = 8;
  while (max_capacity < want) max_capacity <<= 1;
  auto* c = static_cast<JcBlockCache*>(std::calloc(1, sizeof(JcBlockCache)));
  if (!c) return nullptr;
  c->capacity = max_capacity < kInitialSlots ? max_capacity : kInitialSlots;
  c->max_capacity = max_capacity;
  c->mask = c->capacity - 1;
  c->shift = 64 - log2_of(c->capacity);
  c->block_limit = blocks;
  c->table = new_table(c->capacity);
  c->front = static_cast<JcFrontEntry*>(std::malloc(JC_FRONT_SLOTS * sizeof(JcFrontEntry)));
  if (!c->table || !c->front) {
    // The zeroed allocation lets destroy run on a half-built cache, as freeing a null pointer does
    // nothing.
    jc_block_cache_destroy(c);
    return nullptr;
  }
  clear_front(c->front);
  return c;
}

void jc_block_cache_destroy(JcBlockCache* c) {
  if (!c) return;
  std::free(c->table);
  std::free(c->front);
  std::free(c);
}

// Probing starts at i = 2, the slot after home, so the caller must already have checked the home
// slot itself. A return of 0 means either a miss or a refused guarded block.
uint64_t jc_block_lookup_slow(JcBlockCache* c, uint64_t eip, uint64_t home, int refuse) {
  JcFrontEntry& f = front_of(c, eip);
  uint64_t i = 2;
  for (; i <= c->capacity; i++) {
    const JcBlockEntry& s = c->table[(home + i - 1) & c->mask];
    if (s.eip == JC_BLOCK_EMPTY) break;
    if (s.eip != eip) continue;
    c->probe_total += i;
    if (i > c->probe_max) c->probe_max = i;
    if (refuse && (s.flags & JC_BLOCK_GUARDED)) {
      c->refused++;
      f = JcFrontEntry{eip, 0};
      return 0;
    }
    c->hits++;
    // Flagged entries stay out of the front cache, so a later lookup reaches the table and sees
    // the flag.
    if (s.flags == 0) f = JcFrontEntry{eip, s.entry};
    return s.entry;
  }
  // A scan of the whole table ends with i one past capacity; the clamp keeps the probe statistics
  // to slots really visited.
  if (i > c->capacity) i = c->capacity;
  c->misses++;
  c->probe_total += i;
  if (i > c->probe_max) c->probe_max = i;
  // A front entry of 0 records the miss, which is why jc_block_insert must forget the front slot
  // for its eip.
  if (refuse) f = JcFrontEntry{eip, 0};
  return 0;
}

// An entry of 0 is rejected because lookups return 0 for "nothing found". Inserting an eip already
// held replaces its block and clears its flags.
int jc_block_insert(JcBlockCache* c, uint64_t eip, uint64_t entry, uint32_t guest_length) {
  if (!c || !entry) return 0;
  // The page bitmap covers the 32-bit guest space only.
  if (eip >= kGuestLimit || c->count >= c->block_limit) {
    c->insert_refusals++;
    return 0;
  }
  // Grows before the table would pass half full: with 8192 slots, the insert that finds 4096
  // blocks held doubles it first.
  if (c->capacity < 2 * c->count + 2 && c->capacity < c->max_capacity && !grow(c)) {
    c->insert_refusals++;
    return 0;
  }
  uint64_t slot = probe(c, eip);
  if (slot == c->capacity) {
    c->insert_refusals++;
    return 0;
  }
  JcBlockEntry& s = c->table[slot];
  if (s.eip == JC_BLOCK_EMPTY) c->count++;
  s = JcBlockEntry{eip, entry, guest_length, 0};
  // Length 0 counts as one byte so the last address cannot fall below eip. A two-byte block at
  // 0x1FFFF marks pages 1 and 2.
  uint64_t span = guest_length ? guest_length : 1;
  mark_pages(c, page_of(eip), page_of(eip + span - 1));
  forget_front(c, eip);
  c->inserts++;
  return 1;
}

int jc_block_guard(JcBlockCache* c, uint64_t eip) {
  // The empty marker has to be turned away here, since probe would match it against an unused
  // slot.
  if (!c || eip == JC_BLOCK_EMPTY) return 0;
  uint64_t slot = probe(c, eip);
  if (slot == c->capacity || c->table[slot].eip != eip) return 0;
  c->table[slot].flags |= JC_BLOCK_GUARDED;
  forget_front(c, eip);
  return 1;
}

uint64_t jc_block_invalidate_range(JcBlockCache* c, uint64_t lo, uint64_t hi) {
  if (!c || lo >= hi) return 0;
  c->invalidations++;
  // Marks are set by inserts and cleared only by a flush, so a marked page may no longer hold a
  // block. That costs a needless scan but never skips a needed one.
  if (!any_page_marked(c, page_of(lo), page_of(hi - 1))) {
    c->unscanned++;
    return 0;
  }
  if (c->count == 0) return 0;
  uint64_t dropped = 0;
  for (uint64_t i = 0; i < c->capacity;) {
    JcBlockEntry& s = c->table[i];
    if (s.eip != JC_BLOCK_EMPTY && overlaps(s, lo, hi)) {
      forget_front(c, s.eip);
      // Entries move back only as far as slot i, which is tested again. One that wraps round from
      // the start of the table has already been scanned.
      remove_at(c, i);
      dropped++;
      continue;  // a moved entry may now sit in this slot
    }
    i++;
  }
  c->invalidated += dropped;
  return dropped;
}

// Keeps the grown capacity and the running statistics; only the blocks, front entries and page
// marks go.
void jc_block_flush(JcBlockCache* c) {
  if (!c) return;
  std::memset(c->table, 0xFF, c->capacity * sizeof(JcBlockEntry));
  clear_front(c->front);
  std::memset(c->pages, 0, sizeof c->pages);
  c->count = 0;
  c->flushes++;
}

uint64_t jc_block_count(const JcBlockCache* c) { return c ? c->count : 0; }

void jc_block_stats(const JcBlockCache* c, JcBlockStats* out) {
  if (!out) return;
  if (!c) {
    *out = JcBlockStats{};
    return;
  }
  *out = JcBlockStats{c->lookups,     c->hits,       c->misses,  c->inserts,        c->insert_refusals,
                      c->invalidations, c->invalidated, c->flushes, c->probe_total,    c->probe_max,
                      c->front_hits,  c->refused,    c->front_refusals, c->unscanned, c->growths};
}

int jc_block_stats_report(const JcBlockCache* c, char* buf, size_t size) {
  // Otherwise the result is what snprintf returns, which reaches size or more when the text was
  // cut short.
  if (!buf) return 1;
  if (size == 0) return 0;
  if (!c) return std::snprintf(buf, size, "block cache: none");
  if (c->lookups == 0)
    return std::snprintf(buf, size, "block cache: %zu block(s) held, NO LOOKUPS -- nothing was asked of it",
                         static_cast<size_t>(c->count));
  // Refused lookups are left out of the hit rate: 100 lookups with 20 refused and 60 hits give
  // 75%.
  double answered = c->lookups > c->refused ? static_cast<double>(c->lookups - c->refused) : 0.0;
  double hit_pct = answered > 0 ? static_cast<double>(c->hits) * 100.0 / answered : 0.0;
  // Lookups settled by the front cache never probed the table, so they are taken out of the mean's
  // divisor.
  uint64_t probed = c->lookups - c->front_hits - c->front_refusals;
  double probe_mean = probed ? static_cast<double>(c->probe_total) / static_cast<double>(probed) : 0.0;
  using ull = unsigned long long;
  return std::snprintf(
      buf, size,
      "block cache: %.1f%% hit (%llu/%llu lookups, %llu from the front cache), %zu held, %llu insert(s), "
      "%llu refused, %llu table growth(s), %llu lookup(s) refused to the dispatcher, %llu invalidation(s) "
      "(%llu unscanned) dropping %llu block(s), %llu flush(es), table probe mean %.2f max %llu",
      hit_pct, ull(c->hits), ull(c->lookups), ull(c->front_hits), static_cast<size_t>(c->count), ull(c->inserts),
      ull(c->insert_refusals), ull(c->growths), ull(c->refused), ull(c->invalidations), ull(c->unscanned),
      ull(c->invalidated), ull(c->flushes), probe_mean, ull(c->probe_max));
}

// The result is a snapshot. An insert that grows the table changes its address, mask and shift, so
// the layout must be fetched again after that.
void jc_block_table_layout(const JcBlockCache* c, JcBlockTableLayout* out) {
  if (!out) return;
  if (!c) {
    *out = JcBlockTableLayout{};
    return;
  }
  *out = JcBlockTableLayout{reinterpret_cast<uint64_t>(c->table), c->mask, sizeof(JcBlockEntry),
                            static_cast<uint32_t>(offsetof(JcBlockEntry, entry)), JC_BLOCK_HASH_MULTIPLIER,
                            c->shift};
}
}
