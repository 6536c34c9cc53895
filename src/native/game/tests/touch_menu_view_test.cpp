// The touch menu's screens on hand-built snapshots: the class table, the
// text clean-up, the shared steps and the row menus, the team screens and
// the list screens.
#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <string>
#include <vector>

#include "tarn/native/extraction.h"
#include "tarn/native/touch_menu_view.h"
#include "touch_menu_builders.hpp"

namespace {

using namespace tarn::input;
using tarn::menu::ListBoxState;
using tarn::menu::MenuItem;
using tarn::menu::MenuSnapshot;
using tarn::native::HeroRecord;
using tarn::presentation::RetailScenePlane;

// Flag bits are combined with or. An item with both kShown and kHidden counts as hidden, and one
// with flags 0 counts as not shown, so tests use either to take an item off the screen.
constexpr std::uint8_t kShown = 0x08, kHidden = 0x04, kLit = 0x01;

// 640 x 480 over the game's 512 x 384 plane.
const RetailScenePlane kPlane = RetailScenePlane::from_viewport(4.0f / 3, 1, 1, 640, 480);

// Builds a snapshot item by item. The helpers return references into s.items, so a reference must
// not be used once another item has been appended: the vector may have moved. Set an item up at
// once, or fetch it again by index when all items are in.
struct Snap {
  MenuSnapshot s;
  explicit Snap(const char* class_name, std::optional<std::uint32_t> mode = std::nullopt) {
    s.address = 0x0200'0000;
    s.name = "menu";
    s.class_name = class_name;
    s.mode = mode;
  }
  // Appends an item in the next slot; its index.
  MenuItem& item(std::string name, std::string label = "", std::uint8_t flags = kShown) {
    MenuItem& m = s.items.emplace_back();
    // The item is already in the vector here, so the slot equals its index. Item indices used by
    // rows, value_item and focus_index therefore match the slots.
    m.slot = static_cast<std::uint32_t>(s.items.size() - 1);
    m.name = std::move(name);
    m.label = std::move(label);
    m.flags = flags;
    m.rect = {100, 200, 140, 220};
    return m;
  }
  // A navigable row item.
  MenuItem& row(std::string label, std::uint8_t flags = kShown) {
    MenuItem& m = item("row" + std::to_string(s.items.size()), std::move(label), flags);
    // rows holds indices into s.items, not items, and so has to be filled after the append.
    s.rows.push_back(static_cast<std::int32_t>(s.items.size() - 1));
    return m;
  }
  MenuItem& list(std::string name, std::vector<std::string> entries, std::int32_t selected = 0,
                 std::uint8_t flags = kShown) {
    MenuItem& m = item(std::move(name), "", flags);
    m.list_box = ListBoxState{};
    m.list_box->entries = std::move(entries);
    // Gives each entry an empty value row. Tests that need values replace these rows, or shrink
    // them to make the two lists differ in length.
    m.list_box->values.resize(m.list_box->entries.size());
    m.list_box->selected = selected;
    return m;
  }
  // Builds the view afresh on each call, so a test can change s and call again to see the effect.
  std::optional<TouchMenuView> view() const { return build_touch_menu_view(s, kPlane); }
};

// The labels of a view's rows, footers or tabs.
template <typename T>
std::vector<std::string> labels(const std::vector<T>& list) {
  std::vector<std::string> out;
  for (const T& x : list) out.push_back(x.label);
  return out;
}

HeroRecord hero(const char* name, int level, bool fallen = false, bool unlocked = true) {
  HeroRecord h;
  h.display_name = name;
  h.level = level;
  h.fallen = fallen;
  h.unlocked = unlocked;
  return h;
}

// --- the class table, the texts and the shared steps -------------------------

TEST(TouchMenuViews, TheClassTableIsExactAndAPopupHasNoView) {
  struct Case {
    const char* class_name;
    bool popup, view;
  } cases[] = {{"CMenuMain", false, true},    {"CMenuOptions", false, true}, {"CMenuPDA", false, true},
               {"CMenuMain", true, false},    {"cmenumain", false, false},   {"CMenuCredits", false, false},
               {"CMenuMainX", false, false}};
  for (const Case& c : cases) {
    Snap m(c.class_name);
    // A row menu without a usable row has no view either, so one shown row makes the class name
    // and the popup flag the only possible reasons for a missing view.
    m.row("Play");
    m.s.popup = c.popup;
    EXPECT_EQ(m.view().has_value(), c.view) << c.class_name << " popup " << c.popup;
  }
}

TEST(TouchMenuViews, TextCleanUpAndLetterSpacing) {
  // A tilde with two digits is dropped as a code, and a pair of tildes is dropped whole, so three
  // leave one. A tilde with fewer than two digits after it stays. Single letters set apart by
  // single spaces are joined, with a wider gap kept as one space between words, but "AB CD" has
  // longer words and keeps its space.
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"~07Start Ga~~me$", "Start Game"},
      {"$MENU_A Back", "Back"},
      {"$MENU_BACK", ""},
      {"Go $MENU_X", "Go"},
      {"A B C D E F G", "ABCDEFG"},
      {"N E W   G A M E", "NEW GAME"},
      {"A B", "AB"},
      {"AB CD", "AB CD"},
      {"one \t\ntwo", "one two"},
      {"  padded  ", "padded"},
      {"~1", "~1"},
      {"~~~", "~"},
      {"$", ""},
      {"cost ~0", "cost ~0"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(touch_menu_text(c.in), c.out) << '"' << c.in << '"';
}

TEST(TouchMenuViews, LinesTitlesCentresAndFooters) {
  // Raw lines keep blank ones, including the one after a final newline, so even an empty text
  // gives one line. menu_text_lines cleans each line first and then drops the empty ones, which is
  // why a line holding only a button token disappears.
  EXPECT_EQ(menu_raw_lines("a\n\nb\n"), (std::vector<std::string_view>{"a", "", "b", ""}));
  EXPECT_EQ(menu_raw_lines(""), (std::vector<std::string_view>{""}));
  EXPECT_EQ(menu_text_lines(" a \n\n$MENU_A\nb"), (std::vector<std::string>{"a", "b"}));

  Snap m("CMenuMain");
  m.item("label_menu", "Hidden title", kShown | kHidden);
  m.item("title_x", "");
  m.item("title_y", "~01Main");
  EXPECT_EQ(menu_title(m.s), "Main") << "a hidden label item and an empty title are passed over";
  // Appended last and behind a hidden item of the same name, yet it wins over title_y: label_menu
  // takes precedence over the title items whatever their order.
  m.item("label_menu", "Own title");
  EXPECT_EQ(menu_title(m.s), "Own title");

  // The result points into the snapshot's own items, so it is only good until the vector changes.
  EXPECT_EQ(find_menu_item(m.s, "title_y"), &m.s.items[2]);
  EXPECT_EQ(find_menu_item(m.s, "nothing"), nullptr);

  auto centre = [](tarn::menu::SceneRect r) { return menu_item_centre(r, kPlane); };
  // The rectangle's centre is (120, 210). The viewport scales by 640 / 512 = 1.25, so x is 150,
  // and y is (384 - 210) * 1.25 = 217.5, which comes out as 218.
  EXPECT_EQ(centre({100, 200, 140, 220}).x, 150);
  EXPECT_EQ(centre({100, 200, 140, 220}).y, 218) << "y up in the plane, down in the client";
  EXPECT_EQ(centre({INT_MAX, INT_MIN, INT_MAX, INT_MIN}).x, 639) << "summed without overflow: the right edge";
  EXPECT_EQ(centre({INT_MAX, INT_MIN, INT_MAX, INT_MIN}).y, 479) << "and the bottom row";

  MenuItem back;
  back.flags = kShown;
  back.label = "$MENU_BACK Back";
  back.rect = {100, 200, 140, 220};
  std::optional<TouchMenuFooter> f = menu_footer(back, kPlane);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->token, "$MENU_BACK");
  EXPECT_EQ(f->label, "Back");
  EXPECT_EQ(f->client.x, 150);
  // The back token has no pad action of its own, so the optional stays empty and callers must
  // check it before use.
  EXPECT_FALSE(f->pad_action);
  // The token may stand at the end of the label as well as at the start.
  back.label = "Drop $MENU_DROP";
  f = menu_footer(back, kPlane);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->pad_action, TouchAction::menu_right_shoulder);
  EXPECT_FALSE(f->hold);
  back.label = "$MENU";
  EXPECT_FALSE(menu_footer(back, kPlane)) << "too short";
  back.label = "Back without a token";
  EXPECT_FALSE(menu_footer(back, kPlane));
  back.label = "$MENU_BACK Back";
  back.flags = kShown | kHidden;
  EXPECT_FALSE(menu_footer(back, kPlane));
}

