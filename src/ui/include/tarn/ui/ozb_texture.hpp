// The overlay's render interface: the SDL GPU one, plus image sources
// "ozb:<key>#<cell>" that stand for one icon cell of a game OZB file. A
// source carries a key, never the path; keys are issued in the order paths
// are first asked for and live as long as the interface.
#pragma once

#include <map>
#include <string>

#include "tarn/ui/sdl_gpu_render.hpp"

class OzbTextureRenderInterface : public RenderInterface_SDL_GPU {
 public:
  using RenderInterface_SDL_GPU::RenderInterface_SDL_GPU;
  ~OzbTextureRenderInterface() override;

  // "ozb:" + the path's key + "#" + cell in decimal.
  std::string source_for(const std::string& path, int cell);
  // "ozb:" sources are icon cells (none is served yet: 0); every other
  // source is an image file.
  Rml::TextureHandle LoadTexture(Rml::Vector2i& dimensions, const Rml::String& source) override;

 private:
  std::map<std::string, std::string> key_of;   // OZB path -> key
  std::map<std::string, std::string> path_of;  // key -> OZB path
};
