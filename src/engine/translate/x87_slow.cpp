// The slow path of translated x87 code: the instruction run exactly through
// the x87 unit's routines on the VexmCpu, taken whenever a guard of the
// inline form fails (stack fault, zero divisor, unordered compare, a control
// word other than the host's, an attached census) and for the forms that
// have no inline form at all.
#include <cstring>

#include "translate/fp_internal.h"
#include "vexmill/x87_ops.h"

namespace vexmill::jit {

uint64_t pack_x87(const X87Packed& p) {
  uint64_t w = 0;
  std::memcpy(&w, &p, sizeof p);
  return w;
}

X87Packed unpack_x87(uint64_t word) {
  X87Packed p;
  std::memcpy(&p, &word, sizeof p);
  return p;
}

namespace {

static_assert(sizeof(X87Packed) == 8);

uint64_t read_bits(const uint8_t* mem, int width) {
  uint64_t v = 0;
  std::memcpy(&v, mem, static_cast<size_t>(width));
  return v;
}

// The memory operand widened exactly to the register format.
long double operand_value(const uint8_t* mem, const X87Packed& p) {
  const uint64_t bits = read_bits(mem, p.width);
  if (p.integer) return vexm_x87_integer_value(bits, p.width);
  return p.width == 4 ? vexm_x87_from_f32(static_cast<uint32_t>(bits)) : vexm_x87_from_f64(bits);
}

void pop_n(VexmX87* x87, int n) {
  for (int k = 0; k < n; ++k) vexm_x87_pop(x87, nullptr);
}

void store_top(VexmX87* x87, uint8_t* mem, const X87Packed& p) {
  long double v = 0;
  if (!vexm_x87_get(x87, 0, &v)) return;  // ST(0) empty: nothing stored, nothing popped
  const auto put = [mem](auto bits) { std::memcpy(mem, &bits, sizeof bits); };
  if (p.op == VEXM_X87_FIST) {
    if (p.width == 2) put(vexm_x87_to_i16(x87, v));
    else if (p.width == 4) put(vexm_x87_to_i32(x87, v));
    else put(vexm_x87_to_i64(x87, v));
  } else if (p.width == 4) {
    put(vexm_x87_to_f32(x87, v));
  } else {
    put(vexm_x87_to_f64(x87, v));
  }
  pop_n(x87, p.pops);
}

}  // namespace

void jit_x87_slow(VexmCpu* cpu, uint8_t* mem, uint64_t packed) {
  const X87Packed p = unpack_x87(packed);
  VexmX87* x87 = &cpu->x87;
  const int i = p.reg & 7;
  const bool to_st_i = (p.reg & 8) != 0;
  long double v = 0;
  switch (p.op) {
    case VEXM_X87_FLD:
    case VEXM_X87_FILD:
      if (mem) vexm_x87_push(x87, operand_value(mem, p));
      else if (vexm_x87_get(x87, i, &v)) vexm_x87_push(x87, v);
      return;
    case VEXM_X87_FARITH:
      if (mem) {
        vexm_x87_arith(x87, p.arith, 0, p.reverse, operand_value(mem, p));
      } else {
        if (!vexm_x87_get(x87, to_st_i ? 0 : i, &v)) return;
        vexm_x87_arith(x87, p.arith, to_st_i ? i : 0, p.reverse, v);
      }
      pop_n(x87, p.pops);
      return;
    case VEXM_X87_FCOM:
      if (mem) {
        vexm_x87_compare(x87, operand_value(mem, p));
        pop_n(x87, p.pops);
      } else {
        vexm_x87_compare_register(x87, i, p.pops);
      }
      return;
    case VEXM_X87_FXCH: vexm_x87_exchange(x87, i); return;
    case VEXM_X87_FCHS: vexm_x87_sign(x87, 0); return;
    case VEXM_X87_FABS: vexm_x87_sign(x87, 1); return;
    case VEXM_X87_FTST: vexm_x87_test(x87); return;
    case VEXM_X87_FST:
    case VEXM_X87_FIST:
      if (mem) {
        store_top(x87, mem, p);
      } else if (vexm_x87_get(x87, 0, &v)) {
        vexm_x87_set(x87, i, v);
        pop_n(x87, p.pops);
      }
      return;
    case VEXM_X87_FN: vexm_x87_apply_fn(x87, p.fn); return;
    case VEXM_X87_FNCLEX: vexm_x87_clear_exceptions(x87); return;
    default: vexm_x87_push_constant(x87, p.op); return;  // FLDZ ... FLDLG2
  }
}

}  // namespace vexmill::jit
