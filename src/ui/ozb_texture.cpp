// Icon sources of the overlay's render interface: a key per OZB path, and
// the cell of the file's first image that a source names, cut out upright
// with a circular mask.
#include "tarn/ui/ozb_texture.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "tarn/log.h"
#include "tarn/ui/ozb.h"

namespace {

// Cells are numbered from 0 to 15 along the rows, from the top left of the upright picture.
constexpr int kGrid = 4;  // icons across and down

// The file's first image as RGBA, freed and closed with it.
class FirstImage {
 public:
  // Covers each early return of LoadTexture. The pixels are freed first and the file closed last;
  // rgba may still be null, and a file that failed to open is not closed.
  ~FirstImage() {
    std::free(rgba);
    if (opened) ozb_close(&file);
  }
  OzbFile file{};
  bool opened = false;
  OzbImageInfo info{};
  std::uint8_t* rgba = nullptr;
  int size = 0;
};

}  // namespace

namespace tarn::ui {

// Returns an empty vector for a null picture, sides that do not divide by the grid or a cell
// outside it; *size is written only on success.
std::vector<std::uint8_t> atlas_cell(const std::uint8_t* rgba, int width, int height, long cell, Rml::Vector2i* size) {
  if (!rgba || width <= 0 || height <= 0 || width % kGrid || height % kGrid || cell < 0 || cell >= kGrid * kGrid) {
    return {};
  }
  const int cw = width / kGrid, ch = height / kGrid;
  // Cell 6 is column 2, row 1.
  const int column = static_cast<int>(cell % kGrid), row = static_cast<int>(cell / kGrid);
  const float radius = static_cast<float>(std::min(cw, ch)) / 2, cx = static_cast<float>(cw) / 2,
              cy = static_cast<float>(ch) / 2;
  std::vector<std::uint8_t> out(std::size_t(cw) * ch * 4);
  for (int i = 0; i < ch; ++i) {
    // The rows are stored bottom-up: the cell's top row is the highest stored.
    const int stored = height - 1 - ch * row - i;
    // In a picture 64 rows high, cell 4 starts at stored row 64 - 1 - 16 = 47 and works downwards
    // from there.
    const std::uint8_t* src = rgba + (std::size_t(stored) * width + std::size_t(cw) * column) * 4;
    std::uint8_t* dst = out.data() + std::size_t(i) * cw * 4;
    for (int j = 0; j < cw; ++j) {
      // Measured from the pixel's centre, hence the half.
      const float d = std::hypot(static_cast<float>(j) + 0.5f - cx, static_cast<float>(i) + 0.5f - cy);
      // Coverage falls from 1 to 0 over the last pixel before the radius, which softens the
      // circle's edge.
      const float f = static_cast<float>(src[4 * j + 3]) / 255.0f * std::clamp(radius - d, 0.0f, 1.0f);
      // Colour is multiplied by the same factor as alpha, so the result is premultiplied: at half
      // coverage an opaque 200 becomes 100 with alpha 128.
      for (int c = 0; c < 3; ++c) dst[4 * j + c] = static_cast<std::uint8_t>(std::round(src[4 * j + c] * f));
      dst[4 * j + 3] = static_cast<std::uint8_t>(std::round(255.0f * f));
    }
  }
  *size = {cw, ch};
  return out;
}

}  // namespace tarn::ui

OzbTextureRenderInterface::~OzbTextureRenderInterface() = default;

// The first path gets key 0, so its cell 5 is "ozb:0#5". A path keeps its key for good, and both
// maps must gain it together, since LoadTexture only knows the key.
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
  // Sources without the prefix belong to the base class.
  if (source.size() <= 3 || source.compare(0, 4, "ozb:") != 0) {
    return RenderInterface_SDL_GPU::LoadTexture(dimensions, source);
  }
  // Cleared first, so each failure below leaves zero dimensions beside the zero handle.
  dimensions = {};
  const std::size_t hash = source.find('#', 4);
  // A source without '#' ends up as an unknown key.
  const auto path = hash == std::string::npos ? path_of.end() : path_of.find(source.substr(4, hash - 4));
  if (path == path_of.end()) {
    tarn_log_error("ozb texture: %s was never issued\n", source.c_str());
    return 0;
  }
  // hash is valid here, because a missing '#' has already returned. Numbers outside the grid are
  // left for atlas_cell to reject.
  const long cell = std::strtol(source.c_str() + hash + 1, nullptr, 10);
  const char* file = path->second.c_str();
  FirstImage image;
  if (ozb_open(&image.file, file) != 0) {
    tarn_log_error("ozb texture: cannot read %s\n", file);
    return 0;
  }
  image.opened = true;
  if (ozb_find_images(&image.file, &image.info, 1) != 1) {
    tarn_log_error("ozb texture: %s holds no image\n", file);
    return 0;
  }
  const OzbImageInfo& info = image.info;
  image.rgba = ozb_image_to_rgba(&info, &image.size);
  Rml::Vector2i size{};
  std::vector<std::uint8_t> pixels;
  // atlas_cell trusts the sides it is given, so they must match the decoded size before it reads.
  if (image.rgba && std::int64_t{image.size} == std::int64_t{info.width} * info.height * 4) {
    pixels = tarn::ui::atlas_cell(image.rgba, info.width, info.height, cell, &size);
  }
  // Failed decoding and a bad cell both end here, with one message.
  if (pixels.empty()) {
    tarn_log_error("ozb texture: %s image %dx%d format %d has no cell %ld\n", file, info.width, info.height,
                   info.format, cell);
    return 0;
  }
  dimensions = size;
  return GenerateTexture(pixels, size);
}
