// The C runtime's data exports. Each import of _acmdln or _adjust_fdiv gets
// a cell of its own in the data-export page; every importer of _iob shares
// the one array.
#include "tarn/native/crt_data.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>

#include "tarn/log.h"
#include "tarn/native/boundary_diag.h"
#include "tarn/native/guest_heap.h"

namespace {

constexpr std::uint32_t kIobBytes = 96;

struct Arena {
  std::uint32_t base;
  std::uint32_t size;
  std::uint32_t used;
};
Arena g_arena;
std::uint32_t g_iob = 0;

bool is_crt(const char* dll) { return strcasecmp(dll, "MSVCRT.dll") == 0 || strcasecmp(dll, "MSVCR71.dll") == 0; }

// A new cell holding value; 0 without room.
std::uint32_t cell(std::uint32_t value) {
  if (g_arena.base == 0 || g_arena.size - g_arena.used < 4) return 0;
  std::uint32_t at = g_arena.base + g_arena.used;
  g_arena.used += 4;
  guest_write32(at, value);
  return at;
}

}  // namespace

void x86_native_data_arena(std::uint32_t base, std::uint32_t size) { g_arena = {base, size, 0}; }

std::uint32_t x86_native_data_export(const char* dll, const char* name) {
  if (!dll || !name || !is_crt(dll)) return 0;
  if (std::strcmp(name, "_iob") == 0) return tarn::native::crt_iob_base();
  if (std::strcmp(name, "_adjust_fdiv") == 0) return cell(0);
  if (std::strcmp(name, "_acmdln") != 0 || g_arena.base == 0 || g_arena.size - g_arena.used < 4) return 0;
  // The guest's command line is empty.
  std::uint32_t text = tarn::native::guest_malloc(1);
  if (text) guest_write_bytes(text, "", 1);
  return cell(text);
}

namespace tarn::native {

std::uint32_t crt_iob_if_made() { return g_iob; }

std::uint32_t crt_iob_base() {
  if (g_iob) return g_iob;
  g_iob = guest_malloc(kIobBytes);
  if (g_iob == 0) {
    tarn_log_error("crt: could not allocate _iob on the guest heap\n");
    std::abort();
  }
  guest_fill_bytes(g_iob, 0, kIobBytes);
  return g_iob;
}

}  // namespace tarn::native
