// Cost of an upload through the staging ring and the frame's one copy pass,
// against a transfer buffer and a copy pass of its own per upload, measured
// in the same run; then the resident set over 1,000 frames of uploads.
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <vector>

#include "bench_support.hpp"
#include "gpu_internal.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// Also the divisor that turns a run's total time into time per upload.
constexpr std::uint32_t kBuffers = 64;  // uploads per frame
constexpr std::uint32_t kSizes[] = {64, 4096, 65536};

double elapsed_ns(Clock::time_point since) {
  return std::chrono::duration<double, std::nano>(Clock::now() - since).count();
}

// One set of target buffers for both paths: the handles for gpu_buffer_upload, and the SDL buffers
// behind them for direct copies. The handles own the buffers and the SDL pointers are borrowed, so
// pass this by reference; a copy would destroy the same handles twice.
struct Buffers {
  std::vector<std::uint32_t> handles;
  std::vector<SDL_GPUBuffer*> sdl;
  explicit Buffers(std::uint32_t bytes) {
    for (std::uint32_t i = 0; i < kBuffers; ++i) {
      handles.push_back(gpu_buffer_create(GPU_BUFFER_VERTEX, bytes));
      sdl.push_back(tarn::gpu::detail::resource_lookup(handles.back(), "bench", tarn::gpu::detail::ResourceKind::buffer)
                        ->buffer);
    }
  }
  ~Buffers() {
    for (std::uint32_t h : handles) gpu_buffer_destroy(h);
  }
};

// Both paths wait for the GPU after each frame's uploads, so neither runs
// ahead of it.
double ring_ns(const Buffers& b, const std::vector<std::uint8_t>& data, std::uint32_t frames) {
  SDL_GPUDevice* device = tarn::gpu::detail::device();
  auto start = Clock::now();
  for (std::uint32_t f = 0; f < frames; ++f) {
    for (std::uint32_t h : b.handles) gpu_buffer_upload(h, 0, data.data(), static_cast<std::uint32_t>(data.size()));
    // One flush serves all 64 uploads of the frame, where one_by_one_ns submits a command buffer
    // for each.
    gpu_upload_batch_flush(device);
    // The wait lies inside the timed span, so the result covers the GPU's copying as well as the
    // CPU's work.
    SDL_WaitForGPUIdle(device);
  }
  SDL_WaitForGPUIdle(device);
  // With 64 frames the time is divided by 64 * 64 = 4096 uploads, with 16 frames by 1024.
  return elapsed_ns(start) / (frames * kBuffers);
}

double one_by_one_ns(const Buffers& b, const std::vector<std::uint8_t>& data, std::uint32_t frames) {
  SDL_GPUDevice* device = tarn::gpu::detail::device();
  auto bytes = static_cast<std::uint32_t>(data.size());
  auto start = Clock::now();
  for (std::uint32_t f = 0; f < frames; ++f) {
    for (SDL_GPUBuffer* buffer : b.sdl) {
      SDL_GPUTransferBufferCreateInfo info{};
      info.usage = SDL_GPU_TRANSFERBUFFERUSAGE_UPLOAD;
      info.size = bytes;
      SDL_GPUTransferBuffer* transfer = SDL_CreateGPUTransferBuffer(device, &info);
      // No cycling is needed on mapping: the transfer buffer is new, so no earlier copy can still
      // be reading it.
      std::memcpy(SDL_MapGPUTransferBuffer(device, transfer, false), data.data(), bytes);
      SDL_UnmapGPUTransferBuffer(device, transfer);
      SDL_GPUCommandBuffer* cmd = SDL_AcquireGPUCommandBuffer(device);
      SDL_GPUCopyPass* pass = SDL_BeginGPUCopyPass(cmd);
      SDL_GPUTransferBufferLocation from{transfer, 0};
      SDL_GPUBufferRegion to{buffer, 0, bytes};
      // Cycling lets SDL switch to other backing storage if the GPU still uses the buffer. The old
      // contents need not survive, since the copy covers the whole buffer.
      SDL_UploadToGPUBuffer(pass, &from, &to, true);
      SDL_EndGPUCopyPass(pass);
      SDL_SubmitGPUCommandBuffer(cmd);
      // Releasing right after submission is allowed: SDL defers the actual freeing until the GPU
      // has finished with the buffer.
      SDL_ReleaseGPUTransferBuffer(device, transfer);
    }
    SDL_WaitForGPUIdle(device);
  }
  SDL_WaitForGPUIdle(device);
  return elapsed_ns(start) / (frames * kBuffers);
}

