// Captured log lines as golden text: each line without its time stamp and
// its "[channel] " tag.
#pragma once

#include <string>

#include "ziz_testing/log_capture.hpp"

namespace ziz::host {

inline std::string untagged(const ziz::testing::CaptureLog& log) {
  std::string out;
  for (const std::string& l : log.lines()) {
    std::string line = l;
    for (int tags = 0; tags < 2 && !line.empty() && line[0] == '[' && line.find("] ") != std::string::npos; ++tags) {
      line = line.substr(line.find("] ") + 2);
    }
    out += line + "\n";
  }
  return out;
}

}  // namespace ziz::host
