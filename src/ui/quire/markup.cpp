// Markup: tags with quoted attributes, self-closing tags, five entities,
// text; head items of a document (title, linked sheets, style blocks) and
// the body's children. Built without recursion, so any nesting loads.
#include <cctype>
#include <cstdlib>

#include "internal.hpp"

namespace Rml::detail {

namespace {

// Turns markup into elements under a given root in one forward pass. parse_markup moves an index
// through the source, lets read_tag parse each tag, and hands tags and text to a Builder, which
// attaches nodes to the innermost open element. The Builder's stack of open elements takes the
// place of recursion, and its state (outside, head or body) decides what is kept. Title and style
// contents bypass it and go to the document head. Malformed input does not stop the pass: a broken
// tag becomes text, and an unterminated comment runs to the end.
constexpr std::size_t kMaxDepth = 256;
constexpr std::size_t kMaxText = 65536;

void append_utf8(std::string& out, std::uint32_t c) {
  // Zero, surrogates and anything past 10FFFF become U+FFFD, so the branches below meet only
  // values that UTF-8 can encode.
  if (c == 0 || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | c >> 6);
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | c >> 12);
    out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | c >> 18);
    out += static_cast<char>(0x80 | (c >> 12 & 0x3F));
    out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// Entities decoded; an unknown one stays as written.
std::string decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '&') {
      out += s[i];
      continue;
    }
    std::size_t semi = s.find(';', i);
    // The semicolon may stand at most 10 characters after the ampersand, which leaves 9 for the
    // name. Otherwise, as in "a & b", the ampersand is plain text.
    if (semi == std::string_view::npos || semi - i > 10) {
      out += '&';
      continue;
    }
    std::string_view name = s.substr(i + 1, semi - i - 1);
    static constexpr std::pair<std::string_view, char> kNamed[] = {
        {"quot", '"'}, {"amp", '&'}, {"lt", '<'}, {"gt", '>'}};
    bool done = false;
    for (auto [n, c] : kNamed) {
      if (name == n) {
        out += c;
        done = true;
      }
    }
    if (!done && name.size() >= 2 && name[0] == '#') {
      bool digits = true;
      for (char c : name.substr(1)) digits = digits && std::isdigit(static_cast<unsigned char>(c));
      if (digits) {
        // The distance limit above leaves at most 8 digits, so the value fits 32 bits; 99999999
        // then turns into U+FFFD in append_utf8. The string copy supplies the terminating null
        // that strtoul needs and a view lacks.
        append_utf8(out, static_cast<std::uint32_t>(std::strtoul(std::string(name.substr(1)).c_str(), nullptr, 10)));
        done = true;
      }
    }
    if (!done) {
      log_once(Log::LT_WARNING, "entity " + std::string(name), "quire: unknown entity '&%.*s;' kept as text.",
               static_cast<int>(name.size()), name.data());
      // The index stays on the ampersand, so the loop goes on to copy the name and semicolon as
      // ordinary characters. Hexadecimal forms end up here too.
      out += '&';
      continue;
    }
    i = semi;
  }
  return out;
}

