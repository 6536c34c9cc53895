// Layout in floats: blocks stacked without margin collapse, lines of
// words wrapped at spaces, single-line flex, absolute boxes on the nearest
// positioned ancestor, shrink-to-fit where no width is given. Only a
// layout root (an absolute box or the document) that was marked lays out
// again, with everything inside it.
#include <algorithm>
#include <cmath>

#include "internal.hpp"

namespace Rml::detail {

namespace {

// Indexes into Box's margin, padding and border arrays, in the order in which edges fills them.
enum Side { kTop = 0, kRight = 1, kBottom = 2, kLeft = 3 };

// Stamps cached intrinsic widths. layout_document raises it before any layout, so a new node's
// stamp of 0 does not match the first pass.
std::uint32_t g_pass = 0;

// Any keyword in a length property counts as auto, which for max-width and max-height means no
// limit.
bool is_auto(const Node& n, Prop p) { return n.style[p].unit == Unit::keyword; }

bool is_block_level(const Node& n) {
  std::uint8_t d = n.style.kw(Prop::display);
  return !n.is_text() && (d == kw::block || d == kw::flex);
}

// Working state of one layout_document call. visit finds the marked roots, and layout_box sizes a
// box and hands its children to layout_flow or layout_flex, which use layout_inline for text. For
// a box with edges of its own, edges must run before layout_box or the width helpers, since they
// read the padding, border and margin it stores.
struct Layout {
  Context::Impl& c;
  float dp;

  float len(const Node& n, Prop p, float base) const {
    return resolve_length(n.style[p], base, n.style.font_px, dp);
  }

  // Percentages on all four sides, top and bottom included, resolve against the containing width.
  // Padding and border cannot go below 0, but margins may be negative. Text gets no edges at all,
  // and an inline box other than an image keeps only its margins.
  void edges(Node& n, float cb_width) {
    Box& b = n.box;
    static constexpr Prop kMargin[4] = {Prop::margin_top, Prop::margin_right, Prop::margin_bottom, Prop::margin_left};
    static constexpr Prop kPadding[4] = {Prop::padding_top, Prop::padding_right, Prop::padding_bottom,
                                         Prop::padding_left};
    bool inline_box = !n.is_text() && n.style.kw(Prop::display) == kw::inline_ && n.tag != "img";
    float border = n.is_text() || inline_box ? 0 : std::max(0.0f, len(n, Prop::border_width, 0));
    for (int i = 0; i < 4; ++i) {
      b.margin[i] = n.is_text() ? 0 : len(n, kMargin[i], cb_width);
      b.padding[i] = n.is_text() || inline_box ? 0 : std::max(0.0f, len(n, kPadding[i], cb_width));
      b.border[i] = border;
    }
  }

  float h_edges(const Node& n) const {
    return n.box.padding[kLeft] + n.box.padding[kRight] + n.box.border[kLeft] + n.box.border[kRight];
  }
  float v_edges(const Node& n) const {
    return n.box.padding[kTop] + n.box.padding[kBottom] + n.box.border[kTop] + n.box.border[kBottom];
  }
  float h_margins(const Node& n) const { return n.box.margin[kLeft] + n.box.margin[kRight]; }
  float v_margins(const Node& n) const { return n.box.margin[kTop] + n.box.margin[kBottom]; }
  bool border_box(const Node& n) const { return n.style.kw(Prop::box_sizing) == kw::border_box; }

  // Content width from min-width and max-width.
  float clamp_width(const Node& n, float w, float cb_w) const {
    // With border-box sizing the limits include padding and border: a max-width of 100 with 10 px
    // of padding on each side leaves 80 px of content.
    float adjust = border_box(n) ? h_edges(n) : 0;
    if (!is_auto(n, Prop::max_width)) w = std::min(w, len(n, Prop::max_width, cb_w) - adjust);
    // Applied after the maximum, so min-width wins when the two conflict.
    w = std::max(w, len(n, Prop::min_width, cb_w) - adjust);
    return std::max(w, 0.0f);
  }
  float clamp_height(const Node& n, float h, float cb_h) const {
    float adjust = border_box(n) ? v_edges(n) : 0;
    if (!is_auto(n, Prop::max_height)) h = std::min(h, len(n, Prop::max_height, cb_h) - adjust);
    h = std::max(h, len(n, Prop::min_height, cb_h) - adjust);
    return std::max(h, 0.0f);
  }

  // Gives the content width, already clamped, or nothing when the width is auto and the caller
  // must fill or shrink to fit.
  std::optional<float> specified_width(Node& n, float cb_w) {
    // An image is drawn at any size, so it loads whether or not it sizes its box.
    if (n.tag == "img") load_image(n.self);
    if (is_auto(n, Prop::width)) {
      if (n.tag != "img") return std::nullopt;
      // An image without a width takes its texture's own width in dp: 64 texels at a ratio of 1.5
      // become 96 px.
      return clamp_width(n, n.texture_size.x * dp, cb_w);
    }
    float w = len(n, Prop::width, cb_w) - (border_box(n) ? h_edges(n) : 0);
    return clamp_width(n, w, cb_w);
  }
  std::optional<float> specified_height(const Node& n, std::optional<float> cb_h) const {
    if (is_auto(n, Prop::height)) return std::nullopt;
    // A percentage of an unknown height acts as auto, so the content decides.
    if (n.style[Prop::height].unit == Unit::percent && !cb_h) return std::nullopt;
    float h = len(n, Prop::height, cb_h.value_or(0)) - (border_box(n) ? v_edges(n) : 0);
    return clamp_height(n, h, cb_h.value_or(0));
  }

