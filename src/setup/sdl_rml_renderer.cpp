// The setup screen's triangles on SDL_RenderGeometry. The document layer
// hands over premultiplied colours and texels; SDL's blending wants
// straight alpha, so both are converted once, when compiled or uploaded.
#include "tarn/setup/sdl_rml_renderer.hpp"

#include <algorithm>

namespace setup_ui {

namespace {

SDL_FColor straight_colour(Rml::ColourbPremultiplied c) {
  if (c.alpha == 0) return {0, 0, 0, 0};
  const float a = c.alpha / 255.0f;
  auto channel = [a](Rml::byte v) { return std::min(v / 255.0f / a, 1.0f); };
  return {channel(c.red), channel(c.green), channel(c.blue), a};
}

Rml::byte straight_byte(Rml::byte v, Rml::byte alpha) {
  return static_cast<Rml::byte>(std::min(255, (v * 255 + alpha / 2) / alpha));
}

}  // namespace

SdlRmlRenderer::SdlRmlRenderer(SDL_Renderer* renderer_) : renderer(renderer_) {}

SdlRmlRenderer::~SdlRmlRenderer() {
  for (SDL_Texture* t : textures) {
    if (t) SDL_DestroyTexture(t);
  }
}

Rml::CompiledGeometryHandle SdlRmlRenderer::CompileGeometry(Rml::Span<const Rml::Vertex> vertices,
                                                            Rml::Span<const int> indices) {
  Geometry g;
  g.vertices.reserve(vertices.size());
  for (const Rml::Vertex& v : vertices) {
    g.vertices.push_back({{v.position.x, v.position.y}, straight_colour(v.colour), {v.tex_coord.x, v.tex_coord.y}});
    g.opaque = g.opaque && v.colour.alpha == 255;
  }
  g.indices.assign(indices.begin(), indices.end());
  const std::uintptr_t handle = next_geometry++;
  geometries.emplace(handle, std::move(g));
  return handle;
}

const SdlRmlRenderer::Geometry* SdlRmlRenderer::geometry(Rml::CompiledGeometryHandle handle) const {
  auto it = geometries.find(handle);
  return it == geometries.end() ? nullptr : &it->second;
}

SDL_Texture* SdlRmlRenderer::texture(Rml::TextureHandle handle) const {
  return handle >= 1 && handle <= textures.size() ? textures[handle - 1] : nullptr;
}

void SdlRmlRenderer::RenderGeometry(Rml::CompiledGeometryHandle handle, Rml::Vector2f translation,
                                    Rml::TextureHandle texture_handle) {
  const Geometry* g = geometry(handle);
  if (!g || g->indices.empty() || !renderer) return;
  std::vector<SDL_Vertex> moved = g->vertices;
  for (SDL_Vertex& v : moved) {
    v.position.x += translation.x;
    v.position.y += translation.y;
  }
  SDL_Texture* t = texture(texture_handle);
  // Untextured triangles blend by the draw mode. NONE writes alpha as it is,
  // which only opaque ones may have: for them it draws the same pixels as
  // BLEND without the software renderer's blending.
  if (!t) SDL_SetRenderDrawBlendMode(renderer, g->opaque ? SDL_BLENDMODE_NONE : SDL_BLENDMODE_BLEND);
  SDL_RenderGeometry(renderer, t, moved.data(), static_cast<int>(moved.size()),
                     g->indices.data(), static_cast<int>(g->indices.size()));
}

void SdlRmlRenderer::ReleaseGeometry(Rml::CompiledGeometryHandle handle) { geometries.erase(handle); }

Rml::TextureHandle SdlRmlRenderer::LoadTexture(Rml::Vector2i& dimensions, const Rml::String&) {
  dimensions = {0, 0};
  return 0;
}

Rml::TextureHandle SdlRmlRenderer::GenerateTexture(Rml::Span<const Rml::byte> pixels, Rml::Vector2i dimensions) {
  if (dimensions.x <= 0 || dimensions.y <= 0 || !renderer) return 0;
  const std::size_t bytes = std::size_t(dimensions.x) * std::size_t(dimensions.y) * 4;
  if (pixels.size() < bytes) return 0;
  // RGBA32 names the bytes in memory order, as the layer writes them; the
  // packed RGBA8888 would read them reversed on a little-endian machine.
  SDL_Texture* t =
      SDL_CreateTexture(renderer, SDL_PIXELFORMAT_RGBA32, SDL_TEXTUREACCESS_STATIC, dimensions.x, dimensions.y);
  if (!t) return 0;
  std::vector<Rml::byte> straight(pixels.begin(), pixels.begin() + static_cast<std::ptrdiff_t>(bytes));
  for (std::size_t i = 0; i < bytes; i += 4) {
    const Rml::byte a = straight[i + 3];
    for (std::size_t c = 0; c < 3; ++c) straight[i + c] = a ? straight_byte(straight[i + c], a) : 0;
  }
  SDL_UpdateTexture(t, nullptr, straight.data(), dimensions.x * 4);
  SDL_SetTextureBlendMode(t, SDL_BLENDMODE_BLEND);
  SDL_SetTextureScaleMode(t, SDL_SCALEMODE_LINEAR);
  textures.push_back(t);
  return textures.size();
}

void SdlRmlRenderer::ReleaseTexture(Rml::TextureHandle texture) {
  if (texture < 1 || texture > textures.size()) return;
  SDL_Texture*& t = textures[texture - 1];
  if (t) SDL_DestroyTexture(t);
  t = nullptr;
}

void SdlRmlRenderer::apply_scissor() {
  if (!renderer) return;
  if (!scissor_enabled) {
    SDL_SetRenderClipRect(renderer, nullptr);
    return;
  }
  const SDL_Rect r{scissor.Left(), scissor.Top(), scissor.Width(), scissor.Height()};
  SDL_SetRenderClipRect(renderer, &r);
}

void SdlRmlRenderer::EnableScissorRegion(bool enable) {
  scissor_enabled = enable;
  apply_scissor();
}

void SdlRmlRenderer::SetScissorRegion(Rml::Rectanglei region) {
  scissor = region;
  if (scissor_enabled) apply_scissor();
}

}  // namespace setup_ui
