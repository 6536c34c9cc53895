// The JSON texts of /menu, /party and /entities: menu_json on hand-built
// snapshots, touch_menu_json on published states, and the party and entity
// texts on synthetic guest memory.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "game_json.h"
#include "synthetic_guest.hpp"
#include "tarn/native/extraction.h"

namespace {

using tarn::control::entities_json;
using tarn::control::menu_json;
using tarn::control::party_json;
using tarn::control::touch_menu_json;
using tarn::menu::ItemClass;
using tarn::menu::MenuItem;
using tarn::menu::MenuSnapshot;
using tarn::testing::SyntheticEntities;
using tarn::testing::SyntheticGuest;

// Derives navigable from the flags as a snapshot would carry it: bit 0x08 must be set and both
// 0x10 and 0x04 clear. So 0x0A and 0x28 give true, while 0x18, 0x04 and 0x00 give false.
MenuItem item(std::uint32_t slot, const char* name, ItemClass cls, const char* label, std::uint8_t flags) {
  MenuItem m;
  m.slot = slot;
  m.name = name;
  m.item_class = cls;
  m.label = label;
  m.flags = flags;
  m.navigable = (flags & 0x08) && !(flags & 0x14);
  return m;
}

// Fields not set here keep the MenuSnapshot defaults, and the expected texts rely on them: popup
// false, focused_row -1, five empty desctext entries, and no "mode" or "assigning_skill" key.
MenuSnapshot menu(std::uint32_t address, const char* name, const char* class_name) {
  MenuSnapshot s;
  s.address = address;
  s.name = name;
  s.class_name = class_name;
  return s;
}

// The display name ends in a two-byte UTF-8 letter, which has to reach the JSON as the same two
// bytes. The unlocked field stays at its default, which kAnn expects as false.
tarn::native::HeroRecord ann() {
  tarn::native::HeroRecord h;
  h.name = "ann";
  h.display_name = "Ann\xc3\xa9";
  h.level = 7;
  h.fallen = true;
  h.power_slots = {"fire", "", "", ""};
  return h;
}

// No rows: the title is a text.
MenuSnapshot empty_rows() {
  // The short address checks the padding to eight hex digits, and the quotes in the name check the
  // escaping.
  MenuSnapshot s = menu(0x1234, "Say \"hi\"", "CMenuMain");
  s.items.push_back(item(0, "title", ItemClass::CMenuItemText, "Title", 0x08));
  // Four different edges, in the order left, top, right, bottom, so that a swapped pair shows up
  // in the text.
  s.items[0].rect = {1, 2, 3, 4};
  return s;
}

// A row twice, a row with a value item and one without, and texts that are
// hidden or have no label.
MenuSnapshot rows_and_texts() {
  // The address has hex letters because the text prints them in lower case, as 0x00abcdef.
  MenuSnapshot s = menu(0x00ABCDEF, "Options", "CMenuOptions");
  // The blanks in the middle must stay in the list, so that "five" keeps its fifth place.
  s.desctext = {"one", "", "", "", "five"};
  // The item at index 2 has no flags and still belongs in the texts, with enabled false. Bit 0x04
  // keeps "secret" out of them, and the empty label keeps "blank" out.
  s.items = {item(0, "start", ItemClass::CMenuItem, "Start", 0x0A),
             item(1, "opt", ItemClass::CMenuItemBar, "Volume", 0x28),
             item(2, "val", ItemClass::CMenuItemText, "On", 0x00),
             item(3, "secret", ItemClass::CMenuItemText, "Hidden", 0x04),
             item(4, "blank", ItemClass::CMenuItemText, "", 0x08)};
  s.items[0].fill = 0.75f;
  s.items[0].use = "go";
  s.items[0].focused = true;
  // This fill must lose to the one of the value item: the row names item 2, whose fill is 0.5, so
  // 0.500 is expected and not 0.250. The row's value, "On", is the label of that same item.
  s.items[1].fill = 0.25f;
  s.items[1].value_item = 2;
  s.items[1].left = "l";
  s.items[2].fill = 0.5f;
  // Rows are indexes into items. Item 0 stands at rows 0 and 2, and the expected focused_row is 2,
  // so the later of the two counts, though both rows print focused true.
  s.rows = {0, 1, 0};
  s.focus_index = 0;
  return s;
}

// Every item, with a list box, heroes, a summary and an unusable fill.
MenuSnapshot all_items() {
  MenuSnapshot s = menu(0x10, "Team", "CMenuTeam");
  s.popup = true;
  // Setting mode and assigning_skill is what makes their keys appear. The 0 below checks that a
  // set zero is printed and not taken for an unset value.
  s.mode = 3;
  s.assigning_skill = 0;
  // Neither item is in rows, so that list is empty. The first has no label and shows up under
  // "items" alone; the second is listed among the texts as well, although its class is not
  // CMenuItemText.
  s.items = {item(0, "chars", ItemClass::CMenuItemListChars, "", 0x18),
             item(1, "sum", ItemClass::CMenuItemCharSummary, "Ann", 0x08)};
  // This reference points into the vector, so nothing may be added to s.items while it is in use.
  MenuItem& chars = s.items[0];
  // JSON has no NaN, so the fill must come out as null.
  chars.fill = std::nanf("");
  chars.link_up = 1;
  chars.list_box.emplace();
  chars.list_box->top = 1;
  chars.list_box->selected = 2;
  chars.list_box->visible_rows = 3;
  chars.list_box->row_height = 20;
  chars.list_box->entries = {"Ann", "Bo"};
  // One row of values for two entries: its cells are joined with a space to "A B", and the second
  // entry gets an empty string, which keeps both lists the same length.
  chars.list_box->values = {{"A", "B"}};
  // The empty hero becomes null in the list, so the positions of the heroes are kept.
  chars.heroes = {ann(), std::nullopt};
  s.items[1].masks_locked = true;
  s.items[1].hero = ann();
  return s;
}

// The two bytes of the letter sit in an ordinary literal of their own, because a raw literal would
// keep the backslashes as text.
const std::string kAnn =
    R"({"name":"ann","display_name":"Ann)"
    "\xc3\xa9"
    R"(","level":7,"fallen":true,"unlocked":false,"power_slots":["fire","","",""]})";
