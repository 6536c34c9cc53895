// Flags and conditions in translated code: where a condition finds the flags
// (in the host flags, in a word the block saved, or in a record from outside
// the block) and is counted as such, the dead-write analysis, the carry that
// INC and DEC keep, shifts that write nothing, and divide errors.
#include <gtest/gtest.h>

#include <initializer_list>

#include "guest_window.hpp"
#include "translate/translate_internal.h"
#include "vexmill/jit.h"
#include "vexmill_internal/chain.h"
#include "vexmill/semantics.h"

namespace {

using vexm_jit_test::Bytes;
using vexm_jit_test::CodeBuffer;

constexpr uint32_t kBase = 0x00400000;
constexpr uint32_t kSize = 0x00010000;

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

int boundary_at(uint32_t eip, void* user) { return eip == *static_cast<uint32_t*>(user); }

// Blocks end at the end of the code and, when given, before `split`.
struct Ends {
  uint32_t end, split;
};
int boundary_at_ends(uint32_t eip, void* user) {
  const Ends* e = static_cast<Ends*>(user);
  return eip == e->end || eip == e->split;
}

class Flags : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(code_.data()) << "no executable scratch memory";
    vexm_cpu_reset(&cpu_);
  }
  // Translates `code` at kBase, ending the block before `split` when given, and runs it once.
  int run(const Bytes& code, uint32_t split = 0) {
    EXPECT_TRUE(window_.place(kBase, code));
    Ends ends{kBase + static_cast<uint32_t>(code.size()), split};
    const VexmJitTranslateContext ctx{boundary_at_ends, &ends, nullptr, nullptr, nullptr, nullptr};
    const int status =
        vexm_jit_translate_bounded(&window_.mem, kBase, code_.data(), code_.size(), &ctx, &t_, err_, sizeof err_);
    EXPECT_EQ(status, 0) << err_;
    if (status != 0) return -1;
    return vexm_jit_enter(&t_, &cpu_);
  }
  void set(uint32_t eax, uint32_t ebx, uint32_t ecx = 0) {
    vexm_cpu_reset(&cpu_);
    cpu_.gpr[VEXM_EAX] = eax;
    cpu_.gpr[VEXM_EBX] = ebx;
    cpu_.gpr[VEXM_ECX] = ecx;
  }
  // Condition counters of the last translation: total, inline, static, uncovered, unrecorded.
  std::vector<uint32_t> counters() const {
    return {t_.cond_total, t_.cond_inline, t_.cond_static, t_.cond_uncovered, t_.cond_unrecorded};
  }

  vexm_jit_test::GuestWindow window_{kBase, kSize};
  CodeBuffer code_{1u << 16};
  VexmJitTranslation t_{};
  VexmCpu cpu_{};
  char err_[512] = "";
};

const Bytes kJb = {0x72, 0x10};  // taken: EIP = the Jcc's end + 16

using Counters = std::vector<uint32_t>;

TEST_F(Flags, CompareThenBranchIsAHostCompareWithoutARecordCheck) {
  struct Case {
    Bytes code;
    uint32_t eax, ebx;
    bool taken;
  };
  const Bytes cmp32 = {0x39, 0xD8}, cmp8 = {0x38, 0xD8}, jl = {0x7C, 0x10};
  const Case cases[] = {
      {cat({cmp32, kJb}), 1, 2, true},
      {cat({cmp32, kJb}), 2, 1, false},
      {cat({cmp32, kJb}), 5, 5, false},
      // At byte width: -128 < 1 with garbage above the byte.
      {cat({cmp8, jl}), 0xABCDEF80, 0x12345601, true},
      {cat({cmp8, jl}), 0xABCDEF01, 0x12345680, false},
      // A memory compare leaves moves between the host compare and the branch.
      {cat({{0x3B, 0x05, 0x00, 0x01, 0x40, 0x00}, kJb}), 1, 0, true},
  };
  ASSERT_TRUE(window_.place(kBase + 0x100, {0x02, 0x00, 0x00, 0x00}));
  for (const Case& c : cases) {
    set(c.eax, c.ebx);
    ASSERT_EQ(run(c.code), VEXM_EXIT_CONTINUE);
    const uint32_t end = kBase + static_cast<uint32_t>(c.code.size());
    EXPECT_EQ(cpu_.eip, c.taken ? end + 16 : end) << c.eax << " vs " << c.ebx;
    EXPECT_EQ(counters(), (Counters{1, 1, 1, 0, 0}));
  }
}

