// Random integer programs run natively and through the JIT engine: equal
// registers, defined flags and memory. Every case runs under the engine cut
// into one-instruction blocks (flags and registers kept in the host go wrong at
// block boundaries) and in the largest blocks the translator makes, those
// through the run loop alone, chained, with the profile armed (chaining off),
// with the cache disabled and with host leaves that decline every call; the
// programs that do not fault also run chained over the identity-mapped view
// the host uses (guest addresses are host addresses, no checks).
#include <signal.h>

#include <cstring>
#include <vector>

#include "block_gen.hpp"
#include "diff_support.hpp"
#include "vexmill/jit.h"
#include "vexmill_internal/chain.h"

namespace vexm_jit_diff {
namespace {

namespace n32 = ziz::native32;
using Bytes = std::vector<uint8_t>;

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

struct Stop {
  uint32_t at;
  uint32_t split = 0;  // another forced block boundary, 0 for none
};

int intercept_at(const VexmCpu* cpu, void* user, void*) { return cpu->eip == static_cast<Stop*>(user)->at; }
int boundary_everywhere(uint32_t, void*) { return 1; }
int boundary_at(uint32_t eip, void* user) {
  const Stop* s = static_cast<Stop*>(user);
  return eip == s->at || (s->split != 0 && eip == s->split);
}

uint32_t run_stop_at(void* frame) { return static_cast<Stop*>(frame)->at; }

// A leaf for every call target, declining each: the guest's own function runs.
uint64_t declined_calls = 0;
int decline_call(VexmCpu*) {
  declined_calls++;
  return 0;
}
const void* resolve_every_target(uint32_t, void*) { return reinterpret_cast<const void*>(&decline_call); }

enum class Blocks { single, largest, chained, profiled, uncached, leaves, split, identity };
constexpr Blocks kAllBlocks[] = {Blocks::single,   Blocks::largest,  Blocks::chained, Blocks::profiled,
                                 Blocks::uncached, Blocks::leaves,   Blocks::identity};
const char* blocks_name(Blocks b) {
  switch (b) {
    case Blocks::single: return "one-instruction blocks";
    case Blocks::largest: return "largest blocks";
    case Blocks::chained: return "chained blocks";
    case Blocks::profiled: return "largest blocks with the profile armed";
    case Blocks::uncached: return "largest blocks with the cache disabled";
    case Blocks::split: return "largest blocks split at one instruction";
    case Blocks::identity: return "chained blocks over the identity-mapped view";
    default: return "chained blocks with declining leaves";
  }
}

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
                         const std::vector<uint8_t>& native_memory, Blocks blocks, uint32_t split = 0) {
    Stop stop{layout_.code + static_cast<uint32_t>(p.bytes.size()), split};
    VexmRunStatus want = VEXM_RUN_INTERCEPTED;
    uint32_t want_eip = stop.at;
    if (!native.exited()) {
      want = native.signal == SIGFPE ? VEXM_RUN_DIVIDE_ERROR : VEXM_RUN_MEMORY_FAULT;
      want_eip = native.fault_eip;
    }
    char err[512] = "";
    // The runner's arena is identity-addressed, so the whole 32-bit space maps
    // onto the host's; a stray access would hit the host, hence no faulting programs here.
    VexmMem identity{};
    identity.size = 0xFFFFFFFFu;
    identity.guard_bytes = 4096;
    VexmJitEngine* e = vexm_jit_engine_create(blocks == Blocks::identity ? &identity : &mem_, 1u << 20, 4096, err,
                                              sizeof err);
    if (!e) return std::string("engine creation failed: ") + err;
    vexm_jit_engine_set_intercept(e, intercept_at, &stop);
    vexm_jit_engine_set_boundary(e, blocks == Blocks::single ? boundary_everywhere : boundary_at, &stop);
    bool set = true;
    if (blocks != Blocks::single && blocks != Blocks::largest)
      set = vexm_jit_engine_set_run_stop(e, run_stop_at, err, sizeof err);
    if (blocks == Blocks::profiled) set = set && vexm_jit_engine_set_profile(e, 1, 256, err, sizeof err);
    if (blocks == Blocks::uncached) vexm_jit_engine_set_cache(e, 0);
    if (blocks == Blocks::leaves) set = set && vexm_jit_engine_set_leaves(e, resolve_every_target, nullptr, err, sizeof err);
    if (!set) {
      vexm_jit_engine_destroy(e);
      return std::string(blocks_name(blocks)) + ": engine set-up failed: " + err;
    }
    VexmCpu cpu = vexm_diff::engine_cpu(in);
    cpu.eip = layout_.code;
    const VexmRunStatus status = vexm_jit_engine_run(e, &cpu, &stop, 1u << 20, err, sizeof err);
    VexmJitEngineStats stats;
    vexm_jit_engine_stats(e, &stats);
    vexm_jit_engine_destroy(e);
    std::string out;
    if (status != want || cpu.eip != want_eip) {
      char text[160];
      std::snprintf(text, sizeof text, "%s: stopped with status %d (%s) at %08X, not %d at %08X", blocks_name(blocks),
                    static_cast<int>(status), err, cpu.eip, static_cast<int>(want), want_eip);
      return text;
    }
    // Through the run loop alone every block entry is one of the run loop's.
    if (blocks == Blocks::chained) chained_entries_ += stats.entries;
    if (blocks == Blocks::largest) run_loop_entries_ += stats.entries;
    if (blocks == Blocks::leaves) direct_leaves_ += stats.leaf_calls_direct, leaf_sites_ += stats.leaf_sites;
    if (blocks == Blocks::single && stats.instructions != stats.translations)
      out += "blocks were not cut to one instruction; ";
    // Without a run stop, with the profile armed or the cache disabled, every entry passes the run loop.
    const bool through_run_loop = blocks == Blocks::single || blocks == Blocks::largest ||
                                  blocks == Blocks::profiled || blocks == Blocks::uncached;
    if (through_run_loop && stats.chain_links != 0)
      out += "blocks were chained where every entry must pass the run loop; ";
    if (blocks == Blocks::uncached && stats.flushes < stats.entries) out += "a block ran without the cache being flushed; ";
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
    if (!out.empty()) {
      char at[32] = "";
      if (split) std::snprintf(at, sizeof at, " at %08X", split);
      out = std::string(blocks_name(blocks)) + at + ": " + out + n32::describe(vexm_diff::engine_state(cpu));
    }
    return out;
  }

