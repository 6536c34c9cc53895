// The single-slot command mailbox between the server thread and the guest
// thread, and the pump the keyboard read runs once per frame.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "control_internal.h"
#include "tarn/control/control.h"
#include "tarn/gpu/gpu.h"
#include "tarn/lan/lan.h"
#include "tarn/native/autosave.h"
#include "tarn/native/dinput.h"
#include "tarn/native/extraction.h"
#include "tarn/native/player_input.h"
#include "tarn/native/probes.h"
#include "tarn/native/save_trace.h"
#include "tarn/native/touch_runtime.h"

namespace tarn::native {
namespace {

enum Kind : int {
  kNone = 0,
  kKey = 1,
  kShot = 2,
  kPad = 3,
  kInputProbe = 4,
  kSave = 5,
  kAssignment = 6,
  kTouch = 7,
  kPerformanceReset = 8,
  kGuestRead = 9,
};

std::mutex g_lock;
std::condition_variable g_done;
int g_cmd = kNone;
int g_cmd_ok = 0;
char g_cmd_why[192] = {};
char g_cmd_key[32] = {};
double g_cmd_hold = 0;
double g_cmd_value = 0;
std::uint32_t g_cmd_controller = 0;
double g_cmd_x = 0, g_cmd_y = 0;
int g_cmd_phase = 0;
void (*g_cmd_work)(void*) = nullptr;
void* g_cmd_context = nullptr;
ControlScreenshot g_screenshot;
int g_shot_abandoned = 0;
// The report text of kinds 4 and 5; allocated on first use and kept.
constexpr unsigned kReportBytes = 16384;
char* g_probe = nullptr;
std::size_t g_probe_len = 0;

// A probe count waiting for the guest thread; the probe counts there.
std::mutex g_probe_lock;
bool g_probe_pending = false;
char g_probe_count[32] = {};

// Depth of control_pump on this thread: guest code a served command runs may
// read the keyboard again.
thread_local int t_pump_depth = 0;

constexpr ControlPumpPolls kHostPolls = {autosave_runtime_poll, extraction_revive_poll, lan_session_poll};
ControlPumpPolls g_polls = kHostPolls;

void set_why(const char* text) { std::snprintf(g_cmd_why, sizeof g_cmd_why, "%s", text); }

// The report buffer, allocated on first use; false with the reason set
// when it cannot be, so the next command tries again.
bool report_buffer(const char* what) {
  if (!g_probe) g_probe = static_cast<char*>(std::malloc(kReportBytes));
  if (g_probe) return true;
  std::snprintf(g_cmd_why, sizeof g_cmd_why, "could not allocate the %u-byte %s buffer", kReportBytes, what);
  return false;
}

// Kinds 4 and 5: the report written into the shared buffer. -1 when the
// buffer cannot be had (the reason is set), 0 for an empty report (the caller
// says why), 1 done.
template <typename Write>
int serve_report(const char* buffer_name, std::atomic<std::uint64_t>& counter, Write write) {
  g_cmd_ok = 0;
  if (!report_buffer(buffer_name)) return -1;
  g_probe_len = write(g_probe, kReportBytes);
  g_cmd_ok = g_probe_len != 0;
  if (!g_cmd_ok) return 0;
  g_cmd_why[0] = 0;
  control_count(counter);
  return 1;
}

// Posts kind and waits up to seconds on the monotonic clock; -1 when it was
// not served (and is withdrawn), else the result with the reason copied.
int post(int kind, int seconds, char* why, std::size_t size, int* abandoned = nullptr) {
  std::unique_lock<std::mutex> hold(g_lock);
  g_cmd = kind;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (g_cmd != kNone) {
    if (g_done.wait_until(hold, deadline) == std::cv_status::timeout) break;
  }
  bool unserved = g_cmd != kNone;
  g_cmd = kNone;
  // In the same locked section, so no frame end sees the shot withdrawn but
  // its capture still wanted.
  if (unserved && abandoned) *abandoned = 1;
  if (unserved) return -1;
  if (why && size) std::snprintf(why, size, "%s", g_cmd_why);
  return g_cmd_ok;
}

// Only the server thread posts, so the report holds still until its next
// command.
int post_report(int kind, const char** report, std::size_t* length, char* why, std::size_t size) {
  int r = post(kind, 10, why, size);
  if (r == 1) {
    *report = g_probe;
    *length = g_probe_len;
  }
  return r;
}

// The pending command, with g_lock held.
void serve(VexmCpu* cpu, double now) {
  ControlCounterCells& c = control_counter_cells();
  switch (g_cmd) {
    case kKey:
      g_cmd_ok = dinput_inject_press(g_cmd_key, now, g_cmd_hold, "control", g_cmd_why, sizeof g_cmd_why);
      if (g_cmd_ok) {
        g_cmd_why[0] = 0;
        control_count(c.keys_pressed);
      } else {
        control_count(c.keys_refused);
      }
      break;
    case kPad:
      g_cmd_ok = dinput_pad_virtual_set(g_cmd_key, g_cmd_why, sizeof g_cmd_why, g_cmd_value, g_cmd_hold);
      control_count(g_cmd_ok ? c.pad_ok : c.pad_refused);
      break;
    case kInputProbe:
      if (serve_report("report", c.probes, [cpu](char* out, std::size_t size) {
            return input_probe_report(cpu, g_cmd_controller, out, size);
          }) == 0) {
        set_why("the input probe wrote nothing, which it is written not to do -- treat this as a bug in the probe");
      }
      break;
    case kAssignment:
      if (g_cmd_value < 0) {
        tarn::input::transient_controller_clear_player(g_cmd_controller);
        g_cmd_ok = 1;
        set_why("session assignment cleared");
      } else {
        g_cmd_ok = tarn::input::transient_controller_assign(static_cast<int>(g_cmd_value), g_cmd_controller);
        set_why(g_cmd_ok ? "session assignment applied" : "that live pad cannot be assigned to that player");
      }
      break;
    case kTouch:
      g_cmd_ok = tarn::input::touch_inject(1, static_cast<float>(g_cmd_x), static_cast<float>(g_cmd_y),
                                           static_cast<tarn::input::TouchPhase>(g_cmd_phase));
      set_why(g_cmd_ok ? "the contact was routed"
                       : "NOTHING routed it: there is no window, the contact was not a finger event, or this is a "
                         "release or cancel for a contact that never arrived");
      break;
    case kPerformanceReset:
      tarn::gpu::gpu_frame_timing_reset();
      g_cmd_ok = 1;
      set_why("frame-time qualification window reset at the guest input boundary");
      break;
    case kSave:
      if (serve_report("save report", c.save_probes, tarn::save::save_trace_runtime_report) == 0) {
        std::snprintf(g_cmd_why, sizeof g_cmd_why,
                      "the save report exceeded its %u-byte bound; collect fewer events or increase the production "
                      "bound",
                      kReportBytes);
      }
      break;
    case kGuestRead:
      g_cmd_work(g_cmd_context);
      g_cmd_ok = 1;
      break;
    default:
      break;
  }
}

}  // namespace

ControlCounters control_counters() {
  ControlCounterCells& c = control_counter_cells();
  auto v = [](const std::atomic<std::uint64_t>& cell) { return cell.load(std::memory_order_relaxed); };
  return {v(c.requests), v(c.keys_pressed), v(c.keys_refused), v(c.pad_ok),
          v(c.pad_refused), v(c.probes), v(c.save_probes), v(c.shots)};
}

int control_command_key(const char* name, double hold, char* why, std::size_t size) {
  std::snprintf(g_cmd_key, sizeof g_cmd_key, "%s", name ? name : "");
  g_cmd_hold = hold;
  return post(kKey, 5, why, size);
}

int control_command_pad(const char* name, double value, double hold, char* why, std::size_t size) {
  std::snprintf(g_cmd_key, sizeof g_cmd_key, "%s", name ? name : "");
  g_cmd_value = value;
  g_cmd_hold = hold;
  return post(kPad, 5, why, size);
}

int control_command_touch(double x, double y, int phase, char* why, std::size_t size) {
  g_cmd_x = x;
  g_cmd_y = y;
  g_cmd_phase = phase;
  return post(kTouch, 5, why, size);
}

int control_command_assignment(std::uint32_t player_index, double pad_or_clear, char* why, std::size_t size) {
  g_cmd_controller = player_index;
  g_cmd_value = pad_or_clear;
  return post(kAssignment, 5, why, size);
}

int control_command_input(std::uint32_t controller, const char** report, std::size_t* length, char* why,
                          std::size_t size) {
  g_cmd_controller = controller;
  return post_report(kInputProbe, report, length, why, size);
}

int control_command_performance_reset(char* why, std::size_t size) { return post(kPerformanceReset, 10, why, size); }

int control_command_guest_read(void (*work)(void*), void* context) {
  g_cmd_work = work;
  g_cmd_context = context;
  return post(kGuestRead, 10, nullptr, 0);
}

int control_command_save(const char** report, std::size_t* length, char* why, std::size_t size) {
  return post_report(kSave, report, length, why, size);
}

void control_performance_probe_request(const char* count) {
  std::lock_guard<std::mutex> hold(g_probe_lock);
  std::snprintf(g_probe_count, sizeof g_probe_count, "%s", count ? count : "");
  g_probe_pending = true;
}

void control_pump(VexmCpu* cpu, double now) {
  g_polls.autosave(cpu);
  g_polls.revive(cpu, now);
  g_polls.lan(cpu, now);
  if (control_port() == 0 || t_pump_depth > 0) return;
  ++t_pump_depth;
  control_console_pump(cpu);
  {
    std::lock_guard<std::mutex> hold(g_probe_lock);
    if (g_probe_pending) {
      x86_hotep_arm(g_probe_count);
      g_probe_pending = false;
    }
  }
  {
    std::lock_guard<std::mutex> hold(g_lock);
    if (g_cmd != kNone && g_cmd != kShot) {
      serve(cpu, now);
      g_cmd = kNone;
      g_done.notify_all();
    }
  }
  --t_pump_depth;
}

const ControlPumpPolls& control_pump_host_polls() { return kHostPolls; }

void control_pump_set_polls_for_test(const ControlPumpPolls* polls) { g_polls = polls ? *polls : kHostPolls; }

ControlScreenshot* control_screenshot_state() { return &g_screenshot; }

int control_command_shot(char* why, std::size_t size) { return post(kShot, 10, why, size, &g_shot_abandoned); }

void control_frame_pump() {
  std::lock_guard<std::mutex> hold(g_lock);
  if (g_shot_abandoned) {
    control_screenshot_abandon(&g_screenshot);
    g_shot_abandoned = 0;
  }
  if (g_cmd != kShot) return;
  int r = control_screenshot_poll(&g_screenshot, g_cmd_why, sizeof g_cmd_why);
  if (r == 0) return;
  g_cmd_ok = r == 1;
  if (r == 1) control_count(control_counter_cells().shots);
  g_cmd = kNone;
  g_done.notify_all();
}

}  // namespace tarn::native
