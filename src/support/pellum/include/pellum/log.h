/* Flat printf-style logging entry points of pellum. */
#pragma once

#include <cstdarg>

enum PellumLogLevel : int {
  PELLUM_LOG_DEBUG = 0,
  PELLUM_LOG_INFO = 1,
  PELLUM_LOG_WARN = 2,
  PELLUM_LOG_ERROR = 3,
};

extern "C" {
/* Level 2 is warn, 3 error, 0 debug (only when the channel is enabled);
 * every other value is info. A null channel is the empty name. */
void pellum_log(PellumLogLevel level, const char* channel, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
void pellum_log_v(PellumLogLevel level, const char* channel, const char* format, va_list args)
    __attribute__((format(printf, 3, 0)));
void pellum_log_debug(const char* channel, const char* format, ...) __attribute__((format(printf, 2, 3)));
void pellum_log_info(const char* channel, const char* format, ...) __attribute__((format(printf, 2, 3)));
void pellum_log_warn(const char* channel, const char* format, ...) __attribute__((format(printf, 2, 3)));
void pellum_log_error(const char* channel, const char* format, ...) __attribute__((format(printf, 2, 3)));
}
