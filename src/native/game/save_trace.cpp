// The save trace's report.
#include "tarn/native/save_trace.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "tarn/config.h"

namespace tarn::save {
namespace {

constexpr const char* kPointNames[] = {
#define TARN_SAVE_TRACE_POINT_NAME(name) name,
    TARN_SAVE_TRACE_POINTS(TARN_SAVE_TRACE_POINT_NAME)
#undef TARN_SAVE_TRACE_POINT_NAME
};
constexpr unsigned kRing = 64;

bool read_enabled() {
  const char* v = tarn::config::config_override_get(tarn::config::TARN_SAVE_TRACE);
  return !(v && std::strcmp(v, "0") == 0);
}

const bool g_enabled = read_enabled();

// Appends with vsnprintf; a null buffer, or one that is full, only counts.
struct ReportWriter {
  char* out;
  std::size_t size;
  std::size_t length = 0;

  __attribute__((format(printf, 2, 3))) void write(const char* format, ...) {
    std::va_list args;
    va_start(args, format);
    char* at = out && length < size ? out + length : nullptr;
    int n = std::vsnprintf(at, at ? size - length : 0, format, args);
    va_end(args);
    if (n > 0) length += static_cast<std::size_t>(n);
  }
};

void render_report(ReportWriter* w) {
  w->write(
      "save-trace enabled=%d attempts=%lu recorded=%lu retained=%zu/%u overwritten=%lu refused-disabled=%lu "
      "refused-invalid=%lu truncated-labels=%lu\n",
      g_enabled ? 1 : 0, 0ul, 0ul, std::size_t{0}, kRing, 0ul, 0ul, 0ul, 0ul);
  for (const char* name : kPointNames) {
    w->write("point %s observed=%lu/%lu refused=%lu yes=%lu no=%lu unknown=%lu\n", name, 0ul, 0ul, 0ul, 0ul, 0ul,
             0ul);
  }
}

}  // namespace

bool save_trace_enabled() { return g_enabled; }

std::size_t save_trace_runtime_report(char* buffer, std::size_t size) {
  ReportWriter measure{nullptr, 0};
  render_report(&measure);
  if (!buffer || measure.length >= size) return 0;
  ReportWriter w{buffer, size};
  render_report(&w);
  return w.length;
}

}  // namespace tarn::save
