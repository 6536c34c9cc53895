// The host's own log front end: one flattened line on channel "tarn".
#pragma once

#include <cstdarg>

#include "pellum/log.h"

extern "C" {
void tarn_log_error(const char* format, ...) __attribute__((format(printf, 1, 2)));
void tarn_log_info(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Logs the line at error level and stops the process (SIGABRT).
[[noreturn]] void tarn_log_fatal(const char* format, ...) __attribute__((format(printf, 1, 2)));
void tarn_log_message(PellumLogLevel level, const char* format, va_list args)
    __attribute__((format(printf, 2, 0)));
}