  // ------------------------------------------------------------ text

  void measure_words(Node& t) {
    if (t.words_valid) return;
    t.words.clear();
    // Set before the font lookup, so a node without a font keeps an empty word list until
    // something invalidates it.
    t.words_valid = true;
    FontSize* font = font_of(t);
    if (!font) return;
    std::string source = t.text;
    if (t.style.kw(Prop::text_transform) == 1) {
      // Only ASCII letters change case. Bytes of multi-byte UTF-8 characters fall outside a to z
      // and pass through untouched.
      for (char& ch : source) {
        if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
      }
    }
    std::u32string text = decode_utf8(source);
    bool pre = t.style.kw(Prop::white_space) == kw::pre;
    float spacing = len(t, Prop::letter_spacing, 0);
    auto finish = [&](Word& w) {
      w.width = font_text_width(font, w.text, spacing);
      t.words.push_back(std::move(w));
    };
    Word w;
    bool space = false;
    for (char32_t ch : text) {
      bool blank = ch == U' ' || ch == U'\t' || ch == U'\n' || ch == U'\r' || ch == U'\f';
      // Preformatted text makes one Word of each source line, blanks included. A tab becomes a
      // single space and a carriage return is dropped.
      if (pre) {
        if (ch == U'\n') {
          finish(w);
          w = Word{};
          w.line_break_before = true;
        } else if (ch != U'\r') {
          w.text += ch == U'\t' ? U' ' : ch;
        }
        continue;
      }
      // Elsewhere a stretch of blanks only ends the current word and marks the next one: "a   b"
      // gives "a" and "b", with space_before set on "b". Blanks at the end leave no word behind.
      if (blank) {
        if (!w.text.empty()) {
          finish(w);
          w = Word{};
        }
        space = true;
        continue;
      }
      if (w.text.empty()) w.space_before = space;
      space = false;
      w.text += ch;
    }
    // A final newline in preformatted text still yields an empty Word, which keeps the blank last
    // line.
    if (!w.text.empty() || (pre && w.line_break_before)) finish(w);
  }

  FontSize* font_of(const Node& n) const {
    // The size is rounded to whole pixels for the font lookup, while em lengths go on using the
    // unrounded font_px.
    return font_for(n.style[Prop::font_family].atom, int(n.style[Prop::font_weight].number), int(std::lround(n.style.font_px)));
  }

  float space_width(const Node& t) {
    FontSize* font = font_of(t);
    return font ? font_glyph(font, U' ').advance + len(t, Prop::letter_spacing, 0) : 0;
  }

  // ------------------------------------------------------------ intrinsic widths

  // The border-box width of the content on one line (max-content).
  float max_content(Element* e) {
    Node& n = N(e);
    // Nested shrink-to-fit boxes ask for the same width repeatedly. The cached value holds for the
    // current pass only.
    if (n.intrinsic_pass == g_pass) return n.intrinsic_width;
    float w = max_content_uncached(e);
    n.intrinsic_pass = g_pass;
    n.intrinsic_width = w;
    return w;
  }

  float max_content_uncached(Element* e) {
    Node& n = N(e);
    if (!is_displayed(n)) return 0;
    if (n.is_text()) {
      measure_words(n);
      float line = 0, widest = 0, space = space_width(n);
      for (const Word& w : n.words) {
        if (w.line_break_before) {
          widest = std::max(widest, line);
          line = 0;
        }
        // A space counts only between words on the same line, as in layout_inline, where a line
        // does not start with a space.
        line += (w.space_before && line > 0 ? space : 0) + w.width;
      }
      return std::max(widest, line);
    }
    // No containing width is known here, so percentages resolve against 0, and the test below
    // ignores a percentage width.
    edges(n, 0);
    float edge = h_edges(n);
    if (n.style[Prop::width].unit != Unit::percent) {
      if (auto w = specified_width(n, 0)) return *w + edge;
    }
    float inner = 0;
    if (n.style.kw(Prop::display) == kw::flex) {
      bool row = n.style.kw(Prop::flex_direction) == kw::row;
      for (auto& child : n.children) {
        Node& cn = N(child.get());
        if (!is_displayed(cn) || is_absolute(cn)) continue;
        float cw = max_content(child.get()) + h_margins(cn);
        // Items of a row stand side by side and add up; those of a column stack, so the widest
        // decides.
        inner = row ? inner + cw : std::max(inner, cw);
      }
    } else {
      // Sums neighbouring inline children until a block interrupts them. Inline widths of 40 and
      // 30 followed by a block of 60 give 70, not 130.
      float run = 0;
      for (auto& child : n.children) {
        Node& cn = N(child.get());
        if (!is_displayed(cn) || is_absolute(cn)) continue;
        float cw = max_content(child.get()) + h_margins(cn);
        if (is_block_level(cn)) {
          inner = std::max({inner, run, cw});
          run = 0;
        } else {
          // Each text's own width leaves out its leading space, so it is added here when something
          // precedes it on the line.
          if (cn.is_text() && !cn.words.empty() && cn.words.front().space_before && run > 0) run += space_width(cn);
          run += cw;
        }
      }
      inner = std::max(inner, run);
    }
    return clamp_width(n, inner, 0) + edge;
  }

