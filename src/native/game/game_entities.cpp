// The entity readers over the game's slot table and text pool.
#include "tarn/native/game_entities.h"

#include <cstring>

namespace tarn::native {
namespace {

constexpr std::uint32_t kSlotMask = 0xC3C;  // the highest slot number
// Caps the walk in for_each_entity whatever the guest's mask says: with a mask of 0xFFFFFFFF it
// still ends after 4096 slots.
constexpr std::uint32_t kLastSlot = 4095;
constexpr std::uint32_t kPoolText = 0x4008;
constexpr std::size_t kDefinitionMax = 47;

bool read_u32(const GuestMemoryView& view, std::uint32_t address, std::uint32_t* out) {
  return view.read(address, out, sizeof *out);
}

std::uint32_t slot_address(const EntityTables& tables, std::uint32_t slot) { return tables.slots + 4 + 4 * slot; }

// The pool text of id into text (empty for id 0 or an unreadable text).
void pool_text_into(const GuestMemoryView& view, const EntityTables& tables, std::uint32_t id,
                    char (&text)[kDefinitionMax + 1]) {
  // The read fills at most 47 of the 48 bytes, so the last zero ends even a longer text, which is
  // cut there.
  std::memset(text, 0, sizeof text);
  std::uint32_t offset = 0;
  // The top byte of the id is no part of the index: 0x01000005 reads entry 5, at text_pool + 24.
  if (id == 0 || !read_u32(view, tables.text_pool + 4 + 4 * (id & 0xFFFFFFu), &offset) ||
      !view.read(tables.text_pool + kPoolText + offset, text, kDefinitionMax)) {
    text[0] = 0;
  }
}

// Into *e, which a scan reuses: its definition keeps its storage.
bool read_entity(const GuestMemoryView& view, const EntityTables& tables, std::uint32_t address, EntityView* e) {
  // A false return can leave *e half updated, a new address and handle beside the last entity's
  // position, so callers use it only on true.
  e->address = address;
  std::uint32_t id = 0;
  float position[3];
  if (!read_u32(view, address + 28, &e->handle) || !read_u32(view, address + 20, &id) ||
      !view.read(address + 32, position, sizeof position)) {
    return false;
  }
  e->x = position[0];
  e->y = position[1];
  e->z = position[2];
  char text[kDefinitionMax + 1];
  pool_text_into(view, tables, id, text);
  e->definition.assign(text);
  return true;
}

}  // namespace

std::string pool_text(const GuestMemoryView& view, const EntityTables& tables, std::uint32_t id) {
  char text[kDefinitionMax + 1];
  pool_text_into(view, tables, id, text);
  return text;
}

std::optional<EntityView> entity_by_handle(const GuestMemoryView& view, const EntityTables& tables,
                                           std::uint32_t handle) {
  std::uint32_t mask = 0, pointer = 0;
  // The low bits of the handle pick the slot: with a mask of 0xFFF, handle 0x12345 looks in slot
  // 0x345.
  if (handle == 0 || tables.slots == 0 || !read_u32(view, tables.slots + kSlotMask, &mask) ||
      !read_u32(view, slot_address(tables, handle & mask), &pointer) || pointer == 0) {
    return std::nullopt;
  }
  EntityView e;
  // Handles that differ above the mask share a slot, so the object's own handle must match; a
  // handle whose slot now holds another object gives nullopt.
  if (!read_entity(view, tables, pointer, &e) || e.handle != handle) return std::nullopt;
  return e;
}

void for_each_entity(const GuestMemoryView& view, const EntityTables& tables,
                     const std::function<void(const EntityView&)>& visit) {
  std::uint32_t mask = 0;
  if (tables.slots == 0 || !read_u32(view, tables.slots + kSlotMask, &mask)) return;
  // Each visit gets this one view, overwritten by the next entity, so a visitor must copy what it
  // keeps.
  EntityView e;
  for (std::uint32_t slot = 0; slot <= mask && slot <= kLastSlot; ++slot) {
    std::uint32_t pointer = 0;
    // An empty or unreadable slot is skipped and does not end the scan.
    if (!read_u32(view, slot_address(tables, slot), &pointer) || pointer == 0) continue;
    if (read_entity(view, tables, pointer, &e)) visit(e);
  }
}

std::vector<EntityView> all_entities(const GuestMemoryView& view, const EntityTables& tables) {
  std::vector<EntityView> out;
  for_each_entity(view, tables, [&out](const EntityView& e) { out.push_back(e); });
  return out;
}

}  // namespace tarn::native
