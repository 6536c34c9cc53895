// Property values: parsing one declaration into computed-ready values,
// shorthands, initial values, interned names and the once-only log.
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>

#include "internal.hpp"

namespace Rml::detail {

namespace {

// Narrows the view from both ends without copying, so the result still points into the caller's
// text. The cast to unsigned char matters because isspace is undefined for negative char values.
std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Returns an owned copy. A view taken into the result needs that string kept alive, as
// parse_colour does with its local.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Position of `word` in a '|'-separated list, or -1.
int keyword_index(std::string_view list, std::string_view word) {
  int i = 0;
  while (!list.empty()) {
    // With no bar left, find gives npos and substr takes the whole remainder as the last word. In
    // "a|b|c" the word "c" gives 2, and an empty list gives -1 for whatever word is asked.
    std::size_t bar = list.find('|');
    std::string_view k = list.substr(0, bar);
    if (k == word) return i;
    if (bar == std::string_view::npos) break;
    list.remove_prefix(bar + 1);
    ++i;
  }
  return -1;
}

// strtof needs a terminated string, hence the copy. The count of characters it used is then
// applied to the original view, so `rest` does not point into the copy. "12px" gives 12 and "px";
// "1em" gives 1 and "em", since an exponent needs digits after its e.
bool parse_number(std::string_view s, float* out, std::string_view* rest) {
  std::string text(s);
  char* end = nullptr;
  float v = std::strtof(text.c_str(), &end);
  if (end == text.c_str()) return false;
  *out = v;
  *rest = s.substr(static_cast<std::size_t>(end - text.c_str()));
  return true;
}

// Tries the property's keywords first and stores a match as its index in that list, then tries a
// number with a unit. A bare number is accepted only when it is zero: "0" becomes 0px, while "5"
// is refused.
bool parse_length(std::string_view s, std::string_view keywords, Value* out) {
  s = trim(s);
  int k = keyword_index(keywords, lower(s));
  if (!keywords.empty() && k >= 0) {
    *out = Value{Unit::keyword, static_cast<std::uint8_t>(k)};
    return true;
  }
  float v;
  std::string_view unit;
  if (!parse_number(s, &v, &unit)) return false;
  // Trimming and lowering let "5 PX" through as 5px.
  std::string u = lower(trim(unit));
  Value r;
  r.number = v;
  if (u == "px") r.unit = Unit::px;
  else if (u == "dp") r.unit = Unit::dp;
  else if (u == "%") r.unit = Unit::percent;
  else if (u == "em") r.unit = Unit::em;
  else if (u.empty() && v == 0) r.unit = Unit::px;
  else return false;
  *out = r;
  return true;
}

int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Takes '#' with six hex digits, or rgba() with three plain numbers and an alpha in percent.
// "#ff8000" gives 255, 128, 0 and alpha 255, packed as 0xff0080ff.
bool parse_colour(std::string_view s, Value* out) {
  s = trim(s);
  std::uint32_t r, g, b, a = 255;
  if (s.size() == 7 && s[0] == '#') {
    int d[6];
    for (int i = 0; i < 6; ++i) {
      d[i] = hex(s[1 + i]);
      if (d[i] < 0) return false;
    }
    r = std::uint32_t(d[0] * 16 + d[1]);
    g = std::uint32_t(d[2] * 16 + d[3]);
    b = std::uint32_t(d[4] * 16 + d[5]);
  } else {
    std::string l = lower(s);
    // The closing bracket test also guards the length sum below: a bare "rgba(" ends in '(' and is
    // refused before size() - 6 could wrap around.
    if (l.rfind("rgba(", 0) != 0 || l.back() != ')') return false;
    std::string_view inner = std::string_view(l).substr(5, l.size() - 6);
    float parts[4];
    for (int i = 0; i < 4; ++i) {
      std::size_t comma = inner.find(',');
      // The first three parts must be followed by a comma and the fourth must not, so three parts
      // or five are both refused.
      if ((i < 3) != (comma != std::string_view::npos)) return false;
      std::string_view piece = trim(inner.substr(0, comma));
      std::string_view rest;
      if (!parse_number(piece, &parts[i], &rest)) return false;
      rest = trim(rest);
      if (i < 3 ? !rest.empty() : rest != "%") return false;
      if (i < 3) inner.remove_prefix(comma + 1);
    }
    // Clamps to 0..255 and rounds by adding a half before the cast cuts the fraction off. An alpha
    // of 50% is 127.5 and becomes 128.
    auto clamp255 = [](float v) { return static_cast<std::uint32_t>(v < 0 ? 0 : v > 255 ? 255 : v + 0.5f); };
    r = clamp255(parts[0]);
    g = clamp255(parts[1]);
    b = clamp255(parts[2]);
    a = clamp255(parts[3] * 255.0f / 100.0f);
  }
  *out = Value{};
  out->colour = r | g << 8 | b << 16 | a << 24;
  return true;
}

// Parses by the property's kind. `out` is written only on success, and the border shorthand relies
// on that: it offers each part to two properties in turn and needs a refusal to leave the earlier
// value alone.
bool parse_value(Prop p, std::string_view text, Value* out) {
  const PropertyInfo& pi = info(p);
  text = trim(text);
  switch (pi.kind) {
    case Kind::keyword: {
      int k = keyword_index(pi.keywords, lower(text));
      if (k < 0) return false;
      *out = Value{Unit::keyword, static_cast<std::uint8_t>(k)};
      return true;
    }
    case Kind::length:
      return parse_length(text, pi.keywords, out);
    case Kind::colour:
      return parse_colour(text, out);
    case Kind::number: {
      float v;
      std::string_view rest;
      if (!parse_number(text, &v, &rest) || !trim(rest).empty() || v < 0) return false;
      *out = Value{};
      out->number = v;
      return true;
    }
    // The two words map to 400 and 700; otherwise the whole text must be a number from 1 to 1000.
    case Kind::weight: {
      std::string l = lower(text);
      float v;
      std::string_view rest;
      if (l == "normal") v = 400;
      else if (l == "bold") v = 700;
      else if (!parse_number(l, &v, &rest) || !trim(rest).empty() || v < 1 || v > 1000) return false;
      *out = Value{};
      out->number = v;
      return true;
    }
    case Kind::family: {
      // Only the first family of a comma list is kept. It is lowered before interning, so names
      // that differ only in case share one atom.
      std::string_view first = trim(text.substr(0, text.find(',')));
      // The size test keeps a lone quote character from counting as both its own opening and
      // closing quote.
      if (first.size() >= 2 && (first.front() == '\'' || first.front() == '"') && first.back() == first.front()) {
        first = first.substr(1, first.size() - 2);
      }
      *out = Value{};
      out->atom = intern(lower(first));
      return true;
    }
  }
  return false;
}

// The table index is cast straight to Prop, so the order of kProperties must match the enum. The
// comparison is exact; parse_declaration lowers the name beforehand.
bool prop_from_name(std::string_view name, Prop* out) {
  for (int i = 0; i < kPropCount; ++i) {
    if (kProperties[i].name == name) {
      *out = static_cast<Prop>(i);
      return true;
    }
  }
  return false;
}

// Blanks inside brackets do not split, so "1px rgba(0, 0, 0, 50%)" yields two parts. Trailing
// blanks add no empty part.
std::vector<std::string_view> split_blanks(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    std::size_t start = i;
    int depth = 0;
    while (i < s.size() && (depth > 0 || !std::isspace(static_cast<unsigned char>(s[i])))) {
      if (s[i] == '(') ++depth;
      if (s[i] == ')') --depth;
      ++i;
    }
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

// Shorthands: four sides from one to four values, and a border of a width
// and a colour (a style keyword is accepted and ignored).
bool parse_shorthand(std::string_view name, std::string_view text, std::vector<Declaration>& out) {
  struct Sides {
    std::string_view name;
    Prop top, right, bottom, left;
  };
  static constexpr Sides kSides[] = {
      {"margin", Prop::margin_top, Prop::margin_right, Prop::margin_bottom, Prop::margin_left},
      {"padding", Prop::padding_top, Prop::padding_right, Prop::padding_bottom, Prop::padding_left},
  };
  for (const Sides& s : kSides) {
    if (name != s.name) continue;
    std::vector<std::string_view> parts = split_blanks(text);
    if (parts.empty() || parts.size() > 4) return false;
    Value v[4];
    for (std::size_t i = 0; i < parts.size(); ++i) {
      // Each part is parsed under the top side's rules and reused for the others, so the four
      // sides must accept the same values. Nothing is appended until all parts have parsed.
      if (!parse_value(s.top, parts[i], &v[i])) return false;
    }
    // Row n - 1 says which of n parts serves top, right, bottom and left. With three parts the row
    // is 0, 1, 2, 1: left repeats the right-hand value.
    static constexpr int kPick[4][4] = {{0, 0, 0, 0}, {0, 1, 0, 1}, {0, 1, 2, 1}, {0, 1, 2, 3}};
    const int* pick = kPick[parts.size() - 1];
    out.push_back({s.top, v[pick[0]]});
    out.push_back({s.right, v[pick[1]]});
    out.push_back({s.bottom, v[pick[2]]});
    out.push_back({s.left, v[pick[3]]});
    return true;
  }
  if (name == "border") {
    // Starting from the initial values means a part left out of the shorthand is reset, not kept
    // from an earlier declaration.
    Value width = initial_value(Prop::border_width), colour = initial_value(Prop::border_color);
    bool any = false;
    for (std::string_view part : split_blanks(text)) {
      std::string l = lower(part);
      if (l == "solid" || l == "none") continue;
      // Width is tried before colour, so the two may come in either order. If one kind appears
      // twice, the later part wins.
      if (!parse_value(Prop::border_width, part, &width) && !parse_value(Prop::border_color, part, &colour)) {
        return false;
      }
      any = true;
    }
    if (!any) return false;
    out.push_back({Prop::border_width, width});
    out.push_back({Prop::border_color, colour});
    return true;
  }
  return false;
}

std::mutex g_atoms_mutex;
// Callers must hold g_atoms_mutex. Slot 0 is filled from the start, which gives atom_text an entry
// to fall back on.
std::vector<std::string>& atoms() {
  static std::vector<std::string> a{""};
  return a;
}

std::mutex g_once_mutex;
// Callers must hold g_once_mutex.
std::set<std::string>& logged() {
  static std::set<std::string> s;
  return s;
}

}  // namespace

// Equal text gets the same number, so atoms can be compared as integers. The search is linear, and
// entries are only ever appended, which keeps numbers already handed out valid.
std::uint32_t intern(std::string_view text) {
  std::lock_guard lock(g_atoms_mutex);
  auto& a = atoms();
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i] == text) return static_cast<std::uint32_t>(i);
  }
  a.emplace_back(text);
  return static_cast<std::uint32_t>(a.size() - 1);
}

