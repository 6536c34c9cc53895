// Paint: each element's geometry in its own coordinates (background over
// the padding box, one border with one radius, an image, text runs), drawn
// translated in document order with scissors for clipping boxes. Geometry
// is compiled again only when what it shows changed.
#include <algorithm>
#include <cmath>

#include "internal.hpp"

namespace Rml::detail {

namespace {

// Walks the element tree and issues its draw calls, parents before children. A Painter lives for
// one paint_document call; what lasts between frames sits elsewhere, the geometry handles and
// dirty marks in the nodes and the current scissor in the context. A visit checks whether a node's
// stored geometry still fits, rebuilds it through a Mesh if not, then draws it at the node's
// absolute position, so a plain move needs no rebuild. The clip travels down as an argument, which
// keeps one subtree's clipping away from its siblings.
constexpr float kPi = 3.14159265358979f;

ColourbPremultiplied premultiply(std::uint32_t rgba) {
  // Red is in the lowest byte and alpha in the highest. Adding 127 before the division rounds to
  // nearest: 200 at alpha 128 gives (25600 + 127) / 255 = 100.
  unsigned a = rgba >> 24;
  auto mul = [a](unsigned v) { return static_cast<byte>((v * a + 127) / 255); };
  return {mul(rgba & 0xFF), mul(rgba >> 8 & 0xFF), mul(rgba >> 16 & 0xFF), static_cast<byte>(a)};
}

struct Mesh {
  std::vector<Vertex> vertices;
  std::vector<int> indices;
  bool empty() const { return indices.empty(); }
};

// The outline of a rounded rectangle, clockwise from the top-left corner's
// left end; `segments` points per corner beyond the first.
void outline(std::vector<Vector2f>& out, Rectanglef r, float radius, int segments) {
  out.clear();
  const Vector2f centres[4] = {{r.p0.x + radius, r.p0.y + radius},
                               {r.p1.x - radius, r.p0.y + radius},
                               {r.p1.x - radius, r.p1.y - radius},
                               {r.p0.x + radius, r.p1.y - radius}};
  for (int corner = 0; corner < 4; ++corner) {
    // The first corner starts at pi, pointing left, and turns to 1.5 pi, which points up because y
    // runs downwards; each later corner starts a quarter turn further.
    float start = kPi * (1.0f + 0.5f * float(corner));
    for (int k = 0; k <= segments; ++k) {
      // With segments at 0 each corner gets one point, for k = 0, and the max only prevents a
      // division by zero.
      float a = start + 0.5f * kPi * float(k) / float(std::max(segments, 1));
      out.push_back({centres[corner].x + radius * std::cos(a), centres[corner].y + radius * std::sin(a)});
    }
  }
}

void fill(Mesh& m, const std::vector<Vector2f>& shape, ColourbPremultiplied colour) {
  int base = static_cast<int>(m.vertices.size());
  for (Vector2f p : shape) m.vertices.push_back({p, colour, {0, 0}});
  // A triangle fan from the first point, which is right only for convex shapes. Twelve points give
  // ten triangles; fewer than three give none.
  for (int i = 1; i + 1 < static_cast<int>(shape.size()); ++i) {
    m.indices.insert(m.indices.end(), {base, base + i, base + i + 1});
  }
}

void ring(Mesh& m, const std::vector<Vector2f>& outer, const std::vector<Vector2f>& inner, ColourbPremultiplied colour) {
  // Both outlines need the same number of points, since point i of one is joined to point i of the
  // other. Outer points take even offsets from base, inner ones odd, and the modulo below closes
  // the loop.
  int base = static_cast<int>(m.vertices.size());
  int n = static_cast<int>(outer.size());
  for (int i = 0; i < n; ++i) {
    m.vertices.push_back({outer[static_cast<std::size_t>(i)], colour, {0, 0}});
    m.vertices.push_back({inner[static_cast<std::size_t>(i)], colour, {0, 0}});
  }
  for (int i = 0; i < n; ++i) {
    int j = (i + 1) % n;
    int o0 = base + 2 * i, i0 = o0 + 1, o1 = base + 2 * j, i1 = o1 + 1;
    m.indices.insert(m.indices.end(), {o0, o1, i1, o0, i1, i0});
  }
}

void quad(Mesh& m, Rectanglef r, Rectanglef uv, ColourbPremultiplied colour) {
  int base = static_cast<int>(m.vertices.size());
  m.vertices.push_back({r.p0, colour, uv.p0});
  m.vertices.push_back({{r.p1.x, r.p0.y}, colour, {uv.p1.x, uv.p0.y}});
  m.vertices.push_back({r.p1, colour, uv.p1});
  m.vertices.push_back({{r.p0.x, r.p1.y}, colour, {uv.p0.x, uv.p1.y}});
  m.indices.insert(m.indices.end(), {base, base + 1, base + 2, base, base + 2, base + 3});
}

struct Painter {
  Context::Impl& c;
  RenderInterface* render;
  float dp;

