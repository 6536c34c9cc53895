// The one table of buffers and textures behind GPU handles, and their uploads
// through the frame's staging pages and copy pass.
#include <cstdlib>
#include <cstring>

#include "gpu_internal.hpp"
#include "tarn/log.h"

using tarn::gpu::detail::ResourceKind;

namespace {

// Entry i answers to handle i + 1. An entry counts only while alive is set, and a non-null texture
// pointer is what tells a texture from a buffer.
GpuResource g_res[kGpuMaxResources];
// Entries below this may be dead and are reused before it grows. Destroying a resource does not
// lower it; resource_release_all sets it back to zero.
std::uint32_t g_nres = 0;  // entries ever used, from the start
// One counter for all buffers, advanced by each creation and each recorded upload. It is not reset
// with the table, so a buffer that takes over an old handle still gets a serial not used before.
std::uint64_t g_buffer_serial = 0;
std::uint64_t g_uploads = 0;

// The first dead entry, or a new one; -1 when the table is full.
int allocate_entry() {
  // The lowest dead entry wins, so a destroyed handle's number soon names another resource.
  // Callers have to drop a handle when they destroy it.
  for (std::uint32_t i = 0; i < g_nres; ++i) {
    if (!g_res[i].alive) {
      // The entry is cleared but not marked alive. A creation that fails after this needs no undo,
      // since the next search finds the same entry free.
      g_res[i] = GpuResource{};
      return static_cast<int>(i);
    }
  }
  if (g_nres == kGpuMaxResources) {
    tarn_log_error("gpu: more than %d live resources.", static_cast<int>(kGpuMaxResources));
    return -1;
  }
  g_res[g_nres] = GpuResource{};
  return static_cast<int>(g_nres++);
}

// Shifted by one so that 0 can mean failure in every create function.
std::uint32_t handle_of(int index) { return static_cast<std::uint32_t>(index) + 1; }

// The sum is taken in 64 bits: offset 0xFFFFFFF0 plus 32 bytes would wrap to 16 in 32 bits and
// pass. A range ending exactly at the size is inside.
bool outside(std::uint32_t offset, std::uint32_t bytes, std::uint32_t size) {
  return std::uint64_t{offset} + bytes > size;
}

// Shared by the flat and cube entry points, which pass 1 or 6 faces. The arguments are checked
// before a table entry is looked for, and alive is set last, once the texture exists.
std::uint32_t create_texture(std::uint32_t width, std::uint32_t height, GpuFormat format, std::uint32_t levels,
                             std::uint32_t faces) {
  SDL_GPUDevice* device = tarn::gpu::detail::device();
  if (!device) {
    tarn_log_error("gpu: no device; no texture.");
    return 0;
  }
  SDL_GPUTextureFormat sdl = gpu_texture_sdl_format(format);
  if (sdl == SDL_GPU_TEXTUREFORMAT_INVALID) {
    tarn_log_error("gpu: texture format %d is not one this backend has.", static_cast<int>(format));
    return 0;
  }
  if (!width || !height) {
    tarn_log_error("gpu: a %ux%u texture was asked for.", width, height);
    return 0;
  }
  if (faces == 6 && width != height) {
    tarn_log_error("gpu: a %ux%u cube texture was asked for; cube faces are square.", width, height);
    return 0;
  }
  int index = allocate_entry();
  if (index < 0) return 0;
  if (levels == 0) levels = 1;
  SDL_GPUTexture* texture =
      tarn::gpu::detail::create_texture(device, faces == 6 ? SDL_GPU_TEXTURETYPE_CUBE : SDL_GPU_TEXTURETYPE_2D, sdl,
                                        SDL_GPU_TEXTUREUSAGE_SAMPLER, width, height, faces, levels);
  if (!texture) {
    tarn_log_error("gpu: SDL_CreateGPUTexture(%ux%u, %u face(s)) failed: %s", width, height, faces, SDL_GetError());
    return 0;
  }
  GpuResource& e = g_res[index];
  e.texture = texture;
  e.width = width;
  e.height = height;
  // The size of level 0 of one face, not of the whole mip chain.
  e.bytes = gpu_texture_level_bytes(format, width, height);
  e.format = format;
  e.levels = levels;
  e.faces = faces;
  e.alive = 1;
  return handle_of(index);
}

// The copy into the destination, after the staged bytes and the copy pass
// are there. A partial write keeps the rest of the buffer: when SDL gives the
// buffer fresh memory, or an index buffer moves, the untouched bytes are
// carried over in the same pass.
bool record_buffer_upload(SDL_GPUDevice* device, GpuResource& e, std::uint32_t offset, std::uint32_t bytes,
                          GpuStagingSlice staged, SDL_GPUCopyPass* pass) {
  // A write is whole only when it starts at 0 and covers the full size. For a 100-byte buffer, 100
  // bytes at 0 is whole, while 60 bytes at 0 or 40 at 60 is partial and must preserve the rest.
  bool partial = offset != 0 || bytes != e.bytes;
  // Reserved before any copy is recorded, so a failure here leaves the buffer's contents alone.
  // The size is that of the whole buffer, not of the bytes being written.
  if (partial && !tarn::gpu::detail::upload_scratch_reserve(device, e.bytes)) return false;
  std::uint32_t destination = offset;
  // Right for a whole vertex write: SDL may switch to fresh memory while submitted work still uses
  // the old, and no old byte is needed.
  bool cycle = true;
  if (e.kind == GPU_BUFFER_INDEX) {
    // Copied because the prepare call can change the storage in place, and the carry below needs
    // the old buffer and offset as its source.
    GpuIndexStorage before = e.index_storage;
    if (!gpu_index_storage_prepare_write(&e.index_storage)) return false;
    const GpuIndexStorage& now = e.index_storage;
    e.buffer = now.buffer;
    // A whole write needs no carry even when the region moved, as every byte is about to be
    // replaced. A partial write into a region that stayed put still has its neighbours in place.
    if (partial && (now.buffer != before.buffer || now.offset != before.offset)) {
      tarn::gpu::detail::upload_batch_carry(pass, before.buffer, before.offset, now.buffer, now.offset, e.bytes,
                                            offset, bytes, false);
    }
    destination = now.offset + offset;
    cycle = false;  // the arena manages the region
  } else if (partial) {
    tarn::gpu::detail::upload_batch_carry(pass, e.buffer, 0, e.buffer, 0, e.bytes, offset, bytes, true);
    cycle = false;  // the carry already cycled it
  }
  SDL_GPUTransferBufferLocation from{staged.buffer, staged.offset};
  SDL_GPUBufferRegion to{e.buffer, destination, bytes};
  SDL_UploadToGPUBuffer(pass, &from, &to, cycle);
  return true;
}

}  // namespace

