// The entity readers over the game's slot table and text pool.
#include "tarn/native/game_entities.h"

namespace tarn::native {
namespace {

constexpr std::uint32_t kSlotMask = 0xC3C;  // the highest slot number
constexpr std::uint32_t kLastSlot = 4095;
constexpr std::uint32_t kPoolText = 0x4008;
constexpr std::size_t kDefinitionMax = 47;

bool read_u32(const GuestMemoryView& view, std::uint32_t address, std::uint32_t* out) {
  return view.read(address, out, sizeof *out);
}

std::uint32_t slot_address(const EntityTables& tables, std::uint32_t slot) { return tables.slots + 4 + 4 * slot; }

std::optional<EntityView> read_entity(const GuestMemoryView& view, const EntityTables& tables,
                                      std::uint32_t address) {
  EntityView e;
  e.address = address;
  std::uint32_t id = 0;
  float position[3];
  if (!read_u32(view, address + 28, &e.handle) || !read_u32(view, address + 20, &id) ||
      !view.read(address + 32, position, sizeof position)) {
    return std::nullopt;
  }
  e.x = position[0];
  e.y = position[1];
  e.z = position[2];
  e.definition = pool_text(view, tables, id);
  return e;
}

}  // namespace

std::string pool_text(const GuestMemoryView& view, const EntityTables& tables, std::uint32_t id) {
  if (id == 0) return {};
  std::uint32_t offset = 0;
  if (!read_u32(view, tables.text_pool + 4 + 4 * (id & 0xFFFFFFu), &offset)) return {};
  char text[kDefinitionMax + 1] = {};
  if (!view.read(tables.text_pool + kPoolText + offset, text, kDefinitionMax)) return {};
  return text;
}

std::optional<EntityView> entity_by_handle(const GuestMemoryView& view, const EntityTables& tables,
                                           std::uint32_t handle) {
  std::uint32_t mask = 0, pointer = 0;
  if (handle == 0 || tables.slots == 0 || !read_u32(view, tables.slots + kSlotMask, &mask) ||
      !read_u32(view, slot_address(tables, handle & mask), &pointer) || pointer == 0) {
    return std::nullopt;
  }
  std::optional<EntityView> e = read_entity(view, tables, pointer);
  if (e && e->handle != handle) return std::nullopt;
  return e;
}

std::vector<EntityView> all_entities(const GuestMemoryView& view, const EntityTables& tables) {
  std::vector<EntityView> out;
  std::uint32_t mask = 0;
  if (tables.slots == 0 || !read_u32(view, tables.slots + kSlotMask, &mask)) return out;
  for (std::uint32_t slot = 0; slot <= mask && slot <= kLastSlot; ++slot) {
    std::uint32_t pointer = 0;
    if (!read_u32(view, slot_address(tables, slot), &pointer) || pointer == 0) continue;
    if (std::optional<EntityView> e = read_entity(view, tables, pointer)) out.push_back(std::move(*e));
  }
  return out;
}

}  // namespace tarn::native