TEST(TouchMenuViews, RowMenus) {
  Snap hidden("CMenuMain");
  hidden.row("Play", kShown | kHidden);
  hidden.row("Quit", 0);
  EXPECT_FALSE(hidden.view()) << "every row hidden or disabled";

  Snap m("CMenuMain");
  m.row("Play", kShown | kHidden);
  m.row("~02Options");
  m.row("Volume");
  m.item("desctext1", "$MENU_BACK Back");
  // Repeats the token of desctext1, so it is dropped and the first label stays.
  m.item("desctext2", "$MENU_BACK Back again");
  m.item("desctext3", "$MENU_A Pick");
  m.item("desctex", "$MENU_X Too short a name");
  // Lands at index 7, after three rows and four text items; value_item below relies on that
  // position.
  m.item("value", "7").fill = 0.7f;
  // Taken by index only now, when no more items are appended, so the references stay valid.
  MenuItem& options = m.s.items[1];
  options.use = "open";
  // Covers the whole 512 x 384 plane, so its centre (256, 192) maps to (320, 240) in the client.
  options.rect = {0, 0, 512, 384};
  MenuItem& volume = m.s.items[2];
  volume.left = "less";
  volume.fill = 0.2f;
  volume.value_item = 7;
  // Counts items, while focused_row counts the rows kept in the view. Play at index 0 is hidden,
  // so item 2 becomes row 1.
  m.s.focus_index = 2;
  std::optional<TouchMenuView> v = m.view();
  ASSERT_TRUE(v);
  EXPECT_EQ(labels(v->rows), (std::vector<std::string>{"Options", "Volume"}));
  EXPECT_EQ(v->focused_row, 1);
  EXPECT_TRUE(v->wrap);
  const TouchMenuRow& o = v->rows[0];
  // A use action makes a row clickable, and a left action alone is enough to make it step.
  EXPECT_TRUE(o.clicks);
  EXPECT_FALSE(o.steps);
  EXPECT_EQ(o.client.x, 320);
  EXPECT_EQ(o.client.y, 240);
  EXPECT_EQ(o.slot, 1);
  EXPECT_EQ(o.entry, -1);
  const TouchMenuRow& vol = v->rows[1];
  EXPECT_TRUE(vol.steps);
  EXPECT_TRUE(vol.focused);
  EXPECT_EQ(vol.value, "7");
  EXPECT_EQ(vol.fill, 0.7f) << "the value item's fill, not its own";
  EXPECT_EQ(labels(v->footers), (std::vector<std::string>{"Back", "Pick"})) << "one per token, from desctext items";
}