// A number that was not handed out yields entry 0.
const std::string& atom_text(std::uint32_t atom) {
  std::lock_guard lock(g_atoms_mutex);
  auto& a = atoms();
  return atom < a.size() ? a[atom] : a[0];
}

// The table is built on the first call by parsing each property's initial text. That can reach
// intern, so a first call made while holding g_atoms_mutex would deadlock. Text that does not
// parse leaves a default Value.
Value initial_value(Prop p) {
  static const std::array<Value, kPropCount> table = [] {
    std::array<Value, kPropCount> t{};
    for (int i = 0; i < kPropCount; ++i) parse_value(static_cast<Prop>(i), kProperties[i].initial, &t[i]);
    return t;
  }();
  return table[static_cast<int>(p)];
}

// Full property names are tried first, then the three shorthands. On failure nothing is added to
// `out`.
bool parse_declaration(std::string_view name, std::string_view value, std::vector<Declaration>& out) {
  std::string n = lower(trim(name));
  value = trim(value);
  Prop p;
  if (prop_from_name(n, &p)) {
    Value v;
    if (parse_value(p, value, &v)) {
      out.push_back({p, v});
      return true;
    }
    // The key holds both name and value, so each different bad value is reported once. The view is
    // not terminated, hence the explicit length.
    log_once(Log::LT_WARNING, "value " + n + ":" + std::string(value), "quire: %s does not take '%.*s'; dropped.",
             n.c_str(), static_cast<int>(value.size()), value.data());
    return false;
  }
  if (n == "margin" || n == "padding" || n == "border") {
    if (parse_shorthand(n, value, out)) return true;
    log_once(Log::LT_WARNING, "value " + n + ":" + std::string(value), "quire: %s does not take '%.*s'; dropped.",
             n.c_str(), static_cast<int>(value.size()), value.data());
    return false;
  }
  log_once(Log::LT_WARNING, "property " + n, "quire: unknown property '%s' dropped.", n.c_str());
  return false;
}

