/*
 * Places small bodies of guest code where the selector probe expects engine functions, so its
 * hooks have something to run over. The first bring-up call maps the memory, registers the
 * modules, writes the code and only then brings up the host. Later calls return at once, so the
 * sets of the first call hold for the whole process.
 */
#include "d3d8_selector_stand_ins.hpp"

#include <sys/mman.h>

#include <cstdlib>

#include "guest_world.hpp"
#include "tarn/native/boundary_diag.h"
#include "tarn/native/guest_memory.h"
#include "tarn/native/modules.h"

namespace ziz::d3d8 {

namespace stand_in {

namespace {

constexpr std::uint32_t kPreferred = 0x10000000;
// Past the highest address the host overrides in any of them (devAZEz.dll's
// box test at 0x100478E0).
constexpr std::uint32_t kModuleSize = 0x48000;
constexpr const char* kModules[4] = {"libOZAttrs.dll", "dorUZOduv.dll", "devAZEz.dll", "libOZGfx.dll"};

constexpr std::uint32_t base_of(int module) { return 0x25000000u + 0x100000u * static_cast<std::uint32_t>(module); }

struct StandIn {
  int module;
  std::uint32_t va;
  std::uint16_t pops;  // the stack bytes its ret pops after the return address
};
// Indexed by Function, so the rows must keep the order of that enum.
constexpr StandIn kStandIns[] = {
    {0, 0x10003DD0, 4}, {1, 0x10019520, 8}, {1, 0x10019B90, 0}, {2, 0x10003F20, 4}, {3, 0x1003E9E0, 8},
};

X86Module g_modules[4];
std::uint32_t g_bases[4];

}  // namespace

// Moves an address from the preferred base to the mapped one: kNodeSet goes from 0x10003F20 to
// 0x25203F20.
std::uint32_t at(Function f) { return base_of(kStandIns[f].module) + kStandIns[f].va - kPreferred; }

}  // namespace stand_in

void bring_up_stand_ins(std::initializer_list<const char*> sets) {
  using namespace ziz::host;
  using namespace stand_in;
  static bool done = false;
  if (done) return;
  done = true;
  bring_up_memory(sets);
  for (int i = 0; i < 4; ++i) {
    g_bases[i] = base_of(i);
    if (guest_memory_map_fixed(g_bases[i], kModuleSize, PROT_READ | PROT_WRITE) != 0) std::abort();
    g_modules[i] = {kModules[i], &g_bases[i], kPreferred, kModuleSize, nullptr};
    x86_module_register(&g_modules[i]);
  }
  if (guest_memory_map_fixed(kTitleBuilderVa & ~0xFFFu, 0x1000, PROT_READ | PROT_WRITE) != 0) std::abort();
  for (int w = kAttrSet; w <= kGfxSet; ++w) {
    Function f = static_cast<Function>(w);
    Asm(at(f)).inc_mem(counter(f)).ret_n(kStandIns[w].pops).place();
  }
  // The 20 bytes are the builder's five stack arguments; the node setter pops its own 4.
  Asm(kTitleBuilderVa).mov_ecx(matrix(12) - 32).push_imm(matrix(13)).call(at(kNodeSet)).ret_n(20).place();
  bring_up();
  for (int k = 0; k < 16; ++k) {
    float m[16] = {};
    m[0] = static_cast<float>(k);
    guest_write_bytes(matrix(k), m, sizeof m);
  }
  guest_fill_bytes(kCounters, 0, 32);
}

}  // namespace ziz::d3d8