TEST_F(Flags, HowEachConditionIsLowered) {
  struct Case {
    const char* name;
    Bytes code;
    Counters want;  // total, in the host flags (inline and static), from a word the block saved, from outside
  };
  const Counters host = {1, 1, 1, 0, 0}, saved = {1, 0, 0, 1, 0}, outside = {1, 0, 0, 0, 1};
  const Case cases[] = {
      // A block starts with the flags in the host: the entry loads them from the record.
      {"Jcc at the block's start", kJb, host},
      {"SETC after ADC", {0x11, 0xD8, 0x0F, 0x92, 0xC1}, host},
      {"JB after INC", {0x40, 0x72, 0x10}, host},
      {"JO after SHL by 3", {0xC1, 0xE0, 0x03, 0x70, 0x10}, host},
      {"JB after SHL by CL", {0xD3, 0xE0, 0x72, 0x10}, host},
      {"JB after ROL by 1", {0xD1, 0xC0, 0x72, 0x10}, host},
      // Routines that write the record leave it in a form only a call can read.
      {"JB after MUL", {0xF7, 0xE3, 0x72, 0x10}, outside},
      {"JNZ after SAHF", {0x9E, 0x75, 0x10}, outside},
      // Routines that leave the record alone keep the word saved before the call.
      {"JB after CMP and CPUID", {0x39, 0xD8, 0x0F, 0xA2, 0x72, 0x10}, saved},
      {"SETB after CMP and RDTSC", {0x39, 0xD8, 0x0F, 0x31, 0x0F, 0x92, 0xC1}, saved},
      {"SETcc twice after CMP", {0x39, 0xD8, 0x0F, 0x92, 0xC1, 0x0F, 0x9F, 0xC5}, {2, 2, 2, 0, 0}},
      // SHL by 0 writes nothing: the CMP is still the producer.
      {"JB after CMP and SHL by 0", {0x39, 0xD8, 0xC1, 0xE0, 0x00, 0x72, 0x10}, host},
  };
  for (const Case& c : cases) {
    set(3, 5, 0x21);
    ASSERT_GE(run(c.code), 0) << c.name;
    EXPECT_EQ(counters(), c.want) << c.name;
  }
}

TEST_F(Flags, RecordCheckedAtRunTimeStillGivesTheCondition) {
  // cmp eax, ebx; cpuid; jb / cmp eax, ebx; rdtsc; setb cl
  const Bytes jb = {0x39, 0xD8, 0x0F, 0xA2, 0x72, 0x10};
  const Bytes setb = {0x39, 0xD8, 0x0F, 0x31, 0x0F, 0x92, 0xC1};
  for (const auto& [eax, ebx] : {std::pair<uint32_t, uint32_t>{1, 2}, {2, 1}, {7, 7}}) {
    set(eax, ebx);
    ASSERT_EQ(run(jb), VEXM_EXIT_CONTINUE);
    EXPECT_EQ(cpu_.eip, kBase + 6 + (eax < ebx ? 16 : 0));
    set(eax, ebx, 0xFFFF);
    ASSERT_EQ(run(setb), VEXM_EXIT_CONTINUE);
    EXPECT_EQ(cpu_.gpr[VEXM_ECX], eax < ebx ? 0xFF01u : 0xFF00u);
  }
}

TEST_F(Flags, TestThenOverflowIsAConstant) {
  const Bytes jo = {0x84, 0xC0, 0x70, 0x10}, jno = {0x84, 0xC0, 0x71, 0x10};
  for (uint32_t al : {0x00u, 0x7Fu, 0x80u, 0xFFu}) {
    set(al, 0);
    ASSERT_EQ(run(jo), VEXM_EXIT_CONTINUE);
    EXPECT_EQ(cpu_.eip, kBase + 4);
    EXPECT_EQ(counters(), (Counters{1, 1, 1, 0, 0}));
    set(al, 0);
    ASSERT_EQ(run(jno), VEXM_EXIT_CONTINUE);
    EXPECT_EQ(cpu_.eip, kBase + 4 + 16);
  }
}

TEST_F(Flags, ParityAfterAddIsThatOfTheLowResultByte) {
  const Bytes jp = {0x01, 0xD8, 0x7A, 0x10};  // add eax, ebx; jp
  set(0xFF, 0x04);  // 0x103: the low byte has two bits set
  ASSERT_EQ(run(jp), VEXM_EXIT_CONTINUE);
  EXPECT_EQ(cpu_.eip, kBase + 4 + 16);
  set(0x100, 0x01);  // 0x101: one bit in the low byte
  ASSERT_EQ(run(jp), VEXM_EXIT_CONTINUE);
  EXPECT_EQ(cpu_.eip, kBase + 4);
  EXPECT_EQ(counters(), (Counters{1, 1, 1, 0, 0}));
}