TEST(TouchMenuViews, IndicesNamingNothingAreSkipped) {
  Snap m("CMenuOptions");
  m.row("Sound").value_item = 40;
  m.row("Music").value_item = -5;
  // Neither 99 nor -1 is an index of an item, so these must add no row and must not be read.
  m.s.rows.push_back(99);
  m.s.rows.push_back(-1);
  std::optional<TouchMenuView> v = m.view();
  ASSERT_TRUE(v);
  EXPECT_EQ(labels(v->rows), (std::vector<std::string>{"Sound", "Music"}));
  EXPECT_EQ(v->rows[0].value, "");

  Snap shop("CMenuShop", 2);
  MenuItem& list = shop.list("list", {"Sword", "Shield"}, 1);
  list.list_box->values.resize(1);  // fewer value rows than entries
  list.list_box->values[0] = {"10", "gold"};
  v = shop.view();
  ASSERT_TRUE(v);
  // The cells of a value row are joined with a space. The second entry has no value row at all and
  // shows an empty value.
  EXPECT_EQ(v->rows[0].value, "10 gold");
  EXPECT_EQ(v->rows[1].value, "");
}

// --- the team screens -----------------------------------------------------------

TEST(TouchMenuViews, ThePartyAndTheReviveCost) {
  Snap m("CMenuTeam", 0);
  // The hero's display name becomes the row label, in place of the item's own text.
  m.item("char_summary01", "x", kShown | kLit).hero = hero("Ardan", 12, true);
  m.item("char_summary02", "");
  m.item("char_summary03", "~01Reserve");
  // Has a hero but is not shown, so it gives no row.
  m.item("char_summary04", "", 0).hero = hero("Hidden", 3);
  m.item("desctext1", "$MENU_BACK Back");
  std::optional<TouchMenuView> v = m.view();
  ASSERT_TRUE(v);
  EXPECT_EQ(labels(v->rows), (std::vector<std::string>{"Ardan", "Empty slot", "Reserve"}));
  EXPECT_EQ(v->rows[0].value, "Fallen, level 12, revive 288");
  EXPECT_EQ(v->rows[1].value, "");
  EXPECT_TRUE(v->rows[0].clicks);
  EXPECT_EQ(v->focused_row, 0);
  EXPECT_EQ(labels(v->footers), (std::vector<std::string>{"Back"}));
  m.s.items[0].hero->level = 5;
  EXPECT_EQ(m.view()->rows[0].value, "Fallen, level 5, revive 200");
  m.s.items[0].hero->fallen = false;
  EXPECT_EQ(m.view()->rows[0].value, "Level 5");

  // The cost is twice the level squared, never below 200: level 10 gives 200, level 11 gives 242,
  // level 5 would give 50 and is raised to 200. The sign drops out in the square. Level 32767
  // still fits at 2147352578, while 32768 would give 2147483648, one past INT32_MAX, and is
  // capped.
  struct Cost {
    int level, cost;
  } costs[] = {{0, 200},           {10, 200},          {11, 242}, {12, 288}, {-12, 288}, {32768, INT32_MAX},
               {40000, INT32_MAX}, {32767, 2147352578}};
  for (const Cost& c : costs) EXPECT_EQ(tarn::extraction::revive_cost(c.level), c.cost) << c.level;
}

