/*
 * Checks the CPU-state helpers: reset, register access at each width, stack pushes and pops, flag
 * transfers, LOOP, CPUID, the time-stamp counter and double shifts. Before each test the fixture
 * resets the CPU and places a zeroed 4 KiB buffer at guest 0x10000 as a flat window, which only
 * the push and pop test uses. Tests set registers directly, call one helper, then compare
 * registers, flags and return values. Misuse that ends the process is left to the death tests at
 * the end.
 */
#include <gtest/gtest.h>

#include <vector>

#include "vexmill/cpu.h"
#include "vexmill/mem.h"
#include "vexmill/semantics.h"

namespace {

class CpuTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vexm_cpu_reset(&cpu);
    memory.assign(0x1000, 0);
    // host_base points into the vector, so memory must not be resized after this. Guest address
    // 0x10000 + n is memory[n].
    mem.host_base = memory.data();
    mem.guest_base = 0x10000;
    mem.size = (uint32_t)memory.size();
  }
  VexmCpu cpu;
  std::vector<uint8_t> memory;
  VexmMem mem{};
};

TEST_F(CpuTest, ResetClearsEverythingAndEmptiesTheX87Stack) {
  cpu.gpr[VEXM_EAX] = 5;
  cpu.eip = 0x401000;
  cpu.df = 1;
  cpu.tsc = 99;
  cpu.x87.top = 3;
  vexm_cpu_reset(&cpu);
  EXPECT_EQ(cpu.gpr[VEXM_EAX], 0u);
  EXPECT_EQ(cpu.eip, 0u);
  EXPECT_EQ(cpu.df, 0);
  EXPECT_EQ(cpu.tsc, 0u);
  EXPECT_EQ(cpu.flags.kind, VEXM_FLAGS_NONE);
  EXPECT_EQ(cpu.x87.control, 0x037F);
  EXPECT_EQ(cpu.x87.top, 0);
  for (uint8_t tag : cpu.x87.tags) EXPECT_EQ(tag, VEXM_X87_TAG_EMPTY);
  vexm_cpu_reset(nullptr);  // ignored
}

TEST_F(CpuTest, ByteRegistersAndPartialWrites) {
  cpu.gpr[VEXM_EAX] = 0x12345678;
  // At width 1, indexes 4 to 7 pick bits 8 to 15 of registers 0 to 3, so only the 0x56 byte
  // changes.
  vexm_reg_write(&cpu, 4, 1, 0xAB);  // AH
  EXPECT_EQ(cpu.gpr[VEXM_EAX], 0x1234AB78u);
  vexm_reg_write(&cpu, 0, 2, 0xFFFF1111);  // AX
  EXPECT_EQ(cpu.gpr[VEXM_EAX], 0x12341111u);
  cpu.gpr[VEXM_EBX] = 0xA1B2C3D4;
  EXPECT_EQ(vexm_reg_read(&cpu, 7, 1), 0xC3u);  // BH
  EXPECT_EQ(vexm_reg_read(&cpu, 3, 1), 0xD4u);  // BL
  EXPECT_EQ(vexm_reg_read(&cpu, 3, 2), 0xC3D4u);
  // An index past the last register, or a null CPU, reads as 0, whereas a bad width is fatal.
  EXPECT_EQ(vexm_reg_read(&cpu, 8, 4), 0u);
  EXPECT_EQ(vexm_reg_read(nullptr, 0, 4), 0u);
  vexm_reg_write(&cpu, -1, 4, 1);  // refused, nothing changes
  int shift = -1;
  EXPECT_EQ(vexm_byte_reg(6, &shift), 2);
  EXPECT_EQ(shift, 8);
  EXPECT_EQ(vexm_byte_reg(9, &shift), -1);
  EXPECT_STREQ(vexm_reg_name(4, 1), "AH");
  EXPECT_STREQ(vexm_reg_name(4, 2), "SP");
  EXPECT_STREQ(vexm_reg_name(7, 4), "EDI");
  EXPECT_STREQ(vexm_reg_name(0, 3), "?");
  EXPECT_STREQ(vexm_reg_name(8, 4), "?");
}

TEST_F(CpuTest, PushPopThroughTheMemoryView) {
  cpu.gpr[VEXM_ESP] = 0x10100;
  ASSERT_TRUE(vexm_push32(&cpu, &mem, 0xCAFEBABE));
  EXPECT_EQ(cpu.gpr[VEXM_ESP], 0x100FCu);
  // The push stores at 0x10100 - 4 = 0x100FC, lowest byte first, so offset 0xFC holds 0xBE.
  EXPECT_EQ(memory[0xFC], 0xBE);
  uint32_t v = 0;
  ASSERT_TRUE(vexm_pop32(&cpu, &mem, &v));
  EXPECT_EQ(v, 0xCAFEBABEu);
  EXPECT_EQ(cpu.gpr[VEXM_ESP], 0x10100u);
  // Below the window: both refuse and ESP stays.
  cpu.gpr[VEXM_ESP] = 0x10002;
  // 0x10002 - 4 is 0xFFFE, just under the window.
  EXPECT_FALSE(vexm_push32(&cpu, &mem, 1));
  EXPECT_EQ(cpu.gpr[VEXM_ESP], 0x10002u);
  cpu.gpr[VEXM_ESP] = 0x10FFE;
  // Only two bytes remain from 0x10FFE to the window's end at 0x11000, so a four-byte pop cannot
  // be served.
  EXPECT_FALSE(vexm_pop32(&cpu, &mem, &v));
  EXPECT_EQ(cpu.gpr[VEXM_ESP], 0x10FFEu);
  EXPECT_FALSE(vexm_push32(nullptr, &mem, 1));
}

