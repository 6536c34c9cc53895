// Sparse guest memory: separately placed host regions, sorted by guest start.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "core/mem_internal.h"
#include "vexmill/mem.h"

using vexmill::guest_range_ok;

namespace {

constexpr uint32_t kInitialCapacity = 16;

// Computed in 64 bits so that a region reaching the top of guest space ends at 2^32 and not at 0.
uint64_t region_end(const VexmSparseRegion& r) { return (uint64_t)r.guest + r.size; }

// Index of the last region starting at or below guest, or -1.
int64_t find_floor(const VexmSparseMap* map, uint32_t guest) {
  const VexmSparseRegion* begin = map->regions;
  const VexmSparseRegion* end = map->regions + map->count;
  // upper_bound finds the first region starting above guest, and the one before it is the floor.
  // With starts 0x1000 and 0x3000, guest 0x3000 gives index 1 and guest 0xFFF gives -1, as does an
  // empty map.
  const VexmSparseRegion* it = std::upper_bound(
      begin, end, guest, [](uint32_t g, const VexmSparseRegion& r) { return g < r.guest; });
  return (it - begin) - 1;
}

// The region holding guest, or NULL.
const VexmSparseRegion* region_at(const VexmSparseMap* map, uint32_t guest) {
  const int64_t i = find_floor(map, guest);
  // The floor region may end before guest, which then lies in a gap.
  if (i < 0 || guest >= region_end(map->regions[i])) return nullptr;
  return &map->regions[i];
}

bool overlaps_any(const VexmSparseMap* map, uint32_t guest, uint32_t size) {
  const uint64_t end = (uint64_t)guest + size;
  // Regions are sorted and disjoint, so only the floor and its successor can collide. Touching is
  // allowed: a region ending at 0x2000 does not block a new one starting there. With no floor, i +
  // 1 is 0 and the first region is tested.
  const int64_t i = find_floor(map, guest);
  if (i >= 0 && region_end(map->regions[i]) > guest) return true;
  const uint64_t next = (uint64_t)(i + 1);
  return next < map->count && map->regions[next].guest < end;
}

// Every byte of [guest, guest + size) lies in some region.
bool fully_mapped(const VexmSparseMap* map, uint32_t guest, uint32_t size) {
  const uint64_t end = (uint64_t)guest + size;
  for (uint64_t pos = guest; pos < end;) {
    const VexmSparseRegion* r = region_at(map, (uint32_t)pos);
    if (!r) return false;
    pos = region_end(*r);
  }
  return true;
}

// The part of r that lies in [from, to), or size 0.
VexmSparseRegion piece(const VexmSparseRegion& r, uint64_t from, uint64_t to) {
  // Copying r keeps its access and mapping_id, so the parts of a split region still count as one
  // mapping in vexm_sparse_resolve.
  VexmSparseRegion p = r;
  const uint64_t lo = std::max<uint64_t>(from, r.guest);
  const uint64_t hi = std::min<uint64_t>(to, region_end(r));
  if (lo >= hi) {
    p.size = 0;
    return p;
  }
  p.guest = (uint32_t)lo;
  p.size = (uint32_t)(hi - lo);
  p.host = r.host + (lo - r.guest);
  return p;
}

// Rebuilds the region array with [guest, guest + size) cut out of every
// region; with keep_cut the cut parts stay, carrying `access`.
bool rebuild(VexmSparseMap* map, uint32_t guest, uint32_t size, bool keep_cut, uint32_t access) {
  // The cut has two edges and each can split at most one region, so at most two entries are added.
  // Protecting 0x2000-0x2FFF inside one region 0x1000-0x3FFF turns one entry into three.
  const uint64_t capacity = (uint64_t)map->count + 2;
  auto* fresh = static_cast<VexmSparseRegion*>(std::malloc(capacity * sizeof(VexmSparseRegion)));
  // The old array is still in place here, so a failed allocation leaves the map unchanged.
  if (!fresh) return false;
  const uint64_t lo = guest, hi = (uint64_t)guest + size;
  uint32_t n = 0;
  for (uint32_t i = 0; i < map->count; ++i) {
    const VexmSparseRegion& r = map->regions[i];
    // The parts are listed below, inside and above the cut, so walking them in order keeps the new
    // array sorted without a sort.
    const VexmSparseRegion parts[3] = {piece(r, 0, lo), piece(r, lo, hi),
                                       piece(r, hi, vexmill::kGuestSpace)};
    for (int k = 0; k < 3; ++k) {
      if (parts[k].size == 0) continue;
      if (k == 1 && !keep_cut) continue;
      fresh[n] = parts[k];
      if (k == 1) fresh[n].access = access;
      ++n;
    }
  }
  std::free(map->regions);
  map->regions = fresh;
  map->count = n;
  map->capacity = (uint32_t)capacity;
  return true;
}

}  // namespace

