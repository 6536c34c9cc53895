// Two-operand and unary ALU operations with their flags.
#include "core/internal.h"
#include "vexmill/semantics.h"

using vexmill::top_bit;

namespace {

void require_flags(const VexmFlags* flags, const char* text) {
  if (!flags) vexm_diagnostic_fatalf("alu", "%s", text);
}

// The current EFLAGS with CF and OF replaced, recorded as EXPLICIT.
void set_carry_overflow(VexmFlags* flags, uint32_t cf, uint32_t of) {
  // The other flags are worked out from the pending state first and carried over, since x86
  // rotates change only CF and OF.
  const uint32_t word = vexm_eflags(flags) & ~(uint32_t)(VEXM_EFLAGS_CF | VEXM_EFLAGS_OF);
  vexm_flags_set_explicit(flags, word | (cf ? VEXM_EFLAGS_CF : 0) | (of ? VEXM_EFLAGS_OF : 0));
}

// Expects a masked to the width and c from 1 to 31, as vexm_alu passes them. For narrow operands c
// can still exceed the operand's bits, which each branch handles itself.
uint32_t shift(unsigned op, uint32_t a, uint32_t c, int width, VexmFlags* flags) {
  const uint32_t m = vexm_width_mask(width);
  const uint32_t bits = (uint32_t)width * 8;
  uint32_t r;
  unsigned kind;
  if (op == VEXM_ALU_SHL) {
    r = c < bits ? (a << c) & m : 0;
    kind = VEXM_FLAGS_SHL;
  } else if (op == VEXM_ALU_SHR) {
    r = c < bits ? a >> c : 0;
    kind = VEXM_FLAGS_SHR;
  } else {
    const int32_t s = (int32_t)vexmill::sign_extend(a, width);
    // Counts past the width become 31, so that only copies of the sign remain: the byte 80h
    // shifted by 9 gives FFh, and by 3 gives F0h.
    r = (uint32_t)(s >> (c < bits ? c : 31)) & m;
    kind = VEXM_FLAGS_SAR;
  }
  vexm_flags_set(flags, kind, a, c, r, width);
  return r;
}

uint32_t rotate(unsigned op, uint32_t a, uint32_t c, int width, VexmFlags* flags) {
  const uint32_t m = vexm_width_mask(width);
  const uint32_t bits = (uint32_t)width * 8;
  uint32_t r = a;
  uint32_t cf;
  if (op == VEXM_ALU_ROL || op == VEXM_ALU_ROR) {
    // A byte rotated by 8 ends with a count of 0 here: the value stays, but CF and OF are still
    // rewritten from it. Rotating 81h left by 1 gives 03h with CF set.
    c %= bits;
    if (c != 0)
      r = op == VEXM_ALU_ROL ? ((a << c) | (a >> (bits - c))) & m
                             : ((a >> c) | (a << (bits - c))) & m;
    cf = op == VEXM_ALU_ROL ? r & 1 : top_bit(r, width);
  } else {
    // The carry takes part as an extra bit, so a byte repeats after 9 steps, not 8. The old CF
    // must be read before the flags are replaced below.
    c %= bits + 1;
    cf = (uint32_t)vexm_flag_cf(flags);
    for (uint32_t i = 0; i < c; ++i) {
      if (op == VEXM_ALU_RCL) {
        const uint32_t out = top_bit(r, width);
        // The old carry enters at the bottom while the top bit leaves: 80h with CF set becomes
        // 01h, with CF set again.
        r = ((r << 1) | cf) & m;
        cf = out;
      } else {
        const uint32_t out = r & 1;
        r = (r >> 1) | (cf << (bits - 1));
        cf = out;
      }
    }
  }
  const bool left = op == VEXM_ALU_ROL || op == VEXM_ALU_RCL;
  // Left rotates compare the top bit with CF, right rotates the two top bits. Rotating the byte
  // 01h right by 1 gives 80h, so OF is 1. The same formula is used for counts above 1.
  const uint32_t of = left ? top_bit(r, width) ^ cf
                           : top_bit(r, width) ^ ((r >> (bits - 2)) & 1);
  set_carry_overflow(flags, cf, of);
  return r;
}

}  // namespace

