// Text appended into a caller's fixed buffer, as the probe reports write
// it: output stops at the buffer's end and the length stays below its size.
#pragma once

#include <algorithm>
#include <cstdarg>
#include <cstddef>
#include <cstdio>

namespace tarn::native {

struct BoundedText {
  char* buffer;
  std::size_t size;
  std::size_t length = 0;
  BoundedText(char* b, std::size_t s) : buffer(b), size(s) {
    if (buffer && size) buffer[0] = 0;
  }
  void add(const char* format, ...) __attribute__((format(printf, 2, 3))) {
    if (!buffer || size == 0 || length + 1 >= size) return;
    va_list args;
    va_start(args, format);
    int n = std::vsnprintf(buffer + length, size - length, format, args);
    va_end(args);
    if (n > 0) length = std::min(size - 1, length + static_cast<std::size_t>(n));
  }
};

}  // namespace tarn::native
