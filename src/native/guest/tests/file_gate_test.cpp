// The scene gate: open without the override, closed until a matching guest
// open with it, each case in a process of its own.
#include "tarn/native/file_gate.h"

#include <gtest/gtest.h>

#include <string>

#include "ziz_testing/child.hpp"

namespace {

using tarn::native::k32_file_gate_note_open;
using tarn::native::k32_file_gate_open;

struct GateCase {
  const char* name;
  const char* env;  // TARN_SHOT_AFTER_FILE=..., or the name alone to unset it
  const char* opened;
  int before, after;  // the gate's answer before and after the open
};

TEST(FileGate, OpensOnTheFirstMatchingGuestOpen) {
  const GateCase cases[] = {
      {"unset", "TARN_SHOT_AFTER_FILE", "ui\\MENUS\\Main.engb", 1, 1},
      {"empty", "TARN_SHOT_AFTER_FILE=", "ui\\MENUS\\Main.engb", 1, 1},
      {"case ignored", "TARN_SHOT_AFTER_FILE=main.engb", "ui\\MENUS\\Main.engb", 0, 1},
      {"separators as written", "TARN_SHOT_AFTER_FILE=menus/main", "ui\\MENUS\\Main.engb", 0, 0},
      {"no match", "TARN_SHOT_AFTER_FILE=level2", "ui\\MENUS\\Main.engb", 0, 0},
  };
  for (const GateCase& c : cases) {
    ziz::testing::ChildResult r = ziz::testing::run_child(
        [&c] {
          int before = k32_file_gate_open();
          k32_file_gate_note_open("data\\other.dat");
          k32_file_gate_note_open(nullptr);
          k32_file_gate_note_open(c.opened);
          k32_file_gate_note_open(c.opened);  // a second match says nothing more
          return before * 10 + k32_file_gate_open();
        },
        {c.env});
    EXPECT_EQ(r.exit_code, c.before * 10 + c.after) << c.name << "\n" << r.err;
    const std::string line = "the scene gate is now OPEN.";
    std::size_t first = r.err.find(line);
    EXPECT_EQ(first != std::string::npos, c.before == 0 && c.after == 1) << c.name << "\n" << r.err;
    if (first != std::string::npos) {
      EXPECT_NE(r.err.find("[FILE] TARN_SHOT_AFTER_FILE=\"main.engb\" matched \"ui\\MENUS\\Main.engb\""),
                std::string::npos)
          << r.err;
      EXPECT_EQ(r.err.find(line, first + 1), std::string::npos) << "logged once";
    }
  }
}

}  // namespace
