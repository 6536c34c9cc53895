// Text forms of runtime-variable values.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "cvar_internal.hpp"
#include "pellum/cvar.hpp"

namespace pellum::cvar::detail {

// Words count in either case, so "YES" is true, and empty text is false. Other text, such as "2",
// is refused and leaves out untouched, as in the numeric forms below.
bool parse(std::string_view text, bool& out) {
  std::string t(trim(text));
  for (char& c : t) {
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  }
  if (t == "1" || t == "true" || t == "yes" || t == "on") {
    out = true;
    return true;
  }
  if (t.empty() || t == "0" || t == "false" || t == "no" || t == "off") {
    out = false;
    return true;
  }
  return false;
}

bool parse(std::string_view text, long& out) {
  std::string t(trim(text));
  if (t.empty()) return false;
  char* end = nullptr;
  // Base 0 reads "0x1F" as 31 and "010" as 8.
  long v = std::strtol(t.c_str(), &end, 0);
  // The number must use up the whole text, so "12abc" is refused.
  if (end != t.c_str() + t.size()) return false;
  out = v;
  return true;
}

bool parse(std::string_view text, double& out) {
  std::string t(trim(text));
  if (t.empty()) return false;
  char* end = nullptr;
  double v = std::strtod(t.c_str(), &end);
  if (end != t.c_str() + t.size()) return false;
  out = v;
  return true;
}

// Any text is a valid string, so this form cannot fail.
bool parse(std::string_view text, std::string& out) {
  out.assign(trim(text));
  return true;
}

std::string format(bool value) { return value ? "true" : "false"; }

std::string format(long value) { return std::to_string(value); }

std::string format(double value) {
  // %f writes the largest double with 309 digits before the point and six after, which fits.
  char buf[512];
  std::snprintf(buf, sizeof buf, "%f", value);
  std::string s(buf);
  std::size_t dot = s.find('.');
  // 0.5 goes from "0.500000" to "0.5", and 2 from "2.000000" through "2." to "2". Without a point,
  // trailing zeros belong to the number and stay.
  if (dot != std::string::npos) {
    while (s.back() == '0') s.pop_back();
    if (s.back() == '.') s.pop_back();
  }
  return s;
}

std::string format(const std::string& value) { return value; }

// The view need not end in a null byte, hence the explicit length.
void report_parse_failure(const std::string& name, std::string_view text) {
  std::fprintf(stderr, "pellum::cvar: '%.*s' is not a valid value for '%s'; keeping the previous one\n",
               int(text.size()), text.data(), name.c_str());
}

}  // namespace pellum::cvar::detail