  // ------------------------------------------------------------ images

  void load_image(Element* e) {
    Node& n = N(e);
    std::string src = e->GetAttribute("src");
    std::string joined = src;
    if (SystemInterface* s = GetSystemInterface(); s && n.document) {
      s->JoinPath(joined, document_data(n.document).source_url, src);
    }
    // specified_width calls this on each layout, so an unchanged source must return early. The
    // source is recorded whatever the loading gives, so one that yields no texture is not
    // requested again until it changes.
    if (joined == n.texture_source) return;
    if (n.texture) texture_release(n.texture);
    n.texture = 0;
    n.texture_size = {};
    n.texture_source = joined;
    // An empty src leaves the image without a texture and with a natural size of 0.
    if (!src.empty()) n.texture = texture_acquire(joined, &n.texture_size);
    n.paint_dirty = true;
  }

  // ------------------------------------------------------------ inline content

  struct Item {
    Element* owner;     // the text node or the atomic box
    // Points into the text node's words, so those must not be measured anew while items are in
    // use.
    const Word* word;   // null for an atomic box
    // ascent and descent are the space needed above and below the baseline, half the extra line
    // height included.
    float width, ascent, descent;
    bool space_before, break_before, wraps;
    float space;
  };

  struct Line {
    // Points into the items vector, which therefore has to be complete before the first line is
    // built.
    std::vector<std::pair<Item*, float>> placed;  // item and x
    float width = 0, ascent = 0, descent = 0;
  };

  // Turns a nested inline subtree into a flat list of words and atomic boxes. Inline elements add
  // no item of their own; settle_inline later gives them the bounds of their content.
  void flatten(Element* e, std::vector<Item>& items, float avail) {
    Node& n = N(e);
    if (!is_displayed(n)) return;
    if (n.is_text()) {
      measure_words(n);
      FontSize* font = font_of(n);
      FontMetrics m = font_metrics(font);
      // Splits the spare line height evenly above and below. A line height of 24 with ascent 15
      // and descent 5 leaves 2 on each side, so the word takes 17 above the baseline and 7 below.
      float leading = (m.line_height - (m.ascent + m.descent)) / 2;
      float space = space_width(n);
      bool wraps = n.style.kw(Prop::white_space) == kw::normal;
      for (const Word& w : n.words) {
        items.push_back({e, &w, w.width, m.ascent + leading, m.descent + leading, w.space_before, w.line_break_before,
                         wraps, space});
      }
      return;
    }
    if (n.tag != "img" && n.style.kw(Prop::display) == kw::inline_) {
      for (auto& child : n.children) {
        if (!is_absolute(N(child.get()))) flatten(child.get(), items, avail);
      }
      return;
    }
    // An atomic box on the line: an image, or a block inside an inline.
    edges(n, avail);
    layout_box(e, fit_width(e, avail), std::nullopt, std::nullopt);
    Vector2f size = n.box.GetSize(BoxArea::Margin);
    // The whole margin box counts as ascent, so its bottom margin edge rests on the baseline.
    items.push_back({e, nullptr, size.x, size.y, 0, false, false, true, 0});
  }

  float image_height(Node& n, float width) {
    // With an auto width the height is the texture's own in dp. Otherwise it keeps the
    // proportions: a 200 by 100 texture drawn 50 wide is 25 high. Without a texture it is 0.
    if (n.texture_size.x > 0 && is_auto(n, Prop::width)) return n.texture_size.y * dp;
    return n.texture_size.x > 0 ? width * n.texture_size.y / n.texture_size.x : 0;
  }