TEST_F(Flags, IncAndDecKeepTheCarry) {
  // add eax, ebx; inc ecx; jb: the ADD's carry stays in the host flags.
  const Bytes add_inc = {0x01, 0xD8, 0x41, 0x72, 0x10};
  for (const auto& [eax, carry] : {std::pair<uint32_t, bool>{0xFFFFFFFF, true}, {1, false}}) {
    set(eax, 1, 7);
    ASSERT_EQ(run(add_inc), VEXM_EXIT_CONTINUE);
    EXPECT_EQ(cpu_.gpr[VEXM_ECX], 8u);
    EXPECT_EQ(cpu_.eip, kBase + 5 + (carry ? 16 : 0));
    EXPECT_EQ(t_.carry_ins, 0u);
  }
  // Shifts by CL and by an immediate leave their carry for the DEC and INC after them.
  struct Case {
    const char* name;
    Bytes code;
    uint32_t eax, ecx;
    int carry;
  };
  const Case cases[] = {
      {"shl eax, cl (1); dec eax", {0xD3, 0xE0, 0x48}, 0x80000001, 1, 1},
      {"shl eax, cl (0); dec eax keeps the record's carry", {0xD3, 0xE0, 0x48}, 0x80000001, 0, 1},
      {"shl eax, 1; inc ecx", {0xD1, 0xE0, 0x41}, 0x80000000, 1, 1},
      {"shl eax, 1; inc ecx, no carry", {0xD1, 0xE0, 0x41}, 0x40000000, 1, 0},
  };
  for (const Case& c : cases) {
    set(c.eax, 0, c.ecx);
    vexm_flags_set_explicit(&cpu_.flags, VEXM_EFLAGS_CF);
    ASSERT_EQ(run(c.code), VEXM_EXIT_CONTINUE) << c.name;
    EXPECT_EQ(vexm_flag_cf(&cpu_.flags), c.carry) << c.name;
  }
}

TEST_F(Flags, IncAtABlocksStartTakesTheCarryFromWhateverRecordItFinds) {
  struct Case {
    const char* name;
    unsigned kind;
    uint32_t a, b, result;
    int width;
    uint8_t saved_carry;
  };
  const Case cases[] = {
      {"ADD with carry", VEXM_FLAGS_ADD, 0xFFFFFFFF, 2, 1, 4, 0},
      {"ADD without", VEXM_FLAGS_ADD, 1, 2, 3, 4, 1},
      {"SUB with borrow", VEXM_FLAGS_SUB, 1, 2, 0xFFFFFFFF, 4, 0},
      {"SUB without", VEXM_FLAGS_SUB, 2, 1, 1, 4, 1},
      {"byte ADD with carry", VEXM_FLAGS_ADD, 0xFF, 2, 1, 1, 0},
      {"INC keeping a carry", VEXM_FLAGS_INC, 4, 1, 5, 4, 1},
      {"DEC keeping none", VEXM_FLAGS_DEC, 4, 1, 3, 2, 0},
      {"LOGIC", VEXM_FLAGS_LOGIC, 4, 1, 5, 4, 1},
      {"SHR shifting a one out", VEXM_FLAGS_SHR, 3, 1, 1, 4, 0},
      {"EXPLICIT with the carry, DF and TF", VEXM_FLAGS_EXPLICIT, 0x501, 0, 0, 4, 0},
  };
  for (const Case& c : cases) {
    for (const Bytes& code : {Bytes{0x41}, Bytes{0xFF, 0x03}}) {  // inc ecx; inc dword [ebx]
      set(0, kBase + 0x200, 9);
      VexmFlags& f = cpu_.flags;
      f = VexmFlags{c.a, c.b, c.result, static_cast<uint8_t>(c.kind), static_cast<uint8_t>(c.width), c.saved_carry};
      const int want = vexm_flag_cf(&f);
      ASSERT_EQ(run(code), VEXM_EXIT_CONTINUE) << c.name;
      EXPECT_EQ(vexm_flag_cf(&f), want) << c.name;
      EXPECT_EQ(vexm_flag_zf(&f), 0) << c.name;
      EXPECT_EQ(t_.carry_ins, 0u) << c.name;  // the block's entry read the record
    }
  }
}

