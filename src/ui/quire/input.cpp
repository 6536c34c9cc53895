// Input: the hover chain, clicks to the deepest common ancestor of press
// and release, bubbling events, Tab focus order, wheel and touch scrolling.
#include <algorithm>
#include <cmath>

#include "internal.hpp"

namespace Rml::detail {

namespace {

// One unit of wheel delta scrolls this many line heights, so a delta of 1 over a box with a 20 px
// line height moves it by 60 px.
constexpr float kWheelLines = 3;
// A touch becomes a scroll once it is farther than this from its start. It is scaled by dp_ratio,
// so at a ratio of 2 the finger must travel more than 16 context pixels.
constexpr float kDragDp = 8;

// The right and bottom edges are excluded, so a point on the seam of two touching boxes hits only
// one of them, and an empty or inverted rectangle holds no point.
bool inside(Vector2f p, const Rectanglef& r) { return p.x >= r.p0.x && p.x < r.p1.x && p.y >= r.p0.y && p.y < r.p1.y; }

// Children are tried before the element itself and later siblings first. They are tested against
// the clip only, not against this border box, so a child that overflows its parent can still be
// hit.
Element* hit(Element* e, Vector2f p, const std::optional<Rectanglef>& clip) {
  Node& n = N(e);
  if (!is_displayed(n) || n.is_text() || !n.laid_out) return nullptr;
  Rectanglef border{n.absolute, n.absolute + n.box.GetSize(BoxArea::Border)};
  std::optional<Rectanglef> inner = clip_for_children(n, clip);
  for (auto it = n.children.rbegin(); it != n.children.rend(); ++it) {
    if (Element* h = hit(it->get(), p, inner)) return h;
  }
  // Checked after the children, so a hidden element or one that refuses pointer events can still
  // have a child that takes the hit.
  bool takes = n.style.kw(Prop::visibility) == kw::shown && n.style.kw(Prop::pointer_events) == 0;
  if (takes && inside(p, border) && (!clip || inside(p, *clip))) return e;
  return nullptr;
}

Element* hit_context(Context::Impl& c, Vector2f p) {
  for (auto it = c.documents.rbegin(); it != c.documents.rend(); ++it) {
    if (!document_data(it->get()).shown) continue;
    if (Element* h = hit(it->get(), p, std::nullopt)) return h;
  }
  return nullptr;
}

// Innermost first and empty for null. Both dispatch's bubbling and the uses of hover_chain.front()
// rely on this order.
std::vector<Element*> chain_of(Element* e) {
  std::vector<Element*> out;
  for (; e; e = N(e).parent) out.push_back(e);
  return out;
}

// A null target clears the class from the whole old chain.
void set_hover(Context::Impl& c, Element* target) {
  std::vector<Element*> now = chain_of(target);
  for (Element* e : c.hover_chain) {
    if (std::find(now.begin(), now.end(), e) == now.end()) e->SetPseudoClass("hover", false);
  }
  for (Element* e : now) e->SetPseudoClass("hover", true);
  c.hover_chain = std::move(now);
}

bool contains(Element* root, Element* e) {
  for (; e; e = N(e).parent) {
    if (e == root) return true;
  }
  return false;
}

// Climbs from b, so the first element also found above a is the deepest shared one. Pressing one
// child of a button and releasing on another yields the button; separate trees yield null.
Element* common_ancestor(Element* a, Element* b) {
  if (!a || !b) return nullptr;
  std::vector<Element*> ca = chain_of(a);
  for (Element* e = b; e; e = N(e).parent) {
    if (std::find(ca.begin(), ca.end(), e) != ca.end()) return e;
  }
  return nullptr;
}

// Removed elements are freed only when the outermost dispatch ends, because an enclosing dispatch
// may still hold raw pointers to them in its path.
void end_dispatch(Context::Impl& c) {
  if (--c.dispatch_depth == 0) c.graveyard.clear();
}

bool focusable(const Node& n) { return !n.is_text() && n.style.kw(Prop::tab_index) == kw::tab_auto; }

Element* focusable_ancestor(Element* e) {
  for (; e; e = N(e).parent) {
    if (focusable(N(e))) return e;
  }
  return nullptr;
}

// Appends in tree order. An undisplayed element cuts off its whole subtree, while a hidden one is
// skipped alone and its children are still visited.
void collect_focusable(Element* e, std::vector<Element*>& out) {
  Node& n = N(e);
  if (!is_displayed(n)) return;
  if (focusable(n) && n.style.kw(Prop::visibility) == kw::shown) out.push_back(e);
  for (auto& child : n.children) collect_focusable(child.get(), out);
}

// Without a focus, keys go to the last shown document in the list, the same one that hit_context
// tries first.
ElementDocument* key_document(Context::Impl& c) {
  if (c.focus) return c.focus->GetOwnerDocument();
  for (auto it = c.documents.rbegin(); it != c.documents.rend(); ++it) {
    if (document_data(it->get()).shown) return it->get();
  }
  return nullptr;
}

void tab(Context::Impl& c, bool backwards) {
  ElementDocument* d = key_document(c);
  if (!d) return;
  std::vector<Element*> order;
  collect_focusable(d, order);
  if (order.empty()) return;
  auto at = std::find(order.begin(), order.end(), c.focus);
  std::size_t n = order.size(), i;
  // With no focus in the list, Tab enters at the first element and Shift+Tab at the last.
  // Otherwise adding n - 1 modulo n steps back without unsigned underflow: from 0 of 3, (0 + 2) %
  // 3 gives 2.
  if (at == order.end()) i = backwards ? n - 1 : 0;
  else i = (static_cast<std::size_t>(at - order.begin()) + (backwards ? n - 1 : 1)) % n;
  order[i]->Focus();
}

// The nearest box under `e` that scrolls vertically and has room to.
Element* scroller_of(Element* e, float direction) {
  for (; e; e = N(e).parent) {
    Node& n = N(e);
    if (n.style.kw(Prop::overflow) != kw::scroll_auto) continue;
    float most = n.scroll_height - n.box.GetSize(BoxArea::Padding).y;
    if (most <= 0) continue;
    // A box already at its end in this direction is passed over, so the scroll goes on to an outer
    // one. Direction 0 accepts a box with room either way.
    if (direction == 0 || (direction < 0 ? n.scroll_top > 0 : n.scroll_top < most)) return e;
  }
  return nullptr;
}

bool scroll_by(Element* e, float dy) {
  Node& n = N(e);
  float before = n.scroll_top;
  n.scroll_top += dy;
  clamp_scroll(n);
  if (n.scroll_top == before) return false;
  // Absolute positions include the scroll offset, so the descendants must be placed again, though
  // nothing needs a new layout.
  place_subtree(e);
  return true;
}

}  // namespace

bool has_own_listener(const Node& n, std::string_view type) {
  return std::any_of(n.listeners.begin(), n.listeners.end(), [&](const Listener& l) { return l.type == type; });
}

void dispatch(Context::Impl* c, Element* target, const std::string& type, const std::map<String, Event::Parameter>& parameters,
              bool* stopped) {
  *stopped = false;
  if (!target) return;
  if (c) ++c->dispatch_depth;
  Event event(target, type, parameters);
  // The path is fixed before the first listener runs, so changes to the tree do not alter where
  // the event bubbles.
  std::vector<Element*> path = chain_of(target);
  for (Element* e : path) {
    // The element may have left the tree in an earlier listener; it lives
    // on until the dispatch ends, and its listeners still run.
    std::vector<Listener> listeners = N(e).listeners;
    event.SetCurrentElement(e);
    for (const Listener& l : listeners) {
      if (l.type == type) l.listener->ProcessEvent(event);
      // Stopping propagation also skips the remaining listeners of the same element.
      if (!event.IsPropagating()) break;
    }
    if (!event.IsPropagating()) break;
  }
  *stopped = !event.IsPropagating();
  if (c) end_dispatch(*c);
}

// Clears the context's raw pointers into a subtree, root included. It finds them by climbing
// parent links, so the links inside the subtree must still be intact.
void forget_in_context(Context::Impl& c, Element* root) {
  auto gone = [&](Element* e) { return contains(root, e); };
  if (std::any_of(c.hover_chain.begin(), c.hover_chain.end(), gone)) {
    std::vector<Element*> kept;
    for (Element* e : c.hover_chain) {
      if (!gone(e)) kept.push_back(e);
    }
    c.hover_chain = std::move(kept);
  }
  if (c.focus && gone(c.focus)) c.focus = nullptr;
  if (c.active && gone(c.active)) c.active = nullptr;
  if (c.touch_scroller && gone(c.touch_scroller)) {
    c.touch_scroller = nullptr;
    // touch_down stays set, so further moves of the same finger act as mouse moves.
    c.touch_scrolling = false;
  }
}

}  // namespace Rml::detail