  // Lays out a run of inline-level children of `container` from (x0, y0)
  // in its border-box coordinates; returns the height of the lines and
  // stores the widest line in *used_width.
  float layout_inline(Element* container, const std::vector<Element*>& run, float x0, float y0, float width,
                      float* used_width) {
    std::vector<Item> items;
    for (Element* e : run) flatten(e, items, width);
    std::vector<Line> lines(1);
    for (Item& item : items) {
      Line* line = &lines.back();
      // The space before a word is dropped when the word opens a line.
      float space = item.space_before && !line->placed.empty() ? item.space : 0;
      // The first item of a line is not wrapped, so a word wider than the container overflows
      // instead of leaving an empty line. The 0.01 absorbs float rounding, since shrink-to-fit
      // widths come from these same sums. With a width of 100, a line at 70, a space of 5 and a
      // word of 30, the total of 105 breaks.
      bool breaks = item.break_before ||
                    (item.wraps && !line->placed.empty() && line->width + space + item.width > width + 0.01f);
      if (breaks) {
        lines.emplace_back();
        line = &lines.back();
        space = 0;
      }
      line->placed.emplace_back(&item, line->width + space);
      line->width += space + item.width;
      line->ascent = std::max(line->ascent, item.ascent);
      line->descent = std::max(line->descent, item.descent);
    }
    std::uint8_t align = N(container).style.kw(Prop::text_align);
    float y = y0, widest = 0;
    // Fragments of every text node in the run, rebuilt from the lines.
    std::vector<std::pair<Element*, std::vector<Fragment>>> texts;
    auto fragments_of = [&](Element* t) -> std::vector<Fragment>& {
      for (auto& [e, f] : texts) {
        if (e == t) return f;
      }
      texts.emplace_back(t, std::vector<Fragment>{});
      return texts.back().second;
    };
    for (Line& line : lines) {
      if (line.placed.empty()) continue;
      // Goes negative when a line is wider than the container, so a centred line then sticks out
      // equally on both sides.
      float shift = align == kw::center ? (width - line.width) / 2 : align == kw::right ? width - line.width : 0;
      float baseline = y + line.ascent;
      Element* last_text = nullptr;
      for (auto& [item, x] : line.placed) {
        float left = x0 + shift + x;
        if (!item->word) {
          Node& an = N(item->owner);
          // The item's position is that of its margin box, while offset names the border-box
          // corner, so the margins are added.
          an.offset = {left + an.box.margin[kLeft], baseline - item->ascent + an.box.margin[kTop]};
          an.offset_parent = container;
          last_text = nullptr;
          continue;
        }
        std::vector<Fragment>& frags = fragments_of(item->owner);
        // Neighbouring words of one text node on one line join into a single fragment. A new line,
        // an atomic box or a word from another node starts a new one.
        if (last_text == item->owner && !frags.empty()) {
          Fragment& f = frags.back();
          if (item->space_before) f.text += U' ';
          f.text += item->word->text;
          // Measured from the fragment's start to the end of the new word, which takes in the
          // space between: a fragment at 10 joined by a 30 px word at 50 becomes 70 wide.
          f.width = left + item->width - f.x;
        } else {
          frags.push_back({item->word->text, left, baseline, item->width});
        }
        last_text = item->owner;
      }
      widest = std::max(widest, line.width);
      y += line.ascent + line.descent;
    }
    // Runs after all lines are placed, because the bounds of an inline box depend on the final
    // positions of its content.
    for (Element* e : run) settle_inline(e, container, texts);
    *used_width = widest;
    return y - y0;
  }

  // Gives text nodes their fragments and inline boxes the union of theirs.
  bool settle_inline(Element* e, Element* container, std::vector<std::pair<Element*, std::vector<Fragment>>>& texts,
                     Rectanglef* bounds = nullptr) {
    Node& n = N(e);
    if (!is_displayed(n)) return false;
    if (n.is_text()) {
      std::vector<Fragment> mine;
      for (auto& [t, f] : texts) {
        if (t == e) mine = std::move(f);
      }
      n.fragments = std::move(mine);
      // Fragments are already in the container's coordinates, so the text node itself stays at
      // offset 0 with an empty box.
      n.offset = {0, 0};
      n.offset_parent = container;
      n.box = Box{};
      n.laid_out = true;
      if (bounds) {
        FontMetrics m = font_metrics(font_of(n));
        for (const Fragment& f : n.fragments) {
          Rectanglef r{{f.x, f.baseline - m.ascent}, {f.x + f.width, f.baseline + m.descent}};
          grow(bounds, r);
        }
      }
      return !n.fragments.empty();
    }
    // These were sized by flatten and positioned by the line loop, so only their bounds are passed
    // up.
    if (n.tag == "img" || n.style.kw(Prop::display) != kw::inline_) {
      if (bounds) {
        Vector2f s = n.box.GetSize(BoxArea::Border);
        grow(bounds, {n.offset, n.offset + s});
      }
      return true;
    }
    // Starts inside out, so the first grow replaces both corners.
    Rectanglef mine{{1e30f, 1e30f}, {-1e30f, -1e30f}};
    bool any = false;
    for (auto& child : n.children) {
      // The call stands left of the || so that it runs for each child; the other way round,
      // children after the first one with content would be skipped.
      if (!is_absolute(N(child.get()))) any = settle_inline(child.get(), container, texts, &mine) || any;
    }
    if (!any) mine = {{0, 0}, {0, 0}};
    n.offset = mine.p0;
    // Nested inline boxes are all relative to the block container, not to their inline parent.
    n.offset_parent = container;
    n.box.content = {mine.Width(), mine.Height()};
    n.laid_out = true;
    if (bounds && any) grow(bounds, mine);
    return any;
  }

  static void grow(Rectanglef* r, const Rectanglef& by) {
    r->p0 = {std::min(r->p0.x, by.p0.x), std::min(r->p0.y, by.p0.y)};
    r->p1 = {std::max(r->p1.x, by.p1.x), std::max(r->p1.y, by.p1.y)};
  }

  // ------------------------------------------------------------ boxes

