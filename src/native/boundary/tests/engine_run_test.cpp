// Guest calls through the engine: how a call ends, the stack checks, the
// slice cap and the refusals.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

#include "guest_world.hpp"
#include "native_internal.hpp"
#include "tarn/native/dispatch.h"
#include "tarn/native/engine.h"
#include "tarn/native/guest_teb.h"
#include "tarn/native/guest_memory.h"
#include "ziz_testing/child.hpp"

namespace {

using namespace ziz::host;
using tarn::native::engine_call;
using tarn::native::engine_resume;

constexpr std::uint32_t kCode = kScratch + 0x1000;

class EngineRun : public ::testing::Test {
 protected:
  void SetUp() override { bring_up(); }
};

// The ESP rise is 4 for the return address plus whatever ret n adds: 4 + 12 = 16 for the stdcall
// case. In the last case the code drops its stored return address, pushes the return page and
// returns there, which again comes to 4.
TEST_F(EngineRun, ACallEndsAtItsReturnAddressOrTheReturnPage) {
  constexpr std::uint32_t kElsewhere = 0x12345678;  // never reached
  struct Case {
    const char* name;
    void (*code)(Asm&);
    std::uint32_t stored_return;
    std::uint32_t esp_rise;  // from the word holding the return address
    std::uint32_t eip;
  } cases[] = {
      {"ret", [](Asm& a) { a.mov_eax(1).ret(); }, kScratch, 4, kScratch},
      {"stdcall ret 12", [](Asm& a) { a.mov_eax(2).ret_n(12); }, kScratch, 16, kScratch},
      // The return page ends the run whatever return address was stored.
      {"the return page", [](Asm& a) { a.mov_eax(3).bytes({0x83, 0xC4, 0x04}).push_imm(0x00080000).ret(); },
       kElsewhere, 4, 0x00080000},
  };
  // Each case loads the next number into EAX, so a stale translation of the previous case's code
  // at the same address would show.
  std::uint32_t want_eax = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Asm a(kCode);
    c.code(a);
    a.place();
    VexmCpu cpu = fresh_cpu();
    // These words stand in for arguments, so that ret 12 has something of the call's own to pop.
    for (int i = 0; i < 3; ++i) push(cpu, 0xA0 + i);
    push(cpu, c.stored_return);
    std::uint32_t esp = cpu.gpr[VEXM_ESP];
    ASSERT_EQ(engine_call(kCode, &cpu), 1);
    EXPECT_EQ(cpu.gpr[VEXM_EAX], want_eax++);
    EXPECT_EQ(cpu.gpr[VEXM_ESP], esp + c.esp_rise);
    EXPECT_EQ(cpu.eip, c.eip);
    EXPECT_EQ(tarn::native::x86_guest_call_depth(), 0u);
  }
}

// With E as the entry ESP, control reaches C+5 three times: with ESP at E-4, at E and at E+4. Only
// the last is above the word that held the return address and ends the call. The first two each
// run inc eax, hence EAX = 2.
TEST_F(EngineRun, ARecursiveCallReturningToTheSameAddressDoesNotEndTheCall) {
  // C: call F; C+5: inc eax; ret.   F: dec ecx; jnz C; ret.
  // Entered at F with C+5 stored as its return address and ECX = 3, the
  // two inner calls return to C+5 below the entry ESP before the last does.
  constexpr std::uint32_t c = kCode, f = kCode + 0x40;
  Asm(c).call(f).bytes({0x40}).ret().place();
  Asm(f).bytes({0x49}).jnz(c).ret().place();
  VexmCpu cpu = fresh_cpu();
  push(cpu, c + 5);
  std::uint32_t esp = cpu.gpr[VEXM_ESP];
  cpu.gpr[VEXM_ECX] = 3;
  ASSERT_EQ(engine_call(f, &cpu), 1);
  EXPECT_EQ(cpu.gpr[VEXM_EAX], 2u);
  EXPECT_EQ(cpu.gpr[VEXM_ECX], 0u);
  EXPECT_EQ(cpu.gpr[VEXM_ESP], esp + 4);
  EXPECT_EQ(cpu.eip, c + 5);
}

