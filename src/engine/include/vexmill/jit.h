// The JIT engine: translates guest blocks into x86-64 code and runs a VexmCpu
// through them until a budget, a fault or an interception point.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "vexmill/cpu.h"
#include "vexmill/decode.h"
#include "vexmill/mem.h"

struct VexmJitStorage;

extern "C" {

typedef struct VexmJitEngine VexmJitEngine;
typedef struct VexmJitChain VexmJitChain;
typedef struct VexmJitLeafSites VexmJitLeafSites;
typedef struct VexmJitLeafSite VexmJitLeafSite;
typedef struct VexmJitProfile VexmJitProfile;
typedef struct VexmJitChainCensus VexmJitChainCensus;

// Callbacks ------------------------------------------------------------------

// Nonzero: the host handles this EIP.
typedef int (*VexmInterceptFn)(const VexmCpu* cpu, void* user, void* frame);
// 0: handled, the CPU is ready to continue; nonzero ends the run with status 11.
typedef int (*VexmDispatchFn)(VexmCpu* cpu, void* user, void* frame);
// Translation time: nonzero when EIP is an interception point.
typedef int (*VexmBoundaryFn)(uint32_t eip, void* user);
// The guest address at which this run must leave the fast path.
typedef uint32_t (*VexmRunStopFn)(void* frame);
// The VexmLeafFn answering calls to a guest address, or NULL.
typedef const void* (*VexmLeafResolverFn)(uint32_t call_target, void* user);
// Nonzero: the leaf answered the call and popped the return address.
typedef int (*VexmLeafFn)(VexmCpu* cpu);
typedef void (*VexmTranslateWatchFn)(void* user, uint32_t eip, const void* host_code, size_t bytes);
typedef void (*VexmBlockEntryWatchFn)(void* user, uint32_t eip, uint32_t previous_block, int had_previous,
                                      VexmCpu* cpu);

// Run statuses -----------------------------------------------------------------

typedef enum VexmRunStatus {
  VEXM_RUN_BUDGET = 0,
  VEXM_RUN_DECODE_FAILED = 1,
  VEXM_RUN_UNSUPPORTED = 2,
  VEXM_RUN_FETCH_FAULT = 3,
  VEXM_RUN_MEMORY_FAULT = 4,
  VEXM_RUN_DIVIDE_ERROR = 5,
  VEXM_RUN_SOFTWARE_INTERRUPT = 6,
  VEXM_RUN_GENERAL_PROTECTION = 7,
  VEXM_RUN_BOUND = 8,
  VEXM_RUN_TRANSLATION_FAILED = 9,
  VEXM_RUN_OUT_OF_CODE_MEMORY = 10,
  VEXM_RUN_INTERCEPTED = 11,
} VexmRunStatus;

// What a translated block returns to the run loop; EIP in the VexmCpu is
// always where execution stands.
typedef enum VexmBlockExit {
  VEXM_EXIT_CONTINUE = 0,
  VEXM_EXIT_UNSUPPORTED = 1,
  VEXM_EXIT_MEMORY_FAULT = 2,
  VEXM_EXIT_DIVIDE_ERROR = 3,
  VEXM_EXIT_SOFTWARE_INTERRUPT = 4,
  VEXM_EXIT_GENERAL_PROTECTION = 5,
  VEXM_EXIT_BOUND = 6,
} VexmBlockExit;

// Statistics, in the order the host's reports print them.
typedef struct VexmJitEngineStats {
  uint64_t entries, reentries, translations, instructions;
  uint64_t cond_total, cond_inline, cond_unrecorded;
  uint64_t x87_loads, x87_loads_inline, x87_stores, x87_stores_inline, x87_compares, x87_compares_inline;
  uint64_t simd_total, simd_host;
  uint64_t exits, exits_known, exits_backward, exits_self;
  uint64_t refusals;
  uint64_t invalidations, invalidated_bytes, invalidated_blocks;
  uint64_t evictions, evicted_blocks, flushes;
  uint64_t code_bytes, code_chunks, compactions, compaction_refusals, direct_exits, compaction_pending,
      compaction_stopped, code_capacity, block_records;
  uint64_t evictions_for_bytes, evictions_for_slots, evictions_for_ceiling;
  uint64_t ceilings_learned, ceilings_retired;
  uint64_t intercept_asks, guarded_translations;
  uint64_t cache_lookups, cache_hits, front_hits, probe_total, refused_lookups;
  uint64_t chained_transfers, chain_links, chain_slots_claimed, chain_slots_spent;
  uint64_t leaf_calls_direct, leaf_sites;
  uint64_t leaf_answers, leaf_answers_named, leaf_sites_exhausted, leaf_pool_spent;
} VexmJitEngineStats;

enum { VEXM_JIT_STATS_COUNT = 57 };

// Translation ------------------------------------------------------------------

typedef struct VexmJitTranslateContext {
  VexmBoundaryFn boundary;
  void* boundary_user;
  VexmJitChain* chain;
  VexmLeafResolverFn leaf_resolver;
  void* leaf_user;
  VexmJitLeafSites* leaf_sites;
} VexmJitTranslateContext;

enum { VEXM_JIT_MAX_SUCCESSORS = 6, VEXM_JIT_BLOCK_LIMIT = 64 };

// Where a translated guest instruction's code begins, for a fault report.
typedef struct VexmJitInsnSite {
  uint32_t host_offset;    // from the block's start
  uint16_t guest_offset;   // from the block's EIP
  uint16_t flags_in_host;  // the guest's flags were in the host flags as its code began
} VexmJitInsnSite;

typedef struct VexmJitTranslation {
  const void* entry;
  uint32_t eip;
  uint32_t guest_length;
  uint32_t instructions;
  uint64_t host_bytes;
  uint32_t ended_by_transfer;
  const char* end_reason;
  uint32_t carry_ins;
  uint32_t cond_total, cond_uncovered, cond_inline, cond_static, cond_unrecorded;
  uint32_t x87_loads, x87_loads_inline, x87_stores, x87_stores_inline, x87_compares, x87_compares_inline;
  uint32_t simd_total, simd_host;
  uint32_t exits, exits_known, exits_backward, exits_self;
  uint32_t successors[VEXM_JIT_MAX_SUCCESSORS];
  uint32_t successor_count, successors_overflowed;
  uint32_t host_control;
  uint32_t chain_slots_claimed, chain_slots_spent;
  uint32_t leaf_calls_direct, leaf_sites;
  uint32_t body_bytes;  // host bytes from the block's start to the end of its instructions' code (no tails)
  VexmJitInsnSite sites[VEXM_JIT_BLOCK_LIMIT];  // one per instruction, in order
} VexmJitTranslation;

// Translator statuses.
enum {
  VEXM_TRANSLATE_OK = 0,
  VEXM_TRANSLATE_NOT_MAPPED = 1,
  VEXM_TRANSLATE_NOT_AN_INSTRUCTION = 2,
  VEXM_TRANSLATE_NO_EMITTER = 3,
  VEXM_TRANSLATE_INTERNAL = 4,
};

// 0 translated, else one of the statuses above with a reason in err.
int vexm_jit_translate_bounded(const VexmMem* mem, uint32_t eip, void* code, size_t capacity,
                               const VexmJitTranslateContext* ctx, VexmJitTranslation* out, char* err, int errlen);
int vexm_jit_translate(const VexmMem* mem, uint32_t eip, void* code, size_t capacity, VexmJitTranslation* out,
                       char* err, int errlen);
int vexm_jit_can_translate(const VexmInsn* insn);
// The host's current x87 control word.
uint32_t vexm_jit_host_state(void);
// Runs the translation on `cpu`; 1 (nothing run) when the entry is missing or
// the host x87 control word differs from the one it was made under.
int vexm_jit_enter(const VexmJitTranslation* t, VexmCpu* cpu);

// Storage statuses besides the translator's: the storage could not place the
// block (4, VEXM_JIT_STORAGE_NO_PLACE), or the translator failed internally.
enum { VEXM_JIT_STORAGE_TRANSLATOR_FAILED = 5 };

// Translates the block at eip into the storage: 0 with `out` filled (its
// entry the executable address), else a status with a reason in err.
int vexm_jit_storage_translate(VexmJitStorage* s, const VexmMem* mem, uint32_t eip,
                               const VexmJitTranslateContext* ctx, VexmJitTranslation* out, char* err, int errlen);

// Engine -----------------------------------------------------------------------

int vexm_jit_available(void);
VexmJitEngine* vexm_jit_engine_create(const VexmMem* mem, size_t code_bytes, size_t blocks, char* err,
                                      unsigned errlen);
void vexm_jit_engine_destroy(VexmJitEngine* e);

void vexm_jit_engine_set_intercept(VexmJitEngine* e, VexmInterceptFn fn, void* user);
void vexm_jit_engine_set_dispatch(VexmJitEngine* e, VexmDispatchFn fn, void* user);
void vexm_jit_engine_set_boundary(VexmJitEngine* e, VexmBoundaryFn fn, void* user);
void vexm_jit_engine_set_translate_watch(VexmJitEngine* e, VexmTranslateWatchFn fn, void* user);
int vexm_jit_engine_set_run_stop(VexmJitEngine* e, VexmRunStopFn fn, char* err, int errlen);
int vexm_jit_engine_set_leaves(VexmJitEngine* e, VexmLeafResolverFn resolver, void* user, char* err, int errlen);
void vexm_jit_engine_set_cache(VexmJitEngine* e, int enable);
int vexm_jit_engine_set_profile(VexmJitEngine* e, int on, unsigned slots, char* err, int errlen);
int vexm_jit_engine_set_chain_census(VexmJitEngine* e, int on, unsigned slots, char* err, int errlen);
void vexm_jit_engine_set_entry_watch(VexmJitEngine* e, uint32_t eip, uint64_t n, VexmBlockEntryWatchFn fn,
                                     void* user);

VexmJitProfile* vexm_jit_engine_profile(const VexmJitEngine* e);
VexmJitChainCensus* vexm_jit_engine_chain_census(const VexmJitEngine* e);
uint32_t vexm_jit_engine_last_block_entry(const VexmJitEngine* e);
const char* vexm_jit_engine_mechanism(void);
const char* vexm_jit_engine_compaction_refusal_reason(const VexmJitEngine* e);

VexmRunStatus vexm_jit_engine_run(VexmJitEngine* e, VexmCpu* cpu, void* frame, uint64_t budget, char* err,
                                  int errlen);
const char* vexm_jit_run_status_name(unsigned status);

// For a fault at host address `host_pc` in translated code (the identity-
// mapped view has no checks, so a stray access faults in the host): the CPU
// record as the guest saw it at the faulting instruction, its EIP, the eight
// registers from the host's (`host_gprs` in x86-64 order, RAX first) and the
// arithmetic flags from `host_rflags` when they were held there. 0 (the
// record untouched) when host_pc is not in code this engine translated.
int vexm_jit_engine_fault_state(const VexmJitEngine* e, uint64_t host_pc, const uint64_t host_gprs[16],
                                uint64_t host_rflags, VexmCpu* cpu);

void vexm_jit_engine_invalidate(VexmJitEngine* e, uint32_t lo, uint32_t hi);
int vexm_jit_engine_invalidate_all(VexmJitEngine* e, char* err, int errlen);
void vexm_jit_engine_stats(const VexmJitEngine* e, VexmJitEngineStats* out);
void vexm_jit_engine_stats_add(VexmJitEngineStats* dst, const VexmJitEngineStats* src);

// Chain area -------------------------------------------------------------------

VexmJitChain* vexm_jit_chain_create(uint64_t n);
void vexm_jit_chain_destroy(VexmJitChain* c);
VexmJitChain* vexm_jit_chain_run(VexmJitChain* c);
int64_t vexm_jit_chain_claim(VexmJitChain* c);
uint64_t vexm_jit_chain_claimed(const VexmJitChain* c);
uint64_t vexm_jit_chain_capacity(const VexmJitChain* c);
void vexm_jit_chain_rewind(VexmJitChain* c, uint64_t mark);
void vexm_jit_chain_set_front(VexmJitChain* c, void* front);
void* vexm_jit_chain_front(const VexmJitChain* c);
void* vexm_jit_chain_base(VexmJitChain* c);
uint64_t vexm_jit_chain_slot_disp(const VexmJitChain* c, uint64_t i);
void* vexm_jit_chain_slot(VexmJitChain* c, uint64_t i);
void vexm_jit_chain_link(VexmJitChain* c, uint64_t i, uint32_t eip, const void* entry);
void vexm_jit_chain_unlink_all(VexmJitChain* c);
/* Empties slot i; a direct exit's jump goes back to its leave stub. */
void vexm_jit_chain_unlink(VexmJitChain* c, uint64_t i);
/* Empties every slot linked to `eip` (a new run-stop address). */
void vexm_jit_chain_unlink_target(VexmJitChain* c, uint32_t eip);
/* The slots claimed from `first` on belong to the block placed at `block`. */
void vexm_jit_chain_place(VexmJitChain* c, uint64_t first, const void* block);
void vexm_jit_chain_set_storage(VexmJitChain* c, VexmJitStorage* s);
void vexm_jit_chain_reset(VexmJitChain* c);
unsigned vexm_jit_chain_slots_per_block(void);
uint64_t vexm_jit_chain_transfer_limit(void);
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