// One bad declaration is logged and skipped, and the rest still take effect. Each is split at its
// first colon, so later colons stay in the value.
void parse_declarations(std::string_view text, std::vector<Declaration>& out) {
  while (!text.empty()) {
    std::size_t semi = text.find(';');
    std::string_view decl = text.substr(0, semi);
    std::size_t colon = decl.find(':');
    if (colon != std::string_view::npos) {
      parse_declaration(decl.substr(0, colon), decl.substr(colon + 1), out);
    } else if (!trim(decl).empty()) {
      log_once(Log::LT_WARNING, "declaration " + std::string(trim(decl)), "quire: declaration '%.*s' has no value; dropped.",
               static_cast<int>(trim(decl).size()), trim(decl).data());
    }
    if (semi == std::string_view::npos) break;
    text.remove_prefix(semi + 1);
  }
}

void log_once(Log::Type type, const std::string& key, const char* format, ...) {
  {
    // The lock covers only the key check. It is gone before Log::Message runs, so a log handler
    // that itself ends up here does not deadlock.
    std::lock_guard lock(g_once_mutex);
    auto& s = logged();
    // Once 4097 keys are held, new ones are dropped silently until log_once_reset, which bounds
    // the memory used.
    if (s.size() > 4096 || !s.insert(key).second) return;
  }
  char line[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  Log::Message(type, "%s", line);
}

void log_once_reset() {
  std::lock_guard lock(g_once_mutex);
  logged().clear();
}

// Turns a stored length into pixels: 50% of a base of 200 gives 100. Keywords give 0, so a caller
// to whom a keyword means something must check the unit first.
float resolve_length(const Value& v, float percent_base, float font_px, float dp) {
  switch (v.unit) {
    case Unit::px: return v.number;
    case Unit::dp: return v.number * dp;
    case Unit::percent: return v.number * percent_base / 100.0f;
    case Unit::em: return v.number * font_px;
    default: return 0;
  }
}

}  // namespace Rml::detail
