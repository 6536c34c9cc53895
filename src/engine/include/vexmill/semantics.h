// Integer semantics: ALU, multiply/divide, conditions, string instructions,
// bit tests, double shifts, CPUID and RDTSC. Translated code must compute
// exactly what these routines compute.
#pragma once

#include <stdint.h>

#include "vexmill/cpu.h"
#include "vexmill/decode.h"
#include "vexmill/mem.h"

extern "C" {

// The first eight values equal bits 3-5 of the x86 opcode, so 0x29 (SUB) gives 5. Shifts and
// rotates don't follow the x86 reg field: SHL is /4 there but 9 here, so a decoder has to map
// them.
typedef enum VexmAluOp {
  VEXM_ALU_ADD = 0, VEXM_ALU_OR, VEXM_ALU_ADC, VEXM_ALU_SBB, VEXM_ALU_AND, VEXM_ALU_SUB,
  VEXM_ALU_XOR, VEXM_ALU_CMP, VEXM_ALU_TEST, VEXM_ALU_SHL, VEXM_ALU_SHR, VEXM_ALU_SAR,
  VEXM_ALU_ROL, VEXM_ALU_ROR, VEXM_ALU_RCL, VEXM_ALU_RCR,
  VEXM_ALU_COUNT  // 16
} VexmAluOp;

typedef enum VexmUnaryOp {
  VEXM_UNARY_NOT = 0, VEXM_UNARY_NEG, VEXM_UNARY_INC, VEXM_UNARY_DEC,
  VEXM_UNARY_COUNT  // 4
} VexmUnaryOp;

// x86 encoding order.
typedef enum VexmCond {
  // Each odd value is the negation of the even one before it, so cond ^ 1 inverts a condition: Z
  // is 4, NZ is 5.
  VEXM_COND_O = 0, VEXM_COND_NO, VEXM_COND_B, VEXM_COND_NB, VEXM_COND_Z, VEXM_COND_NZ,
  VEXM_COND_BE, VEXM_COND_A, VEXM_COND_S, VEXM_COND_NS, VEXM_COND_P, VEXM_COND_NP,
  VEXM_COND_L, VEXM_COND_GE, VEXM_COND_LE, VEXM_COND_G,
  VEXM_COND_COUNT  // 16
} VexmCond;

typedef enum VexmStringOp {
  VEXM_STRING_MOVS = 0, VEXM_STRING_STOS, VEXM_STRING_LODS, VEXM_STRING_SCAS,
  VEXM_STRING_CMPS,
  VEXM_STRING_OP_COUNT  // 5
} VexmStringOp;

typedef enum VexmStringStatus {
  VEXM_STRING_OK = 0,
  VEXM_STRING_FAULT = 1,
  VEXM_STRING_UNDEFINED_REP = 2,
} VexmStringStatus;

// On x86, MOVS, STOS and LODS use the same F3 prefix for plain REP that SCAS and CMPS read as
// REPE; REPNE is defined only for the last two.
enum { VEXM_REP_NONE = 0, VEXM_REP_REPE = 1, VEXM_REP_REPNE = 2 };

// Same order as the x86 immediate forms 0F BA /4 to /7, so reg - 4 gives the value.
typedef enum VexmBitOp {
  VEXM_BIT_BT = 0, VEXM_BIT_BTS, VEXM_BIT_BTR, VEXM_BIT_BTC,
  VEXM_BIT_OP_COUNT  // 4
} VexmBitOp;

const char* vexm_alu_name(unsigned op);
const char* vexm_alu_unary_name(unsigned op);
const char* vexm_cond_name(unsigned cond);
const char* vexm_string_op_name(unsigned op);
const char* vexm_string_status_name(unsigned status);
const char* vexm_bit_op_name(unsigned op);
int vexm_alu_is_shift(unsigned op);

// ADC, SBB, RCL and RCR consume CF, so for them flags must hold the guest's state on entry.
uint32_t vexm_alu(unsigned op, uint32_t a, uint32_t b, int width, VexmFlags* flags);
uint32_t vexm_alu_unary(unsigned op, uint32_t a, int width, VexmFlags* flags);
void vexm_alu_mul(uint32_t a, uint32_t b, int width, uint32_t* lo, uint32_t* hi,
                  VexmFlags* flags);
void vexm_alu_imul(uint32_t a, uint32_t b, int width, uint32_t* lo, uint32_t* hi,
                   VexmFlags* flags);
// 0 means divide error (nothing written).
int vexm_alu_div(uint32_t hi, uint32_t lo, uint32_t divisor, int width, uint32_t* quot,
                 uint32_t* rem, VexmFlags* flags);
// Besides a zero divisor, a quotient too wide is a divide error: in 32 bits, hi 0xFFFFFFFF, lo
// 0x80000000 divided by -1 would be 2^31.
int vexm_alu_idiv(uint32_t hi, uint32_t lo, uint32_t divisor, int width, uint32_t* quot,
                  uint32_t* rem, VexmFlags* flags);
uint32_t vexm_multiply(VexmCpu* cpu, uint32_t a, uint32_t b, int width, int is_signed,
                       int to_accumulator);
uint32_t vexm_multiply_accumulator(VexmCpu* cpu, uint32_t src, int is_signed, int width);
void vexm_imul_to_register(VexmCpu* cpu, uint32_t a, uint32_t b, int reg, int width);
uint32_t vexm_sign_extend(uint32_t value, int width);

int vexm_cond(unsigned cond, const VexmFlags* flags);
// Takes a plain EFLAGS word. L holds when SF and OF differ, so 0x80 (SF alone) satisfies L and not
// GE.
int vexm_cond_eflags(unsigned cond, uint32_t eflags);

int vexm_string_is_supported(unsigned op, unsigned rep, int width);
// VexmStringStatus; fault_addr (may be NULL) receives the failing address.
int vexm_string_execute(VexmCpu* cpu, const VexmMem* mem, const VexmInsn* insn,
                        uint32_t* fault_addr);

// On x86 the bit's old value goes to CF: BTR of bit 3 in 0xA yields 0x2 with CF set.
uint32_t vexm_bit_apply(unsigned op, uint32_t value, uint32_t bit, uint32_t* eflags);
// SHLD (left 1) / SHRD (left 0). Returns 1 when *out and *eflags were written.
int vexm_double_shift(int left, uint32_t dst, uint32_t src, uint32_t count, int width,
                      uint32_t* out, uint32_t* eflags, int* defined);

void vexm_cpuid(uint32_t leaf, uint32_t subleaf, uint32_t out[4]);
uint64_t vexm_rdtsc_next(uint64_t* tsc);

}  // extern "C"
