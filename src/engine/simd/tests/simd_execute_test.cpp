// The executor's operand handling: moves, widths, memory through the view,
// segment bases, faults and the statuses for what it does not run.
#include <gtest/gtest.h>

#include "simd_support.h"
#include "vexmill/names.h"
#include "vexmill/x87_ops.h"

using namespace simdtest;

namespace {

// Guest address of ram[0]; an offset used with EBX is therefore also an index into ram.
constexpr uint32_t kBase = 0x10000;

// Two pages of guest memory: the first read-write, the second read-only.
class SimdExecute : public ::testing::Test {
 protected:
  // The fill i * 7 + 1, cut to a byte, gives neighbouring bytes different values, and a test can
  // recompute it to show that a byte was not touched. A page shift of 12 means 4 KiB pages, so
  // perms[0] covers offsets 0 to 0xFFF and perms[1] covers 0x1000 to 0x1FFF.
  void SetUp() override {
    vexm_cpu_reset(&cpu);
    for (uint32_t i = 0; i < sizeof ram; i++) ram[i] = (uint8_t)(i * 7 + 1);
    mem.host_base = ram;
    mem.guest_base = kBase;
    mem.size = sizeof ram;
    mem.page_perms = perms;
    mem.page_shift = 12;
    cpu.gpr[VEXM_EBX] = kBase;
  }

  // Passes the fixture's fault variable, so a refused access leaves its guest address there for
  // the test to check.
  int run(const VexmInsn& in) { return vexm_simd_execute(&cpu, &mem, &in, &fault); }
  uint64_t mm(int r) {
    uint64_t v;
    vexm_x87_mmx_read(&cpu.x87, r, &v);
    return v;
  }
  // lo fills bytes 0-7, holding float lanes 0 and 1, and hi fills bytes 8-15. xmm_half reads them
  // back as half 0 and half 1.
  void set_xmm(int r, uint64_t lo, uint64_t hi) {
    memcpy(cpu.xmm[r], &lo, 8);
    memcpy(cpu.xmm[r] + 8, &hi, 8);
  }
  uint64_t xmm_half(int r, int half) {
    uint64_t v;
    memcpy(&v, cpu.xmm[r] + 8 * half, 8);
    return v;
  }

