#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tarn/ui/prompt_quads.h"

namespace {

using tarn::native::keycap_label_art;
using tarn::native::keycap_run_length;

// "<" and ">" stand for the key-cap markers 0x9A and 0x9B.
std::vector<std::uint16_t> units(const std::string& text) {
  std::vector<std::uint16_t> u;
  for (char c : text) u.push_back(c == '<' ? 0x9A : c == '>' ? 0x9B : static_cast<unsigned char>(c));
  return u;
}

TEST(KeycapRuns, ARunIsOneTo31PrintableUnitsBetweenTheMarkers) {
  struct Case {
    const char* name;
    std::string text;
    std::uint32_t at, want;
  } cases[] = {
      {"a key name", "<Esc>", 0, 5},
      {"inside other text", "Press <F1> now", 6, 4},
      {"not at the opener", "<Esc>", 1, 0},
      {"an empty name", "<>", 0, 0},
      {"a space breaks the run", "<Left Shift>", 0, 0},
      {"no closer before the end", "<Esc", 0, 0},
      {"31 units", "<" + std::string(31, 'K') + ">", 0, 33},
      {"32 units", "<" + std::string(32, 'K') + ">", 0, 0},
  };
  for (const Case& c : cases) {
    std::vector<std::uint16_t> u = units(c.text);
    EXPECT_EQ(keycap_run_length(u.data(), static_cast<std::uint32_t>(u.size()), c.at), c.want) << c.name;
  }
  std::vector<std::uint16_t> u = units("<Esc>");
  EXPECT_EQ(keycap_run_length(u.data(), 4, 0), 0u) << "the closer past the end";
  EXPECT_EQ(keycap_run_length(nullptr, 5, 0), 0u);
  EXPECT_EQ(keycap_label_art(u.data() + 1, 3), nullptr) << "no key typeface in this build";
}

}  // namespace
