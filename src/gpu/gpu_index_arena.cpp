/*
 * Hands out regions of index memory in power-of-two size classes and reuses them once the frame
 * that last used them has closed. An allocation first moves closed regions from the retire queue
 * to the free lists, then tries a free region of its class, the rest of the current shared chunk,
 * and last a new chunk. Regions are only chunk numbers and offsets; the memory itself comes from
 * the maker callback. Callers must retire in rising epoch order, because the queue is emptied from
 * its head, and must do their own locking.
 */
#include "gpu_index_arena.hpp"

#include <cstdlib>
#include <new>

namespace {

constexpr std::uint32_t kMinRegion = 256;
constexpr std::uint32_t kSharedClasses = 15;  // 256 bytes .. 4 MiB come from shared chunks
constexpr std::uint32_t kFirstCapacity = 64;

// A growable array that reports a failed growth instead of throwing.
template <typename T>
struct Grow {
  T* items = nullptr;
  std::uint32_t size = 0;
  std::uint32_t capacity = 0;

  // Doubles the capacity when full: 64, 128, 256. A failed realloc leaves the old block valid, so
  // the existing items survive. Items are moved as raw bytes, so T must be trivially copyable.
  bool push(const T& item) {
    if (size == capacity) {
      std::uint32_t next = capacity ? capacity * 2 : kFirstCapacity;
      void* bigger = std::realloc(items, sizeof(T) * next);
      if (!bigger) return false;
      items = static_cast<T*>(bigger);
      capacity = next;
    }
    items[size++] = item;
    return true;
  }
  void release() { std::free(items); }
};

struct Retired {
  GpuIndexRegion region;
  std::uint64_t epoch;
};

std::uint32_t class_bytes(int n) { return kMinRegion << n; }

}  // namespace

struct GpuIndexArena {
  GpuIndexChunkMaker maker;
  void* user;
  bool has_current;
  std::uint32_t current;
  std::uint32_t bump;
  Grow<GpuIndexRegion> free[kGpuIndexClasses];
  Grow<Retired> queue;  // entries from head to queue.size wait
  std::uint32_t head;
  GpuIndexArenaStats stats;
};

// Picks the smallest class that fits: 256 bytes give class 0 and 257 give class 1, which is 512
// bytes. Zero and sizes above the largest class give -1.
int gpu_index_size_class(std::uint32_t bytes) {
  if (bytes == 0) return -1;
  for (std::uint32_t n = 0; n < kGpuIndexClasses; ++n) {
    if (bytes <= class_bytes(static_cast<int>(n))) return static_cast<int>(n);
  }
  return -1;
}

namespace {

bool free_push(GpuIndexArena* a, const GpuIndexRegion& r) {
  // Sizes here are exact class sizes, so a region goes back to the list it will be handed out
  // from.
  return a->free[gpu_index_size_class(r.size)].push(r);
}

void note_waiting(GpuIndexArena* a) { a->stats.waiting = a->queue.size - a->head; }

// Moves regions whose frame has closed from the queue to the free lists.
void release_closed(GpuIndexArena* a, std::uint64_t closed_epoch) {
  while (a->head < a->queue.size && a->queue.items[a->head].epoch <= closed_epoch) {
    // If the free list cannot grow, the region stays at the head and is tried again at the next
    // allocation.
    if (!free_push(a, a->queue.items[a->head].region)) break;
    ++a->head;
  }
  // Once everything has been released, the queue starts again at index 0, so its array is reused
  // instead of growing.
  if (a->head == a->queue.size) a->head = a->queue.size = 0;
  note_waiting(a);
}

bool make_chunk(GpuIndexArena* a, std::uint32_t bytes, std::uint32_t* number) {
  // The count is also the next chunk's number, and it rises only after the maker succeeds, so a
  // failure changes nothing.
  if (a->stats.chunks >= kGpuIndexMaxChunks) return false;
  if (!a->maker(a->user, a->stats.chunks, bytes)) return false;
  *number = a->stats.chunks++;
  a->stats.bytes += bytes;
  return true;
}

// What is left of the current chunk becomes free regions, largest first.
void cut_tail(GpuIndexArena* a) {
  // With 1792 bytes left, this cuts regions of 1024, 512 and 256. A list that cannot grow only
  // loses that piece.
  std::uint32_t left = kGpuIndexChunkBytes - a->bump;
  while (left >= kMinRegion) {
    std::uint32_t size = kMinRegion;
    while (size * 2 <= left) size *= 2;
    free_push(a, {a->current, a->bump, size});
    a->bump += size;
    left -= size;
  }
}

}  // namespace

GpuIndexArena* gpu_index_arena_create(GpuIndexChunkMaker maker, void* user) {
  if (!maker) return nullptr;
  auto* a = new (std::nothrow) GpuIndexArena{};
  if (!a) return nullptr;
  a->maker = maker;
  a->user = user;
  return a;
}

int gpu_index_arena_alloc(GpuIndexArena* a, std::uint32_t bytes, std::uint64_t closed_epoch, GpuIndexRegion* out) {
  if (!a || !out) return 0;
  int n = gpu_index_size_class(bytes);
  if (n < 0) return 0;
  std::uint32_t h = class_bytes(n);
  release_closed(a, closed_epoch);

  Grow<GpuIndexRegion>& list = a->free[n];
  if (list.size > 0) {
    *out = list.items[--list.size];
    ++a->stats.reused;
  } else if (static_cast<std::uint32_t>(n) >= kSharedClasses) {
    // Large classes get a chunk of their own and leave the current shared chunk as it is.
    std::uint32_t chunk = 0;
    if (!make_chunk(a, h, &chunk)) return 0;
    *out = {chunk, 0, h};
  } else if (a->has_current && a->bump + h <= kGpuIndexChunkBytes) {
    *out = {a->current, a->bump, h};
    a->bump += h;
  } else {
    std::uint32_t chunk = 0;
    // The new chunk is made before the old tail is cut, so if the maker fails the current chunk
    // can still serve smaller requests.
    if (!make_chunk(a, kGpuIndexChunkBytes, &chunk)) return 0;
    if (a->has_current) cut_tail(a);
    a->has_current = true;
    a->current = chunk;
    a->bump = h;
    *out = {chunk, 0, h};
  }
  ++a->stats.handed_out;
  return 1;
}

void gpu_index_arena_retire(GpuIndexArena* a, GpuIndexRegion region, std::uint64_t epoch) {
  if (!a) return;
  a->queue.push({region, epoch});  // a queue that cannot grow drops the region
  ++a->stats.retired;
  note_waiting(a);
}

void gpu_index_arena_stats(const GpuIndexArena* a, GpuIndexArenaStats* out) {
  if (!out) return;
  *out = a ? a->stats : GpuIndexArenaStats{};
}

// Frees only the bookkeeping. Chunks made by the callback are not touched and remain with their
// owner.
void gpu_index_arena_destroy(GpuIndexArena* a) {
  if (!a) return;
  for (auto& list : a->free) list.release();
  a->queue.release();
  delete a;
}
