// The touch controls document and the Skip, revive and autosave documents
// on quire's recording render interface, fed by the real touch runtime (its
// pad calls recorded), the cutscene skip mailbox, the revive prompt and an
// autosave notice on a test clock.
#include <SDL3/SDL.h>
#include <SDL3_image/SDL_image.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "notice_documents.hpp"
#include "quire_test_support.hpp"
#include "tarn/config/settings_store.h"
#include "tarn/native/autosave.h"
#include "tarn/native/revive_prompt.h"
#include "tarn/native/touch_runtime.h"
#include "tarn/ui/ozb_texture.hpp"
#include "tarn/ui/ui.h"
#include "touch_docs_fixture.hpp"
#include "touch_document.hpp"
#include "touch_fixture.hpp"

namespace {

namespace ui = tarn::ui;
using namespace tarn::input;
using quire::testing::border_box;
using quire::testing::BoxF;

using namespace tarn::ui::testing;
constexpr int kW = kTouchW, kH = kTouchH;

// In these tests 0 is touch off and 2 is touch on; TearDown leaves 1 behind.
void setting(int s) { tarn::config::settings_store()->touch_controls = static_cast<std::uint8_t>(s); }

// The HUD regions that make the ring zones: four portraits, both potions,
// the game's two menu buttons.
tarn::presentation::HudRegions full_hud() {
  tarn::presentation::HudRegions r;
  // Each portrait is 60 px wide and they start 70 px apart: portrait 2 spans 160 to 220.
  for (int i = 0; i < 4; ++i) r.portraits[i] = {20.0f + 70 * i, 20, 80.0f + 70 * i, 80};
  // One bit for each entry: 15 marks all four portraits, and the 3s below mark both potions and
  // both menu buttons.
  r.portrait_mask = 15;
  r.potions[0] = {320, 20, 370, 70};
  r.potions[1] = {380, 20, 430, 70};
  r.potion_mask = 3;
  r.menu_buttons[0] = {1000, 20, 1050, 60};
  r.menu_buttons[1] = {1060, 20, 1110, 60};
  r.menu_button_mask = 3;
  return r;
}

// Equal within half a pixel, which forgives layout rounding. The runtime gives edges and the
// element gives a size, so right and bottom are turned into width and height first.
bool near_box(BoxF b, const TouchVisual& v) {
  auto close = [](float x, float y) { return x - y < 0.5f && y - x < 0.5f; };
  return close(b.x, v.left) && close(b.y, v.top) && close(b.w, v.right - v.left) && close(b.h, v.bottom - v.top);
}

class TouchDocs : public ::testing::Test {
 protected:
  // The runtime gets its window while touch is off, and touch is switched on after that. The
  // context has the same 1280x720 size as the window, so the runtime's rectangles and the
  // elements' boxes can be compared without scaling.
  void SetUp() override {
    ASSERT_TRUE(SDL_InitSubSystem(SDL_INIT_VIDEO)) << SDL_GetError();
    setting(0);
    ziz::touch::reset_touch(&ziz::touch::kRecorder);
    window_ = SDL_CreateWindow("touch docs", kW, kH, SDL_WINDOW_HIDDEN);
    ASSERT_NE(window_, nullptr) << SDL_GetError();
    touch_runtime_window(window_);
    setting(2);
    session_.emplace(&render_, Rml::Vector2i{kW, kH}, 1.0f);
    // One dp is one pixel, whatever the display's own scale.
    context()->SetDensityIndependentPixelRatio(1);
  }
  // Runs even when an assertion in SetUp failed, hence the test of window_. The documents shut
  // down while the context that holds their elements still exists, and the window goes only after
  // the runtime was reset.
  void TearDown() override {
    ui::touch_document_shutdown();
    skip_.shutdown();
    revive_.shutdown();
    autosave_.shutdown();
    ui::touch_document_set_icon_seam_for_test(nullptr);
    ui::autosave_document_set_notice_for_test(nullptr);
    session_.reset();
    ziz::touch::reset_touch(nullptr);
    if (window_) SDL_DestroyWindow(window_);
    setting(1);
  }
  Rml::Context* context() { return session_->context; }
  // Relies on the touch document being the first one loaded into the context. The result is null
  // when no element has that id, and a rebuild may replace the element, so look it up again after
  // one.
  Rml::Element* zone(std::uint32_t id) {
    return context()->GetDocument(0)->GetElementById("touch-zone-" + std::to_string(id));
  }
  // One drawn frame of the touch document as the overlay runs it, twice
  // where a knob needs its ring laid out first.
  void touch_frame(int times = 1) {
    // Update() at the end of a pass does the layout, so the second pass can place the knob from
    // the ring's box that the first one produced.
    for (int i = 0; i < times; ++i) {
      ui::touch_document_set_visible(true);
      ui::touch_document_update();
      context()->Update();
    }
  }
  // Updates all three documents although a test loads just the one it examines; the layout comes
  // last, so boxes read afterwards are current.
  void notice_frame() {
    skip_.update();
    revive_.update();
    autosave_.update();
    context()->Update();
  }

