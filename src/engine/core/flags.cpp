// Lazy flags: a record of the last flag-writing operation, turned into flag
// bits only when something reads them.
#include "core/internal.h"
#include "vexmill/cpu.h"

using vexmill::even_parity;
using vexmill::top_bit;

namespace {

bool is_shift(unsigned kind) {
  return kind == VEXM_FLAGS_SHL || kind == VEXM_FLAGS_SHR || kind == VEXM_FLAGS_SAR;
}

// sign(x) at the record's width; 0 for a width the readers do not know.
uint32_t sign_of(uint32_t x, int width) {
  return vexmill::width_ok(width) ? top_bit(x, width) : 0;
}

// CF after a shift is the last bit pushed out, worked out from the original operand in a and the
// count in b.
uint32_t shift_carry(const VexmFlags* f) {
  const int width = f->width;
  if (!vexmill::width_ok(width)) return 0;
  const uint32_t count = f->b;
  const uint32_t bits = (uint32_t)width * 8;
  if (count == 0) return 0;  // never recorded; only a hand-written record has it
  // Past the operand's width, SAR has been shifting out copies of the sign, while SHL and SHR have
  // only zeros left.
  if (count > bits) return f->kind == VEXM_FLAGS_SAR ? sign_of(f->a, width) : 0;
  // At width 1, 0x81 shifted left by 1 reads bit 7, which is 1.
  if (f->kind == VEXM_FLAGS_SHL) return (uint32_t)(((uint64_t)f->a >> (bits - count)) & 1);
  // Shifting 0x05 right by 3 pushes out bit 2 last, so the carry is 1.
  return (f->a >> (count - 1)) & 1;
}

}  // namespace

