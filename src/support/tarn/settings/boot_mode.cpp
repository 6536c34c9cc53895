/*
 * Converts boot modes to names and labels, and names back to modes, through two tables.
 */
#include "tarn/config/boot_mode.h"

#include "settings_text.hpp"

namespace tarn::config {
namespace {

// Entries are found by enum value, so their order must follow BootMode: menu is 1 and stands
// second, here and in kLabels.
constexpr detail::NameTable kNames = {{"normal", "menu", "continue"}, "invalid"};
constexpr detail::NameTable kLabels = {{"Boot normally", "Boot to menu", "Boot to continue"}, "Invalid boot mode"};

}  // namespace

const char* boot_mode_name(BootMode mode) { return detail::table_name(kNames, static_cast<std::uint32_t>(mode)); }

const char* boot_mode_label(BootMode mode) { return detail::table_name(kLabels, static_cast<std::uint32_t>(mode)); }

int boot_mode_parse(const char* text, BootMode* out) { return detail::table_parse_into(kNames, text, out); }

}  // namespace tarn::config
