// The x87 function instructions (FSQRT ... FPREM1, FABS, FCHS) run whole on
// the host unit, and the register-form operations translated code calls.
#include "x87_internal.h"

#include "vexmill/decode.h"

using namespace vexmill::x87;

namespace {

// Carries one host instruction's outcome to vexm_x87_fn and vexm_x87_apply_fn. With pushes at 0,
// only result belongs on the guest stack; second is then zero, or a copy of the operand after an
// out-of-range FSINCOS or FPTAN.
struct FnResult {
  long double result;  // the value that ends in ST(0), or in ST(1) after a push
  long double second;  // the value that ends in ST(0) after a push
  int pushes;
  uint16_t status;     // host status word right after the instruction
};

// The status store shares one asm block with the instruction, so no x87 code from the compiler can
// run between them and change the condition bits. Each macro ends in break and uses host_fn's own
// o, a and b.
#define VEXM_FN_UNARY(insn)                                                        \
  asm volatile(insn "\n\tfnstsw %1" : "=t"(o.result), "=m"(o.status) : "0"(a)); \
  break
#define VEXM_FN_BINARY(insn)                                                             \
  asm volatile(insn "\n\tfnstsw %1" : "=t"(o.result), "=m"(o.status) : "0"(a), "u"(b)); \
  break
// These instructions pop the host stack themselves. The st(1) clobber tells the compiler that b is
// gone; without it the compiler's idea of the stack depth would be off by one.
#define VEXM_FN_BINARY_POP(insn)                                          \
  asm volatile(insn "\n\tfnstsw %1"                                       \
               : "=t"(o.result), "=m"(o.status) : "0"(a), "u"(b) : "st(1)"); \
  break
// FSINCOS and FPTAN push nothing when the operand is out of range (C2 set);
// a copy of ST(0) then keeps the two-value shape the compiler expects.
#define VEXM_FN_PUSH_IN_RANGE(insn)                                                 \
  asm volatile(insn "\n\tfnstsw %2\n\ttestw $0x400, %2\n\tjz 1f\n\tfld %%st(0)\n1:" \
               : "=t"(o.second), "=u"(o.result), "=m"(o.status) : "0"(a));          \
  o.pushes = (o.status & VEXM_X87_SW_C2) ? 0 : 1;                                   \
  break

// Runs fn on the host unit as it stands; fn is at most 15.
FnResult host_fn(unsigned fn, long double a, long double b) {
  // Zeroing keeps pushes at 0 for the cases that never assign it.
  FnResult o{};
  switch (fn) {
    case VEXM_X87_FN_FSQRT: VEXM_FN_UNARY("fsqrt");
    case VEXM_X87_FN_FSIN: VEXM_FN_UNARY("fsin");
    case VEXM_X87_FN_FCOS: VEXM_FN_UNARY("fcos");
    case VEXM_X87_FN_FSINCOS: VEXM_FN_PUSH_IN_RANGE("fsincos");
    case VEXM_X87_FN_FPTAN: VEXM_FN_PUSH_IN_RANGE("fptan");
    case VEXM_X87_FN_FPATAN: VEXM_FN_BINARY_POP("fpatan");
    case VEXM_X87_FN_FYL2X: VEXM_FN_BINARY_POP("fyl2x");
    case VEXM_X87_FN_FYL2XP1: VEXM_FN_BINARY_POP("fyl2xp1");
    case VEXM_X87_FN_F2XM1: VEXM_FN_UNARY("f2xm1");
    case VEXM_X87_FN_FSCALE: VEXM_FN_BINARY("fscale");
    case VEXM_X87_FN_FRNDINT: VEXM_FN_UNARY("frndint");
    case VEXM_X87_FN_FXTRACT:
      // FXTRACT pushes for every operand, so there is no C2 test: 8.0 gives the exponent 3.0 in
      // result and the significand 1.0 in second.
      asm volatile("fxtract\n\tfnstsw %2"
                   : "=t"(o.second), "=u"(o.result), "=m"(o.status) : "0"(a));
      o.pushes = 1;
      break;
    case VEXM_X87_FN_FPREM: VEXM_FN_BINARY("fprem");
    case VEXM_X87_FN_FPREM1: VEXM_FN_BINARY("fprem1");
    case VEXM_X87_FN_FABS: VEXM_FN_UNARY("fabs");
    // Any number without a case of its own runs FCHS, so callers must check the range first.
    default: VEXM_FN_UNARY("fchs");
  }
  return o;
}

#undef VEXM_FN_UNARY
#undef VEXM_FN_BINARY
#undef VEXM_FN_BINARY_POP
#undef VEXM_FN_PUSH_IN_RANGE

bool takes_st1(unsigned fn) {
  switch (fn) {
    case VEXM_X87_FN_FPATAN: case VEXM_X87_FN_FYL2X: case VEXM_X87_FN_FYL2XP1:
    case VEXM_X87_FN_FSCALE: case VEXM_X87_FN_FPREM: case VEXM_X87_FN_FPREM1:
      return true;
    default:
      return false;
  }
}

// The host's pop inside host_fn does not touch the guest stack; this tells vexm_x87_apply_fn to
// repeat it there. Each function listed here must also be in takes_st1.
bool pops(unsigned fn) {
  return fn == VEXM_X87_FN_FPATAN || fn == VEXM_X87_FN_FYL2X || fn == VEXM_X87_FN_FYL2XP1;
}

FnResult run_fn(unsigned fn, uint16_t control, long double st0, long double st1) {
  return under_control(control, [&] { return host_fn(fn, st0, st1); });
}

}  // namespace

