// Two-operand ALU operations, shifts and rotates, and the unary operations,
// against the processor at widths 8, 16 and 32.
#include <cstdio>

#include "diff_support.hpp"

namespace vexm_diff {
namespace {

// How the second operand reaches the instruction: in a register, as an immediate, as a count in
// CL, as an immediate count, or as the shift-by-one form without a count.
enum class Enc { rr, ri, cl, imm, one };

// A negative index gives 0, which covers SHR by 0, where the caller asks for bit -1.
uint32_t bit_of(uint32_t v, int bit) { return bit < 0 ? 0 : (v >> bit) & 1; }

// Values the engine gives the flags the processor leaves undefined after a
// shift or rotate, from the engine's own result and CF.
uint32_t shift_rule_flags(unsigned op, uint32_t a, uint32_t count, int width, uint32_t result, uint32_t eflags) {
  // The width arrives in bytes and bit positions are needed. For 8 bits the top bit is bit 7.
  const int bits = width * 8;
  const int c = static_cast<int>(count);
  const uint32_t top = bit_of(result, bits - 1);
  const uint32_t cf = eflags & CF;
  uint32_t rule = 0;
  switch (op) {
    case VEXM_ALU_SHL:
      // The last bit a left shift pushes out is bit bits - c: for 8-bit 0x81 by 1 that is bit 7,
      // so CF is 1. Past the width only zeros are left to leave. Multiplying by the mask turns 0
      // or 1 into the flag.
      rule |= (c > bits ? 0 : bit_of(a, bits - c)) * CF;
      rule |= (top ^ cf) * OF;
      // XOR works directly because CF is bit 0 of the word, so cf is already 0 or 1.
      break;
    case VEXM_ALU_SHR:
      rule |= (c > bits ? 0 : bit_of(a, c - 1)) * CF;
      break;
    case VEXM_ALU_ROL:
    case VEXM_ALU_RCL:
      rule |= (top ^ cf) * OF;
      break;
    case VEXM_ALU_ROR:
    case VEXM_ALU_RCR:
      // After a right rotate OF is the XOR of the two top result bits: an 8-bit result of 0x80
      // sets it, 0xC0 does not.
      rule |= (top ^ bit_of(result, bits - 2)) * OF;
      break;
    default:
      break;
  }
  return rule;
}

// The raw flag record is printed beside the word computed from it, so a mismatch can be traced to
// the recorded operands or to the evaluation.
std::string engine_text(uint32_t result, const VexmFlags& f, const std::string& problem) {
  char buf[160];
  std::snprintf(buf, sizeof buf, "result %08X EFLAGS %08X (record kind %u a %08X b %08X result %08X width %u); ",
                result, vexm_eflags(&f), f.kind, f.a, f.b, f.result, f.width);
  return buf + problem;
}

// Both checks follow one pattern: run the instruction natively, run the engine on the same inputs,
// and collect every difference in a string. An empty string means agreement, and anything else
// goes to mismatch, whose result tells the test loop whether to carry on.
class AluDiff : public DiffTest {
 protected:
  // One two-operand case: EAX op= b. Returns false once the mismatch budget is spent.
  bool check(unsigned op, int width, uint32_t a, uint32_t b, uint32_t eflags, Enc enc) {
    Code code;
    n32::State in = fresh_state();
    in.gpr[n32::EAX] = a;
    in.eflags = eflags;
    switch (enc) {
      case Enc::rr: in.gpr[n32::EBX] = b; code.alu_rr(op, width, n32::EAX, n32::EBX); break;
      case Enc::ri: code.alu_ri(op, width, n32::EAX, b); break;
      case Enc::cl: in.gpr[n32::ECX] = b; code.shift_cl(op, width, n32::EAX); break;
      case Enc::imm: code.shift_imm(op, width, n32::EAX, static_cast<uint8_t>(b)); break;
      case Enc::one: code.shift_1(op, width, n32::EAX); break;
    }
    // Depends on SHL being the first of the shifts and rotates in the operation numbering.
    const bool shift = op >= VEXM_ALU_SHL;
    // The processor sees the count byte (CL or imm8), the engine the same.
    const uint32_t engine_b = shift ? b & 0xFF : enc == Enc::ri ? b & width_mask(width) : b;
    const n32::Result native = run(code, in);
    if (!native.exited()) return mismatch(code, in, native, "the native run did not finish");

    // The engine starts from the same flags as the native run, so carry-in and preserved flags can
    // be compared.
    VexmFlags f = explicit_flags(eflags);
    const uint32_t m = width_mask(width);
    const uint32_t result = vexm_alu(op, a, engine_b, width, &f);
    // Zero for operations that are not shifts, which have no count.
    const uint32_t count = shift ? engine_b & 31 : 0;
    const uint32_t engine_flags = vexm_eflags(&f);
    std::string problem;
    if (result & ~m) problem += "result has bits above the width; ";
    // CMP and TEST produce only flags, so the whole of EAX must stay equal to a.
    const bool writes = op != VEXM_ALU_CMP && op != VEXM_ALU_TEST;
    // Narrow operations keep the upper bits of the register: at width 1, a = 0x12345678 with
    // result 0x9A must leave 0x1234569A.
    const uint32_t want_eax = writes ? (a & ~m) | (result & m) : a;
    if (native.state.gpr[n32::EAX] != want_eax) problem += "result differs; ";
    // The rule is built from the engine's own result and CF, so for flags the processor leaves
    // undefined it tests that the engine is consistent with itself.
    const uint32_t rule = shift_rule_flags(op, a & m, count, width, result & m, engine_flags);
    // The cast needs the Form values to begin with the ALU operations in the same order.
    problem += compare_flags(static_cast<Form>(op), count, width, eflags, native.state.eflags, engine_flags, rule);
    if (problem.empty()) return true;
    return mismatch(code, in, native, engine_text(result, f, problem));
  }