TEST_F(Flags, ShiftsByZeroWriteNothing) {
  VexmFlags before{};
  vexm_flags_set(&before, VEXM_FLAGS_SUB, 1, 2, 0xFFFFFFFF, 4);
  // shl eax, cl with CL = 32 (masked to 0); shl eax, 0; rol eax, cl with CL = 0.
  for (const Bytes& code : {Bytes{0xD3, 0xE0}, Bytes{0xC1, 0xE0, 0x00}, Bytes{0xD3, 0xC0}}) {
    set(0x12345678, 0, code[1] == 0xC0 ? 0 : 32);
    cpu_.flags = before;
    ASSERT_EQ(run(code), VEXM_EXIT_CONTINUE);
    EXPECT_EQ(cpu_.gpr[VEXM_EAX], 0x12345678u);
    EXPECT_EQ(vexm_eflags(&cpu_.flags), vexm_eflags(&before));
  }
}

TEST_F(Flags, SarOfAByteKeepsItsSign) {
  set(0x12345681, 0);
  ASSERT_EQ(run({0xD0, 0xF8}), VEXM_EXIT_CONTINUE);  // sar al, 1
  EXPECT_EQ(cpu_.gpr[VEXM_EAX], 0x123456C0u);
  EXPECT_EQ(vexm_flag_cf(&cpu_.flags), 1);
  EXPECT_EQ(vexm_flag_sf(&cpu_.flags), 1);
  EXPECT_EQ(vexm_flag_zf(&cpu_.flags), 0);
  EXPECT_EQ(vexm_flag_of(&cpu_.flags), 0);
}

TEST_F(Flags, ABlockEndingAfterADeadWriteCandidateStoresIt) {
  const Bytes code = {0x83, 0xC0, 0x01, 0x39, 0xD1};  // add eax, 1; cmp ecx, edx
  set(0xFFFFFFFF, 0, 5);
  cpu_.gpr[VEXM_EDX] = 5;
  ASSERT_EQ(run(code, kBase + 3), VEXM_EXIT_CONTINUE);
  EXPECT_EQ(t_.instructions, 1u);
  EXPECT_EQ(vexm_flag_cf(&cpu_.flags), 1);
  EXPECT_EQ(vexm_flag_zf(&cpu_.flags), 1);
  set(0xFFFFFFFF, 0, 5);
  cpu_.gpr[VEXM_EDX] = 5;
  ASSERT_EQ(run(code), VEXM_EXIT_CONTINUE);
  EXPECT_EQ(t_.instructions, 2u);
  EXPECT_EQ(cpu_.gpr[VEXM_EAX], 0u);
  EXPECT_EQ(vexm_flag_cf(&cpu_.flags), 0);
  EXPECT_EQ(vexm_flag_zf(&cpu_.flags), 1);
}

TEST_F(Flags, DivideErrorsLeaveEaxAndEdxAlone) {
  struct Case {
    const char* name;
    Bytes code;
    uint32_t eax, edx, ecx;
  };
  const Case cases[] = {
      {"DIV by 0", {0xF7, 0xF1}, 5, 0, 0},
      {"DIV with EDX = ECX", {0xF7, 0xF1}, 0, 7, 7},
      {"DIV with EDX above ECX", {0xF7, 0xF1}, 0, 9, 7},
      {"IDIV by 0", {0xF7, 0xF9}, 5, 0, 0},
      {"IDIV of -2^63 by -1", {0xF7, 0xF9}, 0, 0x80000000, 0xFFFFFFFF},
      {"IDIV whose quotient passes 2^31", {0xF7, 0xF9}, 0, 1, 1},
  };
  for (const Case& c : cases) {
    const Bytes code = cat({{0x90}, c.code});
    set(c.eax, 0, c.ecx);
    cpu_.gpr[VEXM_EDX] = c.edx;
    EXPECT_EQ(run(code), VEXM_EXIT_DIVIDE_ERROR) << c.name;
    EXPECT_EQ(cpu_.eip, kBase + 1) << c.name;
    EXPECT_EQ(cpu_.gpr[VEXM_EAX], c.eax) << c.name;
    EXPECT_EQ(cpu_.gpr[VEXM_EDX], c.edx) << c.name;
  }
  // Through the run loop: status 5 at the DIV.
  char err[256] = "";
  VexmJitEngine* e = vexm_jit_engine_create(&window_.mem, 1u << 16, 16, err, sizeof err);
  ASSERT_NE(e, nullptr) << err;
  ASSERT_TRUE(window_.place(kBase, {0x90, 0xF7, 0xF1}));
  set(5, 0, 0);
  cpu_.eip = kBase;
  EXPECT_EQ(vexm_jit_engine_run(e, &cpu_, nullptr, 10, err, sizeof err), VEXM_RUN_DIVIDE_ERROR);
  EXPECT_EQ(cpu_.eip, kBase + 1);
  EXPECT_EQ(cpu_.gpr[VEXM_EAX], 5u);
  EXPECT_EQ(cpu_.gpr[VEXM_EDX], 0u);
  vexm_jit_engine_destroy(e);
}

