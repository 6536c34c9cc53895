// What the rest of the host uses of the control server: start-up, the
// live-session file, the pumps the keyboard read and the frame end run, the
// mailbox posters the routes use and the reply and argument helpers.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <string>

#include "vexmill/cpu.h"

namespace tarn::native {

// text as a double-quoted JSON string with its NUL; 0 when size is below 3
// or it does not fit (the output is then unusable). Null text is "".
int json_string_format(char* out, std::size_t size, const char* text);

// --- server ------------------------------------------------------------------

// Port 0 falls back to control.port; 0 there too leaves the server off and
// answers 0. A port that cannot be opened ends the process with code 2.
int control_start(int port);
// The listening port, 0 while the server is off.
int control_port();
// Listens on 127.0.0.1:port and serves its connections from one detached
// thread; 0 after an error line.
int control_http_listen(int port);
// The hex token every route but /status must carry in X-Tarn-Token.
const char* control_token();
// The server's line of the end-of-run reports.
void control_report();

// A reply as a route builds it, head and body; the server sends it without
// holding up its other connections. A large malloc'd body (a screenshot) is
// handed over in owned rather than copied.
struct ControlReply {
  std::string bytes;
  std::uint8_t* owned = nullptr;
  std::size_t owned_size = 0;
  ControlReply() = default;
  ControlReply(const ControlReply&) = delete;
  ControlReply& operator=(const ControlReply&) = delete;
  ~ControlReply() { clear(); }
  // Empty, with its memory given back.
  void clear();
};

void control_reply_text(ControlReply* reply, int status, const char* reason, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
void control_reply_json(ControlReply* reply, int status, const char* reason, const char* body, std::size_t length);
void control_reply_bytes(ControlReply* reply, int status, const char* reason, const char* content_type,
                         const void* data, std::size_t length);
// The same with a malloc'd body the reply takes over and frees.
void control_reply_owned(ControlReply* reply, int status, const char* reason, const char* content_type,
                         std::uint8_t* data, std::size_t length);
// 1 and the URL-decoded value (cut to cap - 1 bytes) when name is there.
int control_query_arg(const char* query, const char* name, char* out, std::size_t cap);
// 1 and the value when text is a whole base-10 integer in lo..hi.
int bounded_number(const char* text, int lo, int hi, int* out);
// 1 and the value when text is a whole finite number in lo..hi.
int finite_number(const char* text, double lo, double hi, double* out);

// --- mailbox -----------------------------------------------------------------

// Each answers 1 done, 0 refused (reason in why) or -1 not served in time.
int control_command_key(const char* name, double hold, char* why, std::size_t size);
int control_command_pad(const char* name, double value, double hold, char* why, std::size_t size);
int control_command_touch(double x, double y, int phase, char* why, std::size_t size);
int control_command_assignment(std::uint32_t player_index, double pad_or_clear, char* why, std::size_t size);
int control_command_performance_reset(char* why, std::size_t size);
int control_command_guest_read(void (*work)(void*), void* context);
// On 1, report and length name the save trace report in the mailbox's
// report buffer, valid until the next report command.
int control_command_save(const char** report, std::size_t* length, char* why, std::size_t size);
// The hot-entry-point probe count the next control pump hands the probe.
void control_performance_probe_request(const char* count);

struct ControlCounters {
  std::uint64_t requests, keys_pressed, keys_refused, pad_ok, pad_refused, probes, save_probes, shots;
};
ControlCounters control_counters();

// The per-frame polls and the pending control command, at input-clock
// seconds now; run at every keyboard read.
void control_pump(VexmCpu* cpu, double now);
// The per-frame polls control_pump runs first, in this order.
struct ControlPumpPolls {
  void (*autosave)(VexmCpu* cpu);
  void (*revive)(VexmCpu* cpu, double now);
  void (*lan)(VexmCpu* cpu, double now);
};
// The host's own: the autosave, extraction revive and LAN session polls.
const ControlPumpPolls& control_pump_host_polls();
// Tests: the polls control_pump runs (null: the host's own).
void control_pump_set_polls_for_test(const ControlPumpPolls* polls);
// The frame observer the server installs.
void control_frame_pump();

// --- screenshots -------------------------------------------------------------

// CRC-32 as PNG uses it and Adler-32 as zlib does, continued from crc or
// adler (0 and 1 start them).
std::uint32_t control_crc32(std::uint32_t crc, const std::uint8_t* data, std::size_t length);
std::uint32_t control_adler32(std::uint32_t adler, const std::uint8_t* data, std::size_t length);
// An RGB PNG of BGRA rows in stored deflate blocks, in a malloc'd buffer the
// caller frees; null when a side is 0, the file would not fit or memory runs
// out.
std::uint8_t* control_png_from_bgra(const std::uint8_t* bgra, std::uint32_t width, std::uint32_t height,
                                    std::size_t* size);

struct ControlScreenshot {
  int pending = 0;              // a capture was asked for and not collected
  std::uint8_t* png = nullptr;  // the last encoded PNG, owned
  std::size_t png_size = 0;
  std::uint32_t width = 0, height = 0;
};
// One frame-end step: 0 not ready, 1 a new PNG is stored, -1 failed (why).
int control_screenshot_poll(ControlScreenshot* shot, char* why, int size);
// Drops an armed capture.
void control_screenshot_abandon(ControlScreenshot* shot);
const std::uint8_t* control_screenshot_png(const ControlScreenshot* shot, std::size_t* size);
// Hands the stored PNG to the caller, who frees it; the state keeps none.
std::uint8_t* control_screenshot_take(ControlScreenshot* shot, std::size_t* size);

// --- input probe -------------------------------------------------------------

// Appends printf-style text at *position, cut to the room left; the position
// advances by the characters stored and a NUL follows them. Nothing once the
// buffer is full.
void text_put(char* out, std::size_t size, std::size_t* position, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
void text_vput(char* out, std::size_t size, std::size_t* position, const char* format, va_list args);
// The name of a game pad code ("X+", "A", "button 10" ...).
const char* pad_code_name(std::uint32_t code);
// Where a key or pad button stops having effect, read from the game's own
// tables and functions for one controller; the length written, 0 for a null
// buffer or one below 64 bytes. Guest thread, guest lock held.
std::size_t input_probe_report(VexmCpu* cpu, std::uint32_t controller, char* out, std::size_t size);
// Posts the report for controller and waits 10 s: 1 with the text in the
// mailbox's report buffer, 0 refused (why), -1 not served in time.
int control_command_input(std::uint32_t controller, const char** report, std::size_t* length, char* why,
                          std::size_t size);

// --- live-session file -------------------------------------------------------

void live_session_set_directory(const char* dir);
// Writes the token file and live.json; 0 refuses the run (exit 2).
int live_session_start(int port, const char* recording_path);
void live_session_stop();
const char* live_session_overlay();
const char* live_session_record_path();
const char* live_session_token_path();

}  // namespace tarn::native
