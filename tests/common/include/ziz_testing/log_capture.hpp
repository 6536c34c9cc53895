// Log lines collected while a test runs.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "pellum/log.hpp"

namespace ziz::testing {

// Takes every composed log line while alive, instead of the stream output.
class CaptureLog {
 public:
  CaptureLog() {
    pellum::set_sink([this](pellum::Level, std::string_view line) { lines_.emplace_back(line); });
  }
  ~CaptureLog() { pellum::set_sink(nullptr); }
  CaptureLog(const CaptureLog&) = delete;
  CaptureLog& operator=(const CaptureLog&) = delete;

  const std::vector<std::string>& lines() const { return lines_; }
  std::string all() const {
    std::string s;
    for (const std::string& l : lines_) s += l + "\n";
    return s;
  }
  // all() without each line's leading "[time] " stamp, for golden text.
  std::string text() const {
    std::string s;
    for (const std::string& l : lines_) {
      std::size_t from = l.size() > 1 && l[0] == '[' && l.find("Z] ") != std::string::npos ? l.find("Z] ") + 3 : 0;
      s += l.substr(from) + "\n";
    }
    return s;
  }
  void clear() { lines_.clear(); }

 private:
  std::vector<std::string> lines_;
};

}  // namespace ziz::testing
