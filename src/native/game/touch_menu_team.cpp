// The touch screens of the game's team menu: the party, the roster of all
// heroes, and a hero's statistics, skills, equipment and AI settings. The
// game names these screens' items only by name, so tables of names drive
// the builders.
#include <array>
#include <cctype>
#include <string>
#include <string_view>

#include "tarn/native/extraction.h"
#include "touch_menu_builders.hpp"

namespace tarn::input {
namespace {

using menu::MenuItem;
using menu::MenuSnapshot;
using presentation::RetailScenePlane;

// Order matters: the party screen adds its rows in this order. A name with no shown item is
// skipped, so the screen can have fewer rows than the table has names.
constexpr std::string_view kPartySummaries[] = {"char_summary01", "char_summary02", "char_summary03",
                                                "char_summary04"};
constexpr std::string_view kDetailTabs[] = {"detail_option01_text", "detail_option02_text", "detail_option03_text",
                                            "detail_option04_text"};
// Each pair names two menu items, the one that holds the caption and the one that holds the
// number. append_labelled_rows turns these into rows that can take the focus.
constexpr LabelledValue kStats[] = {
    {"label_body", "body"}, {"label_focus", "focus"}, {"label_strike", "strike"}, {"label_speed", "speed"}};
// These go to the view's detail lines instead of its rows, so a tap cannot select them.
constexpr LabelledValue kDerivedStats[] = {{"label_hp", "health"},
                                           {"label_ep", "energy"},
                                           {"label_dmg", "damage"},
                                           {"label_atk", "attack"},
                                           {"label_def", "defense"}};
constexpr LabelledValue kAiSettings[] = {{"label_ai_heal_pickup", "ai_heal_pickup"},
                                         {"label_ai_heal", "ai_heal"},
                                         {"label_ai_level", "ai_level"},
                                         {"label_ai_power", "ai_power"},
                                         {"label_ai_auto_traits", "ai_auto_traits"},
                                         {"label_ai_auto_skills", "ai_auto_skills"},
                                         {"label_ai_auto_equip", "ai_auto_equip"}};
// The prefix is searched for in the raw text, and the suffix is written after the lower-cased name
// that followed the prefix.
struct IconToken {
  std::string_view prefix, suffix;
};
constexpr IconToken kIconTokens[] = {{"$DMG_", " damage"}, {"$RES_", " resistance"}};

// The flag bit the builders here read as the game's highlight; it decides which row is focused.
constexpr std::uint8_t kLit = 0x01;

bool lit(const MenuItem& item) { return (item.flags & kLit) != 0; }

// Call this straight after pushing the focused row, because it takes the last row's index. With no
// rows it would store -1.
void set_focused_row(TouchMenuView* view) { view->focused_row = static_cast<std::int32_t>(view->rows.size()) - 1; }

// A living hero of level 7 gives "Level 7"; a fallen one also gets the revive cost worked out from
// that level.
std::string hero_level(const native::HeroRecord& hero) {
  if (hero.fallen) {
    return "Fallen, level " + std::to_string(hero.level) + ", revive " +
           std::to_string(extraction::revive_cost(hero.level));
  }
  return "Level " + std::to_string(hero.level);
}

// The label arrives as finished text while the value is looked up by item name. If either is empty
// the fact is dropped, so a hidden value item leaves no bare caption.
void append_fact(const MenuSnapshot& snapshot, std::string label, std::string_view value_item, TouchMenuView* view) {
  std::string value = shown_menu_text(snapshot, value_item);
  if (label.empty() || value.empty()) return;
  view->facts.push_back({std::move(label), std::move(value), false});
}

// A row per shown label item: a tap on the row the game does not highlight
// walks the focus there; on the highlighted one it presses menu-a.
void append_labelled_rows(const MenuSnapshot& snapshot, std::span<const LabelledValue> pairs, TouchMenuView* view) {
  for (const LabelledValue& pair : pairs) {
    const MenuItem* label = shown_menu_item(snapshot, pair.label);
    if (!label) continue;
    TouchMenuRow row;
    row.label = touch_menu_text(label->label);
    row.value = shown_menu_text(snapshot, pair.value);
    // One flag sets both fields, so a tap confirms just where the game already has its highlight.
    row.focused = row.confirm = lit(*label);
    row.slot = static_cast<std::int32_t>(label->slot);
    view->rows.push_back(std::move(row));
    // The row has been moved from by now, so its state is read back from the vector.
    if (view->rows.back().focused) set_focused_row(view);
  }
}

std::string lower(std::string_view text) {
  std::string out(text);
  // The cast to unsigned char is required: std::tolower is undefined for negative values, which a
  // plain char can hold for bytes above 0x7F.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// "Body ($RES_FIRE) more" is "Body" and the text of "resist_fire".
std::string stat_line(const MenuSnapshot& snapshot, std::string_view line) {
  if (line.size() < 6) return touch_menu_text(line);
  const std::size_t open = line.find("($RES_");
  // A missing opening token passes its npos on to close, so the single test below covers both a
  // missing token and a missing bracket.
  const std::size_t close = open == std::string_view::npos ? open : line.find(')', open + 6);
  if (close == std::string_view::npos) return touch_menu_text(line);
  std::string out = touch_menu_text(line.substr(0, open));
  // In "Body ($RES_FIRE) more", open is 5 and close is 15, so four characters from 11 give "FIRE"
  // and the item looked up is "resist_fire". Whatever follows the bracket is dropped.
  std::string value = shown_menu_text(snapshot, "resist_" + lower(line.substr(open + 6, close - open - 6)));
  if (!value.empty()) out += " " + value;
  return out;
}

// Each "$DMG_" or "$RES_" token and the name after it become the name in
// lower case and " damage" or " resistance".
std::string rewrite_icon_tokens(std::string_view line) {
  std::string out;
  std::size_t at = 0;
  // Five is the length of both prefixes, so a shorter rest cannot hold a token. The subtraction
  // cannot wrap, because at does not pass the end of the line.
  while (line.size() - at >= 5) {
    std::size_t found = std::string_view::npos;
    const IconToken* token = nullptr;
    for (const IconToken& t : kIconTokens) {
      const std::size_t f = line.find(t.prefix, at);
      // npos is the largest value, so a prefix that is not found loses the comparison and the
      // earliest token wins. If neither is found, token stays null and the loop ends.
      if (f < found) {
        found = f;
        token = &t;
      }
    }
    if (!token) break;
    out.append(line.substr(at, found - at));
    std::size_t end = found + token->prefix.size();
    // The name runs over letters and underscores, so "$DMG_FIRE 10" becomes "fire damage 10": the
    // digit and the space before it belong to the text that is copied next.
    while (end < line.size() && (std::isalpha(static_cast<unsigned char>(line[end])) || line[end] == '_')) {
      out += static_cast<char>(std::tolower(static_cast<unsigned char>(line[end])));
      ++end;
    }
    out.append(token->suffix);
    at = end;
  }
  out.append(line.substr(at));
  return out;
}

// A skill list cell: its rank text when it is pips, else its display text.
std::string skill_cells(const std::vector<std::string>& cells) {
  // Empty pieces are skipped before the separator is added, so blank cells leave no stray commas.
  std::string out;
  for (const std::string& cell : cells) {
    std::optional<std::string> rank = skill_rank_text(cell);
    std::string piece = rank ? *rank : touch_menu_text(cell);
    if (piece.empty()) continue;
    if (!out.empty()) out += ", ";
    out += piece;
  }
  return out;
}

void append_stats(const MenuSnapshot& snapshot, TouchMenuView* view) {
  append_labelled_rows(snapshot, kStats, view);
  append_fact(snapshot, shown_menu_text(snapshot, "label_statpoints"), "points_stats", view);
  for (const LabelledValue& pair : kDerivedStats) {
    std::string label = shown_menu_text(snapshot, pair.label), value = shown_menu_text(snapshot, pair.value);
    if (!label.empty() && !value.empty()) view->detail.push_back(label + " " + value);
  }
  // The raw lines go to stat_line first, because touch_menu_text drops the "$" that stat_line
  // searches for.
  if (const MenuItem* desc = shown_menu_item(snapshot, "stat_desc")) {
    for (std::string_view raw : menu_raw_lines(desc->label)) {
      if (std::string line = stat_line(snapshot, raw); !line.empty()) view->detail.push_back(std::move(line));
    }
  }
}

void append_equipment(const MenuSnapshot& snapshot, TouchMenuView* view) {
  // Only the list that holds the game's focus.
  for (std::string_view name : {"equipment", "equipment_inv"}) {
    const MenuItem* list = shown_menu_list(snapshot, name);
    if (list && list->focused) append_list_entries(*list, ListTap::select, view);
  }
  constexpr std::string_view kOpen = "--- [ ", kClose = " ] ---";
  for (TouchMenuRow& row : view->rows) {
    std::string_view label = row.label;
    // The two markers are six characters each, so a label must be longer than 12 to have something
    // between them. "--- [ Armor ] ---" becomes "Armor".
    if (label.size() > 12 && label.starts_with(kOpen) && label.ends_with(kClose)) {
      // label points into row.label, so the substring is copied into a new string before the
      // assignment replaces the text it views.
      row.label = std::string(label.substr(kOpen.size(), label.size() - kOpen.size() - kClose.size()));
    }
  }
  append_fact(snapshot, shown_menu_text(snapshot, "inventory_count_title"), "inventory_count", view);
  if (const MenuItem* desc = shown_menu_item(snapshot, "equipment_desc")) view->detail = menu_text_lines(desc->label);
}

void append_skills(const MenuSnapshot& snapshot, TouchMenuView* view) {
  if (const MenuItem* desc = shown_menu_item(snapshot, "skill_desc")) {
    if (std::string title = shown_menu_text(snapshot, "skill_title"); !title.empty()) view->detail.push_back(title);
    if (const MenuItem* ranks = shown_menu_item(snapshot, "skill_ranks")) {
      if (std::optional<std::string> rank = skill_rank_text(ranks->label)) view->detail.push_back(*rank);
    }
    for (std::string_view raw : menu_raw_lines(desc->label)) {
      // Tokens are rewritten before the text is cleaned; the other way round the "$" would be gone
      // and "DMG_FIRE" would stay in the line.
      std::string line = touch_menu_text(rewrite_icon_tokens(raw));
      if (!line.empty()) view->detail.push_back(std::move(line));
    }
  }
  if (const MenuItem* list = shown_menu_list(snapshot, "skill_list")) {
    append_list_entries(*list, ListTap::select, view);
    const auto& values = list->list_box->values;
    for (TouchMenuRow& row : view->rows) {
      // This replaces the value append_list_entries gave the row. The bounds check leaves that
      // value in place for an entry that has no cells.
      if (row.entry >= 0 && static_cast<std::size_t>(row.entry) < values.size()) row.value = skill_cells(values[row.entry]);
    }
  }
  append_fact(snapshot, shown_menu_text(snapshot, "label_skillpoints"), "points_skills", view);
}

TouchMenuFooter made_footer(const char* label, TouchAction action) {
  TouchMenuFooter f;
  f.label = label;
  f.pad_action = action;
  return f;
}

// Runs after append_menu_footers, since it finds the footers to change by the tokens collected
// there. Modes 3 and 6 are the skill screens.
void adjust_detail_footers(const MenuSnapshot& snapshot, const RetailScenePlane& plane, std::uint32_t mode,
                           TouchMenuView* view) {
  const bool skills = mode == 3 || mode == 6;
  if (skills && snapshot.assigning_skill) {
    // Choosing a power slot for a skill: the three slots, then Cancel.
    std::vector<TouchMenuFooter> footers = {made_footer("Power 1", TouchAction::menu_a),
                                            made_footer("Power 2", TouchAction::menu_b),
                                            made_footer("Power 3", TouchAction::menu_x)};
    for (TouchMenuFooter& f : view->footers) {
      // Of the game's own footers just the back one survives, renamed and placed last; the others
      // are dropped while a slot is being chosen.
      if (f.token != "$MENU_BACK") continue;
      f.label = "Cancel";
      footers.push_back(std::move(f));
    }
    view->footers = std::move(footers);
    return;
  }
  for (TouchMenuFooter& f : view->footers) {
    if (f.token != "$MENU_DETAILS") continue;
    f.pad_action = TouchAction::menu_left_trigger;
    f.hold = true;  // the game's details trigger, held until tapped again
  }
  // The item's name does not start with "desctext", so append_menu_footers passes it over and it
  // has to be added here. menu_footer rejects it when it is not shown.
  if (const MenuItem* help = skills ? find_menu_item(snapshot, "assign_help") : nullptr) {
    if (std::optional<TouchMenuFooter> f = menu_footer(*help, plane)) view->footers.push_back(std::move(*f));
  }
  view->footers.push_back(made_footer("Next hero", TouchAction::menu_right_trigger));
}

}  // namespace

// Reads the text as two-byte pairs and counts them by their second byte. The bytes C3 99 C3 97 C3
// 97 give one filled out of three, "rank 1/3". Text of another form gives nullopt, which tells
// callers to treat it as ordinary text.
std::optional<std::string> skill_rank_text(std::string_view text) {
  if (text.empty() || text.size() % 2) return std::nullopt;
  int filled = 0, total = 0;
  for (std::size_t i = 0; i < text.size(); i += 2) {
    if (static_cast<unsigned char>(text[i]) != 0xC3) return std::nullopt;
    switch (static_cast<unsigned char>(text[i + 1])) {
      case 0x99:
      case 0x9A:
        ++filled;
        ++total;
        break;
      case 0x97:
      case 0x98:
        ++total;
        break;
      // Accepted but not counted. Text made of these pairs alone ends with a total of zero and is
      // refused below.
      case 0x9B:
        break;
      default:
        return std::nullopt;
    }
  }
  if (total == 0) return std::nullopt;
  return "rank " + std::to_string(filled) + "/" + std::to_string(total);
}

// Mode 0 is the party, mode 1 the roster, and other modes go to build_team_details_view. A
// snapshot without a mode gets no view.
std::optional<TouchMenuView> build_team_view(const MenuSnapshot& snapshot, const RetailScenePlane& plane) {
  if (!snapshot.mode) return std::nullopt;
  if (*snapshot.mode == 0) {
    TouchMenuView view = start_menu_view(snapshot);
    for (std::string_view name : kPartySummaries) {
      const MenuItem* item = shown_menu_item(snapshot, name);
      if (!item) continue;
      TouchMenuRow row;
      if (item->hero) {
        row.label = item->hero->display_name;
        row.value = hero_level(*item->hero);
      } else {
        row.label = touch_menu_text(item->label);
        if (row.label.empty()) row.label = "Empty slot";
      }
      row.clicks = true;
      row.focused = lit(*item);
      row.slot = static_cast<std::int32_t>(item->slot);
      row.client = menu_item_centre(item->rect, plane);
      view.rows.push_back(std::move(row));
      if (view.rows.back().focused) set_focused_row(&view);
    }
    if (view.rows.empty()) return std::nullopt;
    append_menu_footers(snapshot, plane, &view);
    return view;
  }
  if (*snapshot.mode != 1) return build_team_details_view(snapshot, plane);

  // The roster: a carousel of every hero, turned with menu-up and menu-down.
  const MenuItem* portrait = find_menu_item(snapshot, "roster_portrait01");
  const MenuItem* summary = find_menu_item(snapshot, "roster_summary02");
  if (!portrait || !summary || !portrait->list_box) return std::nullopt;
  const std::size_t n = portrait->heroes.size();
  // heroes and entries are parallel, one index serving both, so a length mismatch means the rows
  // could not be matched to entries.
  if (n == 0 || n != portrait->list_box->entries.size()) return std::nullopt;
  TouchMenuView view = start_menu_view(snapshot);
  view.cycle_length = static_cast<std::int32_t>(n);
  // The hero in front is the one after the selected entry. With five heroes, a selection of 4
  // gives 0. The remainder keeps the sign of a negative selection, so -3 gives -2, which the next
  // line lifts to 3.
  const std::int64_t next = (std::int64_t{portrait->list_box->selected} + 1) % static_cast<std::int64_t>(n);
  view.cycle_position = static_cast<std::int32_t>(next < 0 ? next + static_cast<std::int64_t>(n) : next);
  for (std::size_t i = 0; i < n; ++i) {
    const std::optional<native::HeroRecord>& hero = portrait->heroes[i];
    // Skipped heroes still count in cycle_length, and each row keeps its carousel index in entry.
    // After a skip, a row's place in the list and its entry therefore differ.
    if (!hero || (!hero->unlocked && summary->masks_locked)) continue;
    TouchMenuRow row;
    row.label = hero->display_name;
    row.value = hero_level(*hero);
    row.slot = static_cast<std::int32_t>(portrait->slot);
    row.entry = static_cast<std::int32_t>(i);
    row.focused = row.entry == view.cycle_position;
    view.rows.push_back(std::move(row));
    if (view.rows.back().focused) set_focused_row(&view);
  }
  if (view.rows.empty()) return std::nullopt;
  append_menu_footers(snapshot, plane, &view);
  return view;
}

// Handles modes 2 to 6, and checks the range itself instead of relying on the caller. The shared
// parts come first, then one appender per mode fills in rows and details.
std::optional<TouchMenuView> build_team_details_view(const MenuSnapshot& snapshot, const RetailScenePlane& plane) {
  if (!snapshot.mode) return std::nullopt;
  const std::uint32_t mode = *snapshot.mode;
  if (mode < 2 || mode > 6) return std::nullopt;
  TouchMenuView view = start_menu_view(snapshot);
  view.title = shown_menu_text(snapshot, "name");  // the hero's name
  append_menu_tabs(snapshot, plane, kDetailTabs, &view);
  append_fact(snapshot, "Level", "level", &view);
  switch (mode) {
    case 2:
      append_stats(snapshot, &view);
      break;
    case 4:
      append_equipment(snapshot, &view);
      break;
    case 5:
      append_labelled_rows(snapshot, kAiSettings, &view);
      if (const MenuItem* desc = shown_menu_item(snapshot, "ai_desc")) view.detail = menu_text_lines(desc->label);
      break;
    default:
      append_skills(snapshot, &view);
      break;
  }
  // Tabs, facts and details do not make a screen by themselves; without a row to tap there is no
  // view.
  if (view.rows.empty()) return std::nullopt;
  append_menu_footers(snapshot, plane, &view);
  adjust_detail_footers(snapshot, plane, mode, &view);
  return view;
}

}  // namespace tarn::input