extern "C" {

VexmSparseMap* vexm_sparse_create(void) {
  // Zeroed memory is a valid empty map: no array, zero counts and sequence 0. The result is NULL
  // when allocation fails.
  auto* map = static_cast<VexmSparseMap*>(std::calloc(1, sizeof(VexmSparseMap)));
  return map;
}

void vexm_sparse_destroy(VexmSparseMap* map) {
  if (!map) return;
  // Frees only the region array and the record; the host blocks that regions point to stay with
  // whoever supplied them.
  std::free(map->regions);
  std::free(map);
}

int vexm_sparse_map(VexmSparseMap* map, uint32_t guest, void* host, uint32_t size) {
  return vexm_sparse_map_access(map, guest, host, size, VEXM_ACCESS_RW);
}

int vexm_sparse_map_access(VexmSparseMap* map, uint32_t guest, void* host, uint32_t size,
                           uint32_t access) {
  if (!map || access >= 4 || !host || !guest_range_ok(guest, size)) return 0;
  if ((uintptr_t)host + size < (uintptr_t)host) return 0;
  // Refusing at the last sequence value keeps mapping ids from wrapping and being reused.
  if (map->sequence == UINT64_MAX || overlaps_any(map, guest, size)) return 0;
  if (map->count == map->capacity) {
    const uint32_t capacity = map->capacity ? map->capacity * 2 : kInitialCapacity;
    // Doubling 0x80000000 wraps to 0, which this comparison catches.
    if (capacity <= map->capacity) return 0;
    void* grown = std::realloc(map->regions, (size_t)capacity * sizeof(VexmSparseRegion));
    // A failed realloc leaves the old block valid, and map->regions still points to it.
    if (!grown) return 0;
    map->regions = static_cast<VexmSparseRegion*>(grown);
    map->capacity = capacity;
  }
  // Inserting just after the floor keeps the array sorted; with no floor, that is slot 0.
  const uint32_t at = (uint32_t)(find_floor(map, guest) + 1);
  std::memmove(map->regions + at + 1, map->regions + at,
               (size_t)(map->count - at) * sizeof(VexmSparseRegion));
  // Each mapping call takes a fresh id, starting at 1.
  map->regions[at] = {guest, size, static_cast<uint8_t*>(host), access, ++map->sequence};
  ++map->count;
  return 1;
}

int vexm_sparse_unmap(VexmSparseMap* map, uint32_t guest, uint32_t size) {
  if (!map) return 0;
  const int64_t i = find_floor(map, guest);
  // Only an exact start and size match is removed. Once a protect call has split a region, its
  // original size no longer matches, and vexm_sparse_unmap_range is the way to drop it.
  if (i < 0 || map->regions[i].guest != guest || map->regions[i].size != size) return 0;
  std::memmove(map->regions + i, map->regions + i + 1,
               (size_t)(map->count - (uint32_t)i - 1) * sizeof(VexmSparseRegion));
  --map->count;
  return 1;
}

int vexm_sparse_unmap_range(VexmSparseMap* map, uint32_t guest, uint32_t size) {
  if (!map || !guest_range_ok(guest, size)) return 0;
  // Gaps are accepted: a range with nothing mapped in it still succeeds, and a partly covered
  // region keeps its outer parts.
  return rebuild(map, guest, size, false, 0);
}

int vexm_sparse_protect(VexmSparseMap* map, uint32_t guest, uint32_t size, uint32_t access) {
  if (!map || access >= 4 || !guest_range_ok(guest, size)) return 0;
  // Checked before anything changes, so one gap refuses the whole request. Split neighbours are
  // not merged again, even when their access becomes equal.
  if (!fully_mapped(map, guest, size)) return 0;
  return rebuild(map, guest, size, true, access);
}

int vexm_sparse_range_available(const VexmSparseMap* map, uint32_t guest, uint32_t size) {
  if (!map || !guest_range_ok(guest, size)) return 0;
  return !overlaps_any(map, guest, size);
}

uint32_t vexm_sparse_span(const VexmSparseMap* map, uint32_t guest, uint32_t len, void** host) {
  return vexm_sparse_span_access(map, guest, len, VEXM_ACCESS_READ, host);
}

uint32_t vexm_sparse_span_access(const VexmSparseMap* map, uint32_t guest, uint32_t len,
                                 uint32_t access, void** host) {
  if (!map || len == 0) return 0;
  const VexmSparseRegion* r = region_at(map, guest);
  if (!r || (r->access & access) != access) return 0;
  // Stops at the region's end even if the next region adjoins it, so callers wanting more must ask
  // again from there.
  const uint32_t span = (uint32_t)std::min<uint64_t>(region_end(*r) - guest, len);
  if (host) *host = r->host + (guest - r->guest);
  return span;
}

int vexm_sparse_resolve(const VexmSparseMap* map, uint32_t guest, uint32_t len, uint32_t access,
                        void** host) {
  if (!map || !guest_range_ok(guest, len)) return 0;
  const VexmSparseRegion* first = region_at(map, guest);
  if (!first || (first->access & access) != access) return 0;
  const uint64_t end = (uint64_t)guest + len;
  const VexmSparseRegion* r = first;
  // Follows pieces split from one mapping, as after a protect call. Separate mappings are refused
  // even if they happen to touch in both guest and host space, because their ids differ. The
  // end-of-array test comes first so that next is not read past the last region.
  while (region_end(*r) < end) {
    const VexmSparseRegion* next = r + 1;
    if (next == map->regions + map->count || next->guest != region_end(*r) ||
        next->mapping_id != first->mapping_id || next->host != r->host + r->size ||
        (next->access & access) != access)
      return 0;
    r = next;
  }
  if (host) *host = first->host + (guest - first->guest);
  return 1;
}

int vexm_sparse_guest_address(const VexmSparseMap* map, const void* host, size_t len,
                              uint32_t* guest) {
  if (!map || !host || len == 0) return 0;
  const uintptr_t lo = (uintptr_t)host;
  if (lo + len < lo) return 0;
  const VexmSparseRegion* found = nullptr;
  for (uint32_t i = 0; i < map->count; ++i) {
    const VexmSparseRegion& r = map->regions[i];
    const uintptr_t rlo = (uintptr_t)r.host;
    // The host range must fit inside one region, so a range crossing a split is not found.
    if (lo >= rlo && lo + len <= rlo + r.size) {
      if (found) return 0;  // one host range seen through two regions
      found = &r;
    }
  }
  if (!found) return 0;
  if (guest) *guest = found->guest + (uint32_t)(lo - (uintptr_t)found->host);
  return 1;
}

int vexm_sparse_host_in_use(const VexmSparseMap* map, const void* host, size_t len) {
  if (!map || !host || len == 0) return 0;
  const uintptr_t lo = (uintptr_t)host;
  // Any partial overlap counts as in use, so a length that wraps is clamped to the top of the
  // address space instead of refused.
  const uintptr_t hi = lo + len < lo ? UINTPTR_MAX : lo + len;
  for (uint32_t i = 0; i < map->count; ++i) {
    const uintptr_t rlo = (uintptr_t)map->regions[i].host;
    if (lo < rlo + map->regions[i].size && rlo < hi) return 1;
  }
  return 0;
}

}  // extern "C"
