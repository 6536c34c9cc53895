// The JIT engine's run loop, statuses and messages, setters and statistics,
// on a guest window in host memory; and a fault's guest state rebuilt from
// the host's registers over the identity-mapped view.
#include <gtest/gtest.h>
#include <setjmp.h>
#include <signal.h>
#include <sys/mman.h>
#include <ucontext.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "guest_window.hpp"
#include "jit/engine_internal.h"
#include "vexmill/jit.h"
#include "vexmill/x87_ops.h"
#include "vexmill_internal/chain.h"
#include "vexmill_internal/jit_storage.h"

namespace {

using vexm_jit_test::Bytes;

constexpr uint32_t kBase = 0x00010000;
constexpr uint32_t kSize = 0x00100000;
constexpr uint32_t kCode = 0x00070000;
constexpr uint32_t kStack = 0x000707FC;
constexpr uint32_t kReturn = 0x00080000;  // the intercepted return address

const Bytes kCallProgram = {0xb8, 0x2a, 0x00, 0x00, 0x00, 0x83, 0xc0, 0x08, 0x50,
                            0x5b, 0x81, 0xf3, 0xff, 0x00, 0x00, 0x00, 0xc3};

struct Hooks {
  uint32_t stop = kReturn;
  int dispatches = 0;
  int boundary_asks = 0;
  bool boundary_everywhere = false;
  std::vector<uint32_t> translated;
  std::vector<uint32_t> watched;
};

int intercept(const VexmCpu* cpu, void* user, void*) { return cpu->eip == static_cast<Hooks*>(user)->stop; }
int boundary(uint32_t eip, void* user) {
  auto* h = static_cast<Hooks*>(user);
  h->boundary_asks++;
  return h->boundary_everywhere || eip == h->stop;
}
uint32_t run_stop(void*) { return kReturn; }
// A host body at the stop address: EAX = 7, then return to the caller.
int dispatch_ret(VexmCpu* cpu, void* user, void*) {
  static_cast<Hooks*>(user)->dispatches++;
  cpu->gpr[VEXM_EAX] = 7;
  cpu->eip = 0x00070100;
  return 0;
}
void on_translate(void* user, uint32_t eip, const void*, size_t) { static_cast<Hooks*>(user)->translated.push_back(eip); }
void on_entry(void* user, uint32_t eip, uint32_t, int, VexmCpu*) { static_cast<Hooks*>(user)->watched.push_back(eip); }

class Engine : public ::testing::Test {
 protected:
  void SetUp() override {
    e_ = vexm_jit_engine_create(&mem_, 1u << 20, 4096, err_, sizeof err_);
    ASSERT_TRUE(e_) << err_;
    vexm_jit_engine_set_intercept(e_, intercept, &hooks_);
    reset();
  }
  void TearDown() override { vexm_jit_engine_destroy(e_); }

  void place(uint32_t at, const Bytes& b) { ASSERT_TRUE(window_.place(at, b)); }
  // A fresh CPU at kCode whose stack returns to the intercepted address.
  void reset(uint32_t eip = kCode) {
    vexm_cpu_reset(&cpu_);
    cpu_.gpr[VEXM_ESP] = kStack;
    cpu_.eip = eip;
    vexm_mem_write(&mem_, kStack, 4, kReturn);
  }
  VexmRunStatus run(uint64_t budget = 100000) { return vexm_jit_engine_run(e_, &cpu_, nullptr, budget, err_, sizeof err_); }
  VexmJitEngineStats stats() const {
    VexmJitEngineStats s;
    vexm_jit_engine_stats(e_, &s);
    return s;
  }
  std::string hex(uint32_t v) const {
    char t[16];
    std::snprintf(t, sizeof t, "%08X", v);
    return t;
  }

  vexm_jit_test::GuestWindow window_{kBase, kSize};
  VexmMem& mem_ = window_.mem;
  VexmJitEngine* e_ = nullptr;
  VexmCpu cpu_{};
  Hooks hooks_;
  char err_[512] = "";
};

TEST_F(Engine, RunsTheCallProgramToTheInterceptedReturn) {
  place(kCode, kCallProgram);
  cpu_.gpr[VEXM_EAX] = cpu_.gpr[VEXM_EBX] = 0xDEADBEEF;
  ASSERT_EQ(run(), VEXM_RUN_INTERCEPTED) << err_;
  EXPECT_STREQ(err_, "");
  EXPECT_EQ(cpu_.gpr[VEXM_EAX], 0x32u);
  EXPECT_EQ(cpu_.gpr[VEXM_EBX], 0xCDu);
  EXPECT_EQ(cpu_.gpr[VEXM_ESP], 0x00070800u);
  EXPECT_EQ(cpu_.eip, kReturn);
  EXPECT_EQ(vexm_cpu_eflags(&cpu_) & VEXM_EFLAGS_ARITH & ~VEXM_EFLAGS_AF, 0u);
  const VexmJitEngineStats s = stats();
  EXPECT_EQ(s.translations, 1u);
  EXPECT_EQ(s.instructions, 6u);
  EXPECT_EQ(s.entries, 1u);
}

TEST_F(Engine, NullEngineOrCpuIsANullArgument) {
  EXPECT_EQ(vexm_jit_engine_run(nullptr, &cpu_, nullptr, 10, err_, sizeof err_), VEXM_RUN_TRANSLATION_FAILED);
  EXPECT_STREQ(err_, "null argument");
  err_[0] = 0;
  EXPECT_EQ(vexm_jit_engine_run(e_, nullptr, nullptr, 10, err_, sizeof err_), VEXM_RUN_TRANSLATION_FAILED);
  EXPECT_STREQ(err_, "null argument");
  EXPECT_EQ(vexm_jit_engine_run(nullptr, nullptr, nullptr, 10, nullptr, 0), VEXM_RUN_TRANSLATION_FAILED);
}

// Every status, its message, and a correct run once EIP is moved to good code.
TEST_F(Engine, EveryStatusLeavesTheEngineReadyToRunAgain) {
  struct Case {
    const char* name;
    Bytes code;
    uint32_t eip;  // 0: kCode
    VexmRunStatus status;
    std::string message;
    uint32_t budget;
  };
  const Bytes good = {0xB8, 0x01, 0x00, 0x00, 0x00, 0xC3};  // mov eax, 1; ret
  const std::vector<Case> cases = {
      {"budget", {0xEB, 0xFE}, 0, VEXM_RUN_BUDGET, "", 5},
      {"decode", {0x0F, 0x04}, 0, VEXM_RUN_DECODE_FAILED, "the bytes at 00070000 are not an instruction", 10},
      {"unsupported", {0x0F, 0x44, 0xC1}, 0, VEXM_RUN_UNSUPPORTED,
       "unsupported instruction at 00070000: CMOVZ bytes 0f 44 c1", 10},
      {"unsupported later", {0x40, 0x0F, 0x44, 0xC1}, 0, VEXM_RUN_UNSUPPORTED,
       "unsupported instruction at 00070001: CMOVZ bytes 0f 44 c1", 10},
      // Forms the translator refuses: FLD m80 and a scalar SSE operation.
      {"x87", {0xDB, 0x2D, 0x00, 0x00, 0x00, 0x00}, 0, VEXM_RUN_UNSUPPORTED,
       "unsupported instruction at 00070000: FLD bytes db 2d 00 00 00 00", 10},
      {"sse", {0xF3, 0x0F, 0x58, 0xC1}, 0, VEXM_RUN_UNSUPPORTED,
       "unsupported instruction at 00070000: ADDSS bytes f3 0f 58 c1", 10},
      {"int3", {0xCC}, 0, VEXM_RUN_UNSUPPORTED, "unsupported instruction at 00070000: INT3 bytes cc", 10},
      {"fetch", {}, kBase + kSize + 0x100, VEXM_RUN_FETCH_FAULT, "guest EIP 00110100 is not mapped", 10},
      {"memory", {0x40, 0xA1, 0x00, 0x00, 0x00, 0x00}, 0, VEXM_RUN_MEMORY_FAULT, "guest memory fault at 00070001",
       10},
      {"divide", {0x40, 0x31, 0xC9, 0xF7, 0xF1}, 0, VEXM_RUN_DIVIDE_ERROR, "guest divide error at 00070003", 10},
      {"intercepted", {0xE9, 0xFB, 0xFF, 0x00, 0x00}, 0, VEXM_RUN_INTERCEPTED, "", 10},
  };
  place(0x00070100, good);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    place(kCode, Bytes(16, 0x90));
    if (!c.code.empty()) place(kCode, c.code);
    reset(c.eip ? c.eip : kCode);
    cpu_.gpr[VEXM_EAX] = 0x11111111;
    vexm_jit_engine_invalidate(e_, kCode, kCode + 0x100);
    EXPECT_EQ(run(c.budget), c.status);
    EXPECT_EQ(err_, c.message);
    if (c.status == VEXM_RUN_MEMORY_FAULT || c.status == VEXM_RUN_DIVIDE_ERROR) {
      // The faulting instruction changed nothing; the one before it ran.
      EXPECT_EQ(cpu_.gpr[VEXM_EAX], 0x11111112u);
      EXPECT_EQ(cpu_.eip, kCode + (c.status == VEXM_RUN_MEMORY_FAULT ? 1u : 3u));
    }
    if (c.status == VEXM_RUN_UNSUPPORTED || c.status == VEXM_RUN_DECODE_FAILED) {
      EXPECT_EQ(cpu_.eip, kCode + (c.name == std::string("unsupported later") ? 1u : 0u));
    }
    cpu_.eip = 0x00070100;
    cpu_.gpr[VEXM_ESP] = kStack;
    EXPECT_EQ(run(), VEXM_RUN_INTERCEPTED) << err_;
    EXPECT_EQ(cpu_.gpr[VEXM_EAX], 1u);
    EXPECT_EQ(cpu_.eip, kReturn);
  }
  EXPECT_EQ(stats().refusals, 5u);
}

