// SHELL32's one function, SHGetFolderPathA, published as a native export:
// every per-user data folder is the save directory, which the guest sees as
// drive S:.
#pragma once

#include "vexmill/cpu.h"

namespace tarn::native {

// SHGetFolderPathA(hwnd, csidl, token, flags, path), stdcall: "S:" and S_OK
// for the per-user data folders while there is a save directory, else an
// empty path and E_FAIL.
void SHGetFolderPathA(VexmCpu* cpu);

// Computes the save directory and publishes SHELL32.DLL!SHGetFolderPathA;
// start-up runs it before import binding and before any listing is cached.
void shell32_install();
// One report line: where saves go, or why they cannot.
void shell32_report();

}  // namespace tarn::native