bool blank(std::string_view s) {
  for (char c : s) {
    if (!std::isspace(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

bool name_char(char c) {
  // isalnum is undefined for the negative values a signed char can give, hence the cast. Bytes
  // from 0x80 up count as name characters, so UTF-8 names are read whole.
  return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == ':' || c == '.' ||
         static_cast<unsigned char>(c) >= 0x80;
}

struct Tag {
  std::string name;
  std::vector<std::pair<std::string, std::string>> attributes;
  bool closing = false, self_closing = false;
};

// Reads a tag from text[i] == '<'; i ends past '>'. False for a broken tag
// (then the '<' is text).
bool read_tag(std::string_view text, std::size_t& i, Tag* tag) {
  // Works on a copy of the position: on a false return i is unchanged and the caller can resume
  // just after the '<'.
  std::size_t j = i + 1;
  if (j < text.size() && text[j] == '/') {
    tag->closing = true;
    ++j;
  }
  std::size_t start = j;
  while (j < text.size() && name_char(text[j])) ++j;
  if (j == start) return false;
  tag->name.assign(text.substr(start, j - start));
  while (true) {
    while (j < text.size() && std::isspace(static_cast<unsigned char>(text[j]))) ++j;
    if (j >= text.size()) return false;
    if (text[j] == '>') {
      i = j + 1;
      return true;
    }
    if (text[j] == '/' && j + 1 < text.size() && text[j + 1] == '>') {
      tag->self_closing = true;
      i = j + 2;
      return true;
    }
    std::size_t name_start = j;
    while (j < text.size() && name_char(text[j])) ++j;
    if (j == name_start) return false;
    std::string name(text.substr(name_start, j - name_start));
    while (j < text.size() && std::isspace(static_cast<unsigned char>(text[j]))) ++j;
    std::string value;
    if (j < text.size() && text[j] == '=') {
      ++j;
      while (j < text.size() && std::isspace(static_cast<unsigned char>(text[j]))) ++j;
      // An unquoted value breaks the whole tag, while an attribute without '=' is accepted with an
      // empty value.
      if (j >= text.size() || (text[j] != '\'' && text[j] != '"')) return false;
      char quote = text[j];
      // Jumps straight to the matching quote, so a value may contain '>' or the other kind of
      // quote.
      std::size_t end = text.find(quote, j + 1);
      if (end == std::string_view::npos) return false;
      value = decode(text.substr(j + 1, end - j - 1));
      j = end + 1;
    }
    if (!tag->closing) tag->attributes.emplace_back(std::move(name), std::move(value));
  }
}

void apply_attributes(Element* e, const std::vector<std::pair<std::string, std::string>>& attributes) {
  for (const auto& [name, value] : attributes) e->SetAttribute(name, value);
}

struct Builder {
  Element* root;
  DocumentHead* head;  // null for a fragment
  std::vector<Element*> open;  // innermost last; open[0] is root
  enum class Where { outside, head, body } where;
  bool flattened = false;

  Element* current() { return open.back(); }

  void text(std::string_view raw) {
    // Blankness is tested before decoding, so indentation between tags makes no node, while a
    // space written as an entity does.
    if (where == Where::head || (head && where == Where::outside) || blank(raw)) return;
    std::string t = decode(raw);
    if (t.size() > kMaxText) {
      log_once(Log::LT_WARNING, "long text", "quire: a text of %zu bytes is cut to %zu.", t.size(), kMaxText);
      // Steps back while the first byte to be dropped is a continuation byte, so no character is
      // split. If a three-byte character starts at 65535, t[65536] is a continuation byte and the
      // cut moves to 65535.
      std::size_t cut = kMaxText;
      while (cut > 0 && (static_cast<unsigned char>(t[cut]) & 0xC0) == 0x80) --cut;
      t.resize(cut);
    }
    Element* parent = current();
    // Comments and broken tags split a run of text into several calls. "a < b" arrives as "a ",
    // "<" and " b" and is joined into one node here.
    if (Element* last = parent->GetLastChild(); last && N(last).is_text()) {
      N(last).text += t;
      mark_layout(last);
      return;
    }
    std::unique_ptr<Element> node = Node::make("#text");
    N(node.get()).text = std::move(t);
    parent->AppendChild(std::move(node));
  }

  void open_tag(const Tag& tag) {
    if (head) {
      if (tag.name == "head" && where == Where::outside) {
        where = Where::head;
        return;
      }
      // The body tag creates no element: the root takes its attributes and serves as the parent of
      // what follows.
      if (tag.name == "body" && where != Where::body) {
        where = Where::body;
        head->has_body = true;
        apply_attributes(root, tag.attributes);
        return;
      }
      if (where != Where::body) {
        if (where == Where::head && tag.name == "link") {
          std::string type, href;
          for (const auto& [n, v] : tag.attributes) {
            if (n == "type") type = v;
            if (n == "href") href = v;
          }
          if (type == "text/rcss" && !href.empty()) head->sheet_links.push_back(href);
        }
        return;
      }
    }
    std::unique_ptr<Element> e = Node::make(tag.name);
    apply_attributes(e.get(), tag.attributes);
    Element* added = current()->AppendChild(std::move(e));
    if (tag.self_closing) return;
    // The stack includes the root, so 256 elements can be open below it. At that depth a new
    // element is still appended but not pushed, and its contents become its siblings.
    if (open.size() > kMaxDepth) {
      if (!flattened) {
        log_once(Log::LT_WARNING, "deep nesting", "quire: markup nests deeper than %zu; deeper elements are flattened.",
                 kMaxDepth);
        flattened = true;
      }
      return;
    }
    open.push_back(added);
  }

  void close_tag(const Tag& tag) {
    if (head && where != Where::body) {
      if (tag.name == "head") where = Where::outside;
      return;
    }
    if (head && tag.name == "body") {
      open.resize(1);
      where = Where::outside;
      return;
    }
    // Searches from the innermost element outwards and stops before index 0, so the root is never
    // closed. With root, p and b open, a closing p matches at k = 1, and resize(1) closes the b
    // along with it.
    for (std::size_t k = open.size(); k-- > 1;) {
      if (N(open[k]).tag == tag.name) {
        open.resize(k);
        return;
      }
    }
    // Closes nothing that is open (flattened depths end here too).
  }
};

// Raw text up to the closing tag of `name`, for title and style.
std::string_view raw_until(std::string_view text, std::size_t& i, std::string_view name) {
  // The contents are not scanned for tags. If the closing tag is absent, the rest of the source is
  // taken as the body.
  std::string closing = "</" + std::string(name);
  std::size_t end = text.find(closing, i);
  std::string_view body = text.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i);
  if (end == std::string_view::npos) {
    i = text.size();
  } else {
    std::size_t gt = text.find('>', end);
    i = gt == std::string_view::npos ? text.size() : gt + 1;
  }
  return body;
}

}  // namespace

void parse_markup(std::string_view rml, Element* into, DocumentHead* document) {
  Builder b{into, document, {into}, Builder::Where::outside};
  if (!document) b.where = Builder::Where::body;
  std::size_t i = 0;
  while (i < rml.size()) {
    std::size_t lt = rml.find('<', i);
    if (lt == std::string_view::npos) lt = rml.size();
    if (lt > i) b.text(rml.substr(i, lt - i));
    i = lt;
    if (i >= rml.size()) break;
    // Must precede the "<!" test, which would end a comment at the first '>' inside it.
    if (rml.compare(i, 4, "<!--") == 0) {
      std::size_t end = rml.find("-->", i + 4);
      i = end == std::string_view::npos ? rml.size() : end + 3;
      continue;
    }
    if (rml.compare(i, 2, "<?") == 0 || rml.compare(i, 2, "<!") == 0) {
      std::size_t end = rml.find('>', i);
      i = end == std::string_view::npos ? rml.size() : end + 1;
      continue;
    }
    Tag tag;
    std::size_t at = i;
    if (!read_tag(rml, i, &tag)) {
      log_once(Log::LT_WARNING, "broken tag", "quire: a broken tag is read as text.");
      // Only the '<' becomes text; scanning resumes one character on, which keeps the loop moving.
      b.text(rml.substr(at, 1));
      i = at + 1;
      continue;
    }
    if (tag.closing) {
      b.close_tag(tag);
      continue;
    }
    bool in_head = document && b.where != Builder::Where::body;
    // A style is taken out wherever it stands, and a fragment drops its text, having no document
    // to hold it. A title inside the body is an ordinary element.
    if (!tag.self_closing && (tag.name == "style" || (tag.name == "title" && in_head))) {
      std::string_view body = raw_until(rml, i, tag.name);
      if (tag.name == "title" && in_head) document->title = decode(body);
      else if (tag.name == "style" && document) document->sheet_texts.emplace_back(body);
      continue;
    }
    b.open_tag(tag);
  }
}

}  // namespace Rml::detail
