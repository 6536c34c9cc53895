// The cascade: matching rules by specificity, then order, inline
// declarations last, inheritance and initial values; and what each change
// of a computed value invalidates.
#include <algorithm>
#include <cmath>
#include <unordered_map>

#include "internal.hpp"

namespace Rml::detail {

namespace {

// An empty tag or id sets no condition, and each listed class and pseudo-class must be present. A
// compound read from "*" has no conditions and matches any node.
bool match_compound(const Compound& c, const Node& n) {
  if (!c.tag.empty() && c.tag != n.tag) return false;
  if (!c.id.empty() && c.id != n.id) return false;
  for (const std::string& k : c.classes) {
    if (std::find(n.classes.begin(), n.classes.end(), k) == n.classes.end()) return false;
  }
  for (const std::string& p : c.pseudo) {
    if (std::find(n.pseudo.begin(), n.pseudo.end(), p) == n.pseudo.end()) return false;
  }
  return true;
}

// Works from right to left: the last compound must fit e itself, then each earlier one takes the
// nearest fitting ancestor. Taking the nearest needs no backtracking, since it leaves the most
// ancestors for the rest. The selector must have at least one part.
bool match(const Selector& s, Element* e) {
  if (!match_compound(s.parts.back(), N(e))) return false;
  Element* at = N(e).parent;
  for (std::size_t k = s.parts.size() - 1; k-- > 0;) {
    while (at && !match_compound(s.parts[k], N(at))) at = N(at).parent;
    if (!at) return false;
    // Steps up before the next compound, so one ancestor cannot satisfy two: "div div .b" needs
    // two enclosing divs.
    at = N(at).parent;
  }
  return true;
}

struct Matched {
  // Points into the document's sheets, so a cached index is valid only while those rule vectors
  // stay unchanged.
  const Rule* rule;
  std::uint64_t rank;  // specificity, then sheet and rule order
};

// Rules by the key of their rightmost compound, so an element only tests
// the rules that could match it.
struct RuleIndex {
  std::unordered_map<std::string, std::vector<Matched>> by_key;
  // Rules whose rightmost compound has no key, such as "*"; every non-text node tests them.
  std::vector<Matched> any;
};

// One key is enough because a matching element must have all parts of the compound; the test in
// match does the rest. ".b:hover" is filed under ".b". The prefixes keep id a, class a and tag a
// in separate lists.
std::string key_of(const Compound& c) {
  if (!c.id.empty()) return "#" + c.id;
  if (!c.classes.empty()) return "." + c.classes.front();
  if (!c.tag.empty()) return c.tag;
  if (!c.pseudo.empty()) return ":" + c.pseudo.front();
  return {};
}

// Shared by all documents and keyed by address. An entry must be erased when its document goes, or
// a new one at the same address would get the old rules.
std::unordered_map<const DocumentData*, RuleIndex>& indexes() {
  static std::unordered_map<const DocumentData*, RuleIndex> m;
  return m;
}

// Built on first use and then reused as it is, so sheets changed afterwards take effect only once
// style_forget_document has dropped the entry.
const RuleIndex& index_for(DocumentData& d) {
  auto& m = indexes();
  auto it = m.find(&d);
  if (it != m.end()) return it->second;
  RuleIndex& idx = m[&d];
  for (std::size_t s = 0; s < d.sheets.size(); ++s) {
    for (const Rule& r : d.sheets[s].rules) {
      // Packs three sort keys into one number: specificity from bit 40, sheet in bits 32 to 39,
      // order below. A ".b" rule of order 3 in sheet 1 is 256 << 40 | 1 << 32 | 3. The fields stay
      // apart while sheet indexes are at most 255.
      Matched entry{&r, std::uint64_t{r.selector.specificity} << 40 | std::uint64_t{s} << 32 | r.order};
      std::string k = key_of(r.selector.parts.back());
      if (k.empty()) idx.any.push_back(entry);
      else idx.by_key[k].push_back(entry);
    }
  }
  return idx;
}

bool media_holds(const std::vector<MediaCondition>& conditions, const Context::Impl& c) {
  for (const MediaCondition& m : conditions) {
    float limit = m.limit.unit == Unit::dp ? m.limit.number * c.dp_ratio : m.limit.number;
    float size = m.height ? float(c.dimensions.y) : float(c.dimensions.x);
    // The limit itself still holds: 640dp at a ratio of 1.5 is 960 pixels, so a width of 960
    // passes and 961 does not.
    if (size > limit) return false;
  }
  return true;
}

// The media blocks of every sheet, in order, as they hold now.
std::vector<std::uint8_t> media_now(const DocumentData& d, const Context::Impl& c) {
  std::vector<std::uint8_t> out;
  for (const StyleSheet& s : d.sheets) {
    for (const auto& m : s.media) out.push_back(media_holds(m, c) ? 1 : 0);
  }
  return out;
}

// State of one styling pass over a document. visit walks the tree, compute settles one node, and
// collect and rule_applies find its rules. The references must outlive the pass.
struct Styler {
  Context::Impl& c;
  DocumentData& d;
  const RuleIndex& index;
  std::vector<std::uint8_t> media;  // flattened like media_now
  // Sheets with 2 and 1 blocks give bases 0 and 2, so block 0 of the second sheet is media[2].
  std::vector<std::size_t> media_base;  // first flat index of each sheet
  // Scratch for compute, kept here so its memory is reused from node to node.
  std::vector<Matched> matched;

  bool rule_applies(const Matched& m, Element* e) {
    const Rule& r = *m.rule;
    if (r.media >= 0) {
      // Undoes the packing in index_for: a rule's media index counts within its own sheet, so the
      // sheet is needed to reach the flat list.
      std::size_t sheet = (m.rank >> 32) & 0xFF;
      if (!media[media_base[sheet] + static_cast<std::size_t>(r.media)]) return false;
    }
    return match(r.selector, e);
  }

