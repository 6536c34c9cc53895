// quire's internals, shared by its stages: parse (markup.cpp, sheet.cpp),
// style (style.cpp), layout (layout.cpp), text (font.cpp), paint
// (paint.cpp) and input (input.cpp), around the tree (element.cpp) and the
// context (context.cpp).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "properties.hpp"
#include "quire/rml.hpp"

namespace Rml::detail {

// ---------------------------------------------------------------- values

enum class Unit : std::uint8_t { none, px, dp, percent, em, keyword };

struct Value {
  Unit unit = Unit::none;  // lengths and numbers; keyword for keywords
  std::uint8_t keyword = 0;
  float number = 0;
  std::uint32_t colour = 0;  // straight alpha, 0xAABBGGRR
  std::uint32_t atom = 0;    // interned text (font-family)
  bool operator==(const Value&) const = default;
};

// Interned text: the same string always gives the same atom; 0 is "".
std::uint32_t intern(std::string_view text);
const std::string& atom_text(std::uint32_t atom);

struct Declaration {
  Prop prop;
  Value value;
};

// Parses one declaration (shorthands expand); false leaves `out` as it was
// and logs the unknown name or value once.
bool parse_declaration(std::string_view name, std::string_view value, std::vector<Declaration>& out);
// "a: b; c: d" as in a style attribute.
void parse_declarations(std::string_view text, std::vector<Declaration>& out);
Value initial_value(Prop p);

// Logs a line once per process (per Initialise) for the same key.
void log_once(Log::Type type, const std::string& key, const char* format, ...) __attribute__((format(printf, 3, 4)));
void log_once_reset();

// ---------------------------------------------------------------- sheets

struct Compound {
  std::string tag, id;  // empty: any
  std::vector<std::string> classes, pseudo;
};

struct Selector {
  std::vector<Compound> parts;  // leftmost first; descendant combinators between
  std::uint32_t specificity = 0;
};

struct MediaCondition {
  bool height = false;  // max-height, else max-width
  Value limit;
};

struct Rule {
  Selector selector;
  std::vector<Declaration> declarations;
  int media = -1;  // index into the sheet's media blocks; -1: always
  std::uint32_t order = 0;
};

struct StyleSheet {
  std::vector<Rule> rules;
  std::vector<std::vector<MediaCondition>> media;  // conditions of each block, all must hold
};

void parse_sheet(std::string_view text, const std::string& source, StyleSheet& sheet);

struct DocumentData {
  std::vector<StyleSheet> sheets;
  std::string title, source_url;
  bool shown = false;
  std::vector<std::uint8_t> media_state;  // last evaluation of every media block
};

// ---------------------------------------------------------------- style

struct Style {
  std::array<Value, kPropCount> values{};
  float font_px = 16;
  const Value& operator[](Prop p) const { return values[static_cast<int>(p)]; }
  Value& operator[](Prop p) { return values[static_cast<int>(p)]; }
  std::uint8_t kw(Prop p) const { return (*this)[p].keyword; }
};

// ---------------------------------------------------------------- text

struct FontSize;  // one face at one pixel size, with its atlas

struct Glyph {
  FontSize* from = nullptr;  // the face that has it (a fallback for a missing one)
  float advance = 0;
  int left = 0, top = 0, width = 0, height = 0;  // bitmap placement
  int atlas_x = 0, atlas_y = 0;
  unsigned index = 0;  // in its face, for kerning
};

struct Atlas {
  int width = 256, height = 256;
  std::vector<byte> rgba;
  int shelf_x = 1, shelf_y = 1, shelf_h = 0;
  TextureHandle texture = 0;
  bool dirty = true;
  std::uint32_t generation = 1;  // grows when the size changes
};

struct FontMetrics {
  float ascent = 0, descent = 0, line_height = 0;
};

// The font for a family, weight and pixel size; null when no face serves.
FontSize* font_for(std::uint32_t family, int weight, int pixel_size, bool report = true);
FontMetrics font_metrics(FontSize* font);
const Glyph& font_glyph(FontSize* font, char32_t code);
float font_kerning(FontSize* font, const Glyph& previous, const Glyph& next);
Atlas& font_atlas(FontSize* font);
// Advances, kerning and letter spacing of a run, in whole pixels.
float font_text_width(FontSize* font, const std::u32string& text, float spacing);
// Uploads atlases that gained glyphs; inside Render only.
void fonts_upload(RenderInterface* render);
void fonts_shutdown(RenderInterface* render);

// UTF-8 to code points; a broken sequence is U+FFFD.
std::u32string decode_utf8(std::string_view text);

// ---------------------------------------------------------------- tree

// One placed run of text on a line, in the text node's own coordinates.
struct Fragment {
  std::u32string text;
  float x = 0, baseline = 0, width = 0;
  bool operator==(const Fragment&) const = default;
};

struct Word {
  std::u32string text;
  float width = 0;
  bool space_before = false;
  bool line_break_before = false;  // white-space: pre
};

struct Listener {
  std::string type;
  EventListener* listener;
};

struct TextGeometry {
  Atlas* atlas = nullptr;
  std::uint32_t generation = 0;
  CompiledGeometryHandle handle = 0;
};

struct Node {
  explicit Node(Element* self_, std::string tag_) : self(self_), tag(std::move(tag_)) {}
  static std::unique_ptr<Element> make(const std::string& tag);
  bool is_text() const { return tag == "#text"; }