TEST(TouchMenuViews, TheRosterIsARing) {
  // Five heroes, of which hero 2 is locked and place 3 is empty. The portrait item has flags 0, so
  // the ring does not depend on that item being shown.
  auto roster = [](bool masked, std::size_t entries) {
    Snap m("CMenuTeam", 1);
    MenuItem& p = m.list("roster_portrait01", std::vector<std::string>(entries, "e"), 4, 0);
    for (int i = 0; i < 5; ++i) p.heroes.push_back(hero(("Hero " + std::to_string(i)).c_str(), i + 1, false, i != 2));
    // An empty place gives no row but still counts in the ring. The length stays 5, and Hero 4 is
    // row 3 with entry 4, so row and entry numbers must not be mixed.
    p.heroes[3].reset();
    // Masks the locked hero even though this item is not shown either.
    m.item("roster_summary02", "", 0).masks_locked = masked;
    return m;
  };
  std::optional<TouchMenuView> v = roster(false, 5).view();
  ASSERT_TRUE(v);
  EXPECT_EQ(v->cycle_length, 5);
  EXPECT_EQ(v->cycle_position, 0) << "(4 + 1) mod 5";
  EXPECT_EQ(labels(v->rows), (std::vector<std::string>{"Hero 0", "Hero 1", "Hero 2", "Hero 4"}));
  EXPECT_EQ(v->rows[3].entry, 4);
  EXPECT_EQ(v->focused_row, 0);
  EXPECT_EQ(labels(roster(true, 5).view()->rows), (std::vector<std::string>{"Hero 0", "Hero 1", "Hero 4"}))
      << "the locked hero masked";
  EXPECT_FALSE(roster(false, 4).view()) << "heroes and entries differ";

  Snap odd = roster(false, 5);
  odd.s.items[0].list_box->selected = -4;
  // A plain C++ remainder of -3 by 5 would be -3, so the position needs wrapping into the range 0
  // to 4.
  EXPECT_EQ(odd.view()->cycle_position, 2) << "(-4 + 1) mod 5, never negative";
}

