// The menu snapshot's names and its list-box cells, and the live read.
#include "tarn/native/menu_snapshot.h"

namespace tarn::menu {

std::string ListBoxState::value(std::size_t row) const {
  std::string out;
  if (row >= values.size()) return out;
  for (std::size_t i = 0; i < values[row].size(); ++i) {
    if (i) out += ' ';
    out += values[row][i];
  }
  return out;
}

ReadStatus read_live_menu(MenuSnapshot* out, std::uint32_t* failed_address) {
  if (out) *out = MenuSnapshot{};
  if (failed_address) *failed_address = 0;
  return ReadStatus::no_manager;
}

const char* item_class_name(ItemClass item_class) {
  switch (item_class) {
#define TARN_MENU_ITEM_CLASS_NAME(value, name) \
  case ItemClass::name:                        \
    return #name;
    TARN_MENU_ITEM_CLASSES(TARN_MENU_ITEM_CLASS_NAME)
#undef TARN_MENU_ITEM_CLASS_NAME
    default:
      return "unknown";
  }
}

const char* read_status_name(ReadStatus status) {
  switch (status) {
    case ReadStatus::ok:
      return "ok";
    case ReadStatus::no_manager:
      return "no menu manager yet";
    case ReadStatus::no_menu:
      return "no menu is up";
    default:
      return "unreadable";
  }
}

}  // namespace tarn::menu
