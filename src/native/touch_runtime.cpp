// The touch runtime's own consumers: a finger as the game's mouse through
// queued pointer records, and the cutscene Skip button.
#include <SDL3/SDL_timer.h>

#include "tarn/native/touch_controls.h"

namespace tarn::input {
namespace {

int button_of(Phase phase) {
  switch (phase) {
    case Phase::began:
      return 1;
    case Phase::ended:
    case Phase::cancelled:
      return 0;
    default:
      return -1;
  }
}

std::uint32_t now_ms() { return static_cast<std::uint32_t>(SDL_GetTicks()); }

}  // namespace

void RetailPointer::append(TouchPointer record) {
  // Motion while the game pumps no messages would grow the queue without
  // bound: a move folds into a move just before it, the later one winning.
  // Presses and releases are never folded.
  if (record.button == -1 && !queue_.empty() && queue_.back().button == -1 && queue_.back().client == record.client) {
    queue_.back() = record;
    return;
  }
  queue_.push_back(record);
}

void RetailPointer::queue(Point p, int button) { append({1, p.x, p.y, button, now_ms(), 0}); }

bool RetailPointer::contact(std::int64_t finger, Point p, Phase phase) {
  if (!owner_.accepts(finger, phase)) return false;
  last_ = p;
  queue(p, button_of(phase));
  return true;
}

void RetailPointer::resolved(Point p, Phase phase) { queue(p, button_of(phase)); }

void RetailPointer::click_client(int x, int y) {
  std::uint32_t t = now_ms();
  auto fx = static_cast<float>(x), fy = static_cast<float>(y);
  for (int button : {-1, 1, 0}) append({1, fx, fy, button, t, 1});
}

bool RetailPointer::release_if_held() {
  if (!owner_.held) return false;
  owner_.held = false;
  queue(last_, 0);
  return true;
}

bool RetailPointer::take(TouchPointer& out) {
  if (queue_.empty()) return false;
  out = queue_.front();
  queue_.pop_front();
  return true;
}

Rect SkipButton::place(const Viewport& v) {
  float h = 0.11f * v.height, m = 0.035f * v.height;
  float right = v.width - v.right - m, top = v.top + m;
  return {right - 2.4f * h, top, right, top + h};
}

bool SkipButton::offered() { return tarn_cutscene_skip_available() != 0; }

bool SkipButton::press(std::int64_t finger, float x, float y, Phase phase, const Viewport& viewport) {
  if (pressed_) {
    if (finger != owner_) return false;
    if (phase == Phase::ended || phase == Phase::cancelled) pressed_ = false;
    return true;
  }
  if (phase != Phase::began || !offered()) return false;
  Rect r = place(viewport);
  if (!(x >= r.left && x < r.right && y >= r.top && y < r.bottom)) return false;
  owner_ = finger;
  pressed_ = true;
  tarn_cutscene_skip_request();
  return true;
}

}  // namespace tarn::input