  float fill_width(Element* e, float cb_w) {
    Node& n = N(e);
    if (auto w = specified_width(n, cb_w)) return *w;
    // An auto width takes what margins and edges leave: 200 available, with 10 px margins and 5 px
    // edges on each side, gives 170.
    return clamp_width(n, cb_w - h_margins(n) - h_edges(n), cb_w);
  }

  // Shrink-to-fit: the content's own width, at most what is available.
  float fit_width(Element* e, float available) {
    Node& n = N(e);
    if (auto w = specified_width(n, available)) return *w;
    float want = max_content(e) - h_edges(n);
    return clamp_width(n, std::min(want, available - h_margins(n) - h_edges(n)), available);
  }

  // Lays out e with the given content width; forced_h fixes the content
  // height (flex stretching, images), else the height property or the
  // content decides.
  void layout_box(Element* e, float content_w, std::optional<float> cb_h, std::optional<float> forced_h) {
    Node& n = N(e);
    n.box.content.x = std::max(0.0f, content_w);
    // A forced height comes ahead of the height property, so the size computed by flex or by
    // opposite insets holds.
    std::optional<float> definite = forced_h ? forced_h : specified_height(n, cb_h);
    if (!definite && n.tag == "img") definite = clamp_height(n, image_height(n, n.box.content.x), cb_h.value_or(0));
    // Children are laid out even when the height is already fixed, because their real extent feeds
    // scroll_height.
    float children_h = n.style.kw(Prop::display) == kw::flex ? layout_flex(e, n.box.content.x, definite)
                                                               : layout_flow(e, n.box.content.x, definite);
    float h = definite ? *definite : clamp_height(n, children_h, cb_h.value_or(0));
    n.box.content.y = h;
    // Includes the padding so that it compares directly with the padding box, as clamp_scroll
    // does.
    n.scroll_height = children_h + n.box.padding[kTop] + n.box.padding[kBottom];
    clamp_scroll(n);
    n.laid_out = true;
    // Absolute boxes come last because they resolve against this box's finished padding box. The
    // parentless document takes those with no positioned ancestor.
    if (is_positioned(n) || !n.parent) layout_absolutes(e);
  }

  float layout_flow(Element* e, float content_w, std::optional<float> content_h) {
    Node& n = N(e);
    float x0 = n.box.border[kLeft] + n.box.padding[kLeft];
    float top = n.box.border[kTop] + n.box.padding[kTop];
    float y = top;
    std::vector<Element*> run;
    // Inline children are gathered until a block or the end of the list, then laid out together so
    // that they share lines.
    auto flush = [&] {
      if (run.empty()) return;
      float used = 0;
      y += layout_inline(e, run, x0, y, content_w, &used);
      run.clear();
    };
    for (auto& child : n.children) {
      Element* ce = child.get();
      Node& cn = N(ce);
      if (!is_displayed(cn) || is_absolute(cn)) continue;
      if (!is_block_level(cn)) {
        run.push_back(ce);
        continue;
      }
      // Must precede the block's placement, since it moves y below the inline content that comes
      // before it.
      flush();
      edges(cn, content_w);
      layout_box(ce, fill_width(ce, content_w), content_h, std::nullopt);
      cn.offset = {x0 + cn.box.margin[kLeft], y + cn.box.margin[kTop]};
      cn.offset_parent = e;
      y += cn.box.GetSize(BoxArea::Margin).y;
    }
    flush();
    return y - top;
  }

