// Random integer programs run natively and through the JIT engine: equal
// registers, defined flags and memory. Every case runs twice under the
// engine, once cut into one-instruction blocks and once in the largest
// blocks the translator makes, since lazy flags and the register cache go
// wrong at block boundaries.
#include <cstring>
#include <vector>

#include "block_gen.hpp"
#include "diff_support.hpp"
#include "vexmill/jit.h"

namespace vexm_jit_diff {
namespace {

namespace n32 = ziz::native32;

struct Stop {
  uint32_t at;
};

int intercept_at(const VexmCpu* cpu, void* user, void*) { return cpu->eip == static_cast<Stop*>(user)->at; }
int boundary_everywhere(uint32_t, void*) { return 1; }
int boundary_at(uint32_t eip, void* user) { return eip == static_cast<Stop*>(user)->at; }

enum class Blocks { single, largest };
const char* blocks_name(Blocks b) { return b == Blocks::single ? "one-instruction blocks" : "largest blocks"; }

class BlockDiff : public vexm_diff::DiffTest {
 protected:
  void SetUp() override {
    DiffTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    layout_ = Layout{runner_->code_address(), runner_->data_address(), runner_->stack_top() - 0x400};
    mem_ = guest_memory();
  }

  void save(std::vector<uint8_t>& out) const {
    out.resize(kDataWindow + kStackWindow);
    std::memcpy(out.data(), runner_->host(layout_.data, kDataWindow), kDataWindow);
    std::memcpy(out.data() + kDataWindow, runner_->host(layout_.stack_top - kStackWindow, kStackWindow),
                kStackWindow);
  }
  void load(const std::vector<uint8_t>& in) {
    std::memcpy(runner_->host(layout_.data, kDataWindow), in.data(), kDataWindow);
    std::memcpy(runner_->host(layout_.stack_top - kStackWindow, kStackWindow), in.data() + kDataWindow,
                kStackWindow);
  }

  n32::State input() {
    n32::State s;
    for (uint32_t& r : s.gpr) r = rng_.operand(4);
    s.gpr[n32::EBX] = layout_.data + 0x1000;
    s.gpr[n32::ESP] = layout_.stack_top;
    s.eflags = rng_.flags();
    return s;
  }

  // Runs `p` under the engine from the same state; an empty text when everything agrees.
  std::string engine_run(const Program& p, const n32::State& in, const n32::Result& native,
                         const std::vector<uint8_t>& native_memory, Blocks blocks) {
    Stop stop{layout_.code + static_cast<uint32_t>(p.bytes.size())};
    char err[512] = "";
    VexmJitEngine* e = vexm_jit_engine_create(&mem_, 1u << 20, 4096, err, sizeof err);
    if (!e) return std::string("engine creation failed: ") + err;
    vexm_jit_engine_set_intercept(e, intercept_at, &stop);
    vexm_jit_engine_set_boundary(e, blocks == Blocks::single ? boundary_everywhere : boundary_at, &stop);
    VexmCpu cpu = vexm_diff::engine_cpu(in);
    cpu.eip = layout_.code;
    const VexmRunStatus status = vexm_jit_engine_run(e, &cpu, nullptr, 1u << 20, err, sizeof err);
    VexmJitEngineStats stats;
    vexm_jit_engine_stats(e, &stats);
    vexm_jit_engine_destroy(e);
    std::string out;
    if (status != VEXM_RUN_INTERCEPTED || cpu.eip != stop.at)
      return "stopped with status " + std::to_string(status) + " (" + err + ") at " + std::to_string(cpu.eip);
    if (blocks == Blocks::single && stats.instructions != stats.translations)
      out += "blocks were not cut to one instruction; ";
    out += vexm_diff::register_differences(cpu, native.state);
    const uint32_t engine_flags = vexm_cpu_eflags(&cpu);
    const uint32_t mask = (vexm_diff::ARITH & ~p.undefined_flags) | n32::kFlagDF;
    if ((engine_flags ^ native.state.eflags) & mask)
      out += "flags differ in " + vexm_diff::flag_names((engine_flags ^ native.state.eflags) & mask) + "; ";
    std::vector<uint8_t> engine_memory;
    save(engine_memory);
    for (size_t i = 0; i < engine_memory.size(); ++i) {
      if (engine_memory[i] != native_memory[i]) {
        const uint32_t addr = i < kDataWindow ? layout_.data + static_cast<uint32_t>(i)
                                              : layout_.stack_top - kStackWindow + static_cast<uint32_t>(i - kDataWindow);
        char text[96];
        std::snprintf(text, sizeof text, "memory differs first at %08X (%02x, natively %02x); ", addr,
                      engine_memory[i], native_memory[i]);
        out += text;
        break;
      }
    }
    if (!out.empty()) out = std::string(blocks_name(blocks)) + ": " + out + n32::describe(vexm_diff::engine_state(cpu));
    return out;
  }

  void run_cases(Shape shape, int cases, unsigned items) {
    std::vector<uint8_t> initial, native_memory;
    initial.resize(kDataWindow + kStackWindow);
    for (int c = 0; c < cases && budget_left(); ++c) {
      const Program p = generate(rng_, layout_, shape, items);
      for (uint8_t& b : initial) b = static_cast<uint8_t>(rng_.next());
      const n32::State in = input();
      load(initial);
      vexm_diff::Code code;
      for (uint8_t b : p.bytes) code.byte(b);
      const n32::Result native = run(code, in);
      if (!native.exited()) {
        ADD_FAILURE() << "the generated program did not run natively: " << n32::describe(native) << "\n  items: "
                      << p.listing << "\n  bytes: " << code.hex();
        return;
      }
      save(native_memory);
      for (Blocks blocks : {Blocks::single, Blocks::largest}) {
        load(initial);
        const std::string diff = engine_run(p, in, native, native_memory, blocks);
        if (!diff.empty() && !mismatch(code, in, native, diff + "\n  items: " + p.listing)) return;
      }
    }
  }

  Layout layout_{};
  VexmMem mem_{};
};

TEST_F(BlockDiff, StraightLineBlocksMatchTheProcessor) { run_cases(Shape::straight, 300, 24); }

TEST_F(BlockDiff, LongStraightLineRunsCrossTheBlockLimit) { run_cases(Shape::straight, 60, 150); }

TEST_F(BlockDiff, BranchyProgramsWithLoopsCallsAndReturnsMatchTheProcessor) { run_cases(Shape::branchy, 300, 20); }

}  // namespace
}  // namespace vexm_jit_diff