TEST_F(Engine, StatsAddCountsEveryField) {
  VexmJitEngineStats a, b;
  std::memset(&a, 0, sizeof a);
  auto* fields = reinterpret_cast<uint64_t*>(&b);
  for (int i = 0; i < VEXM_JIT_STATS_COUNT; ++i) fields[i] = static_cast<uint64_t>(i) + 1;
  vexm_jit_engine_stats_add(&a, &b);
  vexm_jit_engine_stats_add(&a, &b);
  vexm_jit_engine_stats_add(nullptr, &b);
  EXPECT_EQ(a.entries, 2u);
  EXPECT_EQ(a.leaf_pool_spent, 2u * VEXM_JIT_STATS_COUNT);
}

TEST_F(Engine, StatusNames) {
  EXPECT_STREQ(vexm_jit_run_status_name(VEXM_RUN_BUDGET), "budget exhausted");
  EXPECT_STREQ(vexm_jit_run_status_name(VEXM_RUN_GENERAL_PROTECTION),
               "general-protection fault (a ring-3 process may not do that)");
  EXPECT_STREQ(vexm_jit_run_status_name(VEXM_RUN_INTERCEPTED), "intercepted by consumer");
  EXPECT_STREQ(vexm_jit_run_status_name(12), "unknown run status");
}

TEST_F(Engine, BudgetZeroRunsNothing) {
  place(kCode, kCallProgram);
  EXPECT_EQ(run(0), VEXM_RUN_BUDGET);
  EXPECT_EQ(stats().translations, 0u);
  EXPECT_EQ(cpu_.eip, kCode);
}

TEST_F(Engine, InterceptWithoutDispatchStopsBeforeAnyBlock) {
  hooks_.stop = kCode;
  place(kCode, kCallProgram);
  EXPECT_EQ(run(), VEXM_RUN_INTERCEPTED);
  EXPECT_EQ(stats().translations, 0u);
  EXPECT_EQ(stats().intercept_asks, 1u);
}

TEST_F(Engine, ADispatchIsAStep) {
  hooks_.stop = kCode;
  vexm_jit_engine_set_dispatch(e_, dispatch_ret, &hooks_);
  place(0x00070100, {0xC3});
  EXPECT_EQ(run(1), VEXM_RUN_BUDGET);
  EXPECT_EQ(hooks_.dispatches, 1);
  EXPECT_EQ(cpu_.eip, 0x00070100u);
  // The dispatched body returns into guest code, which returns to kReturn.
  hooks_.stop = kReturn;
  vexm_jit_engine_set_dispatch(e_, nullptr, nullptr);
  EXPECT_EQ(run(), VEXM_RUN_INTERCEPTED);
  EXPECT_EQ(cpu_.gpr[VEXM_EAX], 7u);
}

TEST_F(Engine, RunStopContract) {
  EXPECT_EQ(vexm_jit_engine_set_run_stop(nullptr, run_stop, err_, sizeof err_), 0);
  EXPECT_STREQ(err_, "null engine");
  EXPECT_EQ(vexm_jit_engine_set_run_stop(e_, run_stop, err_, sizeof err_), 0);
  EXPECT_STREQ(err_,
               "the intercept contract needs a boundary predicate: without one, no block could be told apart from an "
               "interception point");
  vexm_jit_engine_set_boundary(e_, boundary, &hooks_);
  place(kCode, kCallProgram);
  ASSERT_EQ(run(), VEXM_RUN_INTERCEPTED);
  EXPECT_EQ(vexm_jit_engine_set_run_stop(e_, run_stop, err_, sizeof err_), 0);
  EXPECT_STREQ(err_,
               "the intercept contract must be installed before the first translation: 1 block(s) were cached without "
               "being checked against the boundary predicate");
  EXPECT_EQ(vexm_jit_engine_set_run_stop(e_, nullptr, err_, sizeof err_), 1);
  ASSERT_EQ(vexm_jit_engine_invalidate_all(e_, err_, sizeof err_), 1);
  EXPECT_EQ(vexm_jit_engine_set_run_stop(e_, run_stop, err_, sizeof err_), 1);
}

int boundary_at_70200(uint32_t eip, void*) { return eip == 0x00070200; }

TEST_F(Engine, FastPathSkipsTheInterceptTestExceptAtGuardedBlocks) {
  vexm_jit_engine_set_boundary(e_, boundary_at_70200, nullptr);
  ASSERT_EQ(vexm_jit_engine_set_run_stop(e_, run_stop, err_, sizeof err_), 1);
  place(0x00070200, {0xB8, 0x05, 0x00, 0x00, 0x00, 0xC3});  // mov eax, 5; ret
  place(kCode, {0xE8, 0xFB, 0x01, 0x00, 0x00, 0xC3});        // call 0x70200; ret
  ASSERT_EQ(run(), VEXM_RUN_INTERCEPTED) << err_;
  EXPECT_EQ(stats().intercept_asks, 4u);
  EXPECT_EQ(stats().guarded_translations, 1u);
  // Cached now: only the guarded block and the stop address are asked about.
  reset();
  ASSERT_EQ(run(), VEXM_RUN_INTERCEPTED) << err_;
  EXPECT_EQ(cpu_.gpr[VEXM_EAX], 5u);
  EXPECT_EQ(stats().intercept_asks, 6u);
  EXPECT_EQ(stats().translations, 3u);
  EXPECT_GE(stats().refused_lookups, 1u);
}

TEST_F(Engine, CacheDisabledTranslatesEveryEntryAndFlushesAfterEachBlock) {
  vexm_jit_engine_set_cache(e_, 0);
  place(kCode, {0x40, 0xEB, 0x00, 0x40, 0xEB, 0x00, 0xC3});  // inc; jmp; inc; jmp; ret
  EXPECT_EQ(run(), VEXM_RUN_INTERCEPTED);
  const VexmJitEngineStats s = stats();
  EXPECT_EQ(s.translations, 3u);
  EXPECT_EQ(s.flushes, 3u);
  EXPECT_EQ(cpu_.gpr[VEXM_EAX], 2u);
}

TEST_F(Engine, AChangedHostControlWordFlushesOnce) {
  place(kCode, kCallProgram);
  ASSERT_EQ(run(), VEXM_RUN_INTERCEPTED);
  uint16_t saved = 0, changed = 0;
  __asm__ volatile("fnstcw %0" : "=m"(saved));
  changed = static_cast<uint16_t>(saved ^ 0x0300);  // another precision control
  __asm__ volatile("fldcw %0" : : "m"(changed));
  reset();
  const VexmRunStatus status = run();
  __asm__ volatile("fldcw %0" : : "m"(saved));
  EXPECT_EQ(status, VEXM_RUN_INTERCEPTED);
  EXPECT_EQ(stats().flushes, 1u);
  EXPECT_EQ(stats().translations, 2u);
  reset();
  EXPECT_EQ(run(), VEXM_RUN_INTERCEPTED);
  EXPECT_EQ(stats().flushes, 2u);  // back to the first word: one more flush
}

TEST_F(Engine, ASingleBlockCapacityKeepsFlushing) {
  vexm_jit_engine_destroy(e_);
  e_ = vexm_jit_engine_create(&mem_, vexm_jit_storage_min_capacity(), 1, err_, sizeof err_);
  ASSERT_TRUE(e_) << err_;
  vexm_jit_engine_set_intercept(e_, intercept, &hooks_);
  place(kCode, {0x40, 0xEB, 0x00, 0x40, 0xEB, 0x00, 0x40, 0xC3});
  EXPECT_EQ(run(), VEXM_RUN_INTERCEPTED) << err_;
  EXPECT_EQ(cpu_.gpr[VEXM_EAX], 3u);
  EXPECT_GE(stats().flushes, 2u);
}

TEST_F(Engine, CreationRefusals) {
  EXPECT_EQ(vexm_jit_engine_create(nullptr, 1u << 20, 16, err_, sizeof err_), nullptr);
  EXPECT_STREQ(err_, "no guest memory");
  VexmMem sparse = mem_;
  sparse.sparse = vexm_sparse_create();
  EXPECT_EQ(vexm_jit_engine_create(&sparse, 1u << 20, 16, err_, sizeof err_), nullptr);
  EXPECT_STREQ(err_, "sparse guest memory requires the WebAssembly backend");
  vexm_sparse_destroy(sparse.sparse);
  EXPECT_EQ(vexm_jit_engine_create(&mem_, 1000, 16, err_, sizeof err_), nullptr);
  EXPECT_STREQ(err_, "code region of 1000 bytes is below the 1056 a single block may need");
  EXPECT_EQ(vexm_jit_engine_create(&mem_, 1u << 20, 0, err_, sizeof err_), nullptr);
  EXPECT_STREQ(err_, "block cache of 0 entries could not be created");
}

