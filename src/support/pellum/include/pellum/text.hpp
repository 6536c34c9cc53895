// Small text helpers shared by pellum's parsers.
#pragma once

#include <string>
#include <string_view>

namespace pellum::text {

// A copy with A to Z folded to lower case; every other byte unchanged.
inline std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  }
  return out;
}

}  // namespace pellum::text
