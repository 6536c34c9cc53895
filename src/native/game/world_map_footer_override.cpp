// The world-map menu builder, corrected: after the game has built the map,
// the second Back footer that duplicates the first is hidden.
#include <string>

#include "game_layout.hpp"
#include "pellum/log.h"
#include "tarn/native/dispatch.h"
#include "tarn/native/guest_memory.h"
#include "tarn/native/guest_view.h"
#include "tarn/native/menu_fixes.h"
#include "tarn/native/modules.h"
#include "tarn/native/overrides.h"

namespace tarn::native {
namespace {

// Wraps the game's map builder: the guest's own body runs first, then the finished menu is read
// back from guest memory as a snapshot. secondary_back_footer picks the item to hide from that
// snapshot alone, and the wrapper sets one bit in the item's live flags byte. A failed read, or no
// match, leaves the menu as the game built it.
constexpr std::uint32_t kWorldMapVa = 0x005E8C40;
using game_layout::kItemFlags;
using game_layout::kItemHidden;

// The last match wins when items share a name; the pointer is good only while the snapshot lives.
const menu::MenuItem* last_named(const menu::MenuSnapshot& snapshot, const char* name) {
  const menu::MenuItem* found = nullptr;
  for (const menu::MenuItem& item : snapshot.items) {
    if (item.name == name) found = &item;
  }
  return found;
}

bool says_back(const menu::MenuItem& item) { return item.label.find("$MENU_BACK") != std::string::npos; }

void tarn_override_005E8C40(VexmCpu* cpu) {
  // Taken before the guest body runs, as that may overwrite ecx.
  std::uint32_t menu = cpu->gpr[VEXM_ECX];
  x86_guest_body(cpu, "Brum2.exe", kWorldMapVa);
  LiveGuestMemory live;
  menu::MenuSnapshot snapshot;
  if (menu::RetailMenuModel(live, x86_module_base("Brum2.exe")).read_menu(menu, &snapshot) != menu::ReadStatus::ok) {
    pellum_log_error("menu", "world map 0x%08x unreadable, both Backs stay", menu);
    return;
  }
  std::optional<std::uint32_t> footer = secondary_back_footer(snapshot);
  std::uint8_t flags = 0;
  // The item was just read; its flags byte must still be there to change.
  if (!footer || !live.read(*footer + kItemFlags, &flags, 1) || !guest_memory_is_writable(*footer + kItemFlags, 1)) return;
  // The item's other flags are kept.
  flags |= kItemHidden;
  guest_write_bytes(*footer + kItemFlags, &flags, 1);
}

[[maybe_unused]] const int g_registered = x86_register_override("Brum2.exe", kWorldMapVa, tarn_override_005E8C40);

}  // namespace

std::optional<std::uint32_t> secondary_back_footer(const menu::MenuSnapshot& snapshot) {
  if (snapshot.class_name != "CMenuWorldMap") return std::nullopt;
  const menu::MenuItem* first = last_named(snapshot, "desctext1");
  const menu::MenuItem* second = last_named(snapshot, "desctext2");
  // An already hidden second footer gives no result, so nothing is written for it.
  if (!first || !second || (second->flags & kItemHidden) || !says_back(*first) || !says_back(*second)) {
    return std::nullopt;
  }
  return second->address;
}

}  // namespace tarn::native