long resident_kib() {
  FILE* f = std::fopen("/proc/self/statm", "r");
  long size = 0, resident = -1;
  if (f && std::fscanf(f, "%ld %ld", &size, &resident) != 2) resident = -1;
  if (f) std::fclose(f);
  return resident * 4;
}

// The chain area, block table and code regions of a default-sized engine
// stay untouched until used.
TEST_F(Engine, ADefaultSizedEngineStaysLazy) {
  const long before = resident_kib();
  VexmJitEngine* big = vexm_jit_engine_create(&mem_, size_t{512} << 20, 2097152, err_, sizeof err_);
  ASSERT_TRUE(big) << err_;
  const long after = resident_kib();
  place(kCode, kCallProgram);
  vexm_jit_engine_set_intercept(big, intercept, &hooks_);
  EXPECT_EQ(vexm_jit_engine_run(big, &cpu_, nullptr, 100, err_, sizeof err_), VEXM_RUN_INTERCEPTED) << err_;
  vexm_jit_engine_destroy(big);
  ASSERT_GT(before, 0);
  EXPECT_LT(after - before, 8 * 1024) << "resident memory grew by " << (after - before) << " KiB";
}

TEST_F(Engine, SettersOnANullEngine) {
  EXPECT_EQ(vexm_jit_engine_set_leaves(nullptr, nullptr, nullptr, err_, sizeof err_), 0);
  EXPECT_STREQ(err_, "no JIT engine");
  EXPECT_EQ(vexm_jit_engine_set_profile(nullptr, 1, 8, err_, sizeof err_), 0);
  EXPECT_EQ(vexm_jit_engine_invalidate_all(nullptr, err_, sizeof err_), 0);
  EXPECT_STREQ(err_, "no JIT engine");
  vexm_jit_engine_set_intercept(nullptr, intercept, nullptr);
  vexm_jit_engine_invalidate(nullptr, 0, 10);
  VexmJitEngineStats s;
  std::memset(&s, 0xFF, sizeof s);
  vexm_jit_engine_stats(nullptr, &s);
  EXPECT_EQ(s.entries, 0u);
  EXPECT_EQ(vexm_jit_engine_last_block_entry(nullptr), 0u);
  EXPECT_STREQ(vexm_jit_engine_compaction_refusal_reason(nullptr), "");
}

const void* no_leaf(uint32_t, void*) { return nullptr; }

TEST_F(Engine, LeavesOnlyBeforeTheFirstTranslation) {
  EXPECT_EQ(vexm_jit_engine_set_leaves(e_, no_leaf, nullptr, err_, sizeof err_), 1);
  place(kCode, kCallProgram);
  ASSERT_EQ(run(), VEXM_RUN_INTERCEPTED);
  EXPECT_EQ(vexm_jit_engine_set_leaves(e_, nullptr, nullptr, err_, sizeof err_), 0);
  EXPECT_STREQ(err_, "1 block(s) are already cached, translated under the previous leaf resolver");
}

TEST_F(Engine, InvalidationDropsOverlappingBlocks) {
  place(kCode, kCallProgram);
  ASSERT_EQ(run(), VEXM_RUN_INTERCEPTED);
  vexm_jit_engine_invalidate(e_, kCode + 0x100, kCode + 0x200);
  EXPECT_EQ(stats().invalidated_blocks, 0u);
  vexm_jit_engine_invalidate(e_, kCode + 16, kCode + 17);
  EXPECT_EQ(stats().invalidations, 2u);
  EXPECT_EQ(stats().invalidated_bytes, 0x101u);
  EXPECT_EQ(stats().invalidated_blocks, 1u);
  // Changed code is translated again.
  place(kCode, {0xB8, 0x09, 0x00, 0x00, 0x00, 0xC3});
  vexm_jit_engine_invalidate(e_, kCode, kCode + 6);
  reset();
  ASSERT_EQ(run(), VEXM_RUN_INTERCEPTED);
  EXPECT_EQ(cpu_.gpr[VEXM_EAX], 9u);
}

TEST_F(Engine, WatchesSeeTranslationsAndEntries) {
  vexm_jit_engine_set_translate_watch(e_, on_translate, &hooks_);
  vexm_jit_engine_set_entry_watch(e_, 0x00070002, 2, on_entry, &hooks_);
  place(kCode, {0xEB, 0x00, 0x49, 0x75, 0xFD, 0xC3});  // jmp; L: dec ecx; jnz L; ret
  cpu_.gpr[VEXM_ECX] = 3;
  ASSERT_EQ(run(), VEXM_RUN_INTERCEPTED);
  // The loop and the RET after it are one region; its back edge enters it again.
  EXPECT_EQ(hooks_.translated, (std::vector<uint32_t>{kCode, 0x00070002}));
  EXPECT_EQ(hooks_.watched, (std::vector<uint32_t>{0x00070002, 0x00070002}));
  EXPECT_EQ(stats().reentries, 2u);
  EXPECT_EQ(vexm_jit_engine_last_block_entry(e_), 0x00070002u);
}

TEST_F(Engine, ProfileAndCensusCountEveryEntry) {
  ASSERT_EQ(vexm_jit_engine_set_profile(e_, 1, 16, err_, sizeof err_), 1);
  ASSERT_EQ(vexm_jit_engine_set_chain_census(e_, 1, 16, err_, sizeof err_), 1);
  place(kCode, {0xEB, 0x00, 0x49, 0x75, 0xFD, 0xC3});
  cpu_.gpr[VEXM_ECX] = 4;
  ASSERT_EQ(run(), VEXM_RUN_INTERCEPTED);
  // Two blocks: the JMP, and the loop with its RET, entered once per iteration.
  const VexmJitProfile* p = vexm_jit_engine_profile(e_);
  EXPECT_EQ(vexm_jit_profile_total_hits(p), 5u);
  VexmJitProfileEntry top[4];
  ASSERT_EQ(vexm_jit_profile_top(p, top, 4), 2u);
  EXPECT_EQ(top[0].eip, 0x00070002u);
  EXPECT_EQ(top[0].entries, 4u);
  EXPECT_EQ(top[1].eip, kCode);
  const VexmJitChainCensus* c = vexm_jit_engine_chain_census(e_);
  EXPECT_EQ(vexm_jit_chain_census_entries(c), 5u);
  EXPECT_EQ(vexm_jit_chain_census_unrecorded(c), 5u);
  EXPECT_EQ(vexm_jit_chain_census_blocks(c), 2u);
  EXPECT_EQ(vexm_jit_engine_set_profile(e_, 0, 0, err_, sizeof err_), 1);
  EXPECT_EQ(vexm_jit_engine_profile(e_), nullptr);
}

}  // namespace

// Chaining and leaf call sites ---------------------------------------------------

namespace {

// jmp L; L: dec ecx; jnz L; jmp R; R: ret. The loop's back edge stays inside
// its region; the JMPs and the RET are chained exits.
const Bytes kLoopProgram = {0xEB, 0x00, 0x49, 0x75, 0xFD, 0xEB, 0x00, 0xC3};
constexpr uint32_t kLoop = kCode + 2, kLoopRet = kCode + 7;

uint32_t stop_in_frame(void* frame) { return *static_cast<uint32_t*>(frame); }

int leaf_calls = 0;
int decline(VexmCpu*) {
  leaf_calls++;
  return 0;
}
// A host body: EAX = 7 and the return address popped.
int answer(VexmCpu* cpu) {
  leaf_calls++;
  cpu->gpr[VEXM_EAX] = 7;
  cpu->gpr[VEXM_ESP] += 4;
  return 1;
}
const void* leaf_for_70200(uint32_t target, void* user) { return target == 0x00070200 ? user : nullptr; }

}  // namespace

class Chain : public Engine {
 protected:
  void SetUp() override {
    Engine::SetUp();
    vexm_jit_engine_set_boundary(e_, boundary, &hooks_);
    ASSERT_EQ(vexm_jit_engine_set_run_stop(e_, stop_in_frame, err_, sizeof err_), 1) << err_;
    leaf_calls = 0;
  }
  VexmRunStatus run_to(uint32_t stop, uint64_t budget = 100000) {
    hooks_.stop = stop;
    return vexm_jit_engine_run(e_, &cpu_, &stop, budget, err_, sizeof err_);
  }
  // The leaf counters: direct calls, indirect sites, answers, answers naming a leaf, sites exhausted.
  void expect_leaf_counts(uint64_t direct, uint64_t sites, uint64_t answers, uint64_t named, uint64_t exhausted) {
    const VexmJitEngineStats s = stats();
    EXPECT_EQ(s.leaf_calls_direct, direct);
    EXPECT_EQ(s.leaf_sites, sites);
    EXPECT_EQ(s.leaf_answers, answers);
    EXPECT_EQ(s.leaf_answers_named, named);
    EXPECT_EQ(s.leaf_sites_exhausted, exhausted);
  }
  // Every claimed slot of the engine's chain area is empty.
  bool all_slots_empty() const {
    for (uint64_t i = 0; i < vexm_jit_chain_claimed(e_->chain); ++i) {
      const auto* s = static_cast<const VexmJitChainSlot*>(vexm_jit_chain_slot(e_->chain, i));
      if (s->target != ~0ull || s->entry != 0) return false;
    }
    return true;
  }
};