extern "C" {

// Works on plain values without a guest unit, leaving any pop or push to the caller. result and
// pushes are required, second and status may be null, and a return of 0 writes nothing.
int vexm_x87_fn(unsigned fn, uint16_t control, long double* result, long double* second,
                int* pushes, uint16_t* status, long double st0, long double st1) {
  if (fn >= VEXM_X87_FN_COUNT || !result || !pushes) return 0;
  FnResult o = run_fn(fn, control, st0, st1);
  *result = o.result;
  *pushes = o.pushes;
  if (second) *second = o.second;
  if (status) *status = o.status;
  return 1;
}

int vexm_x87_fn_available(void) { return 1; }
int vexm_x87_double_fn(void) { return 0; }

// Returns 0 only for a null unit or an unknown fn. A missing operand still returns 1, with the
// unit left as it was.
int vexm_x87_apply_fn(VexmX87* x87, unsigned fn) {
  if (!x87 || fn >= VEXM_X87_FN_COUNT) return 0;
  const bool binary = takes_st1(fn);
  if (!present(x87, 0) || (binary && !present(x87, 1))) return 1;
  // The 0.0L only fills the parameter; the one-operand cases of host_fn never read b.
  FnResult o = run_fn(fn, x87->control, st(x87, 0), binary ? st(x87, 1) : 0.0L);
  // Only the bits in this mask come from the host; all others keep their guest value. FSQRT takes
  // over C1 alone, so the guest's C0, C2 and C3 survive it.
  const uint16_t copied = fn == VEXM_X87_FN_FSQRT ? (uint16_t)VEXM_X87_SW_C1 : kConditionBits;
  x87->status = (uint16_t)((x87->status & ~copied) | (o.status & copied));
  // The pop has to come before the store, so that the result replaces the old ST(1). FYL2X with
  // 8.0 in ST(0) and 1.0 in ST(1) leaves 3.0 as the new ST(0), one level shallower.
  if (pops(fn)) vexm_x87_pop(x87, nullptr);
  put_st(x87, 0, o.result);
  // Pushing last moves the result just stored down to ST(1) and puts second on top.
  if (o.pushes) vexm_x87_push(x87, o.second);
  return 1;
}

// Both registers are checked before anything changes, so a return of 0 means no compare and no
// pops. The pops follow the compare because they renumber ST(i).
int vexm_x87_compare_register(VexmX87* x87, int i, int pop_count) {
  if (!present(x87, 0) || !present(x87, i)) return 0;
  vexm_x87_compare(x87, st(x87, i));
  for (int k = 0; k < pop_count; k++) vexm_x87_pop(x87, nullptr);
  return 1;
}

// Swaps the raw 16-byte slots, so no value passes through the FPU and NaN bits stay exact. Tags
// need no swap, as both registers were just found present.
int vexm_x87_exchange(VexmX87* x87, int i) {
  if (!present(x87, 0) || !present(x87, i)) return 0;
  uint8_t tmp[16];
  uint8_t* a = x87->regs[physical(x87, 0)];
  uint8_t* b = x87->regs[physical(x87, i)];
  memcpy(tmp, a, 16);
  memcpy(a, b, 16);
  memcpy(b, tmp, 16);
  return 1;
}

int vexm_x87_sign(VexmX87* x87, int mode) {
  if (!present(x87, 0) || (mode != 0 && mode != 1)) return 0;
  uint8_t* sign_byte = &x87->regs[physical(x87, 0)][9];
  if (mode == 0)
    *sign_byte ^= 0x80;
  else
    *sign_byte &= 0x7F;
  return 1;
}

int vexm_x87_test(VexmX87* x87) {
  if (!present(x87, 0)) return 0;
  long double a = st(x87, 0);
  uint16_t bits = 0;
  // NaN must be tested first: both later comparisons are false for it, and it would end up with no
  // bits set, like a positive value. -0.0 counts as zero.
  if (is_nan(a))
    bits = VEXM_X87_SW_C3 | VEXM_X87_SW_C2 | VEXM_X87_SW_C0;
  else if (a == 0)
    bits = VEXM_X87_SW_C3;
  else if (a < 0)
    bits = VEXM_X87_SW_C0;
  x87->status = (uint16_t)((x87->status & ~kConditionBits) | bits);
  return 1;
}

int vexm_x87_compare_flags(VexmX87* x87, VexmFlags* flags, int i) {
  if (!present(x87, 0) || !present(x87, i)) return 0;
  vexm_flags_set_explicit(flags, kOrderingEflags[ordering(st(x87, 0), st(x87, i))]);
  x87->status &= (uint16_t)~VEXM_X87_SW_C1;
  return 1;
}

// Only the tag changes; top and the register's bytes stay.
void vexm_x87_free(VexmX87* x87, int i) {
  if (x87 && i >= 0 && i <= 7) x87->tags[physical(x87, i)] = VEXM_X87_TAG_EMPTY;
}

}  // extern "C"