namespace tarn::gpu::detail {

// Stages the bytes, then records their copy into one level of one layer. The caller must have
// matched the byte count to the level's size, since nothing here checks it; staged_at may be null.
bool record_texture_upload(SDL_GPUDevice* device, SDL_GPUTexture* texture, std::uint32_t layer, std::uint32_t level,
                           std::uint32_t width, std::uint32_t height, const void* data, std::uint32_t bytes,
                           std::uint64_t* staged_at) {
  GpuStagingSlice staged = gpu_staging_write(device, data, bytes);
  if (!staged.buffer) return false;
  if (staged_at) *staged_at = tarn::gpu::gpu_host_timer_ns();
  SDL_GPUCopyPass* pass = gpu_upload_batch_pass(device);
  if (!pass) return false;
  SDL_GPUTextureTransferInfo from{};
  from.transfer_buffer = staged.buffer;
  from.offset = staged.offset;  // rows tightly packed
  SDL_GPUTextureRegion to{};
  to.texture = texture;
  to.mip_level = level;
  to.layer = layer;
  to.w = width;
  to.h = height;
  to.d = 1;
  // No cycling: fresh memory would lose the texture's other levels and faces, which this copy does
  // not write.
  SDL_UploadToGPUTexture(pass, &from, &to, false);
  return true;
}

// The common gate for uploads and destroys: it logs and returns null for a handle that is out of
// range, dead or of the other kind. The pointer leads into the table itself, so writes through it
// change the entry.
GpuResource* resource_lookup(std::uint32_t handle, const char* what, ResourceKind kind) {
  if (handle == 0 || handle - 1 >= g_nres) {
    tarn_log_error("gpu: %s given handle %u, which was never created.", what, handle);
    return nullptr;
  }
  GpuResource& e = g_res[handle - 1];
  if (!e.alive) {
    tarn_log_error("gpu: %s given handle %u, which has been destroyed.", what, handle);
    return nullptr;
  }
  bool is_texture = e.texture != nullptr;
  if (is_texture != (kind == ResourceKind::texture)) {
    tarn_log_error("gpu: %s given handle %u, which is a %s.", what, handle, is_texture ? "texture" : "buffer");
    return nullptr;
  }
  return &e;
}

std::uint64_t resource_uploads() { return g_uploads; }

void resource_release_all() {
  SDL_GPUDevice* device = tarn::gpu::detail::device();
  for (std::uint32_t i = 0; i < g_nres; ++i) {
    GpuResource& e = g_res[i];
    if (!e.alive) continue;
    if (device && e.texture) SDL_ReleaseGPUTexture(device, e.texture);
    // Index buffers are passed over because their pointer is a copy of the one in the index
    // storage, whose arena manages the region. They are not this table's to release.
    if (device && e.buffer && e.kind != GPU_BUFFER_INDEX) SDL_ReleaseGPUBuffer(device, e.buffer);
    e = GpuResource{};
  }
  // Every handle given out earlier is now out of range until new creations reach its number again.
  g_nres = 0;
}

}  // namespace tarn::gpu::detail

