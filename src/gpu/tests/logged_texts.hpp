// The lines a child process wrote, log lines without their time and
// channel.
#pragma once

#include <string>
#include <vector>

namespace tarn::gpu::testing {

inline std::vector<std::string> logged_texts(const std::string& err) {
  std::vector<std::string> out;
  for (std::size_t at = 0, end; (end = err.find('\n', at)) != std::string::npos; at = end + 1) {
    std::string line = err.substr(at, end - at);
    std::size_t channel = line.find("] [tarn");
    if (line.rfind("[", 0) == 0 && channel != std::string::npos) {
      std::size_t text = line.find("] ", channel + 2);
      if (text != std::string::npos) line = line.substr(text + 2);
    }
    out.push_back(line);
  }
  return out;
}

}  // namespace tarn::gpu::testing
