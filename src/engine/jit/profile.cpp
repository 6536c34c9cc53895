// Hot-block profile and chain census: open-addressing tables keyed by guest
// EIP that stop taking new keys when half full.
#include <algorithm>
#include <cstdlib>
#include <vector>

#include "vexmill_internal/chain.h"

// Counts block entries per guest address, and how many entries came from a block whose noted
// successors include the target. Both tables share table_size, home and probe: a power-of-two
// array walked linearly, with a reserved key marking empty slots. The census can call an entry
// chainable only if the previous block was noted first. Keys are not removed and tables do not
// grow, so a full table still updates the keys it has. Nothing here locks, so callers must
// serialize use of a table.
struct VexmJitProfile {
  uint32_t* keys;
  uint64_t* counts;
  uint32_t mask;
  uint32_t max_keys;
  uint32_t distinct;
  uint64_t total_hits;
  uint64_t dropped;
};

namespace {

struct CensusRecord {
  uint32_t eip;  // all ones = empty
  uint32_t successors[VEXM_JIT_MAX_SUCCESSORS];
  uint32_t successor_count;
};

// Using all ones leaves address 0 usable as a key. The address 0xFFFFFFFF cannot be stored, so
// callers must turn it away before probing.
constexpr uint32_t kEmptyKey = 0xFFFFFFFFu;

// Doubles the request, so that half the table holds it, and rounds up to a power of two because
// `mask` needs one. Asking for 100 gives 200, then 256 slots and 128 keys; asking for 0 gives 128
// slots and 64 keys. The cap of 2^30 keeps the shift from overflowing.
uint32_t table_size(unsigned slots) {
  const uint64_t want = std::min<uint64_t>(2 * std::max<uint64_t>(64, slots), uint64_t{1} << 30);
  uint32_t n = 1;
  while (n < want) n <<= 1;
  return n;
}

uint32_t home(uint32_t eip, uint32_t mask) {
  uint32_t h = eip * 0x9E3779B9u;
  // The mask keeps only low bits, so the better mixed high bits of the product are folded into
  // them.
  h ^= h >> 15;
  return h & mask;
}

// Index of eip's slot or of the empty slot where it would go.
template <typename KeyAt>
uint32_t probe(uint32_t eip, uint32_t mask, KeyAt key_at) {
  // Ends because at least half the slots stay empty. The caller must compare the key at the result
  // with eip to tell a match from a free slot.
  uint32_t i = home(eip, mask);
  while (key_at(i) != eip && key_at(i) != kEmptyKey) i = (i + 1) & mask;
  return i;
}

}  // namespace

// An entry whose previous block is recorded but does not list the target raises neither
// `chainable` nor `unrecorded`. With 100 entries, 70 chainable and 10 unrecorded, the other 20 are
// such misses.
struct VexmJitChainCensus {
  CensusRecord* table;
  uint32_t mask;
  uint32_t max_blocks;
  uint32_t blocks;
  uint64_t entries;
  uint64_t chainable;
  uint64_t unrecorded;
  uint64_t overflowed;
  uint64_t dropped_keys;
};

