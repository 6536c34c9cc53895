// The overlay's frame: the document layer made the first time something has
// to be shown, drawn over every finished frame that has something to show,
// the window's events routed to it, and its teardown with the GPU device.
#include "tarn/ui/overlay.h"

#include <algorithm>
#include <memory>
#include <set>
#include <string>

#include "notice_documents.hpp"
#include "overlay_internal.hpp"
#include "settings_document.hpp"
#include "tarn/config.h"
#include "tarn/gpu/gpu.h"
#include "tarn/log.h"
#include "tarn/native/touch_runtime.h"
#include "tarn/ui/ozb_texture.hpp"
#include "tarn/ui/presentation.h"
#include "tarn/ui/sdl_platform.hpp"
#include "tarn/ui/ui.h"
#include "touch_document.hpp"
#include "touch_menu_document.hpp"

namespace tarn::ui {

namespace {

// Builds one RmlUi context on first need and draws it over the renderer's frame. ui_render,
// registered through kGpuOverlay, works out what wants showing, creates the layer if necessary,
// brings each document up to date and renders the context between BeginFrame and EndFrame.
// ui_handle_event returns 1 for an event the overlay keeps and 0 for one it leaves alone.
// g_initialized is set once every step of initialize has succeeded; release_layer undoes a full or
// a partial set-up, and after a failure the next frame with something to show starts over.
bool g_initialized = false;
Rml::Context* g_context = nullptr;
// Kept from initialize because ui_handle_event is given no window, yet RmlUi's SDL handler needs
// one.
SDL_Window* g_host_window = nullptr;
std::unique_ptr<SystemInterface_SDL> g_system_interface;
std::unique_ptr<OzbTextureRenderInterface> g_render_interface;
SkipDocument g_skip_document;
ExtractionReviveDocument g_revive_document;
AutosaveNoticeDocument g_autosave_document;
TouchMenuDocument g_touch_menu_document;
bool g_environment_checked = false;
bool g_reported = false;
std::set<std::string> g_font_failures;  // each path logged once
std::string g_failing_step;             // tests

bool step_fails(const char* step) { return g_failing_step == step; }

// Runs at creation and again in each drawn frame, so a resize or a move to a display of another
// scale needs no event of its own.
void apply_scale(std::uint32_t width, std::uint32_t height, SDL_Window* window) {
  g_context->SetDimensions({static_cast<int>(width), static_cast<int>(height)});
  g_context->SetDensityIndependentPixelRatio(overlay_dp_ratio(width, height, window));
}

// Reverse of the load order, and before Rml::Shutdown, so that no document object is left with
// pointers into a destroyed context.
void shut_documents() {
  g_touch_menu_document.shutdown();
  g_autosave_document.shutdown();
  g_revive_document.shutdown();
  g_skip_document.shutdown();
  touch_document_shutdown();
  settings_document_shutdown();
}

void release_layer() {
  shut_documents();
  g_context = nullptr;
  // This destroys the context and its documents and may still release textures and geometry
  // through the render interface, so both interfaces must stay alive until it returns.
  Rml::Shutdown();
  if (g_render_interface) g_render_interface->Shutdown();
  g_render_interface.reset();
  g_system_interface.reset();
  g_host_window = nullptr;
}

// Every failed step takes the partial set-up down again; the first failure
// of the process is logged. The settings window is hidden too, so one that
// cannot be drawn never holds the input.
bool fail(const char* step) {
  // g_initialized is still false at this point, so a later frame may try the whole set-up again,
  // while g_reported keeps the log to one line.
  release_layer();
  if (!g_reported) {
    g_reported = true;
    tarn_log_error("RMLUI: overlay unavailable, %s failed.\n", step);
  }
  settings_overlay_hide();
  return false;
}

void load_font(const char* name) {
  const char* path = ui_resource_path(name);
  // A missing font is logged but does not fail the set-up. The false says that this is no fallback
  // face; Auto takes the weight from the font file.
  if (Rml::LoadFontFace(path, false, Rml::Style::FontWeight::Auto)) return;
  if (g_font_failures.insert(path).second) tarn_log_error("RMLUI: could not load font %s\n", path);
}

bool initialize(SDL_GPUDevice* device, std::uint32_t width, std::uint32_t height, SDL_Window* window) {
  g_host_window = window;
  g_system_interface = std::make_unique<SystemInterface_SDL>(window);
  if (g_render_interface) g_render_interface->Shutdown();
  g_render_interface = std::make_unique<OzbTextureRenderInterface>(device, window);
  // RmlUi needs its interfaces in place before Rml::Initialise, and the fonts can be loaded only
  // after it.
  Rml::SetSystemInterface(g_system_interface.get());
  Rml::SetRenderInterface(g_render_interface.get());
  if (step_fails("Rml::Initialise") || !Rml::Initialise()) return fail("Rml::Initialise");
  load_font("LatoLatin-Regular.ttf");
  load_font("LatoLatin-Bold.ttf");
  g_context = step_fails("Rml::CreateContext")
                  ? nullptr
                  : Rml::CreateContext("tarn-settings", {static_cast<int>(width), static_cast<int>(height)});
  if (!g_context) return fail("Rml::CreateContext");
  apply_scale(width, height, window);
  struct Load {
    const char* step;
    bool (*load)(Rml::Context* context);
  };
  // The step names serve both as the log's wording and as the names ui_overlay_fail_step_for_test
  // matches, so changing one affects the tests. The lambdas capture nothing, which lets them
  // convert to plain function pointers.
  const Load loads[] = {
      {"loading the settings document", [](Rml::Context* c) { return settings_document_load(c, g_host_window); }},
      {"loading the touch overlay document", touch_document_load},
      {"loading the skip button document", [](Rml::Context* c) { return g_skip_document.load(c); }},
      {"loading the revive prompt document", [](Rml::Context* c) { return g_revive_document.load(c); }},
      {"loading the autosave notice document", [](Rml::Context* c) { return g_autosave_document.load(c); }},
      {"loading the touch menu document", [](Rml::Context* c) { return g_touch_menu_document.load(c); }},
  };
  for (const Load& l : loads) {
    if (step_fails(l.step) || !l.load(g_context)) return fail(l.step);
  }
  g_initialized = true;
  tarn_log_info("RMLUI: Port Settings overlay initialized.\n");
  return true;
}

// A pad button as the key the focus moves or presses with; false for the
// buttons that are no such key.
bool pad_key(std::uint8_t button, Rml::Input::KeyIdentifier* key, int* modifiers) {
  *modifiers = 0;
  // The d-pad walks the focus in tab order: down and right send Tab, up and left Shift+Tab. South
  // sends Return, which the settings listener treats like a click. On false the key stays unset,
  // so the caller must not read it.
  switch (button) {
    case SDL_GAMEPAD_BUTTON_SOUTH:
      *key = Rml::Input::KI_RETURN;
      return true;
    case SDL_GAMEPAD_BUTTON_DPAD_UP:
    case SDL_GAMEPAD_BUTTON_DPAD_LEFT:
      *modifiers = Rml::Input::KM_SHIFT;
      *key = Rml::Input::KI_TAB;
      return true;
    case SDL_GAMEPAD_BUTTON_DPAD_DOWN:
    case SDL_GAMEPAD_BUTTON_DPAD_RIGHT:
      *key = Rml::Input::KI_TAB;
      return true;
    default:
      return false;
  }
}

// The device is handed this object's address, hence static storage; the initialiser below
// registers it during static initialisation, before main.
const GpuOverlay kGpuOverlay = {ui_render, ui_gpu_shutdown};
// The renderer draws this overlay in every program that carries it.
[[maybe_unused]] const bool g_registered = (gpu_device_set_overlay(&kGpuOverlay), true);

}  // namespace

void ui_render(SDL_GPUDevice* device, SDL_GPUCommandBuffer* command_buffer, SDL_GPUTexture* target, std::uint32_t width,
               std::uint32_t height, SDL_Window* window) {
  // Looked at once, in the first call, even if nothing gets drawn. A value such as "1" opens the
  // window; an empty one or one starting with 0 does not.
  if (!g_environment_checked) {
    g_environment_checked = true;
    const char* open = config::config_override_get(config::TARN_SETTINGS_OPEN);
    if (open && *open && *open != '0') {
      settings_overlay_show();
      tarn_log_info("RMLUI: TARN_SETTINGS_OPEN requested the settings overlay at startup.\n");
    }
  }
  // Taken before visibility is read below, so the window appears in this same frame.
  if (input::touch_runtime_take_menu_request()) {
    settings_overlay_show();
    tarn_log_info("RMLUI: the touch menu button showed the Port Settings overlay.\n");
  }
  const bool settings = settings_overlay_visible() != 0;
  const bool visuals = input::touch_runtime_has_visuals() != 0;
  // These are static so that they can be asked before any document is loaded.
  const bool notices = SkipDocument::wanted() || ExtractionReviveDocument::wanted() ||
                       AutosaveNoticeDocument::wanted() || TouchMenuDocument::wanted();
  // Leaving here before initialize means a run that never shows anything never pays for the layer.
  if (!(settings || visuals || notices)) return;
  if (!device || !command_buffer || !target || !window) return;
  if (!g_initialized && !initialize(device, width, height, window)) return;

  settings_document_set_visible(settings);
  // While the settings window is up, the touch menu and the touch visuals give way to it.
  g_touch_menu_document.permitted = !settings && TouchMenuDocument::wanted();
  touch_document_set_visible(visuals && !settings);
  // Has to precede the updates, because the skip button's percentages are worked out from the
  // context's dimensions.
  apply_scale(width, height, window);
  g_render_interface->BeginFrame(command_buffer, target, width, height);
  settings_document_update();
  touch_document_update();
  g_skip_document.update();
  g_revive_document.update();
  g_autosave_document.update();
  g_touch_menu_document.update();
  // Lays out what the document updates above changed; a change made after this line would be drawn
  // without a fresh layout.
  g_context->Update();
  g_context->Render();
  g_render_interface->EndFrame();
}

void ui_gpu_shutdown() {
  // A failed initialize has already released its partial set-up, so there is nothing left to do.
  if (!g_initialized) return;
  release_layer();
  g_initialized = false;
}

OzbTextureRenderInterface* ozb_texture_interface() { return g_render_interface.get(); }

int ui_handle_event(SDL_Event* event) {
  if (!event) return 0;
  if (event->type == SDL_EVENT_KEY_DOWN || event->type == SDL_EVENT_KEY_UP) {
    // Tried before the visibility test, since the toggle key must also work while the window is
    // hidden.
    if (settings_overlay_toggle_key(static_cast<int>(event->key.key), event->type == SDL_EVENT_KEY_DOWN,
                                    event->key.repeat)) {
      const bool shown = settings_overlay_visible() != 0;
      tarn_log_info("RMLUI: F2 %s the Port Settings overlay.\n", shown ? "showed" : "hid");
      // Otherwise the row would still be waiting for a key when the window is shown again.
      if (!shown && settings_document_capturing()) settings_document_cancel_capture("F2");
      return 1;
    }
  }
  if (!settings_overlay_visible()) return 0;
  // The first Escape ends a capture and a second one closes the window. Repeats are excluded, so
  // holding the key down does not do both.
  if (event->type == SDL_EVENT_KEY_DOWN && event->key.key == SDLK_ESCAPE && !event->key.repeat) {
    if (settings_document_capturing()) {
      settings_document_cancel_capture("Escape");
    } else {
      settings_overlay_hide();
    }
    return 1;
  }
  // A capture sees the event before RmlUi does, so the key being bound cannot also move the focus
  // or press a button.
  if (settings_document_handle_event(*event)) return 1;
  // The window can be visible before its first drawn frame has made a context; input is kept even
  // then.
  if (!g_initialized) return 1;
  if (event->type == SDL_EVENT_GAMEPAD_BUTTON_DOWN || event->type == SDL_EVENT_GAMEPAD_BUTTON_UP) {
    const bool down = event->type == SDL_EVENT_GAMEPAD_BUTTON_DOWN;
    // A press that cancels a capture was already taken above, so it does not close the window too.
    // The release is kept as well and does not reach the handler below.
    if (event->gbutton.button == SDL_GAMEPAD_BUTTON_EAST) {
      if (down) {
        settings_overlay_hide();
        if (settings_document_capturing()) settings_document_cancel_capture("the pad's B button");
      }
      return 1;
    }
    Rml::Input::KeyIdentifier key;
    int modifiers;
    if (pad_key(event->gbutton.button, &key, &modifiers)) {
      if (down) {
        g_context->ProcessKeyDown(key, modifiers);
      } else {
        g_context->ProcessKeyUp(key, modifiers);
      }
      return 1;
    }
  }
  RmlSDL::InputEventHandler(g_context, g_host_window, *event);
  // The close button's listener runs inside the handler above and merely sets a flag, so the
  // window is hidden after dispatch has finished.
  if (settings_document_take_close_request()) settings_overlay_hide();
  return 1;
}

float overlay_dp_ratio(std::uint32_t width, std::uint32_t height, SDL_Window* window) {
  float r = 1.0f;
  presentation::AspectRect fit;
  // A 1920x1080 target fits at height 1080 and gives 1.5. 1024x768 fits 1024x576 and gives 0.8, so
  // a display scale of 1 wins. If no fit is possible r stays 1.
  if (presentation::aspect_fit(width, height, 1280, 720, &fit)) r = static_cast<float>(fit.height) / 720.0f;
  float d = window ? SDL_GetWindowDisplayScale(window) : 0.0f;
  // SDL reports 0 when it cannot tell the scale; that and a missing window count as 1.
  return std::max(r, d > 0 ? d : 1.0f);
}

bool ui_overlay_initialized() { return g_initialized; }

TouchMenuDocument& ui_overlay_touch_menu_document() { return g_touch_menu_document; }

Rml::Context* ui_overlay_context() { return g_context; }

void ui_overlay_fail_step_for_test(const char* step) { g_failing_step = step ? step : ""; }

void ui_overlay_reset_for_test() {
  ui_gpu_shutdown();
  g_environment_checked = false;
  g_reported = false;
  g_font_failures.clear();
  g_failing_step.clear();
  settings_overlay_hide();
}

}  // namespace tarn::ui
