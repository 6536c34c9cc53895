// The installation check and the preparation of a ZIP installation: whether
// a path names a complete PC installation of the game, and the unpacking of
// a ZIP of one into a destination that only ever holds a whole, checked
// installation. Every function answers 1 or 0 and puts a failure into the
// caller's buffer as one sentence, cut to fit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

// The content files that must lie below the executable's directory, '/'
// between components, in the order they are checked.
#define TARN_INSTALL_CONTENT(X)                                    \
  X("build.ini")                                                   \
  X("brum.ini")                                                    \
  X("Actors/0000.OZB")                                             \
  X("Conversations/1_deadzone2_0040.XMLB")                         \
  X("Data/common_ents.XMLB")                                       \
  X("Dialogs/standard_ok.XMLB")                                    \
  X("HUD/hud_head_0000.OZB")                                       \
  X("Maps/Act0/tutorial/tutorial1.OZB")                            \
  X("Movies/cine01.XMLB")                                          \
  X("Packages/generated/characters/vorrim_0101.PKGB")              \
  X("Scripts/act0/tutorial/tutorial1/1stspscr_set_invisible_f.PY") \
  X("Sounds/badaudio.wav")                                         \
  X("Textures/alphagrit.OZB")                                      \
  X("UI/fonts/fonts.XMLB")

inline constexpr int kInstallRequiredImages = 20;
inline constexpr int kInstallRequiredContent = 14;
// The file names beside the executable (the guest modules, in the module
// table's order) and the content paths, as the sentences name them.
extern const char* const tarn_install_required_images[kInstallRequiredImages];
extern const char* const tarn_install_required_content[kInstallRequiredContent];

namespace tarn::native {

// 1 when path names Brum2.exe of a complete installation. With a buffer
// (error non-null, error_size nonzero) error is cleared first and receives
// the reason on failure; without one the check runs silently. Only reads.
int install_validate_executable(const char* path, char* error, unsigned error_size);
// 1 when the file is a PE32 image for i386; the same buffer rule.
int pe32_validate_file(const char* path, char* error, unsigned error_size);
// Seeks to offset from the start and reads exactly length bytes; 1 when both
// succeed.
int read_at(std::FILE* file, long offset, void* buffer, std::size_t length);

// Expanded bytes written so far of the total the archive declares.
using InstallProgress = void (*)(std::uint64_t done, std::uint64_t total, void* user);

// Unpacks zip into "brum2-install" of the configuration directory (made when
// missing) through install_archive_prepare_to.
int install_archive_prepare(const char* zip, char* exe_out, unsigned exe_size, char* error, unsigned error_size,
                            InstallProgress progress = nullptr, void* user = nullptr);
// Unpacks zip beside destination, checks the executable it holds and swaps
// the result in for destination by renames, keeping the previous one until
// the new one is in place; repairs an interrupted swap first. 1 with the
// published executable's path in exe_out. 0 without writing anything when
// zip or destination is null or empty, or a buffer is null or of size 1 or
// less.
int install_archive_prepare_to(const char* zip, const char* destination, char* exe_out, unsigned exe_size,
                               char* error, unsigned error_size, InstallProgress progress = nullptr,
                               void* user = nullptr);
// Unpacks zip straight into destination, which must not exist, with no swap;
// a tree whose executable fails the check is removed again.
int install_archive_extract_unpublished(const char* zip, const char* destination, char* exe_out, unsigned exe_size,
                                        char* error, unsigned error_size, InstallProgress progress, void* user);

// The picker: the remembered installation, the system's open-file dialog
// and the resolution of a pick into an installation directory.

// 1 and the directory in out when install-path.txt of the configuration
// directory (made when missing) names one whose Brum2.exe passes the check
// and that fits out; else 0.
int install_picker_saved_directory(char* out, unsigned size);
// Writes directory and a line feed as install-path.txt, through a sibling
// temporary file and a rename; null does nothing.
void install_picker_remember_directory(const char* directory);
// Shows the open-file dialog and waits for it: 1 and the path in out, 0
// cancelled, -1 the dialog failed, out is null or the path does not fit.
int install_picker_browse(char* out, unsigned size);
// Turns a pick (Brum2.exe, a folder holding exactly one, or a ZIP, which is
// unpacked into zip_destination, null: brum2-install of the configuration
// directory) into the installation directory. 1 with it in out_directory;
// 0 with a sentence in error. Nothing happens when a buffer is null or of
// size 1 or less.
int install_picker_resolve_selection(const char* selection, const char* zip_destination, char* out_directory,
                                     unsigned out_size, char* error, unsigned error_size);
// The same for its side effects and verdict only.
int install_picker_prepare_selection(const char* selection, const char* zip_destination, char* error,
                                     unsigned error_size);
// 1 and the directory of executable when it is a regular file named
// Brum2.exe (any case), not directly in the root directory, that passes the
// check and whose directory fits out.
int install_picker_directory_from_executable(const char* executable, char* out_directory, unsigned size);
// What a ZIP pick reports its unpacking to until the next call (null: nothing).
void install_picker_set_progress(InstallProgress progress, void* user);

// Start-up's installation step, before the guest memory exists: with no
// installation given (positional or GAME_PC_DIR) in a packaged default run,
// the remembered one, else the one the player picks in the setup screen,
// exported as GAME_PC_DIR. 0 go on, 1 nothing was chosen (exit status 0),
// 2 no installation could be set (exit status 1); the reason is logged.
int install_setup_resolve_env(int ui_allowed, int install_dir_given);

}  // namespace tarn::native
