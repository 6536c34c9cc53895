// Text appended into a caller's fixed buffer, as the probe reports write
// it: output stops at the buffer's end and the length stays below its size.
#pragma once

#include <cstdarg>
#include <cstddef>

#include "tarn/control/control.h"

namespace tarn::native {

struct BoundedText {
  char* buffer;
  std::size_t size;
  std::size_t length = 0;
  BoundedText(char* b, std::size_t s) : buffer(b), size(s) {
    if (buffer && size) buffer[0] = 0;
  }
  void add(const char* format, ...) __attribute__((format(printf, 2, 3))) {
    va_list args;
    va_start(args, format);
    text_vput(buffer, size, &length, format, args);
    va_end(args);
  }
};

}  // namespace tarn::native
