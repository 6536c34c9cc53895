// The menu snapshot's names and its list-box cells.
#include "tarn/native/menu_snapshot.h"

namespace tarn::menu {

// Joins a row's cells with single spaces, so cells "a", "", "b" give "a", two spaces, "b". A row
// past the end gives an empty string, as does a row without cells.
std::string ListBoxState::value(std::size_t row) const {
  std::string out;
  if (row >= values.size()) return out;
  for (std::size_t i = 0; i < values[row].size(); ++i) {
    if (i) out += ' ';
    out += values[row][i];
  }
  return out;
}

const char* item_class_name(ItemClass item_class) {
  for (const ItemClassRow& row : kItemClasses) {
    if (row.item_class == item_class) return row.name;
  }
  return "unknown";
}

const char* read_status_name(ReadStatus status) {
  switch (status) {
    case ReadStatus::ok:
      return "ok";
    case ReadStatus::no_manager:
      return "no menu manager yet";
    case ReadStatus::no_menu:
      return "no menu is up";
    // A status without its own case also reads as unreadable.
    default:
      return "unreadable";
  }
}

}  // namespace tarn::menu