// A loop inside one block spends no budget: its back edge is the host's own
// branch, and only a leave request stops it early.
TEST_F(Chain, ALoopInsideOneBlockRunsToItsEndWithinAnyBudget) {
  place(kCode, kLoopProgram);
  for (uint64_t budget : {100000ull, 10ull}) {
    reset();
    cpu_.gpr[VEXM_ECX] = 1000;
    ASSERT_EQ(run_to(kReturn, budget), VEXM_RUN_INTERCEPTED) << err_;
    EXPECT_EQ(cpu_.gpr[VEXM_ECX], 0u);
    EXPECT_EQ(cpu_.eip, kReturn);
  }
  EXPECT_LE(stats().entries, 10u);
  EXPECT_EQ(stats().chain_slots_claimed, 3u);  // jmp L, jmp R, and the target the ret compares against
}

// A leave request from another thread stops a loop with all eight registers
// live in the middle of a run, at a loop start with the record exact; the run
// then goes on from there. The loop goes back inside one block, through a
// linked backward branch into another block, or through an indirect jump
// among eight copies of itself (past its linked targets, through the target
// table); each where the code is rewritten while it runs and where it is not.
namespace preempted {

// add eax, ecx; xor ebx, eax; add edx, ebx; lea esi, [esi+edx] | xor edi, esi; add ebp, edi; lea esp, [esp+1]
const Bytes kFirstHalf = {0x01, 0xC8, 0x31, 0xC3, 0x01, 0xDA, 0x8D, 0x34, 0x16};
const Bytes kSecondHalf = {0x31, 0xF7, 0x01, 0xFD, 0x8D, 0x64, 0x24, 0x01};
constexpr uint32_t kCopies = 8, kCopyBytes = 0x40, kTable = 0x00072000;

struct Regs {
  uint32_t r[8];
  bool indirect;  // EDX = ECX & 7 after each pass, for the jump among the copies
  void iterate(uint64_t n) {
    for (uint64_t k = 0; k < n; ++k) {
      r[VEXM_EAX] += r[VEXM_ECX];
      r[VEXM_EBX] ^= r[VEXM_EAX];
      r[VEXM_EDX] += r[VEXM_EBX];
      r[VEXM_ESI] += r[VEXM_EDX];
      r[VEXM_EDI] ^= r[VEXM_ESI];
      r[VEXM_EBP] += r[VEXM_EDI];
      r[VEXM_ESP] += 1;
      r[VEXM_ECX] -= 1;
      if (indirect) r[VEXM_EDX] = r[VEXM_ECX] & 7;
    }
  }
};

void put_rel32(Bytes& c, uint32_t at, uint32_t to) {
  const uint32_t rel = to - (at + static_cast<uint32_t>(c.size()) + 4);
  for (int i = 0; i < 4; ++i) c.push_back(static_cast<uint8_t>(rel >> (8 * i)));
}

enum class Shape { one_block, two_blocks, indirect };

// The loop at kCode: ... dec ecx; jnz (or jz out and the jump), the exit a jmp to kReturn.
Bytes loop(Shape shape, const VexmMem* mem) {
  Bytes c = kFirstHalf;
  if (shape == Shape::two_blocks) c.insert(c.end(), {0xEB, 0x00});  // jmp next: the second half is another block
  c.insert(c.end(), kSecondHalf.begin(), kSecondHalf.end());
  c.push_back(0x49);  // dec ecx
  if (shape != Shape::indirect) {
    c.insert(c.end(), {0x0F, 0x85});  // jnz kCode
    put_rel32(c, kCode, kCode);
    c.push_back(0xE9);
    put_rel32(c, kCode, kReturn);
    return c;
  }
  // jz out; mov edx, ecx; and edx, 7; jmp [kTable + edx*4] -- in every copy, with out: jmp kReturn after them
  c.insert(c.end(), {0x0F, 0x84});
  const uint32_t out = kCode + kCopies * kCopyBytes;
  Bytes copy = c;
  Bytes all;
  for (uint32_t i = 0; i < kCopies; ++i) {
    Bytes one = copy;
    put_rel32(one, kCode + i * kCopyBytes, out);
    one.insert(one.end(), {0x89, 0xCA, 0x83, 0xE2, 0x07, 0xFF, 0x24, 0x95});
    for (int b = 0; b < 4; ++b) one.push_back(static_cast<uint8_t>(kTable >> (8 * b)));
    one.resize(kCopyBytes, 0xCC);
    all.insert(all.end(), one.begin(), one.end());
    vexm_mem_write(mem, kTable + 4 * i, 4, kCode + i * kCopyBytes);
  }
  all.push_back(0xE9);
  put_rel32(all, kCode, kReturn);
  return all;
}

}  // namespace preempted

TEST_F(Chain, ALeaveRequestStopsALoopMidRunWithEveryRegisterExact) {
  using namespace preempted;
  struct Case {
    const char* name;
    Shape shape;
  };
  const Case cases[] = {{"a loop inside one block", Shape::one_block},
                        {"a loop across two blocks", Shape::two_blocks},
                        {"a loop through an indirect jump among eight targets", Shape::indirect}};
  for (const char* mechanism : {"dual-mapped memfd", "mprotect"}) {
    ASSERT_EQ(jc_code_select_mechanism(mechanism), 1) << mechanism;
    for (const Case& k : cases) {
      SCOPED_TRACE(std::string(k.name) + ", " + mechanism);
      vexm_jit_engine_destroy(e_);
      e_ = vexm_jit_engine_create(&mem_, 1u << 20, 4096, err_, sizeof err_);
      ASSERT_TRUE(e_) << err_;
      vexm_jit_engine_set_intercept(e_, intercept, &hooks_);
      vexm_jit_engine_set_boundary(e_, boundary, &hooks_);
      ASSERT_EQ(vexm_jit_engine_set_run_stop(e_, stop_in_frame, err_, sizeof err_), 1) << err_;
      place(kCode, loop(k.shape, &mem_));
      reset();
      Regs expected{{1, 0xFFFFFFFF, 3, 4, kStack, 6, 7, 8}, k.shape == Shape::indirect};
      std::memcpy(cpu_.gpr, expected.r, sizeof expected.r);
      std::atomic<bool> running{true};
      std::thread asker([&] {
        while (running.load()) {
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
          vexm_jit_engine_request_leave(e_);
        }
      });
      const VexmRunStatus preempted = run_to(kReturn, ~0ull);
      running = false;
      asker.join();
      ASSERT_EQ(preempted, VEXM_RUN_BUDGET) << err_;
      const uint64_t done = 0xFFFFFFFFu - cpu_.gpr[VEXM_ECX];
      ASSERT_GT(done, 0u);
      expected.iterate(done);
      const uint32_t start = k.shape == Shape::indirect ? kCode + (expected.r[VEXM_EDX] & 7) * kCopyBytes : kCode;
      EXPECT_EQ(cpu_.eip, start);
      for (int g = 0; g < 8; ++g) EXPECT_EQ(cpu_.gpr[g], expected.r[g]) << "register " << g;
      // The last flag producer: DEC ECX, or the AND that picked the copy.
      const uint32_t last = k.shape == Shape::indirect ? expected.r[VEXM_EDX] : cpu_.gpr[VEXM_ECX];
      EXPECT_EQ(vexm_flag_zf(&cpu_.flags), last == 0 ? 1 : 0);
      EXPECT_EQ(vexm_flag_sf(&cpu_.flags), static_cast<int>(last >> 31));
      // On from there, a thousand iterations more (a request the asker made
      // after the first run ended holds for the next one).
      cpu_.gpr[VEXM_ECX] = expected.r[VEXM_ECX] = 1000;
      VexmRunStatus resumed;
      while ((resumed = run_to(kReturn, ~0ull)) == VEXM_RUN_BUDGET) {
      }
      ASSERT_EQ(resumed, VEXM_RUN_INTERCEPTED) << err_;
      expected.iterate(999);  // the last pass leaves at the JZ, before EDX is set
      expected.indirect = false;
      expected.iterate(1);
      EXPECT_EQ(cpu_.eip, kReturn);
      for (int g = 0; g < 8; ++g) EXPECT_EQ(cpu_.gpr[g], expected.r[g]) << "register " << g;
      if (k.shape == Shape::indirect) {
        EXPECT_GE(stats().chain_links, 8u);  // the slot, and the table past it
      }
    }
  }
  ASSERT_EQ(jc_code_select_mechanism(nullptr), 1);
}

TEST_F(Chain, AnArmedProfileTurnsChainingOff) {
  ASSERT_EQ(vexm_jit_engine_set_profile(e_, 1, 16, err_, sizeof err_), 1);
  place(kCode, kLoopProgram);
  cpu_.gpr[VEXM_ECX] = 50;
  ASSERT_EQ(run_to(kReturn), VEXM_RUN_INTERCEPTED) << err_;
  EXPECT_EQ(stats().chained_transfers, 0u);
  EXPECT_EQ(stats().chain_links, 0u);
  EXPECT_EQ(vexm_jit_profile_total_hits(vexm_jit_engine_profile(e_)), 52u);
}

