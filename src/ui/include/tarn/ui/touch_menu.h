// The touch menu: the finger-friendly screen that replaces the game's
// current menu, over the shared geometry of hud_geometry.h. The touch
// runtime owns the one TouchMenu and drives it on the event pump's thread;
// readers take its published state.
#pragma once

#include <cstdint>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "pellum/touch.hpp"
#include "tarn/ui/hud_geometry.h"
#include "tarn/ui/touch_action.h"

namespace tarn::input {

// As a builder starts it: everything empty or off but confirm.
struct TouchMenuRow {
  std::string label, value;
  std::optional<float> fill;  // a bar instead of the value, drawn clamped to 0..1
  bool clicks = false;        // a tap clicks the game's pointer at client
  bool steps = false;         // with step-left and step-right buttons
  bool focused = false;
  bool confirm = true;  // a walk that arrives here taps menu-a
  // (slot, entry) names the row across refreshes; entry -1 for a whole item.
  std::int32_t slot = 0, entry = -1;
  presentation::ClientPoint client;
};

struct TouchMenuFooter {
  std::string token;  // the game's button word ("$MENU_BACK"), empty for a made-up footer
  std::string label;
  presentation::ClientPoint client;
  std::optional<TouchAction> pad_action;  // pressed instead of a click
  bool hold = false;                      // held until tapped again
};

struct TouchMenuTab {
  std::string label;
  bool lit = false;
  presentation::ClientPoint client;
};

struct TouchMenuFact {
  std::string label, value;
  bool warn = false;
};

struct TouchMenuView {
  std::uint32_t address = 0;  // the menu object; names the menu across refreshes
  std::string name, class_name, title;
  std::vector<TouchMenuRow> rows;
  std::vector<TouchMenuFooter> footers;
  std::vector<TouchMenuTab> tabs;
  std::vector<TouchMenuFact> facts;
  std::vector<std::string> detail;
  std::int32_t focused_row = -1;
  bool wrap = true;
  // Above 0 the rows are positions on a ring this long, and focus distances
  // are counted on it.
  std::int32_t cycle_length = 0, cycle_position = -1;

  // The same menu, title and row keys: its scrolling and press survive.
  bool same_screen(const TouchMenuView& other) const;
};

// A command the runtime carries out against the game.
struct TouchMenuDelivery {
  enum class Kind : std::uint8_t { click = 0, tap = 1, hold = 2, release = 3 };
  Kind kind = Kind::click;
  presentation::ClientPoint client;  // a click's; (0, 0) otherwise
  TouchAction action = TouchAction::menu_a;  // a tap's, hold's or release's
  bool operator==(const TouchMenuDelivery& o) const {
    return kind == o.kind && client.x == o.client.x && client.y == o.client.y && action == o.action;
  }
};

// What a hit target of the touch menu is.
enum class TouchMenuPart : std::uint8_t { row = 0, step_left = 1, step_right = 2, footer = 3, tab = 4 };

// "row" for any value that is not a part.
const char* touch_menu_part_name(TouchMenuPart part);

struct TouchMenuButton {
  TouchMenuPart part = TouchMenuPart::row;
  std::int32_t index = 0;  // the row for the row parts, else the footer or tab
  presentation::Rect rect;
};

// The menu's regions and hit targets in window pixels; empty (unit 1, all
// else 0, no buttons) while nothing is laid out.
struct TouchMenuLayout {
  float unit = 1;
  presentation::Rect title, tabs, list, detail;
  bool detail_fills = false;  // no rows, only detail lines: the pane is the whole body
  float text_top = 0, line_height = 0;
  presentation::Rect text_clip;  // lines wholly inside its top and bottom are shown
  float detail_scroll = 0, detail_max_scroll = 0;
  presentation::Rect footer_band;
  std::vector<TouchMenuButton> buttons;  // row parts, then tabs, then footers
  float scroll = 0, max_scroll = 0;

  // The button under (x, y): inside the list the first that holds it,
  // elsewhere only tabs and footers.
  std::optional<std::size_t> hit(float x, float y) const;
};

// left <= x < right and top <= y < bottom.
bool touch_menu_contains(const presentation::Rect& r, float x, float y);

// The layout of view in viewport at those scrolls (each clamped).
TouchMenuLayout layout_touch_menu(const TouchMenuView& view, const presentation::LayoutViewport& viewport,
                                  float list_scroll, float detail_scroll);
// The list scroll that shows row whole; the current one for a row without a button.
float touch_menu_scroll_to(const TouchMenuLayout& layout, int row);

struct TouchMenuState {
  bool visible = false;
  presentation::LayoutViewport viewport;
  TouchMenuView view;
  TouchMenuLayout layout;
  std::int32_t pressed = -1;      // in layout.buttons, under a press that is not dragging
  std::int32_t held_footer = -1;  // in view.footers, the one whose action is held
};

// Lays the view out, turns fingers into presses, drags and taps, and taps
// into deliveries; a tap on a row walks the game's focus there one menu-pad
// step per view refresh. Every call but state() on the event pump's thread.
class TouchMenu {
 public:
  std::vector<TouchMenuDelivery> set_view(std::optional<TouchMenuView> view, std::uint64_t now_ms);
  void set_viewport(const presentation::LayoutViewport& viewport);
  // point in window pixels.
  std::vector<TouchMenuDelivery> contact(std::int64_t finger, pellum::touch::Point point, pellum::touch::Phase phase,
                                         std::uint64_t now_ms);
  std::vector<TouchMenuDelivery> cancel();
  // The last publication, whole; any thread.
  TouchMenuState state() const;
  bool has_view() const { return view_.has_value(); }
  bool viewport_valid() const { return viewport_valid_; }

 private:
  // A button by what it is, not by where it sits in the layout: a re-layout
  // between a press and its release can move another button to the index.
  struct ButtonKey {
    TouchMenuPart part;
    std::int32_t index;
    bool operator==(const ButtonKey&) const = default;
  };
  struct Press {
    std::int64_t finger = 0;
    pellum::touch::Point start;
    float start_scroll = 0;
    std::optional<ButtonKey> hit;
    bool dragging = false;
    bool in_detail = false;
  };
  struct Walk {
    std::uint32_t menu_address = 0;
    std::int32_t slot = 0, entry = -1;
    TouchAction action = TouchAction::menu_a;
    bool confirm = false;
    std::uint64_t started_ms = 0, last_step_ms = 0;
    std::int32_t last_seen = -2;
    bool stepped = false;
  };

  void relayout();
  void publish();
  std::optional<ButtonKey> key_at(pellum::touch::Point p) const;
  std::vector<TouchMenuDelivery> activate(const TouchMenuButton& button, std::uint64_t now_ms);
  std::vector<TouchMenuDelivery> advance_walk(std::uint64_t now_ms);
  void release_held(std::vector<TouchMenuDelivery>* out);

  std::optional<TouchMenuView> view_;
  presentation::LayoutViewport viewport_;
  bool viewport_valid_ = false;
  TouchMenuLayout layout_;
  float list_scroll_ = 0, detail_scroll_ = 0;
  std::int32_t auto_scrolled_row_ = -1;
  std::optional<Press> press_;
  std::optional<Walk> walk_;
  std::optional<TouchAction> held_;
  std::uint32_t held_menu_address_ = 0;
  mutable std::mutex mutex_;
  TouchMenuState published_;
};

}  // namespace tarn::input