  CompiledGeometryHandle compile(const Mesh& m) {
    // 0 means no geometry: draw skips it and the build methods do not release it.
    if (m.empty()) return 0;
    return render->CompileGeometry(Span<const Vertex>(m.vertices), Span<const int>(m.indices));
  }

  void use_clip(const std::optional<Rectanglei>& clip) {
    // Skips calls when the wanted scissor is already set. While scissor_known is false nothing is
    // assumed about the renderer. Code that changes the scissor elsewhere must clear
    // scissor_known, or this test compares against stale state.
    if (c.scissor_known && c.scissor == clip) return;
    if (!clip) {
      render->EnableScissorRegion(false);
    } else {
      if (!c.scissor_known || !c.scissor) render->EnableScissorRegion(true);
      render->SetScissorRegion(*clip);
    }
    c.scissor = clip;
    c.scissor_known = true;
  }

  void draw(CompiledGeometryHandle g, Vector2f at, TextureHandle texture, const std::optional<Rectanglei>& clip) {
    if (!g) return;
    use_clip(clip);
    render->RenderGeometry(g, at, texture);
  }

  void build_box(Node& n) {
    if (n.box_geometry) render->ReleaseGeometry(n.box_geometry);
    // Cleared at once, so the early return below cannot leave a released handle to be drawn.
    n.box_geometry = 0;
    Vector2f size = n.box.GetSize(BoxArea::Border);
    if (size.x <= 0 || size.y <= 0) return;
    // One width serves all four sides. Capped at half of each dimension, it can shrink the padding
    // box to nothing but not turn it inside out.
    float bw = std::min({n.box.border[0], size.x / 2, size.y / 2});
    // Capped at half the shorter side: 30 on a 100 by 40 box becomes 20, and a border of 2 then
    // leaves an inner radius of 18.
    float radius = std::min(resolve_length(n.style[Prop::border_radius], size.x, n.style.font_px, dp),
                            std::min(size.x, size.y) / 2);
    radius = std::max(radius, 0.0f);
    // Radius 8 gives 4 segments and radius 60 gives 24. Both outlines use this count, even when
    // the inner radius is 0, because ring pairs their points.
    int segments = radius > 0 ? std::clamp(int(std::ceil(radius / 2)), 2, 24) : 0;
    ColourbPremultiplied bg = premultiply(n.style[Prop::background_color].colour);
    ColourbPremultiplied border = premultiply(n.style[Prop::border_color].colour);
    Mesh m;
    std::vector<Vector2f> outer, inner;
    Rectanglef box{{0, 0}, size};
    Rectanglef padding{{bw, bw}, {size.x - bw, size.y - bw}};
    outline(inner, padding, std::max(radius - bw, 0.0f), segments);
    if (bg.alpha > 0 && padding.Width() > 0 && padding.Height() > 0) fill(m, inner, bg);
    if (bw > 0 && border.alpha > 0) {
      outline(outer, box, radius, segments);
      ring(m, outer, inner, border);
    }
    n.box_geometry = compile(m);
  }

  void build_image(Node& n) {
    if (n.image_geometry) render->ReleaseGeometry(n.image_geometry);
    n.image_geometry = 0;
    if (!n.texture) return;
    Vector2f at = n.box.GetPosition(BoxArea::Content);
    Mesh m;
    quad(m, {at, at + n.box.content}, {{0, 0}, {1, 1}}, {255, 255, 255, 255});
    n.image_geometry = compile(m);
  }

  bool text_current(const Node& n) const {
    if (n.paint_dirty || n.fragments != n.compiled_fragments) return false;
    // Texture coordinates are fractions of the atlas size, so text built for another generation of
    // its atlas is rebuilt.
    for (const TextGeometry& t : n.text_geometry) {
      if (t.generation != t.atlas->generation) return false;
    }
    return true;
  }

