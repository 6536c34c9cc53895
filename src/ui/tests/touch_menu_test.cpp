// The touch menu's layout, and its controller as scripts of calls with the
// deliveries each returns and what it publishes.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <functional>
#include <limits>
#include <ostream>
#include <thread>
#include <vector>

#include "tarn/ui/touch_menu.h"

namespace tarn::input {
// Readable deliveries in failure messages.
void PrintTo(const TouchMenuDelivery& d, std::ostream* os) {
  *os << "{kind " << static_cast<int>(d.kind) << ", client " << d.client.x << "," << d.client.y << ", action "
      << static_cast<int>(d.action) << "}";
}
}  // namespace tarn::input

namespace {

using namespace tarn::input;
using tarn::presentation::LayoutViewport;
using tarn::presentation::Rect;
using pellum::touch::Phase;
using pellum::touch::Point;
using Kind = TouchMenuDelivery::Kind;
using Deliveries = std::vector<TouchMenuDelivery>;

// Only ScrollsAreClamped feeds these in. It expects each non-finite scroll to come out as 0, so
// plus infinity does not clamp to the end as 1e6 does.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Builds n plain rows. With the default focus of -1 no row is flagged and focused_row is -1, the
// form the controller gets when nothing has the focus. Tests then switch on steps, clicks or
// confirm for single rows.
TouchMenuView rows_view(int n, int focus = -1) {
  TouchMenuView v;
  v.address = 0x1000;
  v.name = "options";
  v.class_name = "CMenuOptions";
  for (int i = 0; i < n; ++i) {
    TouchMenuRow r;
    r.label = "row " + std::to_string(i);
    r.slot = i;
    r.focused = i == focus;
    // Each row gets its own client point, so an expected click names its row: row 1 is at 10,20.
    r.client = {10 * i, 20 * i};
    v.rows.push_back(r);
  }
  v.focused_row = focus;
  return v;
}

// A footer with no action is expected to click at its client point, and one with an action to send
// that action. The hold flag turns the send into a toggle.
TouchMenuFooter footer(const char* label, std::optional<TouchAction> action = std::nullopt, bool hold = false) {
  TouchMenuFooter f;
  f.token = std::string("$MENU_") + label;
  f.label = label;
  // The x is the character code of the label's first letter, so click('B', 400) means the BACK
  // footer. Labels within one view therefore need different first letters for a click to tell them
  // apart.
  f.client = {static_cast<std::int32_t>(label[0]), 400};
  f.pad_action = action;
  f.hold = hold;
  return f;
}

void expect_rect(const Rect& r, Rect want, const char* what) {
  EXPECT_NEAR(r.left, want.left, 1e-3) << what;
  EXPECT_NEAR(r.top, want.top, 1e-3) << what;
  EXPECT_NEAR(r.right, want.right, 1e-3) << what;
  EXPECT_NEAR(r.bottom, want.bottom, 1e-3) << what;
}

// Finds a button by part and index instead of by its place in the vector, since a stepping row
// puts three buttons there. The index counts within a part: step_left 1 belongs to row 1. The
// result refers into l.buttons, so it must not be used after l is assigned again.
const TouchMenuButton& button(const TouchMenuLayout& l, TouchMenuPart part, int index) {
  for (const TouchMenuButton& b : l.buttons) {
    if (b.part == part && b.index == index) return b;
  }
  // Static, so that the returned reference stays valid after the call. The failure below is not
  // fatal, and the caller goes on with this empty rectangle.
  static TouchMenuButton none{TouchMenuPart::row, -99, {}};
  ADD_FAILURE() << "no " << touch_menu_part_name(part) << " " << index;
  return none;
}

// --- layout -----------------------------------------------------------------

TEST(TouchMenuLayout, SizesAt1280x720) {
  TouchMenuView v = rows_view(3);
  v.title = "Options";
  v.rows[1].steps = true;
  v.tabs = {{"Tab", true, {}}};
  v.footers = {footer("BACK")};
  // Downwards: title 24 to 96, a gap of 12, tabs 108 to 172, another 12, then the list from 184.
  // Upwards: the band ends at 720 - 24 = 696 and starts 96 higher at 600, so the list ends 12
  // above it at 588.
  TouchMenuLayout l = layout_touch_menu(v, {1280, 720}, 0, 0);
  EXPECT_FLOAT_EQ(l.unit, 1);
  expect_rect(l.title, {160, 24, 1120, 96}, "title: margin 24, width 960 centred");
  expect_rect(l.tabs, {160, 108, 1120, 172}, "tabs 64 high");
  expect_rect(l.footer_band, {160, 600, 1120, 696}, "band 96");
  expect_rect(l.list, {160, 184, 1120, 588}, "list");
  expect_rect(l.detail, {160, 588, 1120, 588}, "no detail pane");
  // This has to stop the test on failure, because the loop below indexes seven buttons. They are
  // three rows, two steps for row 1, one tab and one footer.
  ASSERT_EQ(l.buttons.size(), 7u) << "row parts, then tabs, then footers";
  const TouchMenuPart order[] = {TouchMenuPart::row,  TouchMenuPart::step_left, TouchMenuPart::row,
                                 TouchMenuPart::step_right, TouchMenuPart::row, TouchMenuPart::tab,
                                 TouchMenuPart::footer};
  for (std::size_t i = 0; i < 7; ++i) EXPECT_EQ(l.buttons[i].part, order[i]) << i;
  expect_rect(button(l, TouchMenuPart::row, 0).rect, {160, 184, 1120, 256}, "rows 72 high");
  expect_rect(button(l, TouchMenuPart::step_left, 1).rect, {160, 268, 256, 340}, "on an 84 pitch, steps 96 wide");
  // A step takes 96 and a gap of 10 from each side: 160 + 106 = 266 and 1120 - 106 = 1014.
  expect_rect(button(l, TouchMenuPart::row, 1).rect, {266, 268, 1014, 340}, "between the steps");
  expect_rect(button(l, TouchMenuPart::step_right, 1).rect, {1024, 268, 1120, 340}, "step right");
  expect_rect(button(l, TouchMenuPart::tab, 0).rect, {160, 108, 1120, 172}, "one tab, the whole strip");
  // The content's centre is 640, giving 490 to 790. The 68 high button sits 14 below the band's
  // top, at 614.
  expect_rect(button(l, TouchMenuPart::footer, 0).rect, {490, 614, 790, 682}, "footer 300 by 68, centred");
}

TEST(TouchMenuLayout, TheUnitFollowsTheUsableShortSide) {
  // The unit is the short usable side over 720, but at least 0.75. 640x360 would give 0.5, so the
  // floor applies; 960 * 0.75 = 720 is then wider than the window, and the content starts at the
  // margin of 18. The insets 40, 30, 20, 10 leave 1220 by 680, and the content is centred in what
  // is left, not in the window.
  struct Case {
    const char* name;
    LayoutViewport viewport;
    float unit, left, top, row_height, tab_height;
  } cases[] = {
      {"640x360 keeps the 0.75 floor", {640, 360}, 0.75f, 18, 18, 54, 48},
      {"insets shrink the usable size and shift the content",
       {1280, 720, 40, 30, 20, 10},
       680.0f / 720,
       40 + (1220 - 960 * 680.0f / 720) / 2,
       30 + 24 * 680.0f / 720,
       72 * 680.0f / 720,
       64 * 680.0f / 720},
      {"2560x1440", {2560, 1440}, 2, 320, 48, 144, 128},
  };
  for (const Case& c : cases) {
    TouchMenuView v = rows_view(1);
    v.tabs = {{"Tab", false, {}}};
    TouchMenuLayout l = layout_touch_menu(v, c.viewport, 0, 0);
    EXPECT_NEAR(l.unit, c.unit, 1e-5) << c.name;
    EXPECT_NEAR(l.title.left, c.left, 1e-3) << c.name;
    EXPECT_NEAR(l.title.top, c.top, 1e-3) << c.name;
    const Rect& row = button(l, TouchMenuPart::row, 0).rect;
    EXPECT_NEAR(row.bottom - row.top, c.row_height, 1e-3) << c.name;
    EXPECT_NEAR(l.tabs.bottom - l.tabs.top, c.tab_height, 1e-3) << c.name;
  }
}

TEST(TouchMenuLayout, DetailPanes) {
  TouchMenuView only_text;
  only_text.detail.assign(30, "line");
  // With text and no rows, the pane takes the whole body and moves with the list scroll of 100.
  // The detail scroll of 50 that is passed in has no effect here.
  TouchMenuLayout l = layout_touch_menu(only_text, {1280, 720}, 100, 50);
  EXPECT_TRUE(l.detail_fills);
  expect_rect(l.detail, {160, 24, 1120, 696}, "the whole body");
  expect_rect(l.list, {160, 24, 1120, 696}, "the list is the same");
  expect_rect(l.text_clip, l.detail, "clip");
  // 30 lines of 32 and a padding of 13 above and below make 986. The body shows 672 of it, which
  // leaves 314 to scroll.
  EXPECT_FLOAT_EQ(l.max_scroll, 30 * 32 + 26 - 672);
  EXPECT_FLOAT_EQ(l.scroll, 100);
  EXPECT_FLOAT_EQ(l.text_top, 37 - 100) << "the lines scroll with the list scroll";
  EXPECT_FLOAT_EQ(l.detail_scroll, 0);
  EXPECT_FLOAT_EQ(l.detail_max_scroll, 0);

  TouchMenuView rows_and_text = rows_view(3);
  rows_and_text.detail.assign(10, "line");
  // With rows present the pane has its own scroll, so this time the 50 counts and moves text_top
  // from 533 to 483.
  l = layout_touch_menu(rows_and_text, {1280, 720}, 0, 50);
  EXPECT_FALSE(l.detail_fills);
  expect_rect(l.detail, {160, 520, 1120, 696}, "176 under the list");
  expect_rect(l.list, {160, 24, 1120, 508}, "12 above the pane");
  expect_rect(l.text_clip, {160, 533, 1120, 696}, "clip from the first line");
  EXPECT_FLOAT_EQ(l.line_height, 32);
  // Ten lines need 320 and the clip from 533 to 696 shows 163, so the text can scroll by 157.
  EXPECT_FLOAT_EQ(l.detail_max_scroll, 320 - 163);
  EXPECT_FLOAT_EQ(l.text_top, 533 - 50);

  rows_and_text.facts = {{"Gold", "5", false}};
  l = layout_touch_menu(rows_and_text, {1280, 720}, 0, 0);
  EXPECT_FLOAT_EQ(l.text_clip.top, 520 + 13 + 44) << "the facts take the pane's first 44";
}

TEST(TouchMenuLayout, ScrollsAreClamped) {
  TouchMenuView v = rows_view(20);
  v.detail.assign(10, "line");
  // Twenty rows on the 84 pitch, less the gap after the last one, are 1668 high. The list shows 24
  // to 508, which is 484, so its end is at 1184. The pane's 157 is 320 of text less 163 of clip.
  const float list_max = 20 * 84 - 12 - 484, detail_max = 157;
  // The same number is asked of both scrolls. 40 lies within both ranges and passes unchanged,
  // while 1e6 stops at each one's own end.
  struct Case {
    float asked, list, detail;
  } cases[] = {{kNaN, 0, 0}, {kInf, 0, 0}, {-kInf, 0, 0}, {-5, 0, 0}, {40, 40, 40}, {1e6f, list_max, detail_max}};
  for (const Case& c : cases) {
    TouchMenuLayout l = layout_touch_menu(v, {1280, 720}, c.asked, c.asked);
    EXPECT_FLOAT_EQ(l.max_scroll, list_max);
    EXPECT_FLOAT_EQ(l.scroll, c.list) << c.asked;
    EXPECT_FLOAT_EQ(l.detail_scroll, c.detail) << c.asked;
    // The button rectangles already contain the clamped scroll, so hit tests need no further
    // offset. At a scroll of 40, row 1 starts at 68.
    EXPECT_FLOAT_EQ(button(l, TouchMenuPart::row, 1).rect.top, 24 + 84 - c.list) << c.asked;
  }
}

TEST(TouchMenuLayout, ThreeFootersAreAtMost300AndCentred) {
  TouchMenuView v = rows_view(1);
  v.footers = {footer("A"), footer("B"), footer("C")};
  TouchMenuLayout l = layout_touch_menu(v, {1280, 720}, 0, 0);
  // Three buttons of 300 with gaps of 12 take 924 of the 960, so 18 stays free on each side: 160 +
  // 18 = 178, then steps of 312.
  const float lefts[] = {178, 490, 802};
  for (int k = 0; k < 3; ++k) expect_rect(button(l, TouchMenuPart::footer, k).rect, {lefts[k], 614, lefts[k] + 300, 682}, "footer");
}

TEST(TouchMenuLayout, HitsAndScrollTo) {
  TouchMenuView v = rows_view(20);
  v.footers = {footer("BACK")};
  TouchMenuLayout l = layout_touch_menu(v, {1280, 720}, 0, 0);
  // The rows are buttons 0 to 19, so the only footer comes after them as button 20.
  const std::size_t footer_index = 20;
  // The list ends at 588. Row 6 spans 528 to 600, so y 580 hits it and y 595 does not, although
  // both lie in its rectangle. Row 7 spans 612 to 684, under the footer; being outside the list it
  // gives no hit at x 300 and does not hide the footer at x 600.
  struct Case {
    const char* name;
    float x, y;
    std::optional<std::size_t> hit;
  } cases[] = {
      {"a row", 300, 60, 0},
      {"the row partly inside the list, inside", 300, 580, 6},
      {"the same row below the list", 300, 595, std::nullopt},
      {"a row scrolled out of view", 300, 650, std::nullopt},
      {"the footer over it", 600, 650, footer_index},
      {"a gap between rows", 300, 100, std::nullopt},
      {"a left edge is inside", 160, 60, 0},
      {"a right edge is not", 1120, 60, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(l.hit(c.x, c.y), c.hit) << c.name;

  EXPECT_FLOAT_EQ(touch_menu_scroll_to(l, 2), 0) << "already visible";
  EXPECT_FLOAT_EQ(touch_menu_scroll_to(l, 99), 0) << "no such row";
  // Row 10 ends at 24 + 840 + 72 = 936, and a scroll of 348 brings that to 588. The function only
  // returns the scroll it wants; l changes when it is laid out again with that value.
  const float down = touch_menu_scroll_to(l, 10);
  EXPECT_FLOAT_EQ(down, 24 + 840 + 72 - 588) << "its bottom to the list's";
  EXPECT_FLOAT_EQ(touch_menu_scroll_to(l, 19), l.max_scroll) << "the last row, at most max_scroll";
  // At a scroll of 348 the first rows lie above the list, so this covers the other direction,
  // where the row's top is what gets aligned.
  l = layout_touch_menu(v, {1280, 720}, down, 0);
  EXPECT_FLOAT_EQ(touch_menu_scroll_to(l, 0), 0) << "its top to the list's";
  EXPECT_FLOAT_EQ(touch_menu_scroll_to(l, 1), 84) << "row 1's top to the list's";
}

// In a 30 by 30 window the unit stays at its floor of 0.75 and the margin at 18, so the content
// runs from 18 back to 12. Such rectangles are allowed, but each number must stay finite.
TEST(TouchMenuLayout, AWindowTooSmallInvertsRectanglesButStaysFinite) {
  TouchMenuView v = rows_view(4);
  v.title = "t";
  v.rows[0].steps = true;
  v.tabs = {{"a", false, {}}, {"b", false, {}}};
  v.footers = {footer("A"), footer("B"), footer("C")};
  v.facts = {{"l", "v", false}};
  v.detail = {"x", "y"};
  TouchMenuLayout l = layout_touch_menu(v, {30, 30}, 10, 10);
  auto finite = [](const Rect& r) {
    return std::isfinite(r.left) && std::isfinite(r.top) && std::isfinite(r.right) && std::isfinite(r.bottom);
  };
  for (const Rect* r : {&l.title, &l.tabs, &l.list, &l.detail, &l.text_clip, &l.footer_band}) EXPECT_TRUE(finite(*r));
  for (const TouchMenuButton& b : l.buttons) EXPECT_TRUE(finite(b.rect)) << touch_menu_part_name(b.part) << b.index;
  for (float f : {l.unit, l.text_top, l.line_height, l.detail_scroll, l.detail_max_scroll, l.scroll, l.max_scroll}) {
    EXPECT_TRUE(std::isfinite(f));
  }
  EXPECT_GT(l.title.left, l.title.right) << "narrower than two margins";
  // An inverted rectangle contains no point, so even the middle of the window hits nothing.
  EXPECT_EQ(l.hit(15, 15), std::nullopt);
}

TEST(TouchMenuLayout, PartNames) {
  EXPECT_STREQ(touch_menu_part_name(TouchMenuPart::step_left), "step-left");
  EXPECT_STREQ(touch_menu_part_name(TouchMenuPart::step_right), "step-right");
  EXPECT_STREQ(touch_menu_part_name(TouchMenuPart::footer), "footer");
  EXPECT_STREQ(touch_menu_part_name(TouchMenuPart::tab), "tab");
  // A value that is none of the four parts above gets the name "row", so the function has a string
  // to return for this one too.
  EXPECT_STREQ(touch_menu_part_name(static_cast<TouchMenuPart>(7)), "row");
}

// --- the controller ------------------------------------------------------------

// A portrait window, so that ten rows fit without scrolling: content 24 to
// 696 across, rows from y 24 on an 84 pitch (centres at 60 + 84 i), the
// footer band from 1160.
const LayoutViewport kPortrait{720, 1280};
// Names row i only while the list is unscrolled and has no title or tabs above it. At a scroll of
// 200, row_at(3) is y 312, which lies on row 5.
Point row_at(int i) { return {360, 60.0f + 84 * i}; }
constexpr Point kStepRight0{648, 60};
// Centres of two footers, and of three.
constexpr Point kTwo0{204, 1208}, kTwo1{516, 1208};
// Three footers share 672 less two gaps of 12, so each is 216 wide. Two footers reach the limit of
// 300, which is why their centres are different.
constexpr Point kThree0{132, 1208}, kThree1{360, 1208}, kThree2{588, 1208};

enum class Op { view, no_view, down, move, up, finger_cancel, cancel, viewport };

// One call on the menu and what must follow from it. The fields are filled by position, so their
// order matters to each script below; finger comes last because few steps need a second one.
struct Step {
  Op op;
  std::uint64_t ms = 0;
  Point at{};
  // An empty list is an expectation too: a step that names no deliveries fails if the call returns
  // one.
  Deliveries want{};
  std::optional<TouchMenuView> view{};  // view: the view; viewport: its width and height in at
  std::function<void(const TouchMenuState&)> check{};
  std::int64_t finger = 1;
};

// The pad deliveries are told apart by kind and action, and their client point stays zero.
TouchMenuDelivery tap(TouchAction a) { return {Kind::tap, {}, a}; }
TouchMenuDelivery hold(TouchAction a) { return {Kind::hold, {}, a}; }
TouchMenuDelivery release(TouchAction a) { return {Kind::release, {}, a}; }
TouchMenuDelivery click(int x, int y) { return {Kind::click, {x, y}, TouchAction::menu_a}; }

// Makes the step's one call and hands back its deliveries. A viewport change returns none, so its
// effect is visible only through the step's check.
Deliveries run(TouchMenu& menu, const Step& s) {
  switch (s.op) {
    case Op::view:
      return menu.set_view(s.view, s.ms);
    case Op::no_view:
      return menu.set_view(std::nullopt, s.ms);
    case Op::down:
      return menu.contact(s.finger, s.at, Phase::began, s.ms);
    case Op::move:
      return menu.contact(s.finger, s.at, Phase::moved, s.ms);
    case Op::up:
      return menu.contact(s.finger, s.at, Phase::ended, s.ms);
    case Op::finger_cancel:
      return menu.contact(s.finger, s.at, Phase::cancelled, s.ms);
    case Op::cancel:
      return menu.cancel();
    case Op::viewport:
      menu.set_viewport({s.at.x, s.at.y});
      return {};
  }
  return {};
}

struct Script {
  const char* name;
  std::vector<Step> steps;
};

// Each script gets a fresh menu, so nothing held, pressed or scrolled carries over from another.
// Within a script the steps build on each other, and since a mismatch does not stop the run, one
// early failure can cause later ones.
void play(const Script& script) {
  TouchMenu menu;
  menu.set_viewport(kPortrait);
  int i = 0;
  for (const Step& s : script.steps) {
    Deliveries got = run(menu, s);
    EXPECT_EQ(got, s.want) << script.name << ", step " << i;
    if (s.check) {
      SCOPED_TRACE(std::string(script.name) + ", step " + std::to_string(i));
      // Runs after the call, so it sees the state which that step published.
      s.check(menu.state());
    }
    ++i;
  }
}

// Works on its own copy and sets the row flags and focused_row together, so that the two agree.
// Address, name and row keys stay as they were, and the controller sees the same screen with its
// focus moved.
TouchMenuView focused(TouchMenuView v, int focus) {
  for (std::size_t i = 0; i < v.rows.size(); ++i) v.rows[i].focused = static_cast<int>(i) == focus;
  v.focused_row = focus;
  return v;
}

auto scroll_is(float s) {
  return [s](const TouchMenuState& st) { EXPECT_FLOAT_EQ(st.layout.scroll, s); };
}
// The number is a position in layout.buttons, or -1 for no press. It equals the row number only
// while no row before it has steps.
auto pressed_is(int p) {
  return [p](const TouchMenuState& st) { EXPECT_EQ(st.pressed, p); };
}
auto held_is(int k) {
  return [k](const TouchMenuState& st) { EXPECT_EQ(st.held_footer, k); };
}

// A tap on an unfocused row sends one direction at a time and waits for a view with the focus
// moved. In the first script the step sent at 110 is repeated at 710, 600 ms later and not at 709,
// because the focus has not moved. Focus 1 brings the next step, and focus 2 brings menu_a once.
TEST(TouchMenuController, ScriptedTaps) {
  const TouchMenuView five = rows_view(5, 0);
  TouchMenuView five_no_confirm = five;
  // Arriving on this row ends the walk without menu_a. The view at 700 puts the focus back on row
  // 0, and no new step may follow from it.
  five_no_confirm.rows[2].confirm = false;
  TouchMenuView clicking = rows_view(3);
  // A row that clicks needs no walk: the release delivers its client point at once, even though no
  // row has the focus.
  clicking.rows[1].clicks = true;
  // From focus 9 to row 1 is two steps down through the wrap, or eight up. Without wrap only the
  // way up exists.
  const TouchMenuView ring = rows_view(10, 9);
  TouchMenuView line = ring;
  line.wrap = false;
  TouchMenuView stepping = rows_view(3, 0);
  // Row 0 already has the focus, so menu_right goes out on release with no walk before it.
  stepping.rows[0].steps = true;
  TouchMenuView unfocused = rows_view(4);
  TouchMenuView other = five;
  // The new address makes this another menu and ends the walk towards row 4. Going back to the
  // first view 1 ms later must not resume it. The last view of that script keeps the address but
  // has only three rows, so there the target itself is gone.
  other.address = 0x2000;
  other.rows.resize(4);

  const Script scripts[] = {
      {"a walk two rows down, confirmed on arrival",
       {{Op::view, 0, {}, {}, five},
        {Op::down, 100, row_at(2), {}, {}, pressed_is(2)},
        {Op::up, 110, row_at(2), {tap(TouchAction::menu_down)}, {}, pressed_is(-1)},
        {Op::view, 150, {}, {}, five},
        {Op::view, 709, {}, {}, five},
        {Op::view, 710, {}, {tap(TouchAction::menu_down)}, five},
        {Op::view, 750, {}, {tap(TouchAction::menu_down)}, focused(five, 1)},
        {Op::view, 790, {}, {tap(TouchAction::menu_a)}, focused(five, 2)},
        {Op::view, 830, {}, {}, focused(five, 2)}}},
      {"a walk to a row without confirm ends quietly",
       {{Op::view, 0, {}, {}, five_no_confirm},
        {Op::down, 0, row_at(2)},
        {Op::up, 0, row_at(2), {tap(TouchAction::menu_down)}},
        {Op::view, 40, {}, {}, focused(five_no_confirm, 2)},
        {Op::view, 700, {}, {}, focused(five_no_confirm, 0)}}},
      {"a walk (up: the shorter way round) is given up after 5 s, and when its menu or row goes",
       {{Op::view, 0, {}, {}, five},
        {Op::down, 0, row_at(4)},
        {Op::up, 0, row_at(4), {tap(TouchAction::menu_up)}},
        {Op::view, 5000, {}, {tap(TouchAction::menu_up)}, five},
        {Op::view, 5700, {}, {}, five},
        {Op::down, 6000, row_at(4)},
        {Op::up, 6000, row_at(4), {tap(TouchAction::menu_up)}},
        {Op::view, 7000, {}, {}, other},
        {Op::view, 7001, {}, {}, five},
        {Op::down, 8000, row_at(4)},
        {Op::up, 8000, row_at(4), {tap(TouchAction::menu_up)}},
        {Op::view, 9000, {}, {}, rows_view(3, 0)}}},
      {"a row that clicks", {{Op::view, 0, {}, {}, clicking}, {Op::down, 0, row_at(1)}, {Op::up, 0, row_at(1), {click(10, 20)}}}},
      {"a wrapping ring of ten, focus 9, row 1: down",
       {{Op::view, 0, {}, {}, ring}, {Op::down, 0, row_at(1)}, {Op::up, 0, row_at(1), {tap(TouchAction::menu_down)}}}},
      {"the same without wrap: up",
       {{Op::view, 0, {}, {}, line}, {Op::down, 0, row_at(1)}, {Op::up, 0, row_at(1), {tap(TouchAction::menu_up)}}}},
      {"no focus: down", {{Op::view, 0, {}, {}, unfocused}, {Op::down, 0, row_at(2)}, {Op::up, 0, row_at(2), {tap(TouchAction::menu_down)}}}},
      {"step right on the focused row: at once",
       {{Op::view, 0, {}, {}, stepping},
        {Op::down, 0, kStepRight0},
        {Op::up, 0, kStepRight0, {tap(TouchAction::menu_right)}}}},
      {"a release away from the pressed button, and a second finger, activate nothing",
       {{Op::view, 0, {}, {}, clicking},
        {Op::down, 0, row_at(1), {}, {}, pressed_is(1)},
        {Op::down, 0, row_at(0), {}, {}, pressed_is(1), 2},
        {Op::up, 0, row_at(0), {}, {}, pressed_is(1), 2},
        {Op::up, 0, row_at(0), {}, {}, pressed_is(-1)},
        {Op::down, 0, row_at(1)},
        {Op::finger_cancel, 0, row_at(1), {}, {}, pressed_is(-1)},
        {Op::up, 0, row_at(1)}}},
  };
  for (const Script& s : scripts) play(s);
}

TEST(TouchMenuController, ScriptedFootersAndHolds) {
  TouchMenuView v = rows_view(2);
  // One footer of each sort: DETAILS toggles a hold, BACK clicks at its client point, and NEXT
  // taps its action.
  v.footers = {footer("DETAILS", TouchAction::menu_left_trigger, true), footer("BACK"),
               footer("NEXT", TouchAction::menu_right_trigger)};
  // The tab strip moves the rows down but not the footer band, so the footer centres still fit.
  // The single tab fills the strip from 24 to 88, and 360,56 is its centre.
  v.tabs = {{"tab", false, {77, 5}}};
  TouchMenuView other = v;
  // Only the address differs, and that is enough to release the trigger. A release must come
  // before whatever the same tap delivers, and exactly once: the second cancel finds nothing held
  // and returns nothing.
  other.address = 0x2000;
  TouchMenuView hold_without_action = v;
  // With the hold flag but no action there is nothing to press down, so the footer clicks instead
  // and held_footer stays -1.
  hold_without_action.footers[0].pad_action.reset();
  const TouchAction lt = TouchAction::menu_left_trigger;
  const Script scripts[] = {
      {"a hold footer toggles",
       {{Op::view, 0, {}, {}, v},
        {Op::down, 0, kThree0},
        {Op::up, 0, kThree0, {hold(lt)}, {}, held_is(0)},
        {Op::down, 0, kThree0},
        {Op::up, 0, kThree0, {release(lt)}, {}, held_is(-1)}}},
      {"another footer or a tab lets go first",
       {{Op::view, 0, {}, {}, v},
        {Op::down, 0, kThree0},
        {Op::up, 0, kThree0, {hold(lt)}},
        {Op::down, 0, kThree2},
        {Op::up, 0, kThree2, {release(lt), tap(TouchAction::menu_right_trigger)}},
        {Op::down, 0, kThree0},
        {Op::up, 0, kThree0, {hold(lt)}},
        {Op::down, 0, {360, 56}},
        {Op::up, 0, {360, 56}, {release(lt), click(77, 5)}, {}, held_is(-1)},
        {Op::down, 0, kThree1},
        {Op::up, 0, kThree1, {click('B', 400)}}}},
      {"a view of another menu, no view and cancel let go",
       {{Op::view, 0, {}, {}, v},
        {Op::down, 0, kThree0},
        {Op::up, 0, kThree0, {hold(lt)}},
        {Op::view, 10, {}, {}, v, held_is(0)},
        {Op::view, 20, {}, {release(lt)}, other, held_is(-1)},
        {Op::down, 30, kThree0},
        {Op::up, 30, kThree0, {hold(lt)}},
        {Op::no_view, 40, {}, {release(lt)}},
        {Op::view, 50, {}, {}, v},
        {Op::down, 60, kThree0},
        {Op::up, 60, kThree0, {hold(lt)}},
        {Op::cancel, 70, {}, {release(lt)}, {}, held_is(-1)},
        {Op::cancel, 80, {}, {}}}},
      {"a hold footer without a pad action clicks: nothing is held to toggle",
       {{Op::view, 0, {}, {}, hold_without_action},
        {Op::down, 0, kThree0},
        {Op::up, 0, kThree0, {click('D', 400)}, {}, held_is(-1)}}},
  };
  for (const Script& s : scripts) play(s);
}

TEST(TouchMenuController, ScriptedDragsAndScreens) {
  // Thirty rows are 2508 high in a list of 1232, so there is room to drag. Only vertical travel
  // makes a drag: 13 down with 40 sideways is still a tap, while 20 down scrolls from 100 to 80
  // and drops the press. The last drag asks for -20 and stops at 0.
  const TouchMenuView many = rows_view(30);
  TouchMenuView relabelled = many;
  relabelled.rows[3].label = "changed";
  // New text also opens the detail pane and shortens the list, yet the scroll of 200 and the press
  // survive, because the screen is still the same one.
  relabelled.detail = {"new text"};
  TouchMenuView other = many;
  other.address = 0x2000;
  TouchMenuView two_footers = rows_view(3);
  two_footers.tabs = {{"a", false, {}}};
  // Three rows, one tab and two footers make TWO button 5. With a second tab it becomes button 6,
  // and ONE takes number 5. A press must therefore follow its part and index: lifting on ONE
  // activates nothing, though its number is the one first pressed.
  two_footers.footers = {footer("ONE"), footer("TWO")};
  TouchMenuView another_tab = two_footers;
  another_tab.tabs.push_back({"b", false, {}});
  const Script scripts[] = {
      {"drags scroll one to one, and 14 units is a tap",
       {{Op::view, 0, {}, {}, many},
        {Op::down, 0, {360, 600}},
        {Op::move, 0, {360, 500}, {}, {}, scroll_is(100)},
        {Op::up, 0, {360, 500}, {}, {}, scroll_is(100)},
        {Op::down, 0, {360, 600}},
        {Op::move, 0, {360, 620}, {}, {}, pressed_is(-1)},
        {Op::up, 0, {360, 620}, {}, {}, scroll_is(80)},
        {Op::down, 0, {360, 540}, {}, {}, pressed_is(7)},
        {Op::move, 0, {400, 553}, {}, {}, scroll_is(80)},
        {Op::up, 0, {400, 553}, {tap(TouchAction::menu_down)}, {}, scroll_is(80)},
        {Op::down, 0, {360, 600}},
        {Op::move, 0, {700, 600}, {}, {}, pressed_is(7)},
        {Op::up, 0, {360, 700}, {}, {}, scroll_is(0)}}},
      {"the same screen keeps the scroll and the press; another drops both",
       {{Op::view, 0, {}, {}, many},
        {Op::down, 0, {360, 600}},
        {Op::up, 0, {360, 400}, {}, {}, scroll_is(200)},
        {Op::down, 0, row_at(3)},
        {Op::view, 10, {}, {}, relabelled, scroll_is(200)},
        {Op::up, 10, row_at(3), {tap(TouchAction::menu_down)}},
        {Op::down, 20, row_at(3)},
        {Op::view, 30, {}, {}, other, [](const TouchMenuState& s) {
           // Another menu starts at the top, and the finger that is still down no longer presses
           // anything, so its release delivers nothing.
           EXPECT_EQ(s.layout.scroll, 0);
           EXPECT_EQ(s.pressed, -1);
         }},
        {Op::up, 30, row_at(3)}}},
      {"a tab added between down and up: only the pressed button activates",
       {{Op::view, 0, {}, {}, two_footers},
        {Op::down, 0, kTwo1, {}, {}, pressed_is(5)},
        {Op::view, 10, {}, {}, another_tab, pressed_is(6)},
        {Op::up, 10, kTwo0},
        {Op::down, 20, kTwo1},
        {Op::view, 30, {}, {}, two_footers},
        {Op::up, 30, kTwo1, {click('T', 400)}}}},
      {"the list follows the focus, not under a finger",
       {{Op::view, 0, {}, {}, focused(many, 20), scroll_is(24 + 20 * 84 + 72 - 1256)},
        {Op::down, 0, {360, 600}},
        {Op::view, 10, {}, {}, focused(many, 0), scroll_is(24 + 20 * 84 + 72 - 1256)},
        {Op::up, 10, {360, 600}, {tap(TouchAction::menu_down)}},
        {Op::view, 20, {}, {tap(TouchAction::menu_down)}, focused(many, 1), scroll_is(84)}}},
      {"a zero width hides the menu and contacts do nothing",
       {{Op::view, 0, {}, {}, many},
        {Op::viewport, 0, {0, 1280}, {}, {}, [](const TouchMenuState& s) {
           // The view itself is kept while hidden: restoring the width below makes the menu
           // visible again without another set_view. The finger that went down meanwhile has no
           // press, so lifting it does nothing.
           EXPECT_FALSE(s.visible);
           EXPECT_TRUE(s.layout.buttons.empty());
           EXPECT_FLOAT_EQ(s.layout.unit, 1);
         }},
        {Op::down, 0, row_at(0)},
        {Op::up, 0, row_at(0)},
        {Op::viewport, 0, {720, 1280}, {}, {}, [](const TouchMenuState& s) { EXPECT_TRUE(s.visible); }},
        {Op::up, 0, row_at(0)}}},
  };
  for (const Script& s : scripts) play(s);
}

TEST(TouchMenuController, StateIsWholeWhileAnotherThreadReadsIt) {
  TouchMenu menu;
  menu.set_viewport(kPortrait);
  std::atomic<bool> done{false};
  // torn counts copies whose parts disagree. reads lets the main thread wait for at least one
  // copy; otherwise the writer could finish before the reader starts, and a zero would prove
  // nothing.
  std::atomic<int> torn{0}, reads{0};
  std::thread reader([&] {
    while (!done.load()) {
      TouchMenuState s = menu.state();
      ++reads;
      std::size_t want = 0;
      // These views have no tabs or footers, so the button count follows from the rows alone:
      // three for a row with steps, one for any other. A layout from one view beside the rows of
      // another shows up as a different count.
      for (const TouchMenuRow& r : s.view.rows) want += r.steps ? 3 : 1;
      if (s.visible && s.layout.buttons.size() != want) ++torn;
      if (s.pressed >= static_cast<int>(s.layout.buttons.size())) ++torn;
    }
  });
  for (int i = 0; i < 3000; ++i) {
    // Sizes run from 1 to 12 and the focus from 0 to 4, so the number of buttons keeps changing.
    // The focus can also lie past the last row: i = 12 gives one row and focus 2.
    TouchMenuView v = rows_view(1 + i % 12, i % 5);
    if (i % 3) v.rows[0].steps = true;
    menu.set_view(v, i);
    menu.contact(1, row_at(i % 4), Phase::began, i);
    menu.contact(1, {360, 60.0f + i % 200}, Phase::moved, i);
    menu.contact(1, row_at(i % 4), Phase::ended, i);
  }
  while (reads.load() == 0) std::this_thread::yield();
  done.store(true);
  // The reader uses the locals by reference, so it has to end before they go and before the final
  // count is read.
  reader.join();
  EXPECT_EQ(torn.load(), 0);
}

TEST(TouchMenuView, SameScreenComparesMenuTitleAndRowKeys) {
  TouchMenuView a = rows_view(3);
  TouchMenuView b = a;
  b.rows[1].label = "new";
  b.rows[2].value = "7";
  b.detail = {"x"};
  EXPECT_TRUE(a.same_screen(b)) << "labels and values may differ";
  struct Case {
    const char* name;
    std::function<void(TouchMenuView&)> change;
  } cases[] = {
      {"a row added", [](TouchMenuView& v) { v.rows.push_back({}); }},
      {"another entry", [](TouchMenuView& v) { v.rows[1].entry = 4; }},
      {"another slot", [](TouchMenuView& v) { v.rows[1].slot = 9; }},
      {"another title", [](TouchMenuView& v) { v.title = "t"; }},
      {"another name", [](TouchMenuView& v) { v.name = "n"; }},
      {"another address", [](TouchMenuView& v) { v.address = 1; }},
  };
  for (const Case& c : cases) {
    // Each case starts from a fresh copy, so one change alone must make the screens differ.
    TouchMenuView v = a;
    c.change(v);
    EXPECT_FALSE(a.same_screen(v)) << c.name;
  }
}

}  // namespace
