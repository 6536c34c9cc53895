// Style sheets: rules of selectors and declarations, and @media blocks of
// max-width and max-height conditions.
#include <cctype>

#include "internal.hpp"

namespace Rml::detail {

namespace {

// The cast matters: isalnum is undefined for negative values, which a plain char can hold. Bytes
// from 0x80 up are accepted unexamined, so UTF-8 names pass whole. A digit may also begin a name.
bool is_name_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || static_cast<unsigned char>(c) >= 0x80;
}

// The result is a view into the caller's text and must not outlive it. Text of nothing but
// whitespace gives an empty view.
std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

std::string strip_comments(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '/' && i + 1 < text.size() && text[i + 1] == '*') {
      std::size_t end = text.find("*/", i + 2);
      if (end == std::string_view::npos) break;
      // Lands on the closing '/'; the loop's own increment then steps past it.
      i = end + 1;
      out += ' ';
      continue;
    }
    out += text[i];
  }
  return out;
}

// One selector of a comma list; false for a form quire does not read.
bool parse_selector(std::string_view text, Selector* out) {
  text = trim(text);
  if (text.empty()) return false;
  Selector s;
  std::size_t i = 0;
  // One pass reads one compound, up to whitespace, so parts run from outermost ancestor to the
  // element itself: "#panel .b" gives two parts. Whitespace is the only combinator.
  while (i < text.size()) {
    Compound c;
    bool any = false;
    while (i < text.size() && !std::isspace(static_cast<unsigned char>(text[i]))) {
      char lead = text[i];
      // Adds no condition and no specificity, but marks the compound as non-empty. A bare name
      // right after it is refused, so "*div" fails.
      if (lead == '*') {
        ++i;
        any = true;
        continue;
      }
      std::size_t start = (lead == '#' || lead == '.' || lead == ':') ? i + 1 : i;
      std::size_t j = start;
      while (j < text.size() && is_name_char(text[j])) ++j;
      // Catches characters that start no name: the '>' of "a > b", the second colon of "::x", or a
      // '['. The whole selector is then refused.
      if (j == start) return false;
      std::string name(text.substr(start, j - start));
      if (lead == '#') c.id = name;
      else if (lead == '.') c.classes.push_back(name);
      else if (lead == ':') c.pseudo.push_back(name);
      else if (start == i && c.tag.empty() && !any) c.tag = name;
      else return false;
      any = true;
      i = j;
    }
    if (!any) return false;
    s.parts.push_back(std::move(c));
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  }
  for (const Compound& c : s.parts) {
    // An id weighs 65536, each class or pseudo-class 256 and a tag 1, summed over all compounds.
    // "div .b" gives 257, and "#panel .b:hover" gives 65536 + 512 = 66048.
    s.specificity += (c.id.empty() ? 0 : 1u << 16) + std::uint32_t(c.classes.size() + c.pseudo.size()) * (1u << 8) +
                     (c.tag.empty() ? 0 : 1u);
  }
  *out = std::move(s);
  return true;
}

// "(max-width: 640dp) and (max-height: 440px)"
bool parse_media(std::string_view text, std::vector<MediaCondition>* out) {
  // Joined conditions must all hold later, in media_holds. Entries are appended as they are read,
  // so after a failure out may hold some of them; at_rule passes a local vector and discards it in
  // that case.
  text = trim(text);
  while (!text.empty()) {
    // Media types such as "screen" have no parenthesis and end here, which drops their block.
    if (text.front() != '(') return false;
    std::size_t close = text.find(')');
    if (close == std::string_view::npos) return false;
    std::string_view cond = text.substr(1, close - 1);
    std::size_t colon = cond.find(':');
    if (colon == std::string_view::npos) return false;
    std::string_view feature = trim(cond.substr(0, colon));
    MediaCondition m;
    if (feature == "max-width") m.height = false;
    else if (feature == "max-height") m.height = true;
    else return false;
    std::vector<Declaration> d;
    // Borrows the declaration parser under the name min-width, whatever the feature is, because
    // that row is a length with no keywords; max-width's row would also admit "none".
    if (!parse_declaration("min-width", cond.substr(colon + 1), d) || d.empty()) return false;
    m.limit = d[0].value;
    // media_holds scales dp and takes any other number as pixels, so em and % have to be turned
    // away here.
    if (m.limit.unit != Unit::px && m.limit.unit != Unit::dp) return false;
    out->push_back(m);
    text = trim(text.substr(close + 1));
    if (text.rfind("and", 0) == 0) text = trim(text.substr(3));
    else if (!text.empty()) return false;
  }
  // A bare "@media" with no condition counts as unreadable.
  return !out->empty();
}