// Offset 6 skips the one-byte push and the first five-byte mov, so EAX must be 17. ESP then points
// at the saved EBX, not at the return address, which is why engine_resume is told where the frame
// is.
TEST_F(EngineRun, AResumeRunsFromInsideAFunctionToTheGivenFrame) {
  // push ebx; mov eax, 0xDEAD; mov eax, 17; pop ebx; ret, entered at mov eax, 17.
  Asm(kCode).bytes({0x53}).mov_eax(0xDEAD).mov_eax(17).bytes({0x5B}).ret().place();
  VexmCpu cpu = fresh_cpu();
  push(cpu, 0x00080000);
  push(cpu, kScratch);
  std::uint32_t frame = cpu.gpr[VEXM_ESP];
  push(cpu, 0x5555);
  ASSERT_EQ(engine_resume(kCode + 6, &cpu, frame), 1);
  EXPECT_EQ(cpu.gpr[VEXM_EAX], 17u);
  EXPECT_EQ(cpu.gpr[VEXM_EBX], 0x5555u);
  EXPECT_EQ(cpu.eip, kScratch);
  EXPECT_EQ(cpu.gpr[VEXM_ESP], frame + 4);
}

// Both passes put different code at the same address. If the translation of the first survived the
// remap, the second would return 7 instead of 9.
TEST_F(EngineRun, RemappedGuestMemoryIsTranslatedAfresh) {
  constexpr std::uint32_t kPage = 0x26500000;
  for (std::uint32_t value : {7u, 9u}) {
    ASSERT_EQ(guest_memory_map_fixed(kPage, 0x1000, PROT_READ | PROT_WRITE), 0);
    std::uint8_t code[] = {0xB8, static_cast<std::uint8_t>(value), 0, 0, 0, 0xC3};
    std::memcpy(guest_host_ptr(kPage), code, sizeof code);  // no invalidation but the remap's own
    VexmCpu cpu = fresh_cpu();
    push(cpu, kScratch);
    ASSERT_EQ(engine_call(kPage, &cpu), 1);
    EXPECT_EQ(cpu.gpr[VEXM_EAX], value);
    ASSERT_EQ(guest_memory_release(kPage, 0x1000), 0);
  }
}

TEST_F(EngineRun, ACallThatNeverReturnsIsRefusedAtTheSliceCap) {
  // dec ecx; jnz back: a loop inside one block, whose slices the slice timer ends.
  Asm(kCode).bytes({0x49}).jnz(kCode).ret().place();
  // A cap of three slices makes the long loop fail quickly. The cap and the program entry are
  // process-wide, so both are put back at the end for the tests that follow.
  tarn::native::detail::engine_set_slice_cap(3);
  auto run = [](std::uint32_t count) {
    VexmCpu cpu = fresh_cpu();
    push(cpu, kScratch);
    cpu.gpr[VEXM_ECX] = count;
    engine_call(kCode, &cpu);
    return cpu.gpr[VEXM_ECX];
  };
  EXPECT_EXIT(run(0xFFFFFFFFu), ::testing::KilledBySignal(SIGABRT),
              "the call has not returned within the step cap -- it is not finishing; entry point 0x26301000 "
              "\\(unnamed\\)");
  // The executable's entry point may run as long as it likes.
  tarn::native::engine_program_entry(kCode);
  EXPECT_EQ(run(1000000), 0u);
  tarn::native::engine_program_entry(0);
  tarn::native::detail::engine_set_slice_cap(tarn::native::kEngineSliceCap);
}

// In the first case a push and a ret cancel out, leaving ESP at 0x2633fefc where a real return
// would leave 0x2633ff00. In the second, ud2 follows a five-byte mov, which puts the refusal at
// 0x26301005 with EAX already loaded.
TEST_F(EngineRun, AGuestCallThatCannotGoOnStopsTheRunWithItsReason) {
  struct Case {
    const char* name;
    void (*code)(Asm&);
    bool without_teb;
    const char* says;
  } cases[] = {
      // The run ends at the return page with ESP unchanged.
      {"returning below its own return address", [](Asm& a) { a.push_imm(0x00080000).ret(); }, false,
       "returned with the guest stack below its own return address: entry esp 0x2633fefc, return esp 0x2633fefc"},
      {"an engine refusal", [](Asm& a) { a.mov_eax(0xFACE).bytes({0x0F, 0x0B}); }, false,
       "; entry point 0x26301000 \\(unnamed\\), at 0x26301005 "
       "\\(unnamed\\).*guest registers: eax=0000face .*guest stack at 2633fefc \\(readable=1\\), 16 words: 26300000"},
      {"a thread without a TEB once in service", [](Asm& a) { a.ret(); }, true,
       "call at 0x26301000 \\(unnamed\\) is on a thread with no TEB \\(g_fsbase is 0\\)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Asm a(kCode);
    c.code(a);
    a.place();
    auto call = [&c] {
      VexmCpu cpu = fresh_cpu();
      push(cpu, kScratch);
      // The lambda runs only in the forked death-test process, so the parent thread keeps its TEB
      // for later tests.
      if (c.without_teb) tarn::native::g_fsbase = 0;
      return engine_call(kCode, &cpu);
    };
    EXPECT_EXIT(call(), ::testing::KilledBySignal(SIGABRT), c.says);
  }
}

// Zero and negative values fall back to 512 MiB; a positive one is taken as a count of MiB, so 64
// gives 67108864 bytes. Each case needs its own process because the setting is given at bring-up.
TEST(EngineRunSettings, CodeMemoryComesFromJitCodeMbWhenAboveZero) {
  struct Case {
    const char* set;
    std::uint64_t bytes;
  } cases[] = {{"jit.code_mb=-3", 512ull << 20}, {"jit.code_mb=0", 512ull << 20}, {"jit.code_mb=64", 64ull << 20}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.set);
    ziz::testing::ChildResult r = ziz::testing::run_child([&] {
      bring_up({c.set});
      VexmJitEngineStats stats{};
      tarn::native::x86_engine_jit_pool_stats(tarn::native::detail::engine_pool(), &stats);
      return stats.code_capacity == c.bytes ? 0 : 1;
    });
    EXPECT_EQ(r.exit_code, 0) << r.err;
  }
}