// Stops after the texts, with the outer object still open, so a case can close it or go on with
// the "items" list.
const std::string kEmptyRowsHead =
    R"({"active":true,"menu":"Say \"hi\"","class":"CMenuMain","address":"0x00001234","popup":false,)"
    R"("item_count":1,"focused_row":-1,"desctext":["","","","",""],"rows":[],"texts":[{"slot":0,"name":"title",)"
    R"("class":"CMenuItemText","label":"Title","rect":{"left":1,"top":2,"right":3,"bottom":4},"enabled":true}])";
const std::string kZeroRect = R"("rect":{"left":0,"top":0,"right":0,"bottom":0})";
// Built from kZeroRect when the program starts, so it has to stay below that constant: globals of
// one source file are initialised in the order they are written.
const std::string kStartRow =
    R"({"slot":0,"name":"start","class":"CMenuItem","label":"Start","value":null,"value_item":"","fill":0.750,)" +
    kZeroRect +
    R"(,"enabled":true,"hidden":false,"never_focus":false,"focused":true,"has_use":true,)"
    R"("has_left_right":false,"use":"go","left":"","right":""})";

// Whole texts are compared, so these cases also fix the order of the keys, the number formats and
// the newline at the end.
TEST(MenuJson, HandBuiltSnapshots) {
  struct Case {
    const char* name;
    MenuSnapshot snapshot;
    bool all_items;
    std::string expected;
  } cases[] = {
      {"no rows: focused_row -1 and an empty list", empty_rows(), false, kEmptyRowsHead + "}\n"},
      {"items=all lists every item after the texts", empty_rows(), true,
       kEmptyRowsHead +
           R"(,"items":[{"slot":0,"name":"title","class":"CMenuItemText","label":"Title",)"
           R"("rect":{"left":1,"top":2,"right":3,"bottom":4},"flags":8,"focused":false,"navigable":true,)"
           R"("fill":null,"use":"","left":"","right":"","link_up":-1,"link_down":-1,"link_left":-1,)"
           R"("link_right":-1}]})" + "\n"},
      {"a row twice, value pairing, hidden and unlabelled texts", rows_and_texts(), false,
       R"({"active":true,"menu":"Options","class":"CMenuOptions","address":"0x00abcdef","popup":false,)"
       R"("item_count":5,"focused_row":2,"desctext":["one","","","","five"],"rows":[)" +
           kStartRow +
           R"(,{"slot":1,"name":"opt","class":"CMenuItemBar","label":"Volume","value":"On","value_item":"val",)"
           R"("fill":0.500,)" +
           kZeroRect +
           R"(,"enabled":true,"hidden":false,"never_focus":true,"focused":false,"has_use":false,)"
           R"("has_left_right":true,"use":"","left":"l","right":""},)" +
           kStartRow +
           R"(],)"
           R"("texts":[{"slot":2,"name":"val","class":"CMenuItemText","label":"On",)" +
           kZeroRect + R"(,"enabled":false}]})" + "\n"},
      {"every item: list box, heroes, summary, a NaN fill", all_items(), true,
       R"({"active":true,"menu":"Team","class":"CMenuTeam","address":"0x00000010","popup":true,"mode":3,)"
       R"("assigning_skill":0,"item_count":2,"focused_row":-1,"desctext":["","","","",""],"rows":[],)"
       R"("texts":[{"slot":1,"name":"sum","class":"CMenuItemCharSummary","label":"Ann",)" +
           kZeroRect +
           R"(,"enabled":true}],"items":[)"
           R"({"slot":0,"name":"chars","class":"CMenuItemListChars","label":"",)" +
           kZeroRect +
           R"(,"flags":24,"focused":false,"navigable":false,"fill":null,"use":"","left":"","right":"",)"
           R"("link_up":1,"link_down":-1,"link_left":-1,"link_right":-1,"list_box":{"top":1,"selected":2,)"
           R"("visible_rows":3,"row_height":20,"entries":["Ann","Bo"],"values":["A B",""]},"heroes":[)" +
           kAnn + R"(,null]},{"slot":1,"name":"sum","class":"CMenuItemCharSummary","label":"Ann",)" + kZeroRect +
           R"(,"flags":8,"focused":false,"navigable":true,"fill":null,"use":"","left":"","right":"",)"
           R"("link_up":-1,"link_down":-1,"link_left":-1,"link_right":-1,"masks_locked":true,"hero":)" + kAnn +
           "}]}\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(menu_json(c.snapshot, c.all_items), c.expected) << c.name;
}

TEST(MenuJson, ReplyPerReadStatus) {
  using tarn::menu::ReadStatus;
  // Has nothing but the popup flag, to show that the reply for no menu takes this flag from the
  // snapshot.
  MenuSnapshot popup;
  popup.popup = true;
  struct Case {
    const char* name;
    ReadStatus status;
    // The unreadable case gets a filled snapshot on purpose: the status alone must lead to the
    // empty reply, whatever the snapshot holds.
    MenuSnapshot snapshot;
    std::string expected;
  } cases[] = {
      {"no menu manager", ReadStatus::no_manager, MenuSnapshot{},
       R"({"active":false,"popup":false,"reason":"no menu manager yet"})"
       "\n"},
      {"no menu, a popup up", ReadStatus::no_menu, popup,
       R"({"active":false,"popup":true,"reason":"no menu is up"})"
       "\n"},
      {"a menu", ReadStatus::ok, empty_rows(), kEmptyRowsHead + "}\n"},
      {"unreadable: no text", ReadStatus::unreadable, empty_rows(), ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tarn::control::menu_reply(c.status, c.snapshot, false), c.expected) << c.name;
  }
}

// The value is compared with its case and to its full length, so "al" and "allx" both fail. The
// parameter may stand behind another one, as in "x=1&items=all".
TEST(MenuJson, AllItemsOnlyForTheExactValueAll) {
  struct Case {
    const char* query;
    bool all;
  } cases[] = {{"items=all", true}, {"x=1&items=all", true}, {"items=ALL", false}, {"items=al", false},
               {"items=allx", false}, {"items=", false}, {"", false}, {"item=all", false}};
  for (const Case& c : cases) EXPECT_EQ(tarn::control::menu_all_items(c.query), c.all) << c.query;
}

tarn::input::TouchMenuState visible_state() {
  using tarn::input::TouchMenuPart;
  tarn::input::TouchMenuState s;
  s.visible = true;
  s.viewport.width = 1280;
  s.viewport.height = 720;
  s.view.name = "CMenuMain";
  s.view.title = "Main menu";
  s.view.focused_row = 0;
  // Row 0 keeps its default fill and value, which must print as null and an empty string. Row 1
  // sets both.
  s.view.rows.resize(2);
  s.view.rows[0].label = "Play";
  s.view.rows[0].focused = true;
  s.view.rows[0].clicks = true;
  s.view.rows[1].label = "Volume";
  s.view.rows[1].value = "7";
  s.view.rows[1].fill = 0.7f;
  s.view.rows[1].steps = true;
  s.view.tabs = {{"Team", true, {}}};
  s.view.facts = {{"Gold", "120", true}};
  s.view.detail = {"line one", "line \"two\""};
  s.view.footers.resize(1);
  s.view.footers[0].token = "back";
  s.view.footers[0].label = "Back";
  s.layout.scroll = 12.5f;
  // Of this rectangle the text gives just top 100 and bottom 600.
  s.layout.list = {160, 100, 1120, 600};
  // Rectangles are stored as edges but printed as left, top, width and height: the first is 1120 -
  // 160 = 960 wide and 172 - 100 = 72 high. The last two entries are odd on purpose. Part 9 is
  // printed as "row" with the label of row 1, and footer 5, with a single footer in the view, gets
  // an empty label and token.
  s.layout.buttons = {
      {TouchMenuPart::row, 0, {160, 100, 1120, 172}},
      {TouchMenuPart::step_left, 1, {160, 184, 256, 256}},
      {TouchMenuPart::step_right, 1, {1024, 184, 1120, 256}},
      {TouchMenuPart::tab, 0, {160, 24, 1120, 88}},
      {TouchMenuPart::footer, 0, {490, 620, 790, 688}},
      {static_cast<TouchMenuPart>(9), 1, {0, 0, 1, 1}},
      {TouchMenuPart::footer, 5, {0, 0, 2, 2}},
  };
  return s;
}

TEST(TouchMenuJson, HiddenAndVisibleStates) {
  // Everything but the visible flag stays filled in, so the short text shows that a hidden menu
  // gives away none of its contents. Unlike the /menu texts, this one has no newline at the end.
  tarn::input::TouchMenuState hidden = visible_state();
  hidden.visible = false;
  EXPECT_EQ(touch_menu_json(hidden), "{\"visible\":false}");
  EXPECT_EQ(touch_menu_json(visible_state()),
            R"({"visible":true,"menu":"CMenuMain","title":"Main menu","focused_row":0,"viewport_width":1280.0,)"
            R"("viewport_height":720.0,"scroll":12.5,"list":{"top":100.0,"bottom":600.0},"rows":[)"
            R"({"label":"Play","value":"","fill":null,"focused":true,"clicks":true,"steps":false},)"
            R"({"label":"Volume","value":"7","fill":0.700,"focused":false,"clicks":false,"steps":true}],)"
            R"("tabs":[{"label":"Team","lit":true}],"facts":[{"label":"Gold","value":"120","warn":true}],)"
            R"("detail":["line one","line \"two\""],"buttons":[)"
            R"({"part":"row","index":0,"label":"Play","left":160.0,"top":100.0,"width":960.0,"height":72.0},)"
            R"({"part":"step-left","index":1,"label":"Volume","left":160.0,"top":184.0,"width":96.0,"height":72.0},)"
            R"({"part":"step-right","index":1,"label":"Volume","left":1024.0,"top":184.0,"width":96.0,)"
            R"("height":72.0},)"
            R"({"part":"tab","index":0,"label":"Team","left":160.0,"top":24.0,"width":960.0,"height":64.0},)"
            R"({"part":"footer","index":0,"label":"Back","token":"back","left":490.0,"top":620.0,"width":300.0,)"
            R"("height":68.0},)"
            R"({"part":"row","index":1,"label":"Volume","left":0.0,"top":0.0,"width":1.0,"height":1.0},)"
            R"({"part":"footer","index":5,"label":"","token":"","left":0.0,"top":0.0,"width":2.0,"height":2.0}]})");
  // Numbers that are not finite become null one by one: the height next to the NaN width still
  // prints as 720.0.
  tarn::input::TouchMenuState odd = visible_state();
  odd.layout.scroll = INFINITY;
  odd.viewport.width = NAN;
  std::string text = touch_menu_json(odd);
  EXPECT_NE(text.find("\"viewport_width\":null,\"viewport_height\":720.0,\"scroll\":null,"), std::string::npos)
      << text;
}

// The game's party facts in a synthetic guest with Brum2.exe at 0x400000.
constexpr std::uint32_t kImage = 0x400000;
// kMoney is the cell of a pointer, while the count and the handles are stored in place. The
// handles are four bytes each and the count lies 0x14 bytes after the first, so exactly five slots
// fit before it.
constexpr std::uint32_t kMoney = kImage + 0x32A514, kCount = kImage + 0x3298DC, kHandles = kImage + 0x3298C8;
// Also the cell of a pointer; the conversation flags are a byte at 0x21B24 from where it points.
constexpr std::uint32_t kTalk = kImage + 0x317AAC;

// The first three values lie close together, but the maximum energy is 0x8C bytes past the energy.
// A test can therefore leave it unreadable while the others are there.
void vitals(SyntheticGuest& g, std::uint32_t entity, float health, float max_health, float energy,
            float max_energy) {
  g.f32(entity + 0x27C, health);
  g.f32(entity + 0x284, max_health);
  g.f32(entity + 0x288, energy);
  g.f32(entity + 0x314, max_energy);
}

// Pads and prompt are passed through as given. Pad entities in the guest do not appear in the text
// unless the caller extracts them first.
std::string party(const SyntheticGuest& g, const SyntheticEntities& e,
                  const std::vector<tarn::native::ExtractionPad>& pads = {},
                  const tarn::input::RevivePromptView& prompt = {}) {
  return party_json(g, kImage, e.tables, pads, prompt);
}

TEST(PartyJson, TheWholeText) {
  SyntheticGuest g;
  SyntheticEntities e{g};
  e.slot_mask(15);
  // Money is reached in two steps: this cell gives the base, and the amount is at 0x2590 from it.
  g.u32(kMoney, 0x06000000);
  g.u32(0x06000000 + 0x2590, 1234);
  g.u32(kCount, 1);
  g.u32(kHandles, 0x101);
  // The entity sits in slot 1, which is 0x101 masked with 15. The coordinates check the rounding
  // to one decimal: 10.04 gives 10.0, and -2.25, an exact tie, gives -2.2. The z of 3 is not
  // printed for a hero, though pads do have one.
  e.entity(1, 0x05000000, 0x101, "hero_\"ann\"", 10.04f, -2.25f, 3);
  vitals(g, 0x05000000, 50, 100, 7.5f, 20);
  tarn::input::RevivePromptView prompt{true, false, "Revive 1 fallen hero: 200", "Revived 1 for 200"};
  EXPECT_EQ(party(g, e, {{1, 2, 3}, {-4.5f, 0, 0.25f}}, prompt),
            R"({"money":1234,"heroes":[{"definition":"hero_\"ann\"","handle":257,"health":50.0,"max_health":100.0,)"
            R"("energy":7.5,"max_energy":20.0,"x":10.0,"y":-2.2}],"pads":[{"x":1.0,"y":2.0,"z":3.0},)"
            R"({"x":-4.5,"y":0.0,"z":0.2}],"offered":true,"offer":"Revive 1 fallen hero: 200",)"
            R"("notice":"Revived 1 for 200","conversation":false})"
            "\n");
  // With no memory at all the reply is still a complete object: money is null, the lists are empty
  // and the flags are false.
  SyntheticGuest nothing;
  EXPECT_EQ(party(nothing, SyntheticEntities{nothing}),
            R"({"money":null,"heroes":[],"pads":[],"offered":false,"offer":"","notice":"","conversation":false})"
            "\n");
}

