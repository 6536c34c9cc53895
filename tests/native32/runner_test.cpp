/*
 * Tests a runner that executes hand-assembled 32-bit x86 code inside a 64-bit process. The fixture
 * opens a fresh runner for each of its tests; a test builds code bytes and a starting register
 * state, passes both to the runner, and checks the returned outcome, registers and memory. Code
 * bytes often embed addresses, so they are built after the runner is open and its areas are known.
 * Memory behind one runner persists between runs, while registers come from the state given to
 * each run. Tests that change the environment or the signal handlers run in a child process.
 */
#include <gtest/gtest.h>
#include <signal.h>

#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include "ziz_native32/gtest.hpp"
#include "ziz_native32/runner.hpp"
#include "ziz_testing/child.hpp"

namespace n32 = ziz::native32;

namespace {

using Bytes = std::vector<uint8_t>;

// Appends v low byte first, the order x86 uses for immediates and addresses: 0x12345678 becomes 78
// 56 34 12.
void put32(Bytes& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Assembles one instruction around a 32-bit operand, with optional bytes after it. For example,
// cat({0xA3}, 0x1000) gives A3 00 10 00 00, which is mov [0x1000], eax.
Bytes cat(std::initializer_list<uint8_t> head, uint32_t imm, std::initializer_list<uint8_t> tail = {}) {
  Bytes b(head);
  put32(b, imm);
  b.insert(b.end(), tail);
  return b;
}

class RunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ZIZ_NATIVE32_REQUIRE();
    std::string error;
    runner_ = n32::Runner::open({}, &error);
    // A fatal failure here makes gtest skip the test body, so the tests can use runner_ without a
    // null check.
    ASSERT_TRUE(runner_) << error;
  }

  // Starting state with a usable stack. Code that pushes, pops or calls needs ESP set; the other
  // registers keep the State defaults, which are zero with EFLAGS 0x202.
  n32::State fresh() const {
    n32::State s;
    s.gpr[n32::ESP] = runner_->stack_top();
    return s;
  }

  std::unique_ptr<n32::Runner> runner_;
};

uint16_t host_fcw() {
  uint16_t v;
  asm volatile("fnstcw %0" : "=m"(v));
  return v;
}

uint32_t host_mxcsr() {
  uint32_t v;
  asm volatile("stmxcsr %0" : "=m"(v));
  return v;
}

// One row of the table below. The functions take the runner because data and stack addresses are
// known only once it is open. A null setup means the fresh state is used as it is; check is called
// without a test for null, so each row must supply it.
struct Known {
  const char* name;
  std::function<Bytes(const n32::Runner&)> code;
  std::function<void(const n32::Runner&, n32::State&)> setup;
  std::function<void(const n32::Runner&, const n32::State&)> check;
};