  // gtest builds a new fixture object for each test, so registers, RAM and fault do not carry over
  // between tests.
  VexmCpu cpu;
  VexmMem mem = {};
  uint8_t ram[0x2000];
  uint8_t perms[2] = {VEXM_ACCESS_RW, VEXM_ACCESS_READ};
  uint32_t fault = 0;
};

TEST_F(SimdExecute, MovqAndMovdZeroExtend) {
  set_xmm(2, 0x1111111111111111ull, 0x2222222222222222ull);
  vexm_x87_mmx_write(&cpu.x87, 4, 0xAABBCCDDEEFF0011ull);
  // Writing MM4 has marked the tags valid. Emptying them here lets the depth check below show that
  // MOVQ reading MM4 does not mark them again.
  vexm_x87_emms(&cpu.x87);
  ASSERT_EQ(run(insn(VEXM_SIMD_MOVQ, {xmm(2), mmx(4)})), VEXM_SIMD_OK);
  EXPECT_EQ(xmm_half(2, 0), 0xAABBCCDDEEFF0011ull);
  EXPECT_EQ(xmm_half(2, 1), 0u);
  EXPECT_EQ(vexm_x87_depth(&cpu.x87), 0);  // reading MMX leaves the tags alone

  // Bit 31 is set, so sign extension instead of zero extension would show up in the upper 32 bits
  // of the destination.
  cpu.gpr[VEXM_ESI] = 0x89ABCDEF;
  ASSERT_EQ(run(insn(VEXM_SIMD_MOVD, {mmx(1), gpr(VEXM_ESI)})), VEXM_SIMD_OK);
  EXPECT_EQ(mm(1), 0x89ABCDEFull);
  EXPECT_EQ(vexm_x87_depth(&cpu.x87), 8);  // an MMX write makes every tag valid
  ASSERT_EQ(run(insn(VEXM_SIMD_MOVD, {xmm(2), gpr(VEXM_ESI)})), VEXM_SIMD_OK);
  EXPECT_EQ(xmm_half(2, 0), 0x89ABCDEFull);
  EXPECT_EQ(xmm_half(2, 1), 0u);
  set_xmm(3, 0x0102030405060708ull, 0);
  ASSERT_EQ(run(insn(VEXM_SIMD_MOVD, {gpr(VEXM_EDI), xmm(3)})), VEXM_SIMD_OK);
  EXPECT_EQ(cpu.gpr[VEXM_EDI], 0x05060708u);
  ASSERT_EQ(run(insn(VEXM_SIMD_MOVQ, {memop(VEXM_EBX, 0x10, 8), xmm(3)})), VEXM_SIMD_OK);
  uint64_t stored;
  memcpy(&stored, ram + 0x10, 8);
  EXPECT_EQ(stored, 0x0102030405060708ull);
  EXPECT_EQ(ram[0x18], (uint8_t)(0x18 * 7 + 1));  // nothing beyond 8 bytes
}

TEST_F(SimdExecute, FullWidthMovesAndHalves) {
  // The offset 0x21 is odd on purpose, to give a 16-byte load from an unaligned address.
  ASSERT_EQ(run(insn(VEXM_SIMD_MOV_FULL, {xmm(0), memop(VEXM_EBX, 0x21, 16)})), VEXM_SIMD_OK);
  EXPECT_EQ(memcmp(cpu.xmm[0], ram + 0x21, 16), 0);  // alignment is not checked
  ASSERT_EQ(run(insn(VEXM_SIMD_MOV_FULL, {mmx(0), memop(VEXM_EBX, 0x40, 8)})), VEXM_SIMD_OK);
  // Compares the raw register slot: the MMX value occupies its first 8 bytes.
  EXPECT_EQ(memcmp(&cpu.x87.regs[0], ram + 0x40, 8), 0);

  // MOVHPS m64, XMM3 stores bytes 8-15.
  set_xmm(3, 0x1111111111111111ull, 0x3333333333333333ull);
  ASSERT_EQ(run(insn(VEXM_SIMD_MOVHPS, {memop(VEXM_EBX, 0x100, 8), xmm(3)})), VEXM_SIMD_OK);
  uint64_t v;
  memcpy(&v, ram + 0x100, 8);
  EXPECT_EQ(v, 0x3333333333333333ull);
  // MOVLPS/MOVHPS loads replace one half and keep the other.
  set_xmm(4, 0xAAAAAAAAAAAAAAAAull, 0xBBBBBBBBBBBBBBBBull);
  ASSERT_EQ(run(insn(VEXM_SIMD_MOVLPS, {xmm(4), memop(VEXM_EBX, 0x100, 8)})), VEXM_SIMD_OK);
  EXPECT_EQ(xmm_half(4, 0), 0x3333333333333333ull);
  EXPECT_EQ(xmm_half(4, 1), 0xBBBBBBBBBBBBBBBBull);
  ASSERT_EQ(run(insn(VEXM_SIMD_MOVHPS, {xmm(4), memop(VEXM_EBX, 0x100, 8)})), VEXM_SIMD_OK);
  EXPECT_EQ(xmm_half(4, 1), 0x3333333333333333ull);
  ASSERT_EQ(run(insn(VEXM_SIMD_MOVLPS, {memop(VEXM_EBX, 0x108, 8), xmm(3)})), VEXM_SIMD_OK);
  memcpy(&v, ram + 0x108, 8);
  EXPECT_EQ(v, 0x1111111111111111ull);

  // MOVHLPS and MOVLHPS: registers only.
  set_xmm(5, 1, 2);
  // With 1,2 in XMM5 and 3,4 in XMM6, MOVHLPS copies the source's high half, 4, to the low half
  // and keeps 2. MOVLHPS then copies the source's low half, 3, to the high half.
  set_xmm(6, 3, 4);
  ASSERT_EQ(run(insn(VEXM_SIMD_MOVHLPS, {xmm(5), xmm(6)})), VEXM_SIMD_OK);
  EXPECT_EQ(xmm_half(5, 0), 4u);
  EXPECT_EQ(xmm_half(5, 1), 2u);
  ASSERT_EQ(run(insn(VEXM_SIMD_MOVLHPS, {xmm(5), xmm(6)})), VEXM_SIMD_OK);
  EXPECT_EQ(xmm_half(5, 1), 3u);
  EXPECT_EQ(run(insn(VEXM_SIMD_MOVHLPS, {xmm(5), memop(VEXM_EBX, 0, 8)})),
            VEXM_SIMD_NOT_IMPLEMENTED);
}

TEST_F(SimdExecute, MovssForms) {
  // All ones beforehand, so the clearing of lanes 1-3 by the memory form is visible. The register
  // form further down merges instead and keeps them.
  set_xmm(1, 0xFFFFFFFFFFFFFFFFull, 0xFFFFFFFFFFFFFFFFull);
  uint32_t f = 0x3F800000;
  memcpy(ram + 0x200, &f, 4);
  ASSERT_EQ(run(insn(VEXM_SIMD_MOVSS, {xmm(1), memop(VEXM_EBX, 0x200, 4)})), VEXM_SIMD_OK);
  EXPECT_EQ(xmm_half(1, 0), 0x3F800000ull);  // lanes 1-3 cleared
  EXPECT_EQ(xmm_half(1, 1), 0u);
  set_xmm(2, 0x4444444455555555ull, 0x6666666677777777ull);
  ASSERT_EQ(run(insn(VEXM_SIMD_MOVSS, {xmm(2), xmm(1)})), VEXM_SIMD_OK);
  EXPECT_EQ(xmm_half(2, 0), 0x444444443F800000ull);  // only lane 0 replaced
  EXPECT_EQ(xmm_half(2, 1), 0x6666666677777777ull);
  ASSERT_EQ(run(insn(VEXM_SIMD_MOVSS, {memop(VEXM_EBX, 0x300, 4), xmm(2)})), VEXM_SIMD_OK);
  uint32_t w;
  memcpy(&w, ram + 0x300, 4);
  EXPECT_EQ(w, 0x3F800000u);
  EXPECT_EQ(ram[0x304], (uint8_t)(0x304 * 7 + 1));
}

TEST_F(SimdExecute, MasksWordsAndScalarMemoryOperands) {
  // From lane 0 up, the sign bits are 0, 1, 0, 1, which gives the mask 0b1010. Lanes 0 and 2 hold
  // nonzero positive values, so a test for nonzero would fail.
  set_xmm(0, 0x80000000'00000001ull, 0xFFFFFFFF'7FFFFFFFull);
  ASSERT_EQ(run(insn(VEXM_SIMD_MOVMSKPS, {gpr(VEXM_EAX), xmm(0)})), VEXM_SIMD_OK);
  EXPECT_EQ(cpu.gpr[VEXM_EAX], 0b1010u);
  // The bytes from the top are 80 FF 00 7F 01 80 00 00. Those with bit 7 set are 7, 6 and 2, hence
  // 0b11000100.
  vexm_x87_mmx_write(&cpu.x87, 7, 0x80FF007F01800000ull);
  ASSERT_EQ(run(insn(VEXM_SIMD_PMOVMSKB, {gpr(VEXM_ECX), mmx(7)})), VEXM_SIMD_OK);
  EXPECT_EQ(cpu.gpr[VEXM_ECX], 0b11000100u);
  ASSERT_EQ(run(insn(VEXM_SIMD_PMOVMSKB, {gpr(VEXM_ECX), xmm(0)})), VEXM_SIMD_OK);
  EXPECT_EQ(cpu.gpr[VEXM_ECX], 0b1111'0111'1000'0000u);

  // PEXTRW / PINSRW take the word index modulo the lane count.
  vexm_x87_mmx_write(&cpu.x87, 1, 0x4444333322221111ull);
  // An MMX register has four words, so index 6 selects word 2, 0x3333.
  ASSERT_EQ(run(insn(VEXM_SIMD_PEXTRW, {gpr(VEXM_EDX), mmx(1), imm(6)})), VEXM_SIMD_OK);
  EXPECT_EQ(cpu.gpr[VEXM_EDX], 0x3333u);
  // The upper half, 0xABCD, must be ignored: PINSRW takes just the low word, and index 4 wraps to
  // word 0.
  cpu.gpr[VEXM_EDX] = 0xABCD9999;
  ASSERT_EQ(run(insn(VEXM_SIMD_PINSRW, {mmx(1), gpr(VEXM_EDX), imm(4)})), VEXM_SIMD_OK);
  EXPECT_EQ(mm(1), 0x4444333322229999ull);
  set_xmm(2, 0, 0);
  // Eight words here, so index 13 selects word 5, which is bits 16-31 of the upper half.
  ASSERT_EQ(run(insn(VEXM_SIMD_PINSRW, {xmm(2), gpr(VEXM_EDX), imm(13)})), VEXM_SIMD_OK);
  EXPECT_EQ(xmm_half(2, 1), 0x0000'0000'9999'0000ull);
  ASSERT_EQ(run(insn(VEXM_SIMD_PEXTRW, {gpr(VEXM_EAX), xmm(2), imm(13)})), VEXM_SIMD_OK);
  EXPECT_EQ(cpu.gpr[VEXM_EAX], 0x9999u);

  // Scalar forms read 4 bytes from memory and keep lanes 1-3.
  uint32_t two = 0x40000000;
  memcpy(ram + 0xFFC, &two, 4);  // the last 4 bytes of the writable page
  set_xmm(3, 0x12345678'3F800000ull, 0x9ABCDEF0'11111111ull);
  ASSERT_EQ(run(insn(VEXM_SIMD_ADDSS, {xmm(3), memop(VEXM_EBX, 0xFFC, 4)})), VEXM_SIMD_OK);
  EXPECT_EQ(xmm_half(3, 0), 0x12345678'40400000ull);
  EXPECT_EQ(xmm_half(3, 1), 0x9ABCDEF0'11111111ull);
  // COMISS records EFLAGS: equal gives ZF only, a NaN ZF, PF and CF.
  set_xmm(4, 0x40000000, 0);
  ASSERT_EQ(run(insn(VEXM_SIMD_COMISS, {xmm(4), memop(VEXM_EBX, 0xFFC, 4)})), VEXM_SIMD_OK);
  // 0x242 is ZF (0x40) plus the interrupt flag (0x200) and the fixed bit 1. The NaN comparison
  // below adds PF (4) and CF (1), giving 0x247.
  EXPECT_EQ(vexm_eflags(&cpu.flags), 0x242u);
  set_xmm(4, 0x7FC00000, 0);
  ASSERT_EQ(run(insn(VEXM_SIMD_UCOMISS, {xmm(4), memop(VEXM_EBX, 0xFFC, 4)})), VEXM_SIMD_OK);
  EXPECT_EQ(vexm_eflags(&cpu.flags), 0x247u);
}

TEST_F(SimdExecute, ControlFencesEmmsAndSegments) {
  uint32_t word = 0x1FA0;
  memcpy(ram + 0x400, &word, 4);
  ASSERT_EQ(run(insn(VEXM_SIMD_LDMXCSR, {memop(VEXM_EBX, 0x400, 4)})), VEXM_SIMD_OK);
  EXPECT_EQ(cpu.mxcsr, 0x1FA0u);
  // Changed from the value just loaded, so the store must take the current register and cannot
  // pass by repeating 0x1FA0.
  cpu.mxcsr = 0x1F80;
  ASSERT_EQ(run(insn(VEXM_SIMD_STMXCSR, {memop(VEXM_EBX, 0x404, 4)})), VEXM_SIMD_OK);
  memcpy(&word, ram + 0x404, 4);
  EXPECT_EQ(word, 0x1F80u);
  VexmCpu before;
  memcpy(&before, &cpu, sizeof cpu);
  ASSERT_EQ(run(insn(VEXM_SIMD_FENCE, {})), VEXM_SIMD_OK);
  // The address lies far outside the window. A prefetch is a hint, so it has to succeed without a
  // fault and leave the CPU record the same.
  ASSERT_EQ(run(insn(VEXM_SIMD_PREFETCH, {memop(VEXM_EBX, 0x7FFF0000, 1)})), VEXM_SIMD_OK);
  EXPECT_EQ(memcmp(&before, &cpu, sizeof cpu), 0);
  vexm_x87_mmx_write(&cpu.x87, 0, 1);
  ASSERT_EQ(run(insn(VEXM_SIMD_EMMS, {})), VEXM_SIMD_OK);
  EXPECT_EQ(vexm_x87_depth(&cpu.x87), 0);

  // FS and GS add their bases; 16-bit addressing wraps at 64 KiB.
  cpu.fs_base = kBase + 0x500;
  // The address is the FS base plus EAX plus 4, that is kBase + 0x500 + 0x10 + 4, or ram + 0x514.
  cpu.gpr[VEXM_EAX] = 0x10;
  ASSERT_EQ(run(insn(VEXM_SIMD_MOVD, {gpr(VEXM_ECX), memop(VEXM_EAX, 4, 4, VEXM_SEG_FS)})),
            VEXM_SIMD_OK);
  uint32_t want;
  memcpy(&want, ram + 0x514, 4);
  EXPECT_EQ(cpu.gpr[VEXM_ECX], want);
  cpu.gs_base = kBase;
  // 0xFFF8 + 0x10 is 0x10008, which wraps to 8 before the segment base is added, so the load reads
  // ram + 8. Unwrapped, the address would be outside the window.
  cpu.gpr[VEXM_ESI] = 0xFFF8;
  VexmOperand wrapped = memop(VEXM_ESI, 0x10, 4, VEXM_SEG_GS);
  wrapped.addr16 = 1;
  ASSERT_EQ(run(insn(VEXM_SIMD_MOVD, {gpr(VEXM_EDX), wrapped})), VEXM_SIMD_OK);
  memcpy(&want, ram + 0x8, 4);
  EXPECT_EQ(cpu.gpr[VEXM_EDX], want);
}

TEST_F(SimdExecute, ThreeDnowThroughTheExecutor) {
  vexm_x87_mmx_write(&cpu.x87, 0, (uint64_t)0x40000000 << 32 | 0x3F800000);
  vexm_x87_mmx_write(&cpu.x87, 1, (uint64_t)0x3F800000 << 32 | 0x40000000);
  ASSERT_EQ(run(insn_3dnow(VEXM_3DNOW_PFADD, mmx(0), mmx(1))), VEXM_SIMD_OK);
  EXPECT_EQ(mm(0), (uint64_t)0x40400000 << 32 | 0x40400000);
  // Taken after PFADD has succeeded, so the comparison covers just the refused operation.
  VexmCpu before;
  memcpy(&before, &cpu, sizeof cpu);
  EXPECT_EQ(run(insn_3dnow(19, mmx(0), mmx(1))), VEXM_SIMD_NOT_IMPLEMENTED);  // PFRCP
  EXPECT_EQ(memcmp(&before, &cpu, sizeof cpu), 0);
}

TEST_F(SimdExecute, RefusedMemoryLeavesTheDestinationUnwritten) {
  // A load that runs past the end of the window.
  set_xmm(0, 0x5555555555555555ull, 0x6666666666666666ull);
  // The last 8 of the 16 bytes lie beyond the window. The reported fault is the start of the
  // access, not the first byte out of range.
  EXPECT_EQ(run(insn(VEXM_SIMD_MOV_FULL, {xmm(0), memop(VEXM_EBX, 0x1FF8, 16)})),
            VEXM_SIMD_MEMORY_FAULT);
  EXPECT_EQ(fault, kBase + 0x1FF8);
  EXPECT_EQ(xmm_half(0, 0), 0x5555555555555555ull);
  EXPECT_EQ(xmm_half(0, 1), 0x6666666666666666ull);
  // An arithmetic source that faults leaves the register as it was.
  fault = 0;
  // A base of -1 stands for no base register, so the address is 0x100 itself, below the start of
  // the window.
  EXPECT_EQ(run(insn(VEXM_SIMD_PADDB, {xmm(0), memop(-1, 0x100, 16)})), VEXM_SIMD_MEMORY_FAULT);
  EXPECT_EQ(fault, 0x100u);
  EXPECT_EQ(xmm_half(0, 0), 0x5555555555555555ull);
  // A store into the read-only page, and one straddling into it.
  uint8_t page[0x2000];
  // One snapshot serves the three refused stores that follow; comparing it afterwards also catches
  // a partly written one.
  memcpy(page, ram, sizeof page);
  EXPECT_EQ(run(insn(VEXM_SIMD_MOV_FULL, {memop(VEXM_EBX, 0x1000, 16), xmm(0)})),
            VEXM_SIMD_MEMORY_FAULT);
  EXPECT_EQ(fault, kBase + 0x1000);
  // The first 4 bytes fall in the writable page and the last 4 in the read-only one. The store
  // must be refused as a whole, with no bytes written to the first page.
  EXPECT_EQ(run(insn(VEXM_SIMD_MOVQ, {memop(VEXM_EBX, 0xFFC, 8), xmm(0)})), VEXM_SIMD_MEMORY_FAULT);
  EXPECT_EQ(run(insn(VEXM_SIMD_STMXCSR, {memop(VEXM_EBX, 0x1004, 4)})), VEXM_SIMD_MEMORY_FAULT);
  EXPECT_EQ(memcmp(page, ram, sizeof page), 0);
  // Without a memory view every memory operand is refused.
  VexmInsn load = insn(VEXM_SIMD_MOVD, {gpr(VEXM_EAX), memop(VEXM_EBX, 0, 4)});
  // The fault pointer is null as well, so the status must come back without an address being
  // reported.
  EXPECT_EQ(vexm_simd_execute(&cpu, nullptr, &load, nullptr), VEXM_SIMD_MEMORY_FAULT);
}

TEST_F(SimdExecute, StatusesForWhatIsNotRun) {
  VexmCpu before;
  memcpy(&before, &cpu, sizeof cpu);
  // Relies on the id order: implemented operations come before VEXM_SIMD_IMPLEMENTED_END, and
  // those that merely have a name run from there up to VEXM_SIMD_OP_END.
  for (int id = VEXM_SIMD_IMPLEMENTED_END; id < VEXM_SIMD_OP_END; id++) {
    EXPECT_EQ(run(insn(id, {xmm(0), xmm(1)})), VEXM_SIMD_NOT_IMPLEMENTED) << vexm_simd_op_name(id);
    EXPECT_EQ(vexm_simd_is_implemented(id), 0);
  }
  EXPECT_STREQ(vexm_simd_status_name(VEXM_SIMD_NOT_IMPLEMENTED), "named but not implemented");
  EXPECT_STREQ(vexm_simd_status_name(VEXM_SIMD_MEMORY_FAULT), "memory fault");
  EXPECT_EQ(run(insn(200, {})), VEXM_SIMD_NOT_IMPLEMENTED);
  // Operand kinds the executor cannot use.
  VexmOperand st = reg_operand(VEXM_OPERAND_ST, 10, 0);
  EXPECT_EQ(run(insn(VEXM_SIMD_PADDB, {mmx(0), st})), VEXM_SIMD_NOT_IMPLEMENTED);
  EXPECT_EQ(run(insn(VEXM_SIMD_MOVQ, {st, mmx(0)})), VEXM_SIMD_NOT_IMPLEMENTED);
  // 32-bit x86 has XMM0 to XMM7, so register number 9 must be refused rather than used as an
  // index.
  EXPECT_EQ(run(insn(VEXM_SIMD_MOV_FULL, {xmm(9), xmm(0)})), VEXM_SIMD_NOT_IMPLEMENTED);
  // One comparison covers the refusals above: none of them may have changed the CPU record, x87
  // tags included.
  EXPECT_EQ(memcmp(&before, &cpu, sizeof cpu), 0);
  // NULL records: status 1 without effect.
  VexmInsn in = insn(VEXM_SIMD_PADDB, {mmx(0), mmx(1)});
  EXPECT_EQ(vexm_simd_execute(nullptr, &mem, &in, &fault), VEXM_SIMD_MEMORY_FAULT);
  EXPECT_EQ(vexm_simd_execute(&cpu, &mem, nullptr, &fault), VEXM_SIMD_MEMORY_FAULT);
}

}  // namespace