TEST(TouchMenuViews, StatisticsAndResistances) {
  Snap m("CMenuTeam", 2);
  m.item("name", "Ardan");
  m.item("detail_option01_text", "Stats", kShown | kLit);
  m.item("detail_option02_text", "Skills");
  m.item("level", "12");
  m.item("label_body", "Body", kShown | kLit);
  m.item("body", "30");
  m.item("label_focus", "Focus");
  m.item("label_statpoints", "Points");
  m.item("points_stats", "3");
  m.item("label_hp", "HP");
  m.item("health", "120");
  // Has no matching value item, so the detail gets no EP line.
  m.item("label_ep", "EP");
  // A bracketed resistance token is replaced by the text of its resist item and the rest of the
  // line is dropped, giving "Armour 15%". Without such an item only the words before the bracket
  // stay, as for ice. An unclosed bracket is no reference, so that line only loses its dollar
  // sign.
  m.item("stat_desc", "Raise it\nArmour ($RES_FIRE) is good\nWard ($RES_ICE) too\nShort\nOpen ($RES_FIRE");
  m.item("resist_fire", "15%");
  m.item("desctext1", "$MENU_DETAILS Details");
  m.item("desctext2", "$MENU_BACK Back");
  std::optional<TouchMenuView> v = m.view();
  ASSERT_TRUE(v);
  EXPECT_EQ(v->title, "Ardan");
  EXPECT_EQ(labels(v->tabs), (std::vector<std::string>{"Stats", "Skills"}));
  EXPECT_TRUE(v->tabs[0].lit);
  EXPECT_EQ(labels(v->rows), (std::vector<std::string>{"Body", "Focus"}));
  EXPECT_EQ(v->rows[0].value, "30");
  EXPECT_TRUE(v->rows[0].focused && v->rows[0].confirm);
  EXPECT_FALSE(v->rows[1].focused || v->rows[1].confirm) << "a tap only walks the focus there";
  ASSERT_EQ(v->facts.size(), 2u);
  EXPECT_EQ(v->facts[0].label, "Level");
  EXPECT_EQ(v->facts[1].label, "Points");
  EXPECT_EQ(v->detail, (std::vector<std::string>{"HP 120", "Raise it", "Armour 15%", "Ward", "Short",
                                                 "Open (RES_FIRE"}));
  // "Next hero" comes from the builder and has no item in the snapshot; it follows the footers
  // that do.
  EXPECT_EQ(labels(v->footers), (std::vector<std::string>{"Details", "Back", "Next hero"}));
  EXPECT_EQ(v->footers[0].pad_action, TouchAction::menu_left_trigger);
  EXPECT_TRUE(v->footers[0].hold);
  EXPECT_EQ(v->footers[2].pad_action, TouchAction::menu_right_trigger);
  EXPECT_FALSE(v->footers[2].hold);

  m.s.mode = 7;
  EXPECT_FALSE(m.view()) << "no detail screen of mode 7";
}

