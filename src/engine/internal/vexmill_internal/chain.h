// The chain area, the leaf-site pool, the hot-block profile and the chain
// census: the engine's structures that translated code reaches, and their
// layouts.
#pragma once

#include <stdint.h>

#include "vexmill_internal/block_cache.h"
#include "vexmill_internal/translate.h"

struct VexmJitChainSlot {
  uint64_t target;  // guest EIP, all ones = empty
  uint64_t entry;   // where the exit's jump goes: the target block's chain entry
};

// Where an exit's jump lies in its block: its displacement is the slot's
// link, pointing at the exit's stub while the slot is empty. An indirect
// exit also compares its target with the linked one, leaving the flags
// alone: a LEA whose displacement is the linked target negated, and JRCXZ.
// The translator writes the offsets from the block's start; the run loop
// turns them into executable addresses once the block is placed.
struct VexmJitChainPatch {
  uint32_t site_offset;  // of the jump's rel32
  uint32_t stub_offset;
  uint32_t compare_offset;  // of the LEA's disp32; 0 for a direct exit
  uint64_t site;  // executable addresses; 0 until the block is placed
  uint64_t stub;
  uint64_t compare;
};

// The target table: guest addresses indirect exits jump to, each in one of
// two entries, with the host address of their block's chain entry. An
// address sits at its low 16 bits (one MOVZX away) unless another holds that
// entry; then at those bits plus bits 16-23, which spreads the 16-byte
// aligned entries of functions over the table. Translated code looks the two
// up in turn without touching the flags: the key is kept negated, so that LEA
// adding the address gives 0 on a match. A key that hashes elsewhere marks an
// entry empty (0, and 1 at entry 0, which 0 hashes to).
enum { VEXM_JIT_TARGET_BITS = 16, VEXM_JIT_TARGETS = 1 << VEXM_JIT_TARGET_BITS };
inline uint32_t vexm_jit_target_hash(uint32_t eip) { return eip & (VEXM_JIT_TARGETS - 1); }
inline uint32_t vexm_jit_target_second_hash(uint32_t eip) {
  return (eip + (eip >> 16 & 0xFF)) & (VEXM_JIT_TARGETS - 1);
}
struct VexmJitTargets {
  uint32_t negated_keys[VEXM_JIT_TARGETS];
  uint64_t hosts[VEXM_JIT_TARGETS];
};

// The header translated code reaches through r14. Only a transfer to an
// address below its own (a loop) or to one known at run time only (an
// indirect exit) could keep a run in translated code for good; a leave
// request takes those away: it points the links of such exits at their
// stubs, swaps in the empty target table and, where the code cannot be
// rewritten while it runs, clears `go`, which those exits test.
struct VexmJitChain {
  uint64_t go;  // nonzero: backward and indirect exits may chain
  uint32_t stop_eip;
  uint32_t last_target;  // the block that left to the run loop
  uint32_t slot_taken;   // 1 + index of the slot the block left through, VEXM_JIT_TARGET_MISS, or 0
  VexmJitTargets* targets;  // what indirect exits look up: `live`, or `none` while chaining is off
  VexmJitTargets* live;
  VexmJitTargets* none;
  struct TargetsUsed* used;  // the live table's filled entries, for emptying them
  uint64_t capacity;
  uint64_t claimed;
  VexmJitChainPatch* patches;  // one per slot
  VexmJitStorage* storage;     // where the patched jumps are written
  uint64_t linked;             // slots linked (and targets entered) since the last unlink
  struct Incoming* incoming;   // the slots linked to each target, for unlinking one target
  VexmJitChainSlot slots[];
};

// slot_taken of an indirect exit whose target no slot and no table entry held.
constexpr uint32_t VEXM_JIT_TARGET_MISS = 0xFFFFFFFFu;

struct VexmJitLeafSite {
  uint32_t target;
  uint32_t answers;
  const void* leaf;
  VexmJitLeafSites* pool;
};

struct VexmJitLeafSites {
  VexmJitLeafSite* sites;
  uint64_t capacity;
  uint64_t claimed;
  VexmLeafResolverFn resolver;
  void* user;
  uint64_t claimed_total;
  uint64_t pool_spent;
  uint64_t answers;
  uint64_t answers_named;
  uint64_t sites_exhausted;
};


