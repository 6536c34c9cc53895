// /status from host counters, the frame-timing routes and the save trace.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "control_internal.h"
#include "tarn/control/control.h"
#include "tarn/gpu/gpu.h"
#include "tarn/native/guest_clock.h"
#include "tarn/native/input_record.h"

namespace tarn::native {

// Builds the replies about the running host: its counters as JSON, the frame-timing window and
// probe, and the save trace. The status text is formatted into the caller's buffer from values
// read during the call, and a length of 0 means no complete text was made, which the route answers
// with a 500. The reset and save routes run a command first and hand its result to
// control_answer_command; when that returns true the reply is settled and the route must stop. The
// probe route files a request and answers at once.
std::size_t control_status_format(char* out, std::size_t size, std::uint64_t requests, std::uint64_t keys_pressed,
                                  std::uint64_t keys_refused, std::uint64_t screenshots) {
  char backend[128], recording[4096];
  // The backend and path are turned into JSON strings first, because the format below inserts them
  // with a bare %s and adds no quotes of its own.
  if (!json_string_format(backend, sizeof backend, gpu_device_backend())) return 0;
  if (!json_string_format(recording, sizeof recording, tarn::input::input_record_path())) return 0;
  std::uint32_t width = 0, height = 0;
  gpu_device_presentation_size(&width, &height);
  std::uint64_t sum = 0, min = 0, max = 0, submits = 0, intervals = 0;
  const GpuCounter* histogram = nullptr;
  gpu_device_perf(&sum, &min, &max, &submits, &intervals, &histogram);
  std::uint64_t p50 = 0, p95 = 0, p99 = 0, samples = 0;
  gpu_device_frame_percentiles(&p50, &p95, &p99, &samples);
  auto ms = [](std::uint64_t ns) { return static_cast<double>(ns) / 1e6; };
  // Before the first interval is measured the average is reported as 0, not divided by zero.
  // Otherwise nanoseconds become milliseconds: a sum of 50000000 over 3 intervals prints as
  // 16.667.
  double avg = intervals ? static_cast<double>(sum) / static_cast<double>(intervals) / 1e6 : 0.0;
  // %lu reads an unsigned long from the variable arguments, so 64-bit counters are cast to exactly
  // that type.
  auto ul = [](std::uint64_t v) { return static_cast<unsigned long>(v); };
  int n = std::snprintf(
      out, size,
      "{\n  \"frames_presented\": %lu,\n  \"guest_time_s\": %.3f,\n  \"unbounded\": %s,\n  \"renderer_ready\": %s,\n  "
      "\"renderer_backend\": %s,\n  \"presentation_width\": %u,\n  \"presentation_height\": %u,\n  \"frame_ms_avg\": "
      "%.3f,\n  \"frame_ms_min\": %.3f,\n  \"frame_ms_max\": %.3f,\n  \"frame_ms_p50\": %.3f,\n  \"frame_ms_p95\": "
      "%.3f,\n  \"frame_ms_p99\": %.3f,\n  \"frame_sample_count\": %lu,\n  \"frame_intervals\": %lu,\n  \"pid\": "
      "%ld,\n  \"input_recording\": { \"path\": %s, \"events\": %lu },\n  \"control\": { \"requests\": %lu, "
      "\"keys_pressed\": %lu, \"keys_refused\": %lu, \"screenshots\": %lu }\n}\n",
      ul(gpu_frames_presented()), guest_clock_elapsed_s(), guest_clock_unbounded() ? "true" : "false",
      gpu_device_ready() ? "true" : "false", backend, width, height, avg, ms(min), ms(max), ms(p50), ms(p95), ms(p99),
      ul(samples), ul(intervals), static_cast<long>(getpid()), recording,
      ul(tarn::input::input_record_event_count()), ul(requests), ul(keys_pressed), ul(keys_refused),
      ul(screenshots));
  // snprintf returns the length the full text needs without its NUL. With a buffer of 4096, a
  // result of 4095 fits and 4096 has already lost its last character, hence >= and not >. Cut JSON
  // is never returned as a success.
  if (n < 0 || static_cast<std::size_t>(n) >= size) return 0;
  return static_cast<std::size_t>(n);
}

void control_status_route(ControlReply* reply) {
  ControlCounters c = control_counters();
  char text[4096];
  std::size_t n = control_status_format(text, sizeof text, c.requests, c.keys_pressed, c.keys_refused, c.shots);
  if (n == 0) {
    control_reply_text(reply, 500, "Internal Server Error", "live status exceeded its bounded response buffer\n");
    return;
  }
  control_reply_json(reply, 200, "OK", text, n);
}

void control_performance_reset_route(ControlReply* reply, const char*) {
  char why[192] = {};
  int r = control_command_performance_reset(why, sizeof why);
  if (control_answer_command(
          reply, r, "the guest did not reach an input poll within 10s; the frame-time window was NOT reset.\n", why))
    return;
  // On success why holds the text to send. It goes through %s so that a percent sign in it is not
  // read as a format.
  control_reply_text(reply, 200, "OK", "%s\n", why);
}

void control_save_route(ControlReply* reply) {
  const char* report = nullptr;
  std::size_t length = 0;
  char why[192] = {};
  int r = control_command_save(&report, &length, why, sizeof why);
  if (control_answer_command(reply, r,
                             "the guest did not reach an input poll within 10s, so the save trace was "
                             "not read. The run is stuck, still loading, or has not reached its input "
                             "loop.\n",
                             why))
    return;
  control_reply_bytes(reply, 200, "OK", "text/plain; charset=utf-8", report, length);
}

void control_performance_probe_route(ControlReply* reply, const char* query) {
  // strstr needs a real string, so query must not be null; an empty one ends in the 400 below.
  const char* at = std::strstr(query, "n=");
  if (!at) {
    control_reply_text(reply, 400, "Bad Request",
                       "give the number of entry points to track: /performance/probe?n=4096 (n=0 disarms)\n");
    return;
  }
  // The number parsed here only words the reply; the request gets the raw text after "n=". Parsing
  // stops at the first character that is not a digit, so "4096&x=1" gives 4096.
  unsigned long n = std::strtoul(at + 2, nullptr, 10);
  // The probe counts on the guest thread, so the arm waits for its next poll.
  control_performance_probe_request(at + 2);
  if (n == 0) {
    control_reply_text(reply, 200, "OK", "hot-entry-point probe disarmed (%lu).\n", n);
  } else {
    control_reply_text(reply, 200, "OK",
                       "hot-entry-point probe armed for %lu entry point(s); the next heartbeat prints the wall-time "
                       "split.\n",
                       n);
  }
}

}  // namespace tarn::native
