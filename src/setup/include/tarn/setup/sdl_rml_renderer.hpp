// The setup screen's render interface on SDL's 2D renderer: triangles,
// textures made from pixel data (the font atlases) and a rectangular
// scissor. Everything else keeps the document layer's do-nothing defaults,
// which the setup style sheet never needs.
#pragma once

#include <SDL3/SDL_render.h>

#include <cstdint>
#include <unordered_map>
#include <vector>

#include "quire/rml.hpp"

namespace setup_ui {

class SdlRmlRenderer : public Rml::RenderInterface {
 public:
  struct Geometry {
    std::vector<SDL_Vertex> vertices;  // straight-alpha colours
    std::vector<int> indices;
    bool opaque = true;  // every vertex at full alpha
  };

  // renderer may be null: then nothing is drawn or created.
  explicit SdlRmlRenderer(SDL_Renderer* renderer);
  ~SdlRmlRenderer() override;
  SdlRmlRenderer(const SdlRmlRenderer&) = delete;
  SdlRmlRenderer& operator=(const SdlRmlRenderer&) = delete;

  Rml::CompiledGeometryHandle CompileGeometry(Rml::Span<const Rml::Vertex> vertices,
                                              Rml::Span<const int> indices) override;
  void RenderGeometry(Rml::CompiledGeometryHandle geometry, Rml::Vector2f translation,
                      Rml::TextureHandle texture) override;
  void ReleaseGeometry(Rml::CompiledGeometryHandle geometry) override;
  // Image files are never loaded: 0, with dimensions 0 x 0.
  Rml::TextureHandle LoadTexture(Rml::Vector2i& dimensions, const Rml::String& source) override;
  // Premultiplied RGBA bytes, rows of width x 4.
  Rml::TextureHandle GenerateTexture(Rml::Span<const Rml::byte> pixels, Rml::Vector2i dimensions) override;
  void ReleaseTexture(Rml::TextureHandle texture) override;
  void EnableScissorRegion(bool enable) override;
  void SetScissorRegion(Rml::Rectanglei region) override;

  // What a handle stands for; null when unknown or released.
  const Geometry* geometry(Rml::CompiledGeometryHandle handle) const;
  SDL_Texture* texture(Rml::TextureHandle handle) const;

 private:
  void apply_scissor();

  SDL_Renderer* renderer;
  std::unordered_map<std::uintptr_t, Geometry> geometries;
  std::uintptr_t next_geometry = 1;
  std::vector<SDL_Texture*> textures;  // handle = position + 1; released ones stay null
  bool scissor_enabled = false;
  Rml::Rectanglei scissor{};
};

}  // namespace setup_ui
