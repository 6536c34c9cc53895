// String instructions with and without REP, REPE and REPNE, in both
// directions, against the processor, including runs that fault at the edge
// of mapped memory part-way through.
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "diff_support.hpp"

namespace vexm_diff {
namespace {

constexpr int kWidths[] = {1, 2, 4};
constexpr uint32_t kRegion = 0x3000;

struct Window {
  uint32_t addr;
  uint32_t len;
};

// The decoded form of a string instruction, as the decoder would fill it.
VexmInsn string_insn(unsigned op, unsigned rep, int width, uint32_t length) {
  VexmInsn insn;
  std::memset(&insn, 0, sizeof insn);
  insn.op = VEXM_OP_STRING;
  insn.string_op = static_cast<uint8_t>(op);
  insn.rep = static_cast<uint8_t>(rep);
  insn.string_width = static_cast<uint8_t>(width);
  insn.address_width = 32;
  insn.length = length;
  return insn;
}

class StringDiff : public DiffTest {
 protected:
  void SetUp() override {
    DiffTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    code_at_ = runner_->data_address();
    src_ = runner_->data_address() + 0x2000;
    dst_ = src_ + kRegion + 0x1000;
    // Everything a string instruction here may write: both regions and the
    // pages at either end of the user area.
    windows_ = {{src_, kRegion}, {dst_, kRegion}, {runner_->base(), 0x1000}, {runner_->end() - 0x1000, 0x1000}};
  }

  // Fills the source region with random bytes and the destination with a
  // copy that differs in about one byte of `one_in`, so that REPE and REPNE
  // comparisons stop at varied places.
  void fill(uint32_t one_in) {
    uint8_t* s = runner_->host(src_, kRegion);
    uint8_t* d = runner_->host(dst_, kRegion);
    for (uint32_t i = 0; i < kRegion; ++i) s[i] = static_cast<uint8_t>(rng_.chance(4) ? 0 : rng_.next());
    for (uint32_t i = 0; i < kRegion; ++i) d[i] = rng_.chance(one_in) ? static_cast<uint8_t>(rng_.next()) : s[i];
  }

  // Fills the destination with the low bytes of `value` repeated, with a
  // differing element about one in `one_in` (for SCAS).
  void fill_pattern(uint32_t value, int width, uint32_t one_in) {
    uint8_t* d = runner_->host(dst_, kRegion);
    for (uint32_t i = 0; i < kRegion; i += static_cast<uint32_t>(width)) {
      uint32_t v = rng_.chance(one_in) ? static_cast<uint32_t>(rng_.next()) : value;
      std::memcpy(d + i, &v, static_cast<size_t>(width));
    }
  }

  // Copies every window into `out` (kept across cases: no allocation per case).
  void snapshot(std::vector<uint8_t>& out) const {
    out.resize(0x10000);
    size_t at = 0;
    for (const Window& w : windows_) {
      std::memcpy(out.data() + at, runner_->host(w.addr, w.len), w.len);
      at += w.len;
    }
  }

  void restore(const std::vector<uint8_t>& bytes) {
    size_t at = 0;
    for (const Window& w : windows_) {
      std::memcpy(runner_->host(w.addr, w.len), bytes.data() + at, w.len);
      at += w.len;
    }
  }

  // First differing guest address between two snapshots, or 0.
  uint32_t first_difference(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) const {
    size_t at = 0;
    for (const Window& w : windows_) {
      if (std::memcmp(a.data() + at, b.data() + at, w.len) != 0) {
        for (uint32_t i = 0; i < w.len; ++i)
          if (a[at + i] != b[at + i]) return w.addr + i;
      }
      at += w.len;
    }
    return 0;
  }

