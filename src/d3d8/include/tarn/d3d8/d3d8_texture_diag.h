// Where a texture's bytes came from, and how bright the guest's textures
// are: observe-only records the upload path feeds.
#pragma once

#include <cstdint>

// One per texture; the draw carries a copy for traces.
struct D3D8TextureProvenance {
  std::uint32_t valid;
  std::uint32_t width, height;  // of level 0
  std::uint32_t format;         // the D3DFORMAT it was created with
  std::uint32_t levels;
  std::uint32_t faces;       // 1 for a 2D texture, 6 for a cube
  std::uint64_t level_mask;  // bit n once level n of a 2D texture was uploaded
  std::uint32_t uploads;     // of any face and level
  std::uint32_t hashed;      // 1 once level 0 of a 2D texture was hashed
  std::uint64_t hash;        // FNV-1a 64 of the last level-0 upload
  std::uint64_t level0_uploads;
};
static_assert(sizeof(D3D8TextureProvenance) == 14 * 4);

struct D3D8TextureLumaStats {
  std::int32_t textures;
  std::uint64_t unreadable;
  std::uint64_t dropped;
  double mean;  // of the measured means
};

namespace tarn::d3d8 {

// Nothing for a null record.
void d3d8_texture_provenance_init(D3D8TextureProvenance* p, std::uint32_t width, std::uint32_t height,
                                  std::uint32_t format, std::uint32_t levels, std::uint32_t faces);
// Nothing for a null record or null bytes.
void d3d8_texture_provenance_uploaded(D3D8TextureProvenance* p, std::uint32_t face, std::uint32_t level,
                                      const void* bytes, std::uint64_t length);
std::uint64_t d3d8_fnv1a64(const void* bytes, std::uint64_t length);

// Measures one level-0 upload while TARN_TEXTURE_LUMA is set.
void d3d8_texture_luma_note(std::uint32_t handle, std::uint32_t format, std::uint32_t width, std::uint32_t height,
                            const void* bytes, std::uint32_t length);
void d3d8_texture_luma_report();
// The mean of the measured means, 0 without textures.
double d3d8_texture_luma_get_stats(D3D8TextureLumaStats* out);

}  // namespace tarn::d3d8
