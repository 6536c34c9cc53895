#include "continue_world.hpp"

#include <sys/stat.h>
#include <sys/time.h>

#include <cstdlib>
#include <cstring>
#include <fstream>

#include "guest_world.hpp"
#include "tarn/config/settings_store.h"
#include "tarn/lan/lan.h"
#include "tarn/native/continue_menu.h"
#include "tarn/native/dispatch.h"
#include "tarn/native/exact_save_load.h"
#include "tarn/native/extraction.h"
#include "tarn/native/guest_memory.h"
#include "tarn/native/load_game_menu.h"
#include "tarn/native/revive_prompt.h"
#include "tarn/native/save_catalog.h"
#include "tarn/native/touch_layout.h"

namespace ziz::cont {
namespace fs = std::filesystem;
namespace {

// Where the game keeps its entity slots and their text pool.
constexpr std::uint32_t kSlots = 0x00778B70, kTextPool = 0x00A2C440;

fs::path g_root;

}  // namespace

ContinueStandIn& world() { return *static_cast<ContinueStandIn*>(guest_host_ptr(CONTINUE_STAND_IN_AT)); }

void reset() {
  static bool up = false;
  if (!up) {
    up = true;
    char tmpl[] = "/tmp/ziz-continue-XXXXXX";
    g_root = mkdtemp(tmpl);
    // Set before the host and the settings store come up, so that a lookup of the variable during
    // their start already finds the temporary directory.
    setenv("TARN_SAVE_DIR", g_root.c_str(), 1);
    host::bring_up_with_exe(ZIZ_CONTINUE_IMAGE);
    host::start_heap();
    tarn::config::settings_store_init();
    // Registered after g_root was constructed, so at exit it runs before g_root is destroyed and
    // can still read the path.
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(g_root, ec);
    });
  }
  call_function(CONTINUE_STAND_IN_SETUP, {});
  tarn::native::continue_menu_reset_for_test();
  tarn::native::exact_save_load_reset_for_test();
  tarn::native::load_game_menu_reset_for_test();
  tarn::native::extraction_revive().reset();
  tarn::native::lan_session_join_label_set_for_test(nullptr);
  tarn::input::revive_prompt().reset();
  tarn::config::settings_defaults(tarn::config::settings_store());
  tarn_gameplay_control_reset();
}

fs::path save_folder() { return tarn::save::retail_save_directory(); }

// The name must fit in 128 bytes: replace() would grow the header for a longer one and push the
// length field off offset 128. For leaf "a.sav" the payload is 16 bytes and the file 128 + 4 + 16
// = 148.
void save_file(const std::string& leaf, const std::string& name, int age) {
  fs::create_directories(save_folder());
  std::string header(128, '\0');
  header.replace(0, name.size(), name);
  const std::string payload = "payload of " + leaf;
  const std::uint32_t length = static_cast<std::uint32_t>(payload.size());
  const fs::path path = save_folder() / leaf;
  {
    std::ofstream out(path, std::ios::binary);
    out << header;
    out.write(reinterpret_cast<const char*>(&length), sizeof length);
    out << payload;
  }
  // The inner scope has closed the stream by now; a later flush would set the modification time
  // back to the present.
  struct timeval now {};
  gettimeofday(&now, nullptr);
  const struct timeval times[2] = {{now.tv_sec - age, 0}, {now.tv_sec - age, 0}};
  utimes(path.c_str(), times);
}

void clear_save_folder() {
  std::error_code ec;
  fs::remove_all(save_folder(), ec);
}

std::vector<ContinueCall> calls() {
  const ContinueStandIn& w = world();
  // The count is clamped so that one beyond the log's capacity can't make the copy read past the
  // array.
  std::uint32_t n = std::min<std::uint32_t>(w.log_count, CONTINUE_LOG_MAX);
  return {w.log, w.log + n};
}

std::vector<ContinueCall> calls_of(std::uint32_t callee) {
  std::vector<ContinueCall> out;
  for (const ContinueCall& c : calls()) {
    if (c.callee == callee) out.push_back(c);
  }
  return out;
}

void clear_log() { world().log_count = 0; }

VexmCpu cpu() { return host::fresh_cpu(); }

std::uint32_t call_method(std::uint32_t entry, std::uint32_t self, std::initializer_list<std::uint32_t> args) {
  return x86_guest_thiscall_copy(cpu(), entry, self, args, static_cast<std::uint32_t>(4 * args.size()))
      .gpr[VEXM_EAX];
}

std::uint32_t call_function(std::uint32_t entry, std::initializer_list<std::uint32_t> args) {
  return x86_guest_call_copy(cpu(), entry, args, 0).gpr[VEXM_EAX];
}