TEST_F(Chain, AChainedJumpNeverEntersTheStopEip) {
  place(kCode, kLoopProgram);
  cpu_.gpr[VEXM_ECX] = 5;
  ASSERT_EQ(run_to(kReturn), VEXM_RUN_INTERCEPTED) << err_;
  reset();
  cpu_.gpr[VEXM_ECX] = 5;
  ASSERT_EQ(run_to(kReturn), VEXM_RUN_INTERCEPTED) << err_;  // links both JMPs
  ASSERT_EQ(stats().chain_links, 2u);
  // The second JMP's slot names the RET block, which is now the stop.
  reset();
  cpu_.gpr[VEXM_ECX] = 5;
  ASSERT_EQ(run_to(kLoopRet), VEXM_RUN_INTERCEPTED) << err_;
  EXPECT_EQ(cpu_.eip, kLoopRet);
  EXPECT_EQ(cpu_.gpr[VEXM_ESP], kStack);
}

// Runs share the chain area: one nested in a dispatch (or another guest
// thread's, while this one waits in a dispatch) links exits for its own stop
// address. None of them may carry the run that resumes into its own stop.
namespace nested {
constexpr uint32_t kHost = 0x00070300;  // an interception point whose host body runs guest code
uint32_t stop = 0;  // the innermost run's
VexmJitEngine* engine = nullptr;
const VexmMem* memory = nullptr;
int intercept(const VexmCpu* cpu, void*, void*) { return cpu->eip == kHost || cpu->eip == stop; }
int boundary(uint32_t eip, void*) { return eip == kHost || eip == kReturn; }
uint32_t stop_of(void* frame) { return *static_cast<uint32_t*>(frame); }
int dispatch(VexmCpu* cpu, void*, void*) {
  if (cpu->eip != kHost) return 1;
  // The loop program twice to kReturn: the second pass links both JMPs, one to R.
  const uint32_t outer = stop;
  uint32_t inner = stop = kReturn;
  for (int pass = 0; pass < 2; ++pass) {
    VexmCpu c{};
    vexm_cpu_reset(&c);
    c.gpr[VEXM_ECX] = 3;
    c.gpr[VEXM_ESP] = kStack - 0x100;
    vexm_mem_write(memory, kStack - 0x100, 4, kReturn);
    c.eip = kCode;
    char err[256];
    if (vexm_jit_engine_run(engine, &c, &inner, 1000, err, sizeof err) != VEXM_RUN_INTERCEPTED || c.eip != kReturn)
      return 1;
  }
  stop = outer;
  uint32_t ret = 0;
  vexm_mem_read(memory, cpu->gpr[VEXM_ESP], 4, &ret);
  cpu->gpr[VEXM_ESP] += 4;
  cpu->eip = ret;
  return 0;
}
}  // namespace nested

TEST_F(Chain, ARunResumingAfterANestedRunNeverChainsIntoItsOwnStop) {
  vexm_jit_engine_set_intercept(e_, nested::intercept, nullptr);
  vexm_jit_engine_set_boundary(e_, nested::boundary, nullptr);
  vexm_jit_engine_set_dispatch(e_, nested::dispatch, nullptr);
  nested::engine = e_;
  nested::memory = &mem_;
  place(kCode, kLoopProgram);
  // call kHost; jmp kCode
  constexpr uint32_t kOuter = kCode + 0x40;
  place(kOuter, {0xE8, 0xBB, 0x02, 0x00, 0x00, 0xE9, 0xB6, 0xFF, 0xFF, 0xFF});
  reset(kOuter);
  cpu_.gpr[VEXM_ECX] = 5;
  uint32_t stop = nested::stop = kLoopRet;
  ASSERT_EQ(vexm_jit_engine_run(e_, &cpu_, &stop, 1000, err_, sizeof err_), VEXM_RUN_INTERCEPTED) << err_;
  EXPECT_GE(stats().chain_links, 2u);
  EXPECT_EQ(cpu_.eip, kLoopRet);
  EXPECT_EQ(cpu_.gpr[VEXM_ECX], 0u);
  EXPECT_EQ(cpu_.gpr[VEXM_ESP], kStack);
}

TEST_F(Chain, CodeRewrittenBehindALinkedJumpRunsAnewOnceInvalidated) {
  // jmp T; T: mov eax, 7; ret -- the JMP's patched link points into T's block.
  place(kCode, {0xEB, 0x00, 0xB8, 0x07, 0x00, 0x00, 0x00, 0xC3});
  for (int pass = 0; pass < 2; ++pass) {
    reset();
    ASSERT_EQ(run_to(kReturn), VEXM_RUN_INTERCEPTED) << err_;
  }
  ASSERT_GE(stats().chain_links, 1u);
  EXPECT_EQ(cpu_.gpr[VEXM_EAX], 7u);
  place(kCode + 2, {0xB8, 0x09, 0x00, 0x00, 0x00, 0xC3});
  vexm_jit_engine_invalidate(e_, kCode + 2, kCode + 8);
  EXPECT_TRUE(all_slots_empty());
  reset();
  ASSERT_EQ(run_to(kReturn), VEXM_RUN_INTERCEPTED) << err_;
  EXPECT_EQ(cpu_.gpr[VEXM_EAX], 9u);
  EXPECT_EQ(cpu_.eip, kReturn);
}

// A block that went into a call holds the callee's code too: rewriting the
// callee alone must retire the caller's block.
TEST_F(Chain, CodeRewrittenInACalleeTheBlockWentIntoRunsAnewOnceInvalidated) {
  // call f; add eax, 1; ret; (pad); f at +0x20: mov eax, 7; ret
  place(kCode, {0xE8, 0x1B, 0x00, 0x00, 0x00, 0x83, 0xC0, 0x01, 0xC3});
  place(kCode + 0x20, {0xB8, 0x07, 0x00, 0x00, 0x00, 0xC3});
  for (int pass = 0; pass < 2; ++pass) {
    reset();
    ASSERT_EQ(run_to(kReturn), VEXM_RUN_INTERCEPTED) << err_;
    EXPECT_EQ(cpu_.gpr[VEXM_EAX], 8u);
  }
  place(kCode + 0x20, {0xB8, 0x09, 0x00, 0x00, 0x00, 0xC3});
  vexm_jit_engine_invalidate(e_, kCode + 0x20, kCode + 0x26);
  reset();
  ASSERT_EQ(run_to(kReturn), VEXM_RUN_INTERCEPTED) << err_;
  EXPECT_EQ(cpu_.gpr[VEXM_EAX], 10u);
  EXPECT_EQ(cpu_.eip, kReturn);
  EXPECT_EQ(cpu_.gpr[VEXM_ESP], kStack + 4);
}

TEST_F(Chain, InvalidationEmptiesEverySlot) {
  place(kCode, kLoopProgram);
  for (int pass = 0; pass < 2; ++pass) {  // the second pass links
    reset();
    cpu_.gpr[VEXM_ECX] = 5;
    ASSERT_EQ(run_to(kReturn), VEXM_RUN_INTERCEPTED) << err_;
  }
  ASSERT_FALSE(all_slots_empty());
  const uint64_t links = stats().chain_links;
  vexm_jit_engine_invalidate(e_, kLoopRet, kLoopRet + 1);
  EXPECT_EQ(stats().invalidated_blocks, 1u);
  EXPECT_TRUE(all_slots_empty());
  // The first pass of each exit goes back through the run loop, which links again.
  reset();
  cpu_.gpr[VEXM_ECX] = 5;
  ASSERT_EQ(run_to(kReturn), VEXM_RUN_INTERCEPTED) << err_;
  EXPECT_GE(stats().chain_links - links, 1u);
  EXPECT_FALSE(all_slots_empty());
}

TEST_F(Chain, ADecliningLeafLeavesTheCpuAtTheCallTargetWithTheReturnAddressPushed) {
  ASSERT_EQ(vexm_jit_engine_set_leaves(e_, leaf_for_70200, reinterpret_cast<void*>(&decline), err_, sizeof err_), 1);
  place(kCode, {0xE8, 0xFB, 0x01, 0x00, 0x00, 0xC3});  // call 0x70200; ret
  place(0x00070200, {0xB8, 0x05, 0x00, 0x00, 0x00, 0xC3});
  ASSERT_EQ(run_to(kReturn, 1), VEXM_RUN_BUDGET) << err_;
  EXPECT_EQ(leaf_calls, 1);
  EXPECT_EQ(stats().leaf_calls_direct, 1u);
  EXPECT_EQ(cpu_.eip, 0x00070200u);
  EXPECT_EQ(cpu_.gpr[VEXM_ESP], kStack - 4);
  uint32_t pushed = 0;
  ASSERT_TRUE(vexm_mem_read(&mem_, kStack - 4, 4, &pushed));
  EXPECT_EQ(pushed, kCode + 5);
  // The guest's own function then runs as if called.
  ASSERT_EQ(run_to(kReturn), VEXM_RUN_INTERCEPTED) << err_;
  EXPECT_EQ(cpu_.gpr[VEXM_EAX], 5u);
  EXPECT_EQ(cpu_.gpr[VEXM_ESP], kStack + 4);
}