TEST_F(RunnerTest, KnownSequencesGiveTheirResults) {
  const Known cases[] = {
      {"registers and flags pass through unchanged", [](auto&) { return Bytes{}; },
       [](auto&, n32::State& s) {
         // Every register gets a different value, from 0x11111111 in register 0 to 0x88888888 in
         // register 7, so two registers swapped on the way in or out would show. ESP is left alone
         // because it must keep pointing at the stack.
         for (int i = 0; i < 8; ++i)
           if (i != n32::ESP) s.gpr[i] = 0x11111111u * static_cast<uint32_t>(i + 1);
         s.eflags = 0x202 | n32::kInputFlags;
       },
       [](auto& r, const n32::State& s) {
         for (int i = 0; i < 8; ++i)
           if (i != n32::ESP) {
             EXPECT_EQ(s.gpr[i], 0x11111111u * static_cast<uint32_t>(i + 1)) << i;
           }
         EXPECT_EQ(s.gpr[n32::ESP], r.stack_top());
         EXPECT_EQ(s.eflags & 0xFFF, 0x202u | n32::kInputFlags);
       }},
      {"trap and alignment flags are not accepted as input", [](auto&) { return Bytes{}; },
       [](auto&, n32::State& s) { s.eflags = 0x40100 | 0x202; },
       [](auto&, const n32::State& s) { EXPECT_EQ(s.eflags & 0x40DD5, 0u); }},
      {"mov eax, imm32", [](auto&) { return Bytes{0xB8, 0x78, 0x56, 0x34, 0x12}; }, nullptr,
       [](auto&, const n32::State& s) { EXPECT_EQ(s.gpr[n32::EAX], 0x12345678u); }},
      {"add eax, ebx carries into every flag", [](auto&) { return Bytes{0x01, 0xD8}; },
       [](auto&, n32::State& s) {
         // 0xFFFFFFFF + 1 wraps to 0 and carries out of bits 3 and 31. The flags are 1 + 4 + 0x10
         // + 0x40 = 0x55; SF and OF stay clear because, as signed numbers, -1 + 1 = 0 fits.
         s.gpr[n32::EAX] = 0xFFFFFFFF;
         s.gpr[n32::EBX] = 1;
       },
       [](auto&, const n32::State& s) {
         EXPECT_EQ(s.gpr[n32::EAX], 0u);
         EXPECT_EQ(s.eflags & n32::kArithFlags, 0x55u);  // CF PF AF ZF
       }},
      {"std sets DF", [](auto&) { return Bytes{0xFD}; }, nullptr,
       [](auto&, const n32::State& s) { EXPECT_EQ(s.eflags & n32::kFlagDF, n32::kFlagDF); }},
      {"lea eax, [ebx+ecx*4+8]", [](auto&) { return Bytes{0x8D, 0x44, 0x8B, 0x08}; },
       [](auto&, n32::State& s) {
         // 0x1000 + 3 * 4 + 8 = 0x1014. LEA computes the address without reading it, so nothing
         // has to be mapped there.
         s.gpr[n32::EBX] = 0x1000;
         s.gpr[n32::ECX] = 3;
       },
       [](auto&, const n32::State& s) { EXPECT_EQ(s.gpr[n32::EAX], 0x1014u); }},
      {"loop sums 10..1",
       [](auto&) { return Bytes{0xB9, 0x0A, 0x00, 0x00, 0x00, 0x31, 0xC0, 0x01, 0xC8, 0xE2, 0xFC}; }, nullptr,
       [](auto&, const n32::State& s) {
         // LOOP at offset 9 jumps back 4 from offset 11 to the ADD at 7, adding 10, 9 and so on
         // down to 1. It decrements ECX before testing it, hence the final 0.
         EXPECT_EQ(s.gpr[n32::EAX], 55u);
         EXPECT_EQ(s.gpr[n32::ECX], 0u);
       }},
      {"push then pop moves a value through the stack", [](auto&) { return Bytes{0x50, 0x5B}; },
       [](auto&, n32::State& s) { s.gpr[n32::EAX] = 0xCAFEF00D; },
       [](auto& r, const n32::State& s) {
         EXPECT_EQ(s.gpr[n32::EBX], 0xCAFEF00Du);
         EXPECT_EQ(s.gpr[n32::ESP], r.stack_top());
       }},
      {"call and ret", [](auto&) { return Bytes{0xE8, 0x02, 0x00, 0x00, 0x00, 0xEB, 0x02, 0x40, 0xC3}; },
       [](auto&, n32::State& s) { s.gpr[n32::EAX] = 41; },
       [](auto& r, const n32::State& s) {
         EXPECT_EQ(s.gpr[n32::EAX], 42u);
         // The call at offset 0 goes to 7, INC EAX runs, and RET returns to 5, where a jump skips
         // to the end at 9. RET leaves the return address in memory just below ESP, so it can
         // still be read here, provided the way out writes nothing to this stack.
         uint32_t ret;
         std::memcpy(&ret, r.host(r.stack_top() - 4, 4), 4);
         EXPECT_EQ(ret, r.code_address() + 5);
       }},
      {"store to memory", [](auto& r) { return cat({0xA3}, r.data_address()); },
       [](auto& r, n32::State& s) {
         s.gpr[n32::EAX] = 0xA1B2C3D4;
         std::memset(r.host(r.data_address(), 8), 0, 8);
       },
       [](auto& r, const n32::State&) {
         // The value is stored low byte first. The four zero bytes after it prove that the store
         // did not write past its own four bytes.
         const uint8_t want[] = {0xD4, 0xC3, 0xB2, 0xA1, 0, 0, 0, 0};
         EXPECT_EQ(std::memcmp(r.host(r.data_address(), 8), want, 8), 0);
       }},
      {"rep movsb copies and advances", [](auto&) { return Bytes{0xF3, 0xA4}; },
       [](auto& r, n32::State& s) {
         // The source holds 1 to 16 and the destination zeros, so the comparison cannot succeed
         // unless the copy took place. The copy goes upwards because the fresh state has DF clear,
         // whatever the earlier STD row left behind.
         for (uint32_t i = 0; i < 32; ++i) *r.host(r.data_address() + i) = static_cast<uint8_t>(i < 16 ? i + 1 : 0);
         s.gpr[n32::ESI] = r.data_address();
         s.gpr[n32::EDI] = r.data_address() + 16;
         s.gpr[n32::ECX] = 16;
       },
       [](auto& r, const n32::State& s) {
         EXPECT_EQ(std::memcmp(r.host(r.data_address(), 16), r.host(r.data_address() + 16, 16), 16), 0);
         EXPECT_EQ(s.gpr[n32::ECX], 0u);
         EXPECT_EQ(s.gpr[n32::ESI], r.data_address() + 16);
         EXPECT_EQ(s.gpr[n32::EDI], r.data_address() + 32);
       }},
      {"x87: fld1, fstp dword", [](auto& r) { return cat({0xD9, 0xE8, 0xD9, 0x1D}, r.data_address()); }, nullptr,
       [](auto& r, const n32::State&) {
         float f;
         std::memcpy(&f, r.host(r.data_address(), 4), 4);
         EXPECT_EQ(f, 1.0f);
       }},
  };
  for (const Known& c : cases) {
    SCOPED_TRACE(c.name);
    n32::State in = fresh();
    if (c.setup) c.setup(*runner_, in);
    Bytes code = c.code(*runner_);
    n32::Result r = runner_->run_bytes(code.data(), code.size(), in);
    // Registers mean nothing to check unless the code reached its normal end, so a failure stops
    // the whole table here.
    ASSERT_TRUE(r.exited()) << n32::describe(r);
    c.check(*runner_, r.state);
  }
}

