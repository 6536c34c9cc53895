// Power-of-two index regions cut from a few large chunks. A region freed
// while a frame may still read it waits until that frame's command buffer has
// closed before it is handed out again.
#pragma once

#include <cstdint>

struct GpuIndexRegion {
  std::uint32_t chunk;
  std::uint32_t offset;
  std::uint32_t size;  // a power of two from 256 bytes
};

struct GpuIndexArenaStats {
  std::uint32_t chunks;
  std::uint64_t bytes;
  std::uint64_t handed_out;
  std::uint64_t reused;
  std::uint64_t retired;
  std::uint64_t waiting;
};

// Creates chunk number `chunk` of `bytes` bytes; 1 on success.
using GpuIndexChunkMaker = int (*)(void* user, std::uint32_t chunk, std::uint32_t bytes);

struct GpuIndexArena;

inline constexpr std::uint32_t kGpuIndexChunkBytes = 8u << 20;
inline constexpr std::uint32_t kGpuIndexMaxChunks = 256;
inline constexpr std::uint32_t kGpuIndexClasses = 24;  // 256 bytes .. 2 GiB

// Null for a null maker or when there is no memory.
GpuIndexArena* gpu_index_arena_create(GpuIndexChunkMaker maker, void* user);
// A region of the request's size class; regions retired at epochs up to
// closed_epoch are free again first. 1 when *out was filled.
int gpu_index_arena_alloc(GpuIndexArena* arena, std::uint32_t bytes, std::uint64_t closed_epoch,
                          GpuIndexRegion* out);
void gpu_index_arena_retire(GpuIndexArena* arena, GpuIndexRegion region, std::uint64_t epoch);
void gpu_index_arena_stats(const GpuIndexArena* arena, GpuIndexArenaStats* out);
// Frees the arena's lists; the chunks belong to the maker's owner.
void gpu_index_arena_destroy(GpuIndexArena* arena);

// The smallest class n with bytes <= 256 << n, or -1 for 0 bytes or more
// than 2 GiB.
int gpu_index_size_class(std::uint32_t bytes);
