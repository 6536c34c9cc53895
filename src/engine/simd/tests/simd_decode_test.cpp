// Decoded instructions straight into the executor: the operand shapes the
// decoder produces (immediate shift counts, m64 sources of conversions,
// 3DNow! ids) are the ones the executor runs.
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "simd_support.h"
#include "vexmill/x87_ops.h"

using namespace simdtest;

namespace {

// Guest address of ram[0]. EBX starts here, so [ebx+8] in an encoding reads ram + 8.
constexpr uint32_t kBase = 0x20000;

// One encoded instruction with its surroundings. setup runs after the CPU is reset and the RAM
// cleared, and check runs after execution; both get the host pointer to guest RAM, not a guest
// address.
struct Case {
  const char* what;
  std::vector<uint8_t> bytes;
  std::function<void(VexmCpu&, uint8_t*)> setup;
  std::function<void(const VexmCpu&, const uint8_t*)> check;
};

// Goes through the x87 accessor because the MMX registers are part of the x87 state.
uint64_t mm(const VexmCpu& cpu, int r) {
  uint64_t v;
  vexm_x87_mmx_read(&cpu.x87, r, &v);
  return v;
}

template <class T>
T at(const uint8_t* p) {
  T v;
  memcpy(&v, p, sizeof v);
  return v;
}

TEST(SimdDecoded, RunsWhatTheDecoderProduces) {
  const Case cases[] = {
      {"paddw mm0, [ebx+8]", {0x0F, 0xFD, 0x43, 0x08},
       [](VexmCpu& c, uint8_t* ram) {
         // The low word holds 0x7FFF so that adding 1 must give 0x8000: the sum wraps, does not
         // saturate, and carries nothing into the next word, which goes from 3 to 4.
         vexm_x87_mmx_write(&c.x87, 0, 0x0001000200037FFFull);
         uint64_t v = 0x0001000100010001ull;
         memcpy(ram + 8, &v, 8);
       },
       [](const VexmCpu& c, const uint8_t*) { EXPECT_EQ(mm(c, 0), 0x0002000300048000ull); }},
      {"psrlw mm0, 4", {0x0F, 0x71, 0xD0, 0x04},
       [](VexmCpu& c, uint8_t*) { vexm_x87_mmx_write(&c.x87, 0, 0xF000010000100001ull); },
       [](const VexmCpu& c, const uint8_t*) { EXPECT_EQ(mm(c, 0), 0x0F00001000010000ull); }},
      {"pshufw mm1, mm2, 0x1B", {0x0F, 0x70, 0xCA, 0x1B},
       [](VexmCpu& c, uint8_t*) { vexm_x87_mmx_write(&c.x87, 2, 0x4444333322221111ull); },
       [](const VexmCpu& c, const uint8_t*) { EXPECT_EQ(mm(c, 1), 0x1111222233334444ull); }},
      {"movhps [ebx], xmm3", {0x0F, 0x17, 0x1B},
       [](VexmCpu& c, uint8_t*) {
         uint64_t hi = 0x0123456789ABCDEFull;
         memcpy(c.xmm[3] + 8, &hi, 8);
       },
       [](const VexmCpu&, const uint8_t* ram) {
         EXPECT_EQ(at<uint64_t>(ram), 0x0123456789ABCDEFull);
       }},
      {"cvtps2pi mm0, [ebx] (m64 at the end of the window)", {0x0F, 0x2D, 0x03},
       [](VexmCpu& c, uint8_t* ram) {
         // Puts the operand in the last 8 bytes of the 0x1000-byte window, so fetching 16 bytes
         // for the XMM-sized source would run past the end. The expected lanes are 2 and -4, as
         // ties round to even.
         c.gpr[VEXM_EBX] = kBase + 0xFF8;
         uint32_t f[2] = {0x40200000, 0xC0600000};  // 2.5, -3.5
         memcpy(ram + 0xFF8, f, 8);
       },
       [](const VexmCpu& c, const uint8_t*) { EXPECT_EQ(mm(c, 0), 0xFFFFFFFC00000002ull); }},
      {"addss xmm0, [ebx]", {0xF3, 0x0F, 0x58, 0x03},
       [](VexmCpu& c, uint8_t* ram) {
         // 1.0 in memory plus 2.0 in lane 0 gives 3.0 (0x40400000). The small integers in lanes
         // 1-3 are markers, and lane 3 is checked to survive the scalar operation.
         uint32_t one = 0x3F800000, lanes[4] = {0x40000000, 1, 2, 3};
         memcpy(ram, &one, 4);
         memcpy(c.xmm[0], lanes, 16);
       },
       [](const VexmCpu& c, const uint8_t*) {
         EXPECT_EQ(at<uint32_t>(c.xmm[0]), 0x40400000u);
         EXPECT_EQ(at<uint32_t>(c.xmm[0] + 12), 3u);
       }},
      {"pextrw eax, xmm1, 5", {0x66, 0x0F, 0xC5, 0xC1, 0x05},
       [](VexmCpu& c, uint8_t*) {
         // Word w holds 0x1000 * w + 7, so the value names its own index: word 5 reads 0x5007.
         // Comparing all of EAX also checks that its upper half is zero.
         for (int w = 0; w < 8; w++) {
           uint16_t v = (uint16_t)(0x1000 * w + 7);
           memcpy(c.xmm[1] + 2 * w, &v, 2);
         }
       },
       [](const VexmCpu& c, const uint8_t*) { EXPECT_EQ(c.gpr[VEXM_EAX], 0x5007u); }},
      {"pinsrw mm0, [ebx], 2", {0x0F, 0xC4, 0x03, 0x02},
       [](VexmCpu& c, uint8_t* ram) {
         uint16_t v = 0xBEEF;
         memcpy(ram, &v, 2);
         vexm_x87_mmx_write(&c.x87, 0, 0);
       },
       [](const VexmCpu& c, const uint8_t*) { EXPECT_EQ(mm(c, 0), 0x0000BEEF00000000ull); }},
      {"ldmxcsr [ebx]", {0x0F, 0xAE, 0x13},
       [](VexmCpu&, uint8_t* ram) {
         // This is 0x1F80, with all exceptions masked, plus flush-to-zero (bit 15) and
         // denormals-are-zero (bit 6).
         uint32_t w = 0x9FC0;
         memcpy(ram, &w, 4);
       },
       [](const VexmCpu& c, const uint8_t*) { EXPECT_EQ(c.mxcsr, 0x9FC0u); }},
      {"pfadd mm0, mm1", {0x0F, 0x0F, 0xC1, 0x9E},
       [](VexmCpu& c, uint8_t*) {
         // Both lanes compute 1.0 + 2.0 = 3.0. The operation is chosen by the byte after ModRM,
         // 0x9E, so the decoder must carry that suffix through to the executor.
         vexm_x87_mmx_write(&c.x87, 0, 0x3F8000003F800000ull);
         vexm_x87_mmx_write(&c.x87, 1, 0x4000000040000000ull);
       },
       [](const VexmCpu& c, const uint8_t*) { EXPECT_EQ(mm(c, 0), 0x4040000040400000ull); }},
      {"emms", {0x0F, 0x77},
       [](VexmCpu& c, uint8_t*) { vexm_x87_mmx_write(&c.x87, 0, 1); },
       [](const VexmCpu& c, const uint8_t*) { EXPECT_EQ(vexm_x87_depth(&c.x87), 0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    VexmInsn in;
    // The returned length must cover the whole encoding, including a trailing immediate or 3DNow!
    // suffix.
    ASSERT_EQ(vexm_decode(c.bytes.data(), c.bytes.size(), &in), c.bytes.size());
    ASSERT_EQ(in.op, VEXM_OP_SIMD);
    VexmCpu cpu;
    vexm_cpu_reset(&cpu);
    static uint8_t ram[0x1000];
    // The buffer is static and would otherwise keep what an earlier case stored.
    memset(ram, 0, sizeof ram);
    VexmMem mem = {};
    mem.host_base = ram;
    mem.guest_base = kBase;
    mem.size = sizeof ram;
    // Set before setup runs, so that a case can move EBX elsewhere.
    cpu.gpr[VEXM_EBX] = kBase;
    c.setup(cpu, ram);
    ASSERT_EQ(vexm_simd_execute(&cpu, &mem, &in, nullptr), VEXM_SIMD_OK);
    c.check(cpu, ram);
  }
}

TEST(SimdDecoded, NamedButNotImplemented) {
  // rcpps xmm0, xmm1 and pfrcpit2 mm0, mm1
  const std::vector<uint8_t> rcpps = {0x0F, 0x53, 0xC1}, pfrcpit2 = {0x0F, 0x0F, 0xC1, 0xB6};
  // Both encodings decode to their full length and are then turned down by the executor. The
  // operands are registers, so no memory view is needed.
  for (const auto& bytes : {rcpps, pfrcpit2}) {
    VexmInsn in;
    ASSERT_EQ(vexm_decode(bytes.data(), bytes.size(), &in), bytes.size());
    VexmCpu cpu;
    vexm_cpu_reset(&cpu);
    int status = vexm_simd_execute(&cpu, nullptr, &in, nullptr);
    EXPECT_EQ(status, VEXM_SIMD_NOT_IMPLEMENTED) << in.mnemonic;
    EXPECT_STREQ(vexm_simd_status_name(status), "named but not implemented");
  }
}

}  // namespace