  // Appends an instruction that faults natively at the edge of the user area
  // (or divides by zero); the engine must stop at it with the same state.
  void add_fault(Program& p) {
    const uint32_t low = runner_->base() - 4 + rng_.below(4);
    const uint32_t high = runner_->end() - 1 + rng_.below(6);
    const uint32_t a = rng_.chance(2) ? low : high;
    auto abs = [&](std::initializer_list<uint8_t> head) {
      p.bytes.insert(p.bytes.end(), head);
      for (int i = 0; i < 4; ++i) p.bytes.push_back(static_cast<uint8_t>(a >> (8 * i)));
    };
    switch (rng_.below(8)) {
      case 0: abs({0x8B, 0x05}); break;        // mov eax, [a]
      case 1: abs({0x01, 0x0D}); break;        // add [a], ecx
      case 2: abs({0xFF, 0x35}); break;        // push [a]
      case 3: abs({0xFF, 0x15}); break;        // call [a]
      case 4:                                  // mov [a], imm32
        abs({0xC7, 0x05});
        p.bytes.insert(p.bytes.end(), {0x78, 0x56, 0x34, 0x12});
        break;
      case 5: abs({0x0F, 0xBF, 0x05}); break;  // movsx eax, word [a]
      case 6:                                  // rep movsb into the guard page
        p.bytes.push_back(0xBF);
        for (int i = 0; i < 4; ++i) p.bytes.push_back(static_cast<uint8_t>((runner_->end() - 9) >> (8 * i)));
        p.bytes.insert(p.bytes.end(), {0xBE});
        for (int i = 0; i < 4; ++i) p.bytes.push_back(static_cast<uint8_t>((layout_.data + 0x100) >> (8 * i)));
        p.bytes.insert(p.bytes.end(), {0xB9, 0x20, 0x00, 0x00, 0x00, 0xFC, 0xF3, 0xA4});
        break;
      default: p.bytes.insert(p.bytes.end(), {0x31, 0xC9, 0xF7, 0xF1}); break;  // div by ecx = 0
    }
  }

  // Every instruction address of the program after its first.
  std::vector<uint32_t> split_points(const Program& p) const {
    std::vector<uint32_t> out;
    size_t at = 0;
    VexmInsn insn;
    while (at < p.bytes.size() &&
           vexm_decode(p.bytes.data() + at, static_cast<uint32_t>(p.bytes.size() - at), &insn) != 0) {
      at += insn.length;
      if (at < p.bytes.size()) out.push_back(layout_.code + static_cast<uint32_t>(at));
    }
    return out;
  }

  void run_cases(Shape shape, int cases, unsigned items, bool faults = false, bool every_split = false) {
    for (int c = 0; c < cases && budget_left(); ++c) {
      Program p = generate(rng_, layout_, shape, items);
      if (faults) add_fault(p);
      if (!check(p, faults, every_split)) return;
    }
  }

