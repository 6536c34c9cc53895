// MUL, IMUL (one, two and three operands), DIV and IDIV against the
// processor, divide errors included.
#include <signal.h>

#include <cstdio>
#include <cstring>

#include "diff_support.hpp"

namespace vexm_diff {
namespace {

constexpr int kWidths[] = {1, 2, 4};
constexpr int kSteps = 5000;

// The accumulator pair an instruction at `width` uses: AL/AH, AX/DX, EAX/EDX.
void split(const n32::State& s, int width, uint32_t* lo, uint32_t* hi) {
  // The same pairs hold a product, a dividend, or a quotient (low) with its remainder (high), so
  // one helper serves inputs and results. At width 1 EDX is not read: EAX 00001234 gives lo 34 and
  // hi 12.
  const uint32_t m = width_mask(width);
  *lo = s.gpr[n32::EAX] & m;
  *hi = width == 1 ? (s.gpr[n32::EAX] >> 8) & 0xFF : s.gpr[n32::EDX] & m;
}

std::string cpu_text(const VexmCpu& cpu, const std::string& problem) {
  return n32::describe(engine_state(cpu)) + "; " + problem;
}

// Each check builds one random state, runs the instruction natively, then runs the engine from
// that same state. It returns true on agreement and otherwise passes the collected differences to
// mismatch; the tests stop at the first false.
class MulDivDiff : public DiffTest {
 protected:
  bool check_mul(Form form, int width, uint32_t a, uint32_t b) {
    const bool is_signed = form == FORM_IMUL;
    Code code;
    code.muldiv(form, width, n32::ECX);
    n32::State in = fresh_state();
    in.gpr[n32::EAX] = a;
    in.gpr[n32::ECX] = b;
    // EDX starts random so that a stray write shows: a byte multiply must leave all of it alone, a
    // 16-bit one its upper half.
    in.gpr[n32::EDX] = rng_.operand(4);
    in.eflags = rng_.flags();
    const n32::Result native = run(code, in);
    if (!native.exited()) return mismatch(code, in, native, "the native run did not finish");

    // The value routine and the accumulator routine must agree with the processor.
    VexmFlags f = explicit_flags(in.eflags);
    uint32_t lo = 0, hi = 0, want_lo, want_hi;
    (is_signed ? vexm_alu_imul : vexm_alu_mul)(a, b, width, &lo, &hi, &f);
    split(native.state, width, &want_lo, &want_hi);
    std::string problem;
    if (lo != want_lo || hi != want_hi) problem += "product halves differ; ";
    problem += compare_flags(form, 0, width, in.eflags, native.state.eflags, vexm_eflags(&f));

    VexmCpu cpu = engine_cpu(in);
    // This second engine run starts again from the input state and covers what the value routine
    // cannot: which registers, and which parts of them, receive the product.
    vexm_multiply_accumulator(&cpu, b, is_signed, width);
    problem += register_differences(cpu, native.state);
    problem += compare_flags(form, 0, width, in.eflags, native.state.eflags, vexm_eflags(&cpu.flags));
    if (problem.empty()) return true;
    char buf[64];
    std::snprintf(buf, sizeof buf, "lo %08X hi %08X; accumulator run: ", lo, hi);
    return mismatch(code, in, native, buf + cpu_text(cpu, problem));
  }

  // IMUL reg, reg (three_operand false) or IMUL reg, reg, imm.
  bool check_imul_register(int width, uint32_t a, uint32_t b, bool three_operand, bool imm8) {
    Code code;
    n32::State in = fresh_state();
    in.gpr[n32::EAX] = rng_.operand(4);
    in.gpr[n32::EBX] = a;
    in.eflags = rng_.flags();
    // The encoder gets b as it stands, while factor is what the engine multiplies by. With imm8, a
    // b of 80 becomes FFFFFF80, that is -128.
    uint32_t factor = b;
    if (three_operand) {
      // The decoder hands over the immediate sign-extended to 32 bits.
      factor = imm8 ? vexm_sign_extend(b & 0xFF, 1) : b & width_mask(width);
      code.imul_rri(width, n32::EAX, n32::EBX, b, imm8);
    } else {
      // In the two-operand form EAX is both destination and first factor, so b must replace the
      // random value before the native run.
      in.gpr[n32::EAX] = b;
      code.imul_rr(width, n32::EAX, n32::EBX);
    }
    const n32::Result native = run(code, in);
    if (!native.exited()) return mismatch(code, in, native, "the native run did not finish");

    VexmCpu cpu = engine_cpu(in);
    vexm_imul_to_register(&cpu, three_operand ? a : in.gpr[n32::EAX], three_operand ? factor : a, n32::EAX,
                          width);
    std::string problem = register_differences(cpu, native.state);
    problem += compare_flags(FORM_IMUL, 0, width, in.eflags, native.state.eflags, vexm_eflags(&cpu.flags));
    if (problem.empty()) return true;
    return mismatch(code, in, native, cpu_text(cpu, problem));
  }

