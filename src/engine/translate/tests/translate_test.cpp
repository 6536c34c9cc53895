// The block translator on its own: block limits, the rules that end a block,
// bounds checks, failure statuses; and the chain area, leaf-site pool and
// profile tables the engine owns.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "guest_window.hpp"
#include "vexmill/jit.h"
#include "vexmill_internal/chain.h"
#include "vexmill_internal/jit_storage.h"

namespace {

using vexm_jit_test::Bytes;
using vexm_jit_test::CodeBuffer;

// The window covers 0x00400000 up to but not including 0x00410000, so kBase + kSize is the first
// unmapped address.
constexpr uint32_t kBase = 0x00400000;
constexpr uint32_t kSize = 0x00010000;

class Translate : public ::testing::Test {
 protected:
  // A fatal failure in SetUp makes GoogleTest skip the test body, so no test translates into a
  // null buffer.
  void SetUp() override {
    ASSERT_TRUE(code_.data()) << "no executable scratch memory";
  }
  // The ASSERT returns from this helper only: a failed placement marks the test as failed, but its
  // body goes on.
  void place(uint32_t at, const Bytes& b) { ASSERT_TRUE(window_.place(at, b)); }
  // Returns 0 or a failure status whose message is in err_. Each call passes the same start of
  // code_ and the same t_, so a test must enter or measure one block before it translates the
  // next.
  int translate(uint32_t eip, const VexmJitTranslateContext* ctx = nullptr) {
    return vexm_jit_translate_bounded(&mem_, eip, code_.data(), code_.size(), ctx, &t_, err_, sizeof err_);
  }

