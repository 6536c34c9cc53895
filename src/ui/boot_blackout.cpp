// The boot blackout: while a direct boot shows the game's branding and
// loading screens, every frame presents black, until the destination map's
// load returns or the budget of frames or seconds runs out.
#include <cstdio>

#include "tarn/log.h"
#include "tarn/ui/presentation.h"

namespace tarn::presentation {

namespace {

struct Blackout {
  bool armed;
  double start_s;
  char kind[32];
  std::uint64_t frames;
  char reason[128];
};
Blackout g_blackout{};
// Without a clock the time is 0 at arming and at each query, so no seconds pass and the frame
// budget alone ends the blackout.
double (*g_now_s)() = nullptr;

double now_s() { return g_now_s ? g_now_s() : 0.0; }

void copy_text(char* to, std::size_t size, const char* text) { std::snprintf(to, size, "%s", text ? text : ""); }

}  // namespace

void boot_blackout_set_clock(double (*now)()) { g_now_s = now; }

// Arming again while armed changes nothing, so repeated calls cannot extend the budget. The clock
// has to be set beforehand, because start_s is compared with later readings of it.
void boot_blackout_arm(const char* kind) {
  if (g_blackout.armed) return;
  g_blackout.armed = true;
  g_blackout.start_s = now_s();
  g_blackout.frames = 0;
  g_blackout.reason[0] = '\0';
  copy_text(g_blackout.kind, sizeof g_blackout.kind, kind);
  tarn_log_info(
      "boot blackout: armed for the %s boot -- branding and loading screens present black until the "
      "destination map is up (self expires at %.0fs or %lu frames).",
      g_blackout.kind, kBlackoutSeconds, static_cast<unsigned long>(kBlackoutFrames));
}

// The first reason stands: once disarmed, further calls return early. A null or empty reason is
// stored as "disarmed".
void boot_blackout_disarm(const char* reason) {
  if (!g_blackout.armed) return;
  g_blackout.armed = false;
  copy_text(g_blackout.reason, sizeof g_blackout.reason, reason && *reason ? reason : "disarmed");
  tarn_log_info("boot blackout: lifted after %lu frame(s) -- %s.", static_cast<unsigned long>(g_blackout.frames),
                g_blackout.reason);
}

// A query with a side effect: the one that finds either budget used up also lifts the blackout and
// logs it. The frame that brings the count to kBlackoutFrames is the last one covered.
int boot_blackout_active() {
  if (!g_blackout.armed) return 0;
  if (g_blackout.frames < kBlackoutFrames && now_s() - g_blackout.start_s < kBlackoutSeconds) return 1;
  boot_blackout_disarm(
      "SELF-EXPIRED without a map return -- the boot load never completed or its return was never observed");
  return 0;
}

// Counts without testing the budget; expiry is noticed at the next boot_blackout_active call.
void boot_blackout_frame_presented() {
  if (g_blackout.armed) ++g_blackout.frames;
}

void boot_blackout_report(char* buffer, std::size_t size) {
  if (!buffer || !size) return;
  bool reason = g_blackout.reason[0] != '\0';
  std::snprintf(buffer, size, "boot blackout: %s (%s boot), %lu frame(s) presented black%s%s",
                g_blackout.armed ? "ARMED" : "closed", g_blackout.kind, static_cast<unsigned long>(g_blackout.frames),
                reason ? "; " : "", reason ? g_blackout.reason : "");
}

void boot_blackout_log_report() {
  char line[256];
  boot_blackout_report(line, sizeof line);
  tarn_log_info("        %s", line);
}

// Clears the state but keeps the clock.
void boot_blackout_reset_for_test() { g_blackout = Blackout{}; }

}  // namespace tarn::presentation
