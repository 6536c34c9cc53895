// The Input tab: which keyboard and which controller belongs to which
// player (saved in the settings, or for this session only in the input
// layer), the touch controls mode, and the keyboard bindings of a profile.
#include <cstdio>

#include "settings_document.hpp"
#include "tarn/config/input_assign.h"
#include "tarn/config/settings_store.h"
#include "tarn/native/dinput.h"
#include "tarn/native/player_input.h"
#include "tarn/ui/ui.h"

namespace tarn::ui {

namespace {

using config::KeyboardProfile;
using config::Settings;

// A column is the player number plus one, so column 0 means player -1, which is Off.
constexpr unsigned kColumns = 5;  // Off, P1 .. P4
constexpr unsigned kPadSlots = 8;
constexpr const char* kSessionAssignment = " (session assignment; not saved)";

// The number in an "assign-pad-" button id is a position in this list, so it has to match the rows
// last drawn.
std::vector<ControllerAssignmentRow> g_visible;

// The range check comes before the cast, since Off (-1) and the unlit mark (-2) also arrive here
// as players.
bool player_has_session_pad(int player) {
  return player >= 0 && player < config::kPlayers && settings_host().session_has(static_cast<unsigned>(player));
}

// The id has the form "assign-kb-1-3", row then column, which parse_cell takes apart again when
// the button is clicked.
std::string cell_button(const char* kind, std::size_t row, unsigned column, bool lit) {
  return std::string("<button id='assign-") + kind + "-" + std::to_string(row) + "-" + std::to_string(column) + "'" +
         (lit ? " class='assigned'" : "") + "><img src='" + (lit ? "assign_on.svg" : "assign_off.svg") +
         "' /></button>";
}

// Type 1 is a keyboard key and type 2 a mouse code; a zero type or code is unbound. A key without
// a name, or a code past 255, falls through to the raw numbers: type 1 with code 300 gives "Device
// 1 code 0x12c".
std::string device_code_label(std::uint32_t type, std::uint32_t code) {
  char text[48];
  if (type == 0 || code == 0) return "Unbound";
  if (type == 1 && code < 256) {
    const char* name = native::dinput_system_dik_name(static_cast<int>(code));
    if (name && *name) return name;
  }
  if (type == 2) {
    std::snprintf(text, sizeof text, "Mouse %u", code);
  } else {
    std::snprintf(text, sizeof text, "Device %u code 0x%02x", type, code);
  }
  return text;
}

// "<prefix>A-B" with both numbers digits only.
bool parse_cell(const std::string& id, std::size_t prefix, unsigned row_limit, unsigned* row, unsigned* column) {
  // For "assign-kb-1-3" the prefix is 10 characters, so the search finds the dash at 11 and yields
  // row 1, column 3. Either number being out of range rejects the id.
  std::size_t dash = id.find('-', prefix);
  if (dash == std::string::npos) return false;
  return parse_index(id.substr(prefix, dash - prefix), row_limit, row) &&
         parse_index(id.substr(dash + 1), kColumns, column);
}

bool step_touch_controls(Settings& s, const std::string&) {
  // Cycles 0, 1, 2 and back to 0.
  s.touch_controls = static_cast<std::uint8_t>((s.touch_controls + 1) % 3);
  return true;
}

bool restore_selected_profile(Settings& s, const std::string& id) {
  return keyboard_bindings_document_restore(s.keyboard_profiles[settings_state().selected_profile], id);
}

// The pane's markup carries an empty status line, so the text is set after the rebuild; set
// earlier, it could be lost with the old pane.
void save_and_report() {
  std::string status = save_settings();
  settings_rebuild();
  set_status(status);
}

}  // namespace

std::vector<ControllerAssignmentRow>& visible_controllers() { return g_visible; }

// Builds the list in three passes: session assignments, saved controllers, then connected pads. A
// device is matched by id, so a pad that is already listed updates its row instead of adding
// another.
std::vector<ControllerAssignmentRow> controller_assignment_rows(const Settings& s) {
  const SettingsHost& host = settings_host();
  std::vector<ControllerAssignmentRow> rows;
  // The pointer is into rows and is good only until the next push_back.
  auto find = [&](const std::string& id) -> ControllerAssignmentRow* {
    for (ControllerAssignmentRow& r : rows) {
      if (r.id == id) return &r;
    }
    return nullptr;
  };
  for (unsigned player = 0; player < config::kPlayers; ++player) {
    const char* id = host.session_id(player);
    if (!id) continue;
    // A negative pad means the session's controller is not connected; its row stays, under its id,
    // so that it can still be cleared.
    int pad = host.session_resolve(player);
    const char* name = pad >= 0 ? host.pad_name(pad) : nullptr;
    std::string label =
        name ? std::string(name) + kSessionAssignment : std::string("Disconnected session controller: ") + id;
    rows.push_back({id, label, false, true, pad, static_cast<int>(player)});
  }
  for (const config::ControllerSlot& slot : s.controllers) {
    if (!slot.id[0] || find(slot.id)) continue;
    // While a session pad overrides this player, the saved controller gets -2. The pane lights
    // column player + 1, so -2 lights none, whereas -1 would light Off.
    int player = player_has_session_pad(slot.player) ? -2 : slot.player;
    rows.push_back({slot.id, std::string("Disconnected: ") + slot.id, true, false, -1, player});
  }
  for (unsigned pad = 0; pad < kPadSlots; ++pad) {
    const char* id = host.pad_persistent_id(static_cast<int>(pad));
    const char* name = host.pad_name(static_cast<int>(pad));
    if (!id || !name) continue;
    bool stable = host.pad_persistent_id_is_stable(static_cast<int>(pad)) != 0;
    // The row may have been added as disconnected; now that the pad is found, its label and pad
    // number are replaced. Its player is left as the earlier pass set it.
    if (ControllerAssignmentRow* r = find(id)) {
      r->label = std::string(name) + (r->session ? kSessionAssignment : "");
      r->stable = stable;
      r->pad = static_cast<int>(pad);
      continue;
    }
    // Neither saved nor assigned by id so far, so the player comes from the session layer.
    rows.push_back({id, std::string(name) + (stable ? "" : " (session only; not saved)"), stable, false,
                    static_cast<int>(pad), host.session_player_for_pad(static_cast<int>(pad))});
  }
  return rows;
}

std::string device_assignments_pane_rml(const Settings& s, const std::vector<ControllerAssignmentRow>& rows) {
  std::string r =
      "<pane><div class='section-heading'>Device assignments</div>" +
      select_button("touch-controls", "Touch controls", config::touch_controls_label(s.touch_controls)) +
      "<div class='help'>Automatic shows the on-screen pad and the mobile HUD placement while the player is using "
      "touch, and puts both away at the next key, mouse or controller input. Player 1 may use keyboard and "
      "controller together. Players 2\u20134 use one device each and press Start to join. Session-only rows are not "
      "saved and temporarily override the saved device until cleared.</div><div class='assignment-row "
      "assignment-head'><key>Device</key><value>Off</value><value>P1</value><value>P2</value><value>P3</value>"
      "<value>P4</value></div>";
  for (unsigned k = 0; k < config::kKeyboards; ++k) {
    r += "<div class='assignment-row'><key>Keyboard " + std::to_string(k + 1) + "</key>";
    for (unsigned c = 0; c < kColumns; ++c) {
      int player = static_cast<int>(c) - 1;
      // Players 2 to 4 use one device each, so a session pad hides their saved keyboard, and that
      // row then has no lit cell. Player 1, column 1, is exempt because keyboard and controller
      // may be used together there.
      bool lit = player == s.keyboard_owner[k] && !(c >= 2 && player_has_session_pad(player));
      r += cell_button("kb", k, c, lit);
    }
    r += "</div>";
  }
  for (std::size_t i = 0; i < rows.size(); ++i) {
    r += "<div class='assignment-row'><key>" + escape_rml(rows[i].label) + "</key>";
    // Player -1 lights Off, 0 lights P1, and -2 lights nothing.
    for (unsigned c = 0; c < kColumns; ++c) r += cell_button("pad", i, c, static_cast<int>(c) == rows[i].player + 1);
    r += "</div>";
  }
  return r + "<p id='status' class='status'></p><spacer></spacer></pane>";
}

// Must be given the same row count as the markup was built with, as the ids are rebuilt here from
// the numbers.
void device_assignments_pane_wire(Rml::ElementDocument& document, Rml::EventListener& listener, std::size_t rows) {
  for (unsigned c = 0; c < kColumns; ++c) {
    for (unsigned k = 0; k < config::kKeyboards; ++k) {
      wire(document, "assign-kb-" + std::to_string(k) + "-" + std::to_string(c), "click", listener);
    }
    for (std::size_t r = 0; r < rows; ++r) {
      wire(document, "assign-pad-" + std::to_string(r) + "-" + std::to_string(c), "click", listener);
    }
  }
}

std::string edit_bindings_pane_rml(const KeyboardProfile& profile, unsigned selected_profile) {
  return "<pane>" + select_button("profile", "Edit bindings", "Keyboard " + std::to_string(selected_profile + 1)) +
         "<div class='hint'>Select a binding and press its replacement key. Delete clears it; Escape cancels. Reset "
         "returns a binding to the game's own key.</div>" +
         keyboard_bindings_document_rml(profile) + "<p id='status' class='status'></p><spacer></spacer></pane>";
}

std::string keyboard_bindings_document_rml(const KeyboardProfile& profile) {
  std::string r =
      "<button id='binding-reset-all'>Restore all defaults</button><div class='section-heading'>Actions</div>";
  for (unsigned row = 0; row < config::kKeyboardBindingRows; ++row) {
    const char* action = input::input_binding_row_display_label(row);
    std::string n = std::to_string(row);
    r += "<div class='binding'><key>" + escape_rml(action ? action : "Unknown") + "</key><button id='kb-" + n + "'>" +
         escape_rml(keyboard_binding_label(profile, row)) + "</button>";
    // A row on the game's own key gets an empty slot in place of the Reset button.
    r += profile.customised[row] ? "<button class='restore' id='binding-reset-" + n + "'>Reset</button>"
                                 : std::string("<restore-slot></restore-slot>");
    r += "</div>";
  }
  return r;
}

void keyboard_bindings_document_wire(Rml::ElementDocument& document, Rml::EventListener& listener) {
  wire(document, "binding-reset-all", "click", listener);
  for (unsigned row = 0; row < config::kKeyboardBindingRows; ++row) {
    wire(document, "kb-" + std::to_string(row), "click", listener);
    // Asked for on each row, though only customised rows draw this button, so wire has to cope
    // with an id that is not in the document.
    wire(document, "binding-reset-" + std::to_string(row), "click", listener);
  }
}

// Returns false, with the profile untouched, for an id that is not a reset button or whose row is
// out of range.
bool keyboard_bindings_document_restore(KeyboardProfile& profile, const std::string& id) {
  if (id == "binding-reset-all") {
    config::keyboard_profile_restore_all(&profile);
    return true;
  }
  // sizeof counts the closing null, hence the -1: 14 characters, so "binding-reset-3" leaves "3".
  constexpr std::size_t kPrefix = sizeof "binding-reset-" - 1;
  unsigned row = 0;
  if (id.rfind("binding-reset-", 0) != 0 || !parse_index(id.substr(kPrefix), config::kKeyboardBindingRows, &row)) {
    return false;
  }
  config::keyboard_profile_restore_row(&profile, row);
  return true;
}

// The player's own key wins, then the binding the game reports, then a plain "Game default" when
// the game reports none. A customised row with code 0 was cleared and reads "Unbound".
std::string keyboard_binding_label(const KeyboardProfile& profile, unsigned row) {
  if (row >= config::kKeyboardBindingRows) return "Unbound";
  if (profile.customised[row]) return device_code_label(1, profile.binding[row]);
  std::uint32_t type = 0, code = 0;
  if (settings_host().game_binding(row, &type, &code)) return device_code_label(type, code);
  return "Game default";
}

// Row 0 stands in for the whole table: if the game can answer for it, its bindings are taken as
// known.
bool keyboard_bindings_game_known() {
  std::uint32_t type = 0, code = 0;
  return settings_host().game_binding(0, &type, &code) != 0;
}

// Makes room when a device is given to a player who holds a session pad. The pad moves to the
// player the device came from, so the two swap: a keyboard going from player index 2 to 1 sends
// the pad of 1 to 2. If the device came from Off or from the same player, or the move is refused,
// the session assignment is cleared.
void relocate_session_pad(unsigned player, int displaced) {
  const SettingsHost& host = settings_host();
  if (!host.session_has(player)) return;
  if (displaced < 0 || static_cast<unsigned>(displaced) == player ||
      !host.session_move(player, static_cast<unsigned>(displaced))) {
    host.session_clear(player);
  }
}

void handle_assign_keyboard(const std::string& id, Rml::Element&) {
  unsigned keyboard = 0, column = 0;
  if (!parse_cell(id, sizeof "assign-kb-" - 1, config::kKeyboards, &keyboard, &column)) return;
  Settings* s = config::settings_store();
  // Read before the assignment overwrites it, because relocate_session_pad needs the former owner.
  int previous = s->keyboard_owner[keyboard];
  if (!config::settings_assign_keyboard(s, keyboard, static_cast<int>(column) - 1)) return;
  // Column 1 is left out: player 1 keeps a session pad next to the keyboard.
  if (column >= 2) relocate_session_pad(column - 1, previous);
  save_and_report();
}

void handle_assign_controller(const std::string& id, Rml::Element&) {
  unsigned index = 0, column = 0;
  if (!parse_cell(id, sizeof "assign-pad-" - 1, static_cast<unsigned>(g_visible.size()), &index, &column)) return;
  // A copy, so the former player is still known after the assignment and whatever a rebuild does
  // to the list.
  const ControllerAssignmentRow row = g_visible[index];
  const SettingsHost& host = settings_host();
  // Session rows and pads without a stable id change only the input layer; the settings are
  // neither altered nor saved.
  if (row.session || !row.stable) {
    bool acted = false;
    if (column == 0) {
      // Off has an effect only if the row's player really holds a session assignment.
      if (row.player >= 0 && host.session_has(static_cast<unsigned>(row.player))) {
        host.session_clear(static_cast<unsigned>(row.player));
        acted = true;
      }
    } else if (row.pad >= 0) {
      acted = host.session_assign(row.pad, column - 1) != 0;
    }
    // Nothing changed, so the pane and its status text stay as they are.
    if (!acted) return;
    settings_rebuild();
    set_status(column == 0 ? "Cleared session assignment" : "Assigned for this session only; not saved");
    return;
  }
  if (!config::settings_assign_controller(config::settings_store(), row.id.c_str(), static_cast<int>(column) - 1)) {
    return;
  }
  // Starts at column 1, unlike the keyboard case: a saved controller and a session pad compete for
  // player 1 as well.
  if (column >= 1) relocate_session_pad(column - 1, row.player);
  save_and_report();
}

// The step function ignores the id; it is passed on because change_and_save hands it to either
// kind of change.
void handle_touch_controls(const std::string& id, Rml::Element&) { change_and_save(step_touch_controls, id); }

void handle_binding_reset(const std::string& id, Rml::Element&) { change_and_save(restore_selected_profile, id); }

}  // namespace tarn::ui