// The dead-write analysis on its own, for the ADD EAX, 1 at kBase.
class DeadWrites : public ::testing::Test {
 protected:
  bool dead(const Bytes& after, unsigned index = 0, size_t capacity = 1u << 16) {
    window_.bytes.assign(kSize, 0xFF);  // undecodable past the bytes placed
    EXPECT_TRUE(window_.place(kBase, cat({{0x83, 0xC0, 0x01}, after})));
    const vexmill::jit::FlagAnalysis a{&window_.mem, kBase, boundary_at, &boundary_, index, VEXM_JIT_BLOCK_LIMIT,
                                       kEmitted, capacity, vexmill::jit::can_emit};
    return vexmill::jit::vexm_jit_flag_write_is_dead(a, kBase + 3);
  }
  static constexpr size_t kEmitted = 200;
  vexm_jit_test::GuestWindow window_{kBase, kSize};
  uint32_t boundary_ = 0;
};

TEST_F(DeadWrites, WhatOverwritesTheFlagsAndWhatDoesNot) {
  const Bytes cmp = {0x39, 0xD1};
  struct Case {
    const char* name;
    Bytes after;
    bool dead;
  };
  const Case cases[] = {
      {"CMP ECX, EDX", cmp, true},
      {"TEST AL, 1", {0xA8, 0x01}, true},
      {"XOR ESI, 5", {0x83, 0xF6, 0x05}, true},
      {"CMP ECX, [EBX]", {0x3B, 0x0B}, false},
      {"ADD [EBX], ECX", {0x01, 0x0B}, false},
      {"ADC EAX, EBX", {0x11, 0xD8}, false},
      {"SHL EAX, 1", {0xD1, 0xE0}, true},
      {"SHL EAX, 32", {0xC1, 0xE0, 0x20}, false},
      {"SHL EAX, CL", {0xD3, 0xE0}, false},
      {"ROL EAX, 1", {0xD1, 0xC0}, false},
      {"NEG EAX", {0xF7, 0xD8}, true},
      {"NEG [EBX]", {0xF7, 0x1B}, false},
      {"INC EAX", {0x40}, false},
      {"JZ", {0x74, 0x00}, false},
      {"SETZ AL", {0x0F, 0x94, 0xC0}, false},
      {"NOT; MOV reg, reg; MOV reg, imm; LEA; then CMP",
       cat({{0xF7, 0xD0}, {0x89, 0xC8}, {0xB9, 1, 2, 3, 4}, {0x8D, 0x43, 0x04}, cmp}), true},
      {"MOV from memory, then CMP", cat({{0x8B, 0x03}, cmp}), false},
      {"NOT of memory, then CMP", cat({{0xF7, 0x13}, cmp}), false},
      {"seven NOPs, then CMP", cat({Bytes(7, 0x90), cmp}), true},
      {"eight NOPs, then CMP", cat({Bytes(8, 0x90), cmp}), false},
      {"CMOVZ (no emitter)", {0x0F, 0x44, 0xC1}, false},
      {"undecodable bytes", {0xFF, 0xFF}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(dead(c.after), c.dead) << c.name;
}

TEST_F(DeadWrites, TheBlockMustStillHoldTheOverwriter) {
  const Bytes cmp = {0x39, 0xD1};
  // The instruction limit: the CMP is the 63rd instruction at most.
  EXPECT_TRUE(dead(cmp, VEXM_JIT_BLOCK_LIMIT - 2));
  EXPECT_FALSE(dead(cmp, VEXM_JIT_BLOCK_LIMIT - 1));
  // Room for the CMP: the tail reserve and one worst-case instruction per step.
  const size_t room = kEmitted + vexmill::jit::kTailReserve + vexmill::jit::kInsnWorstCase;
  EXPECT_TRUE(dead(cmp, 0, room));
  EXPECT_FALSE(dead(cmp, 0, room - 1));
  EXPECT_TRUE(dead(cat({{0x90}, cmp}), 0, room + vexmill::jit::kInsnWorstCase));
  EXPECT_FALSE(dead(cat({{0x90}, cmp}), 0, room + vexmill::jit::kInsnWorstCase - 1));
  // An interception point ends the block before the CMP.
  boundary_ = kBase + 3;
  EXPECT_FALSE(dead(cmp));
  boundary_ = kBase + 4;  // past the CMP's start: no effect
  EXPECT_TRUE(dead(cmp));
}

}  // namespace
