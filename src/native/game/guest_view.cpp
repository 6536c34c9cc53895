// The live guest behind the readers' view, and the readers' entry points on
// the running game.
#include "tarn/native/guest_view.h"

#include "tarn/native/game_entities.h"
#include "tarn/native/guest_memory.h"
#include "tarn/native/menu_snapshot.h"
#include "tarn/native/modules.h"

namespace tarn::native {
namespace {

constexpr std::uint32_t kEntitySlots = 0x378B70, kEntityTextPool = 0x62C440;

}  // namespace

bool LiveGuestMemory::read(std::uint32_t address, void* destination, std::size_t length) const {
  if (address == 0) return false;
  return guest_memory_try_read(address, destination, length) == 1;
}

EntityTables live_entity_tables() {
  // Without the image the tables' offsets would name low host pages.
  std::uint32_t image = x86_module_base("Brum2.exe");
  if (image == 0) return {};
  return {image + kEntitySlots, image + kEntityTextPool};
}

}  // namespace tarn::native

namespace tarn::menu {

ReadStatus read_live_menu(MenuSnapshot* out, std::uint32_t* failed_address) {
  std::uint32_t failed = 0;
  ReadStatus status = ReadStatus::no_manager;
  MenuSnapshot snapshot;
  if (std::uint32_t image = x86_module_base("Brum2.exe")) {
    native::LiveGuestMemory live;
    RetailMenuModel model(live, image);
    status = model.read(&snapshot);
    failed = model.reader().failed_address;
  }
  if (out) *out = std::move(snapshot);
  if (failed_address) *failed_address = failed;
  return status;
}

}  // namespace tarn::menu
