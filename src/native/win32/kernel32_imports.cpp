// KERNEL32.dll's host import table, built from the one row list.
#include "kernel32_internal.hpp"
#include "tarn/native/host_imports.h"

namespace tarn::native {
namespace {

#define TARN_KERNEL32_ROW(name, args) {#name, 0, win32::stdcall_row<k32::name, args>},
constexpr HostImport kRows[] = {TARN_KERNEL32_ROWS(TARN_KERNEL32_ROW)};
#undef TARN_KERNEL32_ROW

}  // namespace

void host_imports_register_kernel32() { host_imports_register("KERNEL32.dll", kRows, sizeof kRows / sizeof kRows[0]); }

}  // namespace tarn::native
