// OLE32: COM initialises, and every class is truthfully not registered, so
// the caller skips the feature rather than calling an invented interface.
#include <cstdint>
#include <cstring>

#include "tarn/log.h"
#include "tarn/native/boundary_diag.h"
#include "tarn/native/gdi32.h"
#include "tarn/native/guest_memory.h"
#include "tarn/native/host_imports.h"
#include "tarn/native/win32_body.hpp"

namespace tarn::native {
namespace {

using win32::arg;

// REGDB_E_CLASSNOTREG, the failure HRESULT for a CLSID the registry does not hold. The top bit
// marks it as an error, so a FAILED() test in the guest takes its error path.
constexpr std::uint32_t kClassNotRegistered = 0x80040154;
bool g_said = false;

// Clears the guest's interface pointer on each call that passes one, before anything else, so a
// caller that tests the pointer instead of the HRESULT also sees failure. g_said limits only the
// log message; the result is the same on later calls.
std::uint32_t CoCreateInstance(VexmCpu* cpu) {
  std::uint32_t clsid = arg(cpu, 0), out = arg(cpu, 4);
  if (out) guest_write32(out, 0);
  if (!g_said) {
    g_said = true;
    std::uint8_t b[16];
    if (clsid) {
      std::memcpy(b, guest_host_ptr(clsid), sizeof b);
      // A GUID's first three fields are little-endian in memory, hence the reversed indices: bytes
      // 00 01 02 03 print as 03020100. The last eight bytes print in memory order.
      tarn_log_error("ole32: CoCreateInstance for CLSID "
                     "{%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X}\n  There is no COM "
                     "registry here and nothing implements it, so this returns REGDB_E_CLASSNOTREG -- which is true.\n"
                     "  The caller checks the HRESULT and skips the feature; returning S_OK with an invented interface "
                     "pointer would make it call through a vtable that does not exist.\n",
                     b[3], b[2], b[1], b[0], b[5], b[4], b[7], b[6], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
                     b[15]);
    }
  }
  return kClassNotRegistered;
}

std::uint32_t CoInitialize(VexmCpu*) { return 0; }
std::uint32_t CoInitializeEx(VexmCpu*) { return 0; }
std::uint32_t CoUninitialize(VexmCpu*) { return 0; }

// X(export name, stdcall argument count)
#define TARN_OLE32_ROWS(X) X(CoCreateInstance, 5) X(CoInitialize, 1) X(CoInitializeEx, 2) X(CoUninitialize, 0)
// The name serves as both export string and function, so the two must match. The count must be the
// real stdcall one, because the callee pops the arguments.
#define TARN_OLE32_ROW(name, args) {#name, 0, win32::stdcall_row<name, args>},
constexpr HostImport kRows[] = {TARN_OLE32_ROWS(TARN_OLE32_ROW)};
#undef TARN_OLE32_ROW

}  // namespace

void host_imports_register_ole32() { host_imports_register("ole32.dll", kRows, sizeof kRows / sizeof kRows[0]); }

}  // namespace tarn::native
