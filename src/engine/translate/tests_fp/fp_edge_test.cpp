// Edge cases of floating-point code under the JIT engine: stack faults, zero
// divisors, faults in the middle of an x87 stretch, refused forms, EMMS
// followed by x87 code, and the partial SSE moves.
#include <cstring>

#include "fp_support.hpp"

namespace vexm_fp {
namespace {

constexpr uint16_t kSwFaultBits = VEXM_X87_SW_IE | VEXM_X87_SW_SF;

class FpEdgeTest : public FpTest {
 protected:
  void put_f32(uint32_t offset, float v) { std::memcpy(input_.data() + offset, &v, 4); }
  void put_f64(uint32_t offset, double v) { std::memcpy(input_.data() + offset, &v, 8); }

  VexmRunStatus run(const Code& code, FpState* out, VexmCpu* cpu = nullptr, uint16_t cw = 0x037F,
                    bool census = false) {
    std::string why;
    const VexmRunStatus st = run_engine(code, cw, {false, census}, out, cpu, &why);
    message_ = why;
    return st;
  }

  // Over the checked view and the identity-mapped one.
  void expect_native_equal(const Code& code, uint16_t cw = 0x037F) {
    FpState native;
    std::string why;
    ASSERT_TRUE(run_native(code, cw, &native, &why)) << why;
    const VexmMem views[] = {memory(), identity_memory()};
    for (const VexmMem& view : views) {
      SCOPED_TRACE(view.host_base ? "checked view" : "identity-mapped view");
      FpState engine;
      ASSERT_EQ(run_engine(code, cw, {}, &engine, nullptr, &why, &view), VEXM_RUN_INTERCEPTED) << why;
      EXPECT_EQ(differences(native, engine), "") << code.hex() << "\nnative " << describe(native) << "engine "
                                                 << describe(engine);
    }
  }

  static long double st(const VexmCpu& cpu, int i) {
    long double v = 0;
    EXPECT_TRUE(vexm_x87_get(&cpu.x87, i, &v));
    return v;
  }

