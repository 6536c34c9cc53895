// Text: FreeType faces from files or memory, one glyph atlas per face and
// pixel size, whole-pixel advances with kerning.
#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_TRUETYPE_TABLES_H

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>

#include "internal.hpp"

namespace Rml::detail {

// Picks a face for a family, weight and pixel size, renders its characters on first use into an
// atlas in memory, and passes the pixels to the renderer as textures. The LoadFontFace overloads
// register faces; font_for turns a request into a FontSize, on which the glyph, kerning and width
// functions then work. They share one static Fonts object without locking, so calls must not
// overlap across threads. A new glyph marks its atlas dirty, and fonts_upload has to run before
// the texture shows it. FontSize pointers stay valid until fonts_shutdown.
struct Face {
  FT_Face face = nullptr;
  std::vector<std::uint32_t> families;  // atoms of the names it answers
  int weight = 400;
  bool fallback = false;
  std::vector<byte> bytes;  // a file's contents; memory faces read the caller's
};

// One face at one pixel size. The glyph map also caches characters borrowed from fallback faces,
// whose pixels sit in the atlas of the FontSize named by Glyph::from, not in this one.
struct FontSize {
  Face* face;
  int px;
  FontMetrics metrics;
  std::map<char32_t, Glyph> glyphs;
  Atlas atlas;
};

namespace {

constexpr int kMaxAtlas = 4096;

// Owns every Face and FontSize. The keys of sizes and the values of chosen are raw pointers into
// that storage, and a null in chosen records a lookup that failed.
struct Fonts {
  FT_Library library = nullptr;
  std::vector<std::unique_ptr<Face>> faces;
  std::map<std::tuple<Face*, int>, std::unique_ptr<FontSize>> sizes;
  std::map<std::tuple<std::uint32_t, int, int>, FontSize*> chosen;
};

Fonts& fonts() {
  static Fonts f;
  return f;
}

bool ensure_library() {
  Fonts& f = fonts();
  if (f.library) return true;
  if (FT_Init_FreeType(&f.library) != 0) {
    f.library = nullptr;
    Log::Message(Log::LT_ERROR, "quire: FreeType could not be initialised.");
    return false;
  }
  return true;
}

std::string lower(std::string s) {
  // The cast matters because std::tolower is undefined for negative values, which a plain char
  // above 0x7F can be.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Prefers the OS/2 table's weight class; a face without that table, or with a zero class, counts
// as 700 or 400 by its bold flag.
int face_weight(FT_Face face) {
  if (auto* os2 = static_cast<TT_OS2*>(FT_Get_Sfnt_Table(face, FT_SFNT_OS2)); os2 && os2->usWeightClass) {
    return os2->usWeightClass;
  }
  return (face->style_flags & FT_STYLE_FLAG_BOLD) ? 700 : 400;
}

// Takes ownership either way: on failure the FT_Face is closed here, since Face has no destructor
// that does it, and callers must not close it again.
bool add_face(std::unique_ptr<Face> face, const std::string& what) {
  Face& f = *face;
  f.families.erase(std::remove(f.families.begin(), f.families.end(), 0u), f.families.end());
  if (f.families.empty()) {
    FT_Done_Face(f.face);
    Log::Message(Log::LT_ERROR, "quire: the font %s has no family name.", what.c_str());
    return false;
  }
  fonts().faces.push_back(std::move(face));
  // A new face may beat an earlier choice or answer a family that had none, so remembered choices
  // are dropped. The sizes stay, which keeps FontSize pointers already handed out valid.
  fonts().chosen.clear();
  return true;
}

// Finds or creates the FontSize for a face and pixel size. A size FreeType refuses gives null and
// is not stored.
FontSize* size_of(Face* face, int px) {
  Fonts& f = fonts();
  auto key = std::make_tuple(face, px);
  auto it = f.sizes.find(key);
  if (it != f.sizes.end()) return it->second.get();
  if (FT_Set_Pixel_Sizes(face->face, 0, static_cast<FT_UInt>(px)) != 0) return nullptr;
  auto size = std::make_unique<FontSize>();
  size->face = face;
  size->px = px;
  const FT_Size_Metrics& m = face->face->size->metrics;
  // FreeType reports these in 1/64 pixel, so an ascender of 1216 becomes 19. Its descender is
  // negative below the baseline and is flipped to a positive depth.
  size->metrics = {std::round(m.ascender / 64.0f), std::round(-m.descender / 64.0f), std::round(m.height / 64.0f)};
  size->atlas.rgba.assign(std::size_t(size->atlas.width) * size->atlas.height * 4, 0);
  FontSize* out = size.get();
  f.sizes[key] = std::move(size);
  return out;
}

// Returns the face nearest in weight, or null if none qualifies. With fallback_only the family is
// ignored and just the fallback faces compete.
Face* pick(std::uint32_t family, int weight, bool fallback_only) {
  Face* best = nullptr;
  int best_distance = 1 << 30;
  for (auto& face : fonts().faces) {
    bool family_matches = std::find(face->families.begin(), face->families.end(), family) != face->families.end();
    if (fallback_only ? !face->fallback : !family_matches) continue;
    int distance = std::abs(face->weight - weight);
    // The strict comparison lets the face loaded first win a tie: for weight 550, faces of 400 and
    // 700 are both 150 away.
    if (distance < best_distance) {
      best = face.get();
      best_distance = distance;
    }
  }
  return best;
}

// Places a bitmap in the atlas, growing it when full; false when it cannot.
bool place(Atlas& a, int w, int h, int* x, int* y) {
  // A glyph needs a free texel on both sides, and the width never grows, so one this wide can
  // never fit.
  if (w + 2 > a.width) return false;
  // Glyphs fill a shelf from left to right. When the row is out of room, the next shelf starts one
  // texel below the tallest glyph of this one.
  if (a.shelf_x + w + 1 > a.width) {
    a.shelf_y += a.shelf_h + 1;
    a.shelf_x = 1;
    a.shelf_h = 0;
  }
  while (a.shelf_y + h + 1 > a.height) {
    if (a.height * 2 > kMaxAtlas) return false;
    a.height *= 2;
    // Since only the height changes, existing rows keep their offsets and texel positions stay
    // valid. Coordinates divided by the old height do not, and the generation count marks that
    // change.
    a.rgba.resize(std::size_t(a.width) * a.height * 4, 0);
    ++a.generation;
  }
  *x = a.shelf_x;
  *y = a.shelf_y;
  a.shelf_x += w + 1;
  a.shelf_h = std::max(a.shelf_h, h);
  return true;
}

// Renders one character into the font's atlas and fills g. False means the face lacks the
// character or FreeType failed, and g is then untouched, so the caller can try another face with
// it.
bool load_glyph(FontSize* font, char32_t code, Glyph* g) {
  FT_Face face = font->face->face;
  FT_UInt index = FT_Get_Char_Index(face, code);
  if (index == 0) return false;
  // An FT_Face has one current size, shared by every FontSize on it, so it is set again before
  // each load.
  if (FT_Set_Pixel_Sizes(face, 0, static_cast<FT_UInt>(font->px)) != 0) return false;
  if (FT_Load_Glyph(face, index, FT_LOAD_RENDER | FT_LOAD_TARGET_NORMAL) != 0) return false;
  FT_GlyphSlot slot = face->glyph;
  const FT_Bitmap& bm = slot->bitmap;
  g->from = font;
  g->index = index;
  g->advance = std::round(slot->advance.x / 64.0f);
  g->left = slot->bitmap_left;
  g->top = slot->bitmap_top;
  g->width = static_cast<int>(bm.width);
  g->height = static_cast<int>(bm.rows);
  if (g->width > 0 && g->height > 0 && bm.pixel_mode == FT_PIXEL_MODE_GRAY) {
    Atlas& a = font->atlas;
    if (!place(a, g->width, g->height, &g->atlas_x, &g->atlas_y)) {
      log_once(Log::LT_WARNING, "atlas full", "quire: a glyph atlas is full; further glyphs are not drawn.");
      // The glyph keeps its advance and still counts as loaded, so text is laid out as usual with
      // a gap where it would be drawn.
      g->width = g->height = 0;
      return true;
    }
    for (int row = 0; row < g->height; ++row) {
      // Rows are stepped by pitch because FreeType may pad them beyond the bitmap's width.
      const unsigned char* src = bm.buffer + row * bm.pitch;
      byte* dst = a.rgba.data() + (std::size_t(g->atlas_y + row) * a.width + g->atlas_x) * 4;
      for (int col = 0; col < g->width; ++col) {
        byte v = src[col];
        dst[col * 4 + 0] = dst[col * 4 + 1] = dst[col * 4 + 2] = dst[col * 4 + 3] = v;  // premultiplied white
      }
    }
    a.dirty = true;
  } else {
    g->width = g->height = 0;
  }
  return true;
}

}  // namespace

// Tries the family's own faces first, then the fallback faces, and remembers the result per
// family, weight and size.
FontSize* font_for(std::uint32_t family, int weight, int pixel_size, bool report) {
  if (pixel_size <= 0) return nullptr;
  if (weight <= 0) weight = 400;
  Fonts& f = fonts();
  auto key = std::make_tuple(family, weight, pixel_size);
  auto it = f.chosen.find(key);
  if (it != f.chosen.end()) return it->second;
  Face* face = pick(family, weight, false);
  if (!face) face = pick(family, weight, true);
  if (!face && !f.faces.empty() && report) {
    log_once(Log::LT_WARNING, "family " + atom_text(family), "quire: no font face answers family '%s' and no fallback face is loaded.",
             atom_text(family).c_str());
  }
  FontSize* out = face ? size_of(face, pixel_size) : nullptr;
  // A failure is remembered only if the caller asked for a report; a silent miss must not keep a
  // later reporting call from logging.
  if (out || report) f.chosen[key] = out;
  return out;
}

FontMetrics font_metrics(FontSize* font) { return font ? font->metrics : FontMetrics{}; }

// Returns the cached glyph, or loads it from this font, then from each fallback face in load
// order, then takes the replacement character. The reference survives later insertions because
// std::map nodes do not move.
const Glyph& font_glyph(FontSize* font, char32_t code) {
  auto it = font->glyphs.find(code);
  if (it != font->glyphs.end()) return it->second;
  Glyph g;
  if (!load_glyph(font, code, &g)) {
    bool found = false;
    for (auto& face : fonts().faces) {
      if (!face->fallback || face.get() == font->face) continue;
      FontSize* other = size_of(face.get(), font->px);
      if (other && load_glyph(other, code, &g)) {
        found = true;
        break;
      }
    }
    // Leaving out U+FFFD itself stops the recursion after one step.
    if (!found && code != 0xFFFD && code != U' ') {
      Glyph replacement = font_glyph(font, 0xFFFD);
      g = replacement.from ? replacement : Glyph{font, std::round(font->px * 0.5f)};
    }
    if (!g.from) g.from = font;
  }
  return font->glyphs.emplace(code, g).first->second;
}

float font_kerning(FontSize* font, const Glyph& previous, const Glyph& next) {
  (void)font;
  // Glyph indices mean something only within their own face, so a pair from two FontSizes, or one
  // with a zero index, gets no kerning.
  if (!previous.from || previous.from != next.from || !previous.index || !next.index) return 0;
  FT_Face face = previous.from->face->face;
  if (!FT_HAS_KERNING(face)) return 0;
  FT_Set_Pixel_Sizes(face, 0, static_cast<FT_UInt>(previous.from->px));
  FT_Vector k{};
  if (FT_Get_Kerning(face, previous.index, next.index, FT_KERNING_DEFAULT, &k) != 0) return 0;
  return std::round(k.x / 64.0f);
}

Atlas& font_atlas(FontSize* font) { return font->atlas; }

// Spacing is added after every character, the last included: three advances of 8 with spacing 1
// and no kerning give 27.
float font_text_width(FontSize* font, const std::u32string& text, float spacing) {
  float w = 0;
  const Glyph* previous = nullptr;
  for (char32_t ch : text) {
    const Glyph& g = font_glyph(font, ch);
    if (previous) w += font_kerning(font, *previous, g);
    w += g.advance + spacing;
    previous = &g;
  }
  return w;
}

// Replaces the whole texture of each changed atlas, so a texture handle read before this call may
// be stale after it.
void fonts_upload(RenderInterface* render) {
  if (!render) return;
  for (auto& [key, size] : fonts().sizes) {
    Atlas& a = size->atlas;
    if (!a.dirty) continue;
    if (a.texture) render->ReleaseTexture(a.texture);
    a.texture = render->GenerateTexture(Span<const byte>(a.rgba.data(), a.rgba.size()), {a.width, a.height});
    a.dirty = false;
  }
}

// Order matters: sizes and choices point at faces, faces must be closed before their library, and
// each FT_Face before its bytes are freed. The null library lets ensure_library start again.
void fonts_shutdown(RenderInterface* render) {
  Fonts& f = fonts();
  for (auto& [key, size] : f.sizes) {
    if (size->atlas.texture && render) render->ReleaseTexture(size->atlas.texture);
  }
  f.sizes.clear();
  f.chosen.clear();
  for (auto& face : f.faces) FT_Done_Face(face->face);
  f.faces.clear();
  if (f.library) FT_Done_FreeType(f.library);
  f.library = nullptr;
}

// Decodes by lead byte: C3 A9 has one extra byte, C3 masked with 1F leaves 3, and 3 << 6 | 29
// gives E9.
std::u32string decode_utf8(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    int extra = c < 0x80 ? 0 : (c >> 5) == 6 ? 1 : (c >> 4) == 14 ? 2 : (c >> 3) == 30 ? 3 : -1;
    char32_t code = extra <= 0 ? c : c & (0x3F >> extra);
    // The length is checked before any continuation byte is read, so a sequence cut off by the end
    // of the text is rejected.
    bool ok = extra >= 0 && i + static_cast<std::size_t>(extra) < s.size();
    for (int k = 1; ok && k <= extra; ++k) {
      unsigned char next = static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]);
      ok = (next & 0xC0) == 0x80;
      code = code << 6 | (next & 0x3F);
    }
    if (!ok || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
      out += U'\uFFFD';
      // Only one byte is skipped, so decoding resumes at the next possible lead byte; a cut-off E2
      // 82 yields two replacement characters.
      ++i;
      continue;
    }
    out += code;
    i += static_cast<std::size_t>(extra) + 1;
  }
  return out;
}

}  // namespace Rml::detail