extern "C" {

VexmJitProfile* vexm_jit_profile_create(unsigned slots) {
  const uint32_t n = table_size(slots);
  auto* p = static_cast<VexmJitProfile*>(std::calloc(1, sizeof(VexmJitProfile)));
  if (!p) return nullptr;
  p->keys = static_cast<uint32_t*>(std::malloc(sizeof(uint32_t) * n));
  p->counts = static_cast<uint64_t*>(std::calloc(n, sizeof(uint64_t)));
  if (!p->keys || !p->counts) {
    // The struct was zeroed, so whichever array failed is null and free ignores it.
    vexm_jit_profile_destroy(p);
    return nullptr;
  }
  std::fill(p->keys, p->keys + n, kEmptyKey);
  p->mask = n - 1;
  p->max_keys = n / 2;
  return p;
}

void vexm_jit_profile_destroy(VexmJitProfile* p) {
  if (!p) return;
  std::free(p->keys);
  std::free(p->counts);
  std::free(p);
}

void vexm_jit_profile_hit(VexmJitProfile* p, uint32_t eip) {
  if (!p) return;
  // Counted before any drop, so the total also includes hits that no row shows.
  p->total_hits++;
  if (eip == kEmptyKey) {
    p->dropped++;
    return;
  }
  const uint32_t i = probe(eip, p->mask, [p](uint32_t k) { return p->keys[k]; });
  if (p->keys[i] == eip) {
    // Stops at the maximum instead of wrapping to 0, which would sink the hottest block to the
    // bottom.
    if (p->counts[i] != ~0ull) p->counts[i]++;
  } else if (p->distinct < p->max_keys) {
    p->keys[i] = eip;
    p->counts[i] = 1;
    p->distinct++;
  } else {
    // Counts lost hits, not distinct addresses: one unstored block hit three times adds three.
    p->dropped++;
  }
}

unsigned vexm_jit_profile_top(const VexmJitProfile* p, VexmJitProfileEntry* out, unsigned n) {
  if (!p || !out || n == 0 || p->distinct == 0) return 0;
  std::vector<VexmJitProfileEntry> rows;
  rows.reserve(p->distinct);
  for (uint32_t i = 0; i <= p->mask; ++i)
    if (p->keys[i] != kEmptyKey) rows.push_back(VexmJitProfileEntry{p->keys[i], p->counts[i]});
  std::sort(rows.begin(), rows.end(), [](const VexmJitProfileEntry& a, const VexmJitProfileEntry& b) {
    // Equal counts are ordered by address, so the result does not depend on slot positions.
    return a.entries != b.entries ? a.entries > b.entries : a.eip < b.eip;
  });
  const unsigned count = std::min<unsigned>(n, static_cast<unsigned>(rows.size()));
  std::copy(rows.begin(), rows.begin() + count, out);
  return count;
}

uint64_t vexm_jit_profile_total_hits(const VexmJitProfile* p) { return p ? p->total_hits : 0; }
uint32_t vexm_jit_profile_distinct(const VexmJitProfile* p) { return p ? p->distinct : 0; }
uint64_t vexm_jit_profile_dropped_keys(const VexmJitProfile* p) { return p ? p->dropped : 0; }

VexmJitChainCensus* vexm_jit_chain_census_create(unsigned slots) {
  const uint32_t n = table_size(slots);
  auto* c = static_cast<VexmJitChainCensus*>(std::calloc(1, sizeof(VexmJitChainCensus)));
  if (!c) return nullptr;
  c->table = static_cast<CensusRecord*>(std::malloc(sizeof(CensusRecord) * n));
  if (!c->table) {
    std::free(c);
    return nullptr;
  }
  std::fill(c->table, c->table + n, CensusRecord{kEmptyKey, {}, 0});
  c->mask = n - 1;
  c->max_blocks = n / 2;
  return c;
}

void vexm_jit_chain_census_destroy(VexmJitChainCensus* c) {
  if (!c) return;
  std::free(c->table);
  std::free(c);
}

void vexm_jit_chain_census_note_block(VexmJitChainCensus* c, uint32_t eip, const uint32_t* successors,
                                      unsigned count, unsigned overflowed) {
  if (!c || eip == kEmptyKey) return;
  // Added before the table is probed, so blocks dropped for lack of room contribute too, as does
  // each repeated note.
  c->overflowed += overflowed;
  const uint32_t i = probe(eip, c->mask, [c](uint32_t k) { return c->table[k].eip; });
  CensusRecord& r = c->table[i];
  if (r.eip != eip) {
    if (c->blocks >= c->max_blocks) {
      c->dropped_keys++;
      return;
    }
    r.eip = eip;
    c->blocks++;
  }
  // Noting a block again replaces its successors, so a retranslation leaves no stale ones behind.
  r.successor_count = 0;
  for (unsigned k = 0; successors && k < count && k < VEXM_JIT_MAX_SUCCESSORS; ++k)
    r.successors[r.successor_count++] = successors[k];
}

void vexm_jit_chain_census_note_entry(VexmJitChainCensus* c, uint32_t previous, uint32_t eip, int has_previous) {
  if (!c) return;
  c->entries++;
  const CensusRecord* r = nullptr;
  if (has_previous && previous != kEmptyKey) {
    const uint32_t i = probe(previous, c->mask, [c](uint32_t k) { return c->table[k].eip; });
    if (c->table[i].eip == previous) r = &c->table[i];
  }
  // Covers a first entry, a previous block that was not stored, and one noted without successors.
  if (!r || r->successor_count == 0) {
    c->unrecorded++;
    return;
  }
  for (uint32_t k = 0; k < r->successor_count; ++k) {
    if (r->successors[k] == eip) {
      c->chainable++;
      return;
    }
  }
}

uint64_t vexm_jit_chain_census_entries(const VexmJitChainCensus* c) { return c ? c->entries : 0; }
uint64_t vexm_jit_chain_census_chainable(const VexmJitChainCensus* c) { return c ? c->chainable : 0; }
uint64_t vexm_jit_chain_census_unrecorded(const VexmJitChainCensus* c) { return c ? c->unrecorded : 0; }
uint64_t vexm_jit_chain_census_overflowed(const VexmJitChainCensus* c) { return c ? c->overflowed : 0; }
uint32_t vexm_jit_chain_census_blocks(const VexmJitChainCensus* c) { return c ? c->blocks : 0; }
uint64_t vexm_jit_chain_census_dropped_keys(const VexmJitChainCensus* c) { return c ? c->dropped_keys : 0; }

}  // extern "C"
