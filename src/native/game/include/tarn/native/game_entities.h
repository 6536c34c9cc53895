// Host-side copies of the game's heroes and live entities, read through a
// guest memory view.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tarn/native/guest_view.h"

namespace tarn::native {

// One hero of the game's roster.
struct HeroRecord {
  std::string name;          // internal name as stored
  std::string display_name;  // UTF-8
  std::int32_t level = 0;
  std::uint32_t actor = 0;  // live object, 0 when none
  bool fallen = false;
  bool unlocked = false;
  std::array<std::string, 4> power_slots;  // as stored
};

// The game's roster of 31 hero records. Every failed read fails the call
// and leaves its address in the reader.
class RetailHeroTable {
 public:
  explicit RetailHeroTable(GuestImageReader& reader) : reader_(reader) {}
  // The named heroes in record order, levels with the mission bonus; a
  // table pointer of 0 is no heroes. After a failure *out keeps the
  // records read before it.
  bool read(std::vector<HeroRecord>* out);
  bool read_record(std::uint32_t record, HeroRecord* out);
  // The hero the current mission boosts and by how much; nothing (empty
  // name, 0) when the mission names none.
  bool read_mission_bonus(std::string* hero_name, int* bonus);
  // Indices past the 297 unlock bits are locked without a read.
  bool read_unlocked(int index, bool* unlocked);

 private:
  GuestImageReader& reader_;
};

// The first record whose name equals name with A-Z folded to lower case.
const HeroRecord* find_hero(const std::vector<HeroRecord>& heroes, std::string_view name);

// Where the entity slot table and the entity text pool are.
struct EntityTables {
  std::uint32_t slots = 0;
  std::uint32_t text_pool = 0;
};

struct EntityView {
  std::uint32_t address = 0;
  std::uint32_t handle = 0;
  std::string definition;  // at most 47 bytes as stored
  float x = 0, y = 0, z = 0;
};

// The running game's tables; both 0, which hold nothing, while Brum2.exe is
// not registered.
EntityTables live_entity_tables();
// The text of a pool id; empty for id 0 or when it cannot be read.
std::string pool_text(const GuestMemoryView& view, const EntityTables& tables, std::uint32_t id);
// The live entity a handle names; nothing for handle 0, an unreadable slot
// or a stale handle.
std::optional<EntityView> entity_by_handle(const GuestMemoryView& view, const EntityTables& tables,
                                           std::uint32_t handle);
// Every readable entity in slot order, at most slots 0 to 4095; the scan
// hands one view to visit after another (reused, so copy what is kept).
void for_each_entity(const GuestMemoryView& view, const EntityTables& tables,
                     const std::function<void(const EntityView&)>& visit);
std::vector<EntityView> all_entities(const GuestMemoryView& view, const EntityTables& tables);

}  // namespace tarn::native