  // Runs `p` natively and in every engine mode; false once a mismatch ends the test.
  bool check(const Program& p, bool faults, bool every_split = false) {
    std::vector<uint8_t> initial(kDataWindow + kStackWindow), native_memory;
    {
      for (uint8_t& b : initial) b = static_cast<uint8_t>(rng_.next());
      const n32::State in = input();
      load(initial);
      vexm_diff::Code code;
      for (uint8_t b : p.bytes) code.byte(b);
      const n32::Result native = run(code, in);
      if (native.exited() == faults || (faults && native.signal != SIGSEGV && native.signal != SIGFPE)) {
        ADD_FAILURE() << "the program ended natively in an unexpected way: " << n32::describe(native) << "\n  items: "
                      << p.listing << "\n  bytes: " << code.hex();
        return false;
      }
      save(native_memory);
      for (Blocks blocks : kAllBlocks) {
        if (blocks == Blocks::identity && faults) continue;
        load(initial);
        const std::string diff = engine_run(p, in, native, native_memory, blocks);
        if (!diff.empty() && !mismatch(code, in, native, diff + "\n  items: " + p.listing)) return false;
      }
      if (!every_split) return true;
      for (uint32_t split : split_points(p)) {
        load(initial);
        const std::string diff = engine_run(p, in, native, native_memory, Blocks::split, split);
        if (!diff.empty() && !mismatch(code, in, native, diff + "\n  items: " + p.listing)) return false;
      }
    }
    return true;
  }

  Layout layout_{};
  VexmMem mem_{};
  uint64_t chained_entries_ = 0, run_loop_entries_ = 0, direct_leaves_ = 0, leaf_sites_ = 0;
};

TEST_F(BlockDiff, StraightLineBlocksMatchTheProcessor) { run_cases(Shape::straight, 300, 24); }

TEST_F(BlockDiff, LongStraightLineRunsCrossTheBlockLimit) { run_cases(Shape::straight, 60, 150); }

TEST_F(BlockDiff, BranchyProgramsWithLoopsCallsAndReturnsMatchTheProcessor) {
  declined_calls = 0;
  run_cases(Shape::branchy, 300, 20);
  if (IsSkipped() || HasFailure()) return;
  EXPECT_LT(chained_entries_, run_loop_entries_) << "no block was entered by a chained jump";
  EXPECT_GT(direct_leaves_, 0u) << "no CALL rel32 was translated as a leaf call";
  EXPECT_GT(leaf_sites_, 0u) << "no indirect CALL got a leaf site";
  EXPECT_GT(declined_calls, 0u) << "no leaf was called";
}

// Flags are kept lazily and conditions derived inline from the block's last
// producer: a boundary anywhere in a chain must not change what a Jcc or
// SETcc sees.
TEST_F(BlockDiff, FlagChainsReadByEveryConditionMatchTheProcessorAtEverySplitPoint) {
  run_cases(Shape::flag_chains, 120, 12, false, true);
}

TEST_F(BlockDiff, FaultsStopAtTheFaultingInstructionWithTheProcessorsState) {
  run_cases(Shape::branchy, 200, 8, true);
}