// Lean leaves: what reaches them, what their answers and declines leave.
namespace {

struct LeanSeen {
  uint32_t ecx, esp, marker;
};
LeanSeen lean_seen;
uint64_t lean_counts[2];
thread_local uint32_t t_lean_marker = 0;
int32_t lean_marker() {
  return static_cast<int32_t>(reinterpret_cast<intptr_t>(&t_lean_marker) -
                              reinterpret_cast<intptr_t>(__builtin_thread_pointer()));
}
void lean_saw(const VexmCpu* cpu) { lean_seen = {cpu->gpr[VEXM_ECX], cpu->gpr[VEXM_ESP], t_lean_marker}; }
// The guest function's work: EAX = ECX + 1, the return address and one argument popped.
int lean_answer(VexmCpu* cpu) {
  lean_saw(cpu);
  cpu->gpr[VEXM_EAX] = cpu->gpr[VEXM_ECX] + 1;
  cpu->gpr[VEXM_ESP] += 8;
  return 1;
}
int lean_answer_with_esi(VexmCpu* cpu) {
  cpu->gpr[VEXM_ESI] = 0x99;
  return lean_answer(cpu);
}
int lean_decline(VexmCpu* cpu) {
  lean_saw(cpu);
  return 0;
}
uint8_t lean_writes = 0;
int lean_form(const void* leaf, void*, VexmLeafForm* form) {
  *form = VexmLeafForm{reinterpret_cast<VexmLeafFn>(const_cast<void*>(leaf)), 1 << VEXM_ECX, lean_writes, 8,
                       lean_counts, lean_marker()};
  return 1;
}

}  // namespace

TEST_F(Chain, LeanLeavesSeeTheirRegistersAndKeepTheFlags) {
  struct Case {
    const char* name;
    VexmLeafFn leaf;
    uint8_t writes;
    uint32_t esi;                // after the call
    uint64_t answers, declines;  // counted by the site
  };
  const Case cases[] = {
      {"an answer reading ECX, writing EAX", &lean_answer, 1 << VEXM_EAX, 0x3333, 1, 0},
      {"an answer writing ESI too", &lean_answer_with_esi, 1 << VEXM_EAX | 1 << VEXM_ESI, 0x99, 1, 0},
      {"a decline: the guest's own function runs", &lean_decline, 1 << VEXM_EAX, 0x3333, 0, 1},
  };
  // mov ecx, 0x1234; mov edx, 0x5555; mov esi, 0x3333; push 0x77; mov eax, 0x80000000;
  // add eax, eax (CF, ZF, PF, OF); call 0x70200; pushfd; pop ebx; ret
  const Bytes program = {0xB9, 0x34, 0x12, 0x00, 0x00, 0xBA, 0x55, 0x55, 0x00, 0x00, 0xBE, 0x33, 0x33, 0x00,
                         0x00, 0x6A, 0x77, 0xB8, 0x00, 0x00, 0x00, 0x80, 0x01, 0xC0, 0xE8, 0xE3, 0x01, 0x00,
                         0x00, 0x9C, 0x5B, 0xC3};
  constexpr uint32_t kCallEnd = kCode + 29;
  constexpr uint32_t kSet = VEXM_EFLAGS_CF | VEXM_EFLAGS_PF | VEXM_EFLAGS_ZF | VEXM_EFLAGS_OF;
  place(0x00070200, {0x8D, 0x41, 0x01, 0xC2, 0x04, 0x00});  // lea eax, [ecx + 1]; ret 4
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(vexm_jit_engine_invalidate_all(e_, err_, sizeof err_), 1) << err_;
    ASSERT_EQ(vexm_jit_engine_set_leaves(e_, leaf_for_70200, reinterpret_cast<void*>(c.leaf), err_, sizeof err_), 1);
    ASSERT_EQ(vexm_jit_engine_set_leaf_forms(e_, lean_form, nullptr, err_, sizeof err_), 1) << err_;
    lean_writes = c.writes;
    lean_counts[0] = lean_counts[1] = 0;
    lean_seen = {};
    place(kCode, program);
    reset();
    if (c.declines) {
      // The record is whole at the target, the return address pushed.
      ASSERT_EQ(run_to(kReturn, 1), VEXM_RUN_BUDGET) << err_;
      EXPECT_EQ(cpu_.eip, 0x00070200u);
      EXPECT_EQ(cpu_.gpr[VEXM_ESP], kStack - 8);
      uint32_t pushed = 0;
      ASSERT_TRUE(vexm_mem_read(&mem_, kStack - 8, 4, &pushed));
      EXPECT_EQ(pushed, kCallEnd);
      EXPECT_EQ(cpu_.gpr[VEXM_EAX], 0u);
      EXPECT_EQ(cpu_.gpr[VEXM_ECX], 0x1234u);
      EXPECT_EQ(cpu_.gpr[VEXM_EDX], 0x5555u);
      EXPECT_EQ(cpu_.gpr[VEXM_ESI], 0x3333u);
      EXPECT_EQ(vexm_eflags(&cpu_.flags) & VEXM_EFLAGS_ARITH, kSet);
    }
    ASSERT_EQ(run_to(kReturn), VEXM_RUN_INTERCEPTED) << err_;
    EXPECT_EQ(lean_seen.ecx, 0x1234u);
    EXPECT_EQ(lean_seen.esp, kStack - 8);
    EXPECT_EQ(lean_seen.marker, 0x00070200u) << "the call target, while the leaf runs";
    EXPECT_EQ(t_lean_marker, 0u);
    EXPECT_EQ(cpu_.gpr[VEXM_EAX], 0x1235u);
    EXPECT_EQ(cpu_.gpr[VEXM_ECX], 0x1234u);
    EXPECT_EQ(cpu_.gpr[VEXM_EDX], 0x5555u);
    EXPECT_EQ(cpu_.gpr[VEXM_ESI], c.esi);
    EXPECT_EQ(cpu_.gpr[VEXM_EBX] & VEXM_EFLAGS_ARITH, kSet) << "the flags as they were before the call";
    EXPECT_EQ(cpu_.gpr[VEXM_ESP], kStack + 4);
    EXPECT_EQ(lean_counts[0], c.answers);
    EXPECT_EQ(lean_counts[1], c.declines);
  }
}

// An indirect CALL whose site sees 64 targets in turn: past its linked
// targets, the front cache's and the leaf site's four answers every call
// still reaches its own function, cold and once linked.
TEST_F(Chain, AnIndirectCallSiteSeeingSixtyFourTargetsInTurnReachesEach) {
  constexpr uint32_t kFuncs = 0x00071000, kTable = 0x00072000;
  constexpr int kTargets = 64;
  for (int i = 0; i < kTargets; ++i) {
    const uint32_t value = 3u * static_cast<uint32_t>(i) + 1, at = kFuncs + 16u * static_cast<uint32_t>(i);
    place(at, {0xB8, static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8), 0, 0, 0xC3});  // mov eax, value; ret
    ASSERT_TRUE(vexm_mem_write(&mem_, kTable + 4u * static_cast<uint32_t>(i), 4, at));
  }
  // L: mov edx, ecx; and edx, 63; call [ebx + edx*4]; add esi, eax; dec ecx; jnz L; ret
  place(kCode, {0x89, 0xCA, 0x83, 0xE2, 0x3F, 0xFF, 0x14, 0x93, 0x01, 0xC6, 0x49, 0x75, 0xF3, 0xC3});
  const uint32_t expected = 10u * (3u * 2016u + kTargets);  // each target ten times
  for (bool leaves : {false, true}) {
    SCOPED_TRACE(leaves ? "a leaf site" : "no leaves");
    if (leaves) {
      ASSERT_EQ(vexm_jit_engine_invalidate_all(e_, err_, sizeof err_), 1) << err_;
      ASSERT_EQ(vexm_jit_engine_set_leaves(e_, no_leaf, nullptr, err_, sizeof err_), 1) << err_;
    }
    for (int pass = 0; pass < 3; ++pass) {
      reset();
      cpu_.gpr[VEXM_ECX] = 10 * kTargets;
      cpu_.gpr[VEXM_EBX] = kTable;
      ASSERT_EQ(run_to(kReturn), VEXM_RUN_INTERCEPTED) << err_;
      EXPECT_EQ(cpu_.gpr[VEXM_ESI], expected);
      EXPECT_EQ(cpu_.gpr[VEXM_ESP], kStack + 4);
    }
  }
  EXPECT_EQ(stats().leaf_sites_exhausted, 1u);  // it asked for its first four targets only
}

TEST_F(Chain, AnsweringLeavesContinueAtTheReturnAddress) {
  ASSERT_EQ(vexm_jit_engine_set_leaves(e_, leaf_for_70200, reinterpret_cast<void*>(&answer), err_, sizeof err_), 1);
  place(0x00070200, {0x0F, 0x0B});  // never reached: the leaf answers
  const Bytes direct = {0xE8, 0xFB, 0x01, 0x00, 0x00, 0xC3};               // call 0x70200; ret
  const Bytes indirect = {0xB9, 0x00, 0x02, 0x07, 0x00, 0xFF, 0xD1, 0xC3};  // mov ecx, 0x70200; call ecx; ret
  for (const Bytes& program : {direct, indirect}) {
    vexm_jit_engine_invalidate(e_, kCode, kCode + 16);
    place(kCode, program);
    reset();
    ASSERT_EQ(run_to(kReturn), VEXM_RUN_INTERCEPTED) << err_;
    EXPECT_EQ(cpu_.gpr[VEXM_EAX], 7u);
    EXPECT_EQ(cpu_.eip, kReturn);
    EXPECT_EQ(cpu_.gpr[VEXM_ESP], kStack + 4);
  }
  EXPECT_EQ(leaf_calls, 2);
  expect_leaf_counts(1, 1, 1, 1, 0);
}

