// The exit report of the Direct3D 8 host and the self-test battery that
// checks it without the game, through the same guest vtables.
#include "d3d8_internal.hpp"
#include "tarn/d3d8/d3d8_device.h"
#include "tarn/d3d8/d3d8_resource.h"
#include "tarn/d3d8/d3d8_state.h"
#include "tarn/log.h"
#include "tarn/native/boundary_diag.h"
#include "tarn/native/dispatch.h"
#include "tarn/d3d8/d3d8_vs.h"
#include "tarn/native/dsound.h"
#include "tarn/native/guest_heap.h"
#include "tarn/native/kernel32.h"

namespace tarn::d3d8 {

namespace {

// Runs the Direct3D 8 host's self-test battery and prints its exit report. The battery is a table
// of functions that return failure counts; d3d8_host_selftest runs them in table order, carries on
// past a failure and returns the sum, and d3d8_selftest_exit_status turns such a count into a
// process status. Sub-tests can call a COM method through d3d8_selftest_call, which lays out a
// call frame in guest memory and dispatches the address it finds in the object's vtable. The block
// holding that frame is allocated on the first call and kept for later ones.
constexpr std::uint32_t kCallStackBytes = 4096;
constexpr std::uint32_t kCallReturnMarker = 0xD3D80000;

std::uint32_t g_call_stack = 0;

unsigned caps_selftest() {
  D3D8CapsLimits limits;
  d3d8_caps_limits_default(&limits);
  D3D8Caps caps;
  // Every dword starts as a pattern that the fill is not expected to produce, so a dword that
  // still holds it at the end counts as unwritten. A real capability with this exact value would
  // be miscounted.
  for (std::uint32_t& d : caps.dword) d = 0xAAAAAAAA;
  d3d8_caps_fill(&caps, 0, 1, &limits);
  unsigned failures = 0;
  if (caps.dword[0] != 1) {
    tarn_log_error("  FAIL: dword 0 is 0x%08x, not the device type\n", caps.dword[0]);
    ++failures;
  }
  if (caps.dword[22] != limits.max_texture_size) {
    tarn_log_error("  FAIL: dword 22 is 0x%08x, not MaxTextureWidth (%u)\n", caps.dword[22], limits.max_texture_size);
    ++failures;
  }
  if (caps.dword[49] != 0xFFFE0101) {
    tarn_log_error("  FAIL: dword 49 is 0x%08x, not VertexShaderVersion 1.1\n", caps.dword[49]);
    ++failures;
  }
  int unwritten = 0;
  for (std::uint32_t d : caps.dword) unwritten += d == 0xAAAAAAAA;
  if (unwritten) {
    tarn_log_error("  FAIL: %d caps dword(s) were never written by d3d8_caps_fill\n", unwritten);
    ++failures;
  }
  tarn_log_error("d3d8: caps self-test %s\n", failures ? "FAILED" : "passed");
  return failures;
}

// The battery in its order; later sub-tests join in their places. Each
// starts from a reset device mirror once the device has one.
struct SubTest {
  const char* name;
  unsigned (*run)();
};
unsigned thread_alias_selftest() { return static_cast<unsigned>(tarn::native::kernel32_thread_alias_selftest()); }
unsigned directsound_selftest() { return static_cast<unsigned>(tarn::native::dsound_selftest()); }
unsigned constants_probe_selftest() { return static_cast<unsigned>(d3d8_constants_probe_selftest()); }
// Squashes the result to 0 or 1, so this sub-test adds at most one failure to the total.
unsigned vs_gpu_selftest() { return d3d8_vs_gpu_selftest() ? 1 : 0; }

constexpr SubTest kBattery[] = {
    {"guest thread alias", thread_alias_selftest},
    {"DirectSound", directsound_selftest},
    {"COM objects", d3d8_com_selftest},
    {"caps", caps_selftest},
    {"pixel-shader handles", d3d8_ps_selftest},
    {"vertex shaders on the CPU", d3d8_vs_selftest},
    {"constants probe", constants_probe_selftest},
    {"light slot", d3d8_light_selftest},
    {"bound objects", d3d8_binding_selftest},
    {"gamma", d3d8_gamma_selftest},
    {"GetDirect3D", d3d8_getdirect3d_selftest},
    {"texture levels", detail::texlevel_selftest},
    {"cube texture", detail::cube_selftest},
    {"draw", detail::draw_selftest},
    {"GPU against CPU vertex shader", vs_gpu_selftest},
    {"depth", detail::depth_selftest},
    {"triangle fan", detail::fan_selftest},
    {"multi-stage counter", detail::multistage_selftest},
    {"lighting", detail::lighting_selftest},
};

}  // namespace

std::uint32_t d3d8_selftest_call(D3D8Object* object, int slot, const std::uint32_t* args, int count) {
  if (!g_call_stack) {
    g_call_stack = tarn::native::guest_malloc(kCallStackBytes);
    if (!g_call_stack) tarn_log_fatal("d3d8: no guest memory for the self-test call stack\n");
  }
  // The frame ends at the middle of the block, and the callee's own pushes go into the half below
  // it. With four arguments esp is top - 24: the return marker is at esp, the object at esp + 4
  // and the arguments fill esp + 8 up to top. Each call writes its frame from the same top, so a
  // nested call would overwrite the outer one.
  std::uint32_t top = g_call_stack + kCallStackBytes / 2;
  std::uint32_t esp = top - 4u * static_cast<std::uint32_t>(count) - 8;
  guest_write32(esp, kCallReturnMarker);
  guest_write32(esp + 4, d3d8_object_guest(object));
  for (int i = 0; i < count; ++i) guest_write32(esp + 8 + 4u * static_cast<std::uint32_t>(i), args[i]);
  VexmCpu cpu;
  vexm_cpu_reset(&cpu);
  cpu.gpr[VEXM_ESP] = esp;
  std::uint32_t vtable = guest_read32(d3d8_object_guest(object));
  x86_dispatch(&cpu, guest_read32(vtable + 4u * static_cast<std::uint32_t>(slot)));
  return cpu.gpr[VEXM_EAX];
}

void d3d8_host_report() {
  if (!d3d8_host_enabled()) {
    tarn_log_info("\nd3d8: the host Direct3D 8 was NOT enabled this run, so nothing here was exercised.\n");
    return;
  }
  tarn_log_info("\n=== host Direct3D 8 ===\n");
  d3d8_device_report();
  d3d8_setlight_report();
  d3d8_permissive_report();
}

// Counts from 0 to 75 pass through unchanged; 76 and above, and negative counts, become 76. Where
// a status keeps only eight bits, an unclamped count of 256 would read as 0, a success.
int d3d8_selftest_exit_status(int failures) { return failures < 0 ? 76 : failures < 76 ? failures : 76; }

int d3d8_host_selftest() {
  unsigned total = 0;
  for (const SubTest& t : kBattery) total += t.run();
  tarn_log_info("d3d8: SELF-TEST %s -- %u failure(s)\n", total ? "FAILED" : "PASSED", total);
  return static_cast<int>(total);
}

}  // namespace tarn::d3d8
