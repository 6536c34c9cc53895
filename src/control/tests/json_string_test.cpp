// JSON strings as the recorder and the control routes write them.
#include <gtest/gtest.h>

#include <string>

#include "tarn/control/control.h"

namespace {

using tarn::native::json_string_format;

// Runs json_string_format over pairs of text and buffer size, checking the return value each time
// and the written text only where a fit is expected.
TEST(JsonString, EscapesAndFits) {
  struct Case {
    const char* name;
    const char* text;
    // Has to hold both quotes and the terminating NUL: abc takes 3 + 2 + 1 = 6 bytes, so 6 fits
    // and 5 fails.
    std::size_t size;
    int ok;
    const char* out;
  } cases[] = {
      {"quote, backslash and tab", "\"\\\t", 64, 1, "\"\\\"\\\\\\u0009\""},
      {"null text is empty", nullptr, 3, 1, "\"\""},
      {"empty text in three bytes", "", 3, 1, "\"\""},
      {"any text in three bytes fails", "a", 3, 0, ""},
      {"exact fit", "abc", 6, 1, "\"abc\""},
      {"one short", "abc", 5, 0, ""},
      {"UTF-8 copied", "\xc3\xa9", 8, 1, "\"\xc3\xa9\""},
      {"escape that does not fit", "\x01", 8, 0, ""},
      {"escape that fits", "\x01", 9, 1, "\"\\u0001\""},
  };
  for (const Case& c : cases) {
    char out[64] = "junk";
    EXPECT_EQ(json_string_format(out, c.size, c.text), c.ok) << c.name;
    if (c.ok) {
      EXPECT_EQ(std::string(out), c.out) << c.name;
    }
  }
  // Empty text still takes three bytes, two quotes and the NUL, so two must be refused.
  char tiny[2];
  EXPECT_EQ(json_string_format(tiny, 2, ""), 0);
}

}  // namespace
