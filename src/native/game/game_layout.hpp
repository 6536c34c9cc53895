// Places in the game that more than one reader or caller here uses:
// offsets from the image base of Brum2.exe, or inside a guest object.
#pragma once

#include <cstdint>

namespace tarn::native::game_layout {

// The front-end object's getter (image offset).
inline constexpr std::uint32_t kFrontEndObject = 0x1D8920;

// A menu's name, NUL-terminated within 64 bytes.
inline constexpr std::uint32_t kMenuName = 12, kMenuNameMax = 64;

// The popup manager's pointer (image offset).
inline constexpr std::uint32_t kPopupManager = 0x4B13EC;

// A popup: its page index (3 or more means page 0), pages, and the visible
// flag in bit 0 of a byte in the page.
inline constexpr std::uint32_t kPopupPage = 0x403C, kPopupPages = 3, kPopupPageSize = 0x1560;
inline constexpr std::uint32_t kPopupVisible = 0x1575;

// A menu item's flags byte and its hidden bit.
inline constexpr std::uint32_t kItemFlags = 84;
inline constexpr std::uint8_t kItemHidden = 0x04;

// The save manager: its mode (0 idle, 3 loading) and state.
inline constexpr std::uint32_t kSaveManagerMode = 212, kSaveManagerState = 216;
inline constexpr std::uint32_t kSaveManagerLoading = 3;

}  // namespace tarn::native::game_layout
