// The hero roster on synthetic memory: records, the mission's level bonus,
// unlock bits and fallen heroes.
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>

#include "synthetic_guest.hpp"
#include "tarn/native/game_entities.h"

namespace {

using tarn::native::GuestImageReader;
using tarn::native::HeroRecord;
using tarn::native::RetailHeroTable;
using tarn::testing::SyntheticGuest;
using tarn::testing::SyntheticHeroes;
using tarn::testing::SyntheticPools;

// Image base handed to the reader; the addresses of globals below are written as offsets from it.
constexpr std::uint32_t kImage = 0x00400000;
// The index is one byte. It picks a record of 120 bytes, with the hero's name pointer at 0 and the
// signed 16-bit level bonus at 8.
constexpr std::uint32_t kBonusIndex = kImage + 0x382728, kBonusRecords = kImage + 0x384E48;

// Members are built in the order they are declared, so guest must stay first: the others bind to
// it.
struct World {
  SyntheticGuest guest;
  SyntheticPools pools{guest};
  SyntheticHeroes heroes{guest};
  GuestImageReader reader{guest, kImage};
  World() { heroes.install(); }
  // The mission's bonus record at index.
  void bonus(std::uint8_t index, std::string_view hero, std::int16_t levels) {
    guest.u8(kBonusIndex, index);
    // An empty hero stores a null name pointer. Index 4 puts its record 480 bytes past the first.
    guest.u32(kBonusRecords + 120 * index, hero.empty() ? 0 : pools.pool0(hero));
    guest.i16(kBonusRecords + 120 * index + 8, levels);
  }
};

TEST(RetailHeroTable, RecordsAsStored) {
  World w;
  std::uint32_t r = w.heroes.record(0);
  w.heroes.hero(0, "ann", "Ann\xE9", 7);
  const std::string last(19, 's');
  // The slots start 21 bytes apart, 196 to 259. The third is left empty, to show that an empty
  // slot still reads as a valid string.
  const std::string slots[4] = {"fire", "ice", "", last};
  const std::uint32_t at[4] = {196, 217, 238, 259};
  for (int i = 0; i < 4; ++i) w.guest.text(r + at[i], slots[i]);
  // The 16-bit number at 654 names the record's unlock bit, so 40 here has to match the bit set on
  // the next line for unlocked to read true.
  w.guest.i16(r + 654, 40);
  w.heroes.unlock(40);
  HeroRecord h;
  ASSERT_TRUE(RetailHeroTable(w.reader).read_record(r, &h));
  EXPECT_EQ(h.name, "ann");
  // The guest's single byte E9 comes out as the two UTF-8 bytes C3 A9.
  EXPECT_EQ(h.display_name, "Ann\xC3\xA9");
  EXPECT_EQ(h.level, 7);
  // Without an actor there is no vitality to judge, and the hero counts as not fallen.
  EXPECT_EQ(h.actor, 0u);
  EXPECT_FALSE(h.fallen);
  EXPECT_TRUE(h.unlocked);
  EXPECT_EQ(h.power_slots[0], "fire");
  EXPECT_EQ(h.power_slots[2], "");
  EXPECT_EQ(h.power_slots[3], last);
  // A power slot of 20 bytes has no room for its NUL.
  w.guest.text(r + 259, std::string(21, 't'));
  EXPECT_FALSE(RetailHeroTable(w.reader).read_record(r, &h));
  // The reported address is the start of the string, not the byte where the search for a NUL gave
  // up.
  EXPECT_EQ(w.reader.failed_address, r + 259);
}

TEST(RetailHeroTable, FallenNeedsNoVitalityAndTheDownFlag) {
  // A hero is fallen when vitality is 0 or less and bit 0 of the down byte is set. The other bits
  // don't count: 0xFF passes and 0xFE, with bit 0 clear, doesn't.
  struct Case {
    const char* name;
    float vitality;
    std::uint8_t down;
    bool fallen;
  } cases[] = {
      {"alive", 12.0f, 0, false},
      {"down at 0", 0.0f, 1, true},
      {"down below 0", -3.0f, 0xFF, true},
      {"0 without the flag", 0.0f, 0xFE, false},
      {"the flag with vitality left", 1.0f, 1, false},
      {"NaN is not 0 or less", std::numeric_limits<float>::quiet_NaN(), 1, false},
  };
  for (const Case& c : cases) {
    World w;
    std::uint32_t r = w.heroes.record(0), actor = 0x06100000;
    w.heroes.hero(0, "ann", "Ann", 1);
    w.guest.u32(r + 192, actor);
    w.guest.f32(actor + 40, c.vitality);
    w.guest.u8(actor + 52, c.down);
    HeroRecord h;
    ASSERT_TRUE(RetailHeroTable(w.reader).read_record(r, &h)) << c.name;
    EXPECT_EQ(h.actor, actor) << c.name;
    EXPECT_EQ(h.fallen, c.fallen) << c.name;
  }
  World w;
  // An actor pointer that leads nowhere fails the whole record instead of reading as not fallen;
  // the address reported is that of the vitality, 40 bytes in.
  w.guest.u32(w.heroes.record(0) + 192, 0x0BAD0000);
  HeroRecord h;
  EXPECT_FALSE(RetailHeroTable(w.reader).read_record(w.heroes.record(0), &h));
  EXPECT_EQ(w.reader.failed_address, 0x0BAD0000u + 40);
}

TEST(RetailHeroTable, TheRosterSkipsEmptyNamesAndAddsTheMissionBonus) {
  // The sum is kept as a signed 16-bit level: 255 + 3 gives 258, past a byte, while 255 + 32767 =
  // 33022 becomes 33022 - 65536 = -32514. Index 252 is the last one that counts. If a record can't
  // be read, the heroes found before it stay in the output although the read returns false.
  struct Case {
    const char* name;
    std::function<void(World&)> setup;
    bool ok;
    std::vector<std::pair<std::string, int>> heroes;  // name, level
    std::uint32_t failed;
  } cases[] = {
      {"no table", [](World& w) { w.guest.u32(kImage + 0x31770C, 0); }, true, {}, 0},
      {"no bonus", [](World&) {}, true, {{"ann", 200}, {"BOB", 255}}, 0},
      {"a bonus in mixed case", [](World& w) { w.bonus(4, "Bob", 3); }, true, {{"ann", 200}, {"BOB", 258}}, 0},
      {"255 + 32,767 wraps in 16 bits", [](World& w) { w.bonus(4, "bob", 32767); }, true,
       {{"ann", 200}, {"BOB", -32514}}, 0},
      {"200 - 300", [](World& w) { w.bonus(0, "ANN", -300); }, true, {{"ann", -100}, {"BOB", 255}}, 0},
      {"bonus index 252 is read", [](World& w) { w.bonus(252, "ann", 1); }, true, {{"ann", 201}, {"BOB", 255}},
       0},
      {"bonus index 253 is none", [](World& w) { w.bonus(253, "ann", 1); }, true, {{"ann", 200}, {"BOB", 255}}, 0},
      {"a bonus naming nobody", [](World& w) { w.bonus(7, "", 9); }, true, {{"ann", 200}, {"BOB", 255}}, 0},
      {"a bonus record not there",
       [](World& w) {
         w.guest.u8(kBonusIndex, 100);
         // Index 100 is in range, so its missing record is a failure and not the same as having no
         // bonus. No hero is delivered in this case.
         w.guest.unmap(kBonusRecords + 120 * 100);
       },
       false, {}, kBonusRecords + 120 * 100},
      {"the table pointer not there", [](World& w) { w.guest.unmap(kImage + 0x31770C); }, false, {},
       kImage + 0x31770C},
      {"an unreadable record ends the read",
       [](World& w) { w.guest.text(w.heroes.record(5) + 336, std::string(32, 'x')); }, false,
       {{"ann", 200}, {"BOB", 255}}, 0x06000000 + 4 + 1272 * 5 + 336},
  };
  for (const Case& c : cases) {
    World w;
    w.heroes.hero(0, "ann", "Ann", 200);
    // BOB behind two nameless records shows that an empty name is skipped and doesn't end the
    // roster.
    w.heroes.hero(3, "BOB", "Bob", 255);  // 1 and 2 have no name
    c.setup(w);
    std::vector<HeroRecord> out;
    EXPECT_EQ(RetailHeroTable(w.reader).read(&out), c.ok) << c.name;
    // Each case has a fresh World, so an address left by an earlier failure can't show up here.
    EXPECT_EQ(w.reader.failed_address, c.failed) << c.name;
    ASSERT_EQ(out.size(), c.heroes.size()) << c.name;
    for (std::size_t i = 0; i < out.size(); ++i) {
      // The name keeps its stored case, although the bonus is matched to it without regard to
      // case.
      EXPECT_EQ(out[i].name, c.heroes[i].first) << c.name;
      EXPECT_EQ(out[i].level, c.heroes[i].second) << c.name;
    }
  }
}

TEST(RetailHeroTable, UnlockBitsAndTheirBound) {
  World w;
  // 296 = 9 * 32 + 8, hence the word at byte offset 36.
  w.heroes.unlock(296);  // bit 8 of the tenth word
  std::uint32_t tenth = 0;
  w.guest.read(kImage + 0x32C6F0 + 36, &tenth, 4);
  EXPECT_EQ(tenth, 1u << 8);
  RetailHeroTable table(w.reader);
  bool unlocked = false;
  EXPECT_TRUE(table.read_unlocked(296, &unlocked));
  EXPECT_TRUE(unlocked);
  EXPECT_TRUE(table.read_unlocked(295, &unlocked));
  EXPECT_FALSE(unlocked);
  // Past the bits nothing is read, even with the words gone.
  w.guest.unmap(kImage + 0x32C6F0);
  // Preset to true, so that the false below proves the call wrote its result.
  unlocked = true;
  EXPECT_TRUE(table.read_unlocked(297, &unlocked));
  EXPECT_FALSE(unlocked);
  EXPECT_TRUE(table.read_unlocked(-1, &unlocked));
  // Bit 0 is within the bounds, so this call has to read its word and fails, unlike 297 and -1.
  EXPECT_FALSE(table.read_unlocked(0, &unlocked));
  EXPECT_EQ(w.reader.failed_address, kImage + 0x32C6F0);
}

// The first match in order wins: "ann" finds "Ann" at 0 and not the exact spelling at 2. The bytes
// C9 and E9 differ by 0x20, as ASCII upper and lower case do, yet must not be folded. A prefix is
// no match.
TEST(FindHero, FoldsOnlyAsciiLetters) {
  std::vector<HeroRecord> heroes(3);
  heroes[0].name = "Ann";
  heroes[1].name = "\xC9mile";
  heroes[2].name = "ann";
  EXPECT_EQ(tarn::native::find_hero(heroes, "ANN"), &heroes[0]);
  EXPECT_EQ(tarn::native::find_hero(heroes, "ann"), &heroes[0]);
  EXPECT_EQ(tarn::native::find_hero(heroes, "\xC9MILE"), &heroes[1]);
  EXPECT_EQ(tarn::native::find_hero(heroes, "\xE9mile"), nullptr);
  EXPECT_EQ(tarn::native::find_hero(heroes, "an"), nullptr);
  EXPECT_EQ(tarn::native::find_hero({}, "ann"), nullptr);
}

}  // namespace
