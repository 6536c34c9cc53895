// The formats surfaces and textures know, looked up from their one list.
#include "d3d8_internal.hpp"

namespace tarn::d3d8 {

namespace detail {

namespace {

#define D3D8_FORMAT_ROW(format, bpp, gpu, block) {format, bpp, gpu, block},
constexpr FormatInfo kFormats[] = {D3D8_FORMATS(D3D8_FORMAT_ROW)};
#undef D3D8_FORMAT_ROW

}  // namespace

const FormatInfo* format_info(std::uint32_t format) {
  for (const FormatInfo& f : kFormats) {
    if (f.format == format) return &f;
  }
  return nullptr;
}

const FormatInfo* texture_format(std::uint32_t format) {
  const FormatInfo* f = format_info(format);
  return f && f->gpu_format ? f : nullptr;
}

}  // namespace detail

std::uint32_t d3d8_format_bpp(std::uint32_t format) {
  const detail::FormatInfo* f = detail::format_info(format);
  return f ? f->bytes_per_pixel : 0;
}

}  // namespace tarn::d3d8
