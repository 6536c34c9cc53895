// Upload bytes go into one of at most eight large transfer buffers instead of
// a transfer buffer each; a page whose bytes were submitted is handed out
// again through SDL's cycling, so the GPU keeps the bytes it still reads.
#include <algorithm>
#include <cstring>

#include "gpu_internal.hpp"
#include "tarn/log.h"

namespace {

// The smallest page, 4 MiB or 4194304 bytes. A larger upload gets a page of exactly its own size.
constexpr std::uint32_t kPageBytes = 4u << 20;
// Slices start at multiples of this, so up to 255 bytes are skipped between two uploads.
constexpr std::uint64_t kAlign = 256;

// Bytes below used hold staged data. A non-zero submitted means that data has gone out, so the
// page counts as empty, but used is reset only at its next successful mapping.
struct Page {
  SDL_GPUTransferBuffer* buffer;
  std::uint32_t size;
  std::uint32_t used;
  std::uint32_t submitted;
};

Page g_pages[kGpuStagingPages] = {};
std::uint32_t g_page_count = 0;
std::uint32_t g_current = 0;
std::uint64_t g_allocs = 0;
std::uint64_t g_bytes = 0;

// A submitted page starts again at 0. Otherwise used is rounded up: 300 becomes 555 / 256 * 256 =
// 512. The 64-bit sum and the clamp keep a nearly full page from wrapping round to a small offset.
std::uint32_t candidate_offset(const Page& p) {
  if (p.submitted) return 0;
  return static_cast<std::uint32_t>(std::min<std::uint64_t>((p.used + kAlign - 1) / kAlign * kAlign, UINT32_MAX));
}

// The first page in ring order from g_current with room; -1 when none.
int find_page(std::uint32_t bytes, std::uint32_t* offset) {
  for (std::uint32_t i = 0; i < g_page_count; ++i) {
    std::uint32_t at = (g_current + i) % g_page_count;
    std::uint32_t off = candidate_offset(g_pages[at]);
    // Added in 64 bits, since bytes plus offset could wrap in 32 and make a full page seem to have
    // room.
    if (std::uint64_t{g_pages[at].size} >= std::uint64_t{bytes} + off) {
      *offset = off;
      return static_cast<int>(at);
    }
  }
  return -1;
}

// The caller must have checked that g_page_count is below kGpuStagingPages, as the new entry is
// written without a bounds test.
int add_page(SDL_GPUDevice* device, std::uint32_t bytes) {
  SDL_GPUTransferBufferCreateInfo info{};
  info.usage = SDL_GPU_TRANSFERBUFFERUSAGE_UPLOAD;
  info.size = std::max(bytes, kPageBytes);
  SDL_GPUTransferBuffer* buffer = SDL_CreateGPUTransferBuffer(device, &info);
  if (!buffer) {
    tarn_log_error("gpu: an upload staging page of %u byte(s) could not be created: %s", info.size, SDL_GetError());
    return -1;
  }
  g_pages[g_page_count] = {buffer, info.size, 0, 0};
  ++g_allocs;
  return static_cast<int>(g_page_count++);
}

}  // namespace

// Copies the bytes before returning, so the caller may reuse data at once. An empty slice with a
// null buffer reports failure.
GpuStagingSlice gpu_staging_write(SDL_GPUDevice* device, const void* data, std::uint32_t bytes) {
  if (!device || !data || bytes == 0) {
    tarn_log_error("gpu: an upload of %u byte(s) has nothing to stage.", bytes);
    return {};
  }
  std::uint32_t offset = 0;
  int at = find_page(bytes, &offset);
  if (at < 0 && g_page_count == kGpuStagingPages) {
    // A full ring: submitting the open batch empties every page.
    gpu_upload_batch_flush(device);
    gpu_staging_ring_submitted();
    at = find_page(bytes, &offset);
  }
  if (at < 0) {
    if (g_page_count == kGpuStagingPages) {
      tarn_log_error("gpu: this frame's uploads exceeded %d staging page(s) of %u byte(s); %u more byte(s) could not "
                     "be placed.",
                     static_cast<int>(kGpuStagingPages), kPageBytes, bytes);
      return {};
    }
    at = add_page(device, bytes);
    if (at < 0) return {};
    offset = 0;
  }
  g_current = static_cast<std::uint32_t>(at);
  Page& page = g_pages[at];
  // Cycling is requested only for a submitted page. On a page with unsubmitted bytes it could swap
  // the storage and lose the slices already handed out.
  void* mapped = SDL_MapGPUTransferBuffer(device, page.buffer, page.submitted != 0);
  if (!mapped) {
    tarn_log_error("gpu: mapping an upload staging page failed: %s", SDL_GetError());
    return {};
  }
  if (page.submitted) {
    page.used = page.submitted = 0;
    offset = 0;
  }
  std::memcpy(static_cast<std::uint8_t*>(mapped) + offset, data, bytes);
  SDL_UnmapGPUTransferBuffer(device, page.buffer);
  page.used = offset + bytes;
  g_bytes += bytes;
  return {page.buffer, offset};
}

// To be called once the copies reading these pages were submitted; marking earlier would let the
// next write replace bytes still waiting. Searching then restarts at the first page.
void gpu_staging_ring_submitted() {
  for (std::uint32_t i = 0; i < g_page_count; ++i) {
    if (g_pages[i].used) g_pages[i].submitted = 1;
  }
  g_current = 0;
}

// The running totals behind gpu_staging_ring_stats are kept.
void gpu_staging_ring_destroy(SDL_GPUDevice* device) {
  for (std::uint32_t i = 0; i < g_page_count; ++i) {
    if (device) SDL_ReleaseGPUTransferBuffer(device, g_pages[i].buffer);
    g_pages[i] = {};
  }
  g_page_count = 0;
  g_current = 0;
}

void gpu_staging_ring_stats(std::uint64_t* pages, std::uint64_t* pages_created, std::uint64_t* bytes_staged) {
  if (pages) *pages = g_page_count;
  if (pages_created) *pages_created = g_allocs;
  if (bytes_staged) *bytes_staged = g_bytes;
}

std::uint32_t gpu_staging_ring_page_bytes() { return kPageBytes; }

namespace tarn::gpu::detail {

std::uint32_t staging_page_size(std::uint32_t page) { return page < g_page_count ? g_pages[page].size : 0; }

}  // namespace tarn::gpu::detail
