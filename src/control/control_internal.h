// Shared between the server, the mailbox and the routes; not for the rest of
// the host.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

#include "request.h"
#include "tarn/control/control.h"
#include "vexmill/cpu.h"

namespace tarn::native {

// Written on one thread, read for /status and the exit report elsewhere.
struct ControlCounterCells {
  std::atomic<std::uint64_t> requests{0}, keys_pressed{0}, keys_refused{0}, pad_ok{0}, pad_refused{0}, probes{0},
      save_probes{0}, shots{0};
};
ControlCounterCells& control_counter_cells();

inline void control_count(std::atomic<std::uint64_t>& cell) { cell.fetch_add(1, std::memory_order_relaxed); }

using ControlClock = std::chrono::steady_clock;

// Milliseconds until the deadline, for poll; 0 once it has passed.
inline int control_ms_left(ControlClock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - ControlClock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// Answers a mailbox command that was not served (504, the unserved text)
// or refused (409, the reason); false when it was done and the route answers.
bool control_answer_command(ControlReply* reply, int result, const char* unserved, const char* why);

// Routes answered by this build.
void control_status_route(ControlReply* reply);
void control_performance_reset_route(ControlReply* reply, const char* query);
void control_performance_probe_route(ControlReply* reply, const char* query);
void control_save_route(ControlReply* reply);
void control_route_key(ControlReply* reply, const char* query);
void control_route_pad(ControlReply* reply, const char* query);
void control_route_touch(ControlReply* reply, const char* query);
void control_route_assignment(ControlReply* reply, const char* query);
void control_route_controls(ControlReply* reply, const char* query);
void control_ui_key_route(ControlReply* reply, const char* query);
void control_ui_click_route(ControlReply* reply, const char* query);
void control_console_route(ControlReply* reply, const char* query);
void route_shot(ControlReply* reply);
void route_input(ControlReply* reply, const char* query);
// Posts a screenshot for the frame end: 1 stored, 0 refused (why), -1 not
// served in 10 s (withdrawn, its capture dropped at the next frame end).
int control_command_shot(char* why, std::size_t size);
// The one screenshot state, owned by the mailbox.
ControlScreenshot* control_screenshot_state();
// Hands one command to the guest and answers the request.
void control_console_run(ControlReply* reply, const std::string& command);
// The same after the run wrote files the guest is to find.
void control_console_run(ControlReply* reply, const std::string& command, bool files_changed);
// On the guest thread at the keyboard poll: serves a waiting command.
void control_console_pump(VexmCpu* cpu);

// Creates path afresh (never through a link or over a file) with mode and
// writes text into it; false with errno, and nothing left, on failure.
bool control_write_new_file(const char* path, const char* text, std::size_t length, mode_t mode);

// Formats /status; 0 when the text does not fit.
std::size_t control_status_format(char* out, std::size_t size, std::uint64_t requests, std::uint64_t keys_pressed,
                                  std::uint64_t keys_refused, std::uint64_t screenshots);

}  // namespace tarn::native

namespace tarn::control {
using native::ControlReply;
void script_route(ControlReply* reply, const char* query);
void menu_route(ControlReply* reply, const char* query);
void party_route(ControlReply* reply);
void entities_route(ControlReply* reply, const char* query);
}  // namespace tarn::control
