// The exact save load: drives the game's save manager into its loading
// state for one of its slots and, when the manager opens that slot's file,
// hands it the leaf the host chose instead (the newest save for Continue,
// an autosave from the load page). The host never opens the file itself:
// the game's header reader and loader do. Guest thread only.
#pragma once

#include <cstdint>

#include "vexmill/cpu.h"

namespace tarn::native {

enum class ExactSaveLoadOwner : std::uint32_t { none = 0, continue_load = 1, load_page = 2 };

inline constexpr std::uint32_t kSaveHeaderBytes = 168;
inline constexpr unsigned kSaveManagerSlots = 10;

// The game's header reader on leaf into 168 bytes at destination (zeroed
// first); false for a null CPU, image base 0, a leaf not 1 to 15 bytes long,
// while a load is pending, or when the game's reader fails.
bool exact_save_load_read_header(const VexmCpu* cpu, std::uint32_t image_base, const char* leaf,
                                 std::uint32_t destination);
// Starts the load of leaf through slot (0..9): Continue needs the manager
// idle and sets its loading mode, the load page finds it loading. Every
// refusal leaves the manager as it was. completion (may be null) hears
// whether the game's loader read the file.
bool exact_save_load_start(const VexmCpu* cpu, std::uint32_t image_base, const char* leaf, std::uint32_t slot,
                           ExactSaveLoadOwner owner, void (*completion)(bool loaded));
// A pending load the game will not open any more (the main menu showed, a
// load page was built, the manager went idle): dropped with completion
// false, so it cannot replace the next save the player picks.
void exact_save_load_drop();
bool exact_save_load_pending();

// Tests: no pending load.
void exact_save_load_reset_for_test();

}  // namespace tarn::native
