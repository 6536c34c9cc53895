// A recording stand-in for the synthetic pad the touch publisher presses:
// every call as one line ("set a 1.00 -1", "release b", "release_now x"),
// "prepare" for the pad's preparation before a publish; a pad that takes
// every call silently; and the touch runtime with what feeds it reset.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "tarn/native/revive_prompt.h"
#include "tarn/native/touch_controls.h"
#include "tarn/native/touch_runtime.h"

namespace ziz::touch {

inline std::vector<std::string> g_calls;
inline bool g_refuse = false;

inline const tarn::input::PadCalls kRecorder = {
    [] { g_calls.push_back("prepare"); },
    [](const char* name, char* msg, std::uint32_t size, double value, double hold) {
      char line[96];
      std::snprintf(line, sizeof line, "set %s %.2f %.0f", name, value, hold);
      g_calls.push_back(line);
      std::snprintf(msg, size, "%s", g_refuse ? "refused" : "ok");
      return g_refuse ? 0 : 1;
    },
    [](const char* name) {
      g_calls.push_back(std::string("release ") + name);
      return g_refuse ? 0 : 1;
    },
    [](const char* name) {
      g_calls.push_back(std::string("release_now ") + name);
      return g_refuse ? 0 : 1;
    },
    [] { return std::uint64_t{0}; },
    [] { return std::uint64_t{0}; },
};

inline const tarn::input::PadCalls kNoPad = {
    [] {},
    [](const char*, char* msg, std::uint32_t size, double, double) {
      if (size) msg[0] = 0;
      return 1;
    },
    [](const char*) { return 1; },
    [](const char*) { return 1; },
    [] { return std::uint64_t{0}; },
    [] { return std::uint64_t{0}; },
};

// A fresh touch runtime on those pad calls, with no census, source, touch
// pad, HUD draw, skip offer or revive prompt behind it and nothing recorded.
inline void reset_touch(const tarn::input::PadCalls* calls) {
  using namespace tarn::input;
  touch_census_reset();
  touch_source_reset();
  touch_pad::reset_for_test();
  tarn_gameplay_control_reset();
  tarn_cutscene_skip_reset();
  revive_prompt().reset();
  touch_runtime_reset_for_test(calls);
  g_calls.clear();
}

// The recorded calls since the last take, "prepare" left out.
inline std::vector<std::string> take_calls() {
  std::vector<std::string> out;
  for (const std::string& c : g_calls) {
    if (c != "prepare") out.push_back(c);
  }
  g_calls.clear();
  return out;
}

}  // namespace ziz::touch