extern "C" {

uint32_t vexm_width_mask(int width) {
  switch (width) {
    case 1: return 0xFFu;
    case 2: return 0xFFFFu;
    case 4: return 0xFFFFFFFFu;
    default: return 0;
  }
}

void vexm_flags_set(VexmFlags* f, unsigned kind, uint32_t a, uint32_t b, uint32_t result,
                    int width) {
  // The argument checks come before the null check, so a bad width or kind is fatal even without a
  // record.
  if (!vexmill::width_ok(width))
    vexm_diagnostic_fatalf("flags", "vexm_flags_set: operand width %d is not 1, 2 or 4", width);
  if (kind >= VEXM_FLAGS_KIND_COUNT)
    vexm_diagnostic_fatalf("flags", "vexm_flags_set: flag kind %u is not one of the %u this build knows",
                           kind, (unsigned)VEXM_FLAGS_KIND_COUNT);
  if (is_shift(kind) && b == 0)
    vexm_diagnostic_fatalf("flags",
                           "vexm_flags_set: a shift by zero writes no flags; the caller must not record one");
  if (!f) return;
  // Has to run before the fields are replaced, since it resolves the carry of the previous
  // operation. INC and DEC leave CF alone on x86: after a byte ADD of 0xFF and 1, a following INC
  // still reports CF as 1 through this copy.
  f->saved_carry = (uint8_t)vexm_flag_cf(f);
  f->kind = (uint8_t)kind;
  f->a = a;
  f->b = b;
  f->result = result;
  f->width = (uint8_t)width;
}

void vexm_flags_set_explicit(VexmFlags* f, uint32_t eflags) {
  if (!f) return;
  f->kind = VEXM_FLAGS_EXPLICIT;
  f->width = 4;
  // The whole word is stored as given; the readers pick their bits from it and vexm_eflags masks
  // it.
  f->a = eflags;
  f->b = 0;
  f->result = 0;
  f->saved_carry = (uint8_t)(eflags & 1);
}

int vexm_flag_cf(const VexmFlags* f) {
  if (!f) return 0;
  const uint32_t m = vexm_width_mask(f->width);
  switch (f->kind) {
    // A sum that wrapped is smaller than its operand: 0xFF + 0x02 gives 0x01 at width 1. This
    // holds only without a carry in, which vexm_flags_adc handles separately.
    case VEXM_FLAGS_ADD: return (f->result & m) < (f->a & m);
    case VEXM_FLAGS_SUB: return (f->a & m) < (f->b & m);
    case VEXM_FLAGS_INC:
    case VEXM_FLAGS_DEC: return f->saved_carry & 1;
    case VEXM_FLAGS_SHL:
    case VEXM_FLAGS_SHR:
    case VEXM_FLAGS_SAR: return (int)shift_carry(f);
    case VEXM_FLAGS_EXPLICIT: return f->a & 1;
    default: return 0;  // NONE, LOGIC, and kinds this build does not know
  }
}

int vexm_flag_pf(const VexmFlags* f) {
  if (!f || f->kind == VEXM_FLAGS_NONE || f->kind >= VEXM_FLAGS_KIND_COUNT) return 0;
  if (f->kind == VEXM_FLAGS_EXPLICIT) return (f->a >> 2) & 1;
  // Needs no width mask, because x86 parity covers only the low byte of the result.
  return (int)even_parity(f->result);
}

int vexm_flag_af(const VexmFlags* f) {
  if (!f) return 0;
  switch (f->kind) {
    case VEXM_FLAGS_ADD:
    case VEXM_FLAGS_SUB:
    case VEXM_FLAGS_INC:
    // The XOR of operands and result leaves the carry into each bit, and bit 4 is the carry out of
    // the low nibble: 0x0F ^ 0x01 ^ 0x10 is 0x1E, so AF is 1.
    case VEXM_FLAGS_DEC: return ((f->a ^ f->b ^ f->result) >> 4) & 1;
    case VEXM_FLAGS_SHL:
    case VEXM_FLAGS_SHR:
    // x86 leaves AF undefined after a shift; here it always reads as 1.
    case VEXM_FLAGS_SAR: return 1;
    case VEXM_FLAGS_EXPLICIT: return (f->a >> 4) & 1;
    default: return 0;
  }
}

int vexm_flag_zf(const VexmFlags* f) {
  if (!f || f->kind == VEXM_FLAGS_NONE || f->kind >= VEXM_FLAGS_KIND_COUNT) return 0;
  if (f->kind == VEXM_FLAGS_EXPLICIT) return (f->a >> 6) & 1;
  // Masked first, so bits above the operand's width cannot hide a zero result.
  return (f->result & vexm_width_mask(f->width)) == 0;
}

int vexm_flag_sf(const VexmFlags* f) {
  if (!f || f->kind == VEXM_FLAGS_NONE || f->kind >= VEXM_FLAGS_KIND_COUNT) return 0;
  if (f->kind == VEXM_FLAGS_EXPLICIT) return (f->a >> 7) & 1;
  return (int)sign_of(f->result, f->width);
}

int vexm_flag_of(const VexmFlags* f) {
  if (!f) return 0;
  switch (f->kind) {
    case VEXM_FLAGS_EXPLICIT: return (f->a >> 11) & 1;
    case VEXM_FLAGS_ADD:
    case VEXM_FLAGS_SUB:
    case VEXM_FLAGS_INC:
    case VEXM_FLAGS_DEC:
    case VEXM_FLAGS_SHL:
    case VEXM_FLAGS_SHR: break;
    default: return 0;  // NONE, LOGIC, SAR
  }
  // Checked before the shifts below, which depend on the width; kinds with a fixed answer have
  // already returned.
  const int width = f->width;
  if (!vexmill::width_ok(width))
    vexm_diagnostic_fatalf("flags", "vexm_flag_of: operand width %u is not 1, 2 or 4", (unsigned)width);
  const uint32_t m = vexm_width_mask(width);
  const uint32_t sa = top_bit(f->a, width), sb = top_bit(f->b, width);
  const uint32_t sr = top_bit(f->result, width);
  const uint32_t min_signed = 1u << (width * 8 - 1);
  switch (f->kind) {
    // Overflow needs operands of the same sign and a result of the other: 0x7F + 0x01 gives 0x80
    // at width 1.
    case VEXM_FLAGS_ADD: return sa == sb && sr != sa;
    // Subtraction can overflow only when the signs differ: 0x80 - 0x01 gives 0x7F.
    case VEXM_FLAGS_SUB: return sa != sb && sr != sa;
    // INC overflows only on reaching the smallest signed value, and DEC only on leaving it: 0x7F
    // to 0x80 and 0x80 to 0x7F at width 1.
    case VEXM_FLAGS_INC: return (f->result & m) == min_signed;
    case VEXM_FLAGS_DEC: return (f->a & m) == min_signed;
    // Set when the sign differs from the bit pushed out: 0x40 shifted left by 1 gives 0x80 with
    // carry 0, so OF is 1. The same rule is used for every count.
    case VEXM_FLAGS_SHL: return (int)(sr ^ shift_carry(f));
    default: return f->b == 1 ? (int)sa : 0;  // SHR
  }
}

uint32_t vexm_eflags(const VexmFlags* f) {
  if (!f || f->kind == VEXM_FLAGS_NONE) return VEXM_EFLAGS_FIXED;
  if (f->kind == VEXM_FLAGS_EXPLICIT) return (f->a & VEXM_EFLAGS_ARITH) | VEXM_EFLAGS_FIXED;
  // Each reader answers 0 or 1, so the shifts put the bits straight into their EFLAGS positions.
  return VEXM_EFLAGS_FIXED | (uint32_t)vexm_flag_cf(f) | (uint32_t)vexm_flag_pf(f) << 2 |
         (uint32_t)vexm_flag_af(f) << 4 | (uint32_t)vexm_flag_zf(f) << 6 |
         (uint32_t)vexm_flag_sf(f) << 7 | (uint32_t)vexm_flag_of(f) << 11;
}

// Must name the same kinds for which vexm_flag_cf reads saved_carry.
int vexm_flags_carry_in_is_live(unsigned kind) {
  return kind == VEXM_FLAGS_INC || kind == VEXM_FLAGS_DEC;
}

}  // extern "C"

