// BT, BTS, BTR, BTC and the double shifts SHLD and SHRD against the processor.
#include <cstdio>

#include "diff_support.hpp"

namespace vexm_diff {
namespace {

// Takes the wide value, so it can look at a shift result before truncation; bits above the chosen
// one are masked off.
uint32_t top_bit(uint64_t v, int bits) { return static_cast<uint32_t>(v >> (bits - 1)) & 1; }

// The double shift of masked operands by c, before truncation to the width.
uint64_t double_shift_wide(bool left, uint32_t dst, uint32_t src, int c, int bits) {
  // The caller also asks for c - 1, which is 0 for a count of 1. The answer is then dst alone,
  // with nothing taken from src.
  if (c == 0) return dst;
  const uint64_t d = dst, s = src;
  return left ? (d << c) | (s >> (bits - c)) : (d >> c) | (s << (bits - c));
}

// Each check gives the processor and the engine the same operands and random flags and reports any
// difference in value or flags.
class BitsDiff : public DiffTest {
 protected:
  bool check_bit(unsigned op, uint32_t value, uint32_t bit, bool immediate) {
    Code code;
    n32::State in = fresh_state();
    in.gpr[n32::EAX] = value;
    in.eflags = rng_.flags();
    if (immediate) {
      code.bit_ri(op, n32::EAX, static_cast<uint8_t>(bit));
      // The encoding holds one byte, so the engine gets the same truncated index. The register
      // form passes all 32 bits to both sides.
      bit &= 0xFF;
    } else {
      in.gpr[n32::EBX] = bit;
      code.bit_rr(op, n32::EAX, n32::EBX);
    }
    const n32::Result native = run(code, in);
    if (!native.exited()) return mismatch(code, in, native, "the native run did not finish");

    // Only the arithmetic flags of the random input are merged into the base word.
    uint32_t eflags = vexm_eflags(nullptr) | (in.eflags & ARITH);
    // The engine updates the word in place, so the starting flags are kept for the comparison.
    const uint32_t before = eflags;
    const uint32_t result = vexm_bit_apply(op, value, bit, &eflags);
    std::string problem;
    if (result != native.state.gpr[n32::EAX]) problem += "value differs; ";
    // The form is found by offset, so the Form values must list BT, BTS, BTR and BTC in operation
    // order. The width is 4 because the operands are full registers.
    problem += compare_flags(static_cast<Form>(FORM_BT + op), 0, 4, before, native.state.eflags, eflags);
    if (problem.empty()) return true;
    char buf[64];
    std::snprintf(buf, sizeof buf, "value %08X EFLAGS %08X; ", result, eflags);
    return mismatch(code, in, native, buf + problem);
  }

  bool check_double_shift(bool left, int width, uint32_t dst, uint32_t src, uint32_t count, bool by_cl) {
    const Form form = left ? FORM_SHLD : FORM_SHRD;
    const int bits = width * 8;
    const uint32_t m = width_mask(width);
    const int c = static_cast<int>(count & 31);
    Code code;
    n32::State in = fresh_state();
    in.gpr[n32::EAX] = dst;
    in.gpr[n32::EDX] = src;
    in.gpr[n32::ECX] = count;
    in.eflags = rng_.flags();
    // -1 selects the CL form; otherwise the low byte of count becomes the immediate.
    code.double_shift(left, width, n32::EAX, n32::EDX, by_cl ? -1 : static_cast<int>(count & 0xFF));

    // Markers that reveal whether the engine wrote its outputs: out must keep its value when
    // nothing is shifted, and defined must no longer be -1.
    uint32_t out = 0xDEADBEEF, eflags = in.eflags;
    int defined = -1;
    // The engine runs before the processor, so counts with nothing to compare can return without a
    // native run.
    const int changed = vexm_double_shift(left ? 1 : 0, dst, src, count & 0xFF, width, &out, &eflags, &defined);
    std::string problem;
    // A count of 0 is defined as well. Only 17 to 31 at width 2 are not, because the masked count
    // never exceeds 32 bits.
    if (defined != (c <= bits ? 1 : 0)) problem += "`defined` is wrong; ";
    if (c == 0 || c > bits) {
      // Nothing to ask the processor: with no count nothing changes, past the
      // width the processor's result is undefined. The engine changes nothing.
      if (changed || out != 0xDEADBEEF || eflags != in.eflags) problem += "changed something; ";
      if (problem.empty()) return true;
      // mismatch needs a native result to report, so an empty one is given the reason why there
      // was no run.
      n32::Result not_run;
      not_run.reason = "not run: nothing to compare";
      return mismatch(code, in, not_run, problem);
    }
    const n32::Result native = run(code, in);
    if (!native.exited()) return mismatch(code, in, native, "the native run did not finish");
    if (!changed) problem += "reported no change; ";
    // At width 2 the upper half of EAX has to keep the bits of dst.
    if (((dst & ~m) | (out & m)) != native.state.gpr[n32::EAX]) problem += "result differs; ";
    // The expected OF is recomputed here without using the engine's result. It is set when the
    // last step changes the top bit: 16-bit dst 0x4000 with src 0 shifted left by 1 goes from
    // 0x4000 to 0x8000, so r is 1, r_before is 0 and OF is expected.
    const uint32_t r = top_bit(double_shift_wide(left, dst & m, src & m, c, bits), bits);
    const uint32_t r_before = top_bit(double_shift_wide(left, dst & m, src & m, c - 1, bits), bits);
    problem += compare_flags(form, static_cast<uint32_t>(c), width, in.eflags, native.state.eflags, eflags,
                             (r != r_before) ? OF : 0);
    if (problem.empty()) return true;
    char buf[64];
    std::snprintf(buf, sizeof buf, "result %08X EFLAGS %08X; ", out, eflags);
    return mismatch(code, in, native, buf + problem);
  }
};

TEST_F(BitsDiff, BitTestsByRegisterAndImmediate) {
  for (unsigned op = VEXM_BIT_BT; op <= VEXM_BIT_BTC; ++op) {
    for (int i = 0; i < 4000; ++i) {
      // Register indexes wrap at 32 for a register operand, immediates too.
      const uint32_t bit = rng_.chance(2) ? rng_.below(32) : rng_.operand(4);
      // Even rounds use the immediate encoding and odd rounds the register one.
      if (!check_bit(op, rng_.operand(4), bit, i % 2 == 0)) return;
    }
  }
}

TEST_F(BitsDiff, DoubleShiftsAtEveryCount) {
  for (bool left : {true, false}) {
    // Byte operands are left out: only the 16-bit and 32-bit forms are run.
    for (int width : {2, 4}) {
      for (uint32_t count = 0; count < 32; ++count) {
        for (int i = 0; i < 150; ++i) {
          // Adds a random multiple of 32 to the count: 3 may become 0x43, which has to act like 3
          // after masking.
          const uint32_t byte = count | (rng_.below(8) << 5);
          const bool by_cl = i % 2 == 0;
          // With CL the upper 24 bits of ECX are random and must not matter. The immediate form
          // has room for the byte alone.
          const uint32_t cl = by_cl ? (rng_.operand(4) & ~0xFFu) | byte : byte;
          if (!check_double_shift(left, width, rng_.operand(width), rng_.operand(width), cl, by_cl)) return;
        }
      }
    }
  }
}

}  // namespace
}  // namespace vexm_diff
