// A diagnostic of the game's texture lookup: which call sites ask for
// textures and how often. Armed only by TARN_TEXTURE_PROBE.
#include "guest_internal.hpp"
#include "tarn/config.h"
#include "tarn/log.h"
#include "tarn/native/dispatch.h"
#include "tarn/native/guest_memory.h"
#include "tarn/native/overrides.h"
#include "tarn/ui/guest_ui.h"

namespace tarn::native {

namespace {

constexpr char kExe[] = "Brum2.exe";
constexpr std::uint32_t kGetTextureVa = 0x005972A0;
// Calls from sites beyond this many still add to the total, but get no entry of their own.
constexpr unsigned kSites = 32;

struct Site {
  std::uint32_t return_address;
  unsigned long calls;
};

// The first nsites entries of sites are in use, in order of first call, each with a different
// return address.
struct Probe {
  bool armed;
  unsigned long calls;
  Site sites[kSites];
  unsigned nsites;
};
Probe g_probe;
bool g_registered = false;  // outlives a test reset: an override registers once

}  // namespace

// Any non-empty value arms the probe, even "0"; an unset or empty one leaves the lookup alone.
void tarn_texture_probe_register() {
  const char* on = config::config_override_get(config::TARN_TEXTURE_PROBE);
  if (!on || !*on) return;
  // Arming again after a reset skips this and only sets the flag, as the override is still in
  // place.
  if (!g_registered) x86_register_override(kExe, kGetTextureVa, tarn_probe_005972a0);
  g_registered = true;
  g_probe.armed = true;
  tarn_log_info("TEXTURE PROBE: armed (TARN_TEXTURE_PROBE); overriding Brum2.exe getTexture 0x005972a0");
}

void tarn_probe_005972a0(VexmCpu* cpu) {
  ++g_probe.calls;
  // On entry to an x86 function the stack pointer addresses the return address, so it is read
  // before the guest body runs and moves the stack.
  const std::uint32_t ret = guest_read32(cpu->gpr[VEXM_ESP]);
  Site* site = g_probe.sites;
  Site* end = g_probe.sites + g_probe.nsites;
  while (site != end && site->return_address != ret) ++site;
  if (site != end) {
    ++site->calls;
  } else if (g_probe.nsites < kSites) {
    *end = {ret, 1};
    ++g_probe.nsites;
    tarn_log_info("TEXTURE PROBE: new caller site 0x%08x (%u distinct site(s) so far)", ret, g_probe.nsites);
  }
  // The guest's own lookup still does the work; the probe only counts.
  x86_guest_body(cpu, kExe, kGetTextureVa);
}

void detail::texture_probe_reset() { g_probe = Probe{}; }

}  // namespace tarn::native

void tarn_texture_probe_report() {
  using tarn::native::g_probe;
  if (!g_probe.armed) return;
  tarn_log_info("TEXTURE PROBE: %lu getTexture call(s) from %u distinct caller site(s)%s", g_probe.calls,
                g_probe.nsites,
                g_probe.nsites == tarn::native::kSites ? " (TABLE FULL -- later sites went unrecorded)" : "");
  for (unsigned i = 0; i < g_probe.nsites; ++i) {
    tarn_log_info("TEXTURE PROBE:   return to 0x%08x  x%lu", g_probe.sites[i].return_address, g_probe.sites[i].calls);
  }
}