// Headless frames that rewrite vertex and index buffers, whole and in part.
void upload_frames(std::uint32_t frames, const std::vector<std::uint32_t>& vertices, std::uint32_t indices,
                   const std::vector<std::uint8_t>& data) {
  // Looked up once and used for all frames; nothing in the loop creates or destroys a resource.
  GpuResource* index = tarn::gpu::detail::resource_lookup(indices, "bench", tarn::gpu::detail::ResourceKind::buffer);
  for (std::uint32_t f = 0; f < frames; ++f) {
    gpu_frame_begin();
    for (std::uint32_t h : vertices) gpu_buffer_upload(h, 0, data.data(), 4096);
    // The partial case: bytes 100 to 199 of a buffer that was already rewritten whole in this
    // frame.
    gpu_buffer_upload(vertices[0], 100, data.data(), 100);
    // No draw is issued here. The index storage is only told of one, so the upload below meets
    // storage noted as drawn from.
    gpu_index_storage_note_draw(&index->index_storage);
    gpu_buffer_upload(indices, 0, data.data(), 4096);
    gpu_frame_end();
  }
}

}  // namespace

int main() {
  gpu_device_headless(1, 64, 64);
  if (!gpu_bench::open_device("gpu_upload_bench")) return 1;
  for (std::uint32_t bytes : kSizes) {
    std::vector<std::uint8_t> data(bytes, 0x5A);
    Buffers buffers(bytes);
    // The largest size gets fewer frames to bound the data moved: 16 * 64 * 65536 bytes is 64 MiB
    // per path, and 64 frames would make it 256 MiB.
    std::uint32_t frames = bytes >= 65536 ? 16 : 64;
    // Two untimed frames of each path, so first-use costs stay out of the figures.
    ring_ns(buffers, data, 2);  // warm up both paths
    one_by_one_ns(buffers, data, 2);
    double ring = ring_ns(buffers, data, frames);
    double single = one_by_one_ns(buffers, data, frames);
    // Both ratios say the same thing: 500 ns against 2000 ns prints 0.250 of the time and 4.0x
    // faster.
    std::printf("gpu_upload_bench: %5u B: ring %8.0f ns/upload, a transfer buffer and copy pass each %8.0f "
                "ns/upload; the ring takes %.3f of the time (%.1fx faster)\n",
                bytes, ring, single, ring / single, single / ring);
  }

  std::vector<std::uint8_t> data(4096, 0x33);
  std::vector<std::uint32_t> vertices;
  for (int i = 0; i < 16; ++i) vertices.push_back(gpu_buffer_create(GPU_BUFFER_VERTEX, 4096));
  std::uint32_t indices = gpu_buffer_create(GPU_BUFFER_INDEX, 4096);
  upload_frames(100, vertices, indices, data);
  // Read after 100 frames, once start-up growth has had time to settle, so the difference after
  // 900 more shows whether memory keeps growing with uploads.
  long warm = gpu_bench::rss_kib();
  upload_frames(900, vertices, indices, data);
  long after = gpu_bench::rss_kib();
  std::printf("gpu_upload_bench: resident set %ld KiB after 100 frames of uploads, %ld KiB after 1000 (%+ld KiB)\n",
              warm, after, after - warm);
  gpu_device_destroy();
  return 0;
}
