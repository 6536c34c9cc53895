// The picker: the remembered installation in install-path.txt, the system's
// open-file dialog, and a pick (Brum2.exe, a folder or a ZIP) turned into
// the installation directory.
#include <SDL3/SDL_atomic.h>
#include <SDL3/SDL_dialog.h>
#include <SDL3/SDL_error.h>
#include <SDL3/SDL_events.h>
#include <SDL3/SDL_timer.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "install_internal.hpp"
#include "pellum/atomic_file.hpp"
#include "picker_internal.hpp"
#include "tarn/config.h"
#include "tarn/log.h"
#include "tarn/setup/install.h"

namespace fs = std::filesystem;

namespace tarn::native {

namespace {

// A pick becomes an installation directory in two steps: the browse shows the dialog and waits for
// its callback to fill the file-scope buffers, and the resolver then branches on folder, ZIP or
// other file. Every successful branch goes through install_picker_directory_from_executable, which
// checks the executable again and cuts off its name. The dialog buffers and the progress callback
// are shared by the whole process, so only one browse may run at a time. A remembered directory is
// checked again when it is read back, since the installation may have moved.
constexpr unsigned kPathBytes = 4096;
constexpr char kExecutable[] = "Brum2.exe";

char g_selected[kPathBytes];
// SDL's errors are per thread: the callback's thread keeps its own.
char g_dialog_error[512];
// Raised last by the callback. The browse reads the status and both texts only after it sees 1
// here, so they need no lock of their own.
SDL_AtomicInt g_dialog_done;
int g_dialog_status = 0;

// Kept as given and handed to whichever ZIP preparation runs next, so the user pointer must stay
// valid until another call replaces it.
InstallProgress g_progress = nullptr;
void* g_progress_user = nullptr;

// Folds only A to Z, whatever the locale; bytes above 127 must match exactly.
bool same_name(const char* a, const char* b) {
  for (; *a && *b; ++a, ++b) {
    const unsigned char x = static_cast<unsigned char>(*a), y = static_cast<unsigned char>(*b);
    const unsigned char lx = x >= 'A' && x <= 'Z' ? x + 32 : x, ly = y >= 'A' && y <= 'Z' ? y + 32 : y;
    if (lx != ly) return false;
  }
  // The loop stops at the shorter name's end, so this rejects a mere prefix: "Brum2.ex" leaves a
  // terminator against 'e'.
  return *a == *b;
}

// Follows links, so a link to a regular file counts as one.
bool regular_file(const char* path) {
  struct stat st{};
  return stat(path, &st) == 0 && S_ISREG(st.st_mode);
}

// "<configuration directory>/install-path.txt" when it fits, else empty.
std::string remembered_path() {
  tarn::config::config_directory_ensure();
  const char* dir = tarn::config::config_directory();
  if (!dir) return {};
  std::string path = std::string(dir) + "/install-path.txt";
  return path.size() < kPathBytes ? path : std::string();
}

// not_one covers none as well as several; failed means the walk broke off and its count proves
// nothing.
enum class Search { one, not_one, failed };

// A walk of the whole folder that does not follow links to directories and
// skips the ones it may not read; stops at the second match.
Search find_executable(const fs::path& dir, std::string& match) {
  std::error_code ec;
  fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec), end;
  if (ec) return Search::failed;
  int found = 0;
  while (it != end) {
    const fs::directory_entry& entry = *it;
    if (same_name(entry.path().filename().c_str(), kExecutable)) {
      // A separate error code, so one entry that cannot be queried is passed over instead of
      // ending the walk.
      std::error_code query;
      const fs::file_status st = entry.status(query);
      if (!query && fs::is_regular_file(st)) {
        // The second match settles the answer, so the rest of a large folder is not walked. match
        // still holds the first path then, and means something only with Search::one.
        if (++found == 2) break;
        match = entry.path().string();
      }
    }
    it.increment(ec);
    // A failed increment also moves the iterator to the end; without this test a broken walk would
    // pass for a complete one.
    if (ec) return Search::failed;
  }
  return found == 1 ? Search::one : Search::not_one;
}

// The result is the folder that holds the executable, not necessarily the one picked: /games with
// its only match at /games/brum/Brum2.exe gives /games/brum.
int resolve_directory(const char* selection, char* out, unsigned out_size, char* error, unsigned error_size) {
  std::string match;
  switch (find_executable(selection, match)) {
    case Search::failed: return detail::fail(error, error_size, "Cannot inspect the selected folder.");
    case Search::not_one:
      return detail::fail(error, error_size,
                          "That folder must contain exactly one Brum2.exe, including in its subfolders.");
    case Search::one: break;
  }
  // Checked here for the sake of the error text; the next call repeats the check without reporting
  // a reason.
  if (!install_validate_executable(match.c_str(), error, error_size)) return 0;
  return install_picker_directory_from_executable(match.c_str(), out, out_size);
}

// A null destination leaves the place to install_archive_prepare. The caller must have emptied
// error, because its first byte decides below whether a reason was already given.
int resolve_zip(const char* zip, const char* destination, char* out, unsigned out_size, char* error,
                unsigned error_size) {
  char exe[kPathBytes] = {};
  const int prepared =
      destination ? install_archive_prepare_to(zip, destination, exe, sizeof exe, error, error_size, g_progress,
                                               g_progress_user)
                  : install_archive_prepare(zip, exe, sizeof exe, error, error_size, g_progress, g_progress_user);
  if (prepared && install_picker_directory_from_executable(exe, out, out_size)) return 1;
  if (!*error) detail::put_text(error, error_size, "That ZIP did not produce a usable Brum2.exe.");
  return 0;
}

}  // namespace

