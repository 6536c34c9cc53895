// The SIMD executor: the reference meaning of every SSE, SSE2, MMX and
// 3DNow! operation of the engine's vocabulary (ids of vexmill/names.h).
// Single-precision values travel as their 32-bit patterns so that NaN
// payloads survive untouched.
#pragma once

#include <stdint.h>

#include "vexmill/cpu.h"
#include "vexmill/decode.h"
#include "vexmill/mem.h"
#include "vexmill/names.h"

extern "C" {

// SIMD operation ids (VexmInsn::simd_op).
typedef enum VexmSimdOp {
  VEXM_SIMD_MOVQ = 0, VEXM_SIMD_MOVD, VEXM_SIMD_MOV_FULL, VEXM_SIMD_MOVSS, VEXM_SIMD_MOVLPS,
  VEXM_SIMD_MOVHPS, VEXM_SIMD_MOVHLPS, VEXM_SIMD_MOVLHPS, VEXM_SIMD_MOVMSKPS, VEXM_SIMD_PMOVMSKB,
  VEXM_SIMD_PAND = 10, VEXM_SIMD_PANDN, VEXM_SIMD_POR, VEXM_SIMD_PXOR,
  VEXM_SIMD_PADDB = 14, VEXM_SIMD_PADDW, VEXM_SIMD_PADDD, VEXM_SIMD_PADDQ, VEXM_SIMD_PADDSB,
  VEXM_SIMD_PADDSW, VEXM_SIMD_PADDUSB, VEXM_SIMD_PADDUSW, VEXM_SIMD_PSUBB, VEXM_SIMD_PSUBW,
  VEXM_SIMD_PSUBD, VEXM_SIMD_PSUBQ, VEXM_SIMD_PSUBSB, VEXM_SIMD_PSUBSW, VEXM_SIMD_PSUBUSB,
  VEXM_SIMD_PSUBUSW,
  VEXM_SIMD_PCMPEQB = 30, VEXM_SIMD_PCMPEQW, VEXM_SIMD_PCMPEQD, VEXM_SIMD_PCMPGTB,
  VEXM_SIMD_PCMPGTW, VEXM_SIMD_PCMPGTD,
  VEXM_SIMD_PUNPCKLBW = 36, VEXM_SIMD_PUNPCKLWD, VEXM_SIMD_PUNPCKLDQ, VEXM_SIMD_PUNPCKHBW,
  VEXM_SIMD_PUNPCKHWD, VEXM_SIMD_PUNPCKHDQ, VEXM_SIMD_PACKUSWB, VEXM_SIMD_PACKSSWB,
  VEXM_SIMD_PACKSSDW,
  VEXM_SIMD_PSLLW = 45, VEXM_SIMD_PSLLD, VEXM_SIMD_PSLLQ, VEXM_SIMD_PSRLW, VEXM_SIMD_PSRLD,
  VEXM_SIMD_PSRLQ, VEXM_SIMD_PSRAW, VEXM_SIMD_PSRAD,
  VEXM_SIMD_PMULLW = 53, VEXM_SIMD_PMULHW, VEXM_SIMD_PMULHUW, VEXM_SIMD_PMADDWD, VEXM_SIMD_PAVGB,
  VEXM_SIMD_PAVGW, VEXM_SIMD_PMINUB, VEXM_SIMD_PMAXUB, VEXM_SIMD_PMINSW, VEXM_SIMD_PMAXSW,
  VEXM_SIMD_PSADBW, VEXM_SIMD_PEXTRW, VEXM_SIMD_PINSRW, VEXM_SIMD_PSHUFW, VEXM_SIMD_PSHUFD,
  VEXM_SIMD_ADDPS = 68, VEXM_SIMD_SUBPS, VEXM_SIMD_MULPS, VEXM_SIMD_DIVPS, VEXM_SIMD_MINPS,
  VEXM_SIMD_MAXPS, VEXM_SIMD_SQRTPS, VEXM_SIMD_ADDSS, VEXM_SIMD_SUBSS, VEXM_SIMD_MULSS,
  VEXM_SIMD_DIVSS, VEXM_SIMD_MINSS, VEXM_SIMD_MAXSS, VEXM_SIMD_SQRTSS,
  VEXM_SIMD_ANDPS = 82, VEXM_SIMD_ANDNPS, VEXM_SIMD_ORPS, VEXM_SIMD_XORPS, VEXM_SIMD_CMPPS,
  VEXM_SIMD_CMPSS, VEXM_SIMD_COMISS, VEXM_SIMD_UCOMISS, VEXM_SIMD_SHUFPS, VEXM_SIMD_UNPCKLPS,
  VEXM_SIMD_UNPCKHPS,
  VEXM_SIMD_CVTSI2SS = 93, VEXM_SIMD_CVTSS2SI, VEXM_SIMD_CVTTSS2SI, VEXM_SIMD_CVTPI2PS,
  VEXM_SIMD_CVTPS2PI, VEXM_SIMD_CVTTPS2PI,
  VEXM_SIMD_EMMS = 100, VEXM_SIMD_LDMXCSR, VEXM_SIMD_STMXCSR, VEXM_SIMD_FENCE,
  VEXM_SIMD_PREFETCH,
} VexmSimdOp;

// 3DNow! operation ids (VexmInsn::three_dnow_op).
typedef enum Vexm3dnowOp {
  VEXM_3DNOW_PFADD = 0, VEXM_3DNOW_PFSUB, VEXM_3DNOW_PFSUBR, VEXM_3DNOW_PFMUL, VEXM_3DNOW_PFACC,
  VEXM_3DNOW_PFNACC, VEXM_3DNOW_PFPNACC, VEXM_3DNOW_PFMAX, VEXM_3DNOW_PFMIN, VEXM_3DNOW_PFCMPEQ,
  VEXM_3DNOW_PFCMPGE, VEXM_3DNOW_PFCMPGT, VEXM_3DNOW_PI2FD, VEXM_3DNOW_PF2ID, VEXM_3DNOW_PI2FW,
  VEXM_3DNOW_PF2IW, VEXM_3DNOW_PSWAPD, VEXM_3DNOW_PAVGUSB, VEXM_3DNOW_PMULHRW,
} Vexm3dnowOp;

// vexm_simd_execute statuses (vexm_simd_status_name).
enum {
  VEXM_SIMD_OK = 0,
  VEXM_SIMD_MEMORY_FAULT = 1,
  VEXM_SIMD_NOT_IMPLEMENTED = 2,
};

// One operand vector: 8 (MMX) or 16 (XMM) bytes, lane 0 first.
typedef struct VexmSimdVec {
  alignas(16) uint8_t bytes[16];
  uint32_t width;
} VexmSimdVec;

// Runs one instruction decoded as simd. Status 1 (memory fault) comes with
// the faulting guest address in *fault_addr (may be NULL) and leaves the
// destination unwritten; status 2 covers ids beyond the implemented ones and
// operand forms the executor does not know.
int vexm_simd_execute(VexmCpu* cpu, const VexmMem* mem, const VexmInsn* insn,
                      uint32_t* fault_addr);

// a op b for the integer operations (ids 10-63, 66, 67) on a->width bytes;
// 0 for an id it does not handle.
int vexm_simd_int(int id, const VexmSimdVec* a, const VexmSimdVec* b, uint8_t imm8,
                  VexmSimdVec* out);
// The single-precision operations (ids 68-98) on 16-byte a and b; out->width
// is 16, or 8 for CVTPS2PI/CVTTPS2PI and 4 for CVTSS2SI/CVTTSS2SI. COMISS
// and UCOMISS record EFLAGS through `flags` and leave out = a. 0 for an id
// it does not handle.
int vexm_simd_float(int id, const VexmSimdVec* a, const VexmSimdVec* b, uint8_t imm8,
                    VexmSimdVec* out, VexmFlags* flags);

// Four lanes in place: a = a op b, with the NaN rule.
void vexm_simd_addps(uint32_t a[4], const uint32_t b[4]);
void vexm_simd_subps(uint32_t a[4], const uint32_t b[4]);
void vexm_simd_mulps(uint32_t a[4], const uint32_t b[4]);
void vexm_simd_divps(uint32_t a[4], const uint32_t b[4]);
// One lane: a NaN first operand quieted, else a NaN second operand quieted,
// else a NaN result becomes the default NaN 0xFFC00000, else the result.
uint32_t vexm_sse_nan_result(uint32_t a, uint32_t b, uint32_t result);

// One 3DNow! operation on two 64-bit operands; 0 for an id above 18.
int vexm_3dnow_eval(int id, uint64_t a, uint64_t b, uint32_t out[2]);
// A float with exponent 0 becomes a zero of its sign.
uint32_t vexm_pf_daz(uint32_t x);

}  // extern "C"