  bool check_unary(unsigned op, int width, uint32_t a, uint32_t eflags) {
    Code code;
    code.unary(op, width, n32::EAX);
    n32::State in = fresh_state();
    in.gpr[n32::EAX] = a;
    in.eflags = eflags;
    const n32::Result native = run(code, in);
    if (!native.exited()) return mismatch(code, in, native, "the native run did not finish");

    VexmFlags f = explicit_flags(eflags);
    const uint32_t m = width_mask(width);
    const uint32_t result = vexm_alu_unary(op, a, width, &f);
    std::string problem;
    if (result & ~m) problem += "result has bits above the width; ";
    if (native.state.gpr[n32::EAX] != ((a & ~m) | (result & m))) problem += "result differs; ";
    // Unary forms are expected in operation order from FORM_NOT on. The count is 0 and no rule is
    // passed, since these operations do not shift.
    problem += compare_flags(static_cast<Form>(FORM_NOT + op), 0, width, eflags, native.state.eflags, vexm_eflags(&f));
    if (problem.empty()) return true;
    return mismatch(code, in, native, engine_text(result, f, problem));
  }
};

constexpr int kWidths[] = {1, 2, 4};

TEST_F(AluDiff, EightBitOperationsOverEveryOperandPair) {
  for (unsigned op = VEXM_ALU_ADD; op <= VEXM_ALU_TEST; ++op) {
    for (uint32_t a = 0; a < 256; ++a) {
      for (uint32_t b = 0; b < 256; ++b) {
        // Both carries for the operations that read CF, random other flags.
        uint32_t flags = (rng_.flags() & ~CF) | (b & 1);
        // Random upper bits show whether a byte operation disturbs the rest of EAX.
        uint32_t a_reg = (rng_.operand(4) & ~0xFFu) | a;
        // Bit 1 of a ^ b picks the encoding, which splits the pairs evenly between immediate and
        // register without running each pair twice.
        if (!check(op, 1, a_reg, b, flags, (a ^ b) & 2 ? Enc::ri : Enc::rr)) return;
      }
    }
  }
}

TEST_F(AluDiff, OperationsAtEveryWidthWithEdgeOperands) {
  for (unsigned op = VEXM_ALU_ADD; op <= VEXM_ALU_TEST; ++op) {
    for (int width : kWidths) {
      for (int i = 0; i < 6000; ++i) {
        if (!check(op, width, rng_.operand(width), rng_.operand(width), rng_.flags(),
                   rng_.chance(2) ? Enc::rr : Enc::ri))
          return;
      }
    }
  }
}

TEST_F(AluDiff, ShiftsAndRotatesByImmediateAndClAtEveryCount) {
  for (unsigned op = VEXM_ALU_SHL; op <= VEXM_ALU_RCR; ++op) {
    for (int width : kWidths) {
      for (uint32_t count = 0; count < 32; ++count) {
        for (int i = 0; i < 96; ++i) {
          // The processor masks the count to 5 bits; so must the engine.
          uint32_t byte = count | (rng_.below(8) << 5);
          // A third of the cases use the immediate count and the rest CL. For count 1 another
          // third moves to the shift-by-one encoding.
          Enc enc = i % 3 == 0 ? Enc::imm : Enc::cl;
          if (count == 1 && i % 3 == 1) enc = Enc::one;
          // For CL the rest of ECX is random too, because only its low byte may affect the shift.
          uint32_t value = enc == Enc::cl ? (rng_.operand(4) & ~0xFFu) | byte : byte;
          // This encoding carries no count, so the engine must be given exactly 1, without the
          // random high bits of byte.
          if (enc == Enc::one) value = 1;
          if (!check(op, width, rng_.operand(width), value, rng_.flags(), enc)) return;
        }
      }
    }
  }
}

TEST_F(AluDiff, EightBitShiftsAndRotatesOverEveryValueAndCount) {
  for (unsigned op = VEXM_ALU_SHL; op <= VEXM_ALU_RCR; ++op) {
    for (uint32_t a = 0; a < 256; ++a) {
      for (uint32_t count = 0; count < 32; ++count) {
        // Both carries are needed because RCL and RCR shift CF into the result.
        for (uint32_t carry = 0; carry < 2; ++carry) {
          uint32_t flags = (rng_.flags() & ~CF) | carry;
          if (!check(op, 1, a, count, flags, Enc::imm)) return;
        }
      }
    }
  }
}

TEST_F(AluDiff, UnaryOperations) {
  for (unsigned op = VEXM_UNARY_NOT; op <= VEXM_UNARY_DEC; ++op) {
    for (uint32_t a = 0; a < 256; ++a) {
      // INC and DEC have to preserve CF, which only shows if both values are tried.
      for (uint32_t carry = 0; carry < 2; ++carry) {
        if (!check_unary(op, 1, a, (rng_.flags() & ~CF) | carry)) return;
      }
    }
    for (int width : kWidths) {
      for (int i = 0; i < 4000; ++i) {
        if (!check_unary(op, width, rng_.operand(width), rng_.flags())) return;
      }
    }
  }
}

}  // namespace
}  // namespace vexm_diff
