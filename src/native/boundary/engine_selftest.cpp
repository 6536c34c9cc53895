// Before any guest module runs: a tiny program and a body resumed in its
// middle run through the engine, and the host-body predicate answers both
// ways. A pass puts the engine in service.
#include <sys/mman.h>

#include <array>
#include <cstdint>
#include <vector>

#include "native_internal.hpp"
#include "tarn/log.h"
#include "tarn/native/boundary_diag.h"
#include "tarn/native/engine.h"
#include "tarn/native/guest_heap.h"
#include "tarn/native/guest_memory.h"
#include "tarn/native/overrides.h"
#include "tarn/native/setjmp.h"
#include "tarn/native/thunks.h"

namespace {

using namespace tarn::native;

// Checks the engine against known answers. Short x86 programs and a hand-built stack are written
// to guest memory and run through the engine, and the registers afterwards are compared with
// values worked out beforehand. In the first test mismatches are added up, and only a total of
// zero reaches engine_enter_service. The second test assembles a guest program that holds two
// setjmp buffers at once and jumps to the older.
constexpr std::uint32_t kPage = kEngineScratchPage;
constexpr std::uint32_t kBody = kPage + 0x100;
constexpr std::uint32_t kTrap = kPage + 0x200;
constexpr std::uint32_t kStackTop = kPage + 0x800;

// EAX = 42; EAX += 8; push EAX; pop EBX; EBX ^= 0xFF; ret
constexpr std::uint8_t kProgram[] = {0xb8, 0x2a, 0x00, 0x00, 0x00, 0x83, 0xc0, 0x08, 0x50,
                                     0x5b, 0x81, 0xf3, 0xff, 0x00, 0x00, 0x00, 0xc3};
// push EBX; EAX = 0xDEAD; EAX = 17; pop EBX; ret -- entered at EAX = 17
constexpr std::uint8_t kResumedBody[] = {0x53, 0xb8, 0xad, 0xde, 0x00, 0x00, 0xb8,
                                         0x11, 0x00, 0x00, 0x00, 0x5b, 0xc3};
// Skips the one-byte push and the five-byte load of 0xDEAD, so the test must itself put the saved
// EBX on the stack.
constexpr std::uint32_t kResumeAt = kBody + 6;
// ECX = 0xBAD; ret -- a run that misses its return address lands here
constexpr std::uint8_t kTrapCode[] = {0xb9, 0xad, 0x0b, 0x00, 0x00, 0xc3};

struct Checker {
  int mismatches = 0;
  void expect(const char* what, std::uint32_t got, std::uint32_t want) {
    if (got == want) return;
    tarn_log_error("[ENGINE] selftest: %s is 0x%08x, expected 0x%08x\n", what, got, want);
    ++mismatches;
  }
};

void reset(VexmCpu* cpu, std::uint32_t esp) {
  vexm_cpu_reset(cpu);
  cpu->gpr[VEXM_ESP] = esp;
}

}  // namespace

namespace tarn::native {

namespace detail {

int engine_selftest_with(const EngineSelftestRuns& runs) {
  if (!engine_active()) return 1;
  if (guest_memory_map_fixed(kPage, kGuestPageSize, PROT_READ | PROT_WRITE) != 0) {
    tarn_log_error("[ENGINE] selftest: could not map its own page at 0x%08x -- the engine is UNVERIFIED for this "
                   "run.\n",
                   kPage);
    return 0;
  }
  Checker c;
  VexmCpu cpu;
  guest_write_bytes(kPage, kProgram, sizeof kProgram);
  guest_write32(kStackTop - 4, kEngineReturnAddress);
  reset(&cpu, kStackTop - 4);
  // Junk in both registers, so 50 and 205 can only come from executed instructions.
  cpu.gpr[VEXM_EAX] = cpu.gpr[VEXM_EBX] = 0xDEADBEEF;
  if (!runs.call(kPage, &cpu)) {
    tarn_log_error("[ENGINE] selftest: engine_call declined its own program while an engine is selected.\n");
    guest_memory_release(kPage, kGuestPageSize);
    return 0;
  }
  // 42 + 8 = 50 = 0x32, and 0x32 ^ 0xFF = 0xCD = 205.
  c.expect("eax", cpu.gpr[VEXM_EAX], 50);
  c.expect("ebx", cpu.gpr[VEXM_EBX], 205);
  c.expect("esp", cpu.gpr[VEXM_ESP], kStackTop);
  // The XOR sets the flags last; POP and RET leave them alone. 0xCD is nonzero, has bit 31 clear
  // and five bits set, so ZF, SF and PF are 0, and XOR clears CF and OF.
  c.expect("ZF", vexm_flag_zf(&cpu.flags), 0);
  c.expect("SF", vexm_flag_sf(&cpu.flags), 0);
  c.expect("PF", vexm_flag_pf(&cpu.flags), 0);
  c.expect("CF", vexm_flag_cf(&cpu.flags), 0);
  c.expect("OF", vexm_flag_of(&cpu.flags), 0);

  guest_write_bytes(kBody, kResumedBody, sizeof kResumedBody);
  guest_write_bytes(kTrap, kTrapCode, sizeof kTrapCode);
  // The stack as the skipped push would have left it: saved EBX at top - 12, return address kTrap
  // at top - 8. The run must stop when it returns through that word, with ESP at top - 4. If it
  // goes on into kTrap, ECX becomes 0xBAD and the second RET takes the word at top - 4.
  guest_write32(kStackTop - 4, kEngineReturnAddress);
  guest_write32(kStackTop - 8, kTrap);
  guest_write32(kStackTop - 12, 0x5555);
  reset(&cpu, kStackTop - 12);
  cpu.gpr[VEXM_ECX] = 0xDEADBEEF;
  if (runs.resume(kResumeAt, &cpu, kStackTop - 8)) {
    c.expect("resume eax", cpu.gpr[VEXM_EAX], 17);
    c.expect("resume ebx", cpu.gpr[VEXM_EBX], 0x5555);
    c.expect("resume ecx", cpu.gpr[VEXM_ECX], 0xDEADBEEF);
    c.expect("resume esp", cpu.gpr[VEXM_ESP], kStackTop - 4);
  } else {
    tarn_log_error("[ENGINE] selftest: engine_resume declined its own program while an engine is selected.\n");
    // Only counted, unlike a declined call above, so the predicate checks and the page release
    // still happen.
    ++c.mismatches;
  }

  std::uint32_t override_ep = x86_override_mapped_ep(0);
  if (override_ep == 0) {
    tarn_log_error("[ENGINE] selftest: no resolved override to ask x86_native_body_at about, so its POSITIVE answer "
                   "is unchecked this run.\n");
    ++c.mismatches;
  } else {
    c.expect("body_at(an override)", x86_native_body_at(override_ep), 1);
  }
  c.expect("body_at(guest data)", x86_native_body_at(kPage), 0);
  guest_memory_release(kPage, kGuestPageSize);

  if (c.mismatches) {
    tarn_log_error("[ENGINE] selftest FAILED with %d mismatch(es). The engine is not safe to dispatch to.\n",
                   c.mismatches);
    return 0;
  }
  tarn_log_error("[ENGINE] selftest passed: a 6-instruction call and a resumed 3-instruction body executed through "
                 "vexmill, 12 checks, and the call-out predicate answered both ways.\n");
  engine_enter_service();
  return 1;
}

}  // namespace detail

int engine_selftest() { return detail::engine_selftest_with({engine_call, engine_resume}); }

}  // namespace tarn::native