  SDL_Window* window_ = nullptr;
  quire::testing::RecordingRender render_;
  std::optional<quire::testing::Session> session_;
  ui::SkipDocument skip_;
  ui::ExtractionReviveDocument revive_;
  ui::AutosaveNoticeDocument autosave_;
};

// What each zone of the runtime becomes: the kind class and what it holds.
struct Expected {
  const char* kind;
  const char* inside;  // "knob", an icon file, or "" for nothing
};
// An action missing here fails check_zones, so a new kind of zone needs a row. power_1 has nothing
// inside because the tests that use this table set no icon seam.
const std::map<TouchAction, Expected> kLook = {
    {TouchAction::move_left, {"stick", "knob"}},
    {TouchAction::light_attack, {"zone-icon", "touch_punch.svg"}},
    {TouchAction::heavy_attack, {"zone-icon", "touch_smash.svg"}},
    {TouchAction::jump, {"zone-icon", "touch_jump.svg"}},
    {TouchAction::use, {"zone-icon", "touch_use.svg"}},
    {TouchAction::power_1, {"zone-icon", ""}},
    {TouchAction::port_menu, {"zone-ring", "touch_menu.svg"}},
    {TouchAction::health_pack, {"zone-ring", ""}},
    {TouchAction::energy_pack, {"zone-ring", ""}},
    {TouchAction::select_hero_1, {"zone-ring", ""}},
    {TouchAction::select_hero_2, {"zone-ring", ""}},
    {TouchAction::select_hero_3, {"zone-ring", ""}},
    {TouchAction::select_hero_4, {"zone-ring", ""}},
    {TouchAction::retail_pause_menu, {"zone-ring", ""}},
    {TouchAction::retail_team_menu, {"zone-ring", ""}},
    {TouchAction::menu_up, {"zone-glyph", "pad_dpad_up.svg"}},
    {TouchAction::menu_down, {"zone-glyph", "pad_dpad_down.svg"}},
    {TouchAction::menu_left, {"zone-glyph", "pad_dpad_left.svg"}},
    {TouchAction::menu_right, {"zone-glyph", "pad_dpad_right.svg"}},
    {TouchAction::menu_a, {"zone-glyph", "pad_face_a.svg"}},
    {TouchAction::menu_b, {"zone-glyph", "pad_face_b.svg"}},
    {TouchAction::menu_x, {"zone-glyph", "pad_face_x.svg"}},
    {TouchAction::menu_y, {"zone-glyph", "pad_face_y.svg"}},
    {TouchAction::menu_left_shoulder, {"zone-glyph", "pad_lb.svg"}},
    {TouchAction::menu_right_shoulder, {"zone-glyph", "pad_rb.svg"}},
};

// Every zone of the runtime, in its order, as one element with its kind,
// its content and the runtime's rectangle; the kinds seen, counted.
void check_zones(Rml::Element* root, const std::vector<TouchVisual>& vs, std::map<std::string, int>& kinds) {
  // A wrong count does not stop the loop, so the zones that do exist are still compared. The
  // ASSERTs below leave only this function, not the calling test; the caller's comparison of the
  // counted kinds then fails as well.
  EXPECT_EQ(root->GetNumChildren(), int(vs.size()));
  for (std::size_t i = 0; i < vs.size(); ++i) {
    const TouchVisual& v = vs[i];
    auto action = static_cast<TouchAction>(v.action);
    // Names the action in each failure, since the loop index says little.
    SCOPED_TRACE(touch_runtime_action_name(int(v.action)));
    Rml::Element* e = root->GetChild(int(i));
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->GetId(), "touch-zone-" + std::to_string(v.zone));
    auto it = kLook.find(action);
    ASSERT_NE(it, kLook.end());
    // The whole class string is compared, so an extra class such as "active" would fail too.
    EXPECT_EQ(e->GetClassNames(), std::string("touch-zone ") + it->second.kind);
    ++kinds[it->second.kind];
    const std::string inside = it->second.inside;
    if (inside.empty()) {
      EXPECT_EQ(e->GetNumChildren(), 0);
    } else if (inside == "knob") {
      // Must stop here on a mismatch, because GetFirstChild() is dereferenced next.
      ASSERT_EQ(e->GetNumChildren(), 1);
      EXPECT_EQ(e->GetFirstChild()->GetClassNames(), "touch-stick-knob");
    } else {
      ASSERT_EQ(e->GetNumChildren(), 1);
      EXPECT_EQ(e->GetFirstChild()->GetTagName(), "img");
      EXPECT_EQ(e->GetFirstChild()->GetAttribute("src"), inside);
      EXPECT_EQ(e->GetFirstChild()->GetClassNames(), "touch-icon");
    }
    // Needs a layout after the last change, so callers run touch_frame() first.
    EXPECT_TRUE(near_box(border_box(e), v)) << border_box(e).x << "," << border_box(e).y;
  }
}