TEST(PartyJson, FiveSlotsAtMostAndUnreadableHeroesLeftOut) {
  SyntheticGuest g;
  SyntheticEntities e{g};
  e.slot_mask(15);
  g.u32(kCount, 9);
  for (std::uint32_t i = 0; i < 5; ++i) {
    std::uint32_t entity = 0x05000000 + 0x1000 * i;
    g.u32(kHandles + 4 * i, 0x100 + i);
    e.entity(i, entity, 0x100 + i, "hero");
    vitals(g, entity, 1, 2, 3, 4);
  }
  // A sixth slot would read the count, 9, as a handle: that entity exists.
  e.entity(9, 0x05100000, 9, "not_a_party_hero");
  vitals(g, 0x05100000, 1, 2, 3, 4);
  // A NaN that can be read costs just the field, which turns null, and the hero stays in the list.
  // A failed read, as in slot 3, drops the whole hero.
  g.f32(0x05001000 + 0x27C, std::nanf(""));  // slot 1's health
  // Slot 3: its maximum energy lies on a page that is not there.
  constexpr std::uint32_t kEdge = 0x05200D00;
  // Takes over slot 3 and its handle from the loop, so it must come after it. The maximum energy
  // would be at 0x05200D00 + 0x314 = 0x05201014, beyond the page boundary at 0x05201000, while the
  // energy at 0x05200F88 is still before it.
  e.entity(3, kEdge, 0x103, "hero");
  g.f32(kEdge + 0x27C, 1);
  g.f32(kEdge + 0x284, 2);
  g.f32(kEdge + 0x288, 3);
  std::string text = party(g, e);
  // Handles print in decimal, so 0x100 to 0x104 are 256 to 260, and 259 is the one in slot 3.
  for (const char* handle : {"\"handle\":256,", "\"handle\":257,", "\"handle\":258,", "\"handle\":260,"}) {
    EXPECT_NE(text.find(handle), std::string::npos) << handle << " in " << text;
  }
  EXPECT_EQ(text.find("\"handle\":259,"), std::string::npos) << text;
  EXPECT_EQ(text.find("not_a_party_hero"), std::string::npos) << text;
  EXPECT_NE(text.find("\"handle\":257,\"health\":null,\"max_health\":2.0,"), std::string::npos) << text;
}

