// Query arguments, bounded numbers, the token comparison and a port that
// cannot be opened.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "control_internal.h"
#include "tarn/control/control.h"
#include "ziz_testing/http_client.hpp"

namespace {

using tarn::native::bounded_number;
using tarn::native::control_query_arg;

// Checks the small helpers behind the control routes with tables of input and expected result,
// then the start of the server on a port already in use. The helpers are called directly, with no
// server running. The tables cover what happens to the output on failure as well as the return
// value, since callers pass in their own buffers and variables.
TEST(ControlQueryArg, FindsAndDecodes) {
  struct Case {
    const char* name;
    const char* query;
    const char* arg;
    std::size_t cap;
    int found;
    const char* value;
  } cases[] = {
      {"blank and plus", "name=A%20B&hold=0.5", "name", 32, 1, "A B"},
      {"second parameter", "name=A%20B&hold=0.5", "hold", 32, 1, "0.5"},
      {"prefix is no match", "xname=A", "name", 32, 0, ""},
      {"longer name is no match", "names=A", "name", 32, 0, ""},
      {"percent at the end kept", "v=100%", "v", 32, 1, "100%"},
      {"one digit kept", "v=%4", "v", 32, 1, "%4"},
      {"two digits decode", "v=%41", "v", 32, 1, "A"},
      {"escape across the separator kept", "v=%4&w=1", "v", 32, 1, "%4"},
      {"plus is a blank", "v=a+b", "v", 32, 1, "a b"},
      {"first match wins", "v=1&v=2", "v", 32, 1, "1"},
      {"empty value", "v=&w=2", "v", 32, 1, ""},
      {"cut to cap - 1", "v=abcdef", "v", 4, 1, "abc"},
      {"name alone", "v", "v", 32, 0, ""},
      {"cap 0", "v=1", "v", 0, 0, ""},
  };
  for (const Case& c : cases) {
    // The buffer holds 32 bytes, so no case may give a larger cap. A cap counts the closing NUL:
    // with 4, "abcdef" comes back as "abc" and still counts as found.
    char out[32] = "";
    EXPECT_EQ(control_query_arg(c.query, c.arg, out, c.cap), c.found) << c.name;
    if (c.found) {
      EXPECT_EQ(std::string(out), c.value) << c.name;
    }
  }
  char out[8];
  EXPECT_EQ(control_query_arg(nullptr, "v", out, sizeof out), 0);
}

TEST(ControlBoundedNumber, WholeIntegersInRange) {
  struct Case {
    const char* text;
    int ok;
    int value;
  } cases[] = {
      {"1", 1, 1}, {"4", 1, 4}, {" 3", 1, 3}, {"+2", 1, 2}, {"0", 0, 0}, {"5", 0, 0},
      {"2x", 0, 0}, {"", 0, 0},  {"-1", 0, 0}, {"99999999999999999999", 0, 0},
  };
  for (const Case& c : cases) {
    // -7 lies outside the range 1 to 4, so finding it afterwards shows that a refused text left
    // the output untouched.
    int out = -7;
    EXPECT_EQ(bounded_number(c.text, 1, 4, &out), c.ok) << c.text;
    EXPECT_EQ(out, c.ok ? c.value : -7) << c.text;
  }
}

TEST(ControlToken, ComparesWholeTokens) {
  struct Case {
    const char* name;
    const char* given;
    bool equal;
  } cases[] = {
      {"same", "00ff", true}, {"last byte", "00fe", false}, {"prefix", "00f", false},
      {"longer", "00ff0", false}, {"empty", "", false},
  };
  for (const Case& c : cases) EXPECT_EQ(tarn::native::control_token_equal(c.given, "00ff"), c.equal) << c.name;
  // Two empty strings are equal as text but must not pass as a token, so an empty token never
  // grants a match.
  EXPECT_FALSE(tarn::native::control_token_equal("", ""));
}

TEST(ControlStart, PortTakenEndsTheRunWithCode2) {
  int port = ziz::testing::free_loopback_port();
  int holder = ziz::testing::listen_loopback(port);
  ASSERT_GE(holder, 0);
  // The statement runs in a child process, so the exit does not end the test program. The holder
  // must keep listening until then, or the port would be free and the start would succeed.
  EXPECT_EXIT(tarn::native::control_start(port), ::testing::ExitedWithCode(2),
              "control: cannot listen on 127.0.0.1:" + std::to_string(port));
  close(holder);
}

}  // namespace