void menu_show() { call_method(0x005C9260, ZIZ_WORLD_AT(menu), {}); }
std::uint32_t continue_handler(std::uint32_t arg) {
  // Passes 4 where call_function passes 0: this entry removes its own argument from the stack,
  // though it takes no ECX.
  return x86_guest_call_copy(cpu(), 0x005F2B70, {arg}, 4).gpr[VEXM_EAX];
}
void manager_update() { call_method(0x004B1280, ZIZ_WORLD_AT(manager), {}); }
void file_count() { call_method(0x004B0800, ZIZ_WORLD_AT(manager), {}); }
void page_built() { call_method(0x004B0D20, ZIZ_WORLD_AT(manager), {}); }
void page_input() { call_method(0x005E9D30, ZIZ_WORLD_AT(popup), {0}); }

void choose_file(std::int32_t n) {
  // A command record: the game's accessor hands its value on.
  std::uint32_t command = ZIZ_WORLD_AT(pad_entities[15]);
  guest_write32(command, 0);
  guest_write32(command + 4, static_cast<std::uint32_t>(n));
  call_method(0x0049F010, ZIZ_WORLD_AT(manager), {command});
}

void get_up_end(std::uint32_t entity, float health) {
  std::uint32_t bits = 0;
  // The argument slot carries the float's bit pattern, so 1.0f goes over as 0x3F800000; a numeric
  // cast would pass 1.
  std::memcpy(&bits, &health, 4);
  call_method(0x004220D0, entity, {0, bits});
}

std::uint32_t page() {
  std::uint32_t index = guest_read32(ZIZ_WORLD_AT(popup) + 0x403C);
  // Pages are 0x1560 bytes apart, the first at offset 24, so index 2 gives 0x2AD8. An index of 3
  // or more, including a negative one read as unsigned, falls back to page 0.
  return ZIZ_WORLD_AT(popup) + (index >= 3 ? 0 : index) * 0x1560 + 24;
}

std::string page_text(unsigned column, unsigned row) {
  static constexpr std::uint32_t kColumns[3] = {0x400, 0x901, 0xE02};
  // One byte longer than a row and zeroed, so a row filled to all 128 bytes still ends in a
  // terminator.
  char text[129] = {};
  std::memcpy(text, guest_host_ptr(page() + kColumns[column] + 128 * row), 128);
  return text;
}

void lay_out_entities(std::uint32_t mask, const std::vector<Pad>& pads) {
  std::memset(guest_host_ptr(kSlots), 0, 4 + 4 * 4096);
  // This word is also slot 782 (4 + 4 * 782 = 0xC3C). It has to follow the memset, which clears
  // it.
  guest_write32(kSlots + 0xC3C, mask);
  std::uint32_t text_at = 0;
  // Texts are packed end to end with their terminators: "hero_party" takes 11 bytes, so the first
  // pad's text starts at 11 and, at the default 18 bytes, the second at 29.
  auto define = [&](std::uint32_t id, const char* text) {
    guest_write32(kTextPool + 4 + 4 * id, text_at);
    std::size_t n = std::strlen(text) + 1;
    std::memcpy(guest_host_ptr(kTextPool + 0x4008 + text_at), text, n);
    text_at += static_cast<std::uint32_t>(n);
  };
  define(1, "hero_party");
  auto place = [](std::uint32_t slot, std::uint32_t entity, std::uint32_t id) {
    guest_write32(kSlots + 4 + 4 * slot, entity);
    guest_write32(entity + 20, id);
    guest_write32(entity + 28, slot + 1);
  };
  for (std::uint32_t i = 0; i < CONTINUE_PARTY; ++i) place(i, ZIZ_WORLD_AT_I(entities, i), 1);
  for (std::uint32_t k = 0; k < pads.size(); ++k) {
    std::uint32_t entity = ZIZ_WORLD_AT_I(pad_entities, k);
    define(2 + k, pads[k].definition);
    place(CONTINUE_PARTY + k, entity, 2 + k);
    const float position[3] = {pads[k].x, pads[k].y, pads[k].z};
    std::memcpy(guest_host_ptr(entity + 32), position, sizeof position);
  }
  // Every further slot up to the mask holds one of the party's entities
  // again; the slot at the mask's own place is the mask.
  for (std::uint32_t slot = CONTINUE_PARTY + static_cast<std::uint32_t>(pads.size()); slot <= mask && slot < 4096;
       ++slot) {
    // Written directly instead of through place(), so each entity keeps its first slot's number at
    // offset 28. With mask 7 and one pad, slots 6 and 7 repeat party entities 1 and 2.
    if (4 + 4 * slot != 0xC3C) guest_write32(kSlots + 4 + 4 * slot, ZIZ_WORLD_AT_I(entities, slot % CONTINUE_PARTY));
  }
}

void place_hero(unsigned index, float x, float y, float z) {
  ContinueEntity& e = world().entities[index];
  e.x = x;
  e.y = y;
  e.z = z;
}

}  // namespace ziz::cont