// An indirect jump among a few targets is answered by the target its exit
// links and, past it, by the target table: neither the run
// loop's entries nor the links grow with the alternations, and the sum shows
// every handler ran in turn.
TEST_F(Chain, AnIndirectJumpAmongSeveralTargetsStaysInTranslatedCode) {
  struct Case {
    const char* name;
    uint8_t handlers;  // a power of two
    uint64_t max_entries, max_links;  // of the 400 transfers
  };
  const Case cases[] = {{"two targets, one past the linked one", 2, 8, 6},
                        {"eight targets, seven past the linked one", 8, 20, 18}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    reset();
    // L: mov edx, ecx; and edx, n - 1; shl edx, 4; add edx, ebx; jmp edx -- EBX = the handlers,
    // handler i: add eax, i + 1; dec ecx; jnz L (rel32); jmp end
    Bytes code = {0x89, 0xCA, 0x83, 0xE2, static_cast<uint8_t>(k.handlers - 1), 0xC1, 0xE2, 0x04, 0x01, 0xDA, 0xFF, 0xE2,
                  0x90, 0x90, 0x90, 0x90};
    const int end = 16 + 16 * k.handlers;
    for (int i = 0; i < k.handlers; ++i) {
      const int32_t back = -(16 + 16 * i + 10);
      const auto over = static_cast<uint8_t>(end - (16 + 16 * i + 12));
      code.insert(code.end(), {0x83, 0xC0, static_cast<uint8_t>(i + 1), 0x49, 0x0F, 0x85});
      for (int b = 0; b < 4; ++b) code.push_back(static_cast<uint8_t>(static_cast<uint32_t>(back) >> (8 * b)));
      code.insert(code.end(), {0xEB, over, 0x90, 0x90, 0x90, 0x90});
    }
    code.push_back(0xC3);  // end: ret
    place(kCode, code);
    vexm_jit_engine_invalidate(e_, kCode, kCode + static_cast<uint32_t>(code.size()));
    cpu_.gpr[VEXM_EAX] = 0;
    cpu_.gpr[VEXM_EBX] = kCode + 16;
    cpu_.gpr[VEXM_ECX] = 200;
    const VexmJitEngineStats before = stats();
    ASSERT_EQ(run_to(kReturn), VEXM_RUN_INTERCEPTED) << err_;
    uint32_t sum = 0;
    for (uint32_t c = 200; c > 0; --c) sum += (c & (k.handlers - 1u)) + 1;
    EXPECT_EQ(cpu_.gpr[VEXM_ECX], 0u);
    EXPECT_EQ(cpu_.gpr[VEXM_EAX], sum);
    const VexmJitEngineStats s = stats();
    EXPECT_LE(s.entries - before.entries, k.max_entries);
    EXPECT_LE(s.chain_links - before.chain_links, k.max_links);  // not one per alternation
  }
}

// Functions 64 KiB apart share the target table's first entry: past the
// slot, one holds it and the others their second entries, so a call site
// going round them stays in translated code once each is linked.
TEST_F(Chain, IndirectCallTargetsThatShareTheirLow16BitsStayInTranslatedCode) {
  constexpr uint32_t kTargetsTable = 0x00061000;
  constexpr int kTargets = 4;
  for (int i = 0; i < kTargets; ++i) {
    const uint32_t at = 0x00020100 + 0x10000u * static_cast<uint32_t>(i);
    place(at, {0xB8, static_cast<uint8_t>(i + 1), 0, 0, 0, 0xC3});  // mov eax, i + 1; ret
    ASSERT_TRUE(vexm_mem_write(&mem_, kTargetsTable + 4u * static_cast<uint32_t>(i), 4, at));
  }
  // L: mov edx, ecx; and edx, 3; call [ebx + edx*4]; add esi, eax; dec ecx; jnz L; ret
  place(kCode, {0x89, 0xCA, 0x83, 0xE2, 0x03, 0xFF, 0x14, 0x93, 0x01, 0xC6, 0x49, 0x75, 0xF3, 0xC3});
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass ? "linked" : "cold");
    reset();
    cpu_.gpr[VEXM_ECX] = 400;
    cpu_.gpr[VEXM_EBX] = kTargetsTable;
    const VexmJitEngineStats before = stats();
    ASSERT_EQ(run_to(kReturn), VEXM_RUN_INTERCEPTED) << err_;
    EXPECT_EQ(cpu_.gpr[VEXM_ESI], 100u * (1 + 2 + 3 + 4));
    EXPECT_LE(stats().entries - before.entries, pass ? 1u : 24u);  // not one per call
  }
}

int resolver_asks = 0;
const void* count_and_decline(uint32_t, void*) {
  resolver_asks++;
  return nullptr;
}

TEST_F(Chain, AnIndirectCallSiteAsksTheResolverFourTimes) {
  ASSERT_EQ(vexm_jit_engine_set_leaves(e_, count_and_decline, nullptr, err_, sizeof err_), 1);
  resolver_asks = 0;
  constexpr uint32_t kTable = 0x00060000;
  // L: call [ebx + ecx*4 - 4]; dec ecx; jnz L; ret -- five functions that return at once.
  place(kCode, {0xFF, 0x54, 0x8B, 0xFC, 0x49, 0x75, 0xF9, 0xC3});
  for (uint32_t i = 0; i < 5; ++i) {
    place(kCode + 0x10 + 0x10 * i, {0xC3});
    ASSERT_TRUE(vexm_mem_write(&mem_, kTable + 4 * i, 4, kCode + 0x10 + 0x10 * i));
  }
  cpu_.gpr[VEXM_EBX] = kTable;
  cpu_.gpr[VEXM_ECX] = 5;
  ASSERT_EQ(run_to(kReturn), VEXM_RUN_INTERCEPTED) << err_;
  EXPECT_EQ(cpu_.gpr[VEXM_ESP], kStack + 4);
  EXPECT_EQ(resolver_asks, 4);
  expect_leaf_counts(0, 1, 4, 0, 1);
}

// A fault in translated code over the identity-mapped view ------------------------