  float layout_flex(Element* e, float content_w, std::optional<float> content_h) {
    Node& n = N(e);
    bool row = n.style.kw(Prop::flex_direction) == kw::row;
    float x0 = n.box.border[kLeft] + n.box.padding[kLeft];
    float y0 = n.box.border[kTop] + n.box.padding[kTop];
    struct FlexItem {
      Element* e;
      float main = 0, cross = 0;  // outer (margin box) sizes
      float base = 0;
    };
    std::vector<FlexItem> items;
    for (auto& child : n.children) {
      Node& cn = N(child.get());
      if (!is_displayed(cn) || is_absolute(cn)) continue;
      // Bare text is an item of its own, but text without words, such as the blanks between tags,
      // is left out so that it takes no part in the spacing.
      if (cn.is_text()) {
        measure_words(cn);
        if (cn.words.empty()) continue;
      }
      edges(cn, content_w);
      items.push_back({child.get()});
    }
    // For a column of unknown height there is no main size to share out, so items keep their base
    // size and justify-content has no effect.
    std::optional<float> main_avail = row ? std::optional(content_w) : content_h;
    // Base sizes.
    for (FlexItem& it : items) {
      Node& cn = N(it.e);
      if (row) {
        auto w = cn.is_text() ? std::nullopt : specified_width(cn, content_w);
        // Base sizes include margins. An item without a width starts at its one-line width,
        // limited to the container.
        it.base = (w ? *w + h_edges(cn) : std::min(max_content(it.e), content_w - h_margins(cn))) + h_margins(cn);
      } else {
        float w = item_cross_width(it.e, content_w);
        auto h = cn.is_text() ? std::nullopt : specified_height(cn, content_h);
        if (h) {
          it.base = *h + v_edges(cn) + v_margins(cn);
        } else {
          // The only way to learn a column item's height is to lay it out at its final width.
          // place_item lays it out again later at its main size.
          it.base = measure_item(it.e, w, std::nullopt).y + v_margins(cn);
        }
      }
      it.main = it.base;
    }
    float sum = 0;
    for (const FlexItem& it : items) sum += it.main;
    if (main_avail) {
      float free = *main_avail - sum;
      float grow = 0, shrink = 0;
      for (const FlexItem& it : items) {
        grow += N(it.e).is_text() ? 0 : N(it.e).style[Prop::flex_grow].number;
        // Shrinking is weighted by base size, so large items give up more. Text cannot grow and
        // shrinks with a factor of 1.
        shrink += (N(it.e).is_text() ? 1 : N(it.e).style[Prop::flex_shrink].number) * it.base;
      }
      for (FlexItem& it : items) {
        const Node& cn = N(it.e);
        // Free space is shared by factor: 60 px over factors 1 and 2 gives 20 and 40.
        if (free > 0 && grow > 0) it.main += free * (cn.is_text() ? 0 : cn.style[Prop::flex_grow].number) / grow;
        if (free < 0 && shrink > 0) {
          // With free at -40 and equal factors, bases of 100 and 300 lose 10 and 30.
          it.main += free * (cn.is_text() ? 1 : cn.style[Prop::flex_shrink].number) * it.base / shrink;
        }
        // An item keeps at least its margins, padding and border, so its content size does not
        // turn negative.
        float least = row ? h_margins(cn) + h_edges(cn) : v_margins(cn) + v_edges(cn);
        it.main = std::max(it.main, least);
      }
    }
    // Lay out at the main size; the cross size follows.
    std::optional<float> cross_avail = row ? content_h : std::optional(content_w);
    std::uint8_t align = n.style.kw(Prop::align_items);
    float cross_max = 0;
    for (FlexItem& it : items) {
      Node& cn = N(it.e);
      if (row) {
        float w = it.main - h_margins(cn) - h_edges(cn);
        std::optional<float> h;
        // Stretching applies only to items without a height of their own.
        if (align == kw::stretch && cross_avail && (cn.is_text() || is_auto(cn, Prop::height))) {
          h = std::max(0.0f, *cross_avail - v_margins(cn) - v_edges(cn));
        }
        it.cross = place_item(it.e, w, content_h, h).y + v_margins(cn);
      } else {
        float w = item_cross_width(it.e, content_w);
        float h = it.main - v_margins(cn) - v_edges(cn);
        it.cross = place_item(it.e, w, content_h, h).x + h_margins(cn);
      }
      cross_max = std::max(cross_max, it.cross);
    }
    float cross = cross_avail ? *cross_avail : cross_max;
    // In a row without a set height, the cross size is known only once each item has been laid
    // out. Shorter stretchable items are then laid out a second time at the tallest one's height.
    if (row && !cross_avail && align == kw::stretch) {
      for (FlexItem& it : items) {
        Node& cn = N(it.e);
        if (it.cross < cross && (cn.is_text() || is_auto(cn, Prop::height))) {
          float w = it.main - h_margins(cn) - h_edges(cn);
          place_item(it.e, w, content_h, std::max(0.0f, cross - v_margins(cn) - v_edges(cn)));
          it.cross = cross;
        }
      }
    }
    // Main-axis positions.
    float used = 0;
    for (const FlexItem& it : items) used += it.main;
    // Overflowing items leave 0 here, so they begin at the start edge whatever the justification.
    float leftover = main_avail ? std::max(0.0f, *main_avail - used) : 0;
    float start = 0, gap = 0;
    switch (n.style.kw(Prop::justify_content)) {
      case kw::end: start = leftover; break;
      case kw::middle: start = leftover / 2; break;
      // A single item has no gaps to widen and stays at the start.
      case kw::space_between: gap = items.size() > 1 ? leftover / float(items.size() - 1) : 0; break;
      case kw::space_around:
        // Each item gets half a gap on either side: 60 px over 3 items gives a gap of 20 and a
        // start of 10.
        gap = items.empty() ? 0 : leftover / float(items.size());
        start = gap / 2;
        break;
      default: break;
    }
    float at = start;
    for (FlexItem& it : items) {
      Node& cn = N(it.e);
      float slack = cross - it.cross;
      float c_off = align == kw::a_end ? slack : align == kw::a_center ? slack / 2 : 0;
      Vector2f pos = row ? Vector2f{x0 + at, y0 + c_off} : Vector2f{x0 + c_off, y0 + at};
      move_item(it.e, {pos.x + cn.box.margin[kLeft], pos.y + cn.box.margin[kTop]});
      at += it.main + gap;
    }
    // The result is the content height: the cross size for a row, the main size for a column.
    return row ? cross : (content_h ? *content_h : used);
  }

