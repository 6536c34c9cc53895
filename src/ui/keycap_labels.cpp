// Key-cap runs in guest prompt text and the lettering of key names into the
// label sheet. The run rule is complete; lettering needs the overlay's key
// typeface, which this build does not load, so no name is lettered.
#include "tarn/ui/prompt_quads.h"

namespace tarn::native {

namespace {
constexpr std::uint16_t kOpen = 0x9A, kClose = 0x9B;
constexpr std::uint32_t kLongestName = 31;
const tarn_keycap_art* (*g_art_for_test)(const std::uint16_t*, std::uint32_t) = nullptr;
}  // namespace

std::uint32_t keycap_run_length(const std::uint16_t* text, std::uint32_t end, std::uint32_t i) {
  if (!text || i >= end || text[i] != kOpen) return 0;
  std::uint32_t j = i + 1;
  while (j < end && j - i - 1 < kLongestName && text[j] >= 0x21 && text[j] <= 0x7E) ++j;
  std::uint32_t name = j - i - 1;
  if (name == 0 || j >= end || text[j] != kClose) return 0;
  return name + 2;
}

const tarn_keycap_art* keycap_label_art(const std::uint16_t* name, std::uint32_t length) {
  if (!name || length == 0 || length > kLongestName) return nullptr;
  return g_art_for_test ? g_art_for_test(name, length) : nullptr;
}

void keycap_label_art_set_for_test(const tarn_keycap_art* (*art)(const std::uint16_t*, std::uint32_t)) {
  g_art_for_test = art;
}

}  // namespace tarn::native
