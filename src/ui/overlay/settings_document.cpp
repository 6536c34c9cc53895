// The settings window's frame: the skeleton with its three tabs, the
// rebuild of the active tab, the one listener and its dispatch table, the
// change-and-save flow, the status line and the key capture.
#include "settings_document.hpp"

#include <SDL3/SDL_gamepad.h>

#include <cstdio>

#include "tarn/config/settings_store.h"
#include "tarn/gpu/gpu.h"
#include "tarn/log.h"
#include "tarn/native/dinput.h"
#include "tarn/native/player_input.h"
#include "tarn/ui/presentation.h"
#include "tarn/ui/ui.h"

namespace tarn::ui {

namespace {

// Runs the settings window as one RmlUi document whose content element is regenerated as markup
// when the tab, a setting or the devices change. Clicks and Return presses reach a single
// listener, which picks a handler by element id. A rebuild replaces the elements inside content,
// so their listeners are attached again and a status text has to be set afterwards. While
// capture_row is zero or more, SDL events are taken here before RmlUi sees them, until a key is
// bound or the capture is cancelled. Device calls go through a SettingsHost table, which tests can
// replace.
constexpr SettingsHost kRealHost = {
    native::dinput_pad_refresh,
    native::dinput_pad_generation,
    native::dinput_pad_name,
    native::dinput_pad_persistent_id,
    native::dinput_pad_persistent_id_is_stable,
    input::transient_controller_id,
    input::transient_controller_resolve,
    input::transient_controller_has_assignment,
    input::transient_controller_player_for_pad,
    input::transient_controller_assign,
    input::transient_controller_move,
    input::transient_controller_clear_player,
    input::player_input_game_keyboard_binding,
    gpu_shadow_configure,
    presentation::window_settings_apply,
};
const SettingsHost* g_host = &kRealHost;
SettingsHost g_test_host;

SettingsState g_state;

const char* const kSkeleton =
    "<rml><head><title>Brum Saga II Settings</title><link type='text/rcss' href='settings.rcss' /></head><body>"
    "<window id='window' open><tab-bar closable><tab id='tab-general'>General</tab><tab id='tab-video'>Video</tab>"
    "<tab id='tab-input'>Input</tab><tab-end-spacer></tab-end-spacer><close id='close'>&#215;</close></tab-bar>"
    "<content id='content'></content></window></body></rml>";
// The order must match the tab constants, because select_tab compares an index into this array
// with active_tab.
const char* const kTabIds[] = {"tab-general", "tab-video", "tab-input"};

class SettingsListener final : public Rml::EventListener {
 public:
  void ProcessEvent(Rml::Event& event) override;
};
SettingsListener g_listener;

// Sets a flag rather than hiding the window in the middle of dispatch; the overlay collects it
// through settings_document_take_close_request.
void request_close(const std::string&, Rml::Element&) { g_state.close_requested = true; }

void select_tab(const std::string& id, Rml::Element&) {
  // Any other id that begins with "tab-" selects the input tab.
  g_state.active_tab = id == "tab-general" ? kTabGeneral : id == "tab-video" ? kTabVideo : kTabInput;
  for (int t = 0; t < 3; ++t) {
    if (Rml::Element* tab = g_state.document->GetElementById(kTabIds[t])) {
      tab->SetPseudoClass("selected", t == g_state.active_tab);
    }
  }
  settings_rebuild();
}

void next_profile(const std::string&, Rml::Element&) {
  // Wraps to 0 after the last profile, so the index stays valid for keyboard_profiles.
  g_state.selected_profile = (g_state.selected_profile + 1) % config::kKeyboards;
  settings_rebuild();
}

void start_capture(const std::string& id, Rml::Element& element) {
  unsigned row = 0;
  // The "kb-" route guarantees the three characters cut off here: "kb-12" gives row 12, provided
  // that is below the row count.
  if (!parse_index(id.substr(3), config::kKeyboardBindingRows, &row)) return;
  g_state.capture_row = static_cast<int>(row);
  // Changes the one button in place; the next rebuild, at the end of the capture, puts its binding
  // text back.
  element.SetInnerRML("Press a control...");
}

// The listener's routes, first match wins: an exact id, or a prefix.
struct Route {
  const char* id;
  bool prefix;
  void (*handle)(const std::string& id, Rml::Element& element);
};
// Prefixes match at the start of an id alone, so "assign-kb-0" does not fall to "kb-", nor
// "shadow-resolution" to "resolution". Handlers shared by several ids tell them apart by the id
// they are given.
constexpr Route kRoutes[] = {
    {"boot-mode", false, handle_boot_mode},
    {"dynamic-shadows", false, handle_shadows},
    {"shadow-resolution", false, handle_shadows},
    {"gameplay-", true, handle_gameplay},
    {"hud-", true, handle_hud},
    {"resolution", false, handle_resolution},
    {"window-mode", false, handle_window_mode},
    {"close", false, request_close},
    {"tab-", true, select_tab},
    {"assign-kb-", true, handle_assign_keyboard},
    {"assign-pad-", true, handle_assign_controller},
    {"touch-controls", false, handle_touch_controls},
    {"profile", false, next_profile},
    {"binding-reset-", true, handle_binding_reset},
    {"kb-", true, start_capture},
};

void SettingsListener::ProcessEvent(Rml::Event& event) {
  // The element the listener is attached to, not the innermost one hit, so a click on a button's
  // key or value child still yields the button's id.
  Rml::Element* element = event.GetCurrentElement();
  if (!element || !g_state.document) return;
  // Keys other than Return are left to RmlUi, which needs Tab to move the focus.
  if (event.GetType() == "keydown" &&
      event.GetParameter<int>("key_identifier", Rml::Input::KI_UNKNOWN) != Rml::Input::KI_RETURN) {
    return;
  }
  // A copy, because a handler may rebuild the tab and thereby replace the element it came from.
  const std::string id = element->GetId();
  for (const Route& r : kRoutes) {
    if (r.prefix ? id.rfind(r.id, 0) == 0 : id == r.id) {
      r.handle(id, *element);
      return;
    }
  }
}

// Both events are needed: click for pointers, keydown for the Return of a keyboard or of a pad's
// south button.
void wire_select_buttons(Rml::ElementDocument& document, std::initializer_list<const char*> ids) {
  for (const char* id : ids) {
    wire(document, id, "click", g_listener);
    wire(document, id, "keydown", g_listener);
  }
}

std::string tab_content() {
  const config::Settings& s = *config::settings_store();
  switch (g_state.active_tab) {
    case kTabGeneral:
      return startup_pane_rml(s) + boot_behavior_pane_rml() + gameplay_settings_document_rml(s);
    case kTabVideo:
      return display_settings_document_rml(s);
    default:
      // Stored before the pane is built, so that the markup and the wiring afterwards work from
      // the same list of controllers.
      visible_controllers() = controller_assignment_rows(s);
      return device_assignments_pane_rml(s, visible_controllers()) +
             edit_bindings_pane_rml(s.keyboard_profiles[g_state.selected_profile], g_state.selected_profile);
  }
}

void wire_tab_content(Rml::ElementDocument& document) {
  switch (g_state.active_tab) {
    case kTabGeneral:
      wire_select_buttons(document, {"boot-mode"});
      gameplay_settings_document_wire(document, g_listener);
      break;
    case kTabVideo:
      display_settings_document_wire(document, g_listener);
      break;
    default:
      wire_select_buttons(document, {"touch-controls", "profile"});
      // Relies on the list tab_content has just stored, so wiring must follow it.
      device_assignments_pane_wire(document, g_listener, visible_controllers().size());
      keyboard_bindings_document_wire(document, g_listener);
  }
}

// The edited profile's row binding as the capture ends.
void bind_capture_row(std::uint16_t code) {
  // Needs a capture in progress: capture_row indexes both arrays and is set to -1 only after that.
  config::KeyboardProfile& p = config::settings_store()->keyboard_profiles[g_state.selected_profile];
  p.binding[g_state.capture_row] = code;
  p.customised[g_state.capture_row] = 1;
  g_state.capture_row = -1;
  std::string status = save_settings();
  settings_rebuild();
  // The skeleton has no status element; it comes with a tab's markup, so text set before the
  // rebuild would be lost.
  set_status(status);
}

// A finger landing outside the capture row's box.
bool tap_outside_capture_row(const SDL_Event& event) {
  if (event.type != SDL_EVENT_FINGER_DOWN) return false;
  // The button's parent is the box that counts, so a tap beside the button but within its row
  // keeps the capture. If the row cannot be found, the tap counts as outside and ends it.
  Rml::Element* button = g_state.document->GetElementById("kb-" + std::to_string(g_state.capture_row));
  Rml::Element* row = button ? button->GetParentNode() : nullptr;
  Rml::Context* context = g_state.document->GetContext();
  if (!row || !context) return true;
  // Brings the layout up to date before the row is measured.
  g_state.document->UpdateDocument();
  Rml::Vector2i size = context->GetDimensions();
  // SDL gives finger positions as fractions of the window: 0.5 in a context 1920 wide is 960.
  float x = event.tfinger.x * float(size.x), y = event.tfinger.y * float(size.y);
  Rml::Vector2f at = row->GetAbsoluteOffset(Rml::BoxArea::Border);
  // The left and top edges are inside, the right and bottom ones outside: a row at 100 with width
  // 200 takes x from 100 to just under 300.
  return x < at.x || y < at.y || x >= at.x + row->GetOffsetWidth() || y >= at.y + row->GetOffsetHeight();
}

}  // namespace

const SettingsHost& settings_host() { return *g_host; }

void settings_host_set_for_test(const SettingsHost* host) {
  if (!host) {
    g_host = &kRealHost;
    return;
  }
  // Copied, so the caller's table need not outlive the call.
  g_test_host = *host;
  g_host = &g_test_host;
}

SettingsState& settings_state() { return g_state; }

Rml::EventListener& settings_listener() { return g_listener; }

bool parse_index(const std::string& text, unsigned limit, unsigned* out) {
  // Nine digits reach at most 999999999, which fits a 32-bit unsigned, so the sum below cannot
  // overflow. With limit 12, "11" passes and "12" is refused; out is written on success alone.
  if (text.empty() || text.size() > 9) return false;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + unsigned(c - '0');
  }
  if (value >= limit) return false;
  *out = value;
  return true;
}