TEST_F(TouchDocs, TheMenuPadIsTenGlyphKeysWithPadIcons) {
  ASSERT_TRUE(ui::touch_document_load(context()));
  EXPECT_FALSE(context()->GetDocument(0)->IsVisible()) << "loaded hidden";
  EXPECT_EQ(context()->GetDocument(0)->GetTitle(), "Touch Controls");
  // No HUD drawn: the gameplay controls are hidden and the menu pad shows.
  std::vector<TouchVisual> vs = visuals();
  // Four directions, four face buttons and two shoulders.
  ASSERT_EQ(vs.size(), 10u);
  touch_frame();
  Rml::Element* root = context()->GetDocument(0)->GetElementById("touch-root");
  std::map<std::string, int> kinds;
  check_zones(root, vs, kinds);
  EXPECT_EQ(kinds, (std::map<std::string, int>{{"zone-glyph", 10}}));
  // The icons load from the resource directory the document was loaded from.
  for (const char* file : {"pad_dpad_up.svg", "pad_rb.svg"}) {
    // Looks for the full resource path, so an icon fetched by its bare name would not count. The
    // list fills as the render interface is asked for textures, which is why the frame is drawn
    // first.
    EXPECT_NE(std::find(render_.loaded.begin(), render_.loaded.end(), std::string(ui::ui_resource_path(file))),
              render_.loaded.end())
        << file;
  }
}

TEST_F(TouchDocs, GameplayZonesAreTheStickRingsAndIconButtons) {
  gameplay_on();
  tarn::presentation::HudRegions hud = full_hud();
  touch_runtime_hud_regions(&hud);
  ASSERT_TRUE(ui::touch_document_load(context()));
  // Loading took time, so the gate is renewed before the frame and the reading of the zones.
  gameplay_on();
  touch_frame();
  std::vector<TouchVisual> vs = visuals();
  std::map<std::string, int> kinds;
  check_zones(context()->GetDocument(0)->GetElementById("touch-root"), vs, kinds);
  // Portraits, potions, the game's menu buttons and ours are rings.
  EXPECT_EQ(kinds, (std::map<std::string, int>{{"stick", 1}, {"zone-ring", 9}, {"zone-icon", 4}}));
}

// Every row of the icon table, a power icon with and without the render
// interface and an atlas, and an action without an icon.
TEST(TouchIcons, TheSourceOfEveryZone) {
  // One instance serves all rows, because the number before # tells the atlas files apart: p.ozb
  // comes first and is 0, q.ozb is 1, and p.ozb is 0 again in the later jump row. Reordering the
  // power rows can change the expected strings.
  OzbTextureRenderInterface ozb(nullptr, nullptr);
  struct Case {
    TouchAction action;
    // With -1 the action's own file is used, if it has one. Any other value picks an atlas cell
    // and replaces that file for good: jump with 7 but no interface gives an empty source, not
    // touch_jump.svg.
    int icon;
    bool interface;
    // Null and empty both mean that there is no atlas, and both give an empty source.
    const char* atlas;
    std::string want;
  } cases[] = {
      {TouchAction::light_attack, -1, false, "", "touch_punch.svg"},
      {TouchAction::heavy_attack, -1, false, "", "touch_smash.svg"},
      {TouchAction::jump, -1, false, "", "touch_jump.svg"},
      {TouchAction::use, -1, false, "", "touch_use.svg"},
      {TouchAction::port_menu, -1, false, "", "touch_menu.svg"},
      {TouchAction::menu_up, -1, false, "", "pad_dpad_up.svg"},
      {TouchAction::menu_down, -1, false, "", "pad_dpad_down.svg"},
      {TouchAction::menu_left, -1, false, "", "pad_dpad_left.svg"},
      {TouchAction::menu_right, -1, false, "", "pad_dpad_right.svg"},
      {TouchAction::menu_a, -1, false, "", "pad_face_a.svg"},
      {TouchAction::menu_b, -1, false, "", "pad_face_b.svg"},
      {TouchAction::menu_x, -1, false, "", "pad_face_x.svg"},
      {TouchAction::menu_y, -1, false, "", "pad_face_y.svg"},
      {TouchAction::menu_left_shoulder, -1, false, "", "pad_lb.svg"},
      {TouchAction::menu_right_shoulder, -1, false, "", "pad_rb.svg"},
      {TouchAction::menu_right_trigger, -1, true, "C:/p.ozb", ""},
      {TouchAction::health_pack, -1, true, "C:/p.ozb", ""},
      {TouchAction::power_1, -1, true, "C:/p.ozb", ""},
      {TouchAction::power_1, 3, true, "C:/p.ozb", "ozb:0#3"},
      {TouchAction::power_4, 0, true, "C:/q.ozb", "ozb:1#0"},
      {TouchAction::power_2, 3, false, "C:/p.ozb", ""},
      {TouchAction::power_2, 3, true, "", ""},
      {TouchAction::power_2, 3, true, nullptr, ""},
      {TouchAction::jump, 7, true, "C:/p.ozb", "ozb:0#7"},
      {TouchAction::jump, 7, false, "", ""},
  };
  for (const Case& c : cases) {
    TouchVisual v;
    v.action = static_cast<std::uint32_t>(c.action);
    v.icon = c.icon;
    EXPECT_EQ(ui::touch_icon_source(v, c.interface ? &ozb : nullptr, c.atlas), c.want)
        << touch_runtime_action_name(int(v.action)) << " icon " << c.icon;
  }
}