TEST_F(RunnerTest, FaultsAreReportedAndTheRunnerKeepsWorking) {
  struct Case {
    const char* name;
    std::function<Bytes(const n32::Runner&)> code;
    int signal;
    int trapno;
    // A fault reports the instruction that failed, a trap the one after it. DIV at offset 2
    // therefore gives 2, while INT3 at offset 1 also gives 2.
    uint32_t eip_offset;  // from code_address()
    bool addr_is_guard;
  };
  // In the single-step row POPFD at offset 8 sets TF, which takes effect after the following
  // instruction: the NOP at 9 runs and the trap reports 10. In the last row PUSH wraps ESP from 0
  // to 0xFFFFFFFC and faults on the write.
  const Case cases[] = {
      {"div by zero", [](auto&) { return Bytes{0x31, 0xC9, 0xF7, 0xF1}; }, SIGFPE, 0, 2, false},
      {"store into the guard page", [](auto& r) { return cat({0xA3}, r.guard_address()); }, SIGSEGV, 14, 0, true},
      {"ud2", [](auto&) { return Bytes{0x0F, 0x0B}; }, SIGILL, 6, 0, false},
      {"int3", [](auto&) { return Bytes{0x90, 0xCC}; }, SIGTRAP, 3, 2, false},
      {"single step set by the code", [](auto&) { return Bytes{0x9C, 0x81, 0x0C, 0x24, 0x00, 0x01, 0x00, 0x00, 0x9D, 0x90, 0x90}; },
       SIGTRAP, 1, 10, false},
      {"push with ESP at 0", [](auto&) { return Bytes{0xBC, 0, 0, 0, 0, 0x50}; }, SIGSEGV, 14, 5, false},
  };
  const uint16_t fcw = host_fcw();
  const uint32_t mxcsr = host_mxcsr();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    n32::State in = fresh();
    // DIV divides EDX:EAX, so these make the dividend 7. None of the rows changes EAX, which lets
    // the 7 be checked again after the fault.
    in.gpr[n32::EDX] = 0;
    in.gpr[n32::EAX] = 7;
    Bytes code = c.code(*runner_);
    n32::Result r = runner_->run_bytes(code.data(), code.size(), in);
    ASSERT_EQ(r.outcome, n32::Outcome::fault) << n32::describe(r);
    EXPECT_EQ(r.signal, c.signal);
    EXPECT_EQ(r.trapno, c.trapno);
    EXPECT_EQ(r.fault_eip, runner_->code_address() + c.eip_offset);
    if (c.addr_is_guard) {
      EXPECT_EQ(r.fault_addr, runner_->guard_address());
    }
    EXPECT_EQ(r.state.gpr[n32::EAX], 7u) << n32::describe(r);
    EXPECT_EQ(host_fcw(), fcw);
    EXPECT_EQ(host_mxcsr(), mxcsr);
    // A fault leaves the code midway, with whatever flags it had set. The single-step row ends
    // with TF on, and that must not carry over into the 64-bit side.
    EXPECT_EQ(__builtin_ia32_readeflags_u64() & 0x40500, 0u);  // TF DF AC

    // Byte 0x40 is INC EAX in 32-bit mode but a REX prefix in 64-bit mode, so going from 7 to 8
    // also shows that the mode switch still works after a fault.
    const uint8_t again[] = {0x40};  // inc eax
    n32::Result next = runner_->run_bytes(again, sizeof again, in);
    ASSERT_TRUE(next.exited()) << n32::describe(next);
    EXPECT_EQ(next.state.gpr[n32::EAX], 8u);
  }
  // The temporary vector lives until the end of the full expression, so its data pointer stays
  // valid throughout the call.
  n32::Result div = runner_->run_bytes(Bytes{0x31, 0xC9, 0xF7, 0xF1}.data(), 4, fresh());
  EXPECT_EQ(div.si_code, FPE_INTDIV);
}