TEST(TouchMenuViews, SkillsRanksAndPowerSlots) {
  EXPECT_EQ(skill_rank_text("\xC3\x99\xC3\x9A\xC3\x9B\xC3\x97\xC3\x98"), "rank 2/4");
  EXPECT_EQ(skill_rank_text("\xC3\x9A\xC3\x9A\xC3\x9A\xC3\x97\xC3\x97"), "rank 3/5");
  // One part that is no pip refuses the whole text rather than being skipped, so ordinary text is
  // never shown as a rank.
  for (const char* no : {"", "\xC3", "\xC3\x9B", "\xC3\x99x", "\xC3\x99\xC4\x99", "\xC3\x99\xC3\x41"}) {
    EXPECT_FALSE(skill_rank_text(no)) << no;
  }

  Snap m("CMenuTeam", 3);
  // The token's name ends at the first character that cannot belong to it, so the exclamation mark
  // survives and the inner underscore stays. A damage token without a name leaves just "damage",
  // and the blank line is dropped.
  m.item("skill_desc", "Deals $DMG_FIRE to all\n\nCuts $RES_ICE_COLD!\n$DMG_");
  m.item("skill_title", "Blaze");
  m.item("skill_ranks", "\xC3\x99\xC3\x97");
  MenuItem& list = m.list("skill_list", {"Blaze", "Frost"});
  // The empty middle cell is skipped, so the first entry reads "rank 1/2, Fire" without a doubled
  // comma.
  list.list_box->values = {{"\xC3\x99\xC3\x97", "", "~01Fire"}, {"\xC3\x99\xC3\x41"}};
  m.item("label_skillpoints", "Skill points");
  m.item("points_skills", "2");
  m.item("desctext1", "$MENU_BACK Back");
  m.item("desctext2", "$MENU_DETAILS Details");
  m.item("assign_help", "$MENU_Y Assign");
  std::optional<TouchMenuView> v = m.view();
  ASSERT_TRUE(v);
  EXPECT_EQ(v->detail, (std::vector<std::string>{"Blaze", "rank 1/2", "Deals fire damage to all",
                                                 "Cuts ice_cold resistance!", "damage"}));
  EXPECT_EQ(labels(v->rows), (std::vector<std::string>{"Blaze", "Frost"}));
  EXPECT_EQ(v->rows[0].value, "rank 1/2, Fire");
  EXPECT_EQ(v->rows[1].value, "\xC3\x99\xC3\x41") << "not pips: its text";
  ASSERT_EQ(v->facts.size(), 1u);
  EXPECT_EQ(v->facts[0].value, "2");
  EXPECT_EQ(labels(v->footers), (std::vector<std::string>{"Back", "Details", "Assign", "Next hero"}));

  // While a skill is being assigned, the usual footers give way to one button per power slot and a
  // cancel that uses the back token.
  m.s.assigning_skill = 1;
  v = m.view();
  ASSERT_TRUE(v);
  EXPECT_EQ(labels(v->footers), (std::vector<std::string>{"Power 1", "Power 2", "Power 3", "Cancel"}));
  EXPECT_EQ(v->footers[0].pad_action, TouchAction::menu_a);
  EXPECT_EQ(v->footers[1].pad_action, TouchAction::menu_b);
  EXPECT_EQ(v->footers[2].pad_action, TouchAction::menu_x);
  EXPECT_EQ(v->footers[3].token, "$MENU_BACK");
}

