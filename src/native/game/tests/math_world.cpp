#include "math_world.hpp"

#include <cstdio>
#include <cstdlib>

#include "tarn/native/exact_math.h"
#include "tarn/native/guest_memory.h"
#include "tarn/native/modules.h"
#include "tarn/native/pe_image.h"

namespace ziz::host {
namespace {

PeImage g_image{};
std::uint32_t g_base = 0;
X86Module g_module{};

}  // namespace

// Registered after the world's blank dorUZOduv.dll, so found before it.
void bring_up_math() {
  static bool done = false;
  if (done) return;
  done = true;
  bring_up_memory();
  if (pe_map(ZIZ_MATH_DLL_IMAGE, &g_image) != 0) {
    std::fprintf(stderr, "math world: %s could not be mapped\n", ZIZ_MATH_DLL_IMAGE);
    std::abort();
  }
  g_base = g_image.base;
  g_module = {tarn::native::kMathModule, &g_base, g_image.preferred_base, g_image.size, nullptr};
  x86_module_register(&g_module);
  start_engine(true);
}

std::uint32_t math_mapped(std::uint32_t va) { return va - g_image.preferred_base + g_image.base; }

std::uint32_t math_body(std::uint32_t va) { return jmp_target(math_mapped(va)); }

// The registered module reads its base through &g_base, so it sees the zero, while math_mapped()
// goes on using g_image.base.
void math_unmap() { g_base = 0; }

}  // namespace ziz::host