std::uint32_t gpu_buffer_create(std::uint32_t kind, std::uint32_t bytes) {
  SDL_GPUDevice* device = tarn::gpu::detail::device();
  if (!device) {
    tarn_log_error("gpu: no device; no buffer.");
    return 0;
  }
  if (bytes == 0) {
    tarn_log_error(
        "gpu: a zero-byte buffer was asked for. Refusing: the guest's size calculation is wrong, and a zero buffer "
        "would fail at the draw instead.");
    return 0;
  }
  int index = allocate_entry();
  if (index < 0) return 0;
  GpuResource& e = g_res[index];
  if (kind == GPU_BUFFER_INDEX) {
    // The index storage supplies the region, and the entry keeps a copy of its buffer pointer.
    // That copy has to be refreshed whenever a write moves the storage, as record_buffer_upload
    // does.
    if (!gpu_index_storage_create(&e.index_storage, bytes)) return 0;
    e.buffer = e.index_storage.buffer;
  } else {
    SDL_GPUBufferCreateInfo info{};
    info.usage = SDL_GPU_BUFFERUSAGE_VERTEX;
    info.size = bytes;
    e.buffer = SDL_CreateGPUBuffer(device, &info);
    if (!e.buffer) {
      tarn_log_error("gpu: SDL_CreateGPUBuffer(%u) failed: %s", bytes, SDL_GetError());
      return 0;
    }
  }
  e.bytes = bytes;
  // Any kind other than index is stored as vertex, matching the usage the buffer was created with.
  e.kind = kind == GPU_BUFFER_INDEX ? GPU_BUFFER_INDEX : GPU_BUFFER_VERTEX;
  e.alive = 1;
  e.serial = ++g_buffer_serial;
  return handle_of(index);
}

int gpu_buffer_upload(std::uint32_t handle, std::uint32_t offset, const void* data, std::uint32_t bytes) {
  GpuResource* e = tarn::gpu::detail::resource_lookup(handle, "buffer upload", ResourceKind::buffer);
  if (!e) return 0;
  // An empty upload succeeds without a new serial and without its offset being checked, though the
  // handle must still be valid.
  if (bytes == 0) return 1;
  if (outside(offset, bytes, e->bytes)) {
    tarn_log_error("gpu: upload of %u bytes at %u is outside a %u byte buffer. Refusing.", bytes, offset, e->bytes);
    return 0;
  }
  SDL_GPUDevice* device = tarn::gpu::detail::device();
  std::uint64_t start = tarn::gpu::gpu_host_timer_ns();
  // Staged before anything moves, so a refusal leaves the buffer as it was.
  GpuStagingSlice staged = gpu_staging_write(device, data, bytes);
  if (!staged.buffer) return 0;
  std::uint64_t mid = tarn::gpu::gpu_host_timer_ns();
  SDL_GPUCopyPass* pass = gpu_upload_batch_pass(device);
  if (!pass || !record_buffer_upload(device, *e, offset, bytes, staged, pass)) return 0;
  // Advanced after the copy is recorded, so a refused upload keeps the old serial, and comparing
  // serials shows whether the contents may have changed.
  e->serial = ++g_buffer_serial;
  tarn::gpu::gpu_host_timer_upload(start, mid);
  ++g_uploads;
  return 1;
}

// Unlike resource_lookup this logs nothing. It returns 0 for an unknown, dead or texture handle,
// which no live buffer can have because serials start at 1.
std::uint64_t gpu_buffer_serial(std::uint32_t handle) {
  if (handle == 0 || handle - 1 >= g_nres) return 0;
  const GpuResource& e = g_res[handle - 1];
  return e.alive && !e.texture ? e.serial : 0;
}