  std::string message_;
};

TEST_F(FpEdgeTest, NinthPushTakesTheSlowPathWithTheStackFaultBits) {
  put_f32(0, 2.0f);
  for (int variant = 0; variant < 3; ++variant) {
    Code c;
    for (int k = 0; k < 8; ++k) c.bytes({0xD9, 0xE8});  // FLD1
    if (variant == 0) c.mem({0xD9}, 0, in_addr(0));     // FLD m32
    else if (variant == 1) c.bytes({0xD9, 0xEE});       // FLDZ
    else c.bytes({0xD9, 0xC3});                         // FLD ST(3)
    FpState s;
    VexmCpu cpu;
    ASSERT_EQ(run(c, &s, &cpu), VEXM_RUN_INTERCEPTED) << message_;
    SCOPED_TRACE(variant);
    EXPECT_EQ(s.status & kSwFaultBits, kSwFaultBits);
    EXPECT_EQ(s.valid, 0xFF);
    EXPECT_EQ(cpu.x87.top, 0);
    EXPECT_EQ(st(cpu, 0), 1.0L);
  }
}

// FLD, FLD, FADDP, FSTP m32: the values never leave the host stack, so the
// popped registers' slots are never written, at the host's control word and
// at another precision (loaded into the host unit for the run); with a
// census attached the arithmetic takes the exact routines, which work on
// the VexmCpu. All end as the processor does.
TEST_F(FpEdgeTest, AStretchStaysOnTheHostStackAtAnyControlWord) {
  put_f64(0, 1.0 / 3.0);
  put_f64(8, 2.0 / 7.0);
  Code c;
  c.mem({0xDD}, 0, in_addr(0)).mem({0xDD}, 0, in_addr(8)).bytes({0xDE, 0xC1}).mem({0xD9}, 3, out_addr(0));
  static const uint8_t kZero[10] = {};
  for (uint16_t cw : {uint16_t{0x037F}, uint16_t{0x007F}})
    for (bool census : {false, true}) {
      SCOPED_TRACE(cw);
      SCOPED_TRACE(census ? "census" : "no census");
      FpState s;
      VexmCpu cpu;
      ASSERT_EQ(run(c, &s, &cpu, cw, census), VEXM_RUN_INTERCEPTED) << message_;
      const bool untouched =
          std::memcmp(cpu.x87.regs[7], kZero, 10) == 0 && std::memcmp(cpu.x87.regs[6], kZero, 10) == 0;
      EXPECT_EQ(untouched, !census);
      EXPECT_EQ(vexm_x87_depth(&cpu.x87), 0);
      expect_native_equal(c, cw);
    }
  // Without the store the sum is written back when the block ends.
  Code sum;
  sum.mem({0xDD}, 0, in_addr(0)).mem({0xDD}, 0, in_addr(8)).bytes({0xDE, 0xC1});
  FpState s;
  VexmCpu cpu;
  ASSERT_EQ(run(sum, &s, &cpu), VEXM_RUN_INTERCEPTED) << message_;
  EXPECT_EQ(st(cpu, 0), static_cast<long double>(1.0 / 3.0) + static_cast<long double>(2.0 / 7.0));
  expect_native_equal(sum);
}

TEST_F(FpEdgeTest, FaultInsideAStretchLeavesTheStackComplete) {
  put_f32(0, 1.5f);
  put_f64(8, -2.25);
  Code c;
  c.mem({0xD9}, 0, in_addr(0)).mem({0xDD}, 0, in_addr(8)).bytes({0xD9, 0xE8});
  const uint32_t fault_eip = runner_->code_address() + static_cast<uint32_t>(c.size());
  VexmMem mem = memory();
  mem.size = n32::Runner::kCodeBytes + kInBytes + kOutBytes;
  c.mem({0xD9}, 0, mem.guest_base + mem.size + 0x100);  // FLD m32 past the window
  c.mem({0xDD}, 3, out_addr(0));
  FpState s;
  VexmCpu cpu;
  std::string why;
  ASSERT_EQ(run_engine(c, 0x037F, {}, &s, &cpu, &why, &mem), VEXM_RUN_MEMORY_FAULT) << why;
  EXPECT_EQ(cpu.eip, fault_eip);
  EXPECT_EQ(vexm_x87_depth(&cpu.x87), 3);
  EXPECT_EQ(st(cpu, 0), 1.0L);
  EXPECT_EQ(st(cpu, 1), -2.25L);
  EXPECT_EQ(st(cpu, 2), 1.5L);
  EXPECT_EQ(s.status & kSwFaultBits, 0);
}

// A loop whose block begins with an x87 run that leaves the stack as it
// found it comes back past the run's checks of the stack. From an empty
// stack every pass runs inline; from one the run cannot take (full for its
// push, or empty where it reads below it) a pass runs the exact routines and
// leaves the block, so that the next pass checks again; at another control
// word each pass loads it. A fault of the stack pushes or reads nothing,
// unlike the processor's: there the run through the run loop alone is what
// the loop must match.
TEST_F(FpEdgeTest, ALoopOverAnX87RunChecksTheStackOnceAndAgainAfterASlowPass) {
  put_f64(0, 1.25);
  struct Case {
    const char* name;
    int filled;  // FLD1 before the loop
    bool reads_below;  // FMUL ST(0), ST(2) after the push: ST(1) at the run's start must be valid
    bool like_the_processor;
  };
  const Case cases[] = {{"an empty stack", 0, false, true},
                        {"room for the push", 7, false, true},
                        {"a full stack", 8, false, false},
                        {"an empty register read each pass", 1, true, false}};
  // L: FLD m64 [out]; (FMUL ST(0), ST(2);) FADD m64 [in]; FSTP m64 [out]; dec ecx; jnz L -- after mov ecx, 6
  for (const Case& k : cases)
    for (uint16_t cw : {uint16_t{0x037F}, uint16_t{0x027F}}) {
      SCOPED_TRACE(std::string(k.name) + ", control word " + std::to_string(cw));
      Code c;
      for (int i = 0; i < k.filled; ++i) c.bytes({0xD9, 0xE8});
      c.bytes({0xB9, 6, 0, 0, 0});
      const size_t loop = c.size();
      c.mem({0xDD}, 0, out_addr(0));
      if (k.reads_below) c.bytes({0xD8, 0xCA});
      c.mem({0xDC}, 0, in_addr(0)).mem({0xDD}, 3, out_addr(0)).bytes({0x49, 0x75});
      c.bytes({static_cast<uint8_t>(loop - (c.size() + 1))});
      FpState expected, engine;
      std::string why;
      if (k.like_the_processor) ASSERT_TRUE(run_native(c, cw, &expected, &why)) << why;
      else ASSERT_EQ(run_engine(c, cw, {}, &expected, nullptr, &why), VEXM_RUN_INTERCEPTED) << why;
      for (bool identity : {false, true}) {
        ASSERT_EQ(run_engine(c, cw, {false, false, identity, true}, &engine, nullptr, &why), VEXM_RUN_INTERCEPTED)
            << why;
        EXPECT_EQ(differences(expected, engine), "") << c.hex() << "\nexpected " << describe(expected) << "engine "
                                                     << describe(engine);
      }
    }
}

TEST_F(FpEdgeTest, RefusedFormsAtABlockStartStopWithStatus2) {
  const Code refused[] = {
      Code().mem({0xDB}, 5, in_addr(0)),               // FLD m80
      Code().mem({0xDB}, 7, out_addr(0)),              // FSTP m80
      Code().bytes({0xDB, 0xF1}),                      // FCOMI
      Code().bytes({0xDA, 0xC1}),                      // FCMOVB
      Code().mem({0xDD}, 7, out_addr(0)),              // FNSTSW m16
      Code().bytes({0xD9, 0xF4}),                      // FXTRACT
      Code().bytes({0xDD, 0xC1}),                      // FFREE
      Code().bytes({0xDB, 0xE3}),                      // FNINIT
      Code().bytes({0xF3, 0x0F, 0x58, 0xC1}),          // ADDSS
      Code().bytes({0x0F, 0x6E, 0xC0}),                // MOVD mm0, eax
      Code().mem({0x0F, 0xAE}, 2, in_addr(0)),         // LDMXCSR
  };
  for (const Code& c : refused) {
    FpState s;
    EXPECT_EQ(run(c, &s), VEXM_RUN_UNSUPPORTED) << c.hex();
  }
}

TEST_F(FpEdgeTest, StoreFromAnEmptyTopWritesNothingAndDoesNotPop) {
  Code c;
  c.mem({0xDD}, 3, out_addr(0));  // FSTP m64
  FpState s;
  VexmCpu cpu;
  ASSERT_EQ(run(c, &s, &cpu), VEXM_RUN_INTERCEPTED) << message_;
  for (int k = 0; k < 8; ++k) EXPECT_EQ(s.memory[static_cast<size_t>(k)], 0xCC);
  EXPECT_EQ(cpu.x87.top, 0);
}

TEST_F(FpEdgeTest, ZeroDivisorsRaiseZeroDivideOnEveryPath) {
  put_f32(0, 0.0f);
  put_f64(8, 3.0);
  put_f32(16, 5.0f);
  const Code cases[] = {
      Code().mem({0xDD}, 0, in_addr(8)).mem({0xD8}, 6, in_addr(0)),   // 3 / 0 (FDIV m32)
      Code().bytes({0xD9, 0xEE}).mem({0xD8}, 7, in_addr(16)),          // 5 / ST(0)=0 (FDIVR m32)
      Code().bytes({0xD9, 0xEE}).mem({0xDA}, 7, in_addr(0x20)),        // FIDIVR m32 by ST(0)=0
      Code().bytes({0xD9, 0xEE, 0xD9, 0xE8, 0xD8, 0xF1}),              // FDIV ST(0), ST(1)=0
      Code().bytes({0xD9, 0xEE, 0xD9, 0xE8, 0xDE, 0xF1}),              // FDIVRP: ST(1) = 1 / ST(1)=0
  };
  std::memset(input_.data() + 0x20, 0, 4);
  input_[0x20] = 7;
  for (const Code& c : cases)
    for (bool census : {false, true}) {
      FpState s, native;
      std::string why;
      ASSERT_EQ(run(c, &s, nullptr, 0x037F, census), VEXM_RUN_INTERCEPTED) << message_;
      EXPECT_TRUE(s.status & VEXM_X87_SW_ZE) << c.hex() << (census ? " census" : "");
      ASSERT_TRUE(run_native(c, 0x037F, &native, &why)) << why;
      EXPECT_EQ(differences(native, s), "") << c.hex();
    }
}

TEST_F(FpEdgeTest, CompareStatusReadsBackThroughFnstswAx) {
  put_f32(0, 2.0f);
  Code c;
  c.bytes({0xD9, 0xE8}).mem({0xD8}, 2, in_addr(0)).bytes({0xDF, 0xE0});  // FLD1; FCOM m32 2.0; FNSTSW AX
  FpState s;
  ASSERT_EQ(run(c, &s), VEXM_RUN_INTERCEPTED) << message_;
  const uint32_t ah = (s.eax >> 8) & 0xFF;
  EXPECT_EQ(ah & 0x41, 0x01u);      // C0 set, C3 clear
  EXPECT_EQ((ah >> 3) & 7, 7u);     // TOP
  expect_native_equal(c);
  put_f32(0, __builtin_nanf(""));   // unordered: the slow path
  expect_native_equal(c);
}

TEST_F(FpEdgeTest, EmmsEmptiesTheStackForLaterX87CodeInTheBlock) {
  Code c;
  for (int k = 0; k < 8; ++k) c.bytes({0xD9, 0xE8});
  c.bytes({0x0F, 0x77, 0xD9, 0xEE, 0xD9, 0xE8, 0xDE, 0xC1});  // EMMS; FLDZ; FLD1; FADDP
  FpState s;
  ASSERT_EQ(run(c, &s), VEXM_RUN_INTERCEPTED) << message_;
  EXPECT_EQ(s.status & kSwFaultBits, 0);
  expect_native_equal(c);
}

TEST_F(FpEdgeTest, PartialSseMoves) {
  for (uint32_t k = 0; k < 0x80; ++k) input_[0x200 + k] = static_cast<uint8_t>(k + 1);
  Code c = load_xmm_prologue();
  c.mem({0x0F, 0x17}, 3, out_addr(0));        // MOVHPS m64, XMM3
  c.mem({0xF3, 0x0F, 0x10}, 1, in_addr(0x204));  // MOVSS XMM1, m32
  FpState s;
  ASSERT_EQ(run(c, &s), VEXM_RUN_INTERCEPTED) << message_;
  EXPECT_EQ(std::memcmp(s.memory.data(), input_.data() + 0x200 + 3 * 16 + 8, 8), 0);
  EXPECT_EQ(std::memcmp(s.xmm[1], input_.data() + 0x204, 4), 0);
  for (int k = 4; k < 16; ++k) EXPECT_EQ(s.xmm[1][k], 0);
  expect_native_equal(c);
}

// An XMM register changed in the host cache and then an x87 instruction:
// whichever path the x87 code takes, the register reaches the record.
TEST_F(FpEdgeTest, CachedXmmSurvivesX87CodeBetweenSseInstructions) {
  for (uint32_t k = 0; k < 0x80; ++k) input_[0x200 + k] = static_cast<uint8_t>(k * 7 + 1);
  put_f64(0, 1.25);
  for (uint16_t cw : {uint16_t{0x037F}, uint16_t{0x027F}}) {
    SCOPED_TRACE(cw);
    Code c = load_xmm_prologue();
    c.bytes({0x0F, 0x58, 0xC1});                                    // ADDPS XMM0, XMM1
    c.mem({0xDD}, 0, in_addr(0)).bytes({0xD9, 0xE8, 0xDE, 0xC1});  // FLD m64; FLD1; FADDP
    c.mem({0xDD}, 3, out_addr(0));                                  // FSTP m64
    c.bytes({0x0F, 0x59, 0xD0});                                    // MULPS XMM2, XMM0
    expect_native_equal(c, cw);
  }
}

// Integer flags set before an x87 run and read after it: the run's checks
// clobber the host flags, which must come back on the inline path, on the
// slow continuation (another control word) and after a guard leaves the run
// midway (a zero divisor).
TEST_F(FpEdgeTest, FlagsSurviveAnX87Run) {
  put_f64(0, 3.0);
  put_f64(8, 0.0);
  struct Case {
    const char* name;
    Code x87;
  };
  const Case cases[] = {
      {"inline", Code().mem({0xDD}, 0, in_addr(0)).bytes({0xD9, 0xE8, 0xDE, 0xC1}).mem({0xDD}, 3, out_addr(8))},
      {"zero divisor", Code().mem({0xDD}, 0, in_addr(0)).mem({0xDC}, 6, in_addr(8)).mem({0xDD}, 3, out_addr(8))},
  };
  for (const Case& k : cases)
    for (uint32_t a : {1u, 0x80000000u}) {
      SCOPED_TRACE(k.name);
      Code c;
      c.byte(0xB8).imm32(a).bytes({0x05}).imm32(0x80000000u);  // mov eax, a; add eax, 0x80000000
      c.append(k.x87);
      c.setcc_mem(2, out_addr(0)).setcc_mem(4, out_addr(1)).setcc_mem(0, out_addr(2)).setcc_mem(8, out_addr(3));
      c.bytes({0x15}).imm32(0);  // adc eax, 0
      for (uint16_t cw : {uint16_t{0x037F}, uint16_t{0x027F}}) expect_native_equal(c, cw);
    }
}

}  // namespace
}  // namespace vexm_fp
