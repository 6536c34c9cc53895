// Draws the button-prompt atlas at build time: every glyph is built from
// simple shapes in code, with its letters rasterised from the given font
// through FreeType. Writes the embedded array as C++ and a PPM (over a
// checkerboard, so transparency shows) for a person to look at.
//
//   prompt_atlas_gen FONT OUT.cpp OUT.ppm
#include <ft2build.h>
#include FT_FREETYPE_H

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "tarn/gpu/prompt_atlas.h"

namespace {

namespace atlas = tarn::gpu::prompt_atlas;

enum class Shape { face, shoulder, trigger, stick_click, back, start, dpad, stick };
enum Dir { none, up, down, left, right };

struct Rgb {
  std::uint8_t r, g, b;
};

// codepoint, shape, colour, label, direction. The face buttons come first,
// then shoulders, stick clicks, triggers, the two menu buttons, the
// directional pad and the two sticks' directions, in the order the pad
// control codes give them their codepoints.
#define PROMPT_GLYPHS(X)                             \
  X(0x80, face, (Rgb{46, 160, 67}), "A", none)       \
  X(0x81, face, (Rgb{214, 32, 38}), "B", none)       \
  X(0x82, face, (Rgb{38, 104, 214}), "X", none)      \
  X(0x83, face, (Rgb{232, 176, 22}), "Y", none)      \
  X(0x84, shoulder, (Rgb{64, 66, 74}), "LB", none)   \
  X(0x85, shoulder, (Rgb{64, 66, 74}), "RB", none)   \
  X(0x86, stick_click, (Rgb{64, 66, 74}), "L", none) \
  X(0x87, stick_click, (Rgb{64, 66, 74}), "R", none) \
  X(0x88, trigger, (Rgb{64, 66, 74}), "RT", none)    \
  X(0x89, trigger, (Rgb{64, 66, 74}), "LT", none)    \
  X(0x8A, back, (Rgb{64, 66, 74}), "", none)         \
  X(0x8B, start, (Rgb{64, 66, 74}), "", none)        \
  X(0x8D, dpad, (Rgb{64, 66, 74}), "", right)        \
  X(0x8E, dpad, (Rgb{64, 66, 74}), "", left)         \
  X(0x8F, dpad, (Rgb{64, 66, 74}), "", down)         \
  X(0x90, dpad, (Rgb{64, 66, 74}), "", up)           \
  X(0x91, stick, (Rgb{64, 66, 74}), "L", right)      \
  X(0x92, stick, (Rgb{64, 66, 74}), "L", left)       \
  X(0x93, stick, (Rgb{64, 66, 74}), "L", down)       \
  X(0x94, stick, (Rgb{64, 66, 74}), "L", up)         \
  X(0x95, stick, (Rgb{64, 66, 74}), "R", right)      \
  X(0x96, stick, (Rgb{64, 66, 74}), "R", left)       \
  X(0x97, stick, (Rgb{64, 66, 74}), "R", down)       \
  X(0x98, stick, (Rgb{64, 66, 74}), "R", up)

struct Glyph {
  std::uint16_t code;
  Shape shape;
  Rgb colour;
  const char* label;
  Dir dir;
};

#define PROMPT_GLYPH_ENTRY(code, shape, colour, label, dir) {code, Shape::shape, colour, label, dir},
const Glyph kGlyphs[] = {PROMPT_GLYPHS(PROMPT_GLYPH_ENTRY)};
#undef PROMPT_GLYPH_ENTRY

constexpr Rgb kWhite{255, 255, 255}, kRim{24, 24, 28}, kCapFill{232, 232, 236}, kCapEdge{70, 72, 82};

// Straight-alpha RGBA, rows from the top.
struct Canvas {
  std::vector<std::uint8_t> px = std::vector<std::uint8_t>(atlas::kBytes, 0);

  void blend(int x, int y, Rgb c, float alpha) {
    if (x < 0 || y < 0 || x >= int(atlas::kWidth) || y >= int(atlas::kHeight) || alpha <= 0) return;
    std::uint8_t* p = &px[(std::size_t(y) * atlas::kWidth + x) * 4];
    float da = p[3] / 255.0f, a = std::min(alpha, 1.0f);
    float oa = a + da * (1 - a);
    auto mix = [&](std::uint8_t s, std::uint8_t d) {
      return static_cast<std::uint8_t>(std::lround((s * a + d * da * (1 - a)) / oa));
    };
    p[0] = mix(c.r, p[0]);
    p[1] = mix(c.g, p[1]);
    p[2] = mix(c.b, p[2]);
    p[3] = static_cast<std::uint8_t>(std::lround(oa * 255));
  }