// Each drawn icon is in the resource directory and loads as an image.
TEST(TouchIcons, EveryIconFileLoads) {
  // The list comes from the same macro table as the icons' names, so an icon added there is loaded
  // here without another edit.
  const char* files[] = {
#define TARN_TOUCH_ICON_FILE(action, file) file,
      TARN_TOUCH_ICONS(TARN_TOUCH_ICON_FILE)
#undef TARN_TOUCH_ICON_FILE
  };
  // Five action icons and ten pad glyphs; a new row in the table has to raise this number.
  EXPECT_EQ(std::size(files), 15u);
  for (const char* file : files) {
    SDL_Surface* s = IMG_Load(quire::testing::resource(file).c_str());
    ASSERT_NE(s, nullptr) << file << ": " << SDL_GetError();
    // The size is the image's own. It must be at least 48 px and square, so a square box does not
    // distort it.
    EXPECT_GE(s->w, 48) << file;
    EXPECT_EQ(s->w, s->h) << file;
    SDL_DestroySurface(s);
  }
}

// A power button's new icon rebuilds the content once, on the next frame
// the document is shown; presses, a moving stick and unchanged frames never
// rebuild.
TEST_F(TouchDocs, APowerIconChangeRebuildsOnceOnTheNextShownFrame) {
  // The seam's functions capture nothing, so they reach the local interface through a static
  // pointer.
  static OzbTextureRenderInterface* ozb = nullptr;
  OzbTextureRenderInterface interface(nullptr, nullptr);
  ozb = &interface;
  const ui::TouchIconSeam seam = {[] { return ozb; }, [] { return "C:/game/powers.ozb"; }};
  ui::touch_document_set_icon_seam_for_test(&seam);
  gameplay_on();
  ASSERT_TRUE(ui::touch_document_load(context()));
  // Only the first power slot has an icon, cell 3; -1 leaves a slot without one.
  const int icons[4] = {3, -1, -1, -1};
  touch_runtime_power_slots(icons);
  gameplay_on();
  touch_frame();
  // Read after the first shown frame, so the builds made by loading and by the first icon are
  // already in the baseline.
  std::uint64_t rebuilds = ui::touch_document_rebuilds();
  const std::uint32_t power = visual_of(TouchAction::power_1).zone;
  ASSERT_NE(zone(power), nullptr) << "power-1";
  EXPECT_EQ(zone(power)->GetFirstChild()->GetAttribute("src"), "ozb:0#3");
  gameplay_on();
  touch_frame(3);
  EXPECT_EQ(ui::touch_document_rebuilds(), rebuilds) << "unchanged frames";
  std::vector<TouchVisual> vs = visuals();
  // The stick is the runtime's first zone. The reference points into vs, which therefore has to
  // stay unchanged while it is used.
  const TouchVisual& stick = vs[0];
  const float sx = (stick.left + stick.right) / 2, sy = (stick.top + stick.bottom) / 2;
  ASSERT_EQ(finger(1, sx, sy, TouchPhase::down), 1);
  // Moves the thumb by 40 and 10 px, which changes the knob's place and the ring's state but not
  // the set of zones or icons.
  ASSERT_EQ(finger(1, sx + 40, sy + 10, TouchPhase::motion), 1);
  gameplay_on();
  touch_frame(2);
  EXPECT_EQ(ui::touch_document_rebuilds(), rebuilds) << "a moving stick";

  const int next[4] = {5, -1, -1, -1};
  touch_runtime_power_slots(next);
  gameplay_on();
  // The icon changed from 3 to 5 while the document is hidden. The update must do no work yet, but
  // must not count the change as handled either, or the next shown frame would keep the old icon.
  ui::touch_document_set_visible(false);
  ui::touch_document_update();
  EXPECT_EQ(ui::touch_document_rebuilds(), rebuilds) << "hidden: nothing";
  touch_frame();
  EXPECT_EQ(ui::touch_document_rebuilds(), rebuilds + 1);
  // The element is looked up afresh after the rebuild. The atlas path is the same, so the file
  // number stays 0 and only the cell changes.
  EXPECT_EQ(zone(power)->GetFirstChild()->GetAttribute("src"), "ozb:0#5");
  // Two more frames show that the change was consumed and does not rebuild again.
  touch_frame(2);
  EXPECT_EQ(ui::touch_document_rebuilds(), rebuilds + 1);
}