  // Runs one string instruction natively and in the engine from the same
  // registers and memory and compares registers, flags, memory and faults.
  bool check(unsigned op, int width, unsigned rep, const n32::State& in) {
    Code code;
    code.string(op, width, rep);
    std::memcpy(runner_->host(code_at_, 16), code.bytes().data(), code.bytes().size());
    runner_->place_exit_jump(code_at_ + static_cast<uint32_t>(code.bytes().size()));

    snapshot(before_);
    const n32::Result native = runner_->run(code_at_, in);
    snapshot(native_memory_);
    restore(before_);
    const bool native_fault = native.outcome == n32::Outcome::fault;
    last_native_fault_ = native_fault;
    if (native_fault && native.signal != SIGSEGV)
      return mismatch(code, in, native, "the native run stopped other than by a memory fault");
    if (!native_fault && !native.exited()) return mismatch(code, in, native, "the native run did not finish");

    VexmCpu cpu = engine_cpu(in);
    const VexmInsn insn = string_insn(op, rep, width, static_cast<uint32_t>(code.bytes().size()));
    const VexmMem mem = guest_memory();
    uint32_t fault_addr = 0;
    const int status = vexm_string_execute(&cpu, &mem, &insn, &fault_addr);
    snapshot(engine_memory_);

    std::string problem;
    // The decoder must describe the same bytes the same way.
    VexmInsn decoded;
    if (vexm_decode(code.bytes().data(), code.bytes().size(), &decoded) != insn.length ||
        decoded.op != insn.op || decoded.string_op != insn.string_op || decoded.rep != insn.rep ||
        decoded.string_width != insn.string_width)
      problem += "the decoder reads these bytes differently; ";
    if (native_fault) {
      if (status != VEXM_STRING_FAULT) problem += "the processor faulted, the engine did not; ";
      else if (fault_addr != native.fault_addr) problem += "fault address differs; ";
    } else if (status != VEXM_STRING_OK) {
      problem += std::string("status ") + vexm_string_status_name(static_cast<unsigned>(status)) + "; ";
    }
    problem += register_differences(cpu, native.state);
    uint32_t diff = (vexm_eflags(&cpu.flags) ^ native.state.eflags) & ARITH;
    // A repeated compare that faults leaves the flags of its last completed comparison
    // on some processors and the flags it began with on others (seen on a Xeon with
    // fast short strings); either is what a processor does.
    if (diff && native_fault && (op == VEXM_STRING_SCAS || op == VEXM_STRING_CMPS) &&
        ((in.eflags ^ native.state.eflags) & ARITH) == 0)
      diff = 0;
    if (diff) problem += "flags differ in " + flag_names(diff) + "; ";
    if (cpu.df != ((in.eflags & n32::kFlagDF) ? 1 : 0)) problem += "DF changed; ";
    if (uint32_t at = first_difference(native_memory_, engine_memory_)) {
      char buf[48];
      std::snprintf(buf, sizeof buf, "memory differs first at %08X; ", at);
      problem += buf;
    }
    if (problem.empty()) return true;
    char buf[64];
    std::snprintf(buf, sizeof buf, " status %d fault %08X; ", status, fault_addr);
    return mismatch(code, in, native, n32::describe(engine_state(cpu)) + buf + problem);
  }

  n32::State start(unsigned op, int width, bool backward, uint32_t count) {
    n32::State in = fresh_state();
    in.eflags = rng_.flags() | (backward ? n32::kFlagDF : 0);
    in.gpr[n32::EAX] = rng_.operand(4);
    in.gpr[n32::ECX] = count;
    in.gpr[n32::EBX] = rng_.operand(4);
    in.gpr[n32::EDX] = rng_.operand(4);
    // Start far enough from the region's ends for every element; odd offsets too.
    const uint32_t span = count * static_cast<uint32_t>(width) + 8;
    const uint32_t slack = kRegion > 2 * span ? kRegion - 2 * span : 1;
    const uint32_t offset = backward ? kRegion - 8 - rng_.below(slack) : rng_.below(slack);
    in.gpr[n32::ESI] = src_ + offset;
    in.gpr[n32::EDI] = dst_ + offset + (rng_.chance(2) ? 0 : rng_.below(8));
    if (op == VEXM_STRING_SCAS && rng_.chance(2)) {
      fill_pattern(in.gpr[n32::EAX], width, 8);
      in.gpr[n32::EDI] = dst_ + (offset & ~3u);
    }
    return in;
  }