extern "C" {

// Chain area -------------------------------------------------------------------

VexmJitChain* vexm_jit_chain_create(uint64_t n);
void vexm_jit_chain_destroy(VexmJitChain* c);
int64_t vexm_jit_chain_claim(VexmJitChain* c);
uint64_t vexm_jit_chain_claimed(const VexmJitChain* c);
uint64_t vexm_jit_chain_capacity(const VexmJitChain* c);
void vexm_jit_chain_rewind(VexmJitChain* c, uint64_t mark);
void* vexm_jit_chain_base(VexmJitChain* c);
uint64_t vexm_jit_chain_slot_disp(const VexmJitChain* c, uint64_t i);
void* vexm_jit_chain_slot(VexmJitChain* c, uint64_t i);
void vexm_jit_chain_link(VexmJitChain* c, uint64_t i, uint32_t eip, const void* entry);
/* Empties every slot and the target table. */
void vexm_jit_chain_unlink_all(VexmJitChain* c);
/* Empties slot i; a direct exit's jump goes back to its leave stub. */
void vexm_jit_chain_unlink(VexmJitChain* c, uint64_t i);
/* Slot i's jump goes to its stub, the slot staying linked: the exit leaves
 * through the slot the next time, and the run loop links it again. */
void vexm_jit_chain_point_at_stub(VexmJitChain* c, uint64_t i);
/* Empties every slot linked to `eip` (a new run-stop address), and its table entry. */
void vexm_jit_chain_unlink_target(VexmJitChain* c, uint32_t eip);
/* The target table's entry for `eip` now names `entry` (its block's chain entry). */
void vexm_jit_chain_enter_target(VexmJitChain* c, uint32_t eip, const void* entry);
/* Whether indirect exits find the targets entered (else none). */
void vexm_jit_chain_use_targets(VexmJitChain* c, int on);
/* The slots claimed from `first` on belong to the block placed at `block`. */
void vexm_jit_chain_place(VexmJitChain* c, uint64_t first, const void* block);
void vexm_jit_chain_set_storage(VexmJitChain* c, VexmJitStorage* s);
void vexm_jit_chain_reset(VexmJitChain* c);
unsigned vexm_jit_chain_slots_per_block(void);
/* Where chained jumps (and the target table's entries) enter a block. */
uint64_t vexm_jit_chain_entry_offset(void);

// Leaf sites ---------------------------------------------------------------------

VexmJitLeafSites* vexm_jit_leaf_sites_create(uint64_t n, VexmLeafResolverFn resolver, void* user);
void vexm_jit_leaf_sites_destroy(VexmJitLeafSites* p);
VexmJitLeafSite* vexm_jit_leaf_sites_claim(VexmJitLeafSites* p);
uint64_t vexm_jit_leaf_sites_mark(const VexmJitLeafSites* p);
void vexm_jit_leaf_sites_rewind(VexmJitLeafSites* p, uint64_t mark);
void vexm_jit_leaf_sites_reset(VexmJitLeafSites* p);
const void* vexm_jit_leaf_site_fill(VexmJitLeafSite* site, uint32_t target);
// claimed total, pool spent, answers, answers naming a leaf, sites exhausted.
void vexm_jit_leaf_sites_stats(const VexmJitLeafSites* p, uint64_t out[5]);

// Profile and chain census --------------------------------------------------------

typedef struct VexmJitProfileEntry {
  uint32_t eip;
  uint64_t entries;
} VexmJitProfileEntry;

VexmJitProfile* vexm_jit_profile_create(unsigned slots);
void vexm_jit_profile_destroy(VexmJitProfile* p);
void vexm_jit_profile_hit(VexmJitProfile* p, uint32_t eip);
unsigned vexm_jit_profile_top(const VexmJitProfile* p, VexmJitProfileEntry* out, unsigned n);
uint64_t vexm_jit_profile_total_hits(const VexmJitProfile* p);
uint32_t vexm_jit_profile_distinct(const VexmJitProfile* p);
uint64_t vexm_jit_profile_dropped_keys(const VexmJitProfile* p);

VexmJitChainCensus* vexm_jit_chain_census_create(unsigned slots);
void vexm_jit_chain_census_destroy(VexmJitChainCensus* c);
void vexm_jit_chain_census_note_block(VexmJitChainCensus* c, uint32_t eip, const uint32_t* successors,
                                      unsigned count, unsigned overflowed);
void vexm_jit_chain_census_note_entry(VexmJitChainCensus* c, uint32_t previous, uint32_t eip, int has_previous);
uint64_t vexm_jit_chain_census_entries(const VexmJitChainCensus* c);
uint64_t vexm_jit_chain_census_chainable(const VexmJitChainCensus* c);
uint64_t vexm_jit_chain_census_unrecorded(const VexmJitChainCensus* c);
uint64_t vexm_jit_chain_census_overflowed(const VexmJitChainCensus* c);
uint32_t vexm_jit_chain_census_blocks(const VexmJitChainCensus* c);
uint64_t vexm_jit_chain_census_dropped_keys(const VexmJitChainCensus* c);

}  // extern "C"
