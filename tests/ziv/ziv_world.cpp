#include "ziv_world.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "guest_threads.hpp"
#include "tarn/d3d8/ziv.h"
#include "tarn/native/guest_memory.h"
#include "tarn/native/modules.h"
#include "tarn/native/pe_image.h"

namespace ziz::ziv {
namespace {

struct Mapped {
  PeImage image{};
  std::uint32_t base = 0;
  X86Module module{};
};
Mapped g_zev, g_gfx;

void map(Mapped& m, const char* name, const char* path, std::uint32_t at) {
  int rc = at ? pe_map_at(path, at, &m.image) : pe_map(path, &m.image);
  if (rc != 0) {
    std::fprintf(stderr, "ziv world: %s could not be mapped from %s\n", name, path);
    std::abort();
  }
  m.base = m.image.base;
  // The module record holds the address of m.base, so a Mapped must stay where it is once filled;
  // the globals above ensure that.
  m.module = {name, &m.base, m.image.preferred_base, m.image.size, nullptr};
  x86_module_register(&m.module);
}

}  // namespace

void bring_up() {
  static bool done = false;
  if (done) return;
  done = true;
  ziz::host::bring_up_threads();
  map(g_zev, "zevIVUrud.dll", ZIZ_ZEV_IMAGE, 0);
  map(g_gfx, "libOZGfx.dll", ZIZ_GFX_IMAGE, kGfxBase);
}

std::uint32_t engine_register(int abstract_class, std::uint32_t meta_slot, const char* name, std::uint32_t size,
                              std::uint32_t vtable_hook) {
  std::uint32_t zregister = ziv_export_req(
      "zevIVUrud.dll",
      "?ozZivRegister@Core@Fen@@YAPAV__internalFunctionList@12@_NPAPAVozMetaObject@12@P6APAV312@XZP6APAV412@XZ3PBD"
      "HP6APAXXZP6AXXZ6PAP6AXXZ@Z");
  // Parent hooks are written as linked addresses and moved by gfx: 0x10014A60 becomes 0x20014A60.
  const std::uint32_t args[11] = {static_cast<std::uint32_t>(abstract_class), meta_slot, gfx(0x10014A60),
                                  gfx(0x10009870), 0, ziv_guest_str(name), size, vtable_hook, 0, 0, 0};
  ziv_call_cdecl(zregister, args, 11);
  return guest_read32(meta_slot);
}

std::uint32_t call_slot(std::uint32_t object, int slot, std::initializer_list<std::uint32_t> args) {
  std::vector<std::uint32_t> words(args);
  // Slots are four bytes wide, so slot 72 is read 288 bytes into the vtable.
  std::uint32_t fn = guest_read32(guest_read32(object) + 4u * static_cast<std::uint32_t>(slot));
  return ziv_call_this(fn, object, words.data(), static_cast<int>(words.size()));
}

std::uint32_t float_bits(float f) {
  std::uint32_t bits;
  std::memcpy(&bits, &f, sizeof bits);
  return bits;
}

}  // namespace ziz::ziv