void wire(Rml::ElementDocument& document, const std::string& id, const char* event, Rml::EventListener& listener) {
  // An id the document lacks is skipped. RmlUi keeps the listener's address, so the listener has
  // to outlive the element.
  if (Rml::Element* e = document.GetElementById(id)) e->AddEventListener(event, &listener);
}

// The value goes in as markup, not as plain text.
std::string select_button(const char* id, const char* label, const std::string& value) {
  return std::string("<select-button id='") + id + "'><key>" + label + "</key><value>" + value +
         "</value></select-button>";
}

std::string save_settings() {
  char message[256] = "";
  // change_and_save compares the result with this exact word to detect success, so the two must
  // change together.
  if (config::settings_store_save(message, sizeof message)) return "Saved";
  return message;
}

void set_status(const std::string& text) {
  if (!g_state.document) return;
  // Escaped because a failure message may contain markup characters. A tab without a status
  // element shows nothing.
  if (Rml::Element* status = g_state.document->GetElementById("status")) status->SetInnerRML(escape_rml(text));
}

void change_and_save(bool (*change)(config::Settings& settings, const std::string& id), const std::string& id) {
  config::Settings* s = config::settings_store();
  // Taken before the change so that a failed save can put the settings in memory back to what they
  // were. When change returns false, nothing is saved or rebuilt.
  const config::Settings snapshot = *s;
  if (!change(*s, id)) return;
  std::string status = save_settings();
  if (status != "Saved") *s = snapshot;
  settings_rebuild();
  set_status(status);
}

