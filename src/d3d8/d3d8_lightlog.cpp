// The light log: a time-stamped line per light-affecting call, line-buffered
// and written in place so it can be read during the run and after a crash.
#include <time.h>

#include <cstdarg>
#include <cstdio>

#include "tarn/config.h"
#include "tarn/d3d8/d3d8_device.h"
#include "tarn/log.h"

namespace tarn::d3d8 {

namespace {

std::FILE* g_file = nullptr;
bool g_tried = false;
std::uint64_t g_start_ms = 0;

std::uint64_t now_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000 + static_cast<std::uint64_t>(ts.tv_nsec) / 1000000;
}

void open_once() {
  if (g_tried) return;
  g_tried = true;
  const char* path = tarn::config::config_override_get(tarn::config::TARN_LIGHTLOG);
  if (!path || !*path) return;
  g_file = std::fopen(path, "w");
  if (!g_file) {
    tarn_log_error("d3d8: TARN_LIGHTLOG=%s could NOT be opened -- no light log will be written by this run.\n", path);
    return;
  }
  std::setvbuf(g_file, nullptr, _IOLBF, 0);
  g_start_ms = now_ms();
  tarn_log_error("d3d8: TARN_LIGHTLOG is writing %s\n", path);
}

}  // namespace

int d3d8_lightlog_on() {
  open_once();
  return g_file != nullptr;
}

void d3d8_lightlog(const char* tag, const char* format, ...) {
  open_once();
  if (!g_file) return;
  std::fprintf(g_file, "%s t=%lu ", tag, static_cast<unsigned long>(now_ms() - g_start_ms));
  va_list args;
  va_start(args, format);
  std::vfprintf(g_file, format, args);
  va_end(args);
  std::fputc('\n', g_file);
}

}  // namespace tarn::d3d8