// The block body's end: the matching '}' after `open`.
std::size_t block_end(std::string_view text, std::size_t open) {
  // Expects text[open] to be '{', which brings the depth to 1. In "{a{}}" the brace at 3 closes
  // the inner block and the result is 4.
  int depth = 0;
  for (std::size_t i = open; i < text.size(); ++i) {
    if (text[i] == '{') ++depth;
    if (text[i] == '}' && --depth == 0) return i;
  }
  return std::string_view::npos;
}

// Splits text into blocks and appends to the sheet: rules finds each head and body, at_rule sends
// a media body back through rules, and rule stores the result. Both references must outlive the
// parser; source serves only the warnings.
struct Parser {
  StyleSheet& sheet;
  const std::string& source;

  // media is the index in sheet.media of the enclosing block, or -1 at the top level. The text
  // must have its comments removed already, since braces inside them would be counted.
  void rules(std::string_view text, int media) {
    std::size_t i = 0;
    while (i < text.size()) {
      std::size_t open = text.find('{', i);
      std::size_t stray = text.find('}', i);
      if (stray != std::string_view::npos && (open == std::string_view::npos || stray < open)) {
        i = stray + 1;  // a closing brace without its block
        continue;
      }
      if (open == std::string_view::npos) {
        if (!trim(text.substr(i)).empty()) {
          log_once(Log::LT_WARNING, "sheet tail " + source, "quire: %s ends inside a rule; the rest is dropped.",
                   source.c_str());
        }
        return;
      }
      std::string_view head = trim(text.substr(i, open - i));
      std::size_t close = block_end(text, open);
      if (close == std::string_view::npos) {
        log_once(Log::LT_WARNING, "sheet unclosed " + source, "quire: %s has an unclosed block; the rest is dropped.",
                 source.c_str());
        return;
      }
      std::string_view body = text.substr(open + 1, close - open - 1);
      // Moved on before the body is handled, so a head that cannot be read costs its own block and
      // parsing resumes right after it.
      i = close + 1;
      if (!head.empty() && head.front() == '@') {
        at_rule(head, body, media);
        continue;
      }
      rule(head, body, media);
    }
  }

  void at_rule(std::string_view head, std::string_view body, int media) {
    std::vector<MediaCondition> conditions;
    // The test on media lets an @media block in only at the top level; one nested in another is
    // logged and dropped. 6 is the length of "@media".
    if (media < 0 && head.rfind("@media", 0) == 0 && parse_media(head.substr(6), &conditions)) {
      sheet.media.push_back(std::move(conditions));
      rules(body, static_cast<int>(sheet.media.size() - 1));
      return;
    }
    log_once(Log::LT_WARNING, "at-rule " + std::string(head), "quire: '%.*s' in %s is not read; its block is dropped.",
             static_cast<int>(head.size()), head.data(), source.c_str());
  }

  // A comma list becomes one Rule per selector, each with its own copy of the declarations. This
  // lets "#a, .b" rank separately for each, and an unreadable selector loses only itself.
  void rule(std::string_view head, std::string_view body, int media) {
    std::vector<Declaration> declarations;
    parse_declarations(body, declarations);
    while (true) {
      std::size_t comma = head.find(',');
      std::string_view one = head.substr(0, comma);
      Selector s;
      if (parse_selector(one, &s)) {
        // The order is the count before this push, so it rises through the sheet and breaks ties
        // of specificity in favour of the later rule.
        sheet.rules.push_back({std::move(s), declarations, media, static_cast<std::uint32_t>(sheet.rules.size())});
      } else {
        log_once(Log::LT_WARNING, "selector " + std::string(trim(one)), "quire: selector '%.*s' is not read; its rule is dropped.",
                 static_cast<int>(trim(one).size()), trim(one).data());
      }
      if (comma == std::string_view::npos) break;
      head.remove_prefix(comma + 1);
    }
  }
};

}  // namespace

// The parser works on views into clean, which therefore has to live until rules returns. Results
// are appended, so a sheet that already has rules keeps them and the numbering continues.
void parse_sheet(std::string_view text, const std::string& source, StyleSheet& sheet) {
  std::string clean = strip_comments(text);
  Parser{sheet, source}.rules(clean, -1);
}

}  // namespace Rml::detail