  // Column items take their width from align-items: stretch fills the container, other values
  // shrink to fit, and text uses its own width up to the container's.
  float item_cross_width(Element* e, float content_w) {
    Node& cn = N(e);
    if (cn.is_text()) return std::min(max_content(e), content_w);
    std::uint8_t align = N(cn.parent).style.kw(Prop::align_items);
    if (align == kw::stretch) return fill_width(e, content_w);
    return fit_width(e, content_w);
  }

  // Lays an item out at a content width (and height) and returns its
  // border-box size; text items get their lines at the origin.
  Vector2f place_item(Element* e, float w, std::optional<float> cb_h, std::optional<float> h) {
    Node& cn = N(e);
    if (cn.is_text()) {
      float used = 0;
      // Lines are built at the origin because the item's position is not known yet; move_item
      // shifts the fragments afterwards.
      float height = layout_inline(cn.parent, {e}, 0, 0, w, &used);
      cn.box.content = {w, h ? *h : height};
      return cn.box.content;
    }
    layout_box(e, w, cb_h, h);
    return cn.box.GetSize(BoxArea::Border);
  }

  // Measuring writes the item's real boxes and fragments, so a later place_item has to follow.
  Vector2f measure_item(Element* e, float w, std::optional<float> h) { return place_item(e, w, std::nullopt, h); }

  // Boxes get an offset, whereas a text item stays at offset 0 and has its fragments moved
  // instead. It must run once per placing, since the shift adds to the current coordinates.
  void move_item(Element* e, Vector2f pos) {
    Node& cn = N(e);
    if (!cn.is_text()) {
      cn.offset = pos;
      cn.offset_parent = cn.parent;
      return;
    }
    float dy = 0;
    if (!cn.fragments.empty()) {
      FontMetrics m = font_metrics(font_of(cn));
      float lines = 0;
      for (const Fragment& f : cn.fragments) lines = std::max(lines, f.baseline + m.descent);
      // Lines ending at 20 in a height of 50 move down by 15. Lines taller than the item keep
      // their top.
      dy = (cn.box.content.y - lines) / 2;  // a stretched text item centres its lines
      if (dy < 0) dy = 0;
    }
    for (Fragment& f : cn.fragments) {
      f.x += pos.x;
      f.baseline += pos.y + dy;
    }
  }

  // ------------------------------------------------------------ absolute boxes

  void collect_absolutes(Element* e, std::vector<Element*>& out) {
    for (auto& child : N(e).children) {
      Node& cn = N(child.get());
      if (!is_displayed(cn)) continue;
      if (is_absolute(cn)) {
        out.push_back(child.get());
        continue;
      }
      // A positioned box is the containing block for whatever lies inside it, and its own
      // layout_box call handles those boxes.
      if (is_positioned(cn)) continue;
      collect_absolutes(child.get(), out);
    }
  }

  void layout_absolutes(Element* cb) {
    std::vector<Element*> boxes;
    collect_absolutes(cb, boxes);
    for (Element* a : boxes) layout_absolute(a, cb);
  }

  // Also called straight from visit for a marked box, so it computes everything from cb's present
  // size and needs cb laid out already.
  void layout_absolute(Element* a, Element* cb) {
    Node& an = N(a);
    const Node& cbn = N(cb);
    Vector2f p = cbn.box.GetSize(BoxArea::Padding);
    an.cb_size = p;
    edges(an, p.x);
    bool has_left = !is_auto(an, Prop::left), has_right = !is_auto(an, Prop::right);
    bool has_top = !is_auto(an, Prop::top), has_bottom = !is_auto(an, Prop::bottom);
    float left = has_left ? len(an, Prop::left, p.x) : 0, right = has_right ? len(an, Prop::right, p.x) : 0;
    float top = has_top ? len(an, Prop::top, p.y) : 0, bottom = has_bottom ? len(an, Prop::bottom, p.y) : 0;
    // An explicit width comes first, then the distance between left and right when both are set,
    // and otherwise the content's own width within what the insets leave.
    float w;
    if (auto sw = specified_width(an, p.x)) w = *sw;
    else if (has_left && has_right) w = clamp_width(an, p.x - left - right - h_margins(an) - h_edges(an), p.x);
    else w = fit_width(a, p.x - left - right);
    std::optional<float> h = specified_height(an, p.y);
    // Top and bottom together fix the height only when the height property does not.
    if (!h && has_top && has_bottom) h = clamp_height(an, p.y - top - bottom - v_margins(an) - v_edges(an), p.y);
    layout_box(a, w, p.y, h);
    Vector2f size = an.box.GetSize(BoxArea::Border);
    // Left wins when both sides are set. Right counts only alone: in a 400 px box, right 10 with a
    // 100 px item and no margins gives 290. With neither, the box sits at the padding corner.
    float x = has_left || !has_right ? left + an.box.margin[kLeft] : p.x - right - an.box.margin[kRight] - size.x;
    float y = has_top || !has_bottom ? top + an.box.margin[kTop] : p.y - bottom - an.box.margin[kBottom] - size.y;
    // Insets start at the padding edge but offset at the border corner, so the border is added.
    an.offset = {cbn.box.border[kLeft] + x, cbn.box.border[kTop] + y};
    an.offset_parent = cb;
  }

