/*
 * Text helpers shared by loading, saving and naming the settings: lookup in tables of three words,
 * strict number parsing, bounded messages, and checks for blanks and control bytes. The parsers
 * write their result only on success, so a caller's default survives bad input.
 */
#include "settings_text.hpp"

#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace tarn::config::detail {

const char* table_name(const NameTable& table, std::uint32_t value) {
  // A negative enumerator becomes a very large unsigned value in the cast, so it also gets the
  // fallback.
  return value < 3 ? table.names[value] : table.other;
}

bool table_parse(const NameTable& table, const char* text, std::uint32_t* out) {
  if (!text) return false;
  for (std::uint32_t i = 0; i < 3; ++i) {
    if (std::strcmp(text, table.names[i]) == 0) {
      *out = i;
      return true;
    }
  }
  return false;
}

bool parse_decimal(const char* text, unsigned long min, unsigned long max, unsigned long* out) {
  // strtoul alone would take blanks, a sign and wrap "-1" around.
  if (!text || !std::isdigit(static_cast<unsigned char>(text[0]))) return false;
  errno = 0;
  char* end = nullptr;
  unsigned long value = std::strtoul(text, &end, 10);
  // On overflow strtoul returns the largest value, which the range test alone would accept if max
  // were that large.
  if (errno == ERANGE || *end != '\0' || value < min || value > max) return false;
  *out = value;
  return true;
}

void put_message(char* message, int size, const char* format, ...) {
  // A caller that wants no message may pass null or a size of 0.
  if (!message || size <= 0) return;
  va_list args;
  va_start(args, format);
  std::vsnprintf(message, static_cast<std::size_t>(size), format, args);
  va_end(args);
}

// Cuts the end in place and returns a pointer inside the same buffer: " a b " becomes "a b".
char* strip(char* text) {
  while (*text && std::isspace(static_cast<unsigned char>(*text))) ++text;
  std::size_t len = std::strlen(text);
  while (len > 0 && std::isspace(static_cast<unsigned char>(text[len - 1]))) text[--len] = '\0';
  return text;
}

bool is_stripped(const char* text) {
  std::size_t len = std::strlen(text);
  return len == 0 || (!std::isspace(static_cast<unsigned char>(text[0])) &&
                      !std::isspace(static_cast<unsigned char>(text[len - 1])));
}

bool has_control_byte(const char* text) {
  // Read as unsigned, so that bytes from 0x80 up, as in UTF-8 text, are not negative and taken for
  // control bytes.
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p) {
    if (*p < 0x20 || *p == 0x7F) return true;
  }
  return false;
}

}  // namespace tarn::config::detail