namespace detail {

// The list is SDL's and lasts only for the call, so the path is copied out. Status starts as
// cancelled and changes only for a failure or a path that fits with its terminator.
void file_dialog_callback(void*, const char* const* files, int) {
  g_dialog_status = 0;
  g_dialog_error[0] = '\0';
  if (!files) {
    g_dialog_status = -1;
    std::snprintf(g_dialog_error, sizeof g_dialog_error, "%s", SDL_GetError());
  } else if (files[0]) {
    const std::size_t n = std::strlen(files[0]);
    if (n >= 1 && n < kPathBytes) {
      std::memcpy(g_selected, files[0], n + 1);
      g_dialog_status = 1;
    }
  }
  SDL_SetAtomicInt(&g_dialog_done, 1);
}

// Must run before the dialog is shown: a done flag left from the last browse would end the next
// wait at once.
void dialog_reset() {
  SDL_SetAtomicInt(&g_dialog_done, 0);
  g_dialog_status = 0;
  g_selected[0] = '\0';
  g_dialog_error[0] = '\0';
}

// The pointers lead to the shared buffers, so the next reset or callback changes the text under
// them.
DialogState dialog_state() {
  return {SDL_GetAtomicInt(&g_dialog_done), g_dialog_status, g_selected, g_dialog_error};
}

InstallProgress picker_progress(void** user) {
  if (user) *user = g_progress_user;
  return g_progress;
}

}  // namespace detail

// Answers 1 only if the remembered folder still holds an executable that passes validation; out is
// left untouched otherwise.
int install_picker_saved_directory(char* out, unsigned size) {
  const std::string path = remembered_path();
  if (path.empty()) return 0;
  std::FILE* f = std::fopen(path.c_str(), "r");
  if (!f) return 0;
  char line[kPathBytes];
  const bool read = std::fgets(line, sizeof line, f) != nullptr;
  std::fclose(f);
  if (!read) return 0;
  // Cuts at the first CR or LF, and is harmless when the line has neither, as strcspn then gives
  // the terminator's index.
  line[std::strcspn(line, "\r\n")] = '\0';
  if (!line[0]) return 0;
  const std::string exe = std::string(line) + "/" + kExecutable;
  if (!regular_file(exe.c_str()) || !install_validate_executable(exe.c_str(), nullptr, 0)) return 0;
  const std::size_t n = std::strlen(line);
  if (!out || n >= size) return 0;
  std::memcpy(out, line, n + 1);
  return 1;
}

// Failing to save costs only the memory of the choice, so it is logged and not returned.
void install_picker_remember_directory(const char* directory) {
  if (!directory) return;
  const std::string path = remembered_path();
  if (path.empty()) return;
  // A sibling renamed over the old file: a crash mid-write keeps the old one.
  pellum::AtomicFile file;
  const std::string line = std::string(directory) + "\n";
  // The process id keeps two running copies from writing the same temporary file. Commit is
  // reached only after a complete write.
  if (!file.create(path, path + "." + std::to_string(static_cast<long>(getpid())) + ".tmp") ||
      !file.write(line.data(), line.size()) || !file.commit()) {
    tarn_log_error("install picker: could not remember installation: %s\n", std::strerror(file.error()));
  }
}

