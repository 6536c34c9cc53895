// The game's current front-end menu read out of guest memory: the menu, its
// items with their texts, rectangles and list boxes, the rows in the order
// the game walks them, the values rows show and the heroes items show.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <unordered_map>

#include "game_layout.hpp"
#include "tarn/native/menu_snapshot.h"

namespace tarn::menu {
namespace {

using namespace native::game_layout;

// Offsets from the image base.
constexpr std::uint32_t kMenuManager = 0x4AFF18;
// A record is 112 bytes, of which only the first 88 are read as text.
constexpr std::uint32_t kRowRecords = 0x4A83F4, kRowRecordSize = 112, kRowTextSize = 88;
constexpr std::uint32_t kLabelSlots = 0x4ADAB8, kLabelSlotSize = 32, kLabelSlotCount = 20;
// One bit per label slot tells whether that slot's text is valid.
constexpr std::uint32_t kLabelSlotMask = 0x4ADD9C;
// Names and getters are parallel tables with different strides: entry i has its name at 16 * i and
// its getter at 8 * i.
constexpr std::uint32_t kRegistryNames = 0x3ACAEC, kRegistryNameSize = 16;
constexpr std::uint32_t kRegistryGetters = 0x3AD07C, kRegistryGetterSize = 8;
constexpr std::uint32_t kRegistryCount = 70;

// Inside the menu manager.
constexpr std::uint32_t kCurrentMenu = 0x86090;

// Inside a menu.
constexpr std::uint32_t kDescText = 0x2F4;
constexpr std::uint32_t kFocusedItem = 0x324;
// 24 bytes give 192 bits, enough for one bit per item slot.
constexpr std::uint32_t kSlotMask = 0x15F0, kSlotMaskBytes = 24;
// Counts up to 175 are accepted, which matches the number of pointer slots.
constexpr std::uint32_t kItemCount = 0x1608, kItemCountLimit = 176;
constexpr std::uint32_t kItemPointers = 0x160C, kItemSlots = 175;
// The word at 0x18E8 is the skill in one menu class and the mode in another, so the class must be
// known before it is read.
constexpr std::uint32_t kTeamMode = 0x18D8, kTeamSkill = 0x18E8, kShopMode = 0x18E8;

// Inside an item.
constexpr std::size_t kItemBytes = 184, kListBoxBytes = 228;
constexpr std::uint32_t kName = 8, kUse = 36, kLeft = 40, kRight = 44, kGetter = 52, kFill = 64;
constexpr std::uint32_t kLinks = 92;
constexpr std::uint32_t kX = 112, kY = 114, kWidth = 116, kHeight = 118, kVerticalOffset = 122;
constexpr std::uint32_t kLabelId = 156, kLabelSlot = 160;
constexpr std::uint32_t kTextBoxFallback = 172, kTextBoxText = 176, kTextBoxMax = 4096;
// This lies past the 184 bytes read for every item and needs a read of its own.
constexpr std::uint32_t kMasksLocked = 188;
// These offsets overlap the text box fields and the lock byte; the item's class decides which
// meaning applies.
constexpr std::uint32_t kListSelected = 172, kListRows = 188, kListTop = 216, kListVisible = 219;
constexpr std::uint32_t kListRowHeight = 224;
// Inside a list's row block.
constexpr std::uint32_t kRowCount = 132, kRowsMax = 132;
constexpr std::size_t kEntryMax = 63;

constexpr std::uint8_t kStartRow = 0x02, kEnabled = 0x08, kOutOfNavigation = 0x10;
constexpr int kUp = 2, kDown = 3;
// Bounds the number of links followed in one step, and with it the list of items passed.
constexpr int kStepBound = 32;

// Copies the bytes because p need not be aligned for a 32-bit read.
std::uint32_t le32(const std::uint8_t* p) {
  std::uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Goes through a signed 16-bit value, so the bytes FF FF become -1 and negative coordinates
// survive the widening.
std::int32_t le16(const std::uint8_t* p) {
  std::int16_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// The table holds addresses for the preferred image base, so each is moved to the actual base
// before comparing: a row 0x1000 past the preferred base matches image + 0x1000.
ItemClass item_class_of(std::uint32_t vtable, std::uint32_t image) {
  for (const ItemClassRow& row : kItemClasses) {
    if (vtable == image + (row.vtable - kPreferredImageBase)) return row.item_class;
  }
  return ItemClass::unknown;
}

// read_menu chooses the class-specific fields by comparing this name, so the strings in the table
// matter beyond display.
const char* menu_class_of(std::uint32_t vtable, std::uint32_t image) {
  for (const MenuClassRow& row : kMenuClasses) {
    if (vtable == image + (row.vtable - kPreferredImageBase)) return row.name;
  }
  return "unknown";
}

bool has_list_box(ItemClass c) {
  return c == ItemClass::CMenuItemListBox || c == ItemClass::CMenuItemListCodex ||
         c == ItemClass::CMenuItemListChars || c == ItemClass::CMenuItemSkills;
}

// CMenuItemText and the classes from CMenuItemBar on keep a label slot.
bool has_label_slot(ItemClass c) {
  // The range test relies on the order of the enum: a class inserted between CMenuItemBar and
  // CMenuItemSkills is taken to have a label slot.
  return c == ItemClass::CMenuItemText ||
         (static_cast<int>(c) >= static_cast<int>(ItemClass::CMenuItemBar) &&
          static_cast<int>(c) <= static_cast<int>(ItemClass::CMenuItemSkills));
}

std::int32_t link_of(const MenuItem& item, int direction) {
  switch (direction) {
    case 0:
      return item.link_left;
    case 1:
      return item.link_right;
    case kUp:
      return item.link_up;
    default:
      return item.link_down;
  }
}

// One list row's text: the first column up to 63 bytes, then a cell per TAB.
void split_row(const std::uint8_t* row, ListBoxState* out) {
  const char* text = reinterpret_cast<const char*>(row);
  // A row that fills all 88 bytes has no terminator, and the end of the buffer then serves as the
  // end of the text.
  const char* end = std::find(text, text + kRowTextSize, '\0');
  const char* tab = std::find(text, end, '\t');
  out->entries.push_back(native::latin1_to_utf8(
      std::string(text, std::min<std::size_t>(static_cast<std::size_t>(tab - text), kEntryMax))));
  std::vector<std::string> cells;
  // "Sword, TAB, 12, TAB, 3" gives the entry "Sword" and the cells "12" and "3". A TAB at the very
  // end adds one empty cell.
  while (tab != end) {
    const char* cell = tab + 1;
    tab = std::find(cell, end, '\t');
    cells.push_back(native::latin1_to_utf8(std::string(cell, tab)));
  }
  // Added even when there are no cells, so values and entries keep the same length and index.
  out->values.push_back(std::move(cells));
}

}  // namespace

ReadStatus RetailMenuModel::read(MenuSnapshot* out) {
  *out = MenuSnapshot{};
  reader_.failed_address = 0;
  // The popup is read before the menu, so its state is reported even when there is no manager or
  // no menu.
  if (!read_popup(&out->popup)) return ReadStatus::unreadable;
  std::uint32_t manager = 0, menu = 0;
  if (!reader_.u32(reader_.image() + kMenuManager, &manager)) return ReadStatus::unreadable;
  if (manager == 0) return ReadStatus::no_manager;
  if (!reader_.u32(manager + kCurrentMenu, &menu)) return ReadStatus::unreadable;
  if (menu == 0) return ReadStatus::no_menu;
  return read_menu(menu, out);
}

// Returns false only for unreadable memory; without a popup manager it succeeds with the popup
// down.
bool RetailMenuModel::read_popup(bool* up) {
  *up = false;
  std::uint32_t popup = 0, page = 0;
  if (!reader_.u32(reader_.image() + kPopupManager, &popup)) return false;
  if (popup == 0) return true;
  if (!reader_.u32(popup + kPopupPage, &page)) return false;
  // A page number out of range is read as page 0, which keeps the address inside the page array.
  if (page >= kPopupPages) page = 0;
  std::uint8_t visible = 0;
  if (!reader_.bytes(popup + page * kPopupPageSize + kPopupVisible, &visible, 1)) return false;
  *up = visible & 1;
  return true;
}

// Builds the snapshot in passes: first all items, then their links as indexes, then the row order
// that needs those links, and last the values and heroes that are attached to finished items.
ReadStatus RetailMenuModel::read_menu(std::uint32_t menu, MenuSnapshot* out) {
  // Kept aside because the reset on the next line would erase what read_popup found.
  bool popup = out->popup;
  *out = MenuSnapshot{};
  out->popup = popup;
  out->address = menu;
  std::uint32_t vtable = 0, count = 0, focused = 0;
  std::uint8_t mask[kSlotMaskBytes];
  if (!reader_.u32(menu, &vtable) || !reader_.c_string(menu + kMenuName, kMenuNameMax, &out->name) ||
      !reader_.u32(menu + kItemCount, &count) || !reader_.u32(menu + kFocusedItem, &focused) ||
      !reader_.bytes(menu + kSlotMask, mask, sizeof mask)) {
    return ReadStatus::unreadable;
  }
  // The count serves only as a plausibility check; the items themselves are found through the slot
  // mask. The failing address is recorded as for an unreadable word.
  if (count >= kItemCountLimit) {
    reader_.fail(menu + kItemCount);
    return ReadStatus::unreadable;
  }
  out->class_name = menu_class_of(vtable, reader_.image());

  std::uint32_t word = 0;
  const std::string& c = out->class_name;
  if (c == "CMenuTeam" || c == "CMenuCodex") {
    if (!reader_.u32(menu + kTeamMode, &word)) return ReadStatus::unreadable;
    out->mode = word;
  }
  if (c == "CMenuTeam") {
    if (!reader_.u32(menu + kTeamSkill, &word)) return ReadStatus::unreadable;
    // A negative word leaves assigning_skill unset.
    if (static_cast<std::int32_t>(word) >= 0) out->assigning_skill = static_cast<std::int32_t>(word);
  }
  if (c == "CMenuShop") {
    if (!reader_.u32(menu + kShopMode, &word)) return ReadStatus::unreadable;
    out->mode = word;
  }
  for (std::uint32_t i = 0; i < out->desctext.size(); ++i) {
    if (!reader_.u32(menu + kDescText + 4 * i, &word) || !reader_.pool2_string(word, &out->desctext[i])) {
      return ReadStatus::unreadable;
    }
  }

  // Links are guest pointers and may name items in later slots, so they are turned into indexes
  // only after every item is read.
  std::unordered_map<std::uint32_t, std::int32_t> index_of;
  std::vector<std::array<std::uint32_t, 4>> links;
  std::vector<std::uint32_t> getters;
  for (std::uint32_t slot = 0; slot < kItemSlots; ++slot) {
    // Slot 10 is bit 2 of mask byte 1. Clear bits and null pointers are skipped, so an item's
    // index can be smaller than its slot number.
    if (!((mask[slot / 8] >> (slot % 8)) & 1)) continue;
    std::uint32_t pointer = 0;
    if (!reader_.u32(menu + kItemPointers + 4 * slot, &pointer)) return ReadStatus::unreadable;
    if (pointer == 0) continue;
    MenuItem item;
    std::array<std::uint32_t, 4> item_links{};
    std::uint32_t getter = 0;
    if (!read_item(pointer, slot, &item, &item_links, &getter)) return ReadStatus::unreadable;
    auto index = static_cast<std::int32_t>(out->items.size());
    item.focused = pointer == focused;
    if (item.focused) out->focus_index = index;
    index_of[pointer] = index;  // a later slot holding the same item wins
    out->items.push_back(std::move(item));
    links.push_back(item_links);
    getters.push_back(getter);
  }
  for (std::size_t i = 0; i < out->items.size(); ++i) {
    std::int32_t resolved[4];
    for (int k = 0; k < 4; ++k) {
      auto found = links[i][k] ? index_of.find(links[i][k]) : index_of.end();
      // A null link and a link to an item outside the snapshot both become -1.
      resolved[k] = found == index_of.end() ? -1 : found->second;
    }
    MenuItem& item = out->items[i];
    item.link_left = resolved[0];
    item.link_right = resolved[1];
    item.link_up = resolved[2];
    item.link_down = resolved[3];
  }
  // Order matters: order_rows steps along the resolved links, and pair_values goes through the
  // rows it produces.
  order_rows(out);
  if (!pair_values(out, getters) || !attach_heroes(out)) return ReadStatus::unreadable;
  return ReadStatus::ok;
}

// Decodes the common fields from one block read and leaves the four links and the getter as raw
// guest pointers for read_menu to resolve.
bool RetailMenuModel::read_item(std::uint32_t item, std::uint32_t slot, MenuItem* out,
                                std::array<std::uint32_t, 4>* links, std::uint32_t* getter) {
  std::uint8_t b[kItemBytes];
  if (!reader_.bytes(item, b, sizeof b)) return false;
  *out = MenuItem{};
  out->address = item;
  out->slot = slot;
  out->item_class = item_class_of(le32(b), reader_.image());
  out->flags = b[kItemFlags];
  if (!reader_.pool2_string(le32(b + kName), &out->name) || !reader_.pool2_string(le32(b + kUse), &out->use) ||
      !reader_.pool2_string(le32(b + kLeft), &out->left) || !reader_.pool2_string(le32(b + kRight), &out->right) ||
      !read_label(b, out->item_class, &out->label)) {
    return false;
  }
  // The edges are inclusive. With x = 100, width 50, y = 200, vertical offset 7 and height 20,
  // left is 100, right 149, bottom 200 + 3 = 203 and top 203 - 20 - 1 = 182.
  std::int32_t x = le16(b + kX), y = le16(b + kY);
  out->rect.left = x;
  out->rect.right = x + le16(b + kWidth) - 1;
  out->rect.bottom = y + le16(b + kVerticalOffset) / 2;
  out->rect.top = out->rect.bottom - le16(b + kHeight) - 1;
  out->navigable = (out->flags & kEnabled) && !(out->flags & (kItemHidden | kOutOfNavigation));
  if (out->item_class == ItemClass::CMenuItemBar) {
    float fill;
    std::memcpy(&fill, b + kFill, sizeof fill);
    // An infinite or NaN fill is left out of the snapshot.
    if (std::isfinite(fill)) out->fill = fill;
  }
  if (out->item_class == ItemClass::CMenuItemCharSummary) {
    std::uint8_t locked = 0;
    if (!reader_.bytes(item + kMasksLocked, &locked, 1)) return false;
    out->masks_locked = locked & 1;
  }
  if (has_list_box(out->item_class)) {
    ListBoxState box;
    if (!read_list_box(item, b, &box)) return false;
    out->list_box = std::move(box);
  }
  // The order is left, right, up, down, the same order in which read_menu assigns the resolved
  // links.
  for (int k = 0; k < 4; ++k) (*links)[k] = le32(b + kLinks + 4 * k);
  *getter = le32(b + kGetter);
  return true;
}

// The text comes from a string pointer, a label slot or a string id, depending on the class.
// Success with an empty string means the item has no label; false means a failed read or an
// impossible slot.
bool RetailMenuModel::read_label(const std::uint8_t* item_bytes, ItemClass item_class, std::string* out) {
  out->clear();
  if (item_class == ItemClass::CMenuItemTextBox) {
    std::uint32_t text = le32(item_bytes + kTextBoxText);
    if (text == 0) text = le32(item_bytes + kTextBoxFallback);
    if (text == 0) return true;
    std::string stored;
    if (!reader_.c_string(text, kTextBoxMax, &stored)) return false;
    *out = native::latin1_to_utf8(stored);
    return true;
  }
  if (!has_label_slot(item_class)) return true;
  std::uint32_t slot = le32(item_bytes + kLabelSlot);
  // Slot 0 means that no slot is in use, and the label is then looked up by its id.
  if (slot == 0) return reader_.pool2_string(le32(item_bytes + kLabelId), out);
  std::uint32_t valid = 0;
  // The bound is tested first, so the shift below stays under 20 and the slot address stays inside
  // the table.
  if (slot >= kLabelSlotCount) return reader_.fail(reader_.image() + kLabelSlotMask);
  if (!reader_.u32(reader_.image() + kLabelSlotMask, &valid)) return false;
  // A clear bit means the slot's text is not valid, which gives an empty label rather than an
  // error.
  if (!((valid >> slot) & 1)) return true;
  std::string stored;
  if (!reader_.c_string(reader_.image() + kLabelSlots + kLabelSlotSize * slot, kLabelSlotSize, &stored)) {
    return false;
  }
  *out = native::latin1_to_utf8(stored);
  return true;
}

bool RetailMenuModel::read_list_box(std::uint32_t item, const std::uint8_t* item_bytes, ListBoxState* out) {
  std::uint8_t b[kListBoxBytes];
  // The item is read again at its larger size, because the list fields reach past the 184 bytes
  // already held.
  if (!reader_.bytes(item, b, sizeof b)) return false;
  *out = ListBoxState{};
  out->selected = le16(b + kListSelected);
  out->top = le16(b + kListTop);
  out->visible_rows = b[kListVisible];
  out->row_height = le32(b + kListRowHeight);
  std::int32_t x = le16(item_bytes + kX), y = le16(item_bytes + kY);
  // Unlike the item's own rectangle this one ignores the vertical offset: y = 200 and height 20
  // give 179 to 200.
  out->rect = {x, y - le16(item_bytes + kHeight) - 1, x + le16(item_bytes + kWidth) - 1, y};
  std::uint32_t block = le32(b + kListRows), count = 0;
  // No row block is an empty list, not a failure; the fields set so far are kept.
  if (block == 0) return true;
  if (!reader_.u32(block + kRowCount, &count)) return false;
  // The row block is 132 index bytes followed by the count, so a larger count would run past both
  // the block's indexes and the local array.
  if (count > kRowsMax) return reader_.fail(block + kRowCount);
  if (count == 0) return true;
  std::uint8_t rows[kRowsMax];
  if (!reader_.bytes(block, rows, count)) return false;
  out->entries.reserve(count);
  out->values.reserve(count);
  for (std::uint32_t i = 0; i < count; ++i) {
    std::uint8_t text[kRowTextSize];
    // Each byte of the block picks a record in the shared table: the value 3 reads the text at 3 *
    // 112 = 336 bytes in.
    if (!reader_.bytes(reader_.image() + kRowRecords + kRowRecordSize * rows[i], text, sizeof text)) return false;
    split_row(text, out);
  }
  return true;
}

// Follows links in one direction past items that cannot be navigated to. Returns the item reached,
// from itself when there is no move to make, or a negative number when the links run out.
int RetailMenuModel::step(const MenuSnapshot& snapshot, int from, int direction) const {
  const auto n = static_cast<int>(snapshot.items.size());
  if (from < 0 || from >= n) return from;
  int passed[kStepBound];
  int at = from;
  for (int count = 0; count < kStepBound; ++count) {
    int next = link_of(snapshot.items[at], direction);
    if (next < 0) return next;
    if (next >= n || next == from) return from;
    for (int i = 0; i < count; ++i) {
      // Coming back to an item already passed means a ring without a navigable item, so the
      // position does not change.
      if (passed[i] == next) return from;
    }
    if (snapshot.items[next].navigable) return next;
    passed[count] = next;
    at = next;
  }
  return from;
}

// Finds a start row, climbs to the top of its column, then walks down and records each row once.
void RetailMenuModel::order_rows(MenuSnapshot* snapshot) const {
  snapshot->rows.clear();
  const std::vector<MenuItem>& items = snapshot->items;
  int start = -1;
  for (std::size_t i = 0; i < items.size() && start < 0; ++i) {
    if (items[i].navigable && (items[i].flags & kStartRow)) start = static_cast<int>(i);
  }
  // Used only when no navigable item carries the start flag.
  for (std::size_t i = 0; i < items.size() && start < 0; ++i) {
    if (items[i].navigable) start = static_cast<int>(i);
  }
  if (start < 0) return;
  std::vector<bool> marked(items.size());
  marked[start] = true;
  int top = start;
  // In a ring A, B, C that starts at A, going up visits C and then B and stops at the marked A;
  // the check below then moves top from B back to A. The marks also end the loop when step returns
  // the same item.
  for (int up = step(*snapshot, top, kUp); up >= 0 && !marked[up]; up = step(*snapshot, up, kUp)) {
    marked[up] = true;
    top = up;
  }
  // A list that wraps around begins at its start row.
  if (step(*snapshot, top, kUp) == start) top = start;
  // The marks are cleared because the climb has already set them on rows the walk down must visit.
  marked.assign(items.size(), false);
  for (int at = top; at >= 0 && !marked[at]; at = step(*snapshot, at, kDown)) {
    marked[at] = true;
    snapshot->rows.push_back(at);
  }
}

// Links a row to the item that shows its value: the last word of the row's action text names a
// registry entry, and another item with the same getter displays it.
bool RetailMenuModel::pair_values(MenuSnapshot* snapshot, const std::vector<std::uint32_t>& getters) {
  // Every row asks the same 70 registry names: each is read once a pass.
  std::vector<std::string> names;
  for (std::int32_t row : snapshot->rows) {
    MenuItem& item = snapshot->items[row];
    // The first non-empty action counts, in the order use, left, right.
    const std::string& action = !item.use.empty() ? item.use : !item.left.empty() ? item.left : item.right;
    std::size_t end = action.find_last_not_of(' ');
    if (end == std::string::npos) continue;
    // For "set volume" with trailing spaces, end is the final "e" and begin the "v", so "volume"
    // is looked up.
    std::size_t begin = action.rfind(' ', end);
    begin = begin == std::string::npos ? 0 : begin + 1;
    std::uint32_t getter = 0;
    if (!registry_lookup(action.substr(begin, end + 1 - begin), &getter, &names)) return false;
    // Zero means the name is not registered or has no getter; going on would pair the row with an
    // item that has no getter either.
    if (getter == 0) continue;
    for (std::size_t j = 0; j < snapshot->items.size() && j < getters.size(); ++j) {
      if (static_cast<std::int32_t>(j) != row && getters[j] == getter) {
        item.value_item = static_cast<std::int32_t>(j);
        break;
      }
    }
  }
  return true;
}

// A single lookup with a name list of its own, which is dropped afterwards.
bool RetailMenuModel::registry_getter(const std::string& name, std::uint32_t* getter) {
  std::vector<std::string> names;
  return registry_lookup(name, getter, &names);
}

bool RetailMenuModel::registry_lookup(const std::string& name, std::uint32_t* getter,
                                      std::vector<std::string>* names) {
  *getter = 0;
  for (std::uint32_t i = 0; i < kRegistryCount; ++i) {
    // The list fills in table order and only as far as a search has gone, so i is never beyond its
    // size and a later search reads on from where the last one stopped.
    if (i == names->size()) {
      std::uint32_t id = 0;
      std::string entry;
      if (!reader_.u32(reader_.image() + kRegistryNames + kRegistryNameSize * i, &id) ||
          !reader_.pool0_string(id, &entry)) {
        return false;
      }
      names->push_back(std::move(entry));
    }
    if ((*names)[i] == name) return reader_.u32(reader_.image() + kRegistryGetters + kRegistryGetterSize * i, getter);
  }
  // An unknown name is a success with the getter left at 0; false is kept for unreadable memory.
  return true;
}

bool RetailMenuModel::attach_heroes(MenuSnapshot* snapshot) {
  bool shows_heroes = false;
  for (const MenuItem& item : snapshot->items) {
    shows_heroes |= item.item_class == ItemClass::CMenuItemListChars ||
                    item.item_class == ItemClass::CMenuItemCharSummary;
  }
  // The hero table is read only for menus that show heroes, so a failed read there cannot spoil
  // other menus.
  if (!shows_heroes) return true;
  std::vector<native::HeroRecord> heroes;
  if (!native::RetailHeroTable(reader_).read(&heroes)) return false;
  for (MenuItem& item : snapshot->items) {
    if (item.item_class == ItemClass::CMenuItemCharSummary) {
      // Heroes are matched by the item's label, so the labels must be read before this runs;
      // without a match the item has no hero.
      if (const native::HeroRecord* h = native::find_hero(heroes, item.label)) item.hero = *h;
    } else if (item.item_class == ItemClass::CMenuItemListChars && item.list_box) {
      item.heroes.clear();
      for (const std::string& entry : item.list_box->entries) {
        const native::HeroRecord* h = native::find_hero(heroes, entry);
        // An entry without a hero still gets an empty place, which keeps heroes[i] in step with
        // entries[i].
        item.heroes.push_back(h ? std::optional<native::HeroRecord>(*h) : std::nullopt);
      }
    }
  }
  return true;
}

}  // namespace tarn::menu
