// The random part of the session's directory and file names, and the seam
// its tests draw their own names through.
#pragma once

#include <string>

namespace setup_ui::detail {

// The 31 letters and digits a name is drawn from: no i, l, o, 0 or 1.
inline constexpr char kAlphabet[] = "abcdefghjkmnpqrstuvwxyz23456789";
inline constexpr int kSuffixLength = 8;

// Eight characters drawn uniformly from kAlphabet by a freshly seeded
// generator.
std::string random_suffix();

using SuffixSource = std::string (*)();
// What staging names are drawn with; random_suffix unless a test set it.
SuffixSource& suffix_source();

}  // namespace setup_ui::detail
