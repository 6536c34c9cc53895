// The touch menu's layout: one pass from the view, the viewport and the two
// scrolls to the regions and hit targets in window pixels. Every size comes
// from one unit that follows the usable screen's short side.
#include <algorithm>
#include <cmath>

#include "tarn/ui/touch_menu.h"

namespace tarn::input {
namespace {

using presentation::Rect;

// 0 for a scroll that is not finite or is negative, else at most limit.
float clamp_scroll(float scroll, float limit) {
  // The finite test comes first because NaN compares false with everything and would otherwise
  // pass through.
  if (!std::isfinite(scroll) || scroll < 0) return 0;
  return std::min(scroll, limit);
}

}  // namespace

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

// The right and bottom edges are outside, so a point on the border of two touching rectangles
// belongs to one of them only.
bool touch_menu_contains(const Rect& r, float x, float y) {
  return r.left <= x && x < r.right && r.top <= y && y < r.bottom;
}

TouchMenuLayout layout_touch_menu(const TouchMenuView& view, const presentation::LayoutViewport& viewport,
                                  float list_scroll, float detail_scroll) {
  const bool title = !view.title.empty(), tabs = !view.tabs.empty(), footers = !view.footers.empty();
  const bool rows = !view.rows.empty(), facts = !view.facts.empty(), lines = !view.detail.empty();
  const bool detail = facts || lines;
  const float n_lines = static_cast<float>(view.detail.size());

  TouchMenuLayout l;
  // Insets that use up the whole window still leave a size of 1.
  const float sw = std::max(1.0f, viewport.width - viewport.left - viewport.right);
  const float sh = std::max(1.0f, viewport.height - viewport.top - viewport.bottom);
  // A usable screen of 1920 x 1080 gives 1.5. Below a short side of 540 pixels the unit stays at
  // 0.75.
  const float u = std::max(0.75f, std::min(sw, sh) / 720.0f);
  l.unit = u;
  const float m = 24 * u;
  // At 1920 x 1080 without insets this is min(1440, 1848) = 1440, and the column starts at 240.
  const float W = std::min(960 * u, sw - 2 * m);
  const float L = viewport.left + (sw - W) / 2, R = L + W;
  const float T = viewport.top + m, B = viewport.height - viewport.bottom - m;

  // A part the view lacks gets neither height nor the gap after it, so its neighbours close up.
  // Title and tabs stack down from the top, footers and detail up from the bottom, and the list
  // takes what is left.
  l.title = {L, T, R, T + (title ? 72 * u : 0)};
  const float tabs_top = l.title.bottom + (title ? 12 * u : 0);
  l.tabs = {L, tabs_top, R, tabs_top + (tabs ? std::max(48.0f, 64 * u) : 0)};
  l.footer_band = {L, B - (footers ? 96 * u : 0), R, B};
  const float body_top = l.tabs.bottom + (tabs ? 12 * u : 0);
  const float body_bottom = l.footer_band.top - (footers ? 12 * u : 0);

  // With text but no rows the detail takes the whole body. The list shares its rectangle, so the
  // text moves with the list scroll.
  if (!rows && lines) {
    l.detail_fills = true;
    l.detail = l.list = {L, body_top, R, body_bottom};
  } else {
    l.detail = {L, body_bottom - (detail ? 176 * u : 0), R, body_bottom};
    l.list = {L, body_top, R, l.detail.top - (detail ? 12 * u : 0)};
  }

  l.line_height = 32 * u;
  // Top of the first text line before scrolling; a line of facts pushes it down.
  const float t0 = l.detail.top + 13 * u + (facts ? 44 * u : 0);
  if (!l.detail_fills) {
    l.text_clip = {l.detail.left, t0, l.detail.right, l.detail.bottom};
    // At a unit of 1 with facts, the 176 high panel leaves 119 for text. Five lines need 160, so
    // the scroll goes up to 41.
    l.detail_max_scroll = std::max(0.0f, n_lines * l.line_height - (l.detail.bottom - t0));
    l.detail_scroll = clamp_scroll(detail_scroll, l.detail_max_scroll);
    l.text_top = t0 - l.detail_scroll;
  }

  // Rows never get lower than 48 pixels, however small the unit; pitch is the distance from one
  // row's top to the next.
  const float h = std::max(48.0f, 72 * u), pitch = h + 12 * u;
  // The last row has no gap after it: ten rows at a unit of 1 take 840 - 12 = 828. No rows give
  // -12, which the maximum below turns into no scroll.
  const float content = l.detail_fills ? n_lines * l.line_height + 26 * u
                                       : static_cast<float>(view.rows.size()) * pitch - 12 * u;
  l.max_scroll = std::max(0.0f, content - (l.list.bottom - l.list.top));
  l.scroll = clamp_scroll(list_scroll, l.max_scroll);
  if (l.detail_fills) {
    l.text_clip = l.detail;
    l.text_top = t0 - l.scroll;
  }

  // Room for the largest case, where every row has two step buttons beside it.
  l.buttons.reserve(view.rows.size() * 3 + view.tabs.size() + view.footers.size());
  const float step = std::max(48.0f, 96 * u);
  for (std::size_t i = 0; i < view.rows.size(); ++i) {
    const auto index = static_cast<std::int32_t>(i);
    // Rows scrolled out of the list are still placed, because touch_menu_scroll_to needs their
    // rectangles; hit() keeps them from taking touches.
    const float top = l.list.top - l.scroll + static_cast<float>(i) * pitch, bottom = top + h;
    if (!view.rows[i].steps) {
      l.buttons.push_back({TouchMenuPart::row, index, {L, top, R, bottom}});
      continue;
    }
    l.buttons.push_back({TouchMenuPart::step_left, index, {L, top, L + step, bottom}});
    l.buttons.push_back({TouchMenuPart::row, index, {L + step + 10 * u, top, R - step - 10 * u, bottom}});
    l.buttons.push_back({TouchMenuPart::step_right, index, {R - step, top, R, bottom}});
  }
  const float n_tabs = static_cast<float>(view.tabs.size());
  for (std::size_t j = 0; j < view.tabs.size(); ++j) {
    // A tab's right edge uses the same formula as the next one's left edge, so the strip has no
    // gaps.
    const float k = static_cast<float>(j);
    l.buttons.push_back({TouchMenuPart::tab, static_cast<std::int32_t>(j),
                         {L + k * W / n_tabs, l.tabs.top, L + (k + 1) * W / n_tabs, l.tabs.bottom}});
  }
  const float n_footers = static_cast<float>(view.footers.size());
  const float gap = 12 * u;
  // At a unit of 1 and a width of 960, two footers could be 474 wide but stop at 300. Together
  // with the gap they take 612, so the first starts 174 in from the left.
  const float f = std::min((W - (n_footers - 1) * gap) / n_footers, 300 * u);
  const float g = std::max(48.0f, 68 * u);
  const float first = L + (W - (n_footers * f + (n_footers - 1) * gap)) / 2;
  const float top = l.footer_band.top + (l.footer_band.bottom - l.footer_band.top - g) / 2;
  for (std::size_t k = 0; k < view.footers.size(); ++k) {
    const float left = first + static_cast<float>(k) * (f + gap);
    l.buttons.push_back({TouchMenuPart::footer, static_cast<std::int32_t>(k), {left, top, left + f, top + g}});
  }
  return l;
}

// Returns an index into buttons, the first match in layout order.
std::optional<std::size_t> TouchMenuLayout::hit(float x, float y) const {
  const bool in_list = touch_menu_contains(list, x, y);
  for (std::size_t i = 0; i < buttons.size(); ++i) {
    const TouchMenuButton& b = buttons[i];
    // A row scrolled out of the list can lie under the title, tabs, detail or footers, so row and
    // step buttons count only for points inside the list.
    if (!in_list && b.part != TouchMenuPart::footer && b.part != TouchMenuPart::tab) continue;
    if (touch_menu_contains(b.rect, x, y)) return i;
  }
  return std::nullopt;
}

// Moves the list no further than needed: with its top at 100 and the row's at 40, a scroll of 200
// becomes 140. A row already in view, or one without a button, leaves the scroll as it is.
float touch_menu_scroll_to(const TouchMenuLayout& layout, int row) {
  for (const TouchMenuButton& b : layout.buttons) {
    if (b.part != TouchMenuPart::row || b.index != row) continue;
    float scroll = layout.scroll;
    if (b.rect.top < layout.list.top) {
      scroll -= layout.list.top - b.rect.top;
    } else if (b.rect.bottom > layout.list.bottom) {
      scroll += b.rect.bottom - layout.list.bottom;
    }
    // Keeps the result in range when the row is higher than the list itself.
    return std::clamp(scroll, 0.0f, std::max(0.0f, layout.max_scroll));
  }
  return layout.scroll;
}

}  // namespace tarn::input