  bool check_div(Form form, int width, uint32_t hi, uint32_t lo, uint32_t divisor) {
    const uint32_t m = width_mask(width);
    Code code;
    code.muldiv(form, width, n32::ECX);
    n32::State in = fresh_state();
    // Bits above the operand width stay random, and the engine is later handed the whole of ECX,
    // so it must ignore them itself.
    in.gpr[n32::ECX] = (rng_.operand(4) & ~m) | (divisor & m);
    in.gpr[n32::EDX] = rng_.operand(4);
    in.gpr[n32::EAX] = rng_.operand(4);
    if (width == 1) {
      // A byte divide takes its dividend from AX, not from a register pair: hi FF and lo 80 give
      // AX FF80. EDX keeps its random value and takes no part.
      in.gpr[n32::EAX] = (in.gpr[n32::EAX] & ~0xFFFFu) | (hi & 0xFF) << 8 | (lo & 0xFF);
    } else {
      in.gpr[n32::EAX] = (in.gpr[n32::EAX] & ~m) | (lo & m);
      in.gpr[n32::EDX] = (in.gpr[n32::EDX] & ~m) | (hi & m);
    }
    in.eflags = rng_.flags();
    const n32::Result native = run(code, in);
    const bool native_fault = native.outcome == n32::Outcome::fault;
    // A divide error is vector 0 and arrives as SIGFPE. Another signal or trap number means the
    // run broke in some other way, which must not count as an expected fault.
    if (native_fault && (native.signal != SIGFPE || native.trapno != 0))
      return mismatch(code, in, native, "the native run stopped other than by a divide error");
    if (!native_fault && !native.exited()) return mismatch(code, in, native, "the native run did not finish");

    VexmFlags f = explicit_flags(in.eflags);
    // The marker values reveal writes: after a divide error both outputs must still hold DEADBEEF.
    // They are compared with the processor's results only when it divided.
    uint32_t quot = 0xDEADBEEF, rem = 0xDEADBEEF, want_quot = 0, want_rem = 0;
    uint32_t hi_in, lo_in;
    // The dividend is read back from the registers just built, so the engine divides exactly the
    // halves the processor was given.
    split(in, width, &lo_in, &hi_in);
    const int ok = (form == FORM_IDIV ? vexm_alu_idiv : vexm_alu_div)(hi_in, lo_in, in.gpr[n32::ECX], width, &quot,
                                                                      &rem, &f);
    std::string problem;
    if (native_fault) {
      if (ok) problem += "the processor raised a divide error, the engine divided; ";
      if (quot != 0xDEADBEEF || rem != 0xDEADBEEF) problem += "a divide error wrote outputs; ";
    } else {
      split(native.state, width, &want_quot, &want_rem);
      if (!ok) problem += "the engine reports a divide error, the processor divided; ";
      else if (quot != want_quot || rem != want_rem) problem += "quotient or remainder differs; ";
    }
    // The processor's flags after DIV are all undefined; the engine leaves them alone.
    if (!native_fault)
      problem += compare_flags(form, 0, width, in.eflags, native.state.eflags, vexm_eflags(&f));
    else if (vexm_eflags(&f) != in.eflags)
      problem += "a divide error changed the flags; ";
    if (problem.empty()) return true;
    char buf[96];
    std::snprintf(buf, sizeof buf, "returned %d quot %08X rem %08X EFLAGS %08X; ", ok, quot, rem, vexm_eflags(&f));
    return mismatch(code, in, native, buf + problem);
  }

