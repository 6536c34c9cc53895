// The translator's interface to the rest of the engine: a guest block into
// host code, with what the run loop learns from it.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "vexmill/jit.h"
#include "vexmill_internal/jit_storage.h"

extern "C" {

typedef struct VexmJitChain VexmJitChain;
typedef struct VexmJitLeafSites VexmJitLeafSites;
typedef struct VexmJitLeafSite VexmJitLeafSite;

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

// Translation ------------------------------------------------------------------

typedef struct VexmJitTranslateContext {
  VexmBoundaryFn boundary;
  void* boundary_user;
  VexmJitChain* chain;
  VexmLeafResolverFn leaf_resolver;
  void* leaf_user;
  VexmJitLeafSites* leaf_sites;
  // Loop back edges may be poll sites: the code memory lets another thread
  // rewrite a jump while the code runs.
  int poll_sites;
  VexmLeafFormFn leaf_form;  // may be NULL
  void* leaf_form_user;
} VexmJitTranslateContext;

enum { VEXM_JIT_MAX_SUCCESSORS = 6, VEXM_JIT_BLOCK_LIMIT = 64, VEXM_JIT_MAX_POLL_SITES = 12 };

// A jump a preemption request points at a leave: a loop's back edge inside
// the block, or the link of a backward or indirect exit. Offsets from the
// block's start: of the jump's displacement (within one cache line, so that
// one store rewrites it whole) and, for a back edge, of the leave (which
// exits to the run loop at the loop's start). A link leaves through its
// stub, and the run loop links it again when the exit is next taken.
typedef struct VexmJitPollSite {
  uint32_t displacement;
  uint32_t leave;
  uint32_t link;  // nonzero: a chain slot's link, whose stub is the leave
} VexmJitPollSite;

// Where the guest's arithmetic flags are at an instruction's code: in the
// record, in the host flags, or in r11 as LAHF leaves AH with OF in AL (across an
// x87 run, whose checks clobber the host flags).
enum VexmJitFlagsAt { VEXM_JIT_FLAGS_IN_RECORD = 0, VEXM_JIT_FLAGS_IN_HOST = 1, VEXM_JIT_FLAGS_IN_R11 = 2 };
// The arithmetic flags of that r11 value.
static inline uint32_t vexm_jit_stashed_flags(uint32_t r11) { return ((r11 >> 8) & 0xD5) | (r11 & 1) << 11; }

// A repeated string instruction run as the host's own: at a fault in its
// code ECX and EDI (and for MOVS ESI) are in rcx and rdi (rsi), and the homes
// of EDX and EBX wait in r10 and r11.
enum VexmJitStringRegs { VEXM_JIT_STRING_NONE = 0, VEXM_JIT_STRING_STOS = 1, VEXM_JIT_STRING_MOVS = 2 };

// Where a translated guest instruction's code begins, for a fault report.
typedef struct VexmJitInsnSite {
  uint32_t host_offset;    // from the block's start
  uint16_t guest_offset;   // from the block's EIP
  uint16_t flags_in_host;  // where the guest's flags were as its code began (VexmJitFlagsAt)
  // What the VexmCpu lacks there: the x87 registers kept on the host stack
  // (guest ST(i) = host ST(i) for i < depth, newer than the record where
  // dirty), what an x87 run has done to TOP and the tags and not yet written
  // (as X87Pending), and the guest XMM registers newer in host XMM8-15.
  uint8_t x87_depth, x87_dirty;
  uint8_t x87_top_delta, x87_made_valid, x87_made_empty;
  uint8_t xmm_dirty;
  uint8_t string_regs;  // VexmJitStringRegs
  int16_t esp_delta;    // ESP is its home register plus this (pushes and pops not yet applied)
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
  uint32_t poll_count;
  VexmJitPollSite polls[VEXM_JIT_MAX_POLL_SITES];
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

// The guest registers of a fault report from the host registers (x86-64
// order) that hold them in translated code.
void vexm_jit_guest_registers(const uint64_t host_gprs[16], uint32_t out[8]);

}  // extern "C"
