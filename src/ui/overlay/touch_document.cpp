// The touch controls document. The content is rebuilt only when the set of
// zones or an icon changes; every shown frame moves the zones, the knob and
// the "active" classes in place.
#include "touch_document.hpp"

#include <vector>

#include "percent_box.hpp"
#include "tarn/native/hud_draw.h"
#include "tarn/ui/overlay.h"
#include "tarn/ui/ozb_texture.hpp"
#include "tarn/ui/ui.h"

namespace tarn::ui {

namespace {

using input::TouchAction;
using input::TouchVisual;

// The body starts empty: rebuild() fills it, and its id is how touch_document_load finds it.
const char* const kSource =
    "<rml><head><title>Touch Controls</title><link type='text/rcss' href='touch_controls.rcss' /></head><body "
    "id='touch-root'></body></rml>";

struct IconRow {
  TouchAction action;
  const char* file;
};
// One row for each entry of TARN_TOUCH_ICONS, searched from the top, so the first row for an
// action wins.
constexpr IconRow kIcons[] = {
#define TARN_TOUCH_ICON_ROW(action, file) {TouchAction::action, file},
    TARN_TOUCH_ICONS(TARN_TOUCH_ICON_ROW)
#undef TARN_TOUCH_ICON_ROW
};

const TouchIconSeam kOverlayIcons = {ozb_texture_interface, tarn::native::power_slots_atlas};

// Borrowed pointers: the context owns the document and its elements.
Rml::ElementDocument* g_document = nullptr;
Rml::Element* g_root = nullptr;
std::vector<TouchVisual> g_visuals;
// The ";" is added for an empty source too, so an icon moving from one zone to another changes the
// string.
std::string g_icon_sources;  // every visual's icon source and ";"
bool g_document_visible = false;
std::uint64_t g_rebuilds = 0;
const TouchIconSeam* g_icons = &kOverlayIcons;

// Both ends are included, so the ranges used below depend on the order of TouchAction's values.
bool between(std::uint32_t action, TouchAction first, TouchAction last) {
  return action >= static_cast<std::uint32_t>(first) && action <= static_cast<std::uint32_t>(last);
}

// The look of a zone: the stick, a ring around something the game draws
// (potions, portraits, its menu buttons and ours), the menu pad's keys, or
// an icon button.
const char* kind_class(const TouchVisual& v) {
  // Tested first, so a stick keeps its look whatever its action. Each result starts with a space
  // because it is appended to "touch-zone".
  if (v.stick) return " stick";
  if (between(v.action, TouchAction::energy_pack, TouchAction::health_pack) ||
      between(v.action, TouchAction::select_hero_1, TouchAction::port_menu)) {
    return " zone-ring";
  }
  if (between(v.action, TouchAction::menu_up, TouchAction::menu_right_shoulder)) return " zone-glyph";
  return " zone-icon";
}

// Must build the string exactly as rebuild() does; any difference would make touch_document_update
// rebuild on every frame.
std::string sources_of(const std::vector<TouchVisual>& visuals) {
  OzbTextureRenderInterface* ozb = g_icons->ozb();
  const char* atlas = g_icons->atlas();
  std::string out;
  for (const TouchVisual& v : visuals) out += touch_icon_source(v, ozb, atlas) + ";";
  return out;
}

std::string zone_id(const TouchVisual& v) { return "touch-zone-" + std::to_string(v.zone); }

// Fills the vector at its present size and shrinks it if fewer zones are left. Extra zones are not
// fetched here; the count check in touch_document_update catches them on its next call.
void copy_visuals() {
  const std::uint64_t n = input::touch_runtime_visuals(g_visuals.data(), g_visuals.size());
  if (n < g_visuals.size()) g_visuals.resize(n);
}

void rebuild() {
  // Asks for the count alone first, as copy_visuals() never grows the vector.
  g_visuals.resize(input::touch_runtime_visuals(nullptr, 0));
  copy_visuals();
  OzbTextureRenderInterface* ozb = g_icons->ozb();
  const char* atlas = g_icons->atlas();
  g_icon_sources.clear();
  std::string rml;
  for (const TouchVisual& v : g_visuals) {
    std::string source = touch_icon_source(v, ozb, atlas);
    g_icon_sources += source + ";";
    rml += "<div id='" + zone_id(v) + "' class='touch-zone" + kind_class(v) + "'>";
    if (v.stick) {
      rml += "<div class='touch-stick-knob'></div>";
    } else if (!source.empty()) {
      rml += "<img class='touch-icon' src='" + source + "' />";
    }
    rml += "</div>";
  }
  g_root->SetInnerRML(rml);
  ++g_rebuilds;
}

// Uses the sizes of the last layout. A zone that has no size yet is skipped, which also keeps
// touch_knob_percent from dividing by zero; a later frame places the knob.
void place_knob(Rml::Element* zone, const TouchVisual& v) {
  Rml::Element* knob = zone->GetFirstChild();
  if (!knob) return;
  Rml::Vector2f ring = zone->GetBox().GetSize(), size = knob->GetBox().GetSize();
  if (!(ring.x > 0 && ring.y > 0)) return;
  set_percent(knob, "left", touch_knob_percent(v.deflection_x, ring.x, size.x));
  set_percent(knob, "top", touch_knob_percent(v.deflection_y, ring.y, size.y));
}

}  // namespace

// An icon index of 0 or more comes from the atlas only: without an interface or atlas name the
// result is empty, with no fallback to the action's file. An empty result makes a zone without an
// image.
std::string touch_icon_source(const TouchVisual& visual, OzbTextureRenderInterface* ozb, const char* atlas) {
  if (visual.icon >= 0) return ozb && atlas && *atlas ? ozb->source_for(atlas, visual.icon) : std::string();
  for (const IconRow& row : kIcons) {
    if (static_cast<std::uint32_t>(row.action) == visual.action) return row.file;
  }
  return {};
}

// Turns a deflection into the offset of the knob's near edge, in percent of the ring. For a ring
// of 200 and a knob of 80 the slack is 60: deflection -1 gives 0, 0 gives 30 and 1 gives 60, where
// the knob's far edge meets the ring's.
float touch_knob_percent(float deflection, float ring, float knob) {
  const float slack = (ring - knob) / 2;
  return (deflection * slack + slack) * 100 / ring;
}

bool touch_document_load(Rml::Context* context) {
  g_document = context ? context->LoadDocumentFromMemory(kSource, ui_resource_path("touch_controls.rml")) : nullptr;
  g_root = g_document ? g_document->GetElementById("touch-root") : nullptr;
  if (!g_document || !g_root) return false;
  // Only after both pointers are checked, since rebuild() writes to g_root untested. The document
  // then starts hidden, matching the flag.
  rebuild();
  g_document->Hide();
  g_document_visible = false;
  return true;
}

void touch_document_set_visible(bool visible) {
  if (!g_document || visible == g_document_visible) return;
  g_document_visible = visible;
  if (visible) {
    g_document->Show();
  } else {
    g_document->Hide();
  }
}

// Runs only while shown, so changes made while hidden are picked up at the first update after
// showing.
void touch_document_update() {
  if (!g_document || !g_root || !g_document_visible) return;
  if (input::touch_runtime_visuals(nullptr, 0) != g_visuals.size()) rebuild();
  if (g_visuals.empty()) return;
  copy_visuals();
  // A power slot that changed its icon keeps the count.
  if (sources_of(g_visuals) != g_icon_sources) rebuild();
  const Rml::Vector2i size = g_document->GetContext()->GetDimensions();
  if (size.x <= 0 || size.y <= 0) return;
  for (const TouchVisual& v : g_visuals) {
    Rml::Element* zone = g_root->GetElementById(zone_id(v));
    if (!zone) continue;
    // Set as percentages of the context's size, on the existing element, so moving a zone needs no
    // rebuild.
    place_in_percent(zone, v.left, v.top, v.right, v.bottom, size);
    zone->SetClass("active", v.pressed != 0);
    if (v.stick) place_knob(zone, v);
  }
}

// Forgets the pointers without closing the document. The rebuild count and the icon seam are kept.
void touch_document_shutdown() {
  g_document = nullptr;
  g_root = nullptr;
  g_visuals.clear();
  g_icon_sources.clear();
  g_document_visible = false;
}

std::uint64_t touch_document_rebuilds() { return g_rebuilds; }

// Keeps the pointer, so the seam must outlive its use; null brings back the overlay's own. Visible
// zones follow at the next update if their sources differ.
void touch_document_set_icon_seam_for_test(const TouchIconSeam* seam) { g_icons = seam ? seam : &kOverlayIcons; }

}  // namespace tarn::ui
