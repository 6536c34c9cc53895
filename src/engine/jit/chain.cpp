// The chain area (one slot per block exit, linked by the run loop, and the
// target table indirect exits look up what no slot holds) and the pool of
// indirect-call leaf sites.
#include <cstddef>
#include <cstdlib>
#include <new>
#include <unordered_map>
#include <vector>

#include "jit/engine_internal.h"

// Keeps the jumps between translated blocks consistent with the slots that describe them. A slot
// is claimed, given its code addresses once its block is placed, then linked to a guest EIP or
// sent back to its stub. `incoming` maps a target to the slots linked to it, so one target can be
// unlinked without scanning every slot. The live target table remembers which entries it filled,
// so it can be emptied without a full sweep. Leaf sites come from a separate fixed pool and are
// claimed and rewound by mark in the same way.
struct Incoming {
  std::unordered_map<uint32_t, std::vector<uint64_t>> slots;
};

struct TargetsUsed {
  std::vector<uint32_t> entries;
};

namespace {

constexpr uint64_t kChainMax = 0x7FFFFBF;
constexpr uint64_t kEmpty = ~0ull;
constexpr uint32_t kLeafAnswers = 4;

// Slot i leaves the list of the target it is linked to.
void forget_incoming(VexmJitChain* c, uint64_t i) {
  // Both callers rule out kEmpty first; the narrowing cast would turn it into EIP 0xFFFFFFFF.
  const auto it = c->incoming->slots.find(static_cast<uint32_t>(c->slots[i].target));
  if (it == c->incoming->slots.end()) return;
  std::vector<uint64_t>& v = it->second;
  for (size_t k = 0; k < v.size(); ++k) {
    if (v[k] != i) continue;
    // The last index fills the gap, so removal shifts nothing and the list has no order to rely
    // on.
    v[k] = v.back();
    v.pop_back();
    break;
  }
  if (v.empty()) c->incoming->slots.erase(it);
}

// Slot i's jump now goes to `target` (an executable address) for the guest EIP `eip`.
void point_jump(VexmJitChain* c, uint64_t i, uint64_t target, uint32_t eip) {
  const VexmJitChainPatch& p = c->patches[i];
  // A slot without a placed jump, or a zero target, leaves the code as it is; linking such a slot
  // changes only its record.
  if (!p.site || !target) return;
  if (p.compare) vexm_jit_storage_patch32(c->storage, p.compare, 0u - eip);  // LEA's displacement: key - eip
  // The displacement counts from the end of its own four bytes: site 0x1000 and target 0x1100 give
  // 0xFC, and target 0xF00 gives 0xFFFFFEFC.
  const auto rel = static_cast<uint32_t>(target - (p.site + 4));
  vexm_jit_storage_patch32(c->storage, p.site, rel);
}

// The key of an empty target-table entry: one no address hashing there has.
uint32_t no_key(uint32_t h) { return h == 0 ? 1 : 0; }

VexmJitTargets* targets_create() {
  auto* t = static_cast<VexmJitTargets*>(std::calloc(1, sizeof(VexmJitTargets)));
  // calloc already leaves every other entry empty, since their empty key 0 negates to 0. Entry 0
  // uses 1, stored as 0xFFFFFFFF.
  if (t) t->negated_keys[0] = 0u - no_key(0);
  return t;
}

void forget_targets(VexmJitChain* c) {
  // `used` may name an entry twice, when it was emptied by vexm_jit_chain_unlink_target and filled
  // again; emptying it twice does no harm.
  for (const uint32_t h : c->used->entries) c->live->negated_keys[h] = 0u - no_key(h);
  c->used->entries.clear();
}

}  // namespace

