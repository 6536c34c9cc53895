/*
 * Formats a failure reason with vsnprintf, which cuts it to errlen bytes including the terminating
 * zero.
 */
#include "code/error_text.h"

#include <cstdarg>
#include <cstdio>

namespace vexmill::code {

void write_error(char* err, int errlen, const char* format, ...) {
  if (!err || errlen < 1) return;
  va_list args;
  va_start(args, format);
  std::vsnprintf(err, static_cast<size_t>(errlen), format, args);
  va_end(args);
}

}  // namespace vexmill::code
