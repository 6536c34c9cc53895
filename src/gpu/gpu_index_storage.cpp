// Index buffers are regions of shared index chunks. A buffer the open frame
// has drawn from moves to a fresh region when it is rewritten, so the draw
// already recorded keeps reading the old indices.
#include "gpu_internal.hpp"
#include "tarn/log.h"

namespace {

// Made by the first gpu_index_storage_create and null again after shutdown, so a later create
// starts a new arena.
GpuIndexArena* g_arena = nullptr;
// Indexed by the arena's chunk number, which is how a region finds its SDL buffer.
SDL_GPUBuffer* g_chunk[kGpuIndexMaxChunks] = {};
std::uint64_t g_relocations = 0;

int make_chunk(void*, std::uint32_t chunk, std::uint32_t bytes) {
  SDL_GPUDevice* device = tarn::gpu::detail::device();
  if (!device) return 0;
  SDL_GPUBufferCreateInfo info{};
  info.usage = SDL_GPU_BUFFERUSAGE_INDEX;
  info.size = bytes;
  g_chunk[chunk] = SDL_CreateGPUBuffer(device, &info);
  if (!g_chunk[chunk]) {
    tarn_log_error("gpu: an index chunk of %u bytes could not be made: %s", bytes, SDL_GetError());
    return 0;
  }
  return 1;
}

bool allocate(std::uint32_t bytes, GpuIndexRegion* region) {
  // Passing the closed epoch lets the arena reuse regions whose retiring frame has closed before
  // it cuts new ones.
  if (!gpu_index_arena_alloc(g_arena, bytes, gpu_frame_epoch_closed(), region)) {
    tarn_log_error("gpu: no index storage for %u bytes.", bytes);
    return false;
  }
  return true;
}

// last_draw starts at 0, so a fresh region counts as undrawn and can be written in place until a
// draw is noted.
void point_at(GpuIndexStorage* storage, const GpuIndexRegion& region) {
  *storage = {g_chunk[region.chunk], region.chunk, region.offset, region.size, 0};
}

GpuIndexRegion region_of(const GpuIndexStorage& storage) { return {storage.chunk, storage.offset, storage.size}; }

}  // namespace

int gpu_index_storage_create(GpuIndexStorage* storage, std::uint32_t bytes) {
  if (!g_arena) g_arena = gpu_index_arena_create(make_chunk, nullptr);
  if (!g_arena) {
    tarn_log_error("gpu: no memory for the index arena.");
    return 0;
  }
  GpuIndexRegion region{};
  if (!allocate(bytes, &region)) return 0;
  point_at(storage, region);
  return 1;
}

// Call before writing indices and read buffer and offset afterwards, since both may change. A move
// does not copy the old contents.
int gpu_index_storage_prepare_write(GpuIndexStorage* storage) {
  // With last_draw 7, a closed epoch of 7 allows writing in place, while 6 means frame 7 may still
  // read the region and forces a move.
  if (gpu_frame_epoch_closed() >= storage->last_draw) return 1;  // written in place
  GpuIndexRegion region{};
  // Allocating before retiring leaves the storage on its old, intact region when this fails.
  if (!allocate(storage->size, &region)) return 0;
  // Retired at the current epoch, the old region stays untouched until the frame that drew from it
  // closes.
  gpu_index_arena_retire(g_arena, region_of(*storage), gpu_frame_epoch());
  point_at(storage, region);
  ++g_relocations;
  return 1;
}

// Needed for every draw that reads the storage; without it prepare_write would overwrite indices a
// recorded draw still uses.
void gpu_index_storage_note_draw(GpuIndexStorage* storage) { storage->last_draw = gpu_frame_epoch(); }

void gpu_index_storage_destroy(GpuIndexStorage* storage) {
  // Clearing the storage afterwards makes a second destroy harmless, as the null buffer skips the
  // retire.
  if (g_arena && storage->buffer) gpu_index_arena_retire(g_arena, region_of(*storage), gpu_frame_epoch());
  *storage = {};
}

void gpu_index_storage_shutdown(SDL_GPUDevice* device) {
  GpuIndexArenaStats stats{};
  // The chunk count must be read before the arena is destroyed, because it bounds the release
  // loop.
  gpu_index_arena_stats(g_arena, &stats);
  for (std::uint32_t i = 0; i < stats.chunks; ++i) {
    if (device && g_chunk[i]) SDL_ReleaseGPUBuffer(device, g_chunk[i]);
    g_chunk[i] = nullptr;
  }
  gpu_index_arena_destroy(g_arena);
  g_arena = nullptr;
  g_relocations = 0;
}

void gpu_index_storage_report() {
  GpuIndexArenaStats s{};
  gpu_index_arena_stats(g_arena, &s);
  tarn_log_info(
      "        index storage: %u chunk(s), %llu byte(s); %llu region(s) handed out, %llu reused; %lu buffer(s) moved "
      "because the open frame had drawn them; %llu region(s) waiting for their frame.",
      s.chunks, static_cast<unsigned long long>(s.bytes), static_cast<unsigned long long>(s.handed_out),
      static_cast<unsigned long long>(s.reused), g_relocations, static_cast<unsigned long long>(s.waiting));
}

namespace tarn::gpu::detail {

// Counts completed moves since the last shutdown; failed allocations are not included.
std::uint64_t index_storage_relocations() { return g_relocations; }

void index_storage_stats(GpuIndexArenaStats* out) { gpu_index_arena_stats(g_arena, out); }

}  // namespace tarn::gpu::detail
