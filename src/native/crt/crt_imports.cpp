// The MSVCR71.dll and MSVCRT.dll import tables, built from the one row list:
// every MSVCRT row is the MSVCR71 row of the same name, body and all.
#include "crt_internal.hpp"
#include "tarn/native/crt_x87.h"
#include "tarn/native/host_imports.h"
#include "tarn/native/win32_body.hpp"

namespace tarn::native {
namespace {

#define TARN_CRT_FN_cdecl(body) win32::cdecl_row<::body>
#define TARN_CRT_FN_raw(body) ::body
#define TARN_CRT_MSVCR71(name, kind, body, msvcrt) {name, 0, TARN_CRT_FN_##kind(body)},
#define TARN_CRT_MSVCRT_1(name, kind, body) {name, 0, TARN_CRT_FN_##kind(body)},
#define TARN_CRT_MSVCRT_0(name, kind, body)
#define TARN_CRT_MSVCRT(name, kind, body, msvcrt) TARN_CRT_MSVCRT_##msvcrt(name, kind, body)
constexpr HostImport kMsvcr71[] = {TARN_CRT_ROWS(TARN_CRT_MSVCR71)};
constexpr HostImport kMsvcrt[] = {TARN_CRT_ROWS(TARN_CRT_MSVCRT)};
#undef TARN_CRT_MSVCRT
#undef TARN_CRT_MSVCRT_0
#undef TARN_CRT_MSVCRT_1
#undef TARN_CRT_MSVCR71

static_assert(sizeof kMsvcr71 / sizeof kMsvcr71[0] == 110);
static_assert(sizeof kMsvcrt / sizeof kMsvcrt[0] == 86);

}  // namespace

void host_imports_register_crt() {
  host_imports_register("MSVCR71.dll", kMsvcr71, sizeof kMsvcr71 / sizeof kMsvcr71[0]);
  host_imports_register("MSVCRT.dll", kMsvcrt, sizeof kMsvcrt / sizeof kMsvcrt[0]);
}

}  // namespace tarn::native
