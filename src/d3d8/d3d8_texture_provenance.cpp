// The provenance record of a texture: what it was made as, which levels
// were uploaded, and a hash of its latest level 0 for traces.
#include <cstring>

#include "tarn/d3d8/d3d8_texture_diag.h"

namespace tarn::d3d8 {

std::uint64_t d3d8_fnv1a64(const void* bytes, std::uint64_t length) {
  std::uint64_t h = 0xcbf29ce484222325ull;
  const auto* p = static_cast<const unsigned char*>(bytes);
  for (std::uint64_t i = 0; i < length; ++i) h = (h ^ p[i]) * 0x100000001b3ull;
  return h;
}

void d3d8_texture_provenance_init(D3D8TextureProvenance* p, std::uint32_t width, std::uint32_t height,
                                  std::uint32_t format, std::uint32_t levels, std::uint32_t faces) {
  if (!p) return;
  std::memset(p, 0, sizeof *p);
  *p = {1, width, height, format, levels, faces, 0, 0, 0, 0, 0};
}

void d3d8_texture_provenance_uploaded(D3D8TextureProvenance* p, std::uint32_t face, std::uint32_t level,
                                      const void* bytes, std::uint64_t length) {
  if (!p || !bytes) return;
  ++p->uploads;
  // Cube faces are counted only: a trace names a 2D texture by its level 0.
  if (p->faces != 1 || face != 0 || level >= 64) return;
  p->level_mask |= std::uint64_t{1} << level;
  if (level != 0) return;
  p->hash = d3d8_fnv1a64(bytes, length);
  p->hashed = 1;
  ++p->level0_uploads;
}

}  // namespace tarn::d3d8