namespace tarn::native {

// setjmp(B); setjmp(B + 64); longjmp(B, 7): the older continuation must
// resume, taking its nonzero branch to EAX = 0x12345678.
int engine_jump_selftest(std::uint32_t code, std::uint32_t stack_top) {
  std::uint32_t setjmp3 = x86_native_thunk("MSVCR71.DLL", "_setjmp3");
  std::uint32_t longjmp = x86_native_thunk("MSVCR71.DLL", "longjmp");
  std::uint32_t b = guest_malloc(128);
  if (!setjmp3 || !longjmp || !b) {
    tarn_log_error("engine jump selftest: missing import or guest storage\n");
    guest_free(b);
    return 0;
  }
  auto word = [](std::uint32_t v) {
    return std::array<std::uint8_t, 4>{static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
                                       static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 24)};
  };
  std::vector<std::uint8_t> p;
  auto put = [&p](std::initializer_list<std::uint8_t> bytes) { p.insert(p.end(), bytes); };
  auto put_word = [&](std::uint8_t op, std::uint32_t v) {
    p.push_back(op);
    auto w = word(v);
    p.insert(p.end(), w.begin(), w.end());
  };
  // Emits 21 bytes: push 0, push env, call _setjmp3 through EAX, drop both arguments, test EAX,
  // JNZ. skip counts from the end of the JNZ, so it must change with the size of the code jumped
  // over.
  auto set_jump = [&](std::uint32_t env, std::uint8_t skip) {
    put({0x6a, 0x00});
    put_word(0x68, env);
    put_word(0xb8, setjmp3);
    put({0xff, 0xd0, 0x83, 0xc4, 0x08, 0x85, 0xc0, 0x75, skip});
  };
  // The first JNZ ends at offset 21, and 21 + 0x25 = 58 is the load of 0x12345678. The second ends
  // at 42, and 42 + 0x16 = 64 is the load of 0xBAD.
  set_jump(b, 0x25);
  set_jump(b + 64, 0x16);
  put({0x6a, 0x07});
  put_word(0x68, b);
  put_word(0xb8, longjmp);
  // UD2 (0F 0B) follows the call, so a longjmp that returns cannot slide into the passing branch.
  put({0xff, 0xd0, 0x0f, 0x0b});
  put_word(0xb8, 0x12345678);
  put({0xc3});
  put_word(0xb8, 0xbad);
  put({0xc3});
  guest_write_bytes(code, p.data(), static_cast<std::uint32_t>(p.size()));
  engine_invalidate_memory(code, static_cast<std::uint32_t>(p.size()));
  VexmCpu cpu{};
  vexm_cpu_reset(&cpu);
  cpu.gpr[VEXM_ESP] = stack_top - 4;
  guest_write32(stack_top - 4, kEngineReturnAddress);
  // ESP must end at stack_top too: the resumed branch drops the setjmp arguments and returns
  // through the word at stack_top - 4.
  int ok = engine_call(code, &cpu) == 1 && cpu.gpr[VEXM_EAX] == 0x12345678 && cpu.gpr[VEXM_ESP] == stack_top;
  guest_free(b);
  x86_setjmp_reclaim();
  tarn_log_info("engine jump selftest: two saved continuations, older buffer resumed: %s\n", ok ? "PASS" : "FAIL");
  return ok;
}

}  // namespace tarn::native