namespace {

// Everything ADC and SBB share; `carry` and `overflow` are their own rules.
uint32_t carry_word(uint32_t a, uint32_t b, uint32_t result, int width, uint32_t carry,
                    uint32_t overflow_bits) {
  const uint32_t r = result & vexm_width_mask(width);
  uint32_t word = VEXM_EFLAGS_FIXED | carry;
  if (r == 0) word |= VEXM_EFLAGS_ZF;
  else if (top_bit(r, width)) word |= VEXM_EFLAGS_SF;
  if (even_parity(r)) word |= VEXM_EFLAGS_PF;
  // Uses the unmasked values, which is fine because bit 4 lies inside even the narrowest operand.
  if ((a ^ b ^ result) & 0x10) word |= VEXM_EFLAGS_AF;
  if (top_bit(overflow_bits, width)) word |= VEXM_EFLAGS_OF;
  return word;
}

}  // namespace

extern "C" {

uint32_t vexm_flags_adc(uint32_t a, uint32_t b, uint32_t carry_in, uint32_t result, int width) {
  vexmill::require_width("flags", "vexm_flags_adc", width);
  const uint32_t m = vexm_width_mask(width);
  // Summed in 64 bits so the carry stays visible just above the operand, at bit 32 for width 4. At
  // width 1, 0xFF + 0xFF + 1 is 0x1FF: bit 8 is set, whereas the plain ADD rule would compare 0xFF
  // with 0xFF and miss it.
  const uint64_t sum = (uint64_t)(a & m) + (b & m) + (carry_in ? 1 : 0);
  const uint32_t carry = (uint32_t)(sum >> (width * 8)) & 1;
  const uint32_t r = result & m;
  return carry_word(a, b, result, width, carry, ~(a ^ b) & (a ^ r));
}

uint32_t vexm_flags_sbb(uint32_t a, uint32_t b, uint32_t borrow_in, uint32_t result, int width) {
  vexmill::require_width("flags", "vexm_flags_sbb", width);
  const uint32_t m = vexm_width_mask(width);
  // A negative difference wraps and sets all the high bits, including the one just above the
  // operand. 5 - 5 - 1 borrows that way, though the plain SUB comparison of 5 with 5 would report
  // none.
  const uint64_t diff = (uint64_t)(a & m) - (b & m) - (borrow_in ? 1 : 0);
  const uint32_t borrow = (uint32_t)(diff >> (width * 8)) & 1;
  const uint32_t r = result & m;
  // The top bit is set when the operands' signs differ and the result's sign is not that of a.
  return carry_word(a, b, result, width, borrow, (a ^ r) & (a ^ b));
}

}  // extern "C"
