// x87 operations on a VexmX87: stack and register access, constants,
// arithmetic and compares, conversions, MMX aliasing, the census, the
// function instructions (FSQRT ... FPREM1) and the register forms that
// translated code calls by address.
//
// Values are the host's long double, which on x86-64 is the x87 80-bit
// format itself; arithmetic runs on the host's x87 unit under the guest's
// precision and rounding control with every exception masked. Routines that
// return int give 1 for success and 0 for a refusal.
#pragma once

#include <stdint.h>

#include "vexmill/cpu.h"
#include "vexmill/x87.h"

extern "C" {

// The register format: an 80-bit extended value in host form.
typedef long double VexmX87Reg;

// An 80-bit encoding split into its parts.
typedef struct VexmExt80 {
  uint64_t significand;  // explicit integer bit in bit 63
  uint16_t sign_exp;     // sign in bit 15, biased exponent in bits 0-14
} VexmExt80;

// Status word bits the engine maintains.
enum {
  VEXM_X87_SW_IE = 0x0001,
  VEXM_X87_SW_ZE = 0x0004,
  VEXM_X87_SW_SF = 0x0040,
  VEXM_X87_SW_C0 = 0x0100,
  VEXM_X87_SW_C1 = 0x0200,
  VEXM_X87_SW_C2 = 0x0400,
  VEXM_X87_SW_C3 = 0x4000,
  VEXM_X87_SW_TOP = 0x3800,
};

// Arithmetic operations (VexmInsn::x87_arith).
enum { VEXM_X87_ADD = 0, VEXM_X87_SUB = 1, VEXM_X87_MUL = 2, VEXM_X87_DIV = 3 };

// Stack and registers. i is an ST index 0-7; i > 7 or a NULL unit refuses.
uint16_t vexm_x87_status(const VexmX87* x87);  // with TOP in bits 11-13
void vexm_x87_clear_exceptions(VexmX87* x87);  // FNCLEX
int vexm_x87_depth(const VexmX87* x87);
int vexm_x87_get(const VexmX87* x87, int i, long double* out);
int vexm_x87_get_raw(const VexmX87* x87, int i, VexmX87Reg* out);
int vexm_x87_set(VexmX87* x87, int i, long double value);
int vexm_x87_set_raw(VexmX87* x87, int i, VexmX87Reg value);
// Overflow: status |= IE | SF | C1 and nothing else changes.
int vexm_x87_push(VexmX87* x87, long double value);
int vexm_x87_push_raw(VexmX87* x87, VexmX87Reg value);
// Underflow: IE and SF set, C1 cleared. out may be NULL.
int vexm_x87_pop(VexmX87* x87, long double* out);
int vexm_x87_pop_raw(VexmX87* x87, VexmX87Reg* out);
// FLDZ, FLD1, FLDPI, FLDL2E, FLDL2T, FLDLN2, FLDLG2 by x87 operation number.
int vexm_x87_push_constant(VexmX87* x87, unsigned op);

// ST(i) = ST(i) op value, or value op ST(i) when reversed.
int vexm_x87_arith(VexmX87* x87, unsigned op, int i, int reversed, long double value);
int vexm_x87_arith_raw(VexmX87* x87, unsigned op, int i, int reversed, VexmX87Reg value);
// ST(0) against value into C0-C3; unordered also sets IE.
int vexm_x87_compare(VexmX87* x87, long double value);

// Conversions. A NULL unit rounds with the reset control word 0x037F.
VexmX87Reg vexm_x87_reg_from_f32_bits(uint32_t bits);
VexmX87Reg vexm_x87_reg_from_f64_bits(uint64_t bits);
uint32_t vexm_x87_reg_to_f32_bits(const VexmX87* x87, VexmX87Reg value);
uint64_t vexm_x87_reg_to_f64_bits(const VexmX87* x87, VexmX87Reg value);
VexmX87Reg vexm_x87_reg_from_f80(const void* bytes10);  // NULL gives +0.0
void vexm_x87_reg_to_f80(void* bytes10, VexmX87Reg value);  // NULL ignored
VexmX87Reg vexm_x87_reg_from_long_double(long double v);
long double vexm_x87_reg_to_long_double(VexmX87Reg v);
// Signed integer of size 2 (low 16 bits), 4 (low 32 bits) or otherwise 64.
VexmX87Reg vexm_x87_reg_from_integer_bits(uint64_t bits, int size);
long double vexm_x87_from_f32(uint32_t bits);
long double vexm_x87_from_f64(uint64_t bits);
uint32_t vexm_x87_to_f32(const VexmX87* x87, long double value);
uint64_t vexm_x87_to_f64(const VexmX87* x87, long double value);
long double vexm_x87_from_f80(const void* bytes10);
void vexm_x87_to_f80(void* bytes10, long double value);
long double vexm_x87_integer_value(uint64_t bits, int size);

VexmExt80 vexm_ext80_from_int(int64_t v);
// Rounds by the control word's rounding field into a signed integer of
// `size` bytes (2, 4 or 8), stored sign-extended in *out. 0 on failure
// (size, infinity, NaN, unnormal, out of range), out untouched.
int vexm_ext80_to_int(uint16_t control, uint64_t significand, uint16_t sign_exp, int size,
                      uint64_t* out);
int vexm_x87_reg_to_int(uint16_t control, int size, uint64_t* out, VexmX87Reg value);
int vexm_x87_to_int(const VexmX87* x87, int size, uint64_t* out, long double value);
// FIST: the rounded integer, or status |= IE and the integer indefinite.
uint64_t vexm_x87_reg_to_integer_bits(VexmX87* x87, int size, VexmX87Reg value);
int16_t vexm_x87_to_i16(VexmX87* x87, long double value);
int32_t vexm_x87_to_i32(VexmX87* x87, long double value);
int64_t vexm_x87_to_i64(VexmX87* x87, long double value);

// MMX aliasing; i is a physical register number 0-7.
int vexm_x87_mmx_read(const VexmX87* x87, int i, uint64_t* out);
int vexm_x87_mmx_write(VexmX87* x87, int i, uint64_t value);
void vexm_x87_emms(VexmX87* x87);

// Capabilities: the register file is the host's 80-bit format.
int vexm_x87_precision_is_exact(void);
int vexm_x87_values_are_supported(void);
int vexm_x87_double_arith_available(void);
int vexm_x87_ext80_of_st(void);
int vexm_x87_arith_ext80_fast(void);
// Only 0 (extended arithmetic) is accepted.
int vexm_x87_set_double_arith(VexmX87* x87, int on);

// Census: NULL detaches. The note routines count one operation of op (0-3)
// with the precision and rounding control in force.
void vexm_x87_set_op_census(VexmX87* x87, VexmX87Census* census);
void vexm_x87_census_note_reg(VexmX87* x87, unsigned op);
void vexm_x87_census_note_ext80(VexmX87* x87, unsigned op);

// Portable rounding for hosts without an x87 unit.
VexmX87Reg vexm_x87_round(const VexmX87* x87, VexmX87Reg value);
VexmX87Reg vexm_x87_arith_portable(uint16_t control, unsigned op, VexmX87Reg a, VexmX87Reg b);

// Function instructions -----------------------------------------------------

// Computes function fn (VexmX87Fn) of st0 (and st1) on the host unit under
// `control`. *pushes receives 1 when the instruction pushes a second value
// (FSINCOS, FPTAN in range, FXTRACT), else 0; *second the value that ends in
// ST(0) then (result is the one that ends in ST(1)); *status the host status
// word after the instruction. second and status may be NULL.
int vexm_x87_fn(unsigned fn, uint16_t control, long double* result, long double* second,
                int* pushes, uint16_t* status, long double st0, long double st1);
int vexm_x87_fn_available(void);
int vexm_x87_double_fn(void);
// Runs fn on the stack. An empty operand leaves everything as it was and
// still reports success; fn > 15 refuses.
int vexm_x87_apply_fn(VexmX87* x87, unsigned fn);

// Register forms; each returns 0 and changes nothing when a register it
// reads is empty.
int vexm_x87_compare_register(VexmX87* x87, int i, int pops);  // FCOM/FUCOM ST(i)
int vexm_x87_exchange(VexmX87* x87, int i);                     // FXCH
int vexm_x87_sign(VexmX87* x87, int mode);                      // 0 FCHS, 1 FABS
int vexm_x87_test(VexmX87* x87);                                // FTST
int vexm_x87_compare_flags(VexmX87* x87, VexmFlags* flags, int i);  // FCOMI
void vexm_x87_free(VexmX87* x87, int i);                        // FFREE

}  // extern "C"