TEST(TouchMenuViews, EquipmentShowsTheFocusedListAndAiSettingsTheirRows) {
  Snap m("CMenuTeam", 4);
  m.list("equipment", {"Helm"});
  // A section heading is reduced to its name. One without a name keeps its text, with only the
  // double space reduced to one.
  MenuItem& inv = m.list("equipment_inv", {"--- [ Weapons ] ---", "Axe", "--- [  ] ---"});
  // Both lists are shown, so the focus decides which one fills the rows.
  inv.focused = true;
  m.item("inventory_count_title", "Carried");
  m.item("inventory_count", "2/20");
  m.item("equipment_desc", "A sharp axe\n\nHeavy");
  std::optional<TouchMenuView> v = m.view();
  ASSERT_TRUE(v);
  EXPECT_EQ(labels(v->rows), (std::vector<std::string>{"Weapons", "Axe", "--- [ ] ---"}));
  EXPECT_EQ(v->facts[0].label, "Carried");
  EXPECT_EQ(v->detail, (std::vector<std::string>{"A sharp axe", "Heavy"}));
  EXPECT_FALSE(v->wrap);

  Snap ai("CMenuTeam", 5);
  ai.item("label_ai_heal", "Heal at");
  ai.item("ai_heal", "50%", 0);
  ai.item("ai_desc", "How the AI plays");
  v = ai.view();
  ASSERT_TRUE(v);
  EXPECT_EQ(labels(v->rows), (std::vector<std::string>{"Heal at"}));
  EXPECT_EQ(v->rows[0].value, "") << "a disabled value item";
  EXPECT_EQ(v->detail, (std::vector<std::string>{"How the AI plays"}));
}

// --- the list screens -------------------------------------------------------------

TEST(TouchMenuViews, TheShop) {
  // The names end in their digit, so t[12] and t[13] turn them into labels S1 to S3 and T1 to T3.
  // Both tab sets are present, which leaves the mode alone to choose between them.
  auto shop = [](std::uint32_t mode) {
    Snap m("CMenuShop", mode);
    for (const char* t : {"shop_option01", "shop_option02", "shop_option03"}) m.item(t, std::string("S") + t[12]);
    for (const char* t : {"stash_option01", "stash_option02", "stash_option03"}) m.item(t, std::string("T") + t[13]);
    MenuItem& list = m.list("list", {"Sword", "Shield"}, 1);
    list.list_box->values = {{"10"}, {"20"}};
    m.item("label_cost", "Cost", 0);
    // The code 06 in front marks the value with a warning and is stripped from the text, leaving
    // 25. That then replaces the 20 that the list holds for the selected entry.
    m.item("item_cost_value", "~0625");
    m.item("money_value", "~06120");
    m.item("label_owner", "Smith's");
    m.item("item_desc", "Sturdy\nRound");
    return m;
  };
  std::optional<TouchMenuView> v = shop(1).view();
  ASSERT_TRUE(v);
  EXPECT_EQ(labels(v->tabs), (std::vector<std::string>{"T1", "T2", "T3"})) << "stash in an odd mode";
  EXPECT_EQ(labels(shop(2).view()->tabs), (std::vector<std::string>{"S1", "S2", "S3"}));
  // Three of the four possible facts: there is no inventory count item, and a fact without a shown
  // value is skipped.
  ASSERT_EQ(v->facts.size(), 3u);
  EXPECT_EQ(v->facts[0].label, "Cost") << "the label item need not be shown";
  EXPECT_EQ(v->facts[1].label, "money");
  EXPECT_EQ(v->facts[1].value, "120");
  EXPECT_TRUE(v->facts[1].warn);
  EXPECT_EQ(v->facts[2].label, "");
  EXPECT_EQ(v->facts[2].value, "Smith's");
  EXPECT_FALSE(v->facts[2].warn);
  EXPECT_EQ(v->rows[0].value, "10");
  EXPECT_EQ(v->rows[1].value, "25") << "the selected entry shows the cost item's text";
  EXPECT_EQ(v->detail, (std::vector<std::string>{"Sturdy", "Round"}));
  Snap empty("CMenuShop", 0);
  empty.list("list", {});
  EXPECT_TRUE(empty.view()) << "an empty list still has a view";
  Snap no_mode("CMenuShop");
  no_mode.list("list", {"a"});
  EXPECT_FALSE(no_mode.view());
}

