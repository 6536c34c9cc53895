// vexm_decode against Zydis on random buffers: the same lengths, no crash,
// and no allocation while decoding.
#include <Zydis/Zydis.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <random>

#include "vexmill/decode.h"

// glibc's own allocator entry points. The replacements below must forward to these, since calling
// malloc by name inside malloc would recurse without end.
extern "C" void* __libc_malloc(size_t);
extern "C" void* __libc_calloc(size_t, size_t);
extern "C" void* __libc_realloc(void*, size_t);

namespace {
// Counting is on only around the measured code, so allocations by the test framework are left out.
// Both atomics are constant-initialised and thus valid for allocations made before main.
std::atomic<bool> g_counting{false};
std::atomic<long> g_allocations{0};
void note_allocation() {
  if (g_counting.load(std::memory_order_relaxed)) g_allocations.fetch_add(1);
}
}  // namespace

// Every allocation in this test binary passes through here.
extern "C" void* malloc(size_t n) {
  note_allocation();
  return __libc_malloc(n);
}
extern "C" void* calloc(size_t n, size_t size) {
  note_allocation();
  return __libc_calloc(n, size);
}
// free needs no replacement, because every block still comes from glibc's allocator.
extern "C" void* realloc(void* p, size_t n) {
  note_allocation();
  return __libc_realloc(p, n);
}

namespace {

// What an accepted record promises the translator.
bool well_formed(const VexmInsn& insn) {
  // The operand count is checked before the loop because it bounds the index into operands[3].
  if (insn.op >= VEXM_OP_COUNT || insn.operand_count > 3) return false;
  if (insn.length < 1 || insn.length > 15 || !insn.mnemonic) return false;
  if (insn.address_width != 16 && insn.address_width != 32) return false;
  for (uint32_t i = 0; i < insn.operand_count; ++i) {
    const VexmOperand& o = insn.operands[i];
    switch (o.kind) {
      case VEXM_OPERAND_GPR:
        if (o.reg > 7 || (o.width != 1 && o.width != 2 && o.width != 4)) return false;
        break;
      case VEXM_OPERAND_MEM:
        if (o.segment > VEXM_SEG_GS || o.base < -1 || o.base > 7 || o.index < -1 || o.index > 7)
          return false;
        if (o.scale != 1 && o.scale != 2 && o.scale != 4 && o.scale != 8) return false;
        if (o.width == 0) return false;
        break;
      case VEXM_OPERAND_IMM:
        if (o.width < 1 || o.width > 4) return false;
        break;
      case VEXM_OPERAND_ST:
      case VEXM_OPERAND_MMX:
      case VEXM_OPERAND_XMM:
        if (o.reg > 7) return false;
        break;
      case VEXM_OPERAND_SEG:
        if (o.reg > VEXM_SEG_GS) return false;
        break;
      case VEXM_OPERAND_FAR: break;
      // Also rejects VEXM_OPERAND_NONE: an operand that is counted must have a real kind.
      default: return false;
    }
  }
  if (insn.op == VEXM_OP_STRING &&
      (insn.string_op > 4 || insn.rep > 2 || insn.address_size_prefix ||
       insn.segment_prefix != VEXM_SEG_NONE))
    return false;
  return true;
}

TEST(DecodeFuzz, LengthsAgreeWithZydisOnRandomBuffers) {
  // A new seed each run widens coverage. It is printed so that a failing run can be repeated by
  // using that value here.
  const unsigned seed = std::random_device{}();
  std::printf("seed %u\n", seed);
  std::mt19937 rng(seed);
  ZydisDecoder zydis;
  ASSERT_TRUE(ZYAN_SUCCESS(
      ZydisDecoderInit(&zydis, ZYDIS_MACHINE_MODE_LEGACY_32, ZYDIS_STACK_WIDTH_32)));
  uint8_t buf[15];
  VexmInsn insn;
  // Has to come before counting starts, or one-time setup would be charged to decoding.
  vexm_decode("\x90", 1, &insn);  // first use builds the tables
  g_counting = true;
  // The volatile pointer keeps the compiler from dropping an otherwise unused malloc and free
  // pair. The exchange below checks for exactly one count and resets it to 0.
  void* volatile probe = malloc(16);  // the counter sees allocations
  free(probe);
  g_counting = false;
  ASSERT_EQ(g_allocations.exchange(0), 1);
  long mismatches = 0, decoded = 0;
  g_counting = true;
  for (int n = 0; n < 1000000; ++n) {
    for (uint8_t& b : buf) b = (uint8_t)rng();
    ZydisDecodedInstruction in;
    ZydisDecodedOperand ops[ZYDIS_MAX_OPERAND_COUNT];
    // A failed Zydis decode becomes 0, the value vexm_decode returns for failure, so accept and
    // reject decisions are compared too.
    const uint32_t want =
        ZYAN_SUCCESS(ZydisDecoderDecodeFull(&zydis, buf, sizeof buf, &in, ops)) ? in.length : 0;
    const uint32_t got = vexm_decode(buf, sizeof buf, &insn);
    // The increment runs only when the lengths differ, so every mismatch is counted but only the
    // first five are printed.
    if (got != want && mismatches++ < 5) {
      // Building the failure message allocates, so counting is paused around it.
      g_counting = false;
      ADD_FAILURE() << "length " << got << " vs Zydis " << want << " for bytes starting "
                    << std::hex << (int)buf[0] << " " << (int)buf[1] << " " << (int)buf[2];
      g_counting = true;
    }
    if (got) {
      ++decoded;
      // Records with op 0 are exempt, since they are not meant to be run.
      if (insn.op != VEXM_OP_UNSUPPORTED && !well_formed(insn) && mismatches++ < 5) {
        g_counting = false;
        ADD_FAILURE() << "malformed record for " << insn.mnemonic << " (" << vexm_insn_op_name(insn.op) << ")";
        g_counting = true;
      }
    }
  }
  g_counting = false;
  EXPECT_EQ(mismatches, 0);
  EXPECT_EQ(g_allocations.load(), 0) << "allocations while decoding";
  // More than half of the buffers must decode; otherwise two decoders that reject everything would
  // agree and pass.
  EXPECT_GT(decoded, 500000);
}

TEST(DecodeFuzz, IdentityNamesTheLinkedLibrary) {
  const ZyanU64 v = ZydisGetVersion();
  char want[64];
  std::snprintf(want, sizeof want, "zydis %u.%u.%u", (unsigned)ZYDIS_VERSION_MAJOR(v),
                (unsigned)ZYDIS_VERSION_MINOR(v), (unsigned)ZYDIS_VERSION_PATCH(v));
  EXPECT_STREQ(vexm_decoder_id(), want);
  // Compares pointers, not text.
  EXPECT_EQ(vexm_decoder_id(), vexm_decoder_id());  // one static text
}

}  // namespace