// A pad is known by how its definition begins: "xtraction_point" counts alone or with more behind
// it, as in "xtraction_point_dock". The pads come out in slot order.
TEST(PartyJson, ListsThePadsAmongTheEntities) {
  SyntheticGuest g;
  SyntheticEntities e{g};
  e.slot_mask(15);
  e.entity(0, 0x05000000, 1, "xtraction_point_dock", 10, 20, 30);
  e.entity(1, 0x05001000, 2, "extraction_point", 1, 1, 1);  // a letter in front: no pad
  e.entity(2, 0x05002000, 3, "hero_ann");
  e.entity(3, 0x05003000, 4, "xtraction_point", -5, 0.5f, 2);
  e.entity(4, 0x05004000, 5, "xtraction_poin", 7, 7, 7);  // one letter short
  std::string text = party(g, e, tarn::native::extraction_pad_positions(g, e.tables));
  EXPECT_NE(text.find(R"("pads":[{"x":10.0,"y":20.0,"z":30.0},{"x":-5.0,"y":0.5,"z":2.0}],)"), std::string::npos)
      << text;
}

TEST(PartyJson, MoneyAndConversationReads) {
  struct Money {
    const char* name;
    std::uint32_t pointer;  // 0xFFFFFFFF: nothing at the pointer's cell
    bool value_there;
    const char* expected;
  } money[] = {
      {"pointer cell unreadable", 0xFFFFFFFF, false, "{\"money\":null,"},
      {"pointer 0", 0, true, "{\"money\":null,"},
      {"money unreadable", 0x06000000, false, "{\"money\":null,"},
      {"negative money", 0x06000000, true, "{\"money\":-5,"},
  };
  for (const Money& c : money) {
    SyntheticGuest g;
    if (c.pointer != 0xFFFFFFFF) g.u32(kMoney, c.pointer);
    // For pointer 0 this puts a readable amount at address 0x2590, so the expected null proves
    // that a zero pointer is not followed. The -5 is stored as its 32-bit pattern and must be read
    // back as signed.
    if (c.value_there) g.u32(c.pointer + 0x2590, static_cast<std::uint32_t>(-5));
    // Searching backwards from position 0 can match at the start alone, so this tests for a
    // prefix.
    EXPECT_EQ(party(g, SyntheticEntities{g}).rfind(c.expected, 0), 0u) << c.name;
  }
  struct Talk {
    const char* name;
    std::uint32_t pointer;  // 0xFFFFFFFF: nothing at the pointer's cell
    int flags;              // -1: the byte cannot be read
    // A conversation runs when bit 0x02 is set, or when 0x10 is set without 0x08. So 0x10 is true
    // and 0x18 false, but 0x1A is true again through its 0x02.
    bool runs;
  } talk[] = {
      {"pointer cell unreadable", 0xFFFFFFFF, 0x02, false}, {"pointer 0", 0, 0x02, false},
      {"flag byte unreadable", 0x07000000, -1, false},      {"bit 0x02", 0x07000000, 0x02, true},
      {"0x10 of 0x18", 0x07000000, 0x10, true},             {"0x18", 0x07000000, 0x18, false},
      {"0x08", 0x07000000, 0x08, false},                    {"0x1A has 0x02", 0x07000000, 0x1A, true},
      {"nothing set", 0x07000000, 0x00, false},
  };
  for (const Talk& c : talk) {
    SyntheticGuest g;
    if (c.pointer != 0xFFFFFFFF) g.u32(kTalk, c.pointer);
    // With pointer 0 the flag is written at 0x21B24 and is readable, yet the answer must stay
    // false.
    if (c.flags >= 0) g.u8(c.pointer + 0x21B24, static_cast<std::uint8_t>(c.flags));
    std::string text = party(g, SyntheticEntities{g});
    EXPECT_NE(text.find(c.runs ? "\"conversation\":true}" : "\"conversation\":false}"), std::string::npos)
        << c.name << ": " << text;
  }
}

