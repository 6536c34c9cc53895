// Just enough JSON for the tests to tell whether a line is one
// well-formed object.
#pragma once

#include <cctype>
#include <cstring>
#include <string>

namespace ziz::d3d8 {

// Checks JSON by recursive descent with one cursor, p, which each parser moves past what it
// accepts. After a failure p may stand beyond the terminator, so callers must stop at the first
// false and not read on.
struct Json {
  const char* p;
  void ws() {
    while (*p == ' ') ++p;
  }
  bool literal(const char* word) {
    std::size_t n = std::strlen(word);
    if (std::strncmp(p, word, n) != 0) return false;
    p += n;
    return true;
  }
  bool string() {
    if (*p++ != '"') return false;
    for (; *p && *p != '"'; ++p) {
      // Steps over the escaped character, so \" does not end the string; a backslash at the end of
      // the text fails.
      if (*p == '\\' && !*++p) return false;
    }
    return *p++ == '"';
  }
  bool number() {
    const char* start = p;
    if (*p == '-') ++p;
    // A minus is taken here just after an exponent letter. The closing digit test refuses "1." and
    // "1e".
    while (std::isdigit(static_cast<unsigned char>(*p)) || *p == '.' || *p == 'e' || *p == 'E' || *p == '+' ||
           (*p == '-' && (p[-1] == 'e' || p[-1] == 'E'))) {
      ++p;
    }
    return p > start && std::isdigit(static_cast<unsigned char>(p[-1]));
  }
  template <typename F>
  bool list(char open, char close, F item) {
    if (*p++ != open) return false;
    ws();
    if (*p == close) return ++p, true;
    for (;;) {
      if (!item()) return false;
      ws();
      if (*p == close) return ++p, true;
      if (*p++ != ',') return false;
      ws();
    }
  }
  bool value() {
    ws();
    switch (*p) {
      case '{': return object();
      case '[': return list('[', ']', [&] { return value(); });
      case '"': return string();
      case 't': return literal("true");
      case 'f': return literal("false");
      case 'n': return literal("null");
      default: return number();
    }
  }
  bool object() {
    return list('{', '}', [&] {
      if (!string()) return false;
      ws();
      return *p++ == ':' && value();
    });
  }
};

// The terminator must follow the object directly, so trailing spaces or a second object fail.
inline bool one_json_object(const std::string& line) {
  Json j{line.c_str()};
  return j.object() && *j.p == 0;
}

}  // namespace ziz::d3d8
