// Exact encodings, the sticky failure flag and rel32 sites.
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "vexmill_internal/emit.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Runs emit on a fresh buffer of capacity bytes and returns only the e.len bytes written. The ok
// check is an EXPECT, so a failed emitter is reported and its partial bytes are still compared.
Bytes emitted(const std::function<void(VexmEmitter*)>& emit, size_t capacity = 64) {
  std::vector<uint8_t> buf(capacity);
  VexmEmitter e;
  vexm_emit_init(&e, buf.data(), capacity);
  emit(&e);
  EXPECT_TRUE(vexm_emit_ok(&e));
  return Bytes(buf.begin(), buf.begin() + static_cast<long>(e.len));
}

// Most rows sit on an encoding boundary. Bases 4 and 12 need the SIB byte 0x24, and bases 5 and 13
// need a displacement even when it is 0. An offset of 200 or an immediate of 128 is beyond a
// signed byte, so it takes four bytes.
TEST(Emit, ExactEncodings) {
  struct Case {
    std::function<void(VexmEmitter*)> emit;
    Bytes bytes;
  } cases[] = {
      {[](VexmEmitter* e) { vexm_emit_mov_r64_r64(e, 8, 3); }, {0x49, 0x89, 0xD8}},
      {[](VexmEmitter* e) { vexm_emit_load32(e, 0, 4, 0); }, {0x8B, 0x04, 0x24}},
      {[](VexmEmitter* e) { vexm_emit_load32(e, 0, 5, 0); }, {0x8B, 0x45, 0x00}},
      {[](VexmEmitter* e) { vexm_emit_load32(e, 0, 5, 200); }, {0x8B, 0x85, 0xC8, 0x00, 0x00, 0x00}},
      {[](VexmEmitter* e) { vexm_emit_load32(e, 0, 13, 0); }, {0x41, 0x8B, 0x45, 0x00}},
      {[](VexmEmitter* e) { vexm_emit_load32(e, 0, 12, 0); }, {0x41, 0x8B, 0x04, 0x24}},
      {[](VexmEmitter* e) { vexm_emit_alu_r32_imm32(e, 5, 7, 1); }, {0x83, 0xEF, 0x01}},
      {[](VexmEmitter* e) { vexm_emit_alu_r32_imm32(e, 5, 7, 128); }, {0x81, 0xEF, 0x80, 0x00, 0x00, 0x00}},
      {[](VexmEmitter* e) { vexm_emit_mov_r32_imm32(e, 3, 7); }, {0xBB, 0x07, 0x00, 0x00, 0x00}},
      {[](VexmEmitter* e) { vexm_emit_store16_reg(e, 8, 0, 9); }, {0x66, 0x45, 0x89, 0x08}},
      {[](VexmEmitter* e) { vexm_emit_movss_rr(e, 9, 0); }, {0xF3, 0x44, 0x0F, 0x10, 0xC8}},
      {[](VexmEmitter* e) { vexm_emit_push_r64(e, 0); }, {0x50}},
      {[](VexmEmitter* e) { vexm_emit_call_r64(e, 8); }, {0x41, 0xFF, 0xD0}},
      // The patchable LEA keeps four displacement bytes, and r12 its SIB byte.
      {[](VexmEmitter* e) { vexm_emit_lea32_disp32_site(e, 1, 6, 0); }, {0x8D, 0x8E, 0x00, 0x00, 0x00, 0x00}},
      {[](VexmEmitter* e) { vexm_emit_lea32_disp32_site(e, 1, 12, -2); }, {0x41, 0x8D, 0x8C, 0x24, 0xFE, 0xFF, 0xFF, 0xFF}},
      {[](VexmEmitter* e) { vexm_emit_lea32_disp32_site(e, 1, 13, 1); }, {0x41, 0x8D, 0x8D, 0x01, 0x00, 0x00, 0x00}},
  };
  for (const Case& c : cases) EXPECT_EQ(emitted(c.emit), c.bytes);
}