// With a ring of 100 the result is (1 + deflection) / 2 of the room left by the knob: for 0.5 and
// a knob of 40 that is 0.75 * 60 = 45. A knob as large as its ring has no room and stays at 0 even
// at full deflection.
TEST(TouchKnob, CentredAtRestAtTheRingsEdgeAtFullDeflection) {
  struct Case {
    float deflection, ring, knob, want;
  } cases[] = {
      {0, 100, 40, 30}, {1, 100, 40, 60}, {-1, 100, 40, 0}, {0.5f, 100, 40, 45}, {1, 80, 80, 0}, {-1, 120, 30, 0},
  };
  for (const Case& c : cases) {
    EXPECT_FLOAT_EQ(ui::touch_knob_percent(c.deflection, c.ring, c.knob), c.want)
        << c.deflection << " in " << c.ring << " with " << c.knob;
  }
}

// Where the knob lies inside the ring's content box, as fractions of it.
struct KnobAt {
  float left, top, free_x, free_y;  // the knob's offset, and (ring - knob), over the ring
};
// Measures from the content box, since the ring's border is not part of the knob's room. Dividing
// by the ring's size makes the numbers independent of pixels: a knob of 0.42 leaves 0.58 free, so
// it rests at 0.29 and touches the far edge at 0.58.
KnobAt knob_at(Rml::Element* ring) {
  Rml::Element* knob = ring->GetFirstChild();
  Rml::Vector2f content = ring->GetAbsoluteOffset(Rml::BoxArea::Content), at = knob->GetAbsoluteOffset();
  Rml::Vector2f zs = ring->GetBox().GetSize(), ks = knob->GetBox().GetSize();
  return {(at.x - content.x) / zs.x, (at.y - content.y) / zs.y, (zs.x - ks.x) / zs.x, (zs.y - ks.y) / zs.y};
}

TEST_F(TouchDocs, TheKnobFollowsTheThumb) {
  gameplay_on();
  ASSERT_TRUE(ui::touch_document_load(context()));
  touch_frame(2);
  const TouchVisual stick = visuals()[0];
  ASSERT_EQ(stick.stick, 1);
  // Kept across all the frames below, which works only because moving the stick does not rebuild
  // the content.
  Rml::Element* ring = zone(stick.zone);
  KnobAt rest = knob_at(ring);
  // Half of the free room on each side means centred.
  EXPECT_NEAR(rest.left, rest.free_x / 2, 1e-3f);
  EXPECT_NEAR(rest.top, rest.free_y / 2, 1e-3f);
  const float sx = (stick.left + stick.right) / 2, sy = (stick.top + stick.bottom) / 2;
  ASSERT_EQ(finger(1, sx, sy, TouchPhase::down), 1);
  // 400 px lies far outside the ring, so the deflection is cut off at 1, and the unchanged height
  // keeps the other axis at 0.
  ASSERT_EQ(finger(1, sx + 400, sy, TouchPhase::motion), 1);
  gameplay_on();
  ASSERT_FLOAT_EQ(visuals()[0].deflection_x, 1);
  ASSERT_FLOAT_EQ(visuals()[0].deflection_y, 0);
  touch_frame(2);
  KnobAt full = knob_at(ring);
  EXPECT_NEAR(full.left, full.free_x, 1e-3f) << "touching the ring's right edge";
  EXPECT_NEAR(full.top, full.free_y / 2, 1e-3f) << "centred vertically";
  EXPECT_TRUE(ring->IsClassSet("active"));
  // Compared with a fresh reading, not with the rectangle saved before the touch, because the ring
  // may have moved under the finger.
  EXPECT_TRUE(near_box(border_box(ring), visuals()[0])) << "the ring follows the floating origin";
  ASSERT_EQ(finger(1, sx + 400, sy, TouchPhase::up), 1);
  gameplay_on();
  touch_frame(2);
  KnobAt back = knob_at(ring);
  EXPECT_NEAR(back.left, back.free_x / 2, 1e-3f);
  EXPECT_FALSE(ring->IsClassSet("active"));
}

