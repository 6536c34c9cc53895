/*
 * Formats a printf-style message into one heap buffer, flattens it to a single line and hands it
 * to the pellum logger. The variadic functions all go through tarn_log_message, which marks the
 * thread as busy for its whole duration.
 */
#include "tarn/log.h"

#include "diagnostics_internal.hpp"

#include <cstdio>
#include <cstdlib>

namespace {

// Lets a signal handler see that this thread is in the middle of a line.
thread_local bool t_in_front_end = false;

// A flag and not a counter: an inner scope would clear it for the outer one, so scopes must not
// nest. The destructor covers the early returns too.
struct InFrontEnd {
  InFrontEnd() { t_in_front_end = true; }
  ~InFrontEnd() { t_in_front_end = false; }
};

}  // namespace

bool tarn::diagnostics::detail::in_log_front_end() { return t_in_front_end; }

// Works in place and returns the new length without writing a terminator: "a\nb\n" of length 4
// becomes "a b" and 3.
std::size_t tarn::diagnostics::detail::flatten_line(char* text, std::size_t len) {
  for (std::size_t i = 0; i < len; ++i) {
    if (text[i] == '\r' || text[i] == '\n') text[i] = ' ';
  }
  while (len > 0 && text[len - 1] == ' ') --len;
  return len;
}

extern "C" void tarn_log_message(PellumLogLevel level, const char* format, va_list args) {
  InFrontEnd busy;
  va_list measure;
  // The measuring pass uses up its argument list, so it gets a copy and args stays fresh for the
  // real one.
  va_copy(measure, args);
  int n = std::vsnprintf(nullptr, 0, format, measure);
  va_end(measure);
  if (n < 0) {
    pellum_log_error("tarn", "diagnostic formatting failed");
    return;
  }
  std::size_t size = static_cast<std::size_t>(n) + 1;
  char* text = static_cast<char*>(std::malloc(size));
  if (!text) {
    pellum_log_error("tarn", "diagnostic allocation failed (%d bytes)", n + 1);
    return;
  }
  std::vsnprintf(text, size, format, args);
  // Multi-line messages become one line; trailing blanks go.
  text[tarn::diagnostics::detail::flatten_line(text, static_cast<std::size_t>(n))] = '\0';
  // Passed as an argument, so a percent sign in the text is not read as a format.
  pellum_log(level, "tarn", "%s", text);
  std::free(text);
}

extern "C" void tarn_log_error(const char* format, ...) {
  va_list args;
  va_start(args, format);
  tarn_log_message(PELLUM_LOG_ERROR, format, args);
  va_end(args);
}

extern "C" void tarn_log_fatal(const char* format, ...) {
  va_list args;
  va_start(args, format);
  tarn_log_message(PELLUM_LOG_ERROR, format, args);
  va_end(args);
  std::abort();
}

extern "C" void tarn_log_info(const char* format, ...) {
  va_list args;
  va_start(args, format);
  tarn_log_message(PELLUM_LOG_INFO, format, args);
  va_end(args);
}
