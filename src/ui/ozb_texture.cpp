// Icon sources of the overlay's render interface. Keys are handed out here;
// cutting the cells out of the game's OZB images is not built yet, so an
// icon source yields no texture and its zone shows no picture.
#include "tarn/ui/ozb_texture.hpp"

OzbTextureRenderInterface::~OzbTextureRenderInterface() = default;

std::string OzbTextureRenderInterface::source_for(const std::string& path, int cell) {
  auto it = key_of.find(path);
  if (it == key_of.end()) {
    std::string key = std::to_string(key_of.size());
    it = key_of.emplace(path, key).first;
    path_of.emplace(key, path);
  }
  return "ozb:" + it->second + "#" + std::to_string(cell);
}

Rml::TextureHandle OzbTextureRenderInterface::LoadTexture(Rml::Vector2i& dimensions, const Rml::String& source) {
  if (source.size() > 3 && source.compare(0, 4, "ozb:") == 0) {
    dimensions = {};
    return 0;
  }
  return RenderInterface_SDL_GPU::LoadTexture(dimensions, source);
}