namespace Rml {

using namespace detail;

namespace {
std::map<String, Event::Parameter> key_parameters(int key, int modifiers) {
  std::map<String, Event::Parameter> p;
  p["key_identifier"].i = key;
  p["ctrl_key"].i = (modifiers & Input::KM_CTRL) ? 1 : 0;
  p["shift_key"].i = (modifiers & Input::KM_SHIFT) ? 1 : 0;
  p["alt_key"].i = (modifiers & Input::KM_ALT) ? 1 : 0;
  return p;
}
}  // namespace

bool Context::ProcessMouseMove(int x, int y, int) {
  Impl& c = *impl_;
  // Layout must be current before the hit test. The result is true when nothing lies under the
  // pointer.
  Update();
  c.mouse = {x, y};
  Element* target = hit_context(c, {float(x), float(y)});
  set_hover(c, target);
  return target == nullptr;
}

bool Context::ProcessMouseButtonDown(int button_index, int) {
  Impl& c = *impl_;
  Update();
  Element* target = hit_context(c, {float(c.mouse.x), float(c.mouse.y)});
  if (button_index == 0) c.active = target;
  return target == nullptr;
}

bool Context::ProcessMouseButtonUp(int button_index, int) {
  Impl& c = *impl_;
  Update();
  Element* target = hit_context(c, {float(c.mouse.x), float(c.mouse.y)});
  if (button_index != 0) return target == nullptr;
  Element* down = c.active;
  c.active = nullptr;
  Element* clicked = common_ancestor(down, target);
  if (clicked) {
    // Focus moves before the click is dispatched, so click listeners already see the new focus.
    if (Element* f = focusable_ancestor(clicked)) f->Focus();
    bool stopped;
    dispatch(&c, clicked, "click", {}, &stopped);
  }
  return target == nullptr;
}

bool Context::ProcessMouseWheel(float wheel_delta, int) {
  Impl& c = *impl_;
  Update();
  // Uses the chain from the last hover change instead of a new hit test.
  Element* over = c.hover_chain.empty() ? nullptr : c.hover_chain.front();
  if (!over || wheel_delta == 0) return true;
  Element* s = scroller_of(over, wheel_delta);
  if (!s) return false;
  scroll_by(s, wheel_delta * kWheelLines * N(s).computed.line_height());
  return false;
}

bool Context::ProcessMouseLeave() {
  set_hover(*impl_, nullptr);
  return true;
}

bool Context::ProcessKeyDown(Input::KeyIdentifier key, int modifiers) {
  Impl& c = *impl_;
  Update();
  Element* target = c.focus ? c.focus : key_document(c);
  if (!target) return true;
  bool stopped;
  dispatch(&c, target, "keydown", key_parameters(key, modifiers), &stopped);
  if (stopped) return false;
  if (key == Input::KI_TAB) {
    // A keydown listener may have changed the tree or its styles, and the focus order is read from
    // them.
    Update();
    tab(c, (modifiers & Input::KM_SHIFT) != 0);
    return false;
  }
  // A pad's Return reaches plain buttons as a click; an element that
  // handles its own keys gets only the keydown.
  if ((key == Input::KI_RETURN || key == Input::KI_NUMPADENTER) && c.focus && c.focus == target &&
      !has_own_listener(N(c.focus), "keydown")) {
    // Reached only while the focus is still the keydown's target, so an element focused by that
    // listener is not clicked by the same key press.
    dispatch(&c, c.focus, "click", {}, &stopped);
    return false;
  }
  return c.focus == nullptr;
}

bool Context::ProcessKeyUp(Input::KeyIdentifier key, int modifiers) {
  Impl& c = *impl_;
  Element* target = c.focus ? c.focus : key_document(c);
  if (!target) return true;
  bool stopped;
  dispatch(&c, target, "keyup", key_parameters(key, modifiers), &stopped);
  return !stopped && c.focus == nullptr;
}

bool Context::ProcessTextInput(const String&) { return true; }
bool Context::ProcessTextInput(char32_t) { return true; }

bool Context::ProcessTouchStart(const TouchList& touches, int modifiers) {
  Impl& c = *impl_;
  // Only one finger is followed; a second touch is ignored until the first one ends.
  if (touches.empty() || c.touch_down) return true;
  const Touch& t = touches.front();
  c.touch_down = true;
  c.touch_id = t.identifier;
  c.touch_start = c.touch_last = t.position;
  c.touch_scrolling = false;
  // The move comes first because it sets the hover chain and the mouse position that the next two
  // steps use.
  ProcessMouseMove(int(t.position.x), int(t.position.y), modifiers);
  c.touch_scroller = c.hover_chain.empty() ? nullptr : scroller_of(c.hover_chain.front(), 0);
  return ProcessMouseButtonDown(0, modifiers);
}

bool Context::ProcessTouchMove(const TouchList& touches, int modifiers) {
  Impl& c = *impl_;
  for (const Touch& t : touches) {
    if (!c.touch_down || t.identifier != c.touch_id) continue;
    float moved = std::hypot(t.position.x - c.touch_start.x, t.position.y - c.touch_start.y);
    if (!c.touch_scrolling && c.touch_scroller && moved > kDragDp * c.dp_ratio) {
      c.touch_scrolling = true;
      c.active = nullptr;  // a drag is no click
      c.touch_last = c.touch_start;  // the content follows the finger from where it began
    }
    if (c.touch_scrolling && c.touch_scroller) {
      // Moving the finger up from y 100 to 80 gives 20, which scrolls the content up with it.
      scroll_by(c.touch_scroller, c.touch_last.y - t.position.y);
      c.touch_last = t.position;
      return false;
    }
    c.touch_last = t.position;
    return ProcessMouseMove(int(t.position.x), int(t.position.y), modifiers);
  }
  return true;
}

bool Context::ProcessTouchEnd(const TouchList& touches, int modifiers) {
  Impl& c = *impl_;
  for (const Touch& t : touches) {
    if (!c.touch_down || t.identifier != c.touch_id) continue;
    c.touch_down = false;
    bool scrolled = c.touch_scrolling;
    c.touch_scrolling = false;
    c.touch_scroller = nullptr;
    // The drag already cleared active, so no release is needed and no click follows.
    if (scrolled) return false;
    ProcessMouseMove(int(t.position.x), int(t.position.y), modifiers);
    return ProcessMouseButtonUp(0, modifiers);
  }
  return true;
}

}  // namespace Rml
