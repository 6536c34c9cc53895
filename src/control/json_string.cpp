// JSON string literals: quotes and backslashes escaped, control bytes as
// \u00XX, everything else (UTF-8 included) copied.
#include <cstdio>

#include "tarn/control/control.h"

namespace tarn::native {

int json_string_format(char* out, std::size_t size, const char* text) {
  if (!out || size < 3) return 0;
  std::size_t at = 0;
  // Writes n bytes when they still leave room for the closing quote and NUL.
  auto put = [&](const char* bytes, std::size_t n) {
    if (at + n + 2 > size) return false;
    for (std::size_t i = 0; i < n; ++i) out[at++] = bytes[i];
    return true;
  };
  out[at++] = '"';
  for (const char* p = text ? text : ""; *p; ++p) {
    auto c = static_cast<unsigned char>(*p);
    char esc[8];
    bool ok;
    if (c >= 0x01 && c <= 0x1F) {
      std::snprintf(esc, sizeof esc, "\\u%04x", c);
      ok = put(esc, 6);
    } else if (c == '"' || c == '\\') {
      esc[0] = '\\';
      esc[1] = static_cast<char>(c);
      ok = put(esc, 2);
    } else {
      ok = put(p, 1);
    }
    if (!ok) {
      out[0] = 0;
      return 0;
    }
  }
  out[at++] = '"';
  out[at] = 0;
  return 1;
}

}  // namespace tarn::native