  uint32_t code_at_ = 0, src_ = 0, dst_ = 0;
  bool last_native_fault_ = false;
  std::vector<uint8_t> before_, native_memory_, engine_memory_;
  std::vector<Window> windows_;
};

TEST_F(StringDiff, EveryOperationPrefixWidthAndDirection) {
  for (unsigned op = VEXM_STRING_MOVS; op <= VEXM_STRING_CMPS; ++op) {
    for (unsigned rep = VEXM_REP_NONE; rep <= VEXM_REP_REPNE; ++rep) {
      if (!vexm_string_is_supported(op, rep, 1)) continue;
      for (int width : kWidths) {
        for (bool backward : {false, true}) {
          for (int i = 0; i < 120; ++i) {
            // Refilling is the slow part; in between, the data is what the last case left.
            if (i % 8 == 0) fill(i % 16 ? 16 : 256);
            uint32_t count = rep == VEXM_REP_NONE ? rng_.operand(4)
                             : rng_.chance(8)      ? 0
                             : rng_.chance(2)      ? rng_.below(17)
                                                   : rng_.below(0x800 / width);
            if (!check(op, width, rep, start(op, width, backward, count))) return;
          }
        }
      }
    }
  }
}

TEST_F(StringDiff, OverlappingMovesRepeatLikeTheProcessor) {
  for (int width : kWidths) {
    for (bool backward : {false, true}) {
      for (int i = 0; i < 200; ++i) {
        if (i % 8 == 0) fill(16);
        n32::State in = start(VEXM_STRING_MOVS, width, backward, 1 + rng_.below(300));
        // Destination a few bytes after (or before) the source, inside one region.
        int32_t shift = static_cast<int32_t>(rng_.below(17)) - 8;
        in.gpr[n32::EDI] = static_cast<uint32_t>(static_cast<int32_t>(in.gpr[n32::ESI]) + shift);
        if (!check(VEXM_STRING_MOVS, width, VEXM_REP_REPE, in)) return;
      }
    }
  }
}

TEST_F(StringDiff, RepeatsThatRunOffMappedMemoryFaultAtTheSameElement) {
  for (unsigned op = VEXM_STRING_MOVS; op <= VEXM_STRING_CMPS; ++op) {
    for (int width : kWidths) {
      for (bool backward : {false, true}) {
        for (int i = 0; i < 24; ++i) {
          fill(1 << 20);  // equal regions, so REPE comparisons run on into the fault
          const uint32_t w = static_cast<uint32_t>(width);
          const uint32_t inside = 1 + rng_.below(12);  // elements before the edge
          // The element beyond the edge lies wholly outside, so both sides name its first byte.
          const uint32_t edge = backward ? runner_->base() + (inside - 1) * w : runner_->end() - inside * w;
          n32::State in = start(op, width, backward, inside + 1 + rng_.below(20));
          const bool reads_source = op == VEXM_STRING_MOVS || op == VEXM_STRING_LODS || op == VEXM_STRING_CMPS;
          const bool through_source = reads_source && (op == VEXM_STRING_LODS || rng_.chance(2));
          if (through_source) {
            in.gpr[n32::ESI] = edge;
          } else {
            in.gpr[n32::EDI] = edge;
          }
          if (op == VEXM_STRING_SCAS || op == VEXM_STRING_CMPS) {
            // Make every element inside match so that REPE runs to the edge.
            uint8_t* p = runner_->host(backward ? runner_->base() : edge, inside * w);
            std::memset(p, 0, inside * w);
            in.gpr[n32::EAX] = 0;
            if (op == VEXM_STRING_CMPS) {
              uint32_t other = through_source ? in.gpr[n32::EDI] : in.gpr[n32::ESI];
              uint32_t first = backward ? other - (inside - 1) * w : other;
              std::memset(runner_->host(first, inside * w), 0, inside * w);
            }
          }
          if (!check(op, width, VEXM_REP_REPE, in)) return;
          EXPECT_TRUE(last_native_fault_) << "the case meant to fault ran to the end";
        }
      }
    }
  }
}

TEST_F(StringDiff, RepneOnMovsStosLodsIsRefusedWithoutChanges) {
  // The processor gives REPNE no meaning here; the engine refuses to guess.
  for (unsigned op : {VEXM_STRING_MOVS, VEXM_STRING_STOS, VEXM_STRING_LODS}) {
    for (int width : kWidths) {
      VexmCpu cpu = engine_cpu(start(op, width, false, 5));
      const VexmCpu before = cpu;
      const VexmInsn insn = string_insn(op, VEXM_REP_REPNE, width, 2);
      snapshot(before_);
      const VexmMem mem = guest_memory();
      EXPECT_EQ(vexm_string_execute(&cpu, &mem, &insn, nullptr), VEXM_STRING_UNDEFINED_REP);
      EXPECT_EQ(std::memcmp(cpu.gpr, before.gpr, sizeof cpu.gpr), 0);
      EXPECT_EQ(vexm_eflags(&cpu.flags), vexm_eflags(&before.flags));
      EXPECT_EQ(cpu.df, before.df);
      snapshot(engine_memory_);
      EXPECT_EQ(first_difference(before_, engine_memory_), 0u);
    }
  }
}

}  // namespace
}  // namespace vexm_diff