// A minimised window's context has no size: the zones, the knob and the
// classes stay as the last sized frame left them.
TEST_F(TouchDocs, AZeroSizeContextLeavesEveryPropertyAlone) {
  gameplay_on();
  ASSERT_TRUE(ui::touch_document_load(context()));
  touch_frame(2);
  std::vector<TouchVisual> vs = visuals();
  // Collects the position and size of every zone, and the knob's place for the stick. The lists
  // are compared for exact equality, with no tolerance, because an untouched property lays out to
  // the same numbers.
  auto boxes = [&] {
    std::vector<std::pair<float, float>> out;
    for (const TouchVisual& v : vs) {
      BoxF b = border_box(zone(v.zone));
      out.push_back({b.x, b.w});
      out.push_back({b.y, b.h});
      if (v.stick) out.push_back({knob_at(zone(v.zone)).left, knob_at(zone(v.zone)).top});
    }
    return out;
  };
  const auto before = boxes();
  const TouchVisual stick = vs[0], jump = visual_of(TouchAction::jump);
  // Both fingers go down before the size is taken away, so there is a knob movement and two
  // pressed zones that the zero-size frame could wrongly apply.
  ASSERT_EQ(finger(1, (stick.left + stick.right) / 2, (stick.top + stick.bottom) / 2, TouchPhase::down), 1);
  ASSERT_EQ(finger(1, stick.right + 300, stick.top, TouchPhase::motion), 1);
  ASSERT_EQ(finger(2, (jump.left + jump.right) / 2, (jump.top + jump.bottom) / 2, TouchPhase::down), 1);
  gameplay_on();
  context()->SetDimensions({0, 0});
  touch_frame();
  // Restores the size and lays out again without touch_document_update(), so the boxes show what
  // the zero-size frame left and not what a new update would write.
  context()->SetDimensions({kW, kH});
  context()->Update();
  EXPECT_EQ(boxes(), before);
  // Two zones are held at this point, yet the elements must not show it until a sized frame runs.
  for (const TouchVisual& v : vs) EXPECT_FALSE(zone(v.zone)->IsClassSet("active")) << v.zone;
  touch_frame();
  EXPECT_TRUE(zone(jump.zone)->IsClassSet("active")) << "sized again, it follows";
}

// ----------------------------------------------------------------- notices

// With touch off the Skip button never shows, yet its area takes a tap
// while a skip is offered; with touch on it shows at the runtime's
// rectangle, lit while held, and goes with the offer.
TEST_F(TouchDocs, TheSkipButtonShowsOnlyWithTouch) {
  ASSERT_TRUE(skip_.load(context()));
  tarn_cutscene_skip_offer(1);
  tarn::presentation::Rect r;
  // Starts at -1, so the 0 expected below must have been written by the call.
  int held = -1;
  ASSERT_EQ(touch_runtime_skip_button(&r, &held), 1);
  EXPECT_EQ(held, 0);
  // The offer stays open; only the setting changes, which separates what is drawn from what
  // accepts a tap.
  setting(0);
  EXPECT_FALSE(ui::SkipDocument::wanted());
  notice_frame();
  EXPECT_FALSE(skip_.shown);
  EXPECT_FALSE(skip_.document->IsVisible());
  const float cx = (r.left + r.right) / 2, cy = (r.top + r.bottom) / 2;
  ASSERT_EQ(finger(1, cx, cy, TouchPhase::down), 1);
  finger(1, cx, cy, TouchPhase::up);
  // Taking the request also clears the way for the second half, which taps the same place again.
  EXPECT_EQ(tarn_cutscene_skip_take_request(), 1) << "the area takes the tap";
  notice_frame();
  EXPECT_FALSE(skip_.document->IsVisible()) << "but nothing is drawn";

  setting(2);
  EXPECT_TRUE(ui::SkipDocument::wanted());
  notice_frame();
  EXPECT_TRUE(skip_.document->IsVisible());
  // Serves only to carry the rectangle into near_box.
  TouchVisual box;
  box.left = r.left, box.top = r.top, box.right = r.right, box.bottom = r.bottom;
  EXPECT_TRUE(near_box(border_box(skip_.skip), box));
  EXPECT_FALSE(skip_.skip->IsClassSet("active"));
  ASSERT_EQ(finger(2, cx, cy, TouchPhase::down), 1);
  notice_frame();
  EXPECT_TRUE(skip_.skip->IsClassSet("active"));
  finger(2, cx, cy, TouchPhase::up);
  notice_frame();
  EXPECT_FALSE(skip_.skip->IsClassSet("active"));
  // Touch is still on here, so the button goes because of the offer alone.
  tarn_cutscene_skip_offer(0);
  EXPECT_FALSE(ui::SkipDocument::wanted());
  notice_frame();
  EXPECT_FALSE(skip_.document->IsVisible());
}

