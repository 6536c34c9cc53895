// The settings window inside the overlay: its document, tabs, the listener
// every control is wired to, the change-and-save flow, the status line, the
// key capture, and the panes of its three tabs. Internal to the overlay and
// its tests. Main thread only.
#pragma once

#include <SDL3/SDL_events.h>
#include <SDL3/SDL_video.h>

#include <cstdint>
#include <string>
#include <vector>

#include "quire/rml.hpp"
#include "tarn/config/settings.h"

namespace tarn::ui {

// What the settings window asks of the input layer, the renderer and the
// window; tests replace it.
struct SettingsHost {
  // The pad inventory.
  void (*pad_refresh)();
  std::uint64_t (*pad_generation)();
  const char* (*pad_name)(int slot);
  const char* (*pad_persistent_id)(int slot);
  int (*pad_persistent_id_is_stable)(int slot);
  // Session-only controller assignments.
  const char* (*session_id)(unsigned player);
  int (*session_resolve)(unsigned player);
  int (*session_has)(unsigned player);
  int (*session_player_for_pad)(int slot);
  int (*session_assign)(int slot, unsigned player);
  int (*session_move)(unsigned from, unsigned to);
  void (*session_clear)(unsigned player);
  // The game's own keyboard binding of a row, once the game's table was read.
  int (*game_binding)(unsigned row, std::uint32_t* type, std::uint32_t* code);
  // The renderer and the window.
  void (*shadow_configure)(int enabled, unsigned resolution);
  int (*window_apply)(SDL_Window* window, const config::Settings* settings, char* err, int err_size);
};
const SettingsHost& settings_host();
// Tests: null restores the real calls.
void settings_host_set_for_test(const SettingsHost* host);

// --- the document ---------------------------------------------------------------

enum SettingsTab : int { kTabGeneral = 0, kTabVideo = 1, kTabInput = 2 };

bool settings_document_load(Rml::Context* context, SDL_Window* window);
// Shows or hides the document when that differs from what it is.
void settings_document_set_visible(bool visible);
// Every drawn frame: a pad plugged in or out, or the game's bindings read,
// rebuilds the Input tab.
void settings_document_update();
// The key capture: true (the event is taken) while one is under way.
bool settings_document_handle_event(const SDL_Event& event);
bool settings_document_capturing();
// Ends a capture with nothing changed; cause goes into the log line.
void settings_document_cancel_capture(const char* cause);
bool settings_document_take_close_request();
void settings_document_shutdown();

// What the panes and the handlers share of the document.
struct SettingsState {
  Rml::ElementDocument* document = nullptr;
  SDL_Window* host_window = nullptr;
  int active_tab = kTabGeneral;
  unsigned selected_profile = 0;
  int capture_row = -1;
  bool close_requested = false;
  std::uint64_t observed_pad_generation = 0;
  bool observed_game_bindings = false;
};
SettingsState& settings_state();
// The one listener every control is wired to.
Rml::EventListener& settings_listener();
// The active tab's content anew; the status line is empty afterwards.
void settings_rebuild();
void set_status(const std::string& text);
// settings_store_save: "Saved", or the message it wrote.
std::string save_settings();
// Snapshot the record, change it, save, put the snapshot back when the save
// failed; rebuild and report. Nothing at all when change answers false.
void change_and_save(bool (*change)(config::Settings& settings, const std::string& id), const std::string& id);
// The element's listener for one event type; a missing element is skipped.
void wire(Rml::ElementDocument& document, const std::string& id, const char* event, Rml::EventListener& listener);
// "<select-button id='ID'><key>LABEL</key><value>VALUE</value></select-button>"
std::string select_button(const char* id, const char* label, const std::string& value);
// The whole text is decimal digits and their value is below limit.
bool parse_index(const std::string& text, unsigned limit, unsigned* out);

// --- General and Video ------------------------------------------------------------

std::string startup_pane_rml(const config::Settings& settings);
std::string boot_behavior_pane_rml();
std::string display_settings_document_rml(const config::Settings& settings);
void display_settings_document_wire(Rml::ElementDocument& document, Rml::EventListener& listener);
std::string hud_settings_document_rml(const TarnHudSettings& hud);
void hud_settings_document_wire(Rml::ElementDocument& document, Rml::EventListener& listener);
bool hud_settings_document_change(TarnHudSettings& hud, const std::string& id);
std::string gameplay_settings_document_rml(const config::Settings& settings);
void gameplay_settings_document_wire(Rml::ElementDocument& document, Rml::EventListener& listener);
bool gameplay_settings_document_change(config::Settings& settings, const std::string& id);

// A percentage control's next value: one step up, the minimum past the
// maximum or below the minimum.
std::uint32_t percent_step(std::uint32_t current, std::uint32_t minimum, std::uint32_t maximum, std::uint32_t step);

// The listener's handlers of these panes.
void handle_boot_mode(const std::string& id, Rml::Element& element);
void handle_shadows(const std::string& id, Rml::Element& element);
void handle_gameplay(const std::string& id, Rml::Element& element);
void handle_hud(const std::string& id, Rml::Element& element);
void handle_resolution(const std::string& id, Rml::Element& element);
void handle_window_mode(const std::string& id, Rml::Element& element);

// --- Input ------------------------------------------------------------------------

struct ControllerAssignmentRow {
  std::string id;     // persistent pad id, or a session assignment's id text
  std::string label;  // the row's first cell
  bool stable = false;
  bool session = false;
  int pad = -1;     // host pad slot 0..7 where it is connected now
  int player = -1;  // 0..3, -1 none, -2 a saved owner overridden by a session assignment
};

std::vector<ControllerAssignmentRow> controller_assignment_rows(const config::Settings& settings);
// The rows the Input tab was last built from; "assign-pad-" ids index them.
std::vector<ControllerAssignmentRow>& visible_controllers();
std::string device_assignments_pane_rml(const config::Settings& settings,
                                        const std::vector<ControllerAssignmentRow>& rows);
void device_assignments_pane_wire(Rml::ElementDocument& document, Rml::EventListener& listener, std::size_t rows);
std::string edit_bindings_pane_rml(const config::KeyboardProfile& profile, unsigned selected_profile);
std::string keyboard_bindings_document_rml(const config::KeyboardProfile& profile);
void keyboard_bindings_document_wire(Rml::ElementDocument& document, Rml::EventListener& listener);
bool keyboard_bindings_document_restore(config::KeyboardProfile& profile, const std::string& id);
std::string keyboard_binding_label(const config::KeyboardProfile& profile, unsigned row);
bool keyboard_bindings_game_known();
void relocate_session_pad(unsigned player, int displaced);

void handle_assign_keyboard(const std::string& id, Rml::Element& element);
void handle_assign_controller(const std::string& id, Rml::Element& element);
void handle_touch_controls(const std::string& id, Rml::Element& element);
void handle_binding_reset(const std::string& id, Rml::Element& element);

}  // namespace tarn::ui
