// The C runtime's thread rows, in MSVCR71.dll and MSVCRT.dll alike.
#include "tarn/native/boundary_diag.h"
#include "tarn/native/host_imports.h"
#include "tarn/native/threads.h"
#include "win32_body.hpp"

namespace tarn::native {
namespace {

using win32::arg;

// Serves the guest's runtime thread start and exit by taking the arguments off the guest stack and
// handing them to the guest-thread functions. One row table is registered under both DLL names, so
// either import reaches the same bodies.
constexpr std::uint32_t kCreateSuspended = 4;

// (security, stack size, start, argument, flags, thread id pointer)
std::uint32_t beginthreadex(VexmCpu* cpu) {
  std::uint32_t tid = 0;
  std::uint32_t handle = guest_thread_create_ex(arg(cpu, 2), arg(cpu, 3), arg(cpu, 1),
                                                (arg(cpu, 4) & kCreateSuspended) != 0, &tid);
  std::uint32_t tid_out = arg(cpu, 5);
  // Written only when a thread was created and the caller passed a pointer; after a failure the
  // caller's variable keeps its old value.
  if (handle && tid_out) guest_write32(tid_out, tid);
  return handle;
}

std::uint32_t endthreadex(VexmCpu* cpu) {
  guest_thread_exit(arg(cpu, 0));
  return 0;
}

#define TARN_CRT_ROWS(X) X(_beginthreadex, beginthreadex) X(_endthreadex, endthreadex)
#define TARN_CRT_ROW(name, body) {#name, 0, win32::cdecl_row<body>},
constexpr HostImport kRows[] = {TARN_CRT_ROWS(TARN_CRT_ROW)};
#undef TARN_CRT_ROW

}  // namespace

void host_imports_register_crt() {
  host_imports_register("MSVCR71.dll", kRows, sizeof kRows / sizeof kRows[0]);
  host_imports_register("MSVCRT.dll", kRows, sizeof kRows / sizeof kRows[0]);
}

}  // namespace tarn::native
