#include "zev_world.hpp"

#include "guest_world.hpp"
#include "tarn/native/boundary_diag.h"

namespace ziz::setup {

ZevFiles place_zev_files() {
  using ziz::host::Asm;
  auto zev = [](std::uint32_t offset) { return ziz::host::kZevBase + offset; };
  const std::uint32_t cell = zev(0x32000), path = zev(0x32100);
  guest_write_bytes(path, "D:\\Games\\", 10);
  // mov eax, [esp+4]; mov [cell], eax; ret
  Asm(zev(0x31480)).bytes({0x8B, 0x44, 0x24, 0x04}).bytes({0xA3}).imm32(cell).ret().place();
  // mov eax, [cell]; ret
  Asm(zev(0x315D0)).bytes({0xA1}).imm32(cell).ret().place();
  // push path; call setter; add esp, 4; ret
  for (std::uint32_t at : {zev(0x31540), zev(0x31700)})
    Asm(at).push_imm(path).call(zev(0x31480)).bytes({0x83, 0xC4, 0x04}).ret().place();
  return {zev(0x31540), zev(0x31700), cell, path};
}

}  // namespace ziz::setup