TEST(TouchMenuViews, CodexWorldMapAndTheOtherLists) {
  Snap codex("CMenuCodex", 0);
  codex.list("list", {});
  EXPECT_FALSE(codex.view()) << "an empty codex list";
  // Only the entries are filled and the values stay empty, so the row has to be built without a
  // value row.
  codex.s.items[0].list_box->entries = {"Beasts"};
  EXPECT_TRUE(codex.view()->rows[0].confirm) << "every codex tap confirms";
  Snap page("CMenuCodex", 1);
  page.item("name", "Wolves");
  page.item("desc", "They hunt\nin packs\nat night");
  std::optional<TouchMenuView> v = page.view();
  ASSERT_TRUE(v);
  EXPECT_EQ(v->title, "Wolves");
  EXPECT_EQ(v->detail.size(), 3u);
  EXPECT_TRUE(v->rows.empty());
  // Three blank lines, all dropped in the clean-up, so the page has nothing to show.
  page.s.items[1].label = "\n \n";
  EXPECT_FALSE(page.view()) << "a page without lines";

  Snap map("CMenuWorldMap");
  map.item("option01_text", "Act I", kShown | kLit);
  map.item("list01_01", "Harbour", 0);
  map.item("list01_03", "Keep");
  map.item("map_title", "The coast");
  map.item("extract_description", "Safe");
  // Names the tab, not a point. No row matches, so focused_row stays -1 and no row confirms.
  map.s.focus_index = 0;
  v = map.view();
  ASSERT_TRUE(v);
  EXPECT_EQ(labels(v->rows), (std::vector<std::string>{"Keep"}));
  EXPECT_FALSE(v->wrap);
  EXPECT_EQ(v->focused_row, -1);
  EXPECT_FALSE(v->rows[0].confirm);
  ASSERT_EQ(v->facts.size(), 1u);
  EXPECT_EQ(v->facts[0].label, "");
  // A tap on the one point while the focus is elsewhere only walks there;
  // on the focused point it presses menu-a.
  TouchMenu menu;
  menu.set_viewport({1280, 720});
  menu.set_view(*v, 0);
  // Touches and lifts at one spot in the same millisecond. Only the deliveries of the lift are
  // returned; those of the first contact are ignored.
  auto tap_row = [&menu](std::uint64_t ms) {
    menu.contact(1, {640, 136}, pellum::touch::Phase::began, ms);
    return menu.contact(1, {640, 136}, pellum::touch::Phase::ended, ms);
  };
  EXPECT_EQ(tap_row(0), (std::vector<TouchMenuDelivery>{{TouchMenuDelivery::Kind::tap, {}, TouchAction::menu_down}}));
  // Keep is item 2, since the unshown Harbour still takes index 1. Its row is now focused, which
  // also sets confirm.
  map.s.focus_index = 2;
  v = map.view();
  // The first tap was made on a row without confirm, so reaching it must not press anything.
  EXPECT_TRUE(menu.set_view(*v, 40).empty()) << "arrived, no confirm asked";
  EXPECT_EQ(tap_row(80), (std::vector<TouchMenuDelivery>{{TouchMenuDelivery::Kind::tap, {}, TouchAction::menu_a}}));

  Snap region("CMenuRegion");
  region.item("text_title", "North");
  region.list("text_list", {"Farm"});
  v = region.view();
  ASSERT_TRUE(v);
  EXPECT_EQ(v->title, "North");
  Snap review("CMenuReviewPaths");
  // The list exists but is hidden, which counts the same as no list, unlike a shown list that is
  // empty.
  review.list("list", {}, 0, kShown | kHidden);
  EXPECT_FALSE(review.view()) << "a hidden list";
  Snap vault("CMenuTrialVault");
  // The first and third tabs are absent and are left out, so the view holds one tab instead of
  // blanks.
  vault.item("option_text2", "Trials");
  vault.list("list", {"One"});
  vault.item("desc", "Earn stars");
  v = vault.view();
  ASSERT_TRUE(v);
  EXPECT_EQ(labels(v->tabs), (std::vector<std::string>{"Trials"}));
  EXPECT_EQ(v->detail, (std::vector<std::string>{"Earn stars"}));
}

}  // namespace