  // Fills what `inside` holds within the box, each pixel by its share of
  // 4 x 4 samples, in coordinates relative to (cx, cy).
  void fill(int x0, int y0, int x1, int y1, float cx, float cy, Rgb c, const std::function<bool(float, float)>& inside,
            float alpha = 1) {
    for (int y = y0; y < y1; ++y) {
      for (int x = x0; x < x1; ++x) {
        int hits = 0;
        for (int sy = 0; sy < 4; ++sy) {
          for (int sx = 0; sx < 4; ++sx) hits += inside(x + (sx + 0.5f) / 4 - cx, y + (sy + 0.5f) / 4 - cy);
        }
        blend(x, y, c, alpha * hits / 16.0f);
      }
    }
  }
};

bool in_circle(float x, float y, float r) { return x * x + y * y <= r * r; }

bool in_round_rect(float x, float y, float hw, float hh, float r) {
  float qx = std::fabs(x) - (hw - r), qy = std::fabs(y) - (hh - r);
  if (qx <= 0 || qy <= 0) return std::fabs(x) <= hw && std::fabs(y) <= hh;
  return qx * qx + qy * qy <= r * r;
}

// A triangle pointing along dir, centred at the origin, of half-size s.
bool in_arrow(float x, float y, Dir dir, float s) {
  float along = 0, across = 0;
  switch (dir) {
    case up:
      along = -y, across = x;
      break;
    case down:
      along = y, across = x;
      break;
    case left:
      along = -x, across = y;
      break;
    case right:
      along = x, across = y;
      break;
    case none:
      return false;
  }
  // Tip at along = s, base at along = -s with half-width s.
  return along >= -s && along <= s && std::fabs(across) <= (s - along) / 2;
}

struct Font {
  FT_Library lib = nullptr;
  FT_Face face = nullptr;
  ~Font() {
    if (face) FT_Done_Face(face);
    if (lib) FT_Done_FreeType(lib);
  }
};

// Letters the label in white, centred on (cx, cy) by its ink box.
bool letter(Canvas& canvas, const Font& font, const char* text, float cx, float cy, unsigned size, Rgb colour) {
  if (!*text) return true;
  if (FT_Set_Pixel_Sizes(font.face, 0, size)) return false;
  struct Ink {
    std::vector<std::uint8_t> cover;
    int left, top, w, h, pen;
  };
  std::vector<Ink> inks;
  int pen = 0, x_min = 1 << 20, x_max = -(1 << 20), y_min = 1 << 20, y_max = -(1 << 20);
  for (const char* c = text; *c; ++c) {
    if (FT_Load_Char(font.face, static_cast<unsigned char>(*c), FT_LOAD_RENDER)) return false;
    FT_GlyphSlot g = font.face->glyph;
    Ink ink{{}, g->bitmap_left, g->bitmap_top, int(g->bitmap.width), int(g->bitmap.rows), pen};
    for (int y = 0; y < ink.h; ++y) {
      const std::uint8_t* row = g->bitmap.buffer + y * g->bitmap.pitch;
      ink.cover.insert(ink.cover.end(), row, row + ink.w);
    }
    x_min = std::min(x_min, pen + ink.left);
    x_max = std::max(x_max, pen + ink.left + ink.w);
    y_min = std::min(y_min, -ink.top);
    y_max = std::max(y_max, -ink.top + ink.h);
    pen += int(g->advance.x >> 6);
    inks.push_back(std::move(ink));
  }
  int ox = int(std::lround(cx - (x_min + x_max) / 2.0f)), oy = int(std::lround(cy - (y_min + y_max) / 2.0f));
  for (const Ink& ink : inks) {
    for (int y = 0; y < ink.h; ++y) {
      for (int x = 0; x < ink.w; ++x) {
        canvas.blend(ox + ink.pen + ink.left + x, oy - ink.top + y, colour, ink.cover[y * ink.w + x] / 255.0f);
      }
    }
  }
  return true;
}

bool draw_glyph(Canvas& canvas, const Font& font, const Glyph& g) {
  atlas::Slot slot{};
  if (!atlas::slot_of(g.code, &slot)) return false;
  int x0 = int(atlas::slot_x(slot)), y0 = int(atlas::slot_y(slot));
  int x1 = x0 + int(atlas::kCell), y1 = y0 + int(atlas::kCell);
  float cx = x0 + atlas::kCell / 2.0f, cy = y0 + atlas::kCell / 2.0f;
  auto shape = [&](Rgb c, const std::function<bool(float, float)>& inside) {
    canvas.fill(x0, y0, x1, y1, cx, cy, c, inside);
  };
  switch (g.shape) {
    case Shape::face:
      shape(kRim, [](float x, float y) { return in_circle(x, y, 34); });
      shape(g.colour, [](float x, float y) { return in_circle(x, y, 31); });
      return letter(canvas, font, g.label, cx, cy, 40, kWhite);
    case Shape::shoulder:
      shape(kRim, [](float x, float y) { return in_round_rect(x, y + 2, 34, 20, 12); });
      shape(g.colour, [](float x, float y) { return in_round_rect(x, y + 2, 31, 17, 10); });
      return letter(canvas, font, g.label, cx, cy + 2, 26, kWhite);
    case Shape::trigger:
      shape(kRim,
            [](float x, float y) { return in_round_rect(x, y, 25, 34, 14) && (y > -8 || in_circle(x, y + 8, 27)); });
      shape(g.colour,
            [](float x, float y) { return in_round_rect(x, y, 22, 31, 12) && (y > -8 || in_circle(x, y + 8, 24)); });
      return letter(canvas, font, g.label, cx, cy + 4, 24, kWhite);
    case Shape::stick_click:
      shape(kRim, [](float x, float y) { return in_circle(x, y, 34); });
      shape(g.colour, [](float x, float y) { return in_circle(x, y, 31); });
      shape(kWhite, [](float x, float y) { return in_circle(x, y, 26) && !in_circle(x, y, 22); });
      shape(kWhite, [](float x, float y) { return in_arrow(x, y - 26, down, 5); });
      return letter(canvas, font, g.label, cx, cy, 26, kWhite);
    case Shape::back:
    case Shape::start: {
      shape(kRim, [](float x, float y) { return in_circle(x, y, 30); });
      shape(g.colour, [](float x, float y) { return in_circle(x, y, 27); });
      if (g.shape == Shape::back) {
        shape(kWhite, [](float x, float y) {
          return in_round_rect(x + 4, y + 4, 11, 8, 2) && !in_round_rect(x + 4, y + 4, 8, 5, 1);
        });
        shape(kWhite, [](float x, float y) { return in_round_rect(x - 4, y - 4, 11, 8, 2); });
      } else {
        for (float bar : {-9.0f, 0.0f, 9.0f}) {
          shape(kWhite, [bar](float x, float y) { return in_round_rect(x, y - bar, 13, 2.5f, 1.5f); });
        }
      }
      return true;
    }
    case Shape::dpad: {
      auto arm = [](float x, float y) { return in_round_rect(x, y, 11, 32, 4) || in_round_rect(x, y, 32, 11, 4); };
      shape(kRim, arm);
      shape(g.colour, [](float x, float y) { return in_round_rect(x, y, 8, 29, 3) || in_round_rect(x, y, 29, 8, 3); });
      float ax = g.dir == left ? -18.0f : g.dir == right ? 18.0f : 0.0f;
      float ay = g.dir == up ? -18.0f : g.dir == down ? 18.0f : 0.0f;
      shape(kWhite, [&](float x, float y) { return in_arrow(x - ax, y - ay, g.dir, 7); });
      return true;
    }
    case Shape::stick: {
      shape(kRim, [](float x, float y) { return in_circle(x, y, 25); });
      shape(g.colour, [](float x, float y) { return in_circle(x, y, 22); });
      float ax = g.dir == left ? -27.0f : g.dir == right ? 27.0f : 0.0f;
      float ay = g.dir == up ? -27.0f : g.dir == down ? 27.0f : 0.0f;
      shape(kRim, [&](float x, float y) { return in_arrow(x - ax, y - ay, g.dir, 7); });
      shape(kWhite, [&](float x, float y) { return in_arrow(x - ax, y - ay, g.dir, 5); });
      return letter(canvas, font, g.label, cx, cy, 24, kWhite);
    }
  }
  return false;
}

// A light key cap with a dark edge, cut into its left end, a middle that
// stretches (every column alike) and its right end.
void draw_keycap_frame(Canvas& canvas) {
  const float top = atlas::kKeycapTop + 3.0f, bottom = atlas::kKeycapBottom - 3.0f;
  const float half_h = (bottom - top) / 2, mid_y = (top + bottom) / 2;
  auto piece = [&](const atlas::FramePiece& p, float centre_x, float half_w) {
    canvas.fill(int(p.x0), int(atlas::kKeycapTop), int(p.x1), int(atlas::kKeycapBottom), centre_x, mid_y, kCapEdge,
                [=](float x, float y) { return in_round_rect(x, y, half_w, half_h, 12); });
    canvas.fill(int(p.x0), int(atlas::kKeycapTop), int(p.x1), int(atlas::kKeycapBottom), centre_x, mid_y, kCapFill,
                [=](float x, float y) { return in_round_rect(x, y, half_w - 3, half_h - 3, 9); });
  };
  // Each end is half of a cap that is twice the end's width, less a margin
  // of 1 pixel on its outer side.
  const float end = float(atlas::kKeycapLeft.x1 - atlas::kKeycapLeft.x0);
  piece(atlas::kKeycapLeft, atlas::kKeycapLeft.x1 + end - 1, 2 * end - 1);
  piece(atlas::kKeycapRight, atlas::kKeycapRight.x0 - end + 1, 2 * end - 1);
  // A cap far wider than the middle piece: its columns are all the same.
  piece(atlas::kKeycapMiddle, (atlas::kKeycapMiddle.x0 + atlas::kKeycapMiddle.x1) / 2.0f, 200);
}

bool write_cpp(const Canvas& canvas, const char* path) {
  std::FILE* f = std::fopen(path, "w");
  if (!f) return false;
  std::fprintf(f,
               "// Drawn by prompt_atlas_gen at build time; do not edit.\n#include \"tarn/gpu/prompt_atlas.h\"\n"
               "alignas(4) extern const unsigned char tarn_prompt_atlas[tarn::gpu::prompt_atlas::kBytes] = {\n");
  for (std::size_t i = 0; i < canvas.px.size(); ++i) {
    std::fprintf(f, "%u,%s", canvas.px[i], i % 32 == 31 ? "\n" : "");
  }
  std::fprintf(f, "};\n");
  return std::fclose(f) == 0;
}

bool write_ppm(const Canvas& canvas, const char* path) {
  std::FILE* f = std::fopen(path, "wb");
  if (!f) return false;
  std::fprintf(f, "P6\n%u %u\n255\n", atlas::kWidth, atlas::kHeight);
  for (std::uint32_t y = 0; y < atlas::kHeight; ++y) {
    for (std::uint32_t x = 0; x < atlas::kWidth; ++x) {
      const std::uint8_t* p = &canvas.px[(std::size_t(y) * atlas::kWidth + x) * 4];
      int back = ((x / 8 + y / 8) % 2) ? 200 : 140;
      for (int c = 0; c < 3; ++c) std::fputc((p[c] * p[3] + back * (255 - p[3])) / 255, f);
    }
  }
  return std::fclose(f) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: prompt_atlas_gen FONT OUT.cpp OUT.ppm\n");
    return 2;
  }
  Font font;
  if (FT_Init_FreeType(&font.lib) || FT_New_Face(font.lib, argv[1], 0, &font.face)) {
    std::fprintf(stderr, "prompt_atlas_gen: FreeType could not open the font %s.\n", argv[1]);
    return 1;
  }
  Canvas canvas;
  for (const Glyph& g : kGlyphs) {
    if (!draw_glyph(canvas, font, g)) {
      std::fprintf(stderr, "prompt_atlas_gen: glyph 0x%02x could not be drawn.\n", g.code);
      return 1;
    }
  }
  draw_keycap_frame(canvas);
  if (!write_cpp(canvas, argv[2]) || !write_ppm(canvas, argv[3])) {
    std::fprintf(stderr, "prompt_atlas_gen: could not write %s or %s.\n", argv[2], argv[3]);
    return 1;
  }
  return 0;
}
