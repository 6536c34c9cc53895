// The exact-math frame: the x87 checks, the families' switches and the
// verify mode's shared steps and messages.
#include <cstdlib>

#include "exact_math_frame.hpp"
#include "pellum/cvar.h"
#include "tarn/log.h"
#include "tarn/native/dispatch.h"
#include "tarn/native/modules.h"

// Reads the control word of the calling thread on every call, because any code on that thread may
// have changed it since.
int x87_exact_host() {
  std::uint16_t cw;
  asm volatile("fnstcw %0" : "=m"(cw));
  return cw == VEXM_X87_CONTROL_RESET ? 1 : 0;
}

// Requires the guest's control word at its reset value and tag 3 in each of the `slots` registers
// that the next pushes would take.
int x87_guest_order_applies(const VexmX87* x87, unsigned slots) {
  if (x87->control != VEXM_X87_CONTROL_RESET || slots > 8) return 0;
  if (slots == 0) return 1;
  // The tags of registers TOP-slots .. TOP-1, rotated into the low bytes.
  std::uint64_t tags;
  __builtin_memcpy(&tags, x87->tags, 8);
  // With TOP 0 and two slots this is 8 * 6 = 48, which brings the tags of registers 6 and 7 into
  // the low two bytes.
  unsigned first = 8 * ((x87->top - slots) & 7);
  // A zero rotation is split off because shifting a 64-bit value by 64 is undefined; the mask
  // below treats eight slots apart for the same reason.
  std::uint64_t rotated = first ? tags >> first | tags << (64 - first) : tags;
  std::uint64_t mask = slots == 8 ? ~0ull : (1ull << (8 * slots)) - 1;
  return (rotated & mask) == (0x0303030303030303ull & mask) ? 1 : 0;
}

int x87_exact_for_guest(const VexmX87* x87, unsigned slots) {
  return x87_guest_order_applies(x87, slots) && x87_exact_host();
}

// Returns 1 only where a bit for bit comparison means something; a switch set on any other host
// ends the run.
int x87_verify_requested(const char* name) {
  if (!pellum_cvar_flag(name, 0)) return 0;
  if (!x87_exact_host()) {
    tarn_log_error("%s: this host's native answers are not the guest's bits (long double is not the x87 format, or "
                   "the FPU is not at the guest's control word), so they cannot be verified against the guest body "
                   "here; not continuing.\n",
                   name);
    std::abort();
  }
  return 1;
}

namespace tarn::native::exact {

// Built from the same list as the Family enum, which is what makes a family's number its index
// here.
Switches g_switches[] = {
#define TARN_EXACT_FAMILY_ROW(family, module, enable, verify, x87) {module, enable, verify, x87, -1, -1},
    TARN_EXACT_FAMILIES(TARN_EXACT_FAMILY_ROW)
#undef TARN_EXACT_FAMILY_ROW
};

namespace {

std::uint32_t g_bases[sizeof g_switches / sizeof g_switches[0]];

}  // namespace

bool lanes_available() {
  static const bool avx2 = __builtin_cpu_supports("avx2");
  // The CPU feature is cached, but the rounding mode is read each time since it can change.
  return avx2 && sse_rounds_to_nearest();
}

// A null switch name means the override is always on.
void read_enabled(Switches& s) { s.enabled = !s.enable || pellum_cvar_flag(s.enable, 1) ? 1 : 0; }

void read_verifying(Switches& s) {
  s.verifying = (s.x87 ? x87_verify_requested(s.verify) : pellum_cvar_flag(s.verify, 0)) ? 1 : 0;
}

VexmCpu guest_copy(const VexmCpu& entry, Family f, std::uint32_t va) {
  VexmCpu copy = entry;
  x86_guest_body(&copy, switches(f).module, va);
  return copy;
}

// Leaves out the register values, which a caller has to compare itself.
bool same_x87(const VexmX87& a, const VexmX87& b) {
  return a.top == b.top && __builtin_memcmp(a.tags, b.tags, sizeof a.tags) == 0 && a.control == b.control &&
         a.status == b.status;
}

void verified_line(Family f, std::uint64_t count) {
  if (power_of_four(count)) {
    tarn_log_info("%s: %llu native answers match the guest body\n", switches(f).verify,
                  static_cast<unsigned long long>(count));
  }
}

void disagree(Family f, std::uint32_t va, const char* pairs, const char* unit) {
  const Switches& s = switches(f);
  tarn_log_error("%s: the native %s!0x%08x disagrees with the guest body: %s. %s is wrong; not continuing.\n", s.verify,
                 s.module, va, pairs, unit);
  std::abort();
}

std::uint32_t module_base(Family f, const char* unit, const char* what) {
  std::uint32_t& base = g_bases[static_cast<int>(f)];
  // Zero means not looked up yet.
  if (base) return base;
  base = x86_module_base(switches(f).module);
  if (!base) {
    tarn_log_error("%s: %s is not mapped, yet its %s override ran; not continuing.\n", unit, switches(f).module, what);
    std::abort();
  }
  return base;
}

}  // namespace tarn::native::exact
