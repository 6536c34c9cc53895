// The General and Video tabs: Startup, Boot behavior and Gameplay; Display
// and HUD. Each control is a select-button that steps its setting to the
// next value; the panes are written from the settings every rebuild.
#include <cstdio>

#include "settings_document.hpp"
#include "tarn/config/settings_store.h"
#include "tarn/log.h"
#include "tarn/ui/guest_ui.h"
#include "tarn/ui/presentation.h"
#include "tarn/ui/ui.h"

namespace tarn::ui {

namespace {

using config::Settings;

// The HUD's percentage controls.
struct PercentControl {
  // Element id, shared by the pane's markup, the wiring and the change lookup; the three must
  // agree, because wiring skips an id it can't find.
  const char* id;
  const char* label;
  // Pointer to member, so one table row can both show and change its setting in whichever
  // TarnHudSettings it is given.
  std::uint32_t TarnHudSettings::*field;
  // Both ends are inclusive percentages. The step must not be zero, since percent_step divides by
  // it.
  std::uint32_t minimum, maximum, step;
};
constexpr PercentControl kPercentControls[] = {
    {"hud-vitals", "Health and energy size", &TarnHudSettings::vitals_scale_percent, 50, 150, 25},
    {"hud-potions", "Potion size", &TarnHudSettings::potions_scale_percent, 50, 150, 25},
    {"hud-portraits", "Portrait size", &TarnHudSettings::portraits_scale_percent, 50, 150, 25},
    {"hud-inset", "Screen edge spacing", &TarnHudSettings::safe_inset_percent, 0, 10, 2},
};

// Relies on the setting's values being 0, 1 and 2: 0 gives 1, 1 gives 2, and 2 wraps to 0. A
// fourth value would never be reached until the 3 is changed.
template <typename E>
E next_of_three(E value) {
  return static_cast<E>((static_cast<std::uint32_t>(value) + 1) % 3);
}

std::string resolution_value(const Settings& s) {
  // Starts as an empty string, so the formatting below reads terminated text even if no label is
  // written.
  char height[32] = "";
  presentation::resolution_label(s.height, height, sizeof height);
  char text[96];
  std::snprintf(text, sizeof text, "%s (%ux%u)", height, s.width, s.height);
  return text;
}

// The Display pane's controls, in document order.
struct DisplayControl {
  const char* id;
  const char* label;
  // Lambdas without captures convert to this plain function pointer. The result goes into markup,
  // so the window mode's name is escaped first.
  std::string (*value)(const Settings& s);
};
const DisplayControl kDisplayControls[] = {
    {"resolution", "Resolution", resolution_value},
    {"window-mode", "Window mode",
     [](const Settings& s) { return escape_rml(config::window_mode_name(s.window_mode)); }},
    {"dynamic-shadows", "Dynamic shadows",
     [](const Settings& s) { return std::string(s.dynamic_shadows ? "On" : "Off"); }},
    {"shadow-resolution", "Shadow quality", [](const Settings& s) { return std::to_string(s.shadow_resolution); }},
};

// Both events go to the same listener, so a control can be worked by pointer or by keyboard.
void wire_select_button(Rml::ElementDocument& document, const char* id, Rml::EventListener& listener) {
  wire(document, id, "click", listener);
  wire(document, id, "keydown", listener);
}

// Steppers passed to change_and_save share this signature. The id is unused here because boot mode
// has a single control; returning true asks for the save.
bool step_boot_mode(Settings& s, const std::string&) {
  s.boot_mode = next_of_three(s.boot_mode);
  return true;
}

bool step_shadows(Settings& s, const std::string& id) {
  if (id == "dynamic-shadows") {
    s.dynamic_shadows = s.dynamic_shadows ? 0 : 1;
  } else {
    // Doubles up to the top and then wraps: 512, 1024, 2048, 4096, 512. Testing before doubling
    // keeps the result at 8190 or less, which fits the 16-bit field.
    s.shadow_resolution = s.shadow_resolution >= 4096 ? 512 : static_cast<std::uint16_t>(s.shadow_resolution * 2);
  }
  return true;
}

// Adapts the HUD change, which takes only the HUD part, to the callback that change_and_save
// expects.
bool step_hud(Settings& s, const std::string& id) { return hud_settings_document_change(s.hud, id); }

}  // namespace

std::uint32_t percent_step(std::uint32_t current, std::uint32_t minimum, std::uint32_t maximum, std::uint32_t step) {
  if (current < minimum) return minimum;
  // Counts whole steps from the minimum and adds one, so a value off the grid lands back on it.
  // With 50, 150 and 25, 60 gives 50 + 25 * 1 = 75, while 150 gives 175, which is past the maximum
  // and returns 50.
  std::uint32_t next = minimum + step * ((current - minimum) / step + 1);
  return next > maximum ? minimum : next;
}

// Carries the status element for its tab; the boot behavior and gameplay panes have none of their
// own.
std::string startup_pane_rml(const Settings& s) {
  return "<pane><div class='section-heading'>Startup</div>" +
         select_button("boot-mode", "Boot", escape_rml(config::boot_mode_label(s.boot_mode))) +
         "<p id='status' class='status'></p><spacer></spacer></pane>";
}

std::string boot_behavior_pane_rml() {
  return "<pane><div class='section-heading'>Boot behavior</div><div class='help'>Normal plays the retail "
         "introduction. Menu skips the introduction and opens the retail main menu. Continue loads the newest save; "
         "if none exists it opens the main menu instead.</div><spacer></spacer></pane>";
}

std::string gameplay_settings_document_rml(const Settings& s) {
  return "<pane><div class='section-heading'>Gameplay</div>" +
         select_button("gameplay-extraction-revive", "Extraction point revive",
                       escape_rml(config::extraction_revive_label(s.extraction_revive))) +
         "<div class='help'>Off keeps the original rule: a fallen hero stays down. Free, the default, revives every "
         "fallen character and refills the party's health and energy when a hero steps on an extraction point. Paid "
         "offers to revive the fallen party on an extraction point for the original revive cost: press F3, the "
         "controller's left shoulder (LB), or tap the prompt.</div><spacer></spacer></pane>";
}

void gameplay_settings_document_wire(Rml::ElementDocument& document, Rml::EventListener& listener) {
  wire_select_button(document, "gameplay-extraction-revive", listener);
}

// Returns false for an unknown id, which makes change_and_save do nothing.
bool gameplay_settings_document_change(Settings& s, const std::string& id) {
  if (id != "gameplay-extraction-revive") return false;
  s.extraction_revive = next_of_three(s.extraction_revive);
  return true;
}

std::string hud_settings_document_rml(const TarnHudSettings& hud) {
  std::string r = "<pane><div class='section-heading'>HUD</div>" +
                  select_button("hud-layout", "Layout", escape_rml(tarn_hud_layout_label(hud.layout)));
  for (const PercentControl& c : kPercentControls) {
    r += select_button(c.id, c.label, std::to_string(hud.*c.field) + "%");
  }
  return r +
         "<div class='help'>Automatic uses the mobile layout while touch controls are active. Mobile moves the "
         "HUD above the controls. Size and edge spacing apply to the mobile layout.</div><spacer></spacer></pane>";
}

void hud_settings_document_wire(Rml::ElementDocument& document, Rml::EventListener& listener) {
  wire_select_button(document, "hud-layout", listener);
  for (const PercentControl& c : kPercentControls) wire_select_button(document, c.id, listener);
}

bool hud_settings_document_change(TarnHudSettings& hud, const std::string& id) {
  if (id == "hud-layout") {
    hud.layout = next_of_three(hud.layout);
    return true;
  }
  // The table is searched by id; no match leaves the HUD untouched and returns false, so nothing
  // is saved.
  for (const PercentControl& c : kPercentControls) {
    if (id == c.id) {
      hud.*c.field = percent_step(hud.*c.field, c.minimum, c.maximum, c.step);
      return true;
    }
  }
  return false;
}

// Appends the HUD pane after Display's own, so both share the one status element placed here.
std::string display_settings_document_rml(const Settings& s) {
  std::string r = "<pane><div class='section-heading'>Display</div>";
  for (const DisplayControl& c : kDisplayControls) r += select_button(c.id, c.label, c.value(s));
  return r +
         "<div class='help'>The resolution setting is a height; the width follows your display's shape. Windowed "
         "uses the selected client size. Borderless uses the desktop mode. Exclusive fullscreen switches the display "
         "to the selected resolution.</div><p id='status' class='status'></p><spacer></spacer></pane>" +
         hud_settings_document_rml(s.hud);
}

// Wires the HUD controls as well, matching the markup above; a caller needs no separate HUD
// wiring.
void display_settings_document_wire(Rml::ElementDocument& document, Rml::EventListener& listener) {
  for (const DisplayControl& c : kDisplayControls) wire_select_button(document, c.id, listener);
  hud_settings_document_wire(document, listener);
}

void handle_boot_mode(const std::string& id, Rml::Element&) { change_and_save(step_boot_mode, id); }

void handle_shadows(const std::string& id, Rml::Element&) {
  change_and_save(step_shadows, id);
  // Read after the change has been saved or rolled back, so the renderer gets the values that
  // stand: after a failed save, the old ones.
  const Settings& s = *config::settings_store();
  settings_host().shadow_configure(s.dynamic_shadows, s.shadow_resolution);
}

void handle_gameplay(const std::string& id, Rml::Element&) { change_and_save(gameplay_settings_document_change, id); }

void handle_hud(const std::string& id, Rml::Element&) { change_and_save(step_hud, id); }

void handle_resolution(const std::string&, Rml::Element&) {
  Settings* s = config::settings_store();
  // A full copy taken before the record is stepped in place, so the apply call receives both the
  // new settings and the previous ones.
  const Settings snapshot = *s;
  presentation::live_resolution_select_next(s);
  char message[256] = "";
  presentation::live_resolution_apply(settings_state().host_window, s, &snapshot, message, sizeof message);
  // The rebuild empties the status line, so the message has to be set after it.
  settings_rebuild();
  set_status(message);
}

// Applies the mode to the window first and saves only if that works, so a mode the window refuses
// is never written. change_and_save isn't used because its rollback covers the record but not the
// window.
void handle_window_mode(const std::string&, Rml::Element&) {
  Settings* s = config::settings_store();
  const Settings snapshot = *s;
  s->window_mode = next_of_three(s->window_mode);
  SDL_Window* window = settings_state().host_window;
  char message[256] = "";
  if (settings_host().window_apply(window, s, message, sizeof message)) {
    // A failed save is only reported here: the window and the record in memory both keep the new
    // mode.
    std::string status = save_settings();
    settings_rebuild();
    set_status(status);
    return;
  }
  *s = snapshot;
  // The record holds the old mode again, and applying it brings the window back in line if the
  // first attempt got partway. A second failure goes to the log, in its own buffer, so the first
  // message survives.
  char rollback[256] = "";
  if (!settings_host().window_apply(window, s, rollback, sizeof rollback)) {
    tarn_log_error("RMLUI: display rollback also failed: %s\n", rollback);
  }
  // Shows why the requested mode failed. No rebuild is needed, since the pane still displays the
  // old mode that was just restored.
  set_status(message);
}

}  // namespace tarn::ui