TEST_F(RunnerTest, HostFloatingStateSurvivesWhatTheCodeLeaves) {
  // fldcw [data]; ldmxcsr [data+4]; fld1; fld1; std; pushfd; or [esp], AC; popfd
  Bytes code = cat({0xD9, 0x2D}, runner_->data_address());
  Bytes more = cat({0x0F, 0xAE, 0x15}, runner_->data_address() + 4,
                   {0xD9, 0xE8, 0xD9, 0xE8, 0xFD, 0x9C, 0x81, 0x0C, 0x24, 0x00, 0x00, 0x04, 0x00, 0x9D});
  code.insert(code.end(), more.begin(), more.end());
  // Both values differ from the usual defaults, 0x037F and 0x1F80: they round toward zero, and the
  // x87 word also selects single precision. A leak into the host would therefore be visible.
  const uint16_t guest_fcw = 0x0C7F;
  const uint32_t guest_mxcsr = 0x7F80;
  std::memcpy(runner_->host(runner_->data_address(), 2), &guest_fcw, 2);
  std::memcpy(runner_->host(runner_->data_address() + 4, 4), &guest_mxcsr, 4);
  const uint16_t fcw = host_fcw();
  const uint32_t mxcsr = host_mxcsr();
  n32::Result r = runner_->run_bytes(code.data(), code.size(), fresh());
  ASSERT_TRUE(r.exited()) << n32::describe(r);
  EXPECT_EQ(host_fcw(), fcw);
  EXPECT_EQ(host_mxcsr(), mxcsr);
  EXPECT_EQ(__builtin_ia32_readeflags_u64() & 0x40400, 0u);
  // The code leaves two values on the x87 stack. volatile forces this load and multiplication to
  // happen at run time instead of being folded into a constant.
  volatile long double x = 1.5L;  // the host's x87 stack is empty again
  EXPECT_EQ(x * 2, 3.0L);
  // The guest's own state comes back in fx_out and the run after it starts from fx_in again.
  EXPECT_EQ(runner_->fx_out().fcw(), guest_fcw);
  EXPECT_EQ(runner_->fx_out().mxcsr(), guest_mxcsr);
  // The same two bits, AC and DF, that had to be clear on the host must be set in the returned
  // state, since the code set them itself.
  EXPECT_EQ(r.state.eflags & 0x40400, 0x40400u);
}