  // A dividend and divisor that divide without error about two times in three.
  void dividend_for(bool is_signed, int width, uint32_t* hi, uint32_t* lo, uint32_t* divisor) {
    const int bits = width * 8;
    const uint32_t m = width_mask(width);
    *divisor = rng_.operand(width) & m;
    *hi = rng_.operand(width) & m;
    *lo = rng_.operand(width) & m;
    // These cases keep their raw random values, which is where many divide errors come from.
    // Leaving on a zero divisor also protects the remainder operations below.
    if (rng_.chance(3) || *divisor == 0) return;
    // An unsigned quotient fits exactly when the high half is below the divisor. At width 1 with
    // divisor 3, a high half of 5 becomes 2, and even 2FF / 3 = FF still fits in AL.
    if (!is_signed) {
      *hi %= *divisor;
      return;
    }
    // dividend = q * d + r with the quotient in range and |r| < |d|, r taking the dividend's sign.
    const int64_t d = static_cast<int32_t>(vexm_sign_extend(*divisor, width));
    const int64_t q = static_cast<int32_t>(vexm_sign_extend(rng_.operand(width) & m, width));
    // 64-bit arithmetic matters here: for the divisor 80000000 the magnitude is 2^31, which an
    // int32_t cannot hold.
    const int64_t mag = d < 0 ? -d : d;
    int64_t r = static_cast<int64_t>(rng_.next() % static_cast<uint64_t>(mag));
    int64_t n = q * d;
    // Division truncates toward zero, so r must point away from zero for q to come back as the
    // quotient. With q = -3, d = 3 and r = 1, n goes from -9 to -10, which divides to -3 remainder
    // -1. When q * d is 0 either sign works, as |r| < |d| keeps the quotient 0.
    if (n < 0 || (n == 0 && rng_.chance(2))) r = -r;
    n += r;
    // Going unsigned keeps the two's complement bits for the split: at width 1, -10 becomes lo F6
    // and hi FF.
    const uint64_t u = static_cast<uint64_t>(n);
    *lo = static_cast<uint32_t>(u) & m;
    *hi = static_cast<uint32_t>(u >> bits) & m;
  }
};

TEST_F(MulDivDiff, OneOperandMultiplyAtEveryWidth) {
  for (Form form : {FORM_MUL, FORM_IMUL}) {
    for (int width : kWidths) {
      for (int i = 0; i < kSteps; ++i) {
        if (!check_mul(form, width, rng_.operand(width), rng_.operand(width))) return;
      }
    }
  }
}

TEST_F(MulDivDiff, TwoAndThreeOperandImul) {
  for (int width : {2, 4}) {
    for (int i = 0; i < kSteps; ++i) {
      // Shape 0 is the two-operand form, 1 a full-width immediate and 2 a sign-extended byte
      // immediate. Width 1 is absent because these forms have no byte version.
      const int shape = i % 3;
      if (!check_imul_register(width, rng_.operand(width), rng_.operand(width), shape != 0, shape == 2)) return;
    }
  }
}

TEST_F(MulDivDiff, DivideAndDivideErrorsAtEveryWidth) {
  for (Form form : {FORM_DIV, FORM_IDIV}) {
    for (int width : kWidths) {
      for (int i = 0; i < kSteps; ++i) {
        uint32_t hi, lo, divisor;
        dividend_for(form == FORM_IDIV, width, &hi, &lo, &divisor);
        if (!check_div(form, width, hi, lo, divisor)) return;
      }
    }
  }
}

// The edges lie where the quotient just fits or just does not. At width 1, FF80 is -128: divided
// by -1 it gives 128, which AL cannot hold as signed, so it faults, while divided by 1 it gives
// -128, which fits.
TEST_F(MulDivDiff, SignedDivisionCornerCases) {
  struct Case {
    int width;
    uint32_t hi, lo, divisor;
  };
  const Case cases[] = {
      {4, 0xFFFFFFFF, 0x80000000, 0xFFFFFFFF},  // most negative 32-bit / -1
      {4, 0x80000000, 0x00000000, 0xFFFFFFFF},  // most negative 64-bit / -1
      {4, 0xFFFFFFFF, 0xFFFFFFF6, 3},           // -10 / 3
      {4, 0x00000000, 0x0000000A, 0xFFFFFFFD},  // 10 / -3
      {4, 0xFFFFFFFF, 0x80000000, 1},           // quotient exactly the minimum
      {4, 0x00000000, 0x80000000, 1},           // one past the maximum
      {2, 0xFFFF, 0x8000, 0xFFFF},
      {2, 0xFFFF, 0x8000, 1},
      {1, 0xFF, 0x80, 0xFF},
      {1, 0xFF, 0x80, 1},
      {1, 0x00, 0x80, 1},
      {1, 0x00, 0x7F, 0},
  };
  for (const Case& c : cases) {
    if (!check_div(FORM_IDIV, c.width, c.hi, c.lo, c.divisor)) return;
    // The same bits read as unsigned can end differently: 80000000:00000000 by FFFFFFFF faults in
    // IDIV but divides in DIV, because the high half is below the divisor.
    if (!check_div(FORM_DIV, c.width, c.hi, c.lo, c.divisor)) return;
  }
}

}  // namespace
}  // namespace vexm_diff
