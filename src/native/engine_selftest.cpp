// Before any guest module runs: a tiny program and a body resumed in its
// middle run through the engine, and the host-body predicate answers both
// ways. A pass puts the engine in service.
#include <sys/mman.h>

#include <cstdint>

#include "native_internal.hpp"
#include "tarn/log.h"
#include "tarn/native/boundary_diag.h"
#include "tarn/native/engine.h"
#include "tarn/native/guest_memory.h"
#include "tarn/native/overrides.h"
#include "tarn/native/thunks.h"

namespace {

using namespace tarn::native;

// Runs known machine code on one scratch guest page and compares the registers with results worked
// out by hand. The page holds code at its start and at two offsets, with a stack growing down from
// kStackTop. The call and resume functions come in as arguments, and engine_selftest supplies the
// real ones. Wrong values are counted so that one run reports them together, while a failed
// mapping or a declined call ends it at once. The engine enters service only after a run with no
// mismatch.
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
// The push takes one byte and the first load five, so offset 6 is the second load. The skipped
// push means the test must put the value for the pop on the stack itself.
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
  // With no engine selected there is nothing to prove, so this counts as success without entering
  // service.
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
  // The program's ret pops this address, which brings control back and leaves ESP at kStackTop.
  guest_write32(kStackTop - 4, kEngineReturnAddress);
  reset(&cpu, kStackTop - 4);
  // Starting from junk keeps a run that did nothing from matching the expected values.
  cpu.gpr[VEXM_EAX] = cpu.gpr[VEXM_EBX] = 0xDEADBEEF;
  if (!runs.call(kPage, &cpu)) {
    tarn_log_error("[ENGINE] selftest: engine_call declined its own program while an engine is selected.\n");
    guest_memory_release(kPage, kGuestPageSize);
    return 0;
  }
  // 42 + 8 = 50, or 0x32, and 0x32 ^ 0xFF = 0xCD = 205.
  c.expect("eax", cpu.gpr[VEXM_EAX], 50);
  c.expect("ebx", cpu.gpr[VEXM_EBX], 205);
  c.expect("esp", cpu.gpr[VEXM_ESP], kStackTop);
  // The flags are those of the final XOR: 0xCD is nonzero with bit 31 clear and has five set bits,
  // so parity is odd, and XOR clears carry and overflow.
  c.expect("ZF", vexm_flag_zf(&cpu.flags), 0);
  c.expect("SF", vexm_flag_sf(&cpu.flags), 0);
  c.expect("PF", vexm_flag_pf(&cpu.flags), 0);
  c.expect("CF", vexm_flag_cf(&cpu.flags), 0);
  c.expect("OF", vexm_flag_of(&cpu.flags), 0);

  guest_write_bytes(kBody, kResumedBody, sizeof kResumedBody);
  guest_write_bytes(kTrap, kTrapCode, sizeof kTrapCode);
  // Three slots, from the top down: the engine's return address, the trap as the body's return
  // address, and the value for the pop. The resume must stop when ret consumes the slot at
  // kStackTop - 8. If it runs on, the trap changes ECX and its own ret pops the last slot, so both
  // ECX and ESP give it away.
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
    // Counted and not returned, so the predicate checks below still run.
    ++c.mismatches;
  }

  std::uint32_t override_ep = x86_override_mapped_ep(0);
  if (override_ep == 0) {
    tarn_log_error("[ENGINE] selftest: no resolved override to ask x86_native_body_at about, so its POSITIVE answer "
                   "is unchecked this run.\n");
    // A predicate seen only answering 0 could be stuck there, so a missing positive case fails the
    // test.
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
