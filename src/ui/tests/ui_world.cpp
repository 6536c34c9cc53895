#include "ui_world.hpp"

#include <stdlib.h>
#include <sys/mman.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "pellum/cvar.hpp"
#include "tarn/config.h"
#include "tarn/config/settings_store.h"
#include "tarn/native/advapi32.h"
#include "tarn/native/boundary_diag.h"
#include "tarn/native/guest_memory.h"
#include "tarn/native/overrides.h"
#include "tarn/native/prompt_glyphs.h"
#include "tarn/ui/guest_ui.h"
#include "tarn/ui/prompt_draw.h"
#include "tarn/ui/presentation.h"

namespace ziz::ui {

namespace {

using ziz::host::Asm;

RegistryFakes g_fakes;
std::string g_save_dir;

void map_or_fail(std::uint32_t addr, std::uint32_t size) {
  if (guest_memory_map_fixed(addr, size, PROT_READ | PROT_WRITE) != 0) {
    std::fprintf(stderr, "ui world: could not map guest 0x%08x\n", addr);
    std::abort();
  }
}

std::uint32_t arg(const VexmCpu* cpu, int i) { return guest_read32(cpu->gpr[VEXM_ESP] + 4 + 4 * i); }

// The game's registry context constructor: (this; root, key), pops 8.
void fake_context(VexmCpu* cpu) {
  ++g_fakes.context_calls;
  g_fakes.context_ecx = cpu->gpr[VEXM_ECX];
  for (int i = 0; i < 2; ++i) g_fakes.context_args[i] = arg(cpu, i);
  cpu->gpr[VEXM_EAX] = g_fakes.context_answer ? g_fakes.context_answer : cpu->gpr[VEXM_ECX];
  cpu->gpr[VEXM_ESP] += 12;
}

// The game's string reader: (this; name, default, buffer, size), pops 16.
void fake_reader(VexmCpu* cpu) {
  ++g_fakes.reader_calls;
  g_fakes.reader_ecx = cpu->gpr[VEXM_ECX];
  for (int i = 0; i < 4; ++i) g_fakes.reader_args[i] = arg(cpu, i);
  char value[64] = "";
  if (!g_fakes.reader_writes.empty()) {
    std::snprintf(value, sizeof value, "%s", g_fakes.reader_writes.c_str());
  } else {
    tarn::native::advapi32_host_get_string(tarn::presentation::kDisplayKey, tarn::presentation::kDisplayValue, value,
                                           sizeof value);
  }
  std::uint32_t size = g_fakes.reader_args[3];
  std::uint32_t n = static_cast<std::uint32_t>(std::strlen(value));
  if (n >= size) n = size - 1;
  guest_write_bytes(g_fakes.reader_args[2], value, n);
  guest_fill_bytes(g_fakes.reader_args[2] + n, 0, 1);
  cpu->gpr[VEXM_ESP] += 20;
}

[[maybe_unused]] const int g_registered = x86_register_override("Brum2.exe", 0x00616A70, fake_context) +
                                          x86_register_override("Brum2.exe", 0x00616E10, fake_reader);

void place_prompt_stubs() {
  using ziz::host::gfx_module;
  constexpr std::uint32_t kEmitter = 0x005EE400, kContextState = 0x10034E60;
  Asm(0x005EE780)
      .bytes({0x53, 0x56, 0x57})                          // push ebx, esi, edi
      .bytes({0x8B, 0x74, 0x24, 0x10})                    // mov esi, [esp+16]: the string
      .bytes({0x8B, 0x7C, 0x24, 0x14})                    // mov edi, [esp+20]: the sink
      .bytes({0xBB}).imm32(kPromptCorners)                // mov ebx, corners
      .bytes({0x0F, 0xB7, 0x06, 0x85, 0xC0, 0x74, 0x2B})  // L: movzx eax, word [esi]; test; jz done
      .bytes({0x3D, 0x00, 0x01, 0x00, 0x00, 0x73, 0x1C})  // cmp eax, 256; jae skip
      .bytes({0x83, 0xF8, 0x09, 0x74, 0x17})              // cmp eax, 9; je skip
      .bytes({0x83, 0xF8, 0x20, 0x74, 0x12})              // cmp eax, 32; je skip
      .bytes({0xFF, 0x73, 0x0C, 0xFF, 0x73, 0x08, 0xFF, 0x73, 0x04, 0xFF, 0x33})  // push y1, x1, y0, x0
      .bytes({0x89, 0xF9})                                // mov ecx, edi
      .call(kEmitter)
      .bytes({0x83, 0xC6, 0x02, 0x83, 0xC3, 0x10, 0xEB, 0xCE})  // skip: esi += 2; ebx += 16; jmp L
      .bytes({0x5F, 0x5E, 0x5B})                          // done: pop edi, esi, ebx
      .ret_n(8)
      .place();
  Asm emitter(kEmitter);
  emitter.bytes({0xA1}).imm32(kPromptEmitCount).bytes({0xC1, 0xE0, 0x04});  // eax = count * 16
  for (std::uint8_t i = 0; i < 4; ++i) {
    emitter.bytes({0x8B, 0x54, 0x24, static_cast<std::uint8_t>(4 + 4 * i)})  // mov edx, [esp+4+4i]
        .bytes({0x89, 0x90})
        .imm32(kPromptEmitted + 4u * i);  // mov [eax+row+4i], edx
  }
  emitter.bytes({0xFF, 0x05}).imm32(kPromptEmitCount)  // inc count
      .bytes({0x8B, 0x01, 0x83, 0x40, 0x20, 0x04})     // mov eax, [ecx]; add dword [eax+32], 4
      .ret_n(16)
      .place();
  Asm(0x004BD720).bytes({0xA1}).imm32(kPromptToken).ret().place();  // mov eax, [answer]; ret
  Asm(gfx_module(0x100352D0)).call(gfx_module(kContextState)).ret_n(12).place();  // on its own ECX
  Asm(gfx_module(kContextState)).ret().place();
}

void place_stubs() {
  // The dialog transform builder keeps the two scales it was given; pops 20.
  Asm(0x005707D0)
      .bytes({0x8B, 0x44, 0x24, 0x10})
      .bytes({0xA3})
      .imm32(kDialogSeen)
      .bytes({0x8B, 0x44, 0x24, 0x14})
      .bytes({0xA3})
      .imm32(kDialogSeen + 4)
      .ret_n(20)
      .place();
  Asm(0x00596AF0).bytes({0xA1}).imm32(kLoaderResult).ret_n(8).place();  // mov eax, [result]; ret 8
  Asm(0x005F5FD0).bytes({0xA1}).imm32(kTierResult).ret().place();
  Asm(0x005972A0).ret().place();
  Asm(0x00619770).ret().place();
  place_prompt_stubs();
  // compute-matrix stores the matrix address into the word at [ESP+8]; pops 8.
  Asm(ziz::host::gfx_module(0x1003EC10))
      .bytes({0x8B, 0x44, 0x24, 0x08})
      .bytes({0x8B, 0x15})
      .imm32(kMatrixAt)
      .bytes({0x89, 0x10})
      .ret_n(8)
      .place();
}

}  // namespace

RegistryFakes& registry_fakes() { return g_fakes; }

const std::string& ui_save_dir() { return g_save_dir; }

void ui_world_reset() {
  static bool up = false;
  if (!up) {
    up = true;
    // The registry and the settings file of this process only; a death
    // test's child works in its parent's, which removes it at exit.
    if (const char* parents = std::getenv("ZIZ_UI_WORLD_SAVES")) {
      g_save_dir = parents;
    } else {
      char dir[] = "/tmp/ziz-ui-world-XXXXXX";
      if (!mkdtemp(dir)) std::abort();
      g_save_dir = dir;
      setenv("ZIZ_UI_WORLD_SAVES", dir, 1);
      std::atexit([] {
        std::error_code ec;
        std::filesystem::remove_all(g_save_dir, ec);
      });
    }
    tarn::config::config_override_set(tarn::config::TARN_SAVE_DIR, g_save_dir.c_str(), 1);
    ziz::host::bring_up_memory();
    for (std::uint32_t page :
         {0x004BD000u, 0x00570000u, 0x00596000u, 0x00597000u, 0x005EE000u, 0x005F5000u, 0x00616000u, 0x00619000u}) {
      map_or_fail(page, 0x1000);
    }
    map_or_fail(0x00A09000, 0x2000);
    map_or_fail(0x00A68000, 0x1000);
    map_or_fail(kFonts, kFontsSize);
    ziz::host::bring_up();
    ziz::host::start_heap();
    tarn::config::settings_store_init();
    place_stubs();
  }
  tarn::native::ui_guest_reset_for_test();
  tarn::config::settings_defaults(tarn::config::settings_store());
  pellum::cvar::set_arg("text_scale", "");
  g_fakes = RegistryFakes{};
  guest_fill_bytes(kWords, 0, 0x1000);
  guest_fill_bytes(kPromptArea, 0, kPromptAreaSize);
  tarn::native::prompt_glyphs_reset_for_test(1);
  tarn::native::prompt_quads_reset_for_test();
  tarn::native::keycap_label_art_set_for_test(nullptr);
  tarn::native::keycap_labels_reset_for_test();
  tarn::native::prompt_glyph_render_set_for_test(nullptr);
  guest_fill_bytes(0x00A09000, 0, 0x2000);
  guest_fill_bytes(0x00A68000, 0, 0x1000);
  guest_write_bytes(kKeySwitch, "\x01", 1);
  tarn_write_watch_addr = 0;
}

VexmCpu ui_call(void (*body)(VexmCpu*), std::uint32_t ecx, std::initializer_list<std::uint32_t> args,
                std::uint32_t ret) {
  VexmCpu cpu = ziz::host::fresh_cpu();
  for (const std::uint32_t* a = args.end(); a != args.begin();) ziz::host::push(cpu, *--a);
  ziz::host::push(cpu, ret);
  cpu.gpr[VEXM_ECX] = ecx;
  body(&cpu);
  return cpu;
}

std::uint32_t bits(float f) {
  std::uint32_t b;
  std::memcpy(&b, &f, sizeof b);
  return b;
}

float from_bits(std::uint32_t b) {
  float f;
  std::memcpy(&f, &b, sizeof f);
  return f;
}

float guest_float(std::uint32_t addr) { return from_bits(guest_read32(addr)); }

void put_float(std::uint32_t addr, float f) { guest_write32(addr, bits(f)); }

}  // namespace ziz::ui
