// Log texts as the Direct3D 8 tests compare them: a logged line keeps its
// text with any inner line ends turned into blanks and its prefix dropped.
#pragma once

#include <string>

#include "ziz_testing/log_capture.hpp"

namespace ziz::d3d8 {

// text as one captured line: its final line end dropped, inner ones blanks.
inline std::string as_line(std::string text) {
  if (!text.empty() && text.back() == '\n') text.pop_back();
  for (char &c : text) c = c == '\n' ? ' ' : c;
  return text;
}

inline bool logged(const ziz::testing::CaptureLog &log, const std::string &text) {
  return log.all().find(as_line(text)) != std::string::npos;
}

inline int occurrences(const ziz::testing::CaptureLog &log, const std::string &text) {
  int n = 0;
  std::string all = log.all(), line = as_line(text);
  for (std::size_t at = all.find(line); at != std::string::npos; at = all.find(line, at + 1)) ++n;
  return n;
}

// The captured lines without their time and channel, each ending in '\n'.
inline std::string texts(const ziz::testing::CaptureLog &log) {
  std::string out;
  for (const std::string &l : log.lines()) {
    std::size_t channel = l.find("] [tarn");
    std::size_t text = channel == std::string::npos ? std::string::npos : l.find("] ", channel + 2);
    out += (text == std::string::npos ? l : l.substr(text + 2)) + "\n";
  }
  return out;
}

}  // namespace ziz::d3d8