  // Members are initialised in declaration order, so window_ has to stay ahead of mem_, which is a
  // reference into it.
  vexm_jit_test::GuestWindow window_{kBase, kSize};
  VexmMem& mem_ = window_.mem;
  CodeBuffer code_{1u << 16};
  VexmJitTranslation t_{};
  char err_[512] = "";
};

// 100 nops are more than a block takes: it stops after 64 with no transfer, and entering it leaves
// eip at kBase + 64, where the next block would start.
TEST_F(Translate, SixtyFourNopsMakeOneBlock) {
  place(kBase, Bytes(100, 0x90));
  ASSERT_EQ(translate(kBase), 0) << err_;
  EXPECT_EQ(t_.instructions, 64u);
  EXPECT_EQ(t_.guest_length, 64u);
  EXPECT_EQ(t_.ended_by_transfer, 0u);
  // eip is not set to kBase after the reset. vexm_jit_enter runs the translation it is handed, and
  // the eip checked below comes from that block.
  VexmCpu cpu;
  vexm_cpu_reset(&cpu);
  EXPECT_EQ(vexm_jit_enter(&t_, &cpu), VEXM_EXIT_CONTINUE);
  EXPECT_EQ(cpu.eip, kBase + 64);
}

// Translation still succeeds, because one instruction came before the cmovz. Running the block
// executes the inc (eax goes from 0 to 1), then exits as unsupported with eip on the cmovz at
// kBase + 1. With cmovz first, translation itself fails, as FirstInstructionFailures checks.
TEST_F(Translate, ABlockStopsBeforeAnInstructionWithoutEmitter) {
  place(kBase, {0x40, 0x0F, 0x44, 0xC1});  // inc eax; cmovz eax, ecx
  ASSERT_EQ(translate(kBase), 0) << err_;
  EXPECT_EQ(t_.instructions, 1u);
  EXPECT_STREQ(t_.end_reason, "CMOVZ");
  VexmCpu cpu;
  vexm_cpu_reset(&cpu);
  EXPECT_EQ(vexm_jit_enter(&t_, &cpu), VEXM_EXIT_UNSUPPORTED);
  EXPECT_EQ(cpu.eip, kBase + 1);
  EXPECT_EQ(cpu.gpr[VEXM_EAX], 1u);
}

int boundary_at_second(uint32_t eip, void*) { return eip == kBase || eip == kBase + 2; }

// The callback says yes at kBase too, yet the block holds the nops at kBase and kBase + 1 and ends
// at kBase + 2. Honouring the answer for the first instruction would leave an empty block and no
// progress.
TEST_F(Translate, InterceptionPointsEndBlocksButNotTheFirstInstruction) {
  place(kBase, Bytes(16, 0x90));
  // The initialisers are positional: the boundary callback comes first and the other five members
  // stay null.
  const VexmJitTranslateContext ctx{boundary_at_second, nullptr, nullptr, nullptr, nullptr, nullptr};
  ASSERT_EQ(translate(kBase, &ctx), 0) << err_;
  EXPECT_EQ(t_.instructions, 2u);
  EXPECT_STREQ(t_.end_reason, "consumer interception point");
}

TEST_F(Translate, FirstInstructionFailures) {
  struct Case {
    Bytes code;
    uint32_t eip;
    int status;
    const char* message;
  };
  // The last case is a MOV with an address-size prefix. The message names only the mnemonic,
  // although the plain 8B 00 form does translate in a later test; an emitter may thus cover some
  // forms of an instruction and refuse others.
  const Case cases[] = {
      {{}, kBase + kSize, VEXM_TRANSLATE_NOT_MAPPED, "guest EIP 00410000 is not mapped"},
      {{0x0F, 0x04}, kBase, VEXM_TRANSLATE_NOT_AN_INSTRUCTION, "the bytes at 00400000 are not an instruction"},
      {{0x0F, 0x44, 0xC1}, kBase, VEXM_TRANSLATE_NO_EMITTER, "CMOVZ at 00400000 has no JIT emitter in this build"},
      {{0x67, 0x8B, 0x00}, kBase, VEXM_TRANSLATE_NO_EMITTER, "MOV at 00400000 has no JIT emitter in this build"},
  };
  for (const Case& c : cases) {
    // The unmapped case has no bytes to place, since its eip lies just past the window.
    if (!c.code.empty()) place(c.eip, c.code);
    EXPECT_EQ(translate(c.eip), c.status);
    EXPECT_STREQ(err_, c.message);
  }
  // An instruction that runs into the end of the window ends the block before it.
  place(kBase + kSize - 3, {0x90, 0x90, 0xB8});
  // B8 starts a five-byte mov eax, imm32 of which only one byte fits in the window, so the block
  // keeps the two nops.
  ASSERT_EQ(translate(kBase + kSize - 3), 0) << err_;
  EXPECT_EQ(t_.instructions, 2u);
}

TEST_F(Translate, InternalFailuresAreNotALackOfRoom) {
  place(kBase, {0x90});
  EXPECT_EQ(vexm_jit_translate(&mem_, kBase, code_.data(), 20, &t_, err_, sizeof err_), VEXM_TRANSLATE_INTERNAL);
  EXPECT_STREQ(err_, "code buffer of 20 byte(s) too small for the block at 00400000");
  EXPECT_EQ(vexm_jit_translate(nullptr, kBase, code_.data(), code_.size(), &t_, err_, sizeof err_),
            VEXM_TRANSLATE_INTERNAL);
  EXPECT_STREQ(err_, "null argument");
  // Through the storage an internal failure keeps its own status, so the engine
  // reports it as a failed translation instead of flushing for room.
  char why[256] = "";
  VexmJitStorage* s = vexm_jit_storage_create(1u << 16, 16, why, sizeof why);
  ASSERT_TRUE(s) << why;
  EXPECT_EQ(vexm_jit_storage_translate(s, nullptr, kBase, nullptr, &t_, err_, sizeof err_),
            VEXM_JIT_STORAGE_TRANSLATOR_FAILED);
  EXPECT_STREQ(err_, "null argument");
  // The failed attempt must not use up storage. After the successful one below, the used count
  // equals exactly that block's host bytes.
  EXPECT_EQ(vexm_jit_storage_used(s), 0u);
  EXPECT_EQ(vexm_jit_storage_translate(s, &mem_, kBase, nullptr, &t_, err_, sizeof err_), 0) << err_;
  EXPECT_EQ(vexm_jit_storage_used(s), t_.host_bytes);
  vexm_jit_storage_destroy(s);
  // Works on a copy so that mem_ keeps its flat view; the sparse object belongs to this test,
  // which destroys it below.
  VexmMem sparse = mem_;
  sparse.sparse = vexm_sparse_create();
  EXPECT_EQ(vexm_jit_translate(&sparse, kBase, code_.data(), code_.size(), &t_, err_, sizeof err_),
            VEXM_TRANSLATE_NO_EMITTER);
  EXPECT_STREQ(err_, "sparse memory requires the WASM backend");
  vexm_sparse_destroy(sparse.sparse);
}

TEST_F(Translate, GuardBytesRemoveTheCheckOnAWholeAddressSpaceView) {
  // Only translated, never run: a 4 GiB view whose guard region catches overruns.
  VexmMem whole{};
  whole.host_base = window_.bytes.data();
  whole.size = 0xFFFFFFFFu;
  // Four bytes are just enough here: a dword load at 0xFFFFFFFF, the highest guest address,
  // touches four bytes from offset 0xFFFFFFFF on, all of them past size.
  whole.guard_bytes = 4;
  window_.bytes[0] = 0x8B;  // mov eax, [eax]
  window_.bytes[1] = 0x00;
  ASSERT_EQ(vexm_jit_translate(&whole, 0, code_.data(), code_.size(), &t_, err_, sizeof err_), 0) << err_;
  // Saved now because the second translation overwrites t_. The bounds check is then visible as
  // extra host code for the same guest bytes.
  const uint64_t unchecked = t_.host_bytes;
  whole.guard_bytes = 0;
  ASSERT_EQ(vexm_jit_translate(&whole, 0, code_.data(), code_.size(), &t_, err_, sizeof err_), 0) << err_;
  EXPECT_GT(t_.host_bytes, unchecked);
}

TEST_F(Translate, AddressesWrapBeforeTheCheck) {
  // mov eax, [esi + edi*4 - 4] with edi*4 wrapping to 0.
  place(kBase, {0x8B, 0x44, 0xBE, 0xFC, 0xEB, 0xFE});  // then jmp $
  const uint32_t value = 0xCAFEF00D;
  place(kBase + 0x100, {0x0D, 0xF0, 0xFE, 0xCA});
  ASSERT_EQ(translate(kBase), 0) << err_;
  VexmCpu cpu;
  vexm_cpu_reset(&cpu);
  cpu.gpr[VEXM_ESI] = kBase + 0x104;
  // 0x40000000 * 4 is 2^32, which wraps to 0, so the address is kBase + 0x104 - 4 = kBase + 0x100.
  // Checked without the wrap, it would lie 4 GiB higher and fault.
  cpu.gpr[VEXM_EDI] = 0x40000000;
  EXPECT_EQ(vexm_jit_enter(&t_, &cpu), VEXM_EXIT_CONTINUE);
  EXPECT_EQ(cpu.gpr[VEXM_EAX], value);
  // One byte past the window faults at the instruction, EAX unchanged.
  cpu.eip = kBase;
  cpu.gpr[VEXM_EAX] = 1;
  // The load starts at kBase + kSize - 3: three of its bytes are inside the window and the fourth
  // is the first one outside.
  cpu.gpr[VEXM_ESI] = kBase + kSize + 1;
  EXPECT_EQ(vexm_jit_enter(&t_, &cpu), VEXM_EXIT_MEMORY_FAULT);
  EXPECT_EQ(cpu.eip, kBase);
  EXPECT_EQ(cpu.gpr[VEXM_EAX], 1u);
}

TEST_F(Translate, FaultsReportTheirOwnInstruction) {
  // push [ebx]; mov eax, [ecx]; mov [edx], eax: three instructions that may fault.
  place(kBase, {0xFF, 0x33, 0x8B, 0x01, 0x89, 0x02});
  ASSERT_EQ(translate(kBase), 0) << err_;
  // One set of register values per run, with the eip expected at the fault. Each instruction is
  // two bytes long, so the three sit at kBase, kBase + 2 and kBase + 4.
  struct Case {
    uint32_t ebx, ecx, edx, esp;
    uint32_t eip;
  };
  const uint32_t ok = kBase + 0x800, bad = kBase - 4;
  // push can fault in two ways, both reported at kBase: reading [ebx], or writing the stack. With
  // esp = kBase + 2 the write would start at kBase - 2, below the window.
  const Case cases[] = {{bad, ok, ok, ok, kBase},       {ok, ok, ok, kBase + 2, kBase},
                        {ok, bad, ok, ok, kBase + 2}, {ok, ok, bad, ok, kBase + 4}};
  for (const Case& c : cases) {
    VexmCpu cpu;
    vexm_cpu_reset(&cpu);
    cpu.gpr[VEXM_EBX] = c.ebx;
    cpu.gpr[VEXM_ECX] = c.ecx;
    cpu.gpr[VEXM_EDX] = c.edx;
    cpu.gpr[VEXM_ESP] = c.esp;
    EXPECT_EQ(vexm_jit_enter(&t_, &cpu), VEXM_EXIT_MEMORY_FAULT);
    EXPECT_EQ(cpu.eip, c.eip);
  }
}

TEST_F(Translate, EnterRefusesAnotherControlWord) {
  place(kBase, {0x90});
  ASSERT_EQ(translate(kBase), 0) << err_;
  // The copy describes the same host code and differs only in host_control, so the refusal can
  // come from nothing else. eip still holds its reset value, which shows that the block did not
  // run.
  VexmJitTranslation other = t_;
  other.host_control ^= 0x0300;
  VexmCpu cpu;
  vexm_cpu_reset(&cpu);
  EXPECT_EQ(vexm_jit_enter(&other, &cpu), VEXM_EXIT_UNSUPPORTED);
  EXPECT_EQ(cpu.eip, 0u);
  EXPECT_EQ(vexm_jit_enter(nullptr, &cpu), VEXM_EXIT_UNSUPPORTED);
}

TEST(JitChain, ClaimRewindLinkAndReset) {
  EXPECT_EQ(vexm_jit_chain_create(0), nullptr);
  EXPECT_EQ(vexm_jit_chain_create(0x7FFFFC0), nullptr);
  VexmJitChain* c = vexm_jit_chain_create(3);
  ASSERT_TRUE(c);
  EXPECT_EQ(vexm_jit_chain_claim(c), 0);
  EXPECT_EQ(vexm_jit_chain_claim(c), 1);
  EXPECT_EQ(vexm_jit_chain_claim(c), 2);
  EXPECT_EQ(vexm_jit_chain_claim(c), -1);
  // Rewinding lowers the claimed count to 1 and gives back slots 1 and 2. A mark above the current
  // count, such as the 5 below, changes nothing.
  vexm_jit_chain_rewind(c, 1);
  EXPECT_EQ(vexm_jit_chain_claimed(c), 1u);
  vexm_jit_chain_rewind(c, 5);
  EXPECT_EQ(vexm_jit_chain_claimed(c), 1u);
  int marker = 0;
  vexm_jit_chain_link(c, 0, 0x1234, &marker);
  // A slot starts with two 64-bit words: the guest eip, then the linked pointer.
  auto* slot = static_cast<const uint64_t*>(vexm_jit_chain_slot(c, 0));
  EXPECT_EQ(slot[0], 0x1234u);
  EXPECT_EQ(slot[1], reinterpret_cast<uint64_t>(&marker));
  EXPECT_EQ(reinterpret_cast<const uint8_t*>(slot) - static_cast<uint8_t*>(vexm_jit_chain_base(c)),
            static_cast<ptrdiff_t>(vexm_jit_chain_slot_disp(c, 0)));
  vexm_jit_chain_unlink_all(c);
  // All ones cannot equal a zero-extended 32-bit eip, so an unlinked slot matches no target.
  // Unlinking keeps the slots claimed; only the reset below brings the count to 0.
  EXPECT_EQ(slot[0], ~0ull);
  EXPECT_EQ(vexm_jit_chain_claimed(c), 1u);
  vexm_jit_chain_reset(c);
  EXPECT_EQ(vexm_jit_chain_claimed(c), 0u);
  EXPECT_EQ(vexm_jit_chain_slots_per_block(), 8u);  // a region has side exits
  EXPECT_LE(vexm_jit_chain_entry_offset(), 32u);
  vexm_jit_chain_destroy(c);
}

// The address of the static serves merely as a non-null answer for even targets; odd ones get
// null.
const void* answer_even(uint32_t target, void*) {
  static int leaf;
  return target % 2 ? nullptr : &leaf;
}

TEST(JitLeafSites, ClaimsAnswersAndRewinds) {
  EXPECT_EQ(vexm_jit_leaf_sites_create(0, answer_even, nullptr), nullptr);
  EXPECT_EQ(vexm_jit_leaf_sites_create(4, nullptr, nullptr), nullptr);
  VexmJitLeafSites* p = vexm_jit_leaf_sites_create(2, answer_even, nullptr);
  ASSERT_TRUE(p);
  VexmJitLeafSite* a = vexm_jit_leaf_sites_claim(p);
  ASSERT_TRUE(a);
  ASSERT_TRUE(vexm_jit_leaf_sites_claim(p));
  // The pool holds two sites. The refused third claim is counted in s[1], while s[0] counts the
  // sites now claimed.
  EXPECT_EQ(vexm_jit_leaf_sites_claim(p), nullptr);
  uint64_t s[5];
  vexm_jit_leaf_sites_stats(p, s);
  EXPECT_EQ(s[0], 2u);
  EXPECT_EQ(s[1], 1u);
  // Targets 2, 4 and 6 name a leaf, 3 and 5 do not. Target 5 is the site's fourth answer; the
  // fifth does not raise s[4] again.
  for (uint32_t target : {2u, 3u, 4u, 5u, 6u}) vexm_jit_leaf_site_fill(a, target);
  vexm_jit_leaf_sites_stats(p, s);
  EXPECT_EQ(s[2], 5u);  // answers
  EXPECT_EQ(s[3], 3u);  // naming a leaf
  EXPECT_EQ(s[4], 1u);  // the site reached its fourth answer once
  vexm_jit_leaf_sites_rewind(p, 1);
  EXPECT_EQ(vexm_jit_leaf_sites_mark(p), 1u);
  vexm_jit_leaf_sites_stats(p, s);
  EXPECT_EQ(s[0], 1u);
  vexm_jit_leaf_sites_reset(p);
  EXPECT_EQ(vexm_jit_leaf_sites_mark(p), 0u);
  vexm_jit_leaf_sites_destroy(p);
}

TEST(JitProfile, HalfFullTablesDropNewKeys) {
  VexmJitProfile* p = vexm_jit_profile_create(10);
  ASSERT_TRUE(p);
  // The table takes 64 distinct keys, so the 65th is dropped, but its hit still counts in the
  // total.
  for (uint32_t i = 0; i < 65; ++i) vexm_jit_profile_hit(p, 0x1000 + 16 * i);
  EXPECT_EQ(vexm_jit_profile_distinct(p), 64u);
  EXPECT_EQ(vexm_jit_profile_dropped_keys(p), 1u);
  EXPECT_EQ(vexm_jit_profile_total_hits(p), 65u);
  vexm_jit_profile_hit(p, 0xFFFFFFFFu);
  EXPECT_EQ(vexm_jit_profile_dropped_keys(p), 2u);
  vexm_jit_profile_destroy(p);

  p = vexm_jit_profile_create(0);
  for (int i = 0; i < 7; ++i) {
    // Both keys reach seven hits, with 0x3000 seen first. The rows come out with 0x2000 ahead, so
    // ties go by ascending eip and not by order of arrival.
    vexm_jit_profile_hit(p, 0x3000);
    vexm_jit_profile_hit(p, 0x2000);
  }
  VexmJitProfileEntry rows[3];
  ASSERT_EQ(vexm_jit_profile_top(p, rows, 3), 2u);
  EXPECT_EQ(rows[0].eip, 0x2000u);
  EXPECT_EQ(rows[1].eip, 0x3000u);
  EXPECT_EQ(rows[1].entries, 7u);
  EXPECT_EQ(vexm_jit_profile_top(p, rows, 0), 0u);
  EXPECT_EQ(vexm_jit_profile_top(nullptr, rows, 3), 0u);
  vexm_jit_profile_destroy(p);
}

TEST(JitCensus, EntriesMatchRecordedSuccessors) {
  VexmJitChainCensus* c = vexm_jit_chain_census_create(1);
  ASSERT_TRUE(c);
  const uint32_t successors[7] = {0x20, 0x30, 0x40, 0x50, 0x60, 0x70, 0x80};
  // Seven successors are offered and six are kept: 0x80 is lost, and the block counts once as
  // overflowed.
  vexm_jit_chain_census_note_block(c, 0x10, successors, 7, 1);
  vexm_jit_chain_census_note_block(c, 0x20, nullptr, 0, 0);
  vexm_jit_chain_census_note_entry(c, 0, 0x10, 0);       // no previous block
  vexm_jit_chain_census_note_entry(c, 0x10, 0x30, 1);    // a recorded successor
  vexm_jit_chain_census_note_entry(c, 0x10, 0x80, 1);    // beyond the six kept
  vexm_jit_chain_census_note_entry(c, 0x20, 0x10, 1);    // previous without successors
  // All four entries are counted. Only 0x10 to 0x30 is chainable; 0x10 to 0x80 and 0x20 to 0x10
  // are unrecorded, and the entry without a previous block is in neither group.
  EXPECT_EQ(vexm_jit_chain_census_entries(c), 4u);
  EXPECT_EQ(vexm_jit_chain_census_chainable(c), 1u);
  EXPECT_EQ(vexm_jit_chain_census_unrecorded(c), 2u);
  EXPECT_EQ(vexm_jit_chain_census_overflowed(c), 1u);
  EXPECT_EQ(vexm_jit_chain_census_blocks(c), 2u);
  // With the two blocks already noted this makes 72 distinct keys; 64 fit and 8 are dropped.
  for (uint32_t i = 0; i < 70; ++i) vexm_jit_chain_census_note_block(c, 0x1000 + i, nullptr, 0, 0);
  EXPECT_EQ(vexm_jit_chain_census_blocks(c), 64u);
  EXPECT_EQ(vexm_jit_chain_census_dropped_keys(c), 8u);
  vexm_jit_chain_census_destroy(c);
}

}  // namespace
