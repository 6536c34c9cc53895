// The game's conversation object as the skip's dialogue, the conversation
// port and the script trace read it: where the singleton lives, its
// fields, and the game functions more than one of them calls.
#pragma once

#include <cstdint>

namespace tarn::native::conversation {

// Brum2.exe addresses at its preferred base.
inline constexpr std::uint32_t kSingletonVa = 0x00717AAC;  // u32: the conversation object
inline constexpr std::uint32_t kNoVoiceVa = 0x0069D05C;    // u32: the handle that means silence
inline constexpr std::uint32_t kSoundSystemVa = 0x00592480;
inline constexpr std::uint32_t kLineLookupVa = 0x004573F0;  // thiscall (line id): the line record
inline constexpr std::uint32_t kPresentResponseVa = 0x00458700;
inline constexpr std::uint32_t kStartLineVa = 0x0045A170;

// The sound system's methods.
inline constexpr std::uint32_t kVoicePlayingSlot = 24, kVoiceStopSlot = 29;
// The conversation's methods.
inline constexpr std::uint32_t kAdvanceSlot = 6, kVisibleSlot = 8;

// Fields of the conversation object.
inline constexpr std::uint32_t kNameTableAt = 0x4, kNameArgumentAt = 0x8, kLineNameAt = 0x4B0, kLineIdAt = 0x4BC;
inline constexpr std::uint32_t kResponsesAt = 0x4C0, kResponseCountAt = 0x4E0;
inline constexpr std::uint32_t kFlagsAt = 0x21B24, kSelectedAt = 0x21B26, kSelectableAt = 0x21B28;
inline constexpr std::uint32_t kStepAt = 0x21B2A, kSpeakerAt = 0x21B30, kListenerAt = 0x21B34;
inline constexpr std::uint32_t kPanelsAt = 0x21B38;  // two panel pointers
inline constexpr std::uint32_t kSeenLinesAt = 0x21B48, kSeenLineWords = 5;
inline constexpr std::uint32_t kDebounceAt = 0x21B5C, kVoiceAt = 0x21B80;
inline constexpr std::uint32_t kPendingAt = 0x239A0, kVoiceFlagsAt = 0x239A4, kAnchorAt = 0x239B0;
inline constexpr std::uint32_t kLineTimeAt = 0x239BC, kEligibleAt = 0x239C0;
inline constexpr std::uint32_t kMaxResponses = 8, kUnavailable = 0xFFFFFFFF;

// Bits of the flags byte.
inline constexpr std::uint8_t kSpeaking = 1, kVisible = 2, kSecond = 4, kEnding = 8, kEnabled = 16;

}  // namespace tarn::native::conversation
