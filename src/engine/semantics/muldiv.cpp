// Multiplication and division.
#include "core/internal.h"
#include "vexmill/semantics.h"

namespace {

void require_outputs(const void* a, const void* b, const void* c, const char* text) {
  if (!a || !b || !c) vexm_diagnostic_fatalf("alu", "%s", text);
}

// MUL and IMUL set CF and OF together and keep the other flags.
void set_mul_flags(VexmFlags* flags, bool overflow) {
  // The old flags are read in full before the explicit word replaces them, so ZF, SF, AF and PF
  // carry over unchanged.
  const uint32_t both = VEXM_EFLAGS_CF | VEXM_EFLAGS_OF;
  vexm_flags_set_explicit(flags, (vexm_eflags(flags) & ~both) | (overflow ? both : 0));
}

}  // namespace

extern "C" {

uint32_t vexm_sign_extend(uint32_t value, int width) { return vexmill::sign_extend(value, width); }

void vexm_alu_mul(uint32_t a, uint32_t b, int width, uint32_t* lo, uint32_t* hi,
                  VexmFlags* flags) {
  vexmill::require_width("alu", "vexm_alu_mul", width);
  require_outputs(lo, hi, flags, "vexm_alu_mul: lo, hi and flags are all required outputs");
  const uint32_t m = vexm_width_mask(width);
  // Widening to 64 bits first keeps the whole product. At width 1, 0x80 * 2 = 0x100 splits into lo
  // 0x00 and hi 0x01, which sets CF and OF.
  const uint64_t product = (uint64_t)(a & m) * (b & m);
  *lo = (uint32_t)product & m;
  *hi = (uint32_t)(product >> (width * 8)) & m;
  set_mul_flags(flags, *hi != 0);
}

void vexm_alu_imul(uint32_t a, uint32_t b, int width, uint32_t* lo, uint32_t* hi,
                   VexmFlags* flags) {
  vexmill::require_width("alu", "vexm_alu_imul", width);
  require_outputs(lo, hi, flags, "vexm_alu_imul: lo, hi and flags are all required outputs");
  const uint32_t m = vexm_width_mask(width);
  const int64_t product = (int64_t)(int32_t)vexmill::sign_extend(a & m, width) *
                          (int32_t)vexmill::sign_extend(b & m, width);
  *lo = (uint32_t)product & m;
  *hi = (uint32_t)((uint64_t)product >> (width * 8)) & m;
  // Overflow means the low half, read as signed, no longer equals the product. At width 1, 0x40 *
  // 2 = 128 leaves lo 0x80, which reads as -128, so the flags are set although hi is 0.
  set_mul_flags(flags, product != (int64_t)(int32_t)vexmill::sign_extend(*lo, width));
}

int vexm_alu_div(uint32_t hi, uint32_t lo, uint32_t divisor, int width, uint32_t* quot,
                 uint32_t* rem, VexmFlags* flags) {
  vexmill::require_width("alu", "vexm_alu_div", width);
  require_outputs(quot, rem, flags, "vexm_alu_div: quot, rem and flags are all required outputs");
  const uint32_t m = vexm_width_mask(width);
  const uint64_t dividend = (uint64_t)(hi & m) << (width * 8) | (lo & m);
  const uint64_t d = divisor & m;
  // Both failure returns come before the outputs are written, so the caller's quot and rem
  // survive.
  if (d == 0) return 0;
  const uint64_t q = dividend / d;
  // The quotient must fit the operand width. At width 4, 5:0 divided by 5 gives 0x100000000, one
  // past the mask.
  if (q > m) return 0;
  *quot = (uint32_t)q;
  *rem = (uint32_t)(dividend % d);
  return 1;
}

int vexm_alu_idiv(uint32_t hi, uint32_t lo, uint32_t divisor, int width, uint32_t* quot,
                  uint32_t* rem, VexmFlags* flags) {
  vexmill::require_width("alu", "vexm_alu_idiv", width);
  require_outputs(quot, rem, flags, "vexm_alu_idiv: quot, rem and flags are all required outputs");
  const uint32_t m = vexm_width_mask(width);
  const int bits = width * 8;
  // hi:lo as a signed value of twice the width.
  const uint64_t raw = (uint64_t)(hi & m) << bits | (lo & m);
  // The shift pair copies the sign of the double-width value upwards. At width 1 it shifts by 48,
  // so hi:lo FF:80 becomes -128.
  const int64_t dividend = bits == 32 ? (int64_t)raw : ((int64_t)(raw << (64 - 2 * bits)) >> (64 - 2 * bits));
  const int64_t d = (int32_t)vexmill::sign_extend(divisor & m, width);
  // INT64_MIN / -1 has no int64_t result and is undefined in C++, so it is ruled out before the
  // division below.
  if (d == 0 || (dividend == INT64_MIN && d == -1)) return 0;
  const int64_t q = dividend / d;
  const int64_t limit = (int64_t)1 << (bits - 1);
  // The signed range is lopsided: at width 1 a quotient of -128 passes and 128 fails. C++ division
  // truncates towards zero, so -7 / 2 gives -3 with remainder -1.
  if (q < -limit || q > limit - 1) return 0;
  *quot = (uint32_t)q & m;
  *rem = (uint32_t)(dividend % d) & m;
  return 1;
}

// The low half is returned in both modes. With to_accumulator set, the double-width product is
// also stored in the accumulator registers.
uint32_t vexm_multiply(VexmCpu* cpu, uint32_t a, uint32_t b, int width, int is_signed,
                       int to_accumulator) {
  if (!cpu) return 0;
  uint32_t lo = 0, hi = 0;
  if (is_signed) vexm_alu_imul(a, b, width, &lo, &hi, &cpu->flags);
  else vexm_alu_mul(a, b, width, &lo, &hi, &cpu->flags);
  if (to_accumulator) {
    if (width == 1) {
      // A byte product goes to AX as one 16-bit value rather than to a register pair: hi 0x01 and
      // lo 0x00 write 0x0100.
      vexm_reg_write(cpu, VEXM_EAX, 2, hi << 8 | lo);
    } else {
      vexm_reg_write(cpu, VEXM_EAX, width, lo);
      vexm_reg_write(cpu, VEXM_EDX, width, hi);
    }
  }
  return lo;
}

uint32_t vexm_multiply_accumulator(VexmCpu* cpu, uint32_t src, int is_signed, int width) {
  if (!cpu) return 0;
  // The width is checked before it is used to read EAX.
  vexmill::require_width("alu", "vexm_multiply_accumulator", width);
  return vexm_multiply(cpu, vexm_reg_read(cpu, VEXM_EAX, width), src, width, is_signed, 1);
}

void vexm_imul_to_register(VexmCpu* cpu, uint32_t a, uint32_t b, int reg, int width) {
  if (!cpu) return;
  // The high half is dropped, so CF and OF are the only sign that the signed product did not fit.
  vexm_reg_write(cpu, reg, width, vexm_multiply(cpu, a, b, width, 1, 0));
}

}  // extern "C"