  void layout_root(ElementDocument* document) {
    Node& n = N(document);
    // The context's dimensions serve as the document's containing block, for percentages and for
    // its auto width.
    float vw = float(c.dimensions.x), vh = float(c.dimensions.y);
    edges(n, vw);
    layout_box(document, fill_width(document, vw), vh, std::nullopt);
    n.offset = {n.box.margin[kLeft], n.box.margin[kTop]};
    n.offset_parent = nullptr;
  }

  // A root's layout covers its whole subtree, so marks further down are settled as well and must
  // not trigger more work.
  void clear_marks(Element* e) {
    Node& n = N(e);
    n.layout_dirty = false;
    n.descendant_dirty = false;
    for (auto& child : n.children) clear_marks(child.get());
  }

  // Lays out the marked roots, outermost first.
  void visit(Element* e) {
    Node& n = N(e);
    if (n.layout_dirty) {
      // The walk starts at the document and descends through children, so a node without a parent
      // is the document and the cast holds.
      if (!n.parent) layout_root(static_cast<ElementDocument*>(e));
      else if (n.offset_parent && n.laid_out) layout_absolute(e, n.offset_parent);
      else {
        n.layout_dirty = false;
        mark_layout(n.parent);  // never laid out: its own root places it
        return;
      }
      clear_marks(e);
      // Layout writes only relative offsets; the absolute positions must be derived from them
      // again.
      place_subtree(e);
      return;
    }
    if (!n.descendant_dirty) return;
    // Cleared before the children are visited, because clearing it afterwards would wipe a mark
    // made during the visit.
    n.descendant_dirty = false;
    for (auto& child : n.children) visit(child.get());
  }
};

// Goes from parent to child because each position builds on its offset parent's. When called for a
// subtree, the positions above it must already be right. An offset of 100 in a box scrolled by 30
// lands at 70.
void place(Element* e) {
  Node& n = N(e);
  if (n.offset_parent) {
    const Node& op = N(n.offset_parent);
    n.absolute = op.absolute + n.offset - Vector2f{0, op.scroll_top};
  } else {
    n.absolute = n.offset;
  }
  for (auto& child : n.children) place(child.get());
}

}  // namespace

void place_subtree(Element* root) { place(root); }

std::optional<Rectanglef> clip_for_children(const Node& n, const std::optional<Rectanglef>& clip) {
  if (n.style.kw(Prop::overflow) == kw::visible) return clip;
  Vector2f p0 = n.absolute + n.box.GetPosition(BoxArea::Padding);
  Rectanglef mine{p0, p0 + n.box.GetSize(BoxArea::Padding)};
  if (clip) {
    // When the two areas do not meet, the result is inside out, and no point tests as inside it.
    mine.p0 = {std::max(mine.p0.x, clip->p0.x), std::max(mine.p0.y, clip->p0.y)};
    mine.p1 = {std::min(mine.p1.x, clip->p1.x), std::min(mine.p1.y, clip->p1.y)};
  }
  return mine;
}

void clamp_scroll(Node& n) {
  // The farthest scroll shows the end of the content: 500 of content in a 200 px padding box
  // allows 300. Content that fits allows 0 and resets the scroll.
  float most = std::max(0.0f, n.scroll_height - n.box.GetSize(BoxArea::Padding).y);
  n.scroll_top = std::clamp(n.scroll_top, 0.0f, most);
}

void layout_document(Context::Impl& c, ElementDocument* document) {
  Node& root = N(document);
  if (c.all_dirty) root.layout_dirty = true;
  // A new pass number makes all cached intrinsic widths stale, as styles or text may have changed.
  ++g_pass;
  Layout l{c, c.dp_ratio};
  // A root marked again while its ancestors lay out (an element that was
  // never placed) is taken on a second round.
  for (int round = 0; round < 2 && (root.layout_dirty || root.descendant_dirty); ++round) l.visit(document);
}

void scroll_into_view(Element* e) {
  // Each scrolling ancestor is adjusted from the inside out, since a nested scroller may itself be
  // out of view.
  for (Element* a = N(e).parent; a; a = N(a).parent) {
    Node& an = N(a);
    if (an.style.kw(Prop::overflow) != kw::scroll_auto) continue;
    const Node& en = N(e);
    // Measured from the visible top of the padding box. Absolute positions include scrolling, so a
    // negative value means the element lies above the view.
    float top = en.absolute.y - (an.absolute.y + an.box.border[kTop]);
    float bottom = top + en.box.GetSize(BoxArea::Border).y;
    float client = an.box.GetSize(BoxArea::Padding).y;
    float before = an.scroll_top;
    // Above the view, it scrolls back by the missing part. Below it, just far enough to show the
    // bottom, but not past the top: in a 200 px view, 250 to 290 scrolls 90, while 100 to 400
    // scrolls 100 instead of 200.
    if (top < 0) an.scroll_top += top;
    else if (bottom > client) an.scroll_top += std::min(bottom - client, top);
    clamp_scroll(an);
    // The next ancestor out reads e's absolute position, so it has to be refreshed before the loop
    // goes on.
    if (an.scroll_top != before) place_subtree(a);
  }
}

}  // namespace Rml::detail