// Programs written for what the translator keeps in host registers and host
// flags: each runs from several random states, cut at every instruction too.
TEST_F(BlockDiff, RegistersAndFlagsLiveAcrossBlocksRegionsHelpersAndFloatingPointCode) {
  const uint32_t below = runner_->base() - 4;  // natively a fault
  auto abs = [](uint32_t a) {
    return Bytes{static_cast<uint8_t>(a), static_cast<uint8_t>(a >> 8), static_cast<uint8_t>(a >> 16),
                 static_cast<uint8_t>(a >> 24)};
  };
  // L: mov edx, ecx; and edx, 7; cmp ecx, 20; jmp [table + edx*4] -- to one of
  // eight targets, each adc eax, ecx (the carry the jump brought); dec ecx; jnz L
  auto eight_targets = [&] {
    const uint32_t table = layout_.code + 0x99;
    Bytes c = cat({{0xB9, 40, 0, 0, 0, 0x89, 0xCA, 0x83, 0xE2, 0x07, 0x83, 0xF9, 20, 0xFF, 0x24, 0x95}, abs(table)});
    for (uint32_t i = 0; i < 8; ++i) {
      const uint32_t at = 0x14 + 16 * i;
      const uint32_t back = 0x05 - (at + 9);
      c = cat({c, {0x11, 0xC8, 0x49, 0x0F, 0x85}, abs(back), {0xEB, static_cast<uint8_t>(0x94 - (at + 11))}});
      c.resize(at + 16, 0x90);
    }
    c = cat({c, {0x0F, 0x92, 0xC6, 0xEB, 0x20}});  // end: setc dh; over the table
    for (uint32_t i = 0; i < 8; ++i) c = cat({c, abs(layout_.code + 0x14 + 16 * i)});
    return c;
  };
  struct Case {
    const char* name;
    Bytes bytes;
    bool faults;
  };
  const Case cases[] = {
      {"all eight registers across chained blocks",
       cat({{0xB8, 1, 0, 0, 0, 0xB9, 2, 0, 0, 0, 0xBA, 3, 0, 0, 0, 0xBE, 4, 0, 0, 0, 0xBF, 5, 0, 0, 0, 0xBD, 6, 0, 0, 0},
            {0xEB, 0x00, 0x01, 0xC8, 0x01, 0xF2, 0xEB, 0x00, 0x01, 0xEF, 0x83, 0xC3, 0x08, 0x50, 0xEB, 0x00},
            {0x59, 0x8D, 0x74, 0x48, 0x01, 0xEB, 0x00, 0x0F, 0xAF, 0xFD, 0x83, 0xEB, 0x08, 0x87, 0xD6}}),
       false},
      {"flags read after a chain of blocks",
       {0x39, 0xC8, 0xEB, 0x00, 0xEB, 0x00, 0x0F, 0x92, 0xC2, 0xEB, 0x00, 0x11, 0xFE, 0xEB, 0x00, 0x19, 0xC5, 0x0F,
        0x95, 0xC0},
       false},
      {"a fault in the middle of a block, after flags and registers changed",
       cat({{0x01, 0xC8, 0x29, 0xF2, 0xEB, 0x00, 0x47, 0x39, 0xC5, 0x8B, 0x05}, abs(below)}), true},
      {"routines that read and write the record between producers and readers",
       {0x39, 0xC8, 0x9F, 0x83, 0xC6, 0x01, 0x9E, 0x9C, 0x9D, 0x0F, 0x92, 0xC2, 0x8D, 0x7B, 0x10, 0xB9, 3, 0, 0, 0,
        0xF3, 0xAB, 0xB9, 7, 0, 0, 0, 0x31, 0xD2, 0xF7, 0xF1, 0x83, 0xF8, 0x05, 0x72, 0x00, 0x0F, 0x94, 0xC5},
       false},
      {"x87 and SSE moves between a producer and its reader",
       {0x39, 0xC8, 0xD9, 0x03, 0xD9, 0x5B, 0x08, 0x0F, 0x10, 0x43, 0x10, 0x0F, 0x11, 0x43, 0x20, 0x72, 0x01, 0x42,
        0x0F, 0x92, 0xC6, 0x11, 0xF8},
       false},
      {"SSE registers kept in host registers across a branch, a routine and integer code",
       {0x0F, 0x10, 0x0B, 0x0F, 0x10, 0x53, 0x10, 0x39, 0xC8, 0x72, 0x04, 0x0F, 0x58, 0xCA, 0x90, 0x9F, 0x0F, 0x59,
        0xC9, 0x0F, 0x11, 0x4B, 0x20, 0x0F, 0x11, 0x53, 0x30},
       false},
      {"a loop whose back edge and forward branch stay inside its region",
       {0xB9, 20, 0, 0, 0, 0xF6, 0xC1, 0x01, 0x74, 0x02, 0x01, 0xC8, 0x11, 0xF2, 0x49, 0x75, 0xF4, 0x0F, 0x92, 0xC4},
       false},
      {"calls gone into: three deep, a return one byte past its call, RET imm16",
       {0xE8, 16, 0, 0, 0, 0x40, 0xE8, 30, 0, 0, 0, 0x40, 0x40, 0x56, 0xE8, 28, 0, 0, 0, 0xEB, 29,
        0x01, 0xC8, 0xE8, 1, 0, 0, 0, 0xC3,     // f1: add eax, ecx; call f2; ret
        0x29, 0xD0, 0xE8, 1, 0, 0, 0, 0xC3,     // f2: sub eax, edx; call f3; ret
        0x0F, 0xAF, 0xC1, 0xC3,                 // f3: imul eax, ecx; ret
        0x59, 0x83, 0xC1, 0x01, 0x51, 0xC3,     // g: pop ecx; add ecx, 1; push ecx; ret (one byte on)
        0xC2, 0x04, 0x00,                       // h: ret 4
        0x0F, 0x92, 0xC6},                      // end: setc dh
       false},
      {"a fault inside a call gone into",
       cat({{0x01, 0xC8, 0xE8, 2, 0, 0, 0, 0xEB, 0x09, 0x29, 0xF2, 0x8B, 0x05}, abs(below), {0xC3}}), true},
      {"a loop whose start reads the carry its back edge brings",
       {0xB9, 20, 0, 0, 0, 0x83, 0xD0, 0xFF, 0x49, 0x75, 0xFA, 0x0F, 0x92, 0xC4}, false},
      {"the carry across an indirect jump among eight targets that read it", eight_targets(), false},
  };
  for (const Case& c : cases) {
    for (int state = 0; state < 8; ++state) {
      Program p{c.bytes, 0, c.name};
      if (!check(p, c.faults, true)) return;
    }
  }
}

}  // namespace
}  // namespace vexm_jit_diff
