// The overlay's render interface: the SDL GPU one, plus image sources
// "ozb:<key>#<cell>" that stand for one icon cell of a game OZB file. A
// source carries a key, never the path; keys are issued in the order paths
// are first asked for and live as long as the interface.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "tarn/ui/sdl_gpu_render.hpp"

class OzbTextureRenderInterface : public RenderInterface_SDL_GPU {
 public:
  using RenderInterface_SDL_GPU::RenderInterface_SDL_GPU;
  ~OzbTextureRenderInterface() override;

  // "ozb:" + the path's key + "#" + cell in decimal.
  std::string source_for(const std::string& path, int cell);
  // "ozb:" sources are icon cells, cut from the first image of the file
  // read anew each time; every other source is an image file.
  Rml::TextureHandle LoadTexture(Rml::Vector2i& dimensions, const Rml::String& source) override;

 private:
  std::map<std::string, std::string> key_of;   // OZB path -> key
  std::map<std::string, std::string> path_of;  // key -> OZB path
};

namespace tarn::ui {

// Cell 0..15 of a 4 x 4 grid of icons in an RGBA image whose rows are
// stored bottom-up, numbered left to right and top to bottom as the
// picture is seen: upright, premultiplied and masked to a circle with a
// one-pixel soft edge; *size its width and height. Empty unless width and
// height are multiples of 4 and the cell is in the grid.
std::vector<std::uint8_t> atlas_cell(const std::uint8_t* rgba, int width, int height, long cell, Rml::Vector2i* size);

}  // namespace tarn::ui