// The banner through an offer, an announcement during it, its expiry, the
// withdrawal and the last announcement's expiry; texts are set only when
// they change.
TEST_F(TouchDocs, TheReviveBannerFollowsThePrompt) {
  ASSERT_TRUE(revive_.load(context()));
  // The prompt is shared by the whole process, so the test clock is taken out again at the end.
  revive_prompt().set_clock_for_test(test_now);
  // The rows run in order on one prompt and each builds on the state left by the one before. A
  // result covers the offer's text but leaves its hint and class alone; once it expires, the
  // offer's text returns without a new offer.
  struct Step {
    const char* name;
    void (*act)();
    // The class marks an offer the party cannot afford. It goes with an affordable offer and stays
    // off for a result shown after the withdrawal.
    bool shown, short_class;
    // Null skips the text checks for a hidden banner, whose last text does not matter.
    const char* label;
    const char* hint;
  } steps[] = {
      {"nothing", [] {}, false, false, "", ""},
      {"an offer the party cannot afford", [] { revive_prompt().offer("Revive Ana for 300 gold", false); }, true, true,
       "Revive Ana for 300 gold", "F3 / LB / tap"},
      {"a result during the offer", [] { revive_prompt().announce("Not enough gold"); }, true, true,
       "Not enough gold", "F3 / LB / tap"},
      {"the result expires", [] { advance(4.01); }, true, true, "Revive Ana for 300 gold", "F3 / LB / tap"},
      {"an affordable offer", [] { revive_prompt().offer("Revive Ana for 100 gold", true); }, true, false,
       "Revive Ana for 100 gold", "F3 / LB / tap"},
      {"revived, the offer withdrawn",
       [] {
         revive_prompt().withdraw();
         revive_prompt().announce("Ana is back <b>&");
       },
       true, false, "Ana is back &lt;b&gt;&amp;", ""},
      {"the result expires", [] { advance(4.01); }, false, false, nullptr, nullptr},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    s.act();
    EXPECT_EQ(ui::ExtractionReviveDocument::wanted(), s.shown);
    notice_frame();
    EXPECT_EQ(revive_.document->IsVisible(), s.shown);
    if (!s.label) continue;
    EXPECT_EQ(revive_.revive->IsClassSet("short"), s.short_class);
    // GetInnerRML() gives escaped text, so the typed markup is expected as entities.
    EXPECT_EQ(revive_.label->GetInnerRML(), s.label);
    EXPECT_EQ(revive_.hint->GetInnerRML(), s.hint);
    // The same frame is run a second time with nothing changed, and the counter must stand still.
    const std::uint64_t sets = ui::notice_documents_rml_sets();
    notice_frame();
    EXPECT_EQ(ui::notice_documents_rml_sets(), sets) << "an unchanged frame sets no markup";
  }
  // Typed markup is text: one text node, no element.
  revive_prompt().offer("<b>&", true);
  notice_frame();
  // One child shows that the bold tag was not parsed into an element of its own.
  ASSERT_EQ(revive_.label->GetNumChildren(), 1);
  EXPECT_EQ(revive_.label->GetFirstChild()->GetTagName(), "#text");
  revive_prompt().set_clock_for_test(nullptr);
}