  void build_text(Node& n) {
    for (TextGeometry& t : n.text_geometry) {
      if (t.handle) render->ReleaseGeometry(t.handle);
    }
    n.text_geometry.clear();
    // Stored before the font check, so without a font the lookup is not repeated until the node is
    // dirty or its fragments change.
    n.compiled_fragments = n.fragments;
    FontSize* font = font_for(n.style[Prop::font_family].atom, int(n.style[Prop::font_weight].number),
                              int(std::lround(n.style.font_px)));
    if (!font) return;
    float spacing = resolve_length(n.style[Prop::letter_spacing], 0, n.style.font_px, dp);
    ColourbPremultiplied colour = premultiply(n.style[Prop::color].colour);
    // One mesh per atlas, because a draw call takes one texture and the glyphs of one text can
    // come from several atlases.
    std::vector<std::pair<Atlas*, Mesh>> meshes;
    for (const Fragment& f : n.fragments) {
      float pen = std::round(f.x), baseline = std::round(f.baseline);
      // Starts empty for each fragment, so no kerning is applied across fragments.
      const Glyph* previous = nullptr;
      for (char32_t ch : f.text) {
        const Glyph& g = font_glyph(font, ch);
        if (previous) pen += font_kerning(font, *previous, g);
        previous = &g;
        // A glyph without area draws nothing but still advances the pen.
        if (g.width > 0 && g.height > 0) {
          Atlas* atlas = &font_atlas(g.from);
          auto it = std::find_if(meshes.begin(), meshes.end(), [&](const auto& p) { return p.first == atlas; });
          if (it == meshes.end()) {
            meshes.emplace_back(atlas, Mesh{});
            it = meshes.end() - 1;
          }
          // top counts upwards from the baseline while y runs downwards: baseline 20, top 12 and
          // height 15 give a quad from 8 to 23.
          Rectanglef r{{pen + float(g.left), baseline - float(g.top)},
                       {pen + float(g.left + g.width), baseline - float(g.top - g.height)}};
          float aw = float(atlas->width), ah = float(atlas->height);
          Rectanglef uv{{float(g.atlas_x) / aw, float(g.atlas_y) / ah},
                        {float(g.atlas_x + g.width) / aw, float(g.atlas_y + g.height) / ah}};
          quad(it->second, r, uv, colour);
        }
        pen += g.advance + spacing;
      }
    }
    for (auto& [atlas, mesh] : meshes) n.text_geometry.push_back({atlas, atlas->generation, compile(mesh)});
  }

  static std::optional<Rectanglei> to_pixels(const std::optional<Rectanglef>& r) {
    if (!r) return std::nullopt;
    // Rounds outwards so that partly covered pixels stay inside: 10.4 to 20.2 becomes 10 to 21.
    Rectanglei out{{int(std::floor(r->p0.x)), int(std::floor(r->p0.y))}, {int(std::ceil(r->p1.x)), int(std::ceil(r->p1.y))}};
    out.p1 = {std::max(out.p1.x, out.p0.x), std::max(out.p1.y, out.p0.y)};
    return out;
  }

  void paint(Element* e, const std::optional<Rectanglef>& clip) {
    Node& n = N(e);
    if (!is_displayed(n) || !n.laid_out) return;
    std::optional<Rectanglei> pixels = to_pixels(clip);
    bool visible = n.style.kw(Prop::visibility) == kw::shown;
    if (n.is_text()) {
      if (!visible) return;
      if (!text_current(n)) build_text(n);
      n.paint_dirty = false;
      Vector2f at{std::round(n.absolute.x), std::round(n.absolute.y)};
      for (const TextGeometry& t : n.text_geometry) draw(t.handle, at, t.atlas->texture, pixels);
      return;
    }
    Vector2f size = n.box.GetSize(BoxArea::Border);
    if (visible) {
      // A change that keeps the border size, such as a new colour, has to set paint_dirty, or the
      // old geometry is drawn again.
      if (n.paint_dirty || !(n.painted_size == size)) {
        build_box(n);
        build_image(n);
        n.painted_size = size;
        n.paint_dirty = false;
      }
      draw(n.box_geometry, n.absolute, 0, pixels);
      draw(n.image_geometry, n.absolute, n.texture, pixels);
    }
    // Reached for hidden elements too: visibility is tested per node, so a shown child of a hidden
    // parent is still painted.
    std::optional<Rectanglef> inner = clip_for_children(n, clip);
    if (inner && (inner->Width() <= 0 || inner->Height() <= 0)) return;  // clipped away
    for (auto& child : n.children) paint(child.get(), inner);
  }
};

}  // namespace

void paint_document(Context::Impl& c, ElementDocument* document) {
  // The context's own renderer takes precedence over the global one. With neither, nothing is
  // painted and the dirty marks stay for a later call.
  RenderInterface* render = c.render ? c.render : GetRenderInterface();
  if (!render) return;
  Painter{c, render, c.dp_ratio}.paint(document, std::nullopt);
}

}  // namespace Rml::detail
