// The tree: elements, their attributes, classes and inline properties, and
// what a change marks for the next Update.
#include <algorithm>
#include <sstream>

#include "internal.hpp"

namespace Rml {

using detail::N;
using detail::Node;

namespace detail {

std::unique_ptr<Element> Node::make(const std::string& tag) { return std::unique_ptr<Element>(new Element(tag)); }

bool is_absolute(const Node& n) { return n.style.kw(Prop::position) == kw::absolute; }
// Anything but static counts, so absolute boxes are positioned too.
bool is_positioned(const Node& n) { return n.style.kw(Prop::position) != kw::static_; }
bool is_displayed(const Node& n) { return n.style.kw(Prop::display) != kw::none; }

// Flags the path that leads the next Update down to e. The climb stops at the first flagged
// ancestor, which relies on the rule that everything above a flagged node is flagged already.
void mark_ancestors(Element* e) {
  for (Element* p = N(e).parent; p && !N(p).descendant_dirty; p = N(p).parent) N(p).descendant_dirty = true;
}

void mark_style(Element* e) {
  Node& n = N(e);
  // A node that is already dirty had its ancestors flagged at that time, so there is nothing left
  // to do.
  if (n.style_dirty) return;
  n.style_dirty = true;
  mark_ancestors(e);
}

// The nearest layout root: an absolute box or the document. Absolute boxes
// never move what is around them, so nothing above one lays out again.
void mark_layout(Element* e) {
  // The search starts at e itself, so an absolute element marks itself. A label inside an absolute
  // panel marks the panel; the same label directly in the body marks the document.
  Element* r = e;
  while (N(r).parent && !is_absolute(N(r))) r = N(r).parent;
  Node& n = N(r);
  if (n.layout_dirty) return;
  n.layout_dirty = true;
  mark_ancestors(r);
}

// A context's own interface wins over the process-wide one. The result is null when neither is
// set.
RenderInterface* render_of(const Node& n) {
  Context::Impl* c = context_of(n);
  return c && c->render ? c->render : GetRenderInterface();
}

// Returns the node to its unpainted state. Handles are zeroed even without a render interface, so
// none is released twice, and paint_dirty asks for a rebuild.
void release_paint(Node& n) {
  RenderInterface* r = render_of(n);
  if (r) {
    if (n.box_geometry) r->ReleaseGeometry(n.box_geometry);
    if (n.image_geometry) r->ReleaseGeometry(n.image_geometry);
    for (TextGeometry& t : n.text_geometry) {
      if (t.handle) r->ReleaseGeometry(t.handle);
    }
  }
  n.box_geometry = n.image_geometry = 0;
  n.text_geometry.clear();
  // Images may be shared between elements, so they go back through the cache's user count and not
  // straight to the render interface.
  if (n.texture) texture_release(n.texture);
  n.texture = 0;
  n.texture_source.clear();
  n.paint_dirty = true;
}

namespace {
// Stores the document and context on every node of the subtree, so each can be reached without
// climbing to the root.
void set_context(Element* e, ElementDocument* document, Context* context) {
  Node& n = N(e);
  n.document = document;
  n.context = context;
  for (auto& c : n.children) set_context(c.get(), document, context);
}
}  // namespace

void on_detach_subtree(Element* root) {
  if (Context::Impl* c = context_of(N(root))) forget_in_context(*c, root);
}

}  // namespace detail

Element::Element(const String& tag) : node_(std::make_unique<Node>(this, tag)) {}

// Listeners hear OnDetach first, while the children still exist. They are not owned and are not
// deleted here. Children go last, after this node's own paint resources.
Element::~Element() {
  Node& n = *node_;
  for (detail::Listener& l : n.listeners) l.listener->OnDetach(this);
  n.listeners.clear();
  detail::release_paint(n);
  n.children.clear();
}

const String& Element::GetTagName() const { return node_->tag; }
const String& Element::GetId() const { return node_->id; }

void Element::SetId(const String& id) { SetAttribute("id", id); }

// Names are unique in the list because SetAttribute overwrites an existing entry, so the first
// match is the answer.
String Element::GetAttribute(const String& name, const String& default_value) const {
  for (const auto& [n, v] : node_->attributes) {
    if (n == name) return v;
  }
  return default_value;
}

bool Element::HasAttribute(const String& name) const {
  return std::any_of(node_->attributes.begin(), node_->attributes.end(), [&](const auto& a) { return a.first == name; });
}

// Stores the text, then refreshes the parsed form for the names that have one. Setting an equal
// value returns early, so repeating a call each frame causes no restyle.
void Element::SetAttribute(const String& name, const String& value) {
  Node& n = *node_;
  bool found = false;
  for (auto& [k, v] : n.attributes) {
    if (k == name) {
      if (v == value) return;
      v = value;
      found = true;
    }
  }
  if (!found) n.attributes.emplace_back(name, value);
  if (name == "id") {
    n.id = value;
    detail::mark_style(this);
  } else if (name == "class") {
    n.classes.clear();
    std::istringstream words(value);
    for (std::string w; words >> w;) {
      // Duplicates are dropped from the parsed list but stay in the text: "a b a" gives the
      // classes a and b, while GetClassNames still returns "a b a".
      if (std::find(n.classes.begin(), n.classes.end(), w) == n.classes.end()) n.classes.push_back(w);
    }
    detail::mark_style(this);
  } else if (name == "style") {
    // New style text replaces the whole inline list, including entries that SetProperty put there.
    n.inline_style.clear();
    detail::parse_declarations(value, n.inline_style);
    detail::mark_style(this);
  } else if (name == "src") {
    // An image can change the element's size, so layout is marked as well as paint.
    detail::mark_layout(this);
    n.paint_dirty = true;
  }
}

void Element::RemoveAttribute(const String& name) {
  Node& n = *node_;
  auto it = std::remove_if(n.attributes.begin(), n.attributes.end(), [&](const auto& a) { return a.first == name; });
  if (it == n.attributes.end()) return;
  // remove_if has only moved the kept entries forward; this cuts off the tail.
  n.attributes.erase(it, n.attributes.end());
  if (name == "id") n.id.clear();
  if (name == "class") n.classes.clear();
  if (name == "style") n.inline_style.clear();
  detail::mark_style(this);
  if (name == "src") detail::mark_layout(this);
}

void Element::SetClass(const String& class_name, bool activate) {
  Node& n = *node_;
  auto it = std::find(n.classes.begin(), n.classes.end(), class_name);
  // Already in the wanted state, so nothing is marked. Past this line, activate means the class is
  // absent and otherwise the iterator points at it.
  if ((it != n.classes.end()) == activate) return;
  if (activate) n.classes.push_back(class_name);
  else n.classes.erase(it);
  // Rebuilds the attribute text so it keeps agreeing with the list. Adding c to a and b yields "a
  // b c"; taking away the last class leaves an empty attribute.
  String joined;
  for (const String& c : n.classes) joined += (joined.empty() ? "" : " ") + c;
  for (auto& [k, v] : n.attributes) {
    if (k == "class") v = joined;
  }
  if (!HasAttribute("class")) n.attributes.emplace_back("class", joined);
  detail::mark_style(this);
}

bool Element::IsClassSet(const String& class_name) const {
  return std::find(node_->classes.begin(), node_->classes.end(), class_name) != node_->classes.end();
}

void Element::SetClassNames(const String& class_names) { SetAttribute("class", class_names); }

String Element::GetClassNames() const { return GetAttribute("class"); }

// Pseudo classes live apart from the attributes, so hover and focus do not show up in GetInnerRML.
void Element::SetPseudoClass(const String& pseudo_class, bool activate) {
  Node& n = *node_;
  auto it = std::find(n.pseudo.begin(), n.pseudo.end(), pseudo_class);
  if ((it != n.pseudo.end()) == activate) return;
  if (activate) n.pseudo.push_back(pseudo_class);
  else n.pseudo.erase(it);
  detail::mark_style(this);
}

bool Element::IsPseudoClassSet(const String& pseudo_class) const {
  return std::find(node_->pseudo.begin(), node_->pseudo.end(), pseudo_class) != node_->pseudo.end();
}

// One name may expand to several longhands, each replaced or added on its own. Returns false, with
// nothing changed, when the value does not parse. An accepted value returns true even if it was
// set already.
bool Element::SetProperty(const String& name, const String& value) {
  std::vector<detail::Declaration> parsed;
  if (!detail::parse_declaration(name, value, parsed)) return false;
  Node& n = *node_;
  bool changed = false;
  for (const detail::Declaration& d : parsed) {
    auto it = std::find_if(n.inline_style.begin(), n.inline_style.end(), [&](const auto& x) { return x.prop == d.prop; });
    if (it == n.inline_style.end()) {
      n.inline_style.push_back(d);
      changed = true;
    } else if (!(it->value == d.value)) {
      it->value = d.value;
      changed = true;
    }
  }
  if (changed) detail::mark_style(this);
  return true;
}

void Element::RemoveProperty(const String& name) {
  std::vector<detail::Declaration> parsed;
  // Any value names the longhands a shorthand covers.
  if (!detail::parse_declaration(name, name == "border" ? "0px" : "0px 0px", parsed) &&
      !detail::parse_declaration(name, "auto", parsed) && !detail::parse_declaration(name, "none", parsed)) {
    return;
  }
  // Only the property ids of the parsed declarations matter from here; their trial values are
  // thrown away.
  Node& n = *node_;
  std::size_t before = n.inline_style.size();
  for (const detail::Declaration& d : parsed) {
    n.inline_style.erase(std::remove_if(n.inline_style.begin(), n.inline_style.end(),
                                        [&](const auto& x) { return x.prop == d.prop; }),
                         n.inline_style.end());
  }
  if (n.inline_style.size() != before) detail::mark_style(this);
}

const ComputedValues& Element::GetComputedValues() const { return node_->computed; }

// Replaces the children with parsed markup. Every old child pointer is invalid afterwards, except
// that during dispatch the elements live on in the graveyard, so a handler can replace the content
// it was called from.
void Element::SetInnerRML(const String& rml) {
  Node& n = *node_;
  Context::Impl* c = detail::context_of(n);
  String focus_id;
  if (c && c->focus) {
    // Climbs from the focused element to see whether it sits below this one. If so, its id is
    // kept, because the element itself is about to go. Focus on this element needs no rescue.
    for (Element* e = c->focus; e; e = N(e).parent) {
      if (e == this && c->focus != this) focus_id = N(c->focus).id;
    }
  }
  while (!n.children.empty()) RemoveChild(n.children.back().get());
  detail::parse_markup(rml, this, nullptr);
  detail::mark_style(this);
  detail::mark_layout(this);
  // The new tree has different elements, so focus can return only by id, and only if Focus accepts
  // the new element.
  if (!focus_id.empty()) {
    if (Element* again = GetElementById(focus_id)) again->Focus();
  }
}

namespace {
// Writes one node and its subtree as markup. Angle brackets and ampersands in text, and quotes and
// ampersands in attribute values, become entities so that the result can be parsed again. A
// childless element closes itself.
void write_rml(const Element* e, String& out) {
  const Node& n = N(e);
  if (n.is_text()) {
    for (char ch : n.text) {
      if (ch == '<') out += "&lt;";
      else if (ch == '>') out += "&gt;";
      else if (ch == '&') out += "&amp;";
      else out += ch;
    }
    return;
  }
  out += "<" + n.tag;
  for (const auto& [k, v] : n.attributes) {
    out += " " + k + "=\"";
    for (char ch : v) out += ch == '"' ? String("&quot;") : ch == '&' ? String("&amp;") : String(1, ch);
    out += "\"";
  }
  if (n.children.empty()) {
    out += " />";
    return;
  }
  out += ">";
  for (const auto& c : n.children) write_rml(c.get(), out);
  out += "</" + n.tag + ">";
}
}  // namespace

String Element::GetInnerRML() const {
  String out;
  for (const auto& c : node_->children) write_rml(c.get(), out);
  return out;
}

Element* Element::GetParentNode() const { return node_->parent; }
Element* Element::GetFirstChild() const { return node_->children.empty() ? nullptr : node_->children.front().get(); }
Element* Element::GetLastChild() const { return node_->children.empty() ? nullptr : node_->children.back().get(); }

Element* Element::GetChild(int index) const {
  // The range check also serves the sibling getters, which pass -1 or one past the end and expect
  // null.
  if (index < 0 || index >= static_cast<int>(node_->children.size())) return nullptr;
  return node_->children[static_cast<std::size_t>(index)].get();
}

int Element::GetNumChildren() const { return static_cast<int>(node_->children.size()); }

namespace {
// The caller must make sure e has a parent. The search is linear, so stepping through siblings one
// by one costs quadratic time in long lists.
int index_in_parent(const Element* e) {
  const Node& p = N(N(e).parent);
  for (std::size_t i = 0; i < p.children.size(); ++i) {
    if (p.children[i].get() == e) return static_cast<int>(i);
  }
  return -1;
}
}  // namespace

Element* Element::GetNextSibling() const {
  if (!node_->parent) return nullptr;
  return node_->parent->GetChild(index_in_parent(this) + 1);
}

Element* Element::GetPreviousSibling() const {
  if (!node_->parent) return nullptr;
  return node_->parent->GetChild(index_in_parent(this) - 1);
}

Element* Element::AppendChild(std::unique_ptr<Element> element) {
  if (!element) return nullptr;
  Element* e = element.get();
  N(e).parent = this;
  // The document has no owner pointer of its own, hence the cast when this element is the
  // document. In a tree not yet attached both are null, and a later AppendChild higher up fills
  // them in.
  detail::set_context(e, node_->document ? node_->document : dynamic_cast<ElementDocument*>(this), node_->context);
  node_->children.push_back(std::move(element));
  // Set directly because the element may have been marked while detached, in which case mark_style
  // would return early and the new ancestors would never be flagged.
  N(e).style_dirty = true;
  N(e).descendant_dirty = true;
  detail::mark_ancestors(e);
  detail::mark_style(this);
  detail::mark_layout(this);
  return e;
}

bool Element::RemoveChild(Element* child) {
  Node& n = *node_;
  auto it = std::find_if(n.children.begin(), n.children.end(), [&](const auto& c) { return c.get() == child; });
  if (it == n.children.end()) return false;
  // Must run while the child still has its parent links, so the context can tell what lies inside
  // the subtree.
  detail::on_detach_subtree(child);
  std::unique_ptr<Element> owned = std::move(*it);
  n.children.erase(it);
  detail::mark_layout(this);
  Context::Impl* c = detail::context_of(n);
  // The context pointer is left in place on purpose of use: the destructor still needs it to find
  // the render interface.
  N(child).parent = nullptr;
  // During dispatch the child outlives this call in the graveyard. Otherwise owned destroys it on
  // return, so the caller's pointer is then dead.
  if (c && c->dispatch_depth > 0) c->graveyard.push_back(std::move(owned));
  return true;
}

ElementDocument* Element::GetOwnerDocument() const {
  // The document's own pointer is null, so it answers with itself. A detached element gives null.
  if (node_->document) return node_->document;
  return dynamic_cast<ElementDocument*>(const_cast<Element*>(this));
}

Context* Element::GetContext() const { return node_->context; }

namespace {
template <typename Visit>
void walk(Element* e, Visit&& visit) {
  // Visits each child before its descendants, which yields document order. The starting element
  // itself is not visited.
  for (auto& c : N(e).children) {
    visit(c.get());
    walk(c.get(), visit);
  }
}
}  // namespace

Element* Element::GetElementById(const String& id) {
  // Elements without an id hold an empty string, so an empty search would match the first of them.
  if (id.empty()) return nullptr;
  if (node_->id == id) return this;
  Element* found = nullptr;
  walk(this, [&](Element* e) {
    // The walk cannot stop early; this test keeps the first match in document order.
    if (!found && N(e).id == id) found = e;
  });
  return found;
}

void Element::GetElementsByTagName(std::vector<Element*>& elements, const String& tag) {
  elements.clear();
  walk(this, [&](Element* e) {
    if (N(e).tag == tag) elements.push_back(e);
  });
}

void Element::GetElementsByClassName(std::vector<Element*>& elements, const String& class_name) {
  elements.clear();
  walk(this, [&](Element* e) {
    if (e->IsClassSet(class_name)) elements.push_back(e);
  });
}

void Element::AddEventListener(const String& event, EventListener* listener, bool in_capture_phase) {
  if (!listener) return;
  if (in_capture_phase) {
    detail::log_once(Log::LT_WARNING, "capture phase", "quire: capture-phase listeners are not supported; added for the bubble phase.");
  }
  // The listener is borrowed and must outlive its registration. Adding the same pair twice stores
  // two entries, and RemoveEventListener takes out one per call.
  node_->listeners.push_back({event, listener});
  listener->OnAttach(this);
}

void Element::RemoveEventListener(const String& event, EventListener* listener, bool) {
  auto& ls = node_->listeners;
  auto it = std::find_if(ls.begin(), ls.end(), [&](const auto& l) { return l.type == event && l.listener == listener; });
  if (it == ls.end()) return;
  ls.erase(it);
  // Called after the entry is gone, so the listener may delete itself here.
  listener->OnDetach(this);
}

bool Element::DispatchEvent(const String& type, const std::map<String, Event::Parameter>& parameters) {
  bool stopped = false;
  detail::dispatch(detail::context_of(*node_), this, type, parameters, &stopped);
  // True means no listener stopped the event.
  return !stopped;
}

void Element::Click() { DispatchEvent("click"); }

// Fails for an element that has no context or is not visible. Focusing the current holder again
// succeeds without scrolling.
bool Element::Focus() {
  Context::Impl* c = detail::context_of(*node_);
  if (!c || !IsVisible()) return false;
  if (c->focus == this) return true;
  // The old holder loses its pseudo class first, so no two elements in the context carry it at
  // once.
  if (c->focus) c->focus->SetPseudoClass("focus", false);
  c->focus = this;
  SetPseudoClass("focus", true);
  detail::scroll_into_view(this);
  return true;
}

void Element::Blur() {
  Context::Impl* c = detail::context_of(*node_);
  if (!c || c->focus != this) return;
  SetPseudoClass("focus", false);
  c->focus = nullptr;
}

const Box& Element::GetBox() const { return node_->box; }

// node_->absolute is the corner of the border box. At (100, 50) with a border of 2 and padding of
// 5, the content area starts at (107, 57).
Vector2f Element::GetAbsoluteOffset(BoxArea area) const { return node_->absolute + node_->box.GetPosition(area) - node_->box.GetPosition(BoxArea::Border); }

float Element::GetOffsetLeft() const { return node_->offset.x; }
float Element::GetOffsetTop() const { return node_->offset.y; }
float Element::GetOffsetWidth() const { return node_->box.GetSize(BoxArea::Border).x; }
float Element::GetOffsetHeight() const { return node_->box.GetSize(BoxArea::Border).y; }
float Element::GetClientWidth() const { return node_->box.GetSize(BoxArea::Padding).x; }
float Element::GetClientHeight() const { return node_->box.GetSize(BoxArea::Padding).y; }
float Element::GetScrollTop() const { return node_->scroll_top; }
// Content shorter than the box reports the box height, so scroll height minus client height is
// never negative.
float Element::GetScrollHeight() const { return std::max(node_->scroll_height, GetClientHeight()); }

void Element::SetScrollTop(float scroll_top) {
  Node& n = *node_;
  float before = n.scroll_top;
  n.scroll_top = scroll_top;
  detail::clamp_scroll(n);
  // Compared after clamping, so pushing past either end moves nothing and costs no new placement.
  if (n.scroll_top != before) detail::place_subtree(this);
}

void Element::ScrollIntoView() { detail::scroll_into_view(this); }

// Needs every ancestor displayed and the root to be a shown document, so a detached element is not
// visible. The visibility property is read from this element alone.
bool Element::IsVisible() const {
  for (const Element* e = this; e; e = N(e).parent) {
    const Node& n = N(e);
    if (!detail::is_displayed(n)) return false;
    if (!N(e).parent) {
      const auto* doc = dynamic_cast<const ElementDocument*>(e);
      if (!doc || !detail::document_data(const_cast<ElementDocument*>(doc)).shown) return false;
    }
  }
  return node_->style.kw(detail::Prop::visibility) == detail::kw::shown;
}

// Edge arrays run top, right, bottom, left. Content of 100 by 20 with padding 5, border 1 and
// margin 10 on all sides gives 110 by 30, 112 by 32 and 132 by 52.
Vector2f Box::GetSize(BoxArea area) const {
  Vector2f s = content;
  if (area == BoxArea::Content) return s;
  s = {s.x + padding[1] + padding[3], s.y + padding[0] + padding[2]};
  if (area == BoxArea::Padding) return s;
  s = {s.x + border[1] + border[3], s.y + border[0] + border[2]};
  if (area == BoxArea::Border) return s;
  return {s.x + margin[1] + margin[3], s.y + margin[0] + margin[2]};
}

float Box::GetEdge(BoxArea area, BoxEdge edge) const {
  int i = static_cast<int>(edge);
  switch (area) {
    case BoxArea::Margin: return margin[i];
    case BoxArea::Border: return border[i];
    case BoxArea::Padding: return padding[i];
    default: return 0;
  }
}

// Positions are relative to the border box corner, so the margin area comes out negative and
// padding starts just inside the border.
Vector2f Box::GetPosition(BoxArea area) const {
  switch (area) {
    case BoxArea::Margin: return {-margin[3], -margin[0]};
    case BoxArea::Border: return {0, 0};
    case BoxArea::Padding: return {border[3], border[0]};
    case BoxArea::Content: return {border[3] + padding[3], border[0] + padding[0]};
  }
  return {0, 0};
}

}  // namespace Rml
