// The touch menu document: no layout of its own. Each frame writes the
// published state as a fragment of absolutely placed boxes; the element
// tree is replaced only when the text changes (a scroll, a press, a new
// view), so an unchanged frame costs one string build and compare.
#include "touch_menu_document.hpp"

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "tarn/native/touch_runtime.h"
#include "tarn/ui/ui.h"

namespace tarn::ui {

namespace {

using input::TouchMenuButton;
using input::TouchMenuLayout;
using input::TouchMenuPart;
using input::TouchMenuState;
using input::TouchMenuView;
using presentation::Rect;

// The body starts empty and serves as the root that update fills. The stylesheet link is relative,
// so it resolves against the source path that load passes along with this text.
const char* const kSource =
    "<rml><head><title>Touch Menu</title><link type='text/rcss' href='touch_menu.rcss' /></head><body "
    "id='tm-root'></body></rml>";

// Context pixels per layout pixel.
struct Scale {
  // The axes are scaled separately: a context 1920 wide over a viewport 960 wide gives x = 2,
  // whatever y is.
  float x, y;
};

// The origin is the parent's corner in layout pixels, subtracted before scaling: left 110 in a
// list starting at 100 with scale 2 becomes "left:20.0px". Boxes directly under the root pass 0,
// 0. One decimal also means that a move too small to change the printed digits does not rebuild
// the tree.
void box(std::string* out, const Rect& r, float origin_x, float origin_y, Scale s) {
  char text[160];
  std::snprintf(text, sizeof text, "left:%.1fpx;top:%.1fpx;width:%.1fpx;height:%.1fpx;", (r.left - origin_x) * s.x,
                (r.top - origin_y) * s.y, (r.right - r.left) * s.x, (r.bottom - r.top) * s.y);
  *out += text;
}

// Every string of the state passes through here before it joins the markup, so that a label
// holding "<" or "&" stays text.
void text(std::string* out, const std::string& t) { *out += escape_rml(t); }

// For these parts a button's index counts in the view's rows; for tabs and footers it counts in
// their own lists. The part therefore has to be tested along with the lookup.
bool row_part(TouchMenuPart p) {
  return p == TouchMenuPart::row || p == TouchMenuPart::step_left || p == TouchMenuPart::step_right;
}

// Here index is the button's place in layout.buttons, not its own index member. A negative pressed
// matches no button.
void write_pressed(std::string* out, const TouchMenuState& st, std::size_t index) {
  if (st.pressed >= 0 && static_cast<std::size_t>(st.pressed) == index) *out += " pressed";
}

// The element at the button's index in one of the view's lists; null for
// an index naming nothing.
template <typename T>
const T* at(const std::vector<T>& list, std::int32_t index) {
  return index >= 0 && static_cast<std::size_t>(index) < list.size() ? &list[index] : nullptr;
}

// Rows are children of tm-list and so are placed relative to its corner. They must be written
// before the covers, which hide what sticks out above and below the list.
void write_rows(std::string* out, const TouchMenuState& st, Scale s) {
  const TouchMenuLayout& L = st.layout;
  *out += "<div id='tm-list' style='";
  box(out, L.list, 0, 0, s);
  *out += "'>";
  for (std::size_t i = 0; i < L.buttons.size(); ++i) {
    const TouchMenuButton& b = L.buttons[i];
    const input::TouchMenuRow* row = at(st.view.rows, b.index);
    // Both tests are needed: a tab with index 0 would also find row 0.
    if (!row_part(b.part) || !row) continue;
    if (b.rect.bottom <= L.list.top || b.rect.top >= L.list.bottom) continue;  // wholly outside the list
    // A row and its step arrows are separate buttons naming the same row. Only the row itself
    // carries the focus mark, the label and the value; a step draws just its arrow.
    const bool step = b.part != TouchMenuPart::row;
    *out += "<div class='tm-button";
    if (step) *out += " tm-step";
    if (!step && row->focused) *out += " focused";
    write_pressed(out, st, i);
    *out += "' style='";
    box(out, b.rect, L.list.left, L.list.top, s);
    *out += "'>";
    if (step) {
      *out += "<span class='tm-glyph'>";
      *out += b.part == TouchMenuPart::step_left ? "&#8249;" : "&#8250;";
      *out += "</span>";
    } else {
      *out += "<span class='tm-label'>";
      text(out, row->label);
      *out += "</span>";
      // A fill takes precedence: a row that has one shows the bar and not its value text.
      if (row->fill) {
        char width[32];
        // Clamped so that the bar stays inside its track: 0.256 gives "25.6%", 1.2 gives "100.0%".
        std::snprintf(width, sizeof width, "%.1f%%", std::clamp(*row->fill, 0.0f, 1.0f) * 100);
        *out += "<div class='tm-bar'><div class='tm-fill' style='width:";
        *out += width;
        *out += ";'></div></div>";
      } else if (!row->value.empty()) {
        *out += "<span class='tm-value'>";
        text(out, row->value);
        *out += "</span>";
      }
    }
    *out += "</div>";
  }
  *out += "</div>";
}

void write_detail(std::string* out, const TouchMenuState& st, Scale s) {
  const TouchMenuLayout& L = st.layout;
  const TouchMenuView& V = st.view;
  // An empty detail rectangle drops the facts and the text lines together.
  if (!(L.detail.top < L.detail.bottom)) return;
  *out += "<div id='tm-detail' style='";
  box(out, L.detail, 0, 0, s);
  *out += "'>";
  if (!V.facts.empty()) {
    *out += "<div class='tm-facts'>";
    for (const input::TouchMenuFact& f : V.facts) {
      *out += "<span class='tm-fact'>";
      if (!f.label.empty()) {
        *out += "<span class='tm-fact-label'>";
        text(out, f.label);
        *out += "</span>";
      }
      *out += f.warn ? "<span class='tm-fact-value warn'>" : "<span class='tm-fact-value'>";
      text(out, f.value);
      *out += "</span></span>";
    }
    *out += "</div>";
  }
  *out += "</div>";
  // The lines are siblings of tm-detail, already closed above, so their boxes are measured from
  // the root.
  for (std::size_t i = 0; i < V.detail.size(); ++i) {
    const float y = L.text_top + static_cast<float>(i) * L.line_height;
    // Lines partly outside the clip are left out.
    if (y < L.text_clip.top || y + L.line_height > L.text_clip.bottom) continue;
    *out += "<div class='tm-text' style='";
    box(out, {L.detail.left, y, L.detail.right, y + L.line_height}, 0, 0, s);
    *out += "'>";
    text(out, V.detail[i]);
    *out += "</div>";
  }
}

// A tab or footer: a button of those classes with its label span first.
void write_labelled(std::string* out, const TouchMenuState& st, Scale s, std::size_t index, const char* classes,
                    const std::string& label) {
  *out += "<div class='tm-button ";
  *out += classes;
  write_pressed(out, st, index);
  *out += "' style='";
  // The index is not checked here; callers pass one from their loop over layout.buttons. The span
  // that follows must stay the first child, because fit_button_labels measures and resizes exactly
  // that element.
  box(out, st.layout.buttons[index].rect, 0, 0, s);
  *out += "'><span class='tm-label'>";
  text(out, label);
  *out += "</span></div>";
}

// The whole fragment; the labels of the tab and footer buttons, in button order.
std::string fragment(const TouchMenuState& st, Scale s, std::vector<std::string>* tabs,
                     std::vector<std::string>* footers) {
  const TouchMenuLayout& L = st.layout;
  const TouchMenuView& V = st.view;
  // The margin around the whole panel, 24 layout pixels at unit 2. The covers use half of it, so
  // they end inside the panel's edge.
  const float g = 12 * L.unit;
  std::string out;
  out.reserve(4096);
  out += "<div id='tm-panel' style='";
  box(&out, {L.title.left - g, L.title.top - g, L.footer_band.right + g, L.footer_band.bottom + g}, 0, 0, s);
  out += "'></div>";
  // The order of writing is the stacking order: panel, rows, covers, then title, tabs, detail and
  // footers. Moving the covers ahead of the rows would let half-scrolled rows show through; moving
  // them last would hide the title and footers.
  write_rows(&out, st, s);
  out += "<div class='tm-cover' style='";
  box(&out, {L.list.left, L.title.top - g / 2, L.list.right, L.list.top}, 0, 0, s);
  out += "'></div><div class='tm-cover' style='";
  box(&out, {L.list.left, L.list.bottom, L.list.right, L.footer_band.bottom + g / 2}, 0, 0, s);
  out += "'></div>";
  if (!V.title.empty()) {
    out += "<div id='tm-title' style='";
    box(&out, L.title, 0, 0, s);
    out += "'><span>";
    text(&out, V.title);
    out += "</span></div>";
  }
  for (std::size_t i = 0; i < L.buttons.size(); ++i) {
    const TouchMenuButton& b = L.buttons[i];
    const input::TouchMenuTab* tab = at(V.tabs, b.index);
    if (b.part != TouchMenuPart::tab || !tab) continue;
    write_labelled(&out, st, s, i, tab->lit ? "tm-tab lit" : "tm-tab", tab->label);
    // Pushed once per element written, so that label i belongs to the i-th element of the class
    // when the labels are fitted.
    tabs->push_back(tab->label);
  }
  write_detail(&out, st, s);
  for (std::size_t i = 0; i < L.buttons.size(); ++i) {
    const TouchMenuButton& b = L.buttons[i];
    const input::TouchMenuFooter* footer = at(V.footers, b.index);
    if (b.part != TouchMenuPart::footer || !footer) continue;
    // held_footer is compared with the footer's own index, unlike pressed, which counts in
    // layout.buttons. A footer can be lit and pressed at once.
    write_labelled(&out, st, s, i, b.index == st.held_footer ? "tm-footer lit" : "tm-footer", footer->label);
    footers->push_back(footer->label);
  }
  return out;
}

}  // namespace

// The document is hidden explicitly so that it agrees with shown, since update only acts when the
// two states differ.
bool TouchMenuDocument::load(Rml::Context* context) {
  document = context ? context->LoadDocumentFromMemory(kSource, ui_resource_path("touch_menu.rml")) : nullptr;
  root = document ? document->GetElementById("tm-root") : nullptr;
  if (!document || !root) return false;
  document->Hide();
  shown = false;
  return true;
}

// Only forgets the pointers, as the context owns its documents. After this update returns at once,
// and the cleared text makes a later load write its tree anew.
void TouchMenuDocument::shutdown() {
  document = nullptr;
  root = nullptr;
  rml.clear();
  shown = false;
}

bool TouchMenuDocument::wanted() { return input::touch_menu_state().visible; }

void TouchMenuDocument::update() {
  if (!document || !root) return;
  const TouchMenuState st = input::touch_menu_state();
  const Rml::Vector2i dims = document->GetContext()->GetDimensions();
  const auto cw = static_cast<float>(dims.x), ch = static_cast<float>(dims.y);
  // Losing permission hides the menu even while its state is still visible. Clearing the text
  // forces a fresh tree when permission returns.
  if (!permitted) {
    if (shown) {
      shown = false;
      document->Hide();
      rml.clear();
    }
    return;
  }
  // The viewport sizes are divisors below, so zero must be ruled out here; a context without area
  // counts as hidden too.
  const bool visible = st.visible && st.viewport.width > 0 && st.viewport.height > 0 && cw > 0 && ch > 0;
  if (visible != shown) {
    shown = visible;
    if (!visible) {
      // Cleared, so the next showing rebuilds the tree.
      document->Hide();
      rml.clear();
      return;
    }
    // Shown without modality or focus, so that other documents in the context keep theirs.
    document->Show(Rml::ModalFlag::None, Rml::FocusFlag::None);
  }
  if (!visible) return;
  const Scale s{cw / st.viewport.width, ch / st.viewport.height};
  char size[48];
  // The text follows the vertical scale only: unit 1.5 with y scale 2 gives 1.5 * 26 * 2 =
  // "78.00px".
  std::snprintf(size, sizeof size, "%.2fpx", st.layout.unit * 26 * s.y);
  root->SetProperty("font-size", size);
  std::vector<std::string> tabs, footers;
  std::string next = fragment(st, s, &tabs, &footers);
  if (next == rml) return;  // the tree and its fitted labels stay
  // Replacing the tree discards the sizes set on the old label spans, so both rows of labels are
  // fitted again right after it.
  root->SetInnerRML(next);
  fit_button_labels(document, "tm-tab", tabs);
  fit_button_labels(document, "tm-footer", footers);
  rml = std::move(next);
}

void fit_button_labels(Rml::ElementDocument* document, const std::string& class_name,
                       const std::vector<std::string>& labels) {
  std::vector<Rml::Element*> buttons;
  document->GetElementsByClassName(buttons, class_name);
  if (buttons.empty()) return;
  // The elements were only just created; their boxes and computed font sizes exist only after this
  // update of the layout.
  document->UpdateDocument();
  float k = 1;
  std::vector<Rml::Element*> spans;
  for (std::size_t i = 0; i < buttons.size() && i < labels.size(); ++i) {
    Rml::Element* span = buttons[i]->GetFirstChild();
    if (!span) continue;
    std::string upper = labels[i];
    // Works byte by byte, and the cast is needed because toupper is undefined for negative char
    // values.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const auto width = static_cast<float>(Rml::ElementUtilities::GetStringWidth(span, upper));
    const float room = buttons[i]->GetBox().GetSize(Rml::BoxArea::Content).x;
    // The tightest label decides: 120 wide in a room of 90 gives 0.75, and a later 100 in 90 (0.9)
    // leaves it there.
    if (width > 0 && width > room) k = std::min(k, room / width);
    // Labels that fit are collected as well, since the common factor applies to them too.
    spans.push_back(span);
  }
  // Nothing overflowed, so the labels keep the size they inherit.
  if (k >= 1) return;
  // One factor for the whole row of buttons, so they keep one text size.
  for (Rml::Element* span : spans) {
    char size[48];
    std::snprintf(size, sizeof size, "%.2fpx", span->GetComputedValues().font_size() * k);
    span->SetProperty("font-size", size);
  }
}

}  // namespace tarn::ui