namespace {

sigjmp_buf fault_return;
VexmJitEngine* faulting_engine = nullptr;
const VexmCpu* running_cpu = nullptr;  // the record of the run that faults
VexmCpu fault_cpu{};
int fault_located = -1, fp_located = -1;

// x86-64 register numbers from the signal context's order.
void on_fault(int, siginfo_t*, void* context) {
  const auto* uc = static_cast<const ucontext_t*>(context);
  const greg_t* g = uc->uc_mcontext.gregs;
  const uint64_t regs[16] = {static_cast<uint64_t>(g[REG_RAX]), static_cast<uint64_t>(g[REG_RCX]),
                             static_cast<uint64_t>(g[REG_RDX]), static_cast<uint64_t>(g[REG_RBX]),
                             static_cast<uint64_t>(g[REG_RSP]), static_cast<uint64_t>(g[REG_RBP]),
                             static_cast<uint64_t>(g[REG_RSI]), static_cast<uint64_t>(g[REG_RDI]),
                             static_cast<uint64_t>(g[REG_R8]),  static_cast<uint64_t>(g[REG_R9]),
                             static_cast<uint64_t>(g[REG_R10]), static_cast<uint64_t>(g[REG_R11]),
                             static_cast<uint64_t>(g[REG_R12]), static_cast<uint64_t>(g[REG_R13]),
                             static_cast<uint64_t>(g[REG_R14]), static_cast<uint64_t>(g[REG_R15])};
  fault_cpu = *running_cpu;
  fault_located = vexm_jit_engine_fault_state(faulting_engine, static_cast<uint64_t>(g[REG_RIP]), regs,
                                              static_cast<uint64_t>(g[REG_EFL]), &fault_cpu);
  fp_located = vexm_jit_engine_fault_fp_state(faulting_engine, static_cast<uint64_t>(g[REG_RIP]),
                                              uc->uc_mcontext.fpregs, &fault_cpu);
  siglongjmp(fault_return, 1);
}

// An engine over the identity-mapped view, or NULL with the reason in err.
VexmJitEngine* identity_engine(char* err, int errlen) {
  static VexmMem identity = [] {
    VexmMem m{};
    m.size = 0xFFFFFFFFu;
    m.guard_bytes = 4096;
    return m;
  }();
  return vexm_jit_engine_create(&identity, 1u << 20, 64, err, errlen);
}

// Runs `cpu` on `e` until the handler above comes back from a fault.
void run_to_fault(VexmJitEngine* e, VexmCpu* cpu) {
  faulting_engine = e;
  running_cpu = cpu;
  fault_located = fp_located = -1;
  struct sigaction action {}, previous {};
  action.sa_sigaction = on_fault;
  action.sa_flags = SA_SIGINFO;
  sigemptyset(&action.sa_mask);
  sigaction(SIGSEGV, &action, &previous);
  char err[256] = "";
  if (sigsetjmp(fault_return, 1) == 0) vexm_jit_engine_run(e, cpu, nullptr, 100, err, sizeof err);
  sigaction(SIGSEGV, &previous, nullptr);
}

TEST(FaultState, AFaultMidBlockOverTheIdentityViewRebuildsTheGuestsState) {
  // Guest code at its own address; guest address 0x10 is not mapped in the host.
  constexpr uint32_t kAt = 0x3F000000;
  void* page = mmap(reinterpret_cast<void*>(uintptr_t{kAt}), 4096, PROT_READ | PROT_WRITE,
                    MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
  if (page != reinterpret_cast<void*>(uintptr_t{kAt})) GTEST_SKIP() << "the guest page could not be mapped";
  // mov eax, 5; add ecx, eax; jmp +0; sub edx, 1; push ecx (ESP moved only at
  // translation so far); mov esi, [0x10]; nop
  const Bytes code = {0xB8, 5, 0, 0, 0, 0x01, 0xC1, 0xEB, 0x00, 0x83, 0xEA, 0x01, 0x51, 0x8B, 0x35, 0x10, 0, 0, 0, 0x90};
  std::memcpy(page, code.data(), code.size());
  char err[256] = "";
  VexmJitEngine* e = identity_engine(err, sizeof err);
  ASSERT_NE(e, nullptr) << err;
  VexmCpu cpu{};
  vexm_cpu_reset(&cpu);
  cpu.gpr[VEXM_ECX] = 0xFFFFFFFB;  // plus 5 carries out to 0
  cpu.gpr[VEXM_EDX] = 1;           // minus 1 is 0 again
  cpu.gpr[VEXM_EDI] = 0x1234;
  cpu.gpr[VEXM_ESP] = kAt + 0x800;
  cpu.eip = kAt;
  run_to_fault(e, &cpu);
  EXPECT_EQ(fault_located, 1);
  EXPECT_EQ(fault_cpu.eip, kAt + 13);  // the MOV from 0x10, in the block after the JMP
  EXPECT_EQ(fault_cpu.gpr[VEXM_ESP], kAt + 0x7FC);
  EXPECT_EQ(fault_cpu.gpr[VEXM_EAX], 5u);
  EXPECT_EQ(fault_cpu.gpr[VEXM_ECX], 0u);
  EXPECT_EQ(fault_cpu.gpr[VEXM_EDX], 0u);
  EXPECT_EQ(fault_cpu.gpr[VEXM_EDI], 0x1234u);
  EXPECT_EQ(vexm_flag_zf(&fault_cpu.flags), 1);  // from the SUB; its CF is clear
  EXPECT_EQ(vexm_flag_cf(&fault_cpu.flags), 0);
  const uint64_t none[16] = {};
  EXPECT_EQ(vexm_jit_engine_fault_state(e, reinterpret_cast<uint64_t>(&on_fault), none, 0, &fault_cpu), 0);
  vexm_jit_engine_destroy(e);
  munmap(page, 4096);
}

// A repeated MOVS or STOS runs as the host's own instruction: one that faults
// part way leaves the count and the pointers where the processor would.
TEST(FaultState, ARepeatedMoveOrStoreFaultingPartWayLeavesItsProgress) {
  constexpr uint32_t kAt = 0x3F000000, kEnd = kAt + 4096;
  void* page = mmap(reinterpret_cast<void*>(uintptr_t{kAt}), 8192, PROT_READ | PROT_WRITE,
                    MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
  if (page != reinterpret_cast<void*>(uintptr_t{kAt})) GTEST_SKIP() << "the guest pages could not be mapped";
  ASSERT_EQ(mprotect(static_cast<uint8_t*>(page) + 4096, 4096, PROT_NONE), 0);
  struct Case {
    const char* name;
    Bytes code;
    uint32_t edi, ecx;  // ESI = kAt + 0x800
    uint32_t ecx_left, esi_after;
  };
  const Case cases[] = {
      {"rep movsd", {0xF3, 0xA5}, kEnd - 16, 16, 12, kAt + 0x810},
      {"rep stosb", {0xF3, 0xAA}, kEnd - 3, 10, 7, kAt + 0x800},
      {"rep movsw", {0xF3, 0x66, 0xA5}, kEnd - 2, 5, 4, kAt + 0x802},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::memcpy(page, c.code.data(), c.code.size());
    char err[256] = "";
    VexmJitEngine* e = identity_engine(err, sizeof err);
    ASSERT_NE(e, nullptr) << err;
    VexmCpu cpu{};
    vexm_cpu_reset(&cpu);
    cpu.gpr[VEXM_ESI] = kAt + 0x800;
    cpu.gpr[VEXM_EDI] = c.edi;
    cpu.gpr[VEXM_ECX] = c.ecx;
    cpu.gpr[VEXM_EDX] = 0x0DD0;
    cpu.gpr[VEXM_EBX] = 0x0BB0;
    cpu.eip = kAt;
    run_to_fault(e, &cpu);
    EXPECT_EQ(fault_located, 1);
    EXPECT_EQ(fault_cpu.eip, kAt);
    EXPECT_EQ(fault_cpu.gpr[VEXM_ECX], c.ecx_left);
    EXPECT_EQ(fault_cpu.gpr[VEXM_ESI], c.esi_after);
    EXPECT_EQ(fault_cpu.gpr[VEXM_EDI], kEnd);
    EXPECT_EQ(fault_cpu.gpr[VEXM_EDX], 0x0DD0u);
    EXPECT_EQ(fault_cpu.gpr[VEXM_EBX], 0x0BB0u);
    vexm_jit_engine_destroy(e);
  }
  munmap(page, 8192);
}

// The floating-point state translated code keeps in host registers: x87
// values on the host stack with TOP and the tags an x87 run had not yet
// written, and an XMM register newer in its host register; the flags the run
// kept in r11.
TEST(FaultState, AFaultInFloatingPointCodeRebuildsTheX87AndXmmState) {
  constexpr uint32_t kAt = 0x3F000000, kData = kAt + 0x100;
  void* page = mmap(reinterpret_cast<void*>(uintptr_t{kAt}), 4096, PROT_READ | PROT_WRITE,
                    MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
  if (page != reinterpret_cast<void*>(uintptr_t{kAt})) GTEST_SKIP() << "the guest page could not be mapped";
  const auto abs = [](uint32_t a) {
    return Bytes{static_cast<uint8_t>(a), static_cast<uint8_t>(a >> 8), static_cast<uint8_t>(a >> 16),
                 static_cast<uint8_t>(a >> 24)};
  };
  const auto cat = [](std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
  };
  // mov eax, 1; add eax, -1 (ZF and CF set), then the case's code, then a load from 0x10.
  const Bytes flags = {0xB8, 1, 0, 0, 0, 0x05, 0xFF, 0xFF, 0xFF, 0xFF};
  struct Case {
    const char* name;
    Bytes code;
    uint32_t fault_at;  // offset of the faulting instruction
  };
  const Case cases[] = {
      {"FLD1, FLD m64, FLD m32 from 0x10", cat({flags, {0xD9, 0xE8, 0xDD, 0x05}, abs(kData), {0xD9, 0x05, 0x10, 0, 0, 0}}),
       18},
      {"MOVUPS xmm1 from memory, MOVUPS xmm2 from 0x10",
       cat({flags, {0x0F, 0x10, 0x0D}, abs(kData + 16), {0x0F, 0x10, 0x15, 0x10, 0, 0, 0}}), 17},
  };
  const double value = -2.75;
  const uint8_t lanes[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    std::memset(page, 0x90, 4096);
    std::memcpy(page, k.code.data(), k.code.size());
    std::memcpy(static_cast<uint8_t*>(page) + 0x100, &value, 8);
    std::memcpy(static_cast<uint8_t*>(page) + 0x110, lanes, 16);
    char err[256] = "";
    VexmJitEngine* e = identity_engine(err, sizeof err);
    ASSERT_NE(e, nullptr) << err;
    VexmCpu cpu{};
    vexm_cpu_reset(&cpu);
    cpu.eip = kAt;
    run_to_fault(e, &cpu);
    EXPECT_EQ(fault_located, 1);
    EXPECT_EQ(fp_located, 1);
    EXPECT_EQ(fault_cpu.eip, kAt + k.fault_at);
    EXPECT_EQ(vexm_flag_zf(&fault_cpu.flags), 1);
    EXPECT_EQ(vexm_flag_cf(&fault_cpu.flags), 1);
    long double st = 0;
    if (k.code[10] == 0xD9) {  // the x87 case: two values pushed, the third load faulted
      EXPECT_EQ(vexm_x87_depth(&fault_cpu.x87), 2);
      EXPECT_EQ(fault_cpu.x87.top, 6);
      EXPECT_TRUE(vexm_x87_get(&fault_cpu.x87, 0, &st));
      EXPECT_EQ(st, -2.75L);
      EXPECT_TRUE(vexm_x87_get(&fault_cpu.x87, 1, &st));
      EXPECT_EQ(st, 1.0L);
    } else {
      EXPECT_EQ(std::memcmp(fault_cpu.xmm[1], lanes, 16), 0);
      EXPECT_EQ(vexm_x87_depth(&fault_cpu.x87), 0);
    }
    vexm_jit_engine_destroy(e);
  }
  munmap(page, 4096);
}

}  // namespace
