// printf-style entry points over pellum::log.
#include <cstdio>
#include <memory>

#include "pellum/log.h"
#include "pellum/log.hpp"

namespace {

// Switches on the plain integer so that values outside the enumeration, such as 7, reach the
// default and become info.
pellum::Level map_level(PellumLogLevel level) {
  switch (static_cast<int>(level)) {
    case 0: return pellum::Level::debug;
    case 2: return pellum::Level::warn;
    case 3: return pellum::Level::error;
    default: return pellum::Level::info;
  }
}

// Formats on the stack; only texts longer than the buffer touch the heap.
__attribute__((format(printf, 3, 0))) void emit_log(pellum::Level level, const char* channel,
                                                    const char* format, va_list args) {
  std::string_view chan = channel ? channel : "";
  char buf[512] = {};
  // The first vsnprintf consumes args, so a second pass over a long text needs its own copy, ended
  // on each way out.
  va_list again;
  va_copy(again, args);
  int n = std::vsnprintf(buf, sizeof buf, format, args);
  // A formatting error drops the message.
  if (n < 0) {
    va_end(again);
    return;
  }
  // n excludes the terminator: 511 characters still fit in buf, while 512 would be cut and take
  // the heap path.
  if (static_cast<std::size_t>(n) < sizeof buf) {
    va_end(again);
    pellum::log(level, chan, std::string_view(buf, static_cast<std::size_t>(n)));
    return;
  }
  std::unique_ptr<char[]> big(new char[static_cast<std::size_t>(n) + 1]);
  std::vsnprintf(big.get(), static_cast<std::size_t>(n) + 1, format, again);
  va_end(again);
  pellum::log(level, chan, std::string_view(big.get(), static_cast<std::size_t>(n)));
}

}  // namespace

extern "C" {

void pellum_log_v(PellumLogLevel level, const char* channel, const char* format, va_list args) {
  pellum::Level lv = map_level(level);
  // Checked before formatting, so a disabled debug message costs only the channel lookup.
  if (lv == pellum::Level::debug && !pellum::channel_on(channel ? channel : "")) return;
  emit_log(lv, channel, format, args);
}

void pellum_log(PellumLogLevel level, const char* channel, const char* format, ...) {
  va_list args;
  va_start(args, format);
  pellum_log_v(level, channel, format, args);
  va_end(args);
}

// Tests the channel before touching the arguments and then calls emit_log directly, which avoids
// the second lookup pellum_log_v would make.
void pellum_log_debug(const char* channel, const char* format, ...) {
  if (!pellum::channel_on(channel ? channel : "")) return;
  va_list args;
  va_start(args, format);
  emit_log(pellum::Level::debug, channel, format, args);
  va_end(args);
}

// Defines the entry points for levels that no channel switch applies to, hence no channel_on test.
// Each needs its own body because variadic arguments can only be passed on as a va_list.
#define PELLUM_LEVEL_ENTRY(fn, level)                     \
  void fn(const char* channel, const char* format, ...) { \
    va_list args;                                         \
    va_start(args, format);                               \
    emit_log(level, channel, format, args);               \
    va_end(args);                                         \
  }

PELLUM_LEVEL_ENTRY(pellum_log_info, pellum::Level::info)
PELLUM_LEVEL_ENTRY(pellum_log_warn, pellum::Level::warn)
PELLUM_LEVEL_ENTRY(pellum_log_error, pellum::Level::error)

}  // extern "C"
