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

// Every SIMD operation id (VexmInsn::simd_op) with its value and its name;
// vexm_simd_op_name gives the name, and the name and its aliases parse to the id.
#define VEXM_SIMD_OP_LIST(X) \
  X(MOVQ, 0, "MOVQ") \
  X(MOVD, 1, "MOVD") \
  X(MOV_FULL, 2, "MOVAPS") \
  X(MOVSS, 3, "MOVSS") \
  X(MOVLPS, 4, "MOVLPS") \
  X(MOVHPS, 5, "MOVHPS") \
  X(MOVHLPS, 6, "MOVHLPS") \
  X(MOVLHPS, 7, "MOVLHPS") \
  X(MOVMSKPS, 8, "MOVMSKPS") \
  X(PMOVMSKB, 9, "PMOVMSKB") \
  X(PAND, 10, "PAND") \
  X(PANDN, 11, "PANDN") \
  X(POR, 12, "POR") \
  X(PXOR, 13, "PXOR") \
  X(PADDB, 14, "PADDB") \
  X(PADDW, 15, "PADDW") \
  X(PADDD, 16, "PADDD") \
  X(PADDQ, 17, "PADDQ") \
  X(PADDSB, 18, "PADDSB") \
  X(PADDSW, 19, "PADDSW") \
  X(PADDUSB, 20, "PADDUSB") \
  X(PADDUSW, 21, "PADDUSW") \
  X(PSUBB, 22, "PSUBB") \
  X(PSUBW, 23, "PSUBW") \
  X(PSUBD, 24, "PSUBD") \
  X(PSUBQ, 25, "PSUBQ") \
  X(PSUBSB, 26, "PSUBSB") \
  X(PSUBSW, 27, "PSUBSW") \
  X(PSUBUSB, 28, "PSUBUSB") \
  X(PSUBUSW, 29, "PSUBUSW") \
  X(PCMPEQB, 30, "PCMPEQB") \
  X(PCMPEQW, 31, "PCMPEQW") \
  X(PCMPEQD, 32, "PCMPEQD") \
  X(PCMPGTB, 33, "PCMPGTB") \
  X(PCMPGTW, 34, "PCMPGTW") \
  X(PCMPGTD, 35, "PCMPGTD") \
  X(PUNPCKLBW, 36, "PUNPCKLBW") \
  X(PUNPCKLWD, 37, "PUNPCKLWD") \
  X(PUNPCKLDQ, 38, "PUNPCKLDQ") \
  X(PUNPCKHBW, 39, "PUNPCKHBW") \
  X(PUNPCKHWD, 40, "PUNPCKHWD") \
  X(PUNPCKHDQ, 41, "PUNPCKHDQ") \
  X(PACKUSWB, 42, "PACKUSWB") \
  X(PACKSSWB, 43, "PACKSSWB") \
  X(PACKSSDW, 44, "PACKSSDW") \
  X(PSLLW, 45, "PSLLW") \
  X(PSLLD, 46, "PSLLD") \
  X(PSLLQ, 47, "PSLLQ") \
  X(PSRLW, 48, "PSRLW") \
  X(PSRLD, 49, "PSRLD") \
  X(PSRLQ, 50, "PSRLQ") \
  X(PSRAW, 51, "PSRAW") \
  X(PSRAD, 52, "PSRAD") \
  X(PMULLW, 53, "PMULLW") \
  X(PMULHW, 54, "PMULHW") \
  X(PMULHUW, 55, "PMULHUW") \
  X(PMADDWD, 56, "PMADDWD") \
  X(PAVGB, 57, "PAVGB") \
  X(PAVGW, 58, "PAVGW") \
  X(PMINUB, 59, "PMINUB") \
  X(PMAXUB, 60, "PMAXUB") \
  X(PMINSW, 61, "PMINSW") \
  X(PMAXSW, 62, "PMAXSW") \
  X(PSADBW, 63, "PSADBW") \
  X(PEXTRW, 64, "PEXTRW") \
  X(PINSRW, 65, "PINSRW") \
  X(PSHUFW, 66, "PSHUFW") \
  X(PSHUFD, 67, "PSHUFD") \
  X(ADDPS, 68, "ADDPS") \
  X(SUBPS, 69, "SUBPS") \
  X(MULPS, 70, "MULPS") \
  X(DIVPS, 71, "DIVPS") \
  X(MINPS, 72, "MINPS") \
  X(MAXPS, 73, "MAXPS") \
  X(SQRTPS, 74, "SQRTPS") \
  X(ADDSS, 75, "ADDSS") \
  X(SUBSS, 76, "SUBSS") \
  X(MULSS, 77, "MULSS") \
  X(DIVSS, 78, "DIVSS") \
  X(MINSS, 79, "MINSS") \
  X(MAXSS, 80, "MAXSS") \
  X(SQRTSS, 81, "SQRTSS") \
  X(ANDPS, 82, "ANDPS") \
  X(ANDNPS, 83, "ANDNPS") \
  X(ORPS, 84, "ORPS") \
  X(XORPS, 85, "XORPS") \
  X(CMPPS, 86, "CMPPS") \
  X(CMPSS, 87, "CMPSS") \
  X(COMISS, 88, "COMISS") \
  X(UCOMISS, 89, "UCOMISS") \
  X(SHUFPS, 90, "SHUFPS") \
  X(UNPCKLPS, 91, "UNPCKLPS") \
  X(UNPCKHPS, 92, "UNPCKHPS") \
  X(CVTSI2SS, 93, "CVTSI2SS") \
  X(CVTSS2SI, 94, "CVTSS2SI") \
  X(CVTTSS2SI, 95, "CVTTSS2SI") \
  X(CVTPI2PS, 96, "CVTPI2PS") \
  X(CVTPS2PI, 97, "CVTPS2PI") \
  X(CVTTPS2PI, 98, "CVTTPS2PI") \
  X(EMMS, 100, "EMMS") \
  X(LDMXCSR, 101, "LDMXCSR") \
  X(STMXCSR, 102, "STMXCSR") \
  X(FENCE, 103, "SFENCE") \
  X(PREFETCH, 104, "PREFETCH") \
  X(RCPPS, 105, "RCPPS") \
  X(RCPSS, 106, "RCPSS") \
  X(RSQRTPS, 107, "RSQRTPS") \
  X(RSQRTSS, 108, "RSQRTSS")

// SIMD operation ids.
typedef enum VexmSimdOp {
#define VEXM_SIMD_OP_ENUM(op, value, name) VEXM_SIMD_##op = value,
  VEXM_SIMD_OP_LIST(VEXM_SIMD_OP_ENUM)
#undef VEXM_SIMD_OP_ENUM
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