void settings_rebuild() {
  if (!g_state.document) return;
  Rml::Element* content = g_state.document->GetElementById("content");
  if (!content) return;
  const SettingsHost& host = settings_host();
  // Refreshing first and then noting the generation keeps settings_document_update from rebuilding
  // again for the same change.
  host.pad_refresh();
  g_state.observed_pad_generation = host.pad_generation();
  g_state.observed_game_bindings = keyboard_bindings_game_known();
  content->SetInnerRML(tab_content());
  wire_tab_content(*g_state.document);
}

bool settings_document_load(Rml::Context* context, SDL_Window* window) {
  g_state.host_window = window;
  // The path is passed so that the skeleton's relative settings.rcss link can be resolved.
  g_state.document = context ? context->LoadDocumentFromMemory(kSkeleton, ui_resource_path("settings.rml")) : nullptr;
  if (!g_state.document) return false;
  // The overlay sets the wanted visibility later in the same frame, so a layer made just for a
  // notice hides this window before it is drawn.
  g_state.document->Show();
  // These sit outside content and survive rebuilds, so wiring them once is enough.
  wire_select_buttons(*g_state.document, {"close", "tab-general", "tab-video", "tab-input"});
  if (Rml::Element* general = g_state.document->GetElementById("tab-general")) {
    general->SetPseudoClass("selected", true);
  }
  settings_rebuild();
  return true;
}