extern "C" {

// Returns the result masked to the width and records the flags. CMP and TEST return their
// difference or conjunction too, so the caller must not store it as the destination.
uint32_t vexm_alu(unsigned op, uint32_t a, uint32_t b, int width, VexmFlags* flags) {
  vexmill::require_width("alu", "vexm_alu", width);
  require_flags(flags, "vexm_alu: no flag state; every operation here writes flags");
  if (op >= VEXM_ALU_COUNT)
    vexm_diagnostic_fatalf("alu", "vexm_alu: operation %u is not one of the %u this build knows", op,
                           (unsigned)VEXM_ALU_COUNT);
  const uint32_t m = vexm_width_mask(width);
  // Stray high bits would otherwise move down in right shifts and enter the recorded flag
  // operands.
  a &= m;
  b &= m;
  uint32_t r;
  switch (op) {
    case VEXM_ALU_ADD:
      r = (a + b) & m;
      vexm_flags_set(flags, VEXM_FLAGS_ADD, a, b, r, width);
      return r;
    case VEXM_ALU_SUB:
    case VEXM_ALU_CMP:
      r = (a - b) & m;
      vexm_flags_set(flags, VEXM_FLAGS_SUB, a, b, r, width);
      return r;
    case VEXM_ALU_OR: r = a | b; break;
    case VEXM_ALU_XOR: r = a ^ b; break;
    case VEXM_ALU_AND:
    case VEXM_ALU_TEST: r = a & b; break;
    case VEXM_ALU_ADC:
    case VEXM_ALU_SBB: {
      // Read before the flags are overwritten, as the incoming carry is an operand. The byte sum
      // FFh + 0 + 1 gives 0.
      const uint32_t carry = (uint32_t)vexm_flag_cf(flags);
      if (op == VEXM_ALU_ADC) {
        r = (a + b + carry) & m;
        vexm_flags_set_explicit(flags, vexm_flags_adc(a, b, carry, r, width));
      } else {
        r = (a - b - carry) & m;
        vexm_flags_set_explicit(flags, vexm_flags_sbb(a, b, carry, r, width));
      }
      return r;
    }
    default: {
      // The count is cut to five bits for every width, as x86 does: 32 becomes 0 and changes
      // nothing, while 9 stays 9 even for a byte.
      const uint32_t c = b & 31;
      if (c == 0) return a;  // no count: value and flags stay
      return vexm_alu_is_shift(op) ? shift(op, a, c, width, flags) : rotate(op, a, c, width, flags);
    }
  }
  // Shared end of OR, XOR, AND and TEST, the cases that break out of the switch.
  vexm_flags_set(flags, VEXM_FLAGS_LOGIC, a, b, r, width);
  return r;
}

uint32_t vexm_alu_unary(unsigned op, uint32_t a, int width, VexmFlags* flags) {
  vexmill::require_width("alu", "vexm_alu_unary", width);
  require_flags(flags, "vexm_alu_unary: no flag state");
  if (op >= VEXM_UNARY_COUNT)
    vexm_diagnostic_fatalf("alu", "vexm_alu_unary: operation %u is not one of the %u this build knows",
                           op, (unsigned)VEXM_UNARY_COUNT);
  const uint32_t m = vexm_width_mask(width);
  a &= m;
  uint32_t r;
  switch (op) {
    // NOT leaves the flags untouched, as on x86.
    case VEXM_UNARY_NOT: return a ^ m;
    case VEXM_UNARY_NEG:
      r = (0u - a) & m;
      // Recorded as 0 - a, so the borrow gives CF for any nonzero operand.
      vexm_flags_set(flags, VEXM_FLAGS_SUB, 0, a, r, width);
      return r;
    case VEXM_UNARY_INC:
      r = (a + 1) & m;
      // INC and DEC have kinds of their own because x86 leaves CF unchanged for them, unlike an
      // ADD or SUB of 1.
      vexm_flags_set(flags, VEXM_FLAGS_INC, a, 1, r, width);
      return r;
    default:
      r = (a - 1) & m;
      vexm_flags_set(flags, VEXM_FLAGS_DEC, a, 1, r, width);
      return r;
  }
}

}  // extern "C"
