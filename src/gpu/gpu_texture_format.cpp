// The formats a texture can have: how each is stored and how large a level is.
#include <cstring>

#include "gpu_internal.hpp"
#include "tarn/log.h"

namespace {

// A block is a square of block by block texels stored in block_bytes; an uncompressed format is
// the case of block 1.
struct FormatInfo {
  GpuFormat format;
  const char* name;
  SDL_GPUTextureFormat sdl;
  std::uint32_t block;
  std::uint32_t block_bytes;
};

constexpr FormatInfo kFormats[] = {
#define TARN_GPU_FORMAT_ROW(value, name, log_name, sdl, block, block_bytes) {name, log_name, sdl, block, block_bytes},
    TARN_GPU_FORMATS(TARN_GPU_FORMAT_ROW)
#undef TARN_GPU_FORMAT_ROW
};

// Matches on the format field, so the order of the table does not matter. Null means the format
// has no row, and callers turn that into their own fallback.
const FormatInfo* find(GpuFormat format) {
  for (const FormatInfo& f : kFormats) {
    if (f.format == format) return &f;
  }
  return nullptr;
}

// Set when a report is requested before a device exists, and consumed by the flush.
bool g_report_pending = false;

void print_report(SDL_GPUDevice* device) {
  for (const FormatInfo& f : kFormats) {
    bool ok = SDL_GPUTextureSupportsFormat(device, f.sdl, SDL_GPU_TEXTURETYPE_2D, SDL_GPU_TEXTUREUSAGE_SAMPLER);
    tarn_log_info("gpu: texture format %s (%d) 2D sampler: %s", f.name, static_cast<int>(f.sdl),
                  ok ? "supported" : "UNSUPPORTED");
  }
}

}  // namespace

// Reads 3 bytes and writes 4 per pixel with alpha 255, so 10 20 30 becomes 10 20 30 255. The
// buffers must not overlap, because the wider output would overrun unread input.
void gpu_bgr8_to_bgra8(const std::uint8_t* src, std::uint8_t* dst, std::uint32_t pixels) {
  for (std::uint32_t i = 0; i < pixels; ++i) {
    std::memcpy(dst + 4 * i, src + 3 * i, 3);
    dst[4 * i + 3] = 255;
  }
}

std::uint32_t gpu_texture_level_bytes(GpuFormat format, std::uint32_t width, std::uint32_t height) {
  const FormatInfo* f = find(format);
  if (!f) return 0;
  // Rounds up to whole blocks: with block 4 and 16 block bytes, a 5x5 level takes 2 by 2 blocks,
  // 64 bytes.
  std::uint64_t across = (std::uint64_t{width} + f->block - 1) / f->block;
  std::uint64_t down = (std::uint64_t{height} + f->block - 1) / f->block;
  std::uint64_t bytes = across * down * f->block_bytes;
  // Saturates instead of truncating, so an oversized level does not look small. An unknown format
  // gives 0.
  return bytes > UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(bytes);
}

SDL_GPUTextureFormat gpu_texture_sdl_format(GpuFormat format) {
  const FormatInfo* f = find(format);
  return f ? f->sdl : SDL_GPU_TEXTUREFORMAT_INVALID;
}

const char* gpu_texture_format_name(GpuFormat format) {
  const FormatInfo* f = find(format);
  return f ? f->name : "unknown";
}

void gpu_texture_request_format_support_report() {
  if (SDL_GPUDevice* device = tarn::gpu::detail::device()) {
    print_report(device);
  } else {
    g_report_pending = true;
  }
}

// Does nothing until both a request and a device exist; clearing the flag makes one deferred
// request print once.
void gpu_texture_flush_format_support_report() {
  SDL_GPUDevice* device = tarn::gpu::detail::device();
  if (!g_report_pending || !device) return;
  g_report_pending = false;
  print_report(device);
}
