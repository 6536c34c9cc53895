// The CPU routines translated code calls for SAHF, LAHF and the LOOP family,
// against the processor.
#include <cstring>

#include "diff_support.hpp"

namespace vexm_diff {
namespace {

class CpuDiff : public DiffTest {
 protected:
  // Returns true when registers and arithmetic flags match; a difference goes to mismatch, and
  // both tests stop at the first false. No mask for undefined flags is needed, because SAHF, LAHF
  // and the LOOP family leave no arithmetic flag undefined.
  bool compare(const Code& code, const n32::State& in, const n32::Result& native, const VexmCpu& cpu,
               const char* what) {
    std::string problem = register_differences(cpu, native.state);
    if (uint32_t diff = (vexm_eflags(&cpu.flags) ^ native.state.eflags) & ARITH)
      problem += "flags differ in " + flag_names(diff) + "; ";
    if (problem.empty()) return true;
    return mismatch(code, in, native, std::string(what) + ": " + n32::describe(engine_state(cpu)) + "; " + problem);
  }
};

TEST_F(CpuDiff, SahfAndLahf) {
  for (int i = 0; i < 4000; ++i) {
    n32::State in = fresh_state();
    in.gpr[n32::EAX] = rng_.operand(4);
    in.eflags = rng_.flags();
    const bool store = i % 2 == 0;
    Code code;
    code.byte(store ? 0x9E : 0x9F);
    const n32::Result native = run(code, in);
    if (!native.exited()) {
      mismatch(code, in, native, "the native run did not finish");
      return;
    }
    VexmCpu cpu = engine_cpu(in);
    (store ? vexm_cpu_sahf : vexm_cpu_lahf)(&cpu);
    if (!compare(code, in, native, cpu, store ? "SAHF" : "LAHF")) return;
  }
}

TEST_F(CpuDiff, LoopFamilyWithBothAddressSizes) {
  // [67] E2/E1/E0 03 (branch over) LEA EAX, [EAX+1]: EAX tells whether it
  // branched, and the flags stay as the LOOP left them.
  const uint8_t opcodes[] = {0xE2, 0xE1, 0xE0};
  // Parallel to opcodes: 0 ignores ZF (LOOP), 1 branches only with ZF set (LOOPE), -1 only with ZF
  // clear (LOOPNE).
  const int conds[] = {0, 1, -1};
  for (int i = 0; i < 6000; ++i) {
    const int kind = i % 3;
    // The address size changes every three iterations, so six cases in a row pair each opcode with
    // both sizes.
    const bool addr16 = (i / 3) % 2 == 1;
    n32::State in = fresh_state();
    in.gpr[n32::EAX] = rng_.operand(4);
    uint32_t ecx = rng_.operand(4);
    // The upper half of ECX stays random, so the 67 form shows whether CX alone is counted:
    // 00050000 must become 0005FFFF there, but 0004FFFF with 32-bit addressing.
    if (rng_.chance(3)) ecx = (ecx & 0xFFFF0000u) | rng_.below(3);  // counts of 0, 1, 2
    in.gpr[n32::ECX] = ecx;
    in.eflags = rng_.flags();
    Code code;
    if (addr16) code.byte(0x67);
    code.byte(opcodes[kind]).byte(0x03).byte(0x8D).byte(0x40).byte(0x01);
    const n32::Result native = run(code, in);
    if (!native.exited()) {
      mismatch(code, in, native, "the native run did not finish");
      return;
    }
    VexmCpu cpu = engine_cpu(in);
    // A zero return means no branch, so the LEA the processor then ran is applied by hand.
    if (!vexm_cpu_loop(&cpu, addr16 ? 16 : 32, conds[kind])) cpu.gpr[VEXM_EAX] += 1;
    if (!compare(code, in, native, cpu, "LOOP")) return;
  }
}

}  // namespace
}  // namespace vexm_diff