void settings_document_set_visible(bool visible) {
  // Called in each drawn frame, so an unchanged state returns here.
  if (!g_state.document || g_state.document->IsVisible() == visible) return;
  if (visible) {
    g_state.document->Show();
  } else {
    g_state.document->Hide();
  }
}

void settings_document_update() {
  const SettingsHost& host = settings_host();
  host.pad_refresh();
  std::uint64_t generation = host.pad_generation();
  bool known = keyboard_bindings_game_known();
  if (generation == g_state.observed_pad_generation && known == g_state.observed_game_bindings) return;
  g_state.observed_pad_generation = generation;
  g_state.observed_game_bindings = known;
  // A rebuild during a capture would wipe the button's prompt. Skipping it loses nothing, although
  // the change is already noted as seen: both ends of a capture rebuild, as does switching to the
  // input tab.
  if (g_state.document && g_state.active_tab == kTabInput && g_state.capture_row < 0) settings_rebuild();
}

bool settings_document_handle_event(const SDL_Event& event) {
  // Without a capture the event is left for RmlUi.
  if (g_state.capture_row < 0) return false;
  if (event.type == SDL_EVENT_GAMEPAD_BUTTON_DOWN &&
      (event.gbutton.button == SDL_GAMEPAD_BUTTON_EAST || event.gbutton.button == SDL_GAMEPAD_BUTTON_BACK)) {
    settings_document_cancel_capture(event.gbutton.button == SDL_GAMEPAD_BUTTON_EAST ? "the pad's B button"
                                                                                     : "the pad's back button");
    return true;
  }
  if (g_state.document && tap_outside_capture_row(event)) {
    settings_document_cancel_capture("a tap outside the row");
    return true;
  }
  // During a capture the remaining events are swallowed. Ignoring repeats keeps the Return that
  // started the capture, if still held, from being bound itself.
  if (event.type != SDL_EVENT_KEY_DOWN || event.key.repeat) return true;
  if (event.key.key == SDLK_DELETE) {
    // Delete stores 0 for the row, so Delete itself cannot be bound here.
    bind_capture_row(0);
    return true;
  }
  // The scancode names a physical key, so the binding does not depend on the keyboard layout. A
  // key that maps to 0 is ignored and the capture goes on waiting.
  int dik = native::dinput_system_dik(static_cast<int>(event.key.scancode));
  if (dik != 0) bind_capture_row(static_cast<std::uint16_t>(dik));
  return true;
}

bool settings_document_capturing() { return g_state.capture_row >= 0; }

void settings_document_cancel_capture(const char* cause) {
  if (g_state.capture_row >= 0) {
    tarn_log_info("RMLUI: the key capture of binding row %d was cancelled by %s.\n", g_state.capture_row, cause);
  }
  g_state.capture_row = -1;
  // Restores the binding text that start_capture replaced with its prompt.
  settings_rebuild();
}

bool settings_document_take_close_request() {
  // Reading clears the flag, so one request closes the window once.
  bool requested = g_state.close_requested;
  g_state.close_requested = false;
  return requested;
}

void settings_document_shutdown() {
  // Also drops the document pointer, any capture and any close request, so none carries over to
  // the next layer. The controller list lives outside g_state and is cleared separately.
  g_state = SettingsState{};
  visible_controllers().clear();
}

}  // namespace tarn::ui
