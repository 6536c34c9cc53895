// The game's hero roster: names, levels with the mission's bonus, power
// slots, unlock bits and whether a hero's live object has fallen.

#include "tarn/native/game_entities.h"

namespace tarn::native {
namespace {

constexpr std::uint32_t kTable = 0x31770C;  // pointer; the records start at table + 4
constexpr std::uint32_t kRecords = 31, kRecordSize = 1272;

// Inside a record.
constexpr std::uint32_t kLevel = 28, kActor = 192;
constexpr std::uint32_t kPowerSlots[4] = {196, 217, 238, 259};
constexpr std::size_t kPowerSlotMax = 20;
constexpr std::uint32_t kName = 336, kDisplayName = 368;
// The limit counts the NUL: 32 bytes without one make c_string fail, and the whole roster read
// with it.
constexpr std::size_t kNameMax = 32;
constexpr std::uint32_t kUnlockIndex = 654;

constexpr std::uint32_t kUnlockBits = 0x32C6F0;
// Counts bits, not words: 297 of them span ten 32-bit words.
constexpr std::uint32_t kUnlockCount = 297;

// Inside the live object.
constexpr std::uint32_t kVitality = 40, kDownFlag = 52;

constexpr std::uint32_t kBonusIndex = 0x382728, kBonusRecords = 0x384E48, kBonusRecordSize = 120;
// The index is one byte, so 253 to 255 are left to mean that there is no bonus.
constexpr std::uint32_t kBonusLast = 252;
constexpr std::uint32_t kBonusLevel = 8;

// Folds ASCII letters only, whatever the locale; bytes from 0x80 up must match exactly.
bool same_folded(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (fold(a[i]) != fold(b[i])) return false;
  }
  return true;
}

}  // namespace

bool RetailHeroTable::read_record(std::uint32_t record, HeroRecord* out) {
  *out = HeroRecord{};
  std::string display;
  std::uint8_t level = 0;
  std::uint16_t unlock = 0;
  // The chain stops at the first failure, so the reader's failed address names that read. The
  // order also matters for unlock, which must be read before read_unlocked gets it.
  if (!reader_.c_string(record + kName, kNameMax, &out->name) ||
      !reader_.c_string(record + kDisplayName, kNameMax, &display) || !reader_.bytes(record + kLevel, &level, 1) ||
      !reader_.u32(record + kActor, &out->actor) || !reader_.bytes(record + kUnlockIndex, &unlock, sizeof unlock) ||
      !read_unlocked(unlock, &out->unlocked)) {
    return false;
  }
  out->level = level;
  for (int i = 0; i < 4; ++i) {
    if (!reader_.c_string(record + kPowerSlots[i], kPowerSlotMax, &out->power_slots[i])) return false;
  }
  out->display_name = latin1_to_utf8(display);
  // Without a live object there is nothing to judge, and fallen keeps its default.
  if (out->actor == 0) return true;
  float vitality = 0;
  std::uint8_t down = 0;
  if (!reader_.bytes(out->actor + kVitality, &vitality, sizeof vitality) ||
      !reader_.bytes(out->actor + kDownFlag, &down, 1)) {
    return false;
  }
  // NaN is not 0 or less: not fallen.
  out->fallen = vitality <= 0 && (down & 1);
  return true;
}

// No bonus is a success with an empty name and 0; false means a read failed.
bool RetailHeroTable::read_mission_bonus(std::string* hero_name, int* bonus) {
  hero_name->clear();
  *bonus = 0;
  std::uint8_t index = 0;
  if (!reader_.bytes(reader_.image() + kBonusIndex, &index, 1)) return false;
  if (index > kBonusLast) return true;
  std::uint32_t record = reader_.image() + kBonusRecords + kBonusRecordSize * index;
  std::uint32_t id = 0;
  if (!reader_.u32(record, &id)) return false;
  if (id == 0) return true;
  std::string name;
  std::int16_t levels = 0;
  if (!reader_.pool0_string(id, &name) || !reader_.bytes(record + kBonusLevel, &levels, sizeof levels)) return false;
  *hero_name = std::move(name);
  *bonus = levels;
  return true;
}

bool RetailHeroTable::read_unlocked(int index, bool* unlocked) {
  // As unsigned, a negative index becomes huge and fails the same range check. Index 40 is bit 8
  // of word 1.
  auto i = static_cast<std::uint32_t>(index);
  *unlocked = false;
  if (i >= kUnlockCount) return true;
  std::uint32_t word = 0;
  if (!reader_.u32(reader_.image() + kUnlockBits + 4 * (i >> 5), &word)) return false;
  *unlocked = (word >> (i & 31)) & 1;
  return true;
}

// A null table is an empty roster, not an error. On false, *out may hold the heroes read before
// the failure.
bool RetailHeroTable::read(std::vector<HeroRecord>* out) {
  out->clear();
  std::uint32_t table = 0;
  if (!reader_.u32(reader_.image() + kTable, &table)) return false;
  if (table == 0) return true;
  std::string bonus_hero;
  int bonus = 0;
  if (!read_mission_bonus(&bonus_hero, &bonus)) return false;
  for (std::uint32_t i = 0; i < kRecords; ++i) {
    HeroRecord hero;
    if (!read_record(table + 4 + kRecordSize * i, &hero)) return false;
    // Unnamed records are dropped, so a position in *out is not a record number.
    if (hero.name.empty()) continue;
    // The level is a byte and the bonus 16 bits: their sum wraps as the game's does.
    if (!bonus_hero.empty() && same_folded(bonus_hero, hero.name)) {
      // Level 10 with a bonus of -3 gives 7; level 200 with 32767 gives 32967, which the cast
      // turns into -32569.
      hero.level = static_cast<std::int16_t>(static_cast<std::uint16_t>(hero.level + bonus));
    }
    out->push_back(std::move(hero));
  }
  return true;
}

// The result points into the vector and dies with any change that moves its elements. The first
// match wins.
const HeroRecord* find_hero(const std::vector<HeroRecord>& heroes, std::string_view name) {
  for (const HeroRecord& h : heroes) {
    if (same_folded(h.name, name)) return &h;
  }
  return nullptr;
}

}  // namespace tarn::native
