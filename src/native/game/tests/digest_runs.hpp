// What the whole runs of the digest installations share: counting a part's
// occurrences in a run's log, and the line a run must log, the oracle's own
// "<name> digest %08x over %u calls" as the host logs a guest line.
#pragma once

#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "ziz_testing/child.hpp"

namespace ziz::host {

inline std::size_t count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// Empty (with a failure) when the oracle does not print its digest.
inline std::string oracle_digest_line(const char* oracle, const std::string& name) {
  ziz::testing::ChildResult r = ziz::testing::run_program({oracle});
  std::smatch m;
  if (r.exit_code != 0 || !std::regex_search(r.out, m, std::regex("^" + name + " digest [0-9a-f]{8} over [0-9]+ calls\n"))) {
    ADD_FAILURE() << oracle << " printed no digest:\n" << r.out << r.err;
    return {};
  }
  return "[guest] " + m.str().substr(0, m.str().size() - 1);
}

}  // namespace ziz::host