  Element* self;
  std::string tag, id;
  std::vector<std::pair<std::string, std::string>> attributes;
  std::vector<std::string> classes, pseudo;
  std::vector<Declaration> inline_style;
  std::string text;  // #text only, as written (entities decoded)

  Element* parent = nullptr;
  std::vector<std::unique_ptr<Element>> children;
  ElementDocument* document = nullptr;
  Context* context = nullptr;
  std::vector<Listener> listeners;

  // style
  Style style;
  ComputedValues computed;
  bool styled = false;
  bool style_dirty = true;       // restyle this subtree
  bool descendant_dirty = true;  // some descendant needs style or layout work
  bool layout_dirty = true;      // this layout root must lay out again

  // layout
  Box box;
  Element* offset_parent = nullptr;
  Vector2f offset;    // border-box corner relative to offset_parent's
  Vector2f absolute;  // border-box corner in context pixels, scroll included
  Vector2f cb_size;   // an absolute box's containing padding box
  float scroll_top = 0, scroll_height = 0;
  std::vector<Word> words;  // #text: measured words, redone when style or text change
  bool words_valid = false;
  std::vector<Fragment> fragments;  // #text: placed runs
  bool laid_out = false;            // false while display none up the chain
  std::uint32_t intrinsic_pass = 0;
  float intrinsic_width = 0;

  // image (img)
  TextureHandle texture = 0;
  Vector2i texture_size;
  std::string texture_source;

  // paint
  bool paint_dirty = true;
  CompiledGeometryHandle box_geometry = 0;
  CompiledGeometryHandle image_geometry = 0;
  std::vector<TextGeometry> text_geometry;
  std::vector<Fragment> compiled_fragments;  // what text_geometry shows
  Vector2f painted_size;

  std::unique_ptr<DocumentData> document_info;  // documents only
};
DocumentData& document_data(ElementDocument* document);

inline Node& N(Element* e) { return e->node(); }
inline const Node& N(const Element* e) { return e->node(); }

bool is_positioned(const Node& n);
bool is_absolute(const Node& n);
bool is_displayed(const Node& n);

// Marks for the next Update.
void mark_style(Element* e);
void mark_layout(Element* e);
void mark_ancestors(Element* e);

// Called for every element of a subtree that leaves the tree.
void on_detach_subtree(Element* root);
// Frees geometry and textures of a subtree (on destruction).
void release_paint(Node& n);

// Parse markup into children of `parent`; `document` receives head items.
struct DocumentHead {
  std::string title;
  std::vector<std::string> sheet_links;
  std::vector<std::string> sheet_texts;
  bool has_body = false;
};
// `into` gets the body's attributes and children when `document` is set,
// else the fragment's nodes.
void parse_markup(std::string_view rml, Element* into, DocumentHead* document);

// ---------------------------------------------------------------- context


}  // namespace Rml::detail

namespace Rml {
struct Context::Impl {
  std::string name;
  Vector2i dimensions;
  float dp_ratio = 1;
  RenderInterface* render = nullptr;
  std::vector<std::unique_ptr<ElementDocument>> documents;
  std::vector<std::unique_ptr<Element>> graveyard;  // removed during a dispatch
  int dispatch_depth = 0;
  bool all_dirty = true;  // dimensions or density changed

  // input
  std::vector<Element*> hover_chain;  // innermost first
  Element* focus = nullptr;
  Element* active = nullptr;  // under the button when it went down
  Vector2i mouse;
  bool touch_down = false;
  TouchId touch_id = 0;
  Vector2f touch_start, touch_last;
  Element* touch_scroller = nullptr;
  bool touch_scrolling = false;

  // render
  std::optional<Rectanglei> scissor;  // as last set on the interface
  bool scissor_known = false;
};
}  // namespace Rml

namespace Rml::detail {

// Stages run by Context::Update and Render.
void style_document(Context::Impl& c, ElementDocument* document);
void style_forget_document(DocumentData* d);
void layout_document(Context::Impl& c, ElementDocument* document);
void place_subtree(Element* root);
void paint_document(Context::Impl& c, ElementDocument* document);
float resolve_length(const Value& v, float percent_base, float font_px, float dp);
// The clip for an element's children: its padding box within `clip` when
// it clips its overflow, else `clip`.
std::optional<Rectanglef> clip_for_children(const Node& n, const std::optional<Rectanglef>& clip);

// Input helpers the tree needs.
void forget_in_context(Context::Impl& c, Element* root);  // subtree left the tree
void dispatch(Context::Impl* c, Element* target, const std::string& type,
              const std::map<String, Event::Parameter>& parameters, bool* stopped);
bool has_own_listener(const Node& n, std::string_view type);
void scroll_into_view(Element* e);
void clamp_scroll(Node& n);

// Texture cache shared by img elements: loaded once per source while used.
TextureHandle texture_acquire(const std::string& source, Vector2i* size);
void texture_release(TextureHandle texture);

// The context an element belongs to, if any.
inline Context::Impl* context_of(const Node& n) { return n.context ? &n.context->impl() : nullptr; }
RenderInterface* render_of(const Node& n);

}  // namespace Rml::detail
