// The D3DCAPS8 block both GetDeviceCaps methods answer, and its log dump.
#include <cstring>

#include "tarn/d3d8/d3d8.h"
#include "tarn/log.h"

namespace tarn::d3d8 {

namespace {

// A float field's bits.
constexpr std::uint32_t bits(float f) { return __builtin_bit_cast(std::uint32_t, f); }

// X(field, kind, value) in the public field order; kind U prints as hex,
// F as a float. a is the adapter, t the device type, l the limits.
#define D3D8_CAPS_FIELDS(X)                              \
  X(DeviceType, U, t)                                    \
  X(AdapterOrdinal, U, a)                                \
  X(Caps, U, 0x00020000u)                                \
  X(Caps2, U, 0x301A0000u)                               \
  X(Caps3, U, 0x00000020u)                               \
  X(PresentationIntervals, U, 0x80000001u)               \
  X(CursorCaps, U, 0x00000001u)                          \
  X(DevCaps, U, 0x0019AFF0u)                             \
  X(PrimitiveMiscCaps, U, 0x00000FF2u)                   \
  X(RasterCaps, U, 0x00776191u)                          \
  X(ZCmpCaps, U, 0x000000FFu)                            \
  X(SrcBlendCaps, U, 0x00001FFFu)                        \
  X(DestBlendCaps, U, 0x00001FFFu)                       \
  X(AlphaCmpCaps, U, 0x000000FFu)                        \
  X(ShadeCaps, U, 0x00084208u)                           \
  X(TextureCaps, U, 0x0001E985u)                         \
  X(TextureFilterCaps, U, 0x07030700u)                   \
  X(CubeTextureFilterCaps, U, 0x07030700u)               \
  X(VolumeTextureFilterCaps, U, 0x07030700u)             \
  X(TextureAddressCaps, U, 0x0000003Fu)                  \
  X(VolumeTextureAddressCaps, U, 0x0000003Fu)            \
  X(LineCaps, U, 0x0000001Fu)                            \
  X(MaxTextureWidth, U, l.max_texture_size)              \
  X(MaxTextureHeight, U, l.max_texture_size)             \
  X(MaxVolumeExtent, U, l.max_volume_extent)             \
  X(MaxTextureRepeat, U, 8192u)                          \
  X(MaxTextureAspectRatio, U, l.max_texture_size)        \
  X(MaxAnisotropy, U, l.max_anisotropy)                  \
  X(MaxVertexW, F, bits(1.0e10f))                        \
  X(GuardBandLeft, F, bits(0.0f))                        \
  X(GuardBandTop, F, bits(0.0f))                         \
  X(GuardBandRight, F, bits(0.0f))                       \
  X(GuardBandBottom, F, bits(0.0f))                      \
  X(ExtentsAdjust, F, bits(0.0f))                        \
  X(StencilCaps, U, 0x000000FFu)                         \
  X(FVFCaps, U, 0x00100008u)                             \
  X(TextureOpCaps, U, 0x03FFFFFFu)                       \
  X(MaxTextureBlendStages, U, 8u)                        \
  X(MaxSimultaneousTextures, U, l.simultaneous_textures) \
  X(VertexProcessingCaps, U, 0x0000007Bu)                \
  X(MaxActiveLights, U, 8u)                              \
  X(MaxUserClipPlanes, U, 6u)                            \
  X(MaxVertexBlendMatrices, U, 4u)                       \
  X(MaxVertexBlendMatrixIndex, U, 0u)                    \
  X(MaxPointSize, F, bits(64.0f))                        \
  X(MaxPrimitiveCount, U, 0x000FFFFFu)                   \
  X(MaxVertexIndex, U, 0x00FFFFFFu)                      \
  X(MaxStreams, U, 16u)                                  \
  X(MaxStreamStride, U, 256u)                            \
  X(VertexShaderVersion, U, 0xFFFE0101u)                 \
  X(MaxVertexShaderConst, U, 256u)                       \
  X(PixelShaderVersion, U, 0xFFFF0101u)                  \
  X(MaxPixelShaderValue, F, bits(1.0f))

// How d3d8_caps_dump prints one dword of the block: its label, and whether the bits are read as a
// float.
struct CapsField {
  const char* name;
  bool is_float;
};

// The kind letter is turned into a string and its first character tested, so F gives true and U
// gives false. The value column is dropped here, which is why rows may mention a, t and l although
// none of them exists at this scope.
constexpr CapsField kFields[] = {
#define D3D8_CAPS_NAME(field, kind, value) {#field, #kind[0] == 'F'},
    D3D8_CAPS_FIELDS(D3D8_CAPS_NAME)
#undef D3D8_CAPS_NAME
};
// d3d8_caps_fill writes one dword per row without a bound of its own, and d3d8_caps_dump loops to
// kD3D8CapsFields. A row added or removed without changing that constant stops the build here.
static_assert(sizeof kFields / sizeof kFields[0] == kD3D8CapsFields);

}  // namespace

// The four values are assigned by position, so reordering the members of D3D8CapsLimits would
// silently give each limit another's number. Whatever the struct held before is replaced.
void d3d8_caps_limits_default(D3D8CapsLimits* limits) { *limits = {4096, 512, 16, 8}; }

// The rows of D3D8_CAPS_FIELDS name a, t and l directly, so these two parameters and the local
// reference below must keep those names. limits is dereferenced at once and must not be null.
void d3d8_caps_fill(D3D8Caps* caps, std::uint32_t a, std::uint32_t t, const D3D8CapsLimits* limits) {
  const D3D8CapsLimits& l = *limits;
  int i = 0;
// Each row becomes one assignment and moves i on, so row order alone decides the layout:
// DeviceType lands in dword 0, AdapterOrdinal in 1, Caps in 2. Float rows have already passed
// through bits(), so 1.0f is stored as 0x3F800000 and not converted to the integer 1.
#define D3D8_CAPS_VALUE(field, kind, value) caps->dword[i++] = static_cast<std::uint32_t>(value);
  D3D8_CAPS_FIELDS(D3D8_CAPS_VALUE)
#undef D3D8_CAPS_VALUE
}

// Labels and values pair up by index, which holds because kFields and the fill both expand the
// same row list. The source text only says in the log where the block came from.
void d3d8_caps_dump(const D3D8Caps* caps, const char* source) {
  tarn_log_info("CAPS BLOCK from %s -- %d field(s); compare with the stock game's (tools/build_stocklog)\n", source,
                kD3D8CapsFields);
  for (int i = 0; i < kD3D8CapsFields; ++i) {
    if (kFields[i].is_float) {
      float f;
      // Copies the stored bits back into a float without converting them, the reverse of bits(). A
      // MaxPointSize of 0x42800000 therefore prints as 64.000000, where a plain cast would print
      // the integer's value.
      std::memcpy(&f, &caps->dword[i], sizeof f);
      tarn_log_info("CAPS %-28s = %.6f\n", kFields[i].name, static_cast<double>(f));
    } else {
      tarn_log_info("CAPS %-28s = 0x%08x\n", kFields[i].name, caps->dword[i]);
    }
  }
}

}  // namespace tarn::d3d8