TEST_F(RunnerTest, StartsFromTheGivenFloatingState) {
  Bytes code = cat({0xD9, 0x3D}, runner_->data_address());  // fnstcw [data]
  runner_->fx_in().set_fcw(0x027F);
  n32::Result r = runner_->run_bytes(code.data(), code.size(), fresh());
  ASSERT_TRUE(r.exited()) << n32::describe(r);
  uint16_t seen;
  std::memcpy(&seen, runner_->host(runner_->data_address(), 2), 2);
  EXPECT_EQ(seen, 0x027F);
}

TEST_F(RunnerTest, RunsFromAnyEntryThatJumpsToTheExit) {
  // run() starts at an address in memory that the caller has filled, so the test writes the
  // instruction and the jump to the exit itself. Without that jump, execution would carry on into
  // the bytes after INC EAX.
  uint32_t at = runner_->data_address() + 0x800;
  uint8_t* p = runner_->host(at, 8);
  p[0] = 0x40;  // inc eax
  ASSERT_TRUE(runner_->place_exit_jump(at + 1));
  n32::State in = fresh();
  in.gpr[n32::EAX] = 1;
  n32::Result r = runner_->run(at, in);
  ASSERT_TRUE(r.exited()) << n32::describe(r);
  EXPECT_EQ(r.state.gpr[n32::EAX], 2u);
  // Four bytes remain before end(), too few for the jump, so placing it must fail.
  EXPECT_FALSE(runner_->place_exit_jump(runner_->end() - 4));
  n32::Result outside = runner_->run(runner_->guard_address(), in);
  EXPECT_EQ(outside.outcome, n32::Outcome::refused);
  EXPECT_NE(n32::describe(outside).find("outside the user area"), std::string::npos);
  // Eight bytes from end() - 4 would cross the end by four. host() checks the whole length, not
  // just the first address, and answers null.
  EXPECT_EQ(runner_->host(runner_->end() - 4, 8), nullptr);
  EXPECT_EQ(runner_->host(runner_->base() - 1), nullptr);
}