namespace Rml {

bool LoadFontFace(const String& file_path, bool fallback_face, Style::FontWeight weight) {
  using namespace detail;
  if (!ensure_library()) return false;
  auto face = std::make_unique<Face>();
  String bytes;
  FileInterface* files = GetFileInterface();
  if (!files || !files->LoadFile(file_path, bytes) || bytes.empty()) {
    Log::Message(Log::LT_ERROR, "quire: the font %s could not be read.", file_path.c_str());
    return false;
  }
  // FreeType reads from this buffer for as long as the face is open, so the bytes are kept in the
  // Face. Moving the unique_ptr later does not move them.
  face->bytes.assign(bytes.begin(), bytes.end());
  if (FT_New_Memory_Face(fonts().library, face->bytes.data(), static_cast<FT_Long>(face->bytes.size()), 0, &face->face) != 0) {
    Log::Message(Log::LT_ERROR, "quire: the font %s is not a face FreeType reads.", file_path.c_str());
    return false;
  }
  if (face->face->family_name) face->families.push_back(intern(lower(face->face->family_name)));
  std::string name = file_path.substr(file_path.find_last_of("/\\") == String::npos ? 0 : file_path.find_last_of("/\\") + 1);
  // With neither character present both finds give npos and the whole name is kept;
  // "LatoLatin-Regular.ttf" answers to "latolatin".
  std::string stem = name.substr(0, std::min(name.find('-'), name.find('.')));
  face->families.push_back(intern(lower(stem)));
  face->weight = weight == Rml::Style::FontWeight::Auto ? face_weight(face->face) : static_cast<int>(weight);
  face->fallback = fallback_face;
  return add_face(std::move(face), file_path);
}

// The data is not copied, so it must outlive the face. The family is lower-cased before interning,
// as in the file overload.
bool LoadFontFace(Span<const byte> data, const String& family, Style::FontStyle, Style::FontWeight weight, bool fallback_face) {
  using namespace detail;
  if (!ensure_library()) return false;
  auto face = std::make_unique<Face>();
  if (data.empty() ||
      FT_New_Memory_Face(fonts().library, data.data(), static_cast<FT_Long>(data.size()), 0, &face->face) != 0) {
    Log::Message(Log::LT_ERROR, "quire: the font for family %s is not a face FreeType reads.", family.c_str());
    return false;
  }
  face->families.push_back(intern(lower(family)));
  face->weight = weight == Rml::Style::FontWeight::Auto ? face_weight(face->face) : static_cast<int>(weight);
  face->fallback = fallback_face;
  return add_face(std::move(face), family);
}

}  // namespace Rml