// Blocks until the dialog is answered. Returns 1 with the path in out, 0 for a cancel and -1 for a
// failure, whose text dialog_state gives.
int install_picker_browse(char* out, unsigned size) {
  static const SDL_DialogFileFilter kFilters[] = {
      {"Brum Saga II executable", "exe"},
      {"ZIP archive", "zip"},
      {"All files", "*"},
  };
  detail::dialog_reset();
  SDL_ShowOpenFileDialog(detail::file_dialog_callback, nullptr, nullptr, kFilters, 3, nullptr, false);
  while (SDL_GetAtomicInt(&g_dialog_done) != 1) {
    // Some platforms deliver the dialog's answer through the event loop, so a wait without pumping
    // might never end. The delay keeps the loop from spinning.
    SDL_PumpEvents();
    SDL_Delay(16);
  }
  if (g_dialog_status != 1) return g_dialog_status;
  const std::size_t n = std::strlen(g_selected);
  if (!out || n == 0 || n >= size) {
    std::snprintf(g_dialog_error, sizeof g_dialog_error, "the chosen path does not fit %u bytes", size);
    return -1;
  }
  std::memcpy(out, g_selected, n + 1);
  return 1;
}

// Needs a path with a slash in it, and refuses a file directly below the root, whose directory
// would come out empty.
int install_picker_directory_from_executable(const char* executable, char* out_directory, unsigned size) {
  if (!executable || !out_directory || size <= 1 || !regular_file(executable)) return 0;
  const char* slash = std::strrchr(executable, '/');
  if (!slash || slash == executable || !same_name(slash + 1, kExecutable)) return 0;
  if (!install_validate_executable(executable, nullptr, 0)) return 0;
  // The slash's offset is the directory's length: 11 for /games/brum/Brum2.exe, so size must be at
  // least 12 to hold the terminator.
  const std::size_t n = static_cast<std::size_t>(slash - executable);
  if (n >= size) return 0;
  std::memcpy(out_directory, executable, n);
  out_directory[n] = '\0';
  return 1;
}

// Unusable buffers give 0 with nothing written. Otherwise both are emptied first, so no text from
// an earlier pick survives.
int install_picker_resolve_selection(const char* selection, const char* zip_destination, char* out_directory,
                                     unsigned out_size, char* error, unsigned error_size) {
  if (!out_directory || !error || out_size <= 1 || error_size <= 1) return 0;
  out_directory[0] = '\0';
  error[0] = '\0';
  if (!selection || !*selection) return detail::fail(error, error_size, "No Brum2.exe or ZIP was selected.");
  struct stat st{};
  if (stat(selection, &st) != 0) {
    return detail::fail(error, error_size, std::string("Cannot inspect the selected path: ") + std::strerror(errno));
  }
  // Tested before the extension, so a folder named like a ZIP is searched as a folder.
  if (S_ISDIR(st.st_mode)) return resolve_directory(selection, out_directory, out_size, error, error_size);
  const char* dot = std::strrchr(selection, '.');
  // Compares everything after the last dot in the path: "set.ZIP" matches, while a dot in a parent
  // folder gives a longer tail that does not.
  if (dot && same_name(dot, ".zip")) {
    return resolve_zip(selection, zip_destination, out_directory, out_size, error, error_size);
  }
  if (!install_validate_executable(selection, error, error_size)) return 0;
  if (install_picker_directory_from_executable(selection, out_directory, out_size)) return 1;
  return detail::fail(error, error_size,
                      "That file is not Brum2.exe. Choose the executable or a ZIP containing exactly one Brum2.exe.");
}

// Does the full work of resolving, unpacking a ZIP included, and drops only the directory.
int install_picker_prepare_selection(const char* selection, const char* zip_destination, char* error,
                                     unsigned error_size) {
  char directory[kPathBytes];
  return install_picker_resolve_selection(selection, zip_destination, directory, sizeof directory, error, error_size);
}

void install_picker_set_progress(InstallProgress progress, void* user) {
  g_progress = progress;
  g_progress_user = user;
}

}  // namespace tarn::native