TEST_F(RunnerTest, ProtectedPagesFaultOnTheRefusedAccessOnly) {
  const uint32_t page = runner_->data_address() + 0x4000;
  *runner_->host(page) = 0x5A;
  ASSERT_TRUE(runner_->protect(page, 0x1000, n32::Runner::kRead));
  Bytes load = cat({0xA0}, page);       // mov al, [page]
  // The offset of 8 shows that the reported fault address is the exact byte accessed, not the
  // start of the page.
  Bytes store = cat({0xA2}, page + 8);  // mov [page+8], al
  n32::Result r = runner_->run_bytes(load.data(), load.size(), fresh());
  ASSERT_TRUE(r.exited()) << n32::describe(r);
  EXPECT_EQ(r.state.gpr[n32::EAX] & 0xFF, 0x5Au);
  r = runner_->run_bytes(store.data(), store.size(), fresh());
  ASSERT_EQ(r.outcome, n32::Outcome::fault) << n32::describe(r);
  EXPECT_EQ(r.signal, SIGSEGV);
  // SEGV_ACCERR means that the page is mapped but its permissions forbid the access; an unmapped
  // address would give SEGV_MAPERR.
  EXPECT_EQ(r.si_code, SEGV_ACCERR);
  EXPECT_EQ(r.fault_addr, page + 8);

  // With write access back, the same store must succeed. The three calls after it are refused: an
  // address off a page boundary, a range starting at the end, and the guard page.
  ASSERT_TRUE(runner_->protect(page, 0x1000, n32::Runner::kRead | n32::Runner::kWrite | n32::Runner::kExec));
  EXPECT_TRUE(runner_->run_bytes(store.data(), store.size(), fresh()).exited());
  EXPECT_FALSE(runner_->protect(page + 1, 0x1000, n32::Runner::kRead));
  EXPECT_FALSE(runner_->protect(runner_->end(), 0x1000, n32::Runner::kRead));
  EXPECT_FALSE(runner_->protect(runner_->guard_address(), 0x1000, n32::Runner::kRead));
}

TEST_F(RunnerTest, RunsAndCatchesFaultsOnAnotherThread) {
  // A new thread has no signal stack of its own yet; a fault with ESP at 0 needs one.
  n32::Result fault, fine;
  // The faulting run goes first, so the second shows that the thread can still run code. join()
  // finishes before the results are read, so the captured references need no lock.
  std::thread([&] {
    const uint8_t bad_push[] = {0xBC, 0, 0, 0, 0, 0x50};
    const uint8_t inc[] = {0x40};
    fault = runner_->run_bytes(bad_push, sizeof bad_push, fresh());
    fine = runner_->run_bytes(inc, sizeof inc, fresh());
  }).join();
  EXPECT_EQ(fault.signal, SIGSEGV) << n32::describe(fault);
  ASSERT_TRUE(fine.exited()) << n32::describe(fine);
  EXPECT_EQ(fine.state.gpr[n32::EAX], 1u);
}

TEST_F(RunnerTest, OpenRefusesBadOptionsAndTakenRanges) {
  std::string error;
  EXPECT_EQ(n32::Runner::open({0, 1000}, &error), nullptr);
  EXPECT_NE(error.find("multiple of 4 KiB"), std::string::npos) << error;
  // 0xFFF00000 + 0x100000 is exactly 0x100000000, so a range whose end just reaches 4 GiB is
  // refused as well.
  EXPECT_EQ(n32::Runner::open({0xFFF00000, 1u << 20}, &error), nullptr);
  EXPECT_NE(error.find("below 4 GiB"), std::string::npos) << error;
  EXPECT_EQ(n32::Runner::open({runner_->base(), 1u << 20}, &error), nullptr);
  EXPECT_NE(error.find("already in use"), std::string::npos) << error;

  // A second runner elsewhere works beside the first.
  auto second = n32::Runner::open({}, &error);
  ASSERT_TRUE(second) << error;
  EXPECT_NE(second->base(), runner_->base());
  const uint8_t code[] = {0x40};
  // fresh() would give the stack of runner_, so the state for the second runner is built by hand
  // with its own stack top.
  n32::State in;
  in.gpr[n32::ESP] = second->stack_top();
  EXPECT_EQ(second->run_bytes(code, 1, in).state.gpr[n32::EAX], 1u);
  EXPECT_TRUE(runner_->run_bytes(code, 1, fresh()).exited());
}

TEST_F(RunnerTest, RefusesCodeLargerThanTheCodeArea) {
  // Exactly kCodeBytes of NOPs is already too long. The result must be a refusal, with nothing
  // executed.
  std::vector<uint8_t> big(n32::Runner::kCodeBytes, 0x90);
  n32::Result r = runner_->run_bytes(big.data(), big.size(), fresh());
  EXPECT_EQ(r.outcome, n32::Outcome::refused);
  EXPECT_NE(n32::describe(r).find("code area"), std::string::npos);
}

