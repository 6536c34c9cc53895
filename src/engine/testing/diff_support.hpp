// Shared pieces of the differential tests: the seeded operand source, a tiny
// x86-32 encoder for the instruction forms under test, the table of flags the
// processor leaves undefined, and the fixture holding the native runner.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "vexmill/cpu.h"
#include "vexmill/mem.h"
#include "vexmill/semantics.h"
#include "ziz_native32/runner.hpp"

namespace vexm_diff {

namespace n32 = ziz::native32;

constexpr uint32_t CF = VEXM_EFLAGS_CF, PF = VEXM_EFLAGS_PF, AF = VEXM_EFLAGS_AF, ZF = VEXM_EFLAGS_ZF,
                   SF = VEXM_EFLAGS_SF, OF = VEXM_EFLAGS_OF, ARITH = VEXM_EFLAGS_ARITH;

// The seed of this process: VEXM_DIFF_SEED when set (decimal or 0x hex),
// else drawn once; printed the first time it is asked for.
uint64_t process_seed();

// splitmix64, so a seed means the same cases everywhere.
class Rng {
 public:
  explicit Rng(uint64_t seed) : s_(seed) {}
  uint64_t next();
  uint32_t below(uint32_t n) { return static_cast<uint32_t>(next() % n); }
  bool chance(uint32_t one_in) { return below(one_in) == 0; }
  // A value at the width, half the time one of the edges (0, 1, -1, sign
  // bit and its neighbours, width limits, alternating bits), in bits above
  // the width random garbage so that partial writes show.
  uint32_t operand(int width);
  // Input EFLAGS: random arithmetic flags, DF clear.
  uint32_t flags();

 private:
  uint64_t s_;
};

// Every instruction form whose flags the tests check; the first sixteen
// follow VexmAluOp.
enum Form : uint8_t {
  FORM_ADD, FORM_OR, FORM_ADC, FORM_SBB, FORM_AND, FORM_SUB, FORM_XOR, FORM_CMP, FORM_TEST,
  FORM_SHL, FORM_SHR, FORM_SAR, FORM_ROL, FORM_ROR, FORM_RCL, FORM_RCR,
  FORM_NOT, FORM_NEG, FORM_INC, FORM_DEC,
  FORM_MUL, FORM_IMUL, FORM_DIV, FORM_IDIV,
  FORM_BT, FORM_BTS, FORM_BTR, FORM_BTC,
  FORM_SHLD, FORM_SHRD,
  FORM_SAHF, FORM_POPF,
  FORM_COUNT
};
const char* form_name(Form f);

// What the engine promises for a flag the processor leaves undefined.
enum class Promise : uint8_t {
  kept,  // the flag keeps its value from before the instruction
  zero,
  one,
  rule,  // a formula of the engine's own (see expected_rule_flag)
};

// Flags the processor leaves undefined for `form` with masked count `count`
// (ignored by forms without one) at `width`; `promise`, when given, receives
// per flag bit what the engine does instead (indexed by bit number).
uint32_t undefined_flags(Form form, uint32_t count, int width, Promise* promise = nullptr);
// Flags the instruction writes (defined or not); the rest keep their value.
uint32_t written_flags(Form form, uint32_t count, int width);

// Compares the engine's EFLAGS with the processor's: equal on every flag
// the processor defines, and on each undefined one equal to what the engine
// promises (`before` for kept flags, `rule_word` for rule flags). Returns
// an empty text when all agree, else what differs.
std::string compare_flags(Form form, uint32_t count, int width, uint32_t before, uint32_t native,
                          uint32_t engine, uint32_t rule_word = 0);

// A small encoder for the forms the tests run. Registers are x86 numbers.
class Code {
 public:
  Code& byte(uint8_t b) { bytes_.push_back(b); return *this; }
  Code& bytes(std::initializer_list<uint8_t> bs) {
    bytes_.insert(bytes_.end(), bs);
    return *this;
  }
  Code& imm(uint32_t v, int width);
  Code& imm32(uint32_t v) { return imm(v, 4); }
  // opcode bytes, then ModRM with `reg` (or a digit) and an absolute address.
  Code& mem(std::initializer_list<uint8_t> opcode, int reg, uint32_t addr);
  Code& alu_rr(unsigned op, int width, int dst, int src);     // ADD..CMP, TEST
  Code& alu_ri(unsigned op, int width, int dst, uint32_t imm);
  Code& shift_cl(unsigned op, int width, int dst);           // SHL..RCR by CL
  Code& shift_imm(unsigned op, int width, int dst, uint8_t count);
  Code& shift_1(unsigned op, int width, int dst);            // the D0/D1 form
  Code& unary(unsigned op, int width, int dst);
  Code& muldiv(Form form, int width, int src);               // one-operand MUL IMUL DIV IDIV
  Code& imul_rr(int width, int dst, int src);
  Code& imul_rri(int width, int dst, int src, uint32_t imm, bool imm8);
  Code& setcc_mem(unsigned cond, uint32_t addr);
  Code& string(unsigned op, int width, unsigned rep);
  Code& bit_rr(unsigned op, int dst, int src);
  Code& bit_ri(unsigned op, int dst, uint8_t bit);
  Code& double_shift(bool left, int width, int dst, int src, int count);  // count < 0: by CL
  Code& append(const Code& other);
  const std::vector<uint8_t>& bytes() const { return bytes_; }
  const std::vector<uint8_t>& data() const { return bytes_; }
  size_t size() const { return bytes_.size(); }
  std::string hex() const;

 private:
  Code& size_prefix(int width);
  Code& modrm_reg(int digit_or_reg, int rm) { return byte(static_cast<uint8_t>(0xC0 | digit_or_reg << 3 | rm)); }
  std::vector<uint8_t> bytes_;
};

// Flag record holding a materialised EFLAGS word, as after POPF.
VexmFlags explicit_flags(uint32_t eflags);
// An engine CPU with the registers, flags and DF of a native input state.
VexmCpu engine_cpu(const n32::State& in);
// The engine CPU's registers and EFLAGS (DF included) as a native state, for messages.
n32::State engine_state(const VexmCpu& cpu);
// "EAX differs; ESI differs; " for every register the two disagree on.
std::string register_differences(const VexmCpu& cpu, const n32::State& native);
// "CF PF ZF" for a mask.
std::string flag_names(uint32_t mask);
uint32_t width_mask(int width);
uint32_t sign_bit(int width);

// Fixture: the native runner, a per-test random source and a mismatch
// budget so that one broken case does not print ten thousand lines.
class DiffTest : public ::testing::Test {
 protected:
  void SetUp() override;
  n32::State fresh_state() const;
  n32::Result run(const Code& code, const n32::State& in);
  // Engine view of the runner's user area, at the same addresses.
  VexmMem guest_memory() const;
  // Reports a mismatch with the bytes, both states and the seed; returns
  // false once the budget is spent so that loops can stop.
  bool mismatch(const Code& code, const n32::State& in, const n32::Result& native, const std::string& engine);
  bool budget_left() const { return mismatches_ < kMaxMismatches; }

  std::unique_ptr<n32::Runner> runner_;
  Rng rng_{0};

 private:
  static constexpr int kMaxMismatches = 8;
  int mismatches_ = 0;
};

}  // namespace vexm_diff