// The three-byte mov fills the buffer exactly and must still succeed; the ret after it is the
// first byte without room, so len stays at 3.
TEST(Emit, FailureIsStickyAndStopsAtTheFirstByteThatDoesNotFit) {
  uint8_t buf[3];
  VexmEmitter e;
  vexm_emit_init(&e, buf, sizeof buf);
  vexm_emit_mov_r64_r64(&e, 8, 3);
  EXPECT_TRUE(vexm_emit_ok(&e));
  vexm_emit_ret(&e);
  EXPECT_FALSE(vexm_emit_ok(&e));
  EXPECT_EQ(e.len, 3u);
  EXPECT_EQ(Bytes(buf, buf + 3), (Bytes{0x49, 0x89, 0xD8}));

  // An immediate that does not fit is cut at the same byte.
  vexm_emit_init(&e, buf, sizeof buf);
  // The whole instruction would be BB 11 22 33 44, low immediate byte first, so three bytes of
  // room keep the opcode and two immediate bytes.
  vexm_emit_mov_r32_imm32(&e, 3, 0x44332211);
  EXPECT_FALSE(vexm_emit_ok(&e));
  EXPECT_EQ(e.len, 3u);
  EXPECT_EQ(Bytes(buf, buf + 3), (Bytes{0xBB, 0x11, 0x22}));

  // A failed emitter writes nothing more, even where there would be room.
  e.capacity = 0;
  e.len = 0;
  vexm_emit_ret(&e);
  EXPECT_EQ(e.len, 0u);
  EXPECT_FALSE(vexm_emit_ok(&e));

  VexmEmitter none;
  // A null buffer overrides the capacity passed in: it becomes 0 and the emitter starts out
  // failed.
  vexm_emit_init(&none, nullptr, 64);
  EXPECT_EQ(none.capacity, 0u);
  EXPECT_FALSE(vexm_emit_ok(&none));
  EXPECT_FALSE(vexm_emit_ok(nullptr));
}

// A length of 0 shows that operands are checked before the first byte goes out, so a refusal
// leaves no stray prefix or opcode behind. Register numbers run from 0 to 15, which is why 16 and
// -1 appear here.
TEST(Emit, OperandsThatCannotBeEncodedFailWithoutWriting) {
  const std::function<void(VexmEmitter*)> refused[] = {
      [](VexmEmitter* e) { vexm_emit_store8_reg(e, 3, 0, 4); },  // SPL would need a REX prefix
      [](VexmEmitter* e) { vexm_emit_setcc_r8(e, 4, 8); },
      [](VexmEmitter* e) { vexm_emit_setcc_r8(e, 16, 0); },
      [](VexmEmitter* e) { vexm_emit_mov_r32_r32(e, 16, 0); },
      [](VexmEmitter* e) { vexm_emit_load32(e, 0, -1, 0); },
      [](VexmEmitter* e) { vexm_emit_alu_r32_r32(e, 8, 0, 1); },
      [](VexmEmitter* e) { vexm_emit_shift_r32_cl(e, 6, 0); },
      [](VexmEmitter* e) { vexm_emit_x87_m(e, 0xD9, 8, 3, 0); },
      [](VexmEmitter* e) { vexm_emit_push_r64(e, 16); },
      [](VexmEmitter* e) { vexm_emit_jcc_rel32(e, 16); },
      [](VexmEmitter* e) { vexm_emit_data(e, nullptr, 1); },
  };
  for (size_t i = 0; i < std::size(refused); i++) {
    uint8_t buf[32];
    // Each case needs its own emitter: failure is sticky, so a shared one would make later cases
    // pass without being refused themselves.
    VexmEmitter e;
    vexm_emit_init(&e, buf, sizeof buf);
    refused[i](&e);
    EXPECT_FALSE(vexm_emit_ok(&e)) << "case " << i;
    EXPECT_EQ(e.len, 0u) << "case " << i;
  }
}

TEST(Emit, RipDistanceBeyond32BitsFails) {
  uint8_t buf[16];
  VexmEmitter e;
  vexm_emit_init(&e, buf, sizeof buf);
  // The target lies 8 GiB ahead, while a RIP-relative displacement is a signed 32-bit value
  // reaching about 2 GiB either way.
  vexm_emit_lea_rip(&e, 0, size_t{1} << 33);
  EXPECT_FALSE(vexm_emit_ok(&e));
  EXPECT_EQ(e.len, 0u);
}