  void collect(const std::vector<Matched>& rules, Element* e) {
    for (const Matched& m : rules) {
      if (rule_applies(m, e)) matched.push_back(m);
    }
  }

  // Builds the full style in a local s and compares it with the old one before storing it. The
  // parent's style must be final already; parent is null for the document root.
  void compute(Element* e, const Style* parent) {
    Node& n = N(e);
    Style s;
    for (int i = 0; i < kPropCount; ++i) {
      Prop p = static_cast<Prop>(i);
      s[p] = parent && kProperties[i].inherited ? (*parent)[p] : initial_value(p);
    }
    // Text nodes match no rules and have just inherited and initial values.
    if (!n.is_text()) {
      matched.clear();
      auto look = [&](const std::string& k) {
        auto it = index.by_key.find(k);
        if (it != index.by_key.end()) collect(it->second, e);
      };
      if (!n.id.empty()) look("#" + n.id);
      for (const std::string& k : n.classes) look("." + k);
      look(n.tag);
      for (const std::string& p : n.pseudo) look(":" + p);
      collect(index.any, e);
      // Ascending, so in the loop below a stronger rule overwrites a weaker one.
      std::sort(matched.begin(), matched.end(), [](const Matched& a, const Matched& b) { return a.rank < b.rank; });
      // A rule has one key but is collected twice if the node lists that class or pseudo-class
      // twice. Sorting has put such copies side by side, as unique requires.
      matched.erase(std::unique(matched.begin(), matched.end(), [](const Matched& a, const Matched& b) { return a.rule == b.rule; }),
                    matched.end());
      for (const Matched& m : matched) {
        for (const Declaration& decl : m.rule->declarations) s[decl.prop] = decl.value;
      }
      for (const Declaration& decl : n.inline_style) s[decl.prop] = decl.value;
    }
    float parent_px = parent ? parent->font_px : 16.0f;
    const Value& fs = s[Prop::font_size];
    // For font-size itself, em and % refer to the parent: under 20px, both 1.5em and 150% give
    // 30px. The root measures against 16px.
    if (fs.unit == Unit::em || fs.unit == Unit::percent) {
      s.font_px = fs.unit == Unit::em ? fs.number * parent_px : fs.number * parent_px / 100.0f;
    } else {
      s.font_px = resolve_length(fs, parent_px, parent_px, c.dp_ratio);
    }
    // Written as a negation so that NaN becomes 0 as well.
    if (!(s.font_px > 0)) s.font_px = 0;
    if (s.font_px > 1024) s.font_px = 1024;
    // Done before the comparison below, so a change of position that alters the display is seen
    // there.
    if (s.kw(Prop::position) == kw::absolute && s.kw(Prop::display) == kw::inline_) s[Prop::display].keyword = kw::block;

    bool first = !n.styled;
    n.styled = true;
    bool layout = first, paint = first;
    for (int i = 0; i < kPropCount && !(layout && paint); ++i) {
      if (!(s.values[i] == n.style.values[i])) {
        if (kProperties[i].effect == Effect::layout) layout = true;
        paint = true;
      }
    }
    // Compared separately because the declared value can stay the same while its result changes:
    // 1.2em is still 1.2em when the parent grows.
    if (s.font_px != n.style.font_px) layout = paint = true;
    // Must be read before n.style is replaced, since the check below compares the states on both
    // sides of the change.
    bool was_absolute = is_absolute(n);
    n.style = s;
    FontSize* font = font_for(s[Prop::font_family].atom, int(s[Prop::font_weight].number), int(std::lround(s.font_px)), false);
    n.computed.set(s.font_px, font ? font_metrics(font).line_height : s.font_px * 1.2f);
    if (layout) {
      n.words_valid = false;
      // A box that leaves or joins the absolute ones changes its old root too.
      if (was_absolute != is_absolute(n) && n.parent) mark_layout(n.parent);
      mark_layout(e);
    }
    if (paint) n.paint_dirty = true;
  }

  // Parents come before children. A restyled node forces its whole subtree, because children may
  // inherit from it or match through its classes; a clean node is entered only if a descendant is
  // dirty.
  void visit(Element* e, const Style* parent, bool force) {
    Node& n = N(e);
    bool restyle = force || n.style_dirty;
    if (restyle) compute(e, parent);
    n.style_dirty = false;
    if (!restyle && !n.descendant_dirty) return;
    for (auto& child : n.children) visit(child.get(), &n.style, restyle);
  }
};

}  // namespace

DocumentData& document_data(ElementDocument* document) { return *N(document).document_info; }

void style_forget_document(DocumentData* d) { indexes().erase(d); }

// A changed media result, or all_dirty, marks the root and so restyles every node. A resize that
// crosses no limit leaves the media state equal and triggers nothing by itself.
void style_document(Context::Impl& c, ElementDocument* document) {
  DocumentData& d = document_data(document);
  std::vector<std::uint8_t> media = media_now(d, c);
  Node& root = N(document);
  if (media != d.media_state || c.all_dirty) {
    d.media_state = media;
    root.style_dirty = true;
  }
  // Returns before the rule index is looked up or built, so an unchanged document costs little
  // more than its media checks.
  if (!root.style_dirty && !root.descendant_dirty) return;
  Styler s{c, d, index_for(d), media, {}, {}};
  std::size_t base = 0;
  for (const StyleSheet& sheet : d.sheets) {
    s.media_base.push_back(base);
    base += sheet.media.size();
  }
  s.visit(document, nullptr, false);
}

}  // namespace Rml::detail
