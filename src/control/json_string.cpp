// JSON string literals: quotes and backslashes escaped, control bytes as
// \u00XX, everything else (UTF-8 included) copied; and the hand-written JSON
// texts of the state routes.
#include <cmath>
#include <cstdio>

#include "json_text.h"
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

namespace tarn::control {

JsonText& JsonText::key(const char* name) {
  text_ += '"';
  text_ += name;
  text_ += "\":";
  return *this;
}

JsonText& JsonText::str(std::string_view text) {
  // Six bytes an input byte at most, plus the quotes and NUL: never too
  // small.
  std::string bytes(text);
  std::string quoted(6 * bytes.size() + 3, '\0');
  tarn::native::json_string_format(quoted.data(), quoted.size(), bytes.c_str());
  text_ += quoted.c_str();
  text_ += ',';
  return *this;
}

JsonText& JsonText::integer(std::int64_t value) {
  text_ += std::to_string(value);
  text_ += ',';
  return *this;
}

JsonText& JsonText::boolean(bool value) {
  text_ += value ? "true," : "false,";
  return *this;
}

JsonText& JsonText::number(const char* format, double value) {
  if (!std::isfinite(value)) return null();
  char digits[64];
  std::snprintf(digits, sizeof digits, format, value);
  text_ += digits;
  text_ += ',';
  return *this;
}

JsonText& JsonText::null() {
  text_ += "null,";
  return *this;
}

JsonText& JsonText::open(char bracket) {
  text_ += bracket;
  return *this;
}

JsonText& JsonText::close(char bracket) {
  drop_comma();
  text_ += bracket;
  text_ += ',';
  return *this;
}

std::string JsonText::finish(const char* tail) {
  drop_comma();
  text_ += tail;
  return std::move(text_);
}

void JsonText::drop_comma() {
  if (!text_.empty() && text_.back() == ',') text_.pop_back();
}

}  // namespace tarn::control
