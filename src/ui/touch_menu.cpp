// The touch menu's least form: it keeps the view and the viewport, says
// whether it is shown and publishes its state under its mutex.
#include "tarn/ui/touch_menu.h"

namespace tarn::input {

const char* touch_menu_part_name(TouchMenuPart part) {
  switch (part) {
    case TouchMenuPart::step_left:
      return "step-left";
    case TouchMenuPart::step_right:
      return "step-right";
    case TouchMenuPart::footer:
      return "footer";
    case TouchMenuPart::tab:
      return "tab";
    default:
      return "row";
  }
}

std::vector<TouchMenuDelivery> TouchMenu::deliveries(const char* call) const {
  return source_ ? source_(call) : std::vector<TouchMenuDelivery>{};
}

void TouchMenu::publish() {
  TouchMenuState s;
  s.visible = view_.has_value() && viewport_valid_;
  s.viewport = viewport_;
  if (view_) s.view = *view_;
  std::lock_guard lock(mutex_);
  published_ = std::move(s);
}

std::vector<TouchMenuDelivery> TouchMenu::set_view(std::optional<TouchMenuView> view, std::uint64_t) {
  view_ = std::move(view);
  std::vector<TouchMenuDelivery> out = deliveries("set_view");
  publish();
  return out;
}

void TouchMenu::set_viewport(const presentation::LayoutViewport& viewport) {
  viewport_ = viewport;
  viewport_valid_ = viewport.width > 0 && viewport.height > 0;
  publish();
}

std::vector<TouchMenuDelivery> TouchMenu::contact(std::int64_t, pellum::touch::Point, pellum::touch::Phase,
                                                  std::uint64_t) {
  if (!view_ || !viewport_valid_) return {};
  return deliveries("contact");
}

std::vector<TouchMenuDelivery> TouchMenu::cancel() { return deliveries("cancel"); }

TouchMenuState TouchMenu::state() const {
  std::lock_guard lock(mutex_);
  return published_;
}

}  // namespace tarn::input
