// x87 stack, register access, MMX aliasing, capabilities and the census.
#include "x87_internal.h"

using namespace vexmill::x87;

namespace {

// IE with SF marks a stack fault, and C1 tells the two kinds apart: set for overflow, clear for
// underflow.
constexpr uint16_t kStackOverflow = VEXM_X87_SW_IE | VEXM_X87_SW_SF | VEXM_X87_SW_C1;
constexpr uint16_t kStackUnderflow = VEXM_X87_SW_IE | VEXM_X87_SW_SF;

// A null out makes this a plain presence test. An empty register returns 0 without recording a
// stack fault, unlike pop.
int get_st(const VexmX87* x87, int i, long double* out) {
  if (!present(x87, i)) return 0;
  if (out) *out = st(x87, i);
  return 1;
}

// The register may be empty beforehand; only the index range is checked.
int set_st(VexmX87* x87, int i, long double value) {
  if (!x87 || i < 0 || i > 7) return 0;
  put_st(x87, i, value);
  return 1;
}

int push(VexmX87* x87, long double value) {
  if (!x87) return 0;
  // Adding 7 modulo 8 steps top down by one, so top 0 wraps to 7.
  int below = (x87->top + 7) & 7;
  // On overflow the value is dropped and top stays, so the existing eight levels keep their
  // places.
  if (valid(x87, below)) {
    x87->status |= kStackOverflow;
    return 0;
  }
  // top must move first, because put_st counts its index from the new top.
  x87->top = (uint8_t)below;
  put_st(x87, 0, value);
  return 1;
}

int pop(VexmX87* x87, long double* out) {
  if (!x87) return 0;
  int p = physical(x87, 0);
  if (!valid(x87, p)) {
    // The mask clears C1 along with IE and SF before the last two are set again. A C1 left by an
    // earlier overflow would otherwise make this underflow read as another overflow.
    x87->status = (uint16_t)((x87->status & 0xFDBE) | kStackUnderflow);
    return 0;
  }
  if (out) *out = load_slot(x87->regs[p]);
  x87->tags[p] = VEXM_X87_TAG_EMPTY;
  x87->top = (uint8_t)((x87->top + 1) & 7);
  return 1;
}

// Does nothing unless a census is attached. Control word 0x037F counts under precision[3] and
// rounding[0].
void census_note(VexmX87* x87, unsigned op) {
  if (!x87 || !x87->census || op > 3) return;
  VexmX87Census* c = x87->census;
  c->ops[op]++;
  c->precision[(x87->control >> 8) & 3]++;
  c->rounding[(x87->control >> 10) & 3]++;
}

}  // namespace

extern "C" {

// The stack top lives in its own field, so TOP is merged in here; top 7 gives 0x3800. Code reading
// x87->status directly must not rely on its TOP bits.
uint16_t vexm_x87_status(const VexmX87* x87) {
  if (!x87) return 0;
  return (uint16_t)((x87->status & ~VEXM_X87_SW_TOP) | ((x87->top & 7) << 11));
}

// Keeps the condition bits and TOP, and clears the low byte and bit 15.
void vexm_x87_clear_exceptions(VexmX87* x87) {
  if (x87) x87->status &= 0x7F00;
}

int vexm_x87_depth(const VexmX87* x87) {
  if (!x87) return 0;
  int n = 0;
  for (int p = 0; p < 8; p++) n += valid(x87, p);
  return n;
}

int vexm_x87_get(const VexmX87* x87, int i, long double* out) { return get_st(x87, i, out); }
// The raw forms share the helpers of the long double forms, which compiles only while VexmX87Reg
// is long double.
int vexm_x87_get_raw(const VexmX87* x87, int i, VexmX87Reg* out) { return get_st(x87, i, out); }
int vexm_x87_set(VexmX87* x87, int i, long double value) { return set_st(x87, i, value); }
int vexm_x87_set_raw(VexmX87* x87, int i, VexmX87Reg value) { return set_st(x87, i, value); }
int vexm_x87_push(VexmX87* x87, long double value) { return push(x87, value); }
int vexm_x87_push_raw(VexmX87* x87, VexmX87Reg value) { return push(x87, value); }
int vexm_x87_pop(VexmX87* x87, long double* out) { return pop(x87, out); }
int vexm_x87_pop_raw(VexmX87* x87, VexmX87Reg* out) { return pop(x87, out); }

// i is a physical register number, not counted from top, and tags are not consulted.
int vexm_x87_mmx_read(const VexmX87* x87, int i, uint64_t* out) {
  if (!x87 || i < 0 || i > 7 || !out) return 0;
  memcpy(out, x87->regs[i], 8);
  return 1;
}

int vexm_x87_mmx_write(VexmX87* x87, int i, uint64_t value) {
  if (!x87 || i < 0 || i > 7) return 0;
  memcpy(x87->regs[i], &value, 8);
  // All ones in the sign and exponent make the register read as a NaN or infinity to x87 code.
  memset(x87->regs[i] + 8, 0xFF, 8);
  // One write marks all eight registers in use, so x87 pushes overflow until vexm_x87_emms empties
  // the tags.
  memset(x87->tags, VEXM_X87_TAG_VALID, sizeof x87->tags);
  return 1;
}

void vexm_x87_emms(VexmX87* x87) {
  if (x87) memset(x87->tags, VEXM_X87_TAG_EMPTY, sizeof x87->tags);
}

int vexm_x87_precision_is_exact(void) { return 1; }
int vexm_x87_values_are_supported(void) { return 1; }
int vexm_x87_double_arith_available(void) { return 0; }
int vexm_x87_ext80_of_st(void) { return 0; }
int vexm_x87_arith_ext80_fast(void) { return 0; }

int vexm_x87_set_double_arith(VexmX87* x87, int on) {
  if (!x87 || on) return 0;
  x87->binary64 = 0;
  return 1;
}

// The unit only borrows the census: the caller keeps it alive while attached, and null stops the
// counting.
void vexm_x87_set_op_census(VexmX87* x87, VexmX87Census* census) {
  if (x87) x87->census = census;
}

void vexm_x87_census_note_reg(VexmX87* x87, unsigned op) { census_note(x87, op); }
void vexm_x87_census_note_ext80(VexmX87* x87, unsigned op) { census_note(x87, op); }

}  // extern "C"
