// The properties quire knows, once: name, value kind, inheritance, what a
// change invalidates, initial value and keywords. Everything else (parsing,
// cascade, change detection) is driven from this table.
#pragma once

#include <cstdint>
#include <string_view>

namespace Rml::detail {

// The enumerator names are part of the table's contract: QUIRE_PROP_INFO pastes a row's third
// column after Kind::, so a kind that is misspelt or missing here stops the build.
enum class Kind : std::uint8_t {
  keyword,  // one of the row's keywords
  length,   // px, dp, %, em; the row's keywords (auto, none) allowed
  colour,   // #rrggbb or rgba(r, g, b, N%)
  number,   // a plain number
  weight,   // normal, bold or 100..900
  family,   // a family name
};

// What a change of the computed value invalidates.
enum class Effect : std::uint8_t { layout, paint };

// X(id, name, kind, inherited, effect, initial, keywords)
#define QUIRE_PROPERTIES(X)                                                                     \
  X(display, "display", keyword, false, layout, "inline", "inline|block|flex|none")             \
  X(position, "position", keyword, false, layout, "static", "static|relative|absolute")         \
  X(left, "left", length, false, layout, "auto", "auto")                                        \
  X(top, "top", length, false, layout, "auto", "auto")                                          \
  X(right, "right", length, false, layout, "auto", "auto")                                      \
  X(bottom, "bottom", length, false, layout, "auto", "auto")                                    \
  X(width, "width", length, false, layout, "auto", "auto")                                      \
  X(height, "height", length, false, layout, "auto", "auto")                                    \
  X(min_width, "min-width", length, false, layout, "0px", "")                                   \
  X(min_height, "min-height", length, false, layout, "0px", "")                                 \
  X(max_width, "max-width", length, false, layout, "none", "none")                              \
  X(max_height, "max-height", length, false, layout, "none", "none")                            \
  X(margin_top, "margin-top", length, false, layout, "0px", "")                                 \
  X(margin_right, "margin-right", length, false, layout, "0px", "")                             \
  X(margin_bottom, "margin-bottom", length, false, layout, "0px", "")                           \
  X(margin_left, "margin-left", length, false, layout, "0px", "")                               \
  X(padding_top, "padding-top", length, false, layout, "0px", "")                               \
  X(padding_right, "padding-right", length, false, layout, "0px", "")                           \
  X(padding_bottom, "padding-bottom", length, false, layout, "0px", "")                         \
  X(padding_left, "padding-left", length, false, layout, "0px", "")                             \
  X(border_width, "border-width", length, false, layout, "0px", "")                             \
  X(border_color, "border-color", colour, false, paint, "#000000", "")                          \
  X(border_radius, "border-radius", length, false, paint, "0px", "")                            \
  X(box_sizing, "box-sizing", keyword, false, layout, "content-box", "content-box|border-box")  \
  X(background_color, "background-color", colour, false, paint, "rgba(0, 0, 0, 0%)", "")        \
  X(color, "color", colour, true, paint, "#ffffff", "")                                         \
  X(font_family, "font-family", family, true, layout, "", "")                                   \
  X(font_size, "font-size", length, true, layout, "16px", "")                                   \
  X(font_weight, "font-weight", weight, true, layout, "normal", "")                             \
  X(text_align, "text-align", keyword, true, layout, "left", "left|center|right")               \
  X(text_transform, "text-transform", keyword, true, layout, "none", "none|uppercase")          \
  X(letter_spacing, "letter-spacing", length, true, layout, "0px", "normal")                    \
  X(white_space, "white-space", keyword, true, layout, "normal", "normal|nowrap|pre")           \
  X(flex_direction, "flex-direction", keyword, false, layout, "row", "row|column")              \
  X(justify_content, "justify-content", keyword, false, layout, "flex-start",                   \
    "flex-start|flex-end|center|space-between|space-around")                                    \
  X(align_items, "align-items", keyword, false, layout, "stretch", "stretch|flex-start|flex-end|center") \
  X(flex_grow, "flex-grow", number, false, layout, "0", "")                                     \
  X(flex_shrink, "flex-shrink", number, false, layout, "1", "")                                 \
  X(overflow, "overflow", keyword, false, layout, "visible", "visible|hidden|auto")             \
  X(visibility, "visibility", keyword, true, paint, "visible", "visible|hidden")                \
  X(pointer_events, "pointer-events", keyword, true, paint, "auto", "auto|none")                \
  X(tab_index, "tab-index", keyword, false, paint, "none", "none|auto")

// Enumerators follow row order, so a Prop is also an index: display is 0, position 1, left 2. The
// same number selects the row in kProperties and the slot in Style::values, which the cascade
// walks with a plain int. Reordering rows therefore moves all of these together. The byte-sized
// type leaves room for 256 rows.
enum class Prop : std::uint8_t {
// Takes the id and swallows the other columns. The ids use underscores because min-width could not
// be an enumerator.
#define QUIRE_PROP_ENUM(id, ...) id,
  QUIRE_PROPERTIES(QUIRE_PROP_ENUM)
#undef QUIRE_PROP_ENUM
};

// Each row expands to "+1", so the initialiser reads 0 +1 +1 and so on, giving 42 for the present
// table. Adding a row updates every loop and array bound that uses the count.
inline constexpr int kPropCount = 0
#define QUIRE_PROP_COUNT(...) +1
    QUIRE_PROPERTIES(QUIRE_PROP_COUNT)
#undef QUIRE_PROP_COUNT
    ;

// One row as data. The views refer to string literals, which live as long as the program, so
// nothing here owns memory and the table can be constexpr.
struct PropertyInfo {
  std::string_view name;
  Kind kind;
  // Decides where compute starts a child's value: the parent's computed value if true, the initial
  // value if false or if there is no parent.
  bool inherited;
  // The stronger effect includes the weaker: in Styler::compute a changed layout row also asks for
  // a repaint, while a changed paint row leaves layout alone.
  Effect effect;
  // Kept as text, in the form a sheet would use; the cascade gets the typed value from
  // initial_value.
  std::string_view initial;
  // For example, in "inline|block|flex|none" flex is 2, the same number as kw::flex. Inserting a
  // word in the middle shifts those after it, so the matching enum below has to change in step.
  std::string_view keywords;  // '|'-separated; a keyword's value is its position
};

// Built from the same macro as Prop, hence in the same order.
inline constexpr PropertyInfo kProperties[kPropCount] = {
#define QUIRE_PROP_INFO(id, name, kind, inherited, effect, initial, keywords) \
  {name, Kind::kind, inherited, Effect::effect, initial, keywords},
    QUIRE_PROPERTIES(QUIRE_PROP_INFO)
#undef QUIRE_PROP_INFO
};

// There is no range check, so p must be a real enumerator and not a cast of an arbitrary number.
inline const PropertyInfo& info(Prop p) { return kProperties[static_cast<int>(p)]; }

// Keyword positions the stages test, checked against the table's strings
// in properties.cpp.
namespace kw {
// These enums are unscoped so that their values compare with, and assign to, a stored keyword
// number without a cast, as compute does when it turns inline into block. The trailing underscore
// avoids the reserved word inline.
enum Display : std::uint8_t { inline_, block, flex, none };
enum Position : std::uint8_t { static_, relative, absolute };
enum BoxSizing : std::uint8_t { content_box, border_box };
enum TextAlign : std::uint8_t { left, center, right };
enum WhiteSpace : std::uint8_t { normal, nowrap, pre };
enum FlexDirection : std::uint8_t { row, column };
// Unscoped enumerators share the namespace kw, so a name can be used once. TextAlign already has
// center, hence middle here for position 2, which the table spells "center".
enum Justify : std::uint8_t { start, end, middle, space_between, space_around };
// The prefix keeps these apart from Justify and TextAlign. The numbers differ too: "center" is 3
// for align-items, 2 for justify-content and 1 for text-align, so a value has meaning only with
// its own property.
enum Align : std::uint8_t { stretch, a_start, a_end, a_center };
enum Overflow : std::uint8_t { visible, hidden, scroll_auto };
// Overflow has taken visible and hidden, so "visible" is shown and "hidden" is hidden_ here.
enum Visibility : std::uint8_t { shown, hidden_ };
// "none" is listed first in the row, so not being a tab stop is 0 and is also the initial value.
enum TabIndex : std::uint8_t { no_tab, tab_auto };
// A length row's keywords come first: "auto" or "none" is keyword 0.
inline constexpr std::uint8_t length_keyword = 0;
}  // namespace kw

}  // namespace Rml::detail
