// All sixteen conditions after every flag producer, against SETcc on the
// processor. Each case runs two producers in a row, so that lazy records
// following one another (INC after ADD, ADC after a shift, ...) are covered.
#include <cstdio>
#include <cstring>

#include "diff_support.hpp"

namespace vexm_diff {
namespace {

// Flags each condition reads, by condition pair (O/NO, B/NB, ...).
constexpr uint32_t kCondFlags[8] = {OF, CF, ZF, CF | ZF, SF, PF, SF | OF, ZF | SF | OF};

struct Producer {
  Form form;
  int width;
  uint32_t count;  // masked count of shifts, rotates and double shifts
};

class CondDiff : public DiffTest {
 protected:
  // Appends one random flag producer acting on EAX (sources EBX and CL) to
  // `code` and performs it on `cpu`.
  Producer produce(Code& code, VexmCpu& cpu) {
    Producer p{static_cast<Form>(rng_.below(FORM_COUNT)), 0, 0};
    if (p.form == FORM_DIV || p.form == FORM_IDIV) p.form = FORM_MUL;  // no divide errors here
    static constexpr int kWidths[] = {1, 2, 4};
    p.width = kWidths[rng_.below(3)];
    uint32_t& eax = cpu.gpr[VEXM_EAX];
    const uint32_t ebx = cpu.gpr[VEXM_EBX], cl = cpu.gpr[VEXM_ECX] & 0xFF;
    if (p.form <= FORM_TEST) {
      code.alu_rr(p.form, p.width, n32::EAX, n32::EBX);
      uint32_t r = vexm_alu(p.form, eax, ebx, p.width, &cpu.flags);
      if (p.form != FORM_CMP && p.form != FORM_TEST) vexm_reg_write(&cpu, VEXM_EAX, p.width, r);
    } else if (p.form <= FORM_RCR) {
      code.shift_cl(p.form, p.width, n32::EAX);
      p.count = cl & 31;
      vexm_reg_write(&cpu, VEXM_EAX, p.width, vexm_alu(p.form, eax, cl, p.width, &cpu.flags));
    } else if (p.form <= FORM_DEC) {
      unsigned op = p.form - FORM_NOT;
      code.unary(op, p.width, n32::EAX);
      vexm_reg_write(&cpu, VEXM_EAX, p.width, vexm_alu_unary(op, eax, p.width, &cpu.flags));
    } else if (p.form == FORM_IMUL && p.width != 1 && rng_.chance(2)) {
      code.imul_rr(p.width, n32::EAX, n32::EBX);
      vexm_imul_to_register(&cpu, eax, ebx, VEXM_EAX, p.width);
    } else if (p.form <= FORM_IMUL) {
      code.muldiv(p.form, p.width, n32::EBX);
      vexm_multiply_accumulator(&cpu, ebx, p.form == FORM_IMUL, p.width);
    } else if (p.form <= FORM_BTC) {
      p.width = 4;
      unsigned op = p.form - FORM_BT;
      code.bit_rr(op, n32::EAX, n32::EBX);
      uint32_t word = vexm_eflags(&cpu.flags);
      eax = vexm_bit_apply(op, eax, ebx, &word);
      vexm_flags_set_explicit(&cpu.flags, word);
    } else if (p.form <= FORM_SHRD) {
      p.width = 4;
      p.count = cl & 31;
      code.double_shift(p.form == FORM_SHLD, 4, n32::EAX, n32::EBX, -1);
      vexm_cpu_double_shift32(&cpu, &eax, ebx, cl, p.form == FORM_SHLD);
    } else if (p.form == FORM_SAHF) {
      code.byte(0x9E);
      vexm_cpu_sahf(&cpu);
    } else {
      // PUSH imm32; POPFD, with DF among the bits.
      const uint32_t word = (static_cast<uint32_t>(rng_.next()) & (ARITH | n32::kFlagDF)) | VEXM_EFLAGS_FIXED;
      code.byte(0x68).imm(word, 4).byte(0x9D);
      vexm_cpu_set_eflags(&cpu, word);
    }
    return p;
  }
};

TEST_F(CondDiff, EveryConditionAfterEveryProducer) {
  const uint32_t flags_at = runner_->data_address();
  for (int i = 0; i < 40000 && budget_left(); ++i) {
    n32::State in = fresh_state();
    in.gpr[n32::EAX] = rng_.operand(4);
    in.gpr[n32::EBX] = rng_.operand(4);
    in.gpr[n32::ECX] = rng_.below(4) == 0 ? rng_.below(3) : rng_.operand(4);  // counts 0 and 1 often
    in.gpr[n32::EDX] = rng_.operand(4);
    in.eflags = rng_.flags();

    VexmCpu cpu = engine_cpu(in);

    Code code;
    uint32_t undefined = 0;
    std::string chain;
    for (int step = 0; step < 2; ++step) {
      Producer p = produce(code, cpu);
      const uint32_t written = written_flags(p.form, p.count, p.width);
      const uint32_t now_undefined = undefined_flags(p.form, p.count, p.width);
      undefined = (undefined & ~written) | now_undefined;
      chain += std::string(step ? ", " : "") + form_name(p.form) + "/" + std::to_string(p.width * 8);
    }
    for (unsigned cond = 0; cond < 16; ++cond) code.setcc_mem(cond, flags_at + cond);
    const n32::Result native = run(code, in);
    if (!native.exited()) {
      mismatch(code, in, native, "the native run did not finish");
      continue;
    }

    std::string problem = register_differences(cpu, native.state);
    if (uint32_t diff = (vexm_eflags(&cpu.flags) ^ native.state.eflags) & ARITH & ~undefined)
      problem += "flags differ in " + flag_names(diff) + "; ";
    if (cpu.df != ((native.state.eflags & n32::kFlagDF) ? 1 : 0)) problem += "DF differs; ";
    const uint8_t* taken = runner_->host(flags_at, 16);
    const uint32_t word = vexm_eflags(&cpu.flags);
    for (unsigned cond = 0; cond < 16; ++cond) {
      const int native_taken = taken[cond];
      const int lazy = vexm_cond(cond, &cpu.flags);
      if (vexm_cond_eflags(cond, native.state.eflags) != native_taken)
        problem += std::string("vexm_cond_eflags ") + vexm_cond_name(cond) + " on the processor's word; ";
      // Where the condition reads an undefined flag it must agree with the engine's own word.
      const bool defined = (kCondFlags[cond / 2] & undefined) == 0;
      if (lazy != (defined ? native_taken : vexm_cond_eflags(cond, word)))
        problem += std::string("condition ") + vexm_cond_name(cond) + (defined ? "" : " (undefined flags)") + "; ";
    }
    if (!problem.empty()) {
      char buf[160];
      std::snprintf(buf, sizeof buf, "after %s: EFLAGS %08X (record kind %u a %08X b %08X result %08X width %u); ",
                    chain.c_str(), word, cpu.flags.kind, cpu.flags.a, cpu.flags.b, cpu.flags.result,
                    cpu.flags.width);
      mismatch(code, in, native, buf + problem);
    }
  }
}

}  // namespace
}  // namespace vexm_diff