// The banner's box is the region where a tap requests the revive.
TEST_F(TouchDocs, TheBannerIsTheTapRegion) {
  ASSERT_TRUE(revive_.load(context()));
  revive_prompt().offer("Revive for 50 gold", true);
  notice_frame();
  BoxF b = border_box(revive_.revive);
  // In pixels the box starts at 384, 93.6 and is 512 by 64.8, so its bottom edge is at 158.4.
  EXPECT_NEAR(b.x, 0.30f * kW, 0.01f);
  EXPECT_NEAR(b.y, 0.13f * kH, 0.01f);
  EXPECT_NEAR(b.w, 0.40f * kW, 0.01f);
  EXPECT_NEAR(b.h, 0.09f * kH, 0.01f);
  // The points sit on the edges and just beyond: 0.22 of the height is exactly the bottom edge and
  // counts, 0.221 is 159.12 px and does not; 0.299 of the width is 382.72 px, left of 384.
  struct Case {
    float x, y;
    bool taken;
  } cases[] = {{0.5f, 0.22f, true}, {0.5f, 0.221f, false}, {0.3f, 0.13f, true}, {0.299f, 0.15f, false}};
  for (const Case& c : cases) {
    SDL_Event e{};
    e.type = SDL_EVENT_FINGER_DOWN;
    e.tfinger.fingerID = 5;
    // SDL gives finger positions as fractions of the window, so they are scaled by its size before
    // the comparison with the box.
    e.tfinger.x = c.x;
    e.tfinger.y = c.y;
    EXPECT_EQ(revive_prompt_event(e), c.taken) << c.x << "," << c.y;
    const float px = c.x * kW, py = c.y * kH;
    // The same point is tested against the drawn box with the edges included, so the picture and
    // the tap region cannot drift apart unnoticed.
    EXPECT_EQ(px >= b.x && px <= b.x + b.w && py >= b.y && py <= b.y + b.h, c.taken) << c.x << "," << c.y;
    e.type = SDL_EVENT_FINGER_UP;
    // Lifts the finger and drops any request, since the next row uses the same finger and must
    // start with neither.
    revive_prompt_event(e);
    revive_prompt().take_request();
  }
}

TEST(AutosaveNotice, ShowsItsTextForThreeSeconds) {
  tarn::save::AutosaveNotice notice(test_now);
  EXPECT_EQ(notice.text(), "");
  // Each row acts, lets its time pass and then reads the text. The rows add up: 0 + 2.999 s still
  // shows the text and another 0.001 s reaches 3 s, where it is gone.
  struct Step {
    void (*act)(tarn::save::AutosaveNotice&);
    double after;
    const char* want;
  } steps[] = {
      {[](tarn::save::AutosaveNotice& n) { n.saved(); }, 0, "Autosaved"},
      {[](tarn::save::AutosaveNotice&) {}, 2.999, "Autosaved"},
      {[](tarn::save::AutosaveNotice&) {}, 0.001, ""},
      {[](tarn::save::AutosaveNotice& n) { n.failed(); }, 1, "Autosave failed"},
      {[](tarn::save::AutosaveNotice& n) { n.show(nullptr); }, 0, ""},
  };
  for (const Step& s : steps) {
    s.act(notice);
    advance(s.after);
    EXPECT_EQ(notice.text(), s.want);
  }
}

// The notice shows on the first frame it has a text and goes on the first
// drawn frame after its 3 s; a text that stays sets no markup again.
TEST_F(TouchDocs, TheAutosaveNoticeGoesOnTheFirstFrameAfterItsTime) {
  tarn::save::AutosaveNotice notice(test_now);
  ui::autosave_document_set_notice_for_test(&notice);
  ASSERT_TRUE(autosave_.load(context()));
  EXPECT_FALSE(ui::AutosaveNoticeDocument::wanted());
  notice.saved();
  EXPECT_TRUE(ui::AutosaveNoticeDocument::wanted());
  // Read before the first frame with a text, so that frame's single set is the one expected below.
  const std::uint64_t sets = ui::notice_documents_rml_sets();
  notice_frame();
  EXPECT_TRUE(autosave_.document->IsVisible());
  EXPECT_EQ(autosave_.autosave->GetInnerRML(), "Autosaved");
  // Five steps of 0.5 s stay inside the 3 s, each with a frame that could set the markup again.
  for (int i = 0; i < 5; ++i) {
    advance(0.5);
    notice_frame();
  }
  EXPECT_EQ(ui::notice_documents_rml_sets(), sets + 1) << "set once";
  EXPECT_TRUE(autosave_.document->IsVisible()) << "2.5 s";
  advance(0.5);
  // The notice has already ended by the clock, but the document is hidden only by the next update,
  // so wanted() is checked before the frame and visibility after it.
  EXPECT_FALSE(ui::AutosaveNoticeDocument::wanted());
  notice_frame();
  EXPECT_FALSE(autosave_.document->IsVisible()) << "3 s";
  // Shows a text after an expired one, so the document must come back and not stay hidden.
  notice.show("<b>&");
  notice_frame();
  EXPECT_TRUE(autosave_.document->IsVisible());
  EXPECT_EQ(autosave_.autosave->GetInnerRML(), "&lt;b&gt;&amp;");
  ASSERT_EQ(autosave_.autosave->GetNumChildren(), 1);
  EXPECT_EQ(autosave_.autosave->GetFirstChild()->GetTagName(), "#text");
}

}  // namespace
