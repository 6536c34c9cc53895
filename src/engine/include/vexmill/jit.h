// The JIT engine as a host uses it: creation, callbacks, the run loop, fault
// reports, invalidation and statistics. It translates guest blocks into
// x86-64 code and runs a VexmCpu through them until a budget, a fault or an
// interception point.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "vexmill/cpu.h"
#include "vexmill/decode.h"
#include "vexmill/mem.h"

extern "C" {

typedef struct VexmJitEngine VexmJitEngine;
// Kept by an engine with the profile or census armed (the functions that read them are the engine's own).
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
// How a CALL rel32 site calls a leaf. The full form, the default, keeps the
// whole record around the call. A lean form stores only the guest registers
// the leaf reads (ESP always) and those whose homes a host call clobbers
// (EAX, ECX, EDX, EBX), keeps the flags in the host across it (the leaf
// leaves the record's flags alone), and calls `fn` itself: EIP in the
// record is not the call target. An answer reloads those registers and
// `writes`, and sets ESP to its value before the call plus `pops`; a decline
// leaves the record whole at the target, as in the full form.
typedef struct VexmLeafForm {
  VexmLeafFn fn;
  uint8_t reads, writes;  // guest registers, bit VEXM_EAX + n
  uint8_t pops;           // ESP's rise in every answer (return address and arguments)
  uint64_t* counts;       // when not NULL: [0] counts answers and [1] declines
  // When not 0: the 32-bit word at this offset from the thread pointer holds
  // the call target while `fn` runs, and 0 after.
  int32_t marker;
} VexmLeafForm;
// Nonzero, with *form filled, when a resolver's answer has a lean form.
typedef int (*VexmLeafFormFn)(const void* leaf, void* user, VexmLeafForm* form);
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
// The lean forms of the resolver's leaves at direct CALL sites (NULL: every
// leaf in the full form); refused, like a new resolver, once blocks are cached.
int vexm_jit_engine_set_leaf_forms(VexmJitEngine* e, VexmLeafFormFn fn, void* user, char* err, int errlen);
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
// Preemption. The budget counts the run loop's steps (its block entries and
// dispatches); what translated code does between them spends nothing, so a
// loop that stays in translated code leaves it only when asked. From any
// thread: the run in progress on `e` (or the next one) leaves translated code
// at its next backward or indirect transfer or return to the run loop and
// ends with VEXM_RUN_BUDGET, its CPU record exact.
void vexm_jit_engine_request_leave(VexmJitEngine* e);
// From any thread: a count the run loop raises at every step it takes; one
// that stays put while a run is in progress means the run is inside
// translated code that only a leave request ends.
uint64_t vexm_jit_engine_run_loop_steps(const VexmJitEngine* e);

// For a fault at host address `host_pc` in translated code (the identity-
// mapped view has no checks, so a stray access faults in the host): the CPU
// record as the guest saw it at the faulting instruction, its EIP, the eight
// registers from the host's (`host_gprs` in x86-64 order, RAX first) and the
// arithmetic flags from `host_rflags` when they were held there. 0 (the
// record untouched) when host_pc is not in code this engine translated.
int vexm_jit_engine_fault_state(const VexmJitEngine* e, uint64_t host_pc, const uint64_t host_gprs[16],
                                uint64_t host_rflags, VexmCpu* cpu);
// The same for the floating-point state, from `host_fxsave`, the host's
// 512-byte FXSAVE image at the fault (a signal context's floating-point
// area): the x87 registers translated code kept on the host stack, the TOP
// and tags an x87 run had not written yet, and the XMM registers kept in
// host registers go into `cpu`, which must be the CPU record the run was
// using. 0 (the record untouched) when host_pc is not in code this engine
// translated.
int vexm_jit_engine_fault_fp_state(const VexmJitEngine* e, uint64_t host_pc, const void* host_fxsave, VexmCpu* cpu);

void vexm_jit_engine_invalidate(VexmJitEngine* e, uint32_t lo, uint32_t hi);
int vexm_jit_engine_invalidate_all(VexmJitEngine* e, char* err, int errlen);
void vexm_jit_engine_stats(const VexmJitEngine* e, VexmJitEngineStats* out);
void vexm_jit_engine_stats_add(VexmJitEngineStats* dst, const VexmJitEngineStats* src);

}  // extern "C"
