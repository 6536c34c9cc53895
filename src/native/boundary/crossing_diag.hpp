// The one hook point of the guest call path (dispatch.cpp) into the
// boundary's diagnostics: what each crossing tells them before and after its
// body, and the reports of a call that cannot go on. The instruments behind
// it (the write watch's last body and CPU, the ring, the stack check and
// override deltas, the probes, the threads' crossing notes) keep their
// switches and texts in their own files (boundary_diag.cpp, probes.cpp,
// threads.cpp); this header only says when they are told.
#pragma once

#include <cstdint>

#include "native_internal.hpp"
#include "tarn/native/boundary_diag.h"
#include "tarn/native/guest_clock.h"
#include "tarn/native/probes.h"
#include "tarn/native/threads.h"
#include "vexmill/cpu.h"

namespace tarn::native::detail {

// The stack check's note of an override's ESP delta, by module and va.
void override_delta_note(std::uint32_t addr, std::uint32_t esp_in, std::uint32_t esp_out);
// The report of a guest call whose ESP did not end at esp_before +
// arg_bytes; caller is the host code that asked for it.
void guest_call_contract_report(std::uint32_t entry, std::uint32_t esp_before, std::uint32_t esp_after,
                                std::uint32_t arg_bytes, void* caller);

}  // namespace tarn::native::detail

namespace tarn::native::crossing {

// x86_dispatch was asked for addr.
inline void dispatched(std::uint32_t addr) { x86_epcount_note(addr); }

// The bound thunk t at addr is about to run on cpu.
inline void thunk_enter(const detail::ThunkRecord* t, std::uint32_t addr, VexmCpu* cpu) {
  guest_thread_note_crossing(t->name, addr, guest_clock_coarse_now_s());
  g_sample_ep = addr;
  g_cpu_current = cpu;
  if (g_hotep_cap) x86_probe_span_push();
}

// It ran (index: its slot in the window); esp_in was ESP before it.
inline void thunk_leave(const detail::ThunkRecord* t, std::uint32_t addr, std::uint32_t index, std::uint32_t esp_in,
                        const VexmCpu* cpu) {
  if (g_hotep_cap) {
    x86_probe_thunk_end(index);
  } else {
    x86_thunk_probe_note(index, 0);
  }
  detail::ring_note(t->name, addr, esp_in, cpu->gpr[VEXM_ESP]);
  if (g_stackcheck_armed) x86_stackcheck_note("IMPORT:", t->name, addr, esp_in, cpu->gpr[VEXM_ESP]);
}

// The resolved override at addr ran; esp_in was ESP before it.
inline void override_leave(std::uint32_t addr, std::uint32_t esp_in, const VexmCpu* cpu) {
  if (g_stackcheck_armed) detail::override_delta_note(addr, esp_in, cpu->gpr[VEXM_ESP]);
}

// Nothing can run at addr; the caller aborts after the report.
inline void missing_body(VexmCpu* cpu, std::uint32_t addr) { x86_report_missing_body(cpu, addr); }

// A guest call broke its stack contract; the caller aborts after the report.
inline void contract_broken(std::uint32_t entry, std::uint32_t esp_before, std::uint32_t esp_after,
                            std::uint32_t arg_bytes, void* caller) {
  detail::guest_call_contract_report(entry, esp_before, esp_after, arg_bytes, caller);
}

}  // namespace tarn::native::crossing