TEST_F(CpuTest, LahfSahfRoundTripKeepsOverflow) {
  vexm_flags_set_explicit(&cpu.flags, 0x202 | 0x800 | 0x80 | 0x04 | 0x01);
  const uint32_t before = vexm_eflags(&cpu.flags);
  vexm_cpu_lahf(&cpu);
  // 0x80, 0x04 and 0x01 come from the flags; the remaining 0x02 is the fixed bit 1.
  EXPECT_EQ((cpu.gpr[VEXM_EAX] >> 8) & 0xFF, 0x87u);
  vexm_cpu_sahf(&cpu);
  EXPECT_EQ(vexm_eflags(&cpu.flags), before);
  // SAHF of zero clears the low flags but leaves OF.
  cpu.gpr[VEXM_EAX] = 0;
  vexm_cpu_sahf(&cpu);
  EXPECT_EQ(vexm_eflags(&cpu.flags), 0x202u | 0x800u);
}

TEST_F(CpuTest, PushfPopfWordCarriesDirection) {
  vexm_cpu_set_eflags(&cpu, 0x0CD5);  // arithmetic bits and DF
  EXPECT_EQ(cpu.df, 1);
  // DF (0x400) is held in cpu.df, apart from the flag record, and is merged back in here together
  // with the fixed bits 0x202.
  EXPECT_EQ(vexm_cpu_eflags(&cpu), 0x0CD5u | 0x202u);
  vexm_cpu_set_eflags(&cpu, 0);
  EXPECT_EQ(cpu.df, 0);
  EXPECT_EQ(vexm_cpu_eflags(&cpu), 0x202u);
}

TEST_F(CpuTest, Loop) {
  // The counter drops before it is tested, so ECX 0 wraps and the loop is taken. With address size
  // 16 only CX counts: 0x00050001 becomes 0x00050000 and the loop ends although ECX is nonzero. A
  // cond of 1 also needs ZF set, -1 needs it clear, and 0 ignores it.
  struct Case {
    uint32_t ecx;
    int address_size, cond, zf;
    uint32_t ecx_after;
    int taken;
  } cases[] = {
      {1, 32, 0, 0, 0, 0},
      {0, 32, 0, 0, 0xFFFFFFFF, 1},
      {0x00010000, 16, 0, 0, 0x0001FFFF, 1},
      {0x00050001, 16, 0, 0, 0x00050000, 0},
      {5, 32, 1, 1, 4, 1},   // LOOPE with ZF
      {5, 32, 1, 0, 4, 0},   // LOOPE without
      {5, 32, -1, 0, 4, 1},  // LOOPNE without ZF
      {5, 32, -1, 1, 4, 0},
  };
  for (const Case& c : cases) {
    vexm_flags_set_explicit(&cpu.flags, c.zf ? 0x40 : 0);
    cpu.gpr[VEXM_ECX] = c.ecx;
    EXPECT_EQ(vexm_cpu_loop(&cpu, c.address_size, c.cond), c.taken) << c.ecx << " " << c.cond;
    EXPECT_EQ(cpu.gpr[VEXM_ECX], c.ecx_after);
  }
}

TEST_F(CpuTest, CpuidRdtscAndDoubleShift) {
  cpu.gpr[VEXM_EAX] = 0;
  vexm_cpu_cpuid(&cpu);
  char vendor[13] = {};
  // CPUID returns the vendor text in the order EBX, EDX, ECX.
  memcpy(vendor, &cpu.gpr[VEXM_EBX], 4);
  memcpy(vendor + 4, &cpu.gpr[VEXM_EDX], 4);
  memcpy(vendor + 8, &cpu.gpr[VEXM_ECX], 4);
  EXPECT_STREQ(vendor, "vexmill CPU ");
  EXPECT_EQ(cpu.gpr[VEXM_EAX], 1u);

  vexm_cpu_rdtsc(&cpu);
  EXPECT_EQ(cpu.gpr[VEXM_EAX], 1000u);
  // 0xFFFFFFFF + 1000 is 0x1000003E7, so the carry must reach EDX and leave 999 in EAX.
  cpu.tsc = 0xFFFFFFFFull;
  vexm_cpu_rdtsc(&cpu);
  EXPECT_EQ(cpu.gpr[VEXM_EDX], 1u);
  EXPECT_EQ(cpu.gpr[VEXM_EAX], 999u);

  uint32_t dst = 0x80000001;
  // A left shift: 0x80000001 << 4 leaves 0x10, and the top four bits of the second operand fill in
  // 0xF.
  vexm_cpu_double_shift32(&cpu, &dst, 0xF0000000, 4, 1);
  EXPECT_EQ(dst, 0x0000001Fu);
  EXPECT_EQ(vexm_flag_cf(&cpu.flags), 0);  // bit 28 of the old value
  const VexmFlags before = cpu.flags;
  vexm_cpu_double_shift32(&cpu, &dst, 0, 32, 0);  // count 0 after masking
  EXPECT_EQ(dst, 0x0000001Fu);
  // Comparing the raw record shows that a zero count leaves the stored flags alone, not just the
  // flag values read from them.
  EXPECT_EQ(memcmp(&before, &cpu.flags, sizeof before), 0);
}

TEST_F(CpuTest, ContractViolationsAreFatal) {
  // Each death statement runs in a child process, so the abort does not end the test run.
  EXPECT_DEATH(vexm_reg_read(&cpu, 0, 3), "vexm_reg_read: width 3 is not 1, 2 or 4");
  EXPECT_DEATH(vexm_reg_write(&cpu, 0, 8, 0), "vexm_reg_write: width 8 is not 1, 2 or 4");
  EXPECT_DEATH(vexm_cpu_loop(&cpu, 8, 0), "vexm_cpu_loop: address size 8 is not 16 or 32");
}

}  // namespace
