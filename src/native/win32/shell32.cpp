// SHGetFolderPathA: the per-user data folders are drive S:, the save
// directory; every other folder is refused so nothing writes where the game
// thinks a system folder is.
#include "tarn/native/shell32.h"

#include "tarn/log.h"
#include "tarn/native/boundary_diag.h"
#include "tarn/native/save_dir.h"
#include "tarn/native/thunks.h"
#include "tarn/native/win32_body.hpp"

namespace tarn::native {
namespace {

constexpr std::uint32_t kOk = 0;
constexpr std::uint32_t kFail = 0x80004005;
constexpr char kSaveDrive[] = "S:";

// The CSIDL folders answered with the save directory: PERSONAL, APPDATA,
// LOCAL_APPDATA and COMMON_APPDATA.
constexpr std::uint32_t kPerUserFolders[] = {0x05, 0x1A, 0x1C, 0x23};

bool g_asked = false;

bool per_user_folder(std::uint32_t csidl) {
  for (std::uint32_t folder : kPerUserFolders) {
    if (folder == csidl) return true;
  }
  return false;
}

std::uint32_t get_folder_path(VexmCpu* cpu) {
  g_asked = true;
  const char* dir = save_dir();
  std::uint32_t csidl = win32::arg(cpu, 1) & 0xFF;
  std::uint32_t path = win32::arg(cpu, 4);
  bool known = per_user_folder(csidl);
  if (known && *dir && path) {
    guest_write_bytes(path, kSaveDrive, sizeof kSaveDrive);
    return kOk;
  }
  if (!known) {
    tarn_log_error("shell32: SHGetFolderPathA(CSIDL 0x%x) -- this host only answers the per-user data folders (5 "
                   "PERSONAL, 0x1a APPDATA, 0x1c LOCAL_APPDATA, 0x23 COMMON_APPDATA).\n  Anything else means "
                   "something specific and would be written to, so it gets E_FAIL rather than a plausible "
                   "directory.\n",
                   csidl);
  }
  if (path) guest_fill_bytes(path, 0, 1);
  return kFail;
}

}  // namespace

void SHGetFolderPathA(VexmCpu* cpu) { win32::stdcall_row<get_folder_path, 5>(cpu); }

void shell32_install() {
  save_dir();
  x86_native_export("SHELL32.DLL", "SHGetFolderPathA", SHGetFolderPathA);
}

void shell32_report() {
  if (!g_asked) {
    tarn_log_info("  shell32: SHGetFolderPathA was never called, so no save directory was ever asked for.\n");
  } else if (*save_dir()) {
    tarn_log_info("  shell32: saves go to \"%s\", which the guest sees as %c:\\\n", save_dir(), 'S');
  } else {
    tarn_log_info("  shell32: the save directory could NOT be created; the game was told it has nowhere to save.\n");
  }
}

}  // namespace tarn::native
