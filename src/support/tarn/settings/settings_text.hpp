// Small text helpers shared by the settings files: decimal values, the
// enumeration name tables and the caller's message buffer.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tarn::config::detail {

// The words of a three-valued enumeration, by value.
struct NameTable {
  const char* names[3];
  const char* other;  // for any value above 2
};

const char* table_name(const NameTable& table, std::uint32_t value);
// Exact (case-sensitive) match of one of the three names.
bool table_parse(const NameTable& table, const char* text, std::uint32_t* out);

// The public parsers' contract: 1 and *out (when out is not null) for a
// name, else 0 with *out untouched.
template <typename Enum>
int table_parse_into(const NameTable& table, const char* text, Enum* out) {
  std::uint32_t v;
  if (!table_parse(table, text, &v)) return 0;
  if (out) *out = static_cast<Enum>(v);
  return 1;
}

// Plain decimal digits only, no sign or blanks, within [min, max].
bool parse_decimal(const char* text, unsigned long min, unsigned long max, unsigned long* out);

// Writes one formatted line into message when it is not null.
void put_message(char* message, int size, const char* format, ...) __attribute__((format(printf, 3, 4)));

// Trims isspace characters from both ends in place; returns the new start.
char* strip(char* text);
// Whether text has no isspace character at either end.
bool is_stripped(const char* text);
// Whether text holds a control byte (below 0x20, or DEL).
bool has_control_byte(const char* text);

}  // namespace tarn::config::detail