void gpu_buffer_destroy(std::uint32_t handle) {
  GpuResource* e = tarn::gpu::detail::resource_lookup(handle, "buffer destroy", ResourceKind::buffer);
  if (!e) return;
  // An index buffer gives its region back to the index storage; releasing the shared pointer
  // through SDL would take the memory from under that storage.
  if (e->kind == GPU_BUFFER_INDEX) {
    gpu_index_storage_destroy(&e->index_storage);
  } else if (SDL_GPUDevice* device = tarn::gpu::detail::device()) {
    // SDL frees it once no submitted work uses it.
    SDL_ReleaseGPUBuffer(device, e->buffer);
  }
  *e = GpuResource{};
}

std::uint32_t gpu_texture_create(std::uint32_t width, std::uint32_t height, GpuFormat format, std::uint32_t levels) {
  return create_texture(width, height, format, levels, 1);
}

std::uint32_t gpu_texture_create_cube(std::uint32_t edge, GpuFormat format, std::uint32_t levels) {
  return create_texture(edge, edge, format, levels, 6);
}

int gpu_texture_is_cube(std::uint32_t handle) {
  if (handle == 0 || handle - 1 >= g_nres) return 0;
  const GpuResource& e = g_res[handle - 1];
  return e.alive && e.texture && e.faces == 6 ? 1 : 0;
}

int gpu_texture_upload_face(std::uint32_t handle, std::uint32_t face, std::uint32_t level, const void* data,
                            std::uint32_t bytes) {
  GpuResource* e = tarn::gpu::detail::resource_lookup(handle, "texture upload", ResourceKind::texture);
  if (!e) return 0;
  if (level >= e->levels) {
    tarn_log_error("gpu: upload to level %u of a %u-level texture.", level, e->levels);
    return 0;
  }
  if (face >= e->faces) {
    tarn_log_error("gpu: upload to face %u of a texture with %u face(s).", face, e->faces);
    return 0;
  }
  // Each level halves the size, but never below one texel: level 7 of a 256x64 texture is 2x1,
  // since 64 >> 7 is 0.
  std::uint32_t w = e->width >> level ? e->width >> level : 1;
  std::uint32_t h = e->height >> level ? e->height >> level : 1;
  bool bgr = e->format == GPU_FORMAT_BGR8;
  // The copy reads the whole level, so a shorter upload would read past it.
  std::uint64_t expected = bgr ? std::uint64_t{w} * h * 3 : gpu_texture_level_bytes(e->format, w, h);
  if (bytes != expected) {
    tarn_log_error("gpu: %s upload is %u byte(s), expected %llu for %ux%u.", gpu_texture_format_name(e->format),
                   bytes, static_cast<unsigned long long>(expected), w, h);
    return 0;
  }
  SDL_GPUDevice* device = tarn::gpu::detail::device();
  std::uint64_t start = tarn::gpu::gpu_host_timer_ns();
  const void* source = data;
  std::uint32_t staged_bytes = bytes;
  std::uint8_t* expanded = nullptr;
  // Three-byte pixels are widened to four before staging, so a 4x4 level arrives as 48 bytes and
  // is staged as 64. The size check above is therefore made against the caller's layout, not the
  // staged one.
  if (bgr && data) {
    staged_bytes = gpu_texture_level_bytes(GPU_FORMAT_BGRA8, w, h);
    expanded = static_cast<std::uint8_t*>(std::malloc(staged_bytes));
    if (!expanded) return 0;
    gpu_bgr8_to_bgra8(static_cast<const std::uint8_t*>(data), expanded, w * h);
    source = expanded;
  }
  // Filled in once the bytes are staged, so the time spent widening pixels falls in the first
  // interval, between start and mid.
  std::uint64_t mid = 0;
  bool recorded =
      tarn::gpu::detail::record_texture_upload(device, e->texture, face, level, w, h, source, staged_bytes, &mid);
  // Freed before the result is looked at, so both outcomes release it; for other formats the
  // pointer is null and this does nothing.
  std::free(expanded);
  if (!recorded) return 0;
  tarn::gpu::gpu_host_timer_upload(start, mid);
  ++g_uploads;
  return 1;
}

int gpu_texture_upload(std::uint32_t handle, std::uint32_t level, const void* data, std::uint32_t bytes) {
  return gpu_texture_upload_face(handle, 0, level, data, bytes);
}

void gpu_texture_destroy(std::uint32_t handle) {
  GpuResource* e = tarn::gpu::detail::resource_lookup(handle, "texture destroy", ResourceKind::texture);
  if (!e) return;
  // Comes before the release and before the entry is cleared, because it needs the pointer the
  // entry still holds.
  tarn::gpu::detail::pass_binds_forget_texture(e->texture);
  if (SDL_GPUDevice* device = tarn::gpu::detail::device()) SDL_ReleaseGPUTexture(device, e->texture);
  *e = GpuResource{};
}
