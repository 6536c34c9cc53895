// A JSON text written by hand, key by key, without blanks: every value is
// followed by a comma, and the comma before a closing brace or bracket is
// dropped.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tarn::control {

class JsonText {
 public:
  JsonText& key(const char* name);
  JsonText& str(std::string_view text);
  JsonText& integer(std::int64_t value);
  JsonText& boolean(bool value);
  // value in a printf format such as "%.1f"; null when it is not finite,
  // since nan and inf are not JSON.
  JsonText& number(const char* format, double value);
  JsonText& null();
  // '{' or '['.
  JsonText& open(char bracket);
  JsonText& close(char bracket);
  // The text without its last comma, then tail.
  std::string finish(const char* tail);

 private:
  void drop_comma();
  std::string text_;
};

}  // namespace tarn::control
