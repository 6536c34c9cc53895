// The touch menu: the finger-friendly screen that replaces the game's
// current menu, over the shared geometry of hud_geometry.h. The touch
// runtime owns the one TouchMenu and drives it on the event pump's thread;
// readers take its published state.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "pellum/touch.hpp"
#include "tarn/ui/hud_geometry.h"

namespace tarn::input {

struct TouchMenuRow {
  std::string label, value;
  std::optional<float> fill;
  bool clicks = false, steps = false, focused = false, confirm = false;
  std::int32_t slot = 0, entry = -1;
  presentation::ClientPoint client;
};

struct TouchMenuFooter {
  std::string token, label;
  presentation::ClientPoint client;
  std::optional<std::uint8_t> pad_action;  // a TouchAction
  bool hold = false;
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
  std::uint32_t address = 0;
  std::string name, class_name, title;
  std::vector<TouchMenuRow> rows;
  std::vector<TouchMenuFooter> footers;
  std::vector<TouchMenuTab> tabs;
  std::vector<TouchMenuFact> facts;
  std::vector<std::string> detail;
  std::int32_t focused_row = -1;
  bool wrap = true;
  std::int32_t cycle_length = 0, cycle_position = -1;
};

// A command the runtime carries out against the game: 0 click of the game's
// pointer at a client point, 1 tap, 2 hold, 3 release of a menu-pad action.
struct TouchMenuDelivery {
  std::uint8_t kind = 0;
  presentation::ClientPoint client;
  std::uint8_t action = 0;  // a TouchAction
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
  bool detail_fills = false;
  float text_top = 0, line_height = 0;
  presentation::Rect text_clip;
  float detail_scroll = 0, detail_max_scroll = 0;
  presentation::Rect footer_band;
  std::vector<TouchMenuButton> buttons;
  float scroll = 0, max_scroll = 0;
};

struct TouchMenuState {
  bool visible = false;
  presentation::LayoutViewport viewport;
  TouchMenuView view;
  TouchMenuLayout layout;
  std::int32_t pressed = -1, held_footer = -1;
};

// Until the menus' own screens exist it lays nothing out and delivers
// nothing of its own; a test stands in for what a screen would deliver.
class TouchMenu {
 public:
  using Source = std::function<std::vector<TouchMenuDelivery>(const char* call)>;

  std::vector<TouchMenuDelivery> set_view(std::optional<TouchMenuView> view, std::uint64_t now_ms);
  void set_viewport(const presentation::LayoutViewport& viewport);
  std::vector<TouchMenuDelivery> contact(std::int64_t finger, pellum::touch::Point point, pellum::touch::Phase phase,
                                         std::uint64_t now_ms);
  std::vector<TouchMenuDelivery> cancel();
  TouchMenuState state() const;
  bool has_view() const { return view_.has_value(); }
  bool viewport_valid() const { return viewport_valid_; }
  // What set_view ("set_view"), contact ("contact") and cancel ("cancel")
  // deliver; null for nothing.
  void set_source_for_test(Source source) { source_ = std::move(source); }

 private:
  std::vector<TouchMenuDelivery> deliveries(const char* call) const;
  void publish();

  std::optional<TouchMenuView> view_;
  presentation::LayoutViewport viewport_;
  bool viewport_valid_ = false;
  Source source_;
  mutable std::mutex mutex_;
  TouchMenuState published_;
};

}  // namespace tarn::input
