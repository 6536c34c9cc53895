// Every upload between two frame ends goes into one copy pass on a command
// buffer of its own, submitted before the frame, so the GPU performs a
// frame's uploads before any of its draws.
#include <algorithm>

#include "gpu_internal.hpp"
#include "tarn/log.h"

namespace {

SDL_GPUCommandBuffer* g_cmd = nullptr;
SDL_GPUCopyPass* g_pass = nullptr;
std::uint64_t g_batches = 0;

// Holds a partial upload's untouched bytes while the destination changes.
SDL_GPUBuffer* g_scratch = nullptr;
std::uint32_t g_scratch_bytes = 0;

constexpr std::uint32_t kScratchGrain = 64u << 10;

void copy(SDL_GPUCopyPass* pass, SDL_GPUBuffer* src, std::uint32_t src_offset, SDL_GPUBuffer* dst,
          std::uint32_t dst_offset, std::uint32_t bytes, bool cycle) {
  SDL_GPUBufferLocation from{src, src_offset};
  SDL_GPUBufferLocation to{dst, dst_offset};
  SDL_CopyGPUBufferToBuffer(pass, &from, &to, bytes, cycle);
}

}  // namespace

SDL_GPUCopyPass* gpu_upload_batch_pass(SDL_GPUDevice* device) {
  if (g_pass) return g_pass;
  if (!device) return nullptr;
  SDL_GPUCommandBuffer* cmd = SDL_AcquireGPUCommandBuffer(device);
  if (!cmd) {
    tarn_log_error("gpu: no command buffer for this frame's uploads: %s", SDL_GetError());
    return nullptr;
  }
  SDL_GPUCopyPass* pass = SDL_BeginGPUCopyPass(cmd);
  if (!pass) {
    tarn_log_error("gpu: the upload copy pass could not be opened: %s", SDL_GetError());
    SDL_CancelGPUCommandBuffer(cmd);
    return nullptr;
  }
  g_cmd = cmd;
  g_pass = pass;
  return pass;
}

void gpu_upload_batch_flush(SDL_GPUDevice*) {
  if (!g_pass) return;
  SDL_EndGPUCopyPass(g_pass);
  if (!SDL_SubmitGPUCommandBuffer(g_cmd)) {
    tarn_log_error("gpu: submitting this frame's uploads failed: %s", SDL_GetError());
  }
  g_pass = nullptr;
  g_cmd = nullptr;
  ++g_batches;
  gpu_staging_ring_submitted();
}

std::uint64_t gpu_upload_batch_submits() { return g_batches; }

namespace tarn::gpu::detail {

bool upload_scratch_reserve(SDL_GPUDevice* device, std::uint32_t bytes) {
  if (g_scratch && g_scratch_bytes >= bytes) return true;
  std::uint64_t size = (std::uint64_t{bytes} + kScratchGrain - 1) / kScratchGrain * kScratchGrain;
  SDL_GPUBufferCreateInfo info{};
  info.usage = SDL_GPU_BUFFERUSAGE_VERTEX;
  info.size = static_cast<std::uint32_t>(std::min<std::uint64_t>(size, UINT32_MAX));
  SDL_GPUBuffer* bigger = SDL_CreateGPUBuffer(device, &info);
  if (!bigger) {
    tarn_log_error(
        "gpu: the %u-byte scratch buffer that keeps a partial upload's other bytes could not be made: %s. Refusing "
        "the upload.",
        info.size, SDL_GetError());
    return false;
  }
  // Copies already recorded keep the old one alive until they have run.
  if (g_scratch) SDL_ReleaseGPUBuffer(device, g_scratch);
  g_scratch = bigger;
  g_scratch_bytes = info.size;
  return true;
}

void upload_batch_carry(SDL_GPUCopyPass* pass, SDL_GPUBuffer* src, std::uint32_t src_offset, SDL_GPUBuffer* dst,
                        std::uint32_t dst_offset, std::uint32_t size, std::uint32_t hole, std::uint32_t hole_bytes,
                        bool cycle_dst) {
  struct Range {
    std::uint32_t at, bytes;
  } kept[2] = {{0, hole}, {hole + hole_bytes, size - hole - hole_bytes}};
  // Out first, while src still names the memory the bytes are in: SDL's
  // buffer-to-buffer copy cycles its destination before it writes.
  for (const Range& r : kept) {
    if (r.bytes) copy(pass, src, src_offset + r.at, g_scratch, r.at, r.bytes, false);
  }
  bool cycle = cycle_dst;
  for (const Range& r : kept) {
    if (!r.bytes) continue;
    copy(pass, g_scratch, r.at, dst, dst_offset + r.at, r.bytes, cycle);
    cycle = false;
  }
}

void upload_batch_shutdown(SDL_GPUDevice* device) {
  gpu_upload_batch_flush(device);
  if (g_scratch && device) SDL_ReleaseGPUBuffer(device, g_scratch);
  g_scratch = nullptr;
  g_scratch_bytes = 0;
}

}  // namespace tarn::gpu::detail
