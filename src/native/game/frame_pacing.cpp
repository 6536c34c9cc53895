// The timer accessor of the game's frame limiter. Every clock read of the
// game goes through it; the read from the limiter's own loop waits on the
// guest condition variable (giving up the guest lock) for what is left of
// the frame, and every other read is answered in place by the leaf.
#include "tarn/native/frame_pacing.h"

#include <cmath>

#include "pellum/cvar.h"
#include "tarn/log.h"
#include "tarn/native/dispatch.h"
#include "tarn/native/guest_memory.h"
#include "tarn/native/leaves.h"
#include "tarn/native/overrides.h"
#include "tarn/native/player_input.h"
#include "tarn/native/threads.h"

namespace tarn::native {
namespace {

constexpr char kExe[] = "Brum2.exe";
constexpr std::uint32_t kAccessorVa = 0x0055B610;
// At the preferred base: the timer's guard byte and singleton, the
// application object (frame period at +24, frame start at +28), the return
// address of the limiter's call.
constexpr std::uint32_t kGuardVa = 0x007AC288, kTimerVa = 0x007AC248, kApplicationVa = 0x006F3AC4;
constexpr std::uint32_t kLimiterReturnVa = 0x00401FF5;
// The limiter's clock reading, a local of its frame.
constexpr std::uint32_t kNowOffset = 24;
constexpr double kMarginUs = 250, kShortestUs = 100;

enum class Unpaced { unread, off, on };

struct Places {
  std::uint32_t guard, timer, cap, start, limiter_return;
};

Unpaced g_unpaced = Unpaced::unread;
Places g_at;

void first_call() {
  bool wanted = pellum_cvar_flag("unpaced", 0) != 0;
  g_at = {brum2_address(kGuardVa), brum2_address(kTimerVa), brum2_address(kApplicationVa + 24),
          brum2_address(kApplicationVa + 28), brum2_address(kLimiterReturnVa)};
  g_unpaced = Unpaced::off;
  if (!wanted) return;
  if (!g_at.guard) {
    tarn_log_info("TARN_UNPACED: the exe is not mapped, so the frame cap could not be found. The run is PACED, "
                  "whatever the variable says.\n");
    return;
  }
  g_unpaced = Unpaced::on;
  tarn_log_info("TARN_UNPACED: the game's frame cap at 0x%08x is zeroed before every clock read, so the frame loop "
                "runs as fast as it can. The clock is NOT scaled -- everything still sees real elapsed time.\n",
                g_at.cap);
}

float real(std::uint32_t at) {
  float f = NAN;
  guest_memory_try_read(at, &f, sizeof f);
  return f;
}

bool from_limiter(const VexmCpu* cpu) {
  return g_at.limiter_return && guest_word_or_zero(cpu->gpr[VEXM_ESP]) == g_at.limiter_return;
}

void zero_cap() {
  if (g_at.cap) guest_write32(g_at.cap, 0);
}

// The constructed timer answered in place: EAX the singleton, the return
// address popped.
bool answer(VexmCpu* cpu) {
  std::uint8_t guard = 0;
  if (!g_at.guard || !guest_memory_try_read(g_at.guard, &guard, 1) || !(guard & 1)) return false;
  cpu->gpr[VEXM_EAX] = g_at.timer;
  cpu->gpr[VEXM_ESP] += 4;
  return true;
}

void timer_accessor(VexmCpu* cpu) {
  if (g_unpaced == Unpaced::unread) first_call();
  if (g_unpaced == Unpaced::on) {
    zero_cap();
  } else if (from_limiter(cpu)) {
    std::uint32_t us = frame_limiter_sleep_us(real(g_at.cap), real(g_at.start),
                                              real(cpu->gpr[VEXM_ESP] + kNowOffset));
    if (us) guest_cond_wait_us(us);
  }
  if (!answer(cpu)) x86_guest_body(cpu, kExe, kAccessorVa);
}

// Called inside translated code: 0 hands the call to the override above,
// which alone may sleep or run the game's body.
int timer_accessor_leaf(VexmCpu* cpu) {
  if (g_unpaced == Unpaced::unread) return 0;
  if (g_unpaced == Unpaced::on) {
    zero_cap();
  } else if (from_limiter(cpu)) {
    return 0;
  }
  return answer(cpu) ? 1 : 0;
}

[[maybe_unused]] const int g_registered = x86_register_override(kExe, kAccessorVa, timer_accessor) +
                                          x86_register_override_leaf(kExe, kAccessorVa, timer_accessor_leaf);

}  // namespace

std::uint32_t frame_limiter_sleep_us(float period, float start, float now) {
  double p = period;
  double rest = p - (static_cast<double>(now) - start);
  double remaining = rest < p ? rest : p;
  double us = remaining * 1000000.0 - kMarginUs;
  if (std::isnan(rest) || std::isnan(us) || !(us >= kShortestUs)) return 0;
  if (us >= 4294967295.0) return 0xFFFFFFFFu;
  return static_cast<std::uint32_t>(us);
}

void frame_pacing_reset_for_test() {
  g_unpaced = Unpaced::unread;
  g_at = {};
}

}  // namespace tarn::native