extern "C" {

VexmJitChain* vexm_jit_chain_create(uint64_t n) {
  if (n == 0 || n > kChainMax) return nullptr;
  // The slots follow the header in one allocation, so a slot can be reached by displacement from
  // the chain's base.
  auto* c = static_cast<VexmJitChain*>(std::calloc(1, sizeof(VexmJitChain) + n * sizeof(VexmJitChainSlot)));
  if (!c) return nullptr;
  c->patches = static_cast<VexmJitChainPatch*>(std::calloc(n, sizeof(VexmJitChainPatch)));
  c->incoming = new (std::nothrow) Incoming;
  c->used = new (std::nothrow) TargetsUsed;
  c->live = targets_create();
  c->none = targets_create();
  if (!c->patches || !c->incoming || !c->used || !c->live || !c->none) {
    vexm_jit_chain_destroy(c);
    return nullptr;
  }
  // Lookups start on the table that stays empty; vexm_jit_chain_use_targets switches to the live
  // one.
  c->targets = c->none;
  c->capacity = n;
  return c;
}

// Also takes a half-built chain from a failed create. The storage is borrowed and stays with its
// owner.
void vexm_jit_chain_destroy(VexmJitChain* c) {
  if (!c) return;
  std::free(c->patches);
  delete c->incoming;
  delete c->used;
  std::free(c->live);
  std::free(c->none);
  std::free(c);
}

int64_t vexm_jit_chain_claim(VexmJitChain* c) {
  if (!c || c->claimed == c->capacity) return -1;
  const uint64_t i = c->claimed++;
  // A zeroed slot would read as linked to guest EIP 0, so being empty needs its own value.
  c->slots[i] = VexmJitChainSlot{kEmpty, 0};
  // A slot claimed again after a rewind must not keep its old jump address, or the next link would
  // patch that place.
  c->patches[i] = VexmJitChainPatch{};
  return static_cast<int64_t>(i);
}

uint64_t vexm_jit_chain_claimed(const VexmJitChain* c) { return c ? c->claimed : 0; }
uint64_t vexm_jit_chain_capacity(const VexmJitChain* c) { return c ? c->capacity : 0; }

// Only lowers the count, without unlinking what lies above the mark. A mark at or above the count
// changes nothing.
void vexm_jit_chain_rewind(VexmJitChain* c, uint64_t mark) {
  if (c && mark < c->claimed) c->claimed = mark;
}

void* vexm_jit_chain_base(VexmJitChain* c) { return c; }

uint64_t vexm_jit_chain_slot_disp(const VexmJitChain*, uint64_t i) {
  return offsetof(VexmJitChain, slots) + i * sizeof(VexmJitChainSlot);
}

void* vexm_jit_chain_slot(VexmJitChain* c, uint64_t i) { return c && i < c->capacity ? &c->slots[i] : nullptr; }

void vexm_jit_chain_link(VexmJitChain* c, uint64_t i, uint32_t eip, const void* entry) {
  if (!c || i >= c->capacity) return;
  // A relinked slot leaves its old target's list, so the lists hold each linked slot once.
  if (c->slots[i].target != kEmpty && c->slots[i].target != eip) forget_incoming(c, i);
  // Slot targets are 64 bits wide, so kEmpty differs even from EIP 0xFFFFFFFF. Relinking to the
  // same EIP only refreshes the host address and adds no second list entry.
  if (c->slots[i].target != eip) c->incoming->slots[eip].push_back(i);
  c->slots[i] = VexmJitChainSlot{eip, reinterpret_cast<uint64_t>(entry)};
  c->linked++;
  point_jump(c, i, reinterpret_cast<uint64_t>(entry), eip);
}

void vexm_jit_chain_unlink_target(VexmJitChain* c, uint32_t eip) {
  if (!c) return;
  // Both entries are checked because an address may sit in either, or in both if its first entry
  // was freed after it had gone to the second.
  for (const uint32_t h : {vexm_jit_target_hash(eip), vexm_jit_target_second_hash(eip)})
    if (c->live->negated_keys[h] == 0u - eip) c->live->negated_keys[h] = 0u - no_key(h);
  const auto it = c->incoming->slots.find(eip);
  if (it == c->incoming->slots.end()) return;
  const std::vector<uint64_t> linked = it->second;  // unlinking edits the list
  // The list can still name slots given up by a rewind, so the index and the target are checked
  // again.
  for (const uint64_t i : linked)
    if (i < c->claimed && c->slots[i].target == eip) vexm_jit_chain_unlink(c, i);
  // Erased by key, because `it` is invalid once forget_incoming has removed an emptied list.
  c->incoming->slots.erase(eip);
}

void vexm_jit_chain_enter_target(VexmJitChain* c, uint32_t eip, const void* entry) {
  if (!c || !entry) return;
  VexmJitTargets* t = c->live;
  uint32_t h = vexm_jit_target_hash(eip);
  // Another address holds the first entry: the second, whoever holds it.
  if (t->negated_keys[h] != 0u - eip && t->negated_keys[h] != 0u - no_key(h)) h = vexm_jit_target_second_hash(eip);
  // Only an entry going from empty to filled is noted; one taken over from another address is on
  // the list already.
  if (t->negated_keys[h] == 0u - no_key(h)) c->used->entries.push_back(h);
  t->hosts[h] = reinterpret_cast<uint64_t>(entry);
  t->negated_keys[h] = 0u - eip;
  c->linked++;
}

// Swaps a pointer only. The live table keeps its entries while off, and entering or unlinking
// targets goes on changing it.
void vexm_jit_chain_use_targets(VexmJitChain* c, int on) {
  if (c) c->targets = on ? c->live : c->none;
}

void vexm_jit_chain_unlink(VexmJitChain* c, uint64_t i) {
  if (!c || i >= c->claimed || c->slots[i].target == kEmpty) return;
  // Must come before the slot is emptied, since the list is found through the slot's current
  // target.
  forget_incoming(c, i);
  c->slots[i] = VexmJitChainSlot{kEmpty, 0};
  point_jump(c, i, c->patches[i].stub, 0);
}

// Diverts the jump but leaves the slot's record and list entry linked, unlike
// vexm_jit_chain_unlink.
void vexm_jit_chain_point_at_stub(VexmJitChain* c, uint64_t i) {
  if (c && i < c->claimed) point_jump(c, i, c->patches[i].stub, 0);
}

// Slots stay claimed and keep their patch addresses, so the blocks that own them can be linked
// again.
void vexm_jit_chain_unlink_all(VexmJitChain* c) {
  if (!c) return;
  for (uint64_t i = 0; i < c->claimed; ++i) vexm_jit_chain_unlink(c, i);
  forget_targets(c);
  c->slot_taken = 0;
  c->linked = 0;
  c->incoming->slots.clear();
}

// Turns the offsets noted during translation into addresses: a block at 0x5000 with site_offset
// 0x40 gets site 0x5040. It has to run before a slot is linked, because linking does not patch a
// jump whose site is still zero.
void vexm_jit_chain_place(VexmJitChain* c, uint64_t first, const void* block) {
  if (!c) return;
  const auto start = reinterpret_cast<uint64_t>(block);
  for (uint64_t i = first; i < c->claimed; ++i) {
    VexmJitChainPatch& p = c->patches[i];
    // Offset 0 means the exit has no jump to patch.
    if (!p.site_offset) continue;
    p.site = start + p.site_offset;
    p.stub = start + p.stub_offset;
    if (p.compare_offset) p.compare = start + p.compare_offset;
  }
}

void vexm_jit_chain_set_storage(VexmJitChain* c, VexmJitStorage* s) {
  if (c) c->storage = s;
}

void vexm_jit_chain_reset(VexmJitChain* c) {
  if (!c) return;
  // Must precede zeroing the count: unlinking ignores slots at or above `claimed`.
  vexm_jit_chain_unlink_all(c);
  c->claimed = 0;
}

// Leaf sites ---------------------------------------------------------------------

VexmJitLeafSites* vexm_jit_leaf_sites_create(uint64_t n, VexmLeafResolverFn resolver, void* user) {
  if (n == 0 || !resolver) return nullptr;
  auto* p = static_cast<VexmJitLeafSites*>(std::calloc(1, sizeof(VexmJitLeafSites)));
  if (!p) return nullptr;
  p->sites = static_cast<VexmJitLeafSite*>(std::calloc(n, sizeof(VexmJitLeafSite)));
  if (!p->sites) {
    std::free(p);
    return nullptr;
  }
  p->capacity = n;
  p->resolver = resolver;
  p->user = user;
  return p;
}

void vexm_jit_leaf_sites_destroy(VexmJitLeafSites* p) {
  if (!p) return;
  std::free(p->sites);
  std::free(p);
}

// The array never moves, so the pointer stays valid until the pool is destroyed; after a rewind or
// reset the same site can be handed out again. A full pool returns null and counts the refusal.
VexmJitLeafSite* vexm_jit_leaf_sites_claim(VexmJitLeafSites* p) {
  if (!p) return nullptr;
  if (p->claimed == p->capacity) {
    p->pool_spent++;
    return nullptr;
  }
  VexmJitLeafSite* site = &p->sites[p->claimed++];
  *site = VexmJitLeafSite{0, 0, nullptr, p};
  p->claimed_total++;
  return site;
}

uint64_t vexm_jit_leaf_sites_mark(const VexmJitLeafSites* p) { return p ? p->claimed : 0; }

void vexm_jit_leaf_sites_rewind(VexmJitLeafSites* p, uint64_t mark) {
  if (!p || mark > p->claimed) return;
  p->claimed_total -= p->claimed - mark;
  p->claimed = mark;
}

// Makes all sites claimable again but keeps the counts of answers and refusals, which run on
// across flushes.
void vexm_jit_leaf_sites_reset(VexmJitLeafSites* p) {
  if (!p) return;
  p->claimed = 0;
  p->claimed_total = 0;
}

// Asks the resolver and stores its answer in the site, a null one included, so the site reflects
// the latest target asked about.
const void* vexm_jit_leaf_site_fill(VexmJitLeafSite* site, uint32_t target) {
  if (!site || !site->pool) return nullptr;
  VexmJitLeafSites* p = site->pool;
  const void* leaf = p->resolver(target, p->user);
  site->target = target;
  site->leaf = leaf;
  // Equality counts a site once, on its fourth answer; a fifth does not count it again. Claiming
  // the site anew restarts its count.
  if (++site->answers == kLeafAnswers) p->sites_exhausted++;
  p->answers++;
  if (leaf) p->answers_named++;
  return leaf;
}

void vexm_jit_leaf_sites_stats(const VexmJitLeafSites* p, uint64_t out[5]) {
  if (!out) return;
  out[0] = p ? p->claimed_total : 0;
  out[1] = p ? p->pool_spent : 0;
  out[2] = p ? p->answers : 0;
  out[3] = p ? p->answers_named : 0;
  out[4] = p ? p->sites_exhausted : 0;
}

}  // extern "C"
