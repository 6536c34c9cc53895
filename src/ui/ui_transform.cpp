// The engine's UI transform: the last world, view and projection matrices
// its matrix computation produced for one visual context, so that host
// quads can be drawn in the space of the game's text.
#include <cstring>

#include "guest_internal.hpp"
#include "tarn/gpu/gpu.h"
#include "tarn/log.h"
#include "tarn/native/dispatch.h"
#include "tarn/native/guest_memory.h"
#include "tarn/native/overrides.h"
#include "tarn/ui/guest_ui.h"

namespace tarn::native {

namespace {

constexpr char kGfx[] = "libOZGfx.dll";
constexpr std::uint32_t kComputeMatrixVa = 0x1003EC10;
// Matrix kinds and their validity bits.
enum : unsigned { kProjectionBit = 1, kWorldBit = 2, kViewBit = 4, kAllBits = 7 };

// Holds the matrices of one context at a time. A matrix counts only while its bit is set in mask;
// the counters feed the report.
struct Transform {
  std::uint32_t context;
  bool seen;
  unsigned mask;
  float projection[16], world[16], view[16];
  unsigned long calls, selections, captures, unreadable, published, refused;
};
Transform g_transform;

// The matrix a kind computes and its bit; null for the kinds not kept.
float* slot_of(std::uint32_t kind, unsigned* bit) {
  switch (kind) {
    case 0:
      *bit = kProjectionBit;
      return g_transform.projection;
    case 1:
      *bit = kWorldBit;
      return g_transform.world;
    case 14:
      *bit = kViewBit;
      return g_transform.view;
    default:
      return nullptr;
  }
}

}  // namespace

// Wraps the guest's function: it notes the arguments, lets the body compute, then copies the
// result. Registers and stack are read first because the body may change them.
void ui_transform_compute_matrix(VexmCpu* cpu) {
  const std::uint32_t esp = cpu->gpr[VEXM_ESP], context = cpu->gpr[VEXM_ECX];
  const std::uint32_t kind = guest_read32(esp + 4), result = guest_read32(esp + 8);
  ++g_transform.calls;
  unsigned bit = 0;
  float* slot = slot_of(kind, &bit);
  if (slot) {
    // Clearing the mask on a change of context keeps matrices of two contexts from being combined.
    // Kinds that are not kept never switch the context.
    if (!g_transform.seen || context != g_transform.context) {
      g_transform.context = context;
      g_transform.seen = true;
      g_transform.mask = 0;
      ++g_transform.selections;
    }
    // Cleared before the body runs, so that a failed read below leaves the matrix missing instead
    // of out of date.
    g_transform.mask &= ~bit;
  }
  x86_guest_body(cpu, kGfx, kComputeMatrixVa);
  if (!slot) return;
  std::uint32_t matrix = 0;
  float m[16];
  // The result argument is the address of a pointer to the matrix, hence two reads. The second
  // goes into a local array, so a failed one cannot leave half a matrix in the slot.
  if (guest_memory_try_read(result, &matrix, sizeof matrix) && guest_memory_try_read(matrix, m, sizeof m)) {
    std::memcpy(slot, m, sizeof m);
    g_transform.mask |= bit;
    ++g_transform.captures;
  } else {
    ++g_transform.unreadable;
  }
}

// Returns 1 with the combined matrix in out, or 0 with out untouched when the context is not the
// current one, a matrix is missing or out is null. Only the first case counts as refused.
int ui_transform_current(std::uint32_t context, float out[16]) {
  if (!g_transform.seen || context != g_transform.context) {
    ++g_transform.refused;
    return 0;
  }
  if (g_transform.mask != kAllBits || !out) return 0;
  float world_view[16];
  gpu::gpu_matrix_multiply(g_transform.world, g_transform.view, world_view);
  gpu::gpu_matrix_multiply(world_view, g_transform.projection, out);
  ++g_transform.published;
  return 1;
}

void ui_transform_report() {
  tarn_log_info(
      "  Engine UI transform: %lu computeMatrix_Dx call(s), %lu visual-context cache selection(s), %lu "
      "world/view/projection capture(s), %lu unreadable; %lu complete MVP snapshot(s) published and %lu "
      "cross-context request(s) refused",
      g_transform.calls, g_transform.selections, g_transform.captures, g_transform.unreadable, g_transform.published,
      g_transform.refused);
  // Shows which of the three matrices is missing at the time of the report.
  if (g_transform.mask != kAllBits) {
    tarn_log_info(
        "        incomplete matrix set (projection=%d world=%d view=%d) -- native text-plane placement is "
        "refused",
        (g_transform.mask & kProjectionBit) != 0, (g_transform.mask & kWorldBit) != 0,
        (g_transform.mask & kViewBit) != 0);
  }
}

void detail::ui_transform_reset() { g_transform = Transform{}; }

namespace {
// The initialiser registers the override during static initialisation, so no other code has to
// call for it; the value itself is not read.
[[maybe_unused]] const int g_registered = x86_register_override(kGfx, kComputeMatrixVa, ui_transform_compute_matrix);
}  // namespace

}  // namespace tarn::native
