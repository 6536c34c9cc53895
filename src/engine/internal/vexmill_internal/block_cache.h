/* Translated-block cache: guest EIP -> host entry of its translated block.
 * A direct-mapped front cache of 8192 slots (read by translated code too)
 * sits in front of an open-addressing table with linear probing; a bitmap of
 * 64 KiB guest pages lets invalidations of code-free ranges skip the scan. */
#pragma once

#include <cstddef>
#include <cstdint>

constexpr uint64_t JC_BLOCK_EMPTY = ~0ull;
constexpr uint32_t JC_BLOCK_GUARDED = 1u;
constexpr uint32_t JC_FRONT_SLOTS = 8192;
constexpr uint32_t JC_FRONT_MASK = JC_FRONT_SLOTS - 1;
constexpr uint32_t JC_BLOCK_PAGES = 65536; /* 64 KiB pages of a 32-bit guest */
constexpr uint64_t JC_BLOCK_HASH_MULTIPLIER = 0x9E3779B97F4A7C15ull;

struct JcBlockEntry {
  uint64_t eip; /* JC_BLOCK_EMPTY when the slot is free */
  uint64_t entry;
  uint32_t guest_length;
  uint32_t flags; /* JC_BLOCK_GUARDED: never entered by the fast path */
};

struct JcFrontEntry {
  uint64_t eip;   /* JC_BLOCK_EMPTY when the slot is free */
  uint64_t entry; /* 0: known, but refused to the fast path */
};

struct JcBlockCache {
  JcBlockEntry* table;
  JcFrontEntry* front;
  uint64_t capacity;
  uint64_t max_capacity;
  uint64_t mask;
  uint32_t shift;
  uint64_t count;
  uint64_t block_limit;
  uint64_t lookups, hits, misses;
  uint64_t inserts, insert_refusals;
  uint64_t invalidations, invalidated;
  uint64_t flushes;
  uint64_t probe_total, probe_max;
  uint64_t front_hits;
  uint64_t refused;
  uint64_t front_refusals;
  uint64_t unscanned;
  uint64_t growths;
  uint64_t pages[JC_BLOCK_PAGES / 64]; /* bit p: some block touched page p */
};

struct JcBlockStats {
  uint64_t lookups, hits, misses, inserts, insert_refusals, invalidations, invalidated, flushes, probe_total,
      probe_max, front_hits, refused, front_refusals, unscanned, growths;
};

struct JcBlockTableLayout {
  uint64_t table;
  uint64_t mask;
  uint64_t entry_size;
  uint32_t entry_offset;
  uint64_t multiplier;
  uint32_t shift;
};

extern "C" {
JcBlockCache* jc_block_cache_create(size_t blocks);
void jc_block_cache_destroy(JcBlockCache* c);
/* The probe after `home` held neither `eip` nor an empty slot. */
uint64_t jc_block_lookup_slow(JcBlockCache* c, uint64_t eip, uint64_t home, int refuse);
/* Refuses EIPs at or above 4 GiB, a full cache and a NULL entry. */
int jc_block_insert(JcBlockCache* c, uint64_t eip, uint64_t entry, uint32_t guest_length);
int jc_block_guard(JcBlockCache* c, uint64_t eip);
/* Drops every block overlapping [lo, hi); empty ranges overlap nothing. */
uint64_t jc_block_invalidate_range(JcBlockCache* c, uint64_t lo, uint64_t hi);
void jc_block_flush(JcBlockCache* c);
uint64_t jc_block_count(const JcBlockCache* c);
void jc_block_stats(const JcBlockCache* c, JcBlockStats* out);
int jc_block_stats_report(const JcBlockCache* c, char* buf, size_t size);
void jc_block_table_layout(const JcBlockCache* c, JcBlockTableLayout* out);
}

inline uint64_t jc_block_hash(uint64_t x) { return x * JC_BLOCK_HASH_MULTIPLIER; }

/* The run loop's lookup: front cache, home slot, then the slow probe. With
 * `refuse` set guarded and unknown blocks answer 0 and are remembered as
 * refused in the front cache. */
inline uint64_t jc_block_lookup(JcBlockCache* c, uint64_t eip, int refuse) {
  c->lookups++;
  JcFrontEntry* f = &c->front[(eip >> 2) & JC_FRONT_MASK];
  if (f->eip == eip) {
    if (f->entry) {
      c->hits++;
      c->front_hits++;
      return f->entry;
    }
    if (refuse) {
      c->refused++;
      c->front_refusals++;
      return 0;
    }
  }
  uint64_t home = jc_block_hash(eip) >> c->shift;
  const JcBlockEntry* s = &c->table[home];
  if (s->eip == eip && eip != JC_BLOCK_EMPTY) {
    c->probe_total++;
    if (refuse && (s->flags & JC_BLOCK_GUARDED)) {
      c->refused++;
      *f = JcFrontEntry{eip, 0};
      return 0;
    }
    c->hits++;
    if (s->flags == 0) *f = JcFrontEntry{eip, s->entry};
    return s->entry;
  }
  if (s->eip == JC_BLOCK_EMPTY) {
    c->misses++;
    c->probe_total++;
    if (refuse) *f = JcFrontEntry{eip, 0};
    return 0;
  }
  return jc_block_lookup_slow(c, eip, home, refuse);
}