TEST(Native32Availability, SwitchedOffByTheEnvironment) {
  // The setting is given to a child process, which leaves this process and its other tests
  // unaffected. The exit code tells the failures apart: 1 if the runner still counts as available,
  // 2 if the reason does not name the variable.
  auto child = ziz::testing::run_child(
      [] {
        std::string why;
        if (n32::available(&why)) return 1;
        return why.find("ZIZ_NATIVE32=off") != std::string::npos ? 0 : 2;
      },
      {"ZIZ_NATIVE32=off"});
  EXPECT_EQ(child.exit_code, 0) << child.err;

  auto skipped = ziz::testing::run_child(
      [] {
        // This call has to end the process by itself; the return below is reached only if it comes
        // back.
        n32::exit_if_unavailable();
        return 0;
      },
      {"ZIZ_NATIVE32=off"});
  EXPECT_EQ(skipped.exit_code, n32::kSkipExitCode);
  EXPECT_NE(skipped.err.find("switched off"), std::string::npos) << skipped.err;

  // Opening a runner is refused too, with the same reason, rather than crashing.
  auto refused = ziz::testing::run_child(
      [] {
        std::string error;
        return !n32::Runner::open({}, &error) && error.find("ZIZ_NATIVE32=off") != std::string::npos ? 0 : 1;
      },
      {"ZIZ_NATIVE32=off"});
  EXPECT_EQ(refused.exit_code, 0) << refused.err;
}

// The handler is a lambda without captures, as a plain function pointer requires, so it reports
// through a global. volatile sig_atomic_t is the type a signal handler may portably write.
volatile sig_atomic_t g_foreign_seen = 0;

TEST(Native32Signals, SignalsThatAreNotTheRunnersReachTheEarlierHandler) {
  ZIZ_NATIVE32_REQUIRE();
  auto child = ziz::testing::run_child([] {
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_sigaction = [](int, siginfo_t*, void*) { g_foreign_seen = 1; };
    sa.sa_flags = SA_SIGINFO;
    // Installed before the runner is opened, so that this is the earlier handler the runner has to
    // pass foreign signals on to.
    sigaction(SIGSEGV, &sa, nullptr);
    auto runner = n32::Runner::open();
    if (!runner) return 2;
    raise(SIGSEGV);  // from 64-bit code: not the runner's
    if (!g_foreign_seen) return 3;
    // Cleared so that the second half can tell whether a fault in the 32-bit code wrongly reaches
    // this handler too. That fault must come back as a result instead.
    g_foreign_seen = 0;
    Bytes store = cat({0xA3}, runner->guard_address());
    n32::State in;
    in.gpr[n32::ESP] = runner->stack_top();
    n32::Result r = runner->run_bytes(store.data(), store.size(), in);
    return r.outcome == n32::Outcome::fault && !g_foreign_seen ? 0 : 4;
  });
  EXPECT_EQ(child.exit_code, 0) << child.err;
}

TEST(Native32Availability, DescribesStatesAndBytes) {
  n32::State s;
  s.gpr[n32::EAX] = 0xDEADBEEF;
  // Registers appear in x86 encoding order, with EBX fourth, and as eight uppercase digits. The
  // default EFLAGS of 0x202 shows up here as well.
  EXPECT_EQ(n32::describe(s),
            "EAX=DEADBEEF ECX=00000000 EDX=00000000 EBX=00000000 ESP=00000000 EBP=00000000 "
            "ESI=00000000 EDI=00000000 EFLAGS=00000202");
  const uint8_t b[] = {0xB8, 0x01, 0x0F};
  EXPECT_EQ(n32::hex_bytes(b, 3), "b8 01 0f");
}

}  // namespace