TEST(Emit, SitesBindToHereOrATarget) {
  uint8_t buf[64] = {};
  VexmEmitter e;
  vexm_emit_init(&e, buf, sizeof buf);
  for (int i = 0; i < 10; i++) vexm_emit_byte(&e, 0x90);
  // The jump opcode is at offset 10, so pos is 11, where the displacement starts, and end is 15,
  // the point the processor measures the distance from.
  VexmEmitSite jmp = vexm_emit_jmp_rel32(&e);
  EXPECT_EQ(jmp.pos, 11u);
  EXPECT_EQ(jmp.end, 15u);
  VexmEmitSite call = vexm_emit_call_rel32(&e);
  // A call counts as a site as well as a call, so two sites include the one call.
  EXPECT_EQ(e.sites, 2u);
  EXPECT_EQ(e.calls, 1u);
  EXPECT_FALSE(vexm_emit_sites_bound(&e));
  while (vexm_emit_here(&e) < 30) vexm_emit_byte(&e, 0x90);
  // Binds to the current offset, 30, which gives 30 - 15 = 15.
  vexm_emit_bind(&e, jmp.pos, jmp.end);
  EXPECT_EQ(Bytes(buf + 11, buf + 15), (Bytes{15, 0, 0, 0}));
  vexm_emit_bind_to(&e, call.pos, call.end, 0);
  EXPECT_EQ(Bytes(buf + 16, buf + 20), (Bytes{0xEC, 0xFF, 0xFF, 0xFF}));  // 0 - 20
  EXPECT_TRUE(vexm_emit_sites_bound(&e));
  EXPECT_TRUE(vexm_emit_ok(&e));
}

// After the 0xCC byte and the six-byte conditional jump, seven of eight bytes are used, so the
// five-byte jump is cut after its first byte.
TEST(Emit, SitesAreCountedAfterFailureAndBindingThemWritesNothing) {
  uint8_t buf[8];
  VexmEmitter e;
  vexm_emit_init(&e, buf, sizeof buf);
  vexm_emit_byte(&e, 0xCC);
  VexmEmitSite ok = vexm_emit_jcc_rel32(&e, 4);
  VexmEmitSite cut = vexm_emit_jmp_rel32(&e);  // does not fit
  EXPECT_FALSE(vexm_emit_ok(&e));
  EXPECT_EQ(e.sites, 2u);
  Bytes before(buf, buf + e.len);
  // This site lies wholly inside the buffer, yet it is not patched because the emitter has failed.
  // The bound count still rises, so vexm_emit_sites_bound can be true while vexm_emit_ok is false,
  // and each answers a separate question.
  vexm_emit_bind(&e, ok.pos, ok.end);
  vexm_emit_bind(&e, cut.pos, cut.end);
  EXPECT_EQ(Bytes(buf, buf + e.len), before);
  EXPECT_EQ(e.bound, 2u);
  EXPECT_TRUE(vexm_emit_sites_bound(&e));
}

TEST(Emit, AlignAndData) {
  uint8_t buf[8];
  VexmEmitter e;
  vexm_emit_init(&e, buf, sizeof buf);
  vexm_emit_byte(&e, 0xC3);
  vexm_emit_align(&e, 4);
  EXPECT_EQ(Bytes(buf, buf + e.len), (Bytes{0xC3, 0x90, 0x90, 0x90}));
  // Offset 4 is already aligned, so nothing is added, and an alignment of 0 is accepted as a
  // no-op.
  vexm_emit_align(&e, 4);
  vexm_emit_align(&e, 0);
  EXPECT_EQ(e.len, 4u);
  const uint8_t data[] = {1, 2, 3, 4, 5};
  vexm_emit_data(&e, data, sizeof data);  // one byte too many
  EXPECT_FALSE(vexm_emit_ok(&e));
  EXPECT_EQ(Bytes(buf + 4, buf + e.len), (Bytes{1, 2, 3, 4}));

  vexm_emit_init(&e, buf, 6);
  vexm_emit_byte(&e, 0xC3);
  // Going from offset 1 to 16 takes 15 padding bytes; five fit before the emitter fails at its
  // capacity of 6.
  vexm_emit_align(&e, 16);  // fills up while padding
  EXPECT_FALSE(vexm_emit_ok(&e));
  EXPECT_EQ(e.len, 6u);
}

}  // namespace