TEST(EngineRunSettings, TheSymbolMapAndTheEntryWatchAreArmedFromRuntimeVariables) {
  // The child reruns this body, so the parent names the file for both.
  const char* given = std::getenv("ZIZ_TEST_JIT_MAP");
  // The default name contains the process id, so a child that built its own would write a file the
  // parent never reads.
  std::string map = given ? given
                          : (std::filesystem::temp_directory_path() / ("ziz-jit-" + std::to_string(getpid()) + ".map"))
                                .string();
  std::string map_set = "jit.map=" + map;
  std::string watch_set = "jit.watch=" + std::to_string(kCode);
  ziz::testing::ChildResult r = ziz::testing::run_child([&] {
    bring_up({map_set.c_str(), watch_set.c_str(), "jit.watchn=1"});
    Asm(kCode).mov_eax(5).ret().place();
    // Two calls against a watch limit of 1 show both that the first entry is reported and that the
    // second is not.
    for (int i = 0; i < 2; ++i) {
      VexmCpu cpu = fresh_cpu();
      push(cpu, kScratch);
      engine_call(kCode, &cpu);
    }
    return 0;
  }, {"ZIZ_TEST_JIT_MAP=" + map});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.err.find("jit.map=" + map + ": every translation's host range is written there"), std::string::npos);
  EXPECT_NE(r.err.find("jit.watch=0x26301000: the first 1 entries to that guest address report"), std::string::npos);
  EXPECT_NE(r.err.find("jit.watch: entry 1 to guest 0x26301000 (unnamed)"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("jit.watch: entry 2 "), std::string::npos);
  EXPECT_NE(r.err.find("jit.watch:   eax=00000000 ecx=00000000 edx=00000000 ebx=00000000"), std::string::npos);
  EXPECT_NE(r.err.find("jit.watch:   64 word(s) at 0x2633fefc:"), std::string::npos) << r.err;
  // The first word of the dump is the return address pushed above, kScratch.
  EXPECT_NE(r.err.find("jit.watch:     +00: 26300000 00000000"), std::string::npos) << r.err;
  std::ifstream in(map);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::remove(map.c_str());
  // A map line holds the start, the size and the symbol name, the numbers in hex. The file is read
  // and removed before this check, so a failure leaves nothing behind.
  EXPECT_TRUE(std::regex_search(text, std::regex("(^|\n)[0-9a-f]+ [0-9a-f]+ guest_26301000\n"))) << text;
}

TEST(EngineRunWithoutEngine, ACallBeforeEngineInitRunsNothing) {
  ziz::testing::ChildResult r = ziz::testing::run_child([] {
    bring_up_memory();
    VexmCpu cpu = fresh_cpu();
    push(cpu, kScratch);
    // An arbitrary marker: finding it unchanged, with ESP still 4 below its fresh value, shows
    // that the refused call altered neither.
    cpu.eip = 0x1234;
    bool untouched = engine_call(kCode, &cpu) == 0 && cpu.eip == 0x1234 && cpu.gpr[VEXM_ESP] == kStackTop - 0x104;
    return untouched && !tarn::native::engine_active() ? 0 : 1;
  });
  EXPECT_EQ(r.exit_code, 0) << r.err;
}

}  // namespace