// The definition is lowered for the comparison only and may contain the text anywhere, so
// "DIREWOLF" matches "wolf" and is printed in capitals. "wol_f" does not match, as the letters are
// not in one run.
TEST(EntitiesJson, MatchIsLowerCaseAndDefinitionsStayAsStored) {
  SyntheticGuest g;
  SyntheticEntities e{g};
  e.slot_mask(7);
  e.entity(0, 0x05000000, 1, "Wolf_Alpha", 1, 2, 3);
  e.entity(1, 0x05001000, 2, "bear");
  e.entity(2, 0x05002000, 3, "DIREWOLF", std::nanf(""), 0.06f, -1);
  e.entity(3, 0x05003000, 4, "wol_f");
  EXPECT_EQ(entities_json(g, e.tables, "wolf"),
            R"({"entities":[{"definition":"Wolf_Alpha","handle":1,"x":1.0,"y":2.0,"z":3.0},)"
            R"({"definition":"DIREWOLF","handle":3,"x":null,"y":0.1,"z":-1.0}]})"
            "\n");
  std::string all = entities_json(g, e.tables, "");
  // Four entities and the outer object make five braces. The count works because an entity has no
  // nested object and no definition here contains a brace.
  EXPECT_EQ(std::count(all.begin(), all.end(), '{'), 5) << all;  // the object and every entity
  // Tables left at their defaults give an empty list, even though the guest holds entities.
  EXPECT_EQ(entities_json(g, tarn::native::EntityTables{}, ""), "{\"entities\":[]}\n");
}

}  // namespace
