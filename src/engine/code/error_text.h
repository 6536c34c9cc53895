// One-line failure reasons written into a caller's buffer.
#pragma once

namespace vexmill::code {

// Formats into err (nothing when err is NULL or errlen < 1); longer text is cut.
void write_error(char* err, int errlen, const char* format, ...) __attribute__((format(printf, 3, 4)));

}  // namespace vexmill::code
