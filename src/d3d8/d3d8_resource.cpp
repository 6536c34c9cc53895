// The resource record: creation of textures, cube textures and buffers with
// their guest storage and GPU objects, the destructor, the accessors other
// parts of the host read, and the counts and reports.
#include <cinttypes>
#include <cstdlib>
#include <cstring>

#include "d3d8_resource_internal.hpp"
#include "tarn/gpu/gpu.h"
#include "tarn/log.h"
#include "tarn/native/boundary_diag.h"
#include "tarn/native/guest_heap.h"
#include "tarn/native/guest_memory.h"

namespace tarn::d3d8::detail {

void install_texture_tables();
void install_buffer_tables();

namespace {

// Objects created over the run. Nothing lowers these when an object is destroyed.
struct Made {
  unsigned long textures, cubes, vertex_buffers, index_buffers;
};
Made g_made{};

bool is_texture_iface(D3D8IfaceId i) { return i == D3D8_IDirect3DTexture8 || i == D3D8_IDirect3DCubeTexture8; }
bool is_buffer_iface(D3D8IfaceId i) { return i == D3D8_IDirect3DVertexBuffer8 || i == D3D8_IDirect3DIndexBuffer8; }

// Rounds up to whole 4-pixel blocks: 1 gives 1 and 5 gives 2. Widening first keeps the + 3 from
// wrapping.
std::uint64_t blocks(std::uint32_t n) { return (std::uint64_t{n} + 3) / 4; }

// The whole chain: 1 + the highest set bit of the larger side.
std::uint32_t full_chain(std::uint32_t width, std::uint32_t height) {
  // For 256x64 the larger side is 256, and nine shifts bring it to zero, giving levels 256 down to
  // 1. The side must stay below 2^31, as a shift by 32 is undefined; texture_new checks the caps
  // limit before calling.
  std::uint32_t side = width > height ? width : height, n = 0;
  while (side >> n) ++n;
  return n;
}

// Callers use the result without a null test, so they depend on tarn_log_fatal not returning.
Resource* new_record() {
  auto* r = static_cast<Resource*>(std::calloc(1, sizeof(Resource)));
  if (!r) tarn_log_fatal("d3d8: out of memory\n");
  return r;
}

// Everything is checked before anything is allocated: a side past the caps
// limit, a level count past the full chain, or storage beyond 32 bits.
D3D8Object* texture_new(const char* method, std::uint32_t width, std::uint32_t height, std::uint32_t faces,
                        std::uint32_t levels, std::uint32_t usage, std::uint32_t format, std::uint32_t pool) {
  const FormatInfo* f = texture_format(format);
  if (!f) {
    tarn_log_error(
        "d3d8: %s in format %u (0x%08x), which this backend does not have. Refusing rather than "
        "substituting one that samples differently.\n",
        method, format, format);
    return nullptr;
  }
  if (width == 0 || height == 0) {
    tarn_log_error("d3d8: %s was asked for a %ux%u texture.\n", method, width, height);
    return nullptr;
  }
  if (width > kD3D8MaxTextureSide || height > kD3D8MaxTextureSide) {
    tarn_log_error(
        "d3d8: %s was asked for a %ux%u texture, past the %u per side the caps block advertises. Refusing "
        "before anything is allocated.\n",
        method, width, height, kD3D8MaxTextureSide);
    return nullptr;
  }
  std::uint32_t chain = full_chain(width, height);
  if (levels > chain) {
    tarn_log_error(
        "d3d8: %s was asked for %u levels of a %ux%u texture, whose whole chain has %u. Refusing before "
        "anything is allocated.\n",
        method, levels, width, height, chain);
    return nullptr;
  }
  // Zero levels is Direct3D's way of asking for the whole chain down to 1x1.
  if (levels == 0) levels = chain;
  std::uint64_t per_face = 0;
  for (std::uint32_t l = 0; l < levels; ++l) {
    // level_shape leaves bytes at 0 for a format it has no entry for, so zero here means the size
    // is unknown.
    std::uint64_t bytes = level_shape(format, width, height, l).bytes;
    if (bytes == 0) {
      tarn_log_error("d3d8: cannot size level %u\n", l);
      return nullptr;
    }
    per_face += bytes;
  }
  // Summed in 64 bits so the limit test sees the true size. A 256x256 cube at 4 bytes per pixel
  // with its full chain needs 349524 bytes per face and 2097144 in all.
  std::uint64_t total = per_face * faces;
  if (total > UINT32_MAX) {
    tarn_log_error("d3d8: %s needs %" PRIu64
                   " bytes of storage (%u face(s)), more than 32 bits hold. Refusing before "
                   "anything is allocated.\n",
                   method, total, faces);
    return nullptr;
  }
  // From here on each failure must undo what was already made: the record, then the GPU texture,
  // then the guest storage.
  Resource* r = new_record();
  *r = {};
  r->texture = 1;
  r->width = width;
  r->height = height;
  r->levels = levels;
  r->format = format;
  r->faces = faces;
  r->bytes_per_face = static_cast<std::uint32_t>(per_face);
  r->usage = usage;
  r->pool = pool;
  r->storage_length = static_cast<std::uint32_t>(total);
  d3d8_texture_provenance_init(&r->provenance, width, height, format, levels, faces);
  auto gpu_format = static_cast<GpuFormat>(f->gpu_format);
  // The cube call takes one side only; d3d8_cubetexture_new passes its edge as both width and
  // height.
  r->gpu_texture = faces == 6 ? gpu_texture_create_cube(width, gpu_format, levels)
                              : gpu_texture_create(width, height, gpu_format, levels);
  if (!r->gpu_texture) {
    std::free(r);
    return nullptr;
  }
  r->storage = tarn::native::guest_malloc(r->storage_length);
  if (!r->storage) {
    tarn_log_error("d3d8: no guest memory for a %ux%u texture's staging copy (%u face(s), %u bytes)\n", width, height,
                   faces, r->storage_length);
    gpu_texture_destroy(r->gpu_texture);
    std::free(r);
    return nullptr;
  }
  // One entry for each level of each face. The zero fill matters: it means no surface handed out
  // and nothing locked.
  r->subs = static_cast<SubResource*>(std::calloc(std::size_t{faces} * levels, sizeof(SubResource)));
  if (!r->subs) {
    tarn_log_error("d3d8: out of memory for a texture's %u level surface slot(s)\n", faces * levels);
    tarn::native::guest_free(r->storage);
    gpu_texture_destroy(r->gpu_texture);
    std::free(r);
    return nullptr;
  }
  // A guest that locks a level before writing to it then reads zeros instead of whatever the heap
  // held.
  guest_fill_bytes(r->storage, 0, r->storage_length);
  ++(faces == 6 ? g_made.cubes : g_made.textures);
  return d3d8_object_new(faces == 6 ? D3D8_IDirect3DCubeTexture8 : D3D8_IDirect3DTexture8, r);
}

// fvf has meaning for vertex buffers only and index_format for index buffers only; the public
// wrappers pass 0 for the other. As in texture_new, the object is counted only once everything it
// needs exists.
D3D8Object* buffer_new(D3D8IfaceId iface, std::uint32_t length, std::uint32_t usage, std::uint32_t fvf,
                       std::uint32_t index_format, std::uint32_t pool) {
  if (length == 0) {
    tarn_log_error("d3d8: a zero-length buffer was asked for.\n");
    return nullptr;
  }
  bool index = iface == D3D8_IDirect3DIndexBuffer8;
  std::uint32_t gpu = gpu_buffer_create(index ? GPU_BUFFER_INDEX : GPU_BUFFER_VERTEX, length);
  if (!gpu) return nullptr;
  std::uint32_t storage = tarn::native::guest_malloc(length);
  if (!storage) {
    tarn_log_error("d3d8: no guest memory for a %u byte buffer\n", length);
    gpu_buffer_destroy(gpu);
    return nullptr;
  }
  guest_fill_bytes(storage, 0, length);
  Resource* r = new_record();
  *r = {};
  r->gpu_buffer = gpu;
  r->length = length;
  r->fvf = fvf;
  r->index_format = index_format;
  r->usage = usage;
  r->pool = pool;
  r->storage = storage;
  r->storage_length = length;
  ++(index ? g_made.index_buffers : g_made.vertex_buffers);
  return d3d8_object_new(iface, r);
}

// Frees the GPU object and the guest storage but keeps the record attached to the object. Later
// calls can then still reach it, find storage at 0 and be turned away by refused_as_destroyed.
void destroy(D3D8Object* self) {
  Resource* r = static_cast<Resource*>(d3d8_object_ctx(self));
  if (!r) return;
  if (r->subs) {
    for (std::uint32_t s = 0; s < r->faces * r->levels; ++s) {
      // Level surfaces already handed out must hear of this before the storage is freed below.
      if (r->subs[s].surface) d3d8_surface_storage_gone(r->subs[s].surface);
      r->subs[s].locked = 0;
    }
  }
  if (r->gpu_texture) gpu_texture_destroy(r->gpu_texture);
  if (r->gpu_buffer) gpu_buffer_destroy(r->gpu_buffer);
  if (r->storage) tarn::native::guest_free(r->storage);
  // Clearing the handles keeps a second run from freeing anything twice and makes the accessors
  // answer 0.
  r->gpu_texture = r->gpu_buffer = r->storage = 0;
  r->locked = 0;
}

}  // namespace

// The interface is checked before the cast because the context is untyped and another kind of
// object may keep something else there. Null objects and other kinds give null.
Resource* texture_record(const D3D8Object* object) {
  return object && is_texture_iface(d3d8_object_iface(object)) ? static_cast<Resource*>(d3d8_object_ctx(object))
                                                               : nullptr;
}

Resource* buffer_record(const D3D8Object* object) {
  return object && is_buffer_iface(d3d8_object_iface(object)) ? static_cast<Resource*>(d3d8_object_ctx(object))
                                                              : nullptr;
}

// Sides halve per level and stop at 1. With 8-byte blocks, level 1 of a 20x8 texture is 10x4,
// which is 3 blocks across and 1 down, so row_bytes and bytes are both 24. An unknown format
// returns the sides with both sizes at 0.
LevelShape level_shape(std::uint32_t format, std::uint32_t width, std::uint32_t height, std::uint32_t level) {
  LevelShape s{};
  // Shifting a 32-bit value by 32 or more is undefined, so such levels go straight to 1.
  s.width = level < 32 && width >> level ? width >> level : 1;
  s.height = level < 32 && height >> level ? height >> level : 1;
  const FormatInfo* f = format_info(format);
  if (!f) return s;
  if (f->bytes_per_pixel) {
    s.row_bytes = std::uint64_t{s.width} * f->bytes_per_pixel;
    s.bytes = s.row_bytes * s.height;
  } else {
    // For block formats a row is a row of blocks, covering four rows of pixels.
    s.row_bytes = blocks(s.width) * f->block_bytes;
    s.bytes = s.row_bytes * blocks(s.height);
  }
  return s;
}

// Faces lie one after another, each with its whole chain, largest level first. For a 4x4 cube at 4
// bytes per pixel with 3 levels, a face takes 64 + 16 + 4 = 84 bytes, so face 2, level 1 starts at
// 168 + 64 = 232.
std::uint32_t sub_offset(const Resource* r, std::uint32_t face, std::uint32_t level) {
  std::uint64_t at = std::uint64_t{face} * r->bytes_per_face;
  for (std::uint32_t l = 0; l < level; ++l) at += level_shape(r->format, r->width, r->height, l).bytes;
  return static_cast<std::uint32_t>(at);
}

// Zero storage can only mean destroyed, because creation fails when no storage is obtained.
bool refused_as_destroyed(const D3D8Object* object, const Resource* r) {
  if (r->storage) return false;
  tarn_log_error(
      "d3d8: %s on a %s that was released to zero. Its storage is gone, so there is nothing to hand out "
      "or upload.\n",
      d3d8_current_method(), d3d8_iface_name(d3d8_object_iface(object)));
  return true;
}

bool read_rect(std::uint32_t address, Rect* out) {
  const void* p = d3d8_guest_ptr(address, sizeof *out, "rect", D3D8Use::reads);
  if (!p) return false;
  std::memcpy(out, p, sizeof *out);
  return true;
}

// right and bottom are exclusive, so they may equal the width and height. Empty and inverted
// rectangles count as outside.
bool rect_outside(const Rect& r, std::uint32_t width, std::uint32_t height) {
  return r.left >= r.right || r.top >= r.bottom || r.right > width || r.bottom > height;
}

// The guest's D3DLOCKED_RECT is two 32-bit words, the pitch and then the address of the bits.
void write_locked_rect(std::uint32_t address, std::uint32_t pitch, std::uint32_t bits) {
  store32(address, pitch);
  store32(address + 4, bits);
}

// Finds the byte offset of a rectangle's corner. In a block format 10 pixels wide with pitch 24,
// there are 3 columns and a block is 8 bytes, so left 4, top 8 gives 2 * 24 + 1 * 8 = 56. Corners
// off the 4-pixel grid return false. block is written only for block formats.
bool rect_origin(const Rect& r, std::uint32_t pitch, std::uint32_t bytes_per_pixel, std::uint32_t width,
                 std::uint32_t* offset, std::uint32_t* block) {
  if (bytes_per_pixel) {
    *offset = r.top * pitch + r.left * bytes_per_pixel;
    return true;
  }
  std::uint32_t columns = (width + 3) / 4;
  *block = pitch / (columns ? columns : 1);
  if (*block == 0 || r.left % 4 || r.top % 4) return false;
  *offset = r.top / 4 * pitch + r.left / 4 * *block;
  return true;
}

void store_words(std::uint32_t address, const std::uint32_t* words, std::uint32_t count) {
  for (std::uint32_t i = 0; i < count; ++i) store32(address + 4 * i, words[i]);
}

// Refuses the call, but first writes a null device through a usable out-pointer so the guest does
// not go on with a stale one.
void resource_get_device(D3D8Object*, VexmCpu* cpu) {
  std::uint32_t out = d3d8_arg(cpu, 0);
  if (out && d3d8_guest_ptr(out, 4, "device out-pointer", D3D8Use::writes)) store32(out, 0);
  d3d8_ret(cpu, D3D8_ERR_INVALIDCALL);
}

void answer_zero(D3D8Object*, VexmCpu* cpu) { d3d8_ret(cpu, 0); }

}  // namespace tarn::d3d8::detail

using tarn::d3d8::detail::buffer_record;
using tarn::d3d8::detail::texture_record;

D3D8Object* d3d8_texture_new(std::uint32_t width, std::uint32_t height, std::uint32_t levels, std::uint32_t usage,
                             std::uint32_t format, std::uint32_t pool) {
  return tarn::d3d8::detail::texture_new("CreateTexture", width, height, 1, levels, usage, format, pool);
}

D3D8Object* d3d8_cubetexture_new(std::uint32_t edge, std::uint32_t levels, std::uint32_t usage, std::uint32_t format,
                                 std::uint32_t pool) {
  return tarn::d3d8::detail::texture_new("CreateCubeTexture", edge, edge, 6, levels, usage, format, pool);
}

D3D8Object* d3d8_vertexbuffer_new(std::uint32_t length, std::uint32_t usage, std::uint32_t fvf, std::uint32_t pool) {
  return tarn::d3d8::detail::buffer_new(D3D8_IDirect3DVertexBuffer8, length, usage, fvf, 0, pool);
}

D3D8Object* d3d8_indexbuffer_new(std::uint32_t length, std::uint32_t usage, std::uint32_t format, std::uint32_t pool) {
  return tarn::d3d8::detail::buffer_new(D3D8_IDirect3DIndexBuffer8, length, usage, 0, format, pool);
}

// Creation does not attach the destructor, so a texture or buffer frees its storage on release
// only after passing through here. Other kinds of object are left alone.
void d3d8_resource_attach_destructor(D3D8Object* resource) {
  if (texture_record(resource) || buffer_record(resource)) {
    d3d8_object_set_destructor(resource, tarn::d3d8::detail::destroy);
  }
}

void d3d8_resource_install() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  tarn::d3d8::detail::install_texture_tables();
  tarn::d3d8::detail::install_buffer_tables();
}

std::uint32_t d3d8_resource_buffer(const D3D8Object* buffer) {
  const auto* r = buffer_record(buffer);
  return r ? r->gpu_buffer : 0;
}

std::uint32_t d3d8_resource_texture(const D3D8Object* texture) {
  const auto* r = texture_record(texture);
  return r ? r->gpu_texture : 0;
}

// Unlike the GPU handle and storage, the length survives destruction, so a nonzero answer does not
// show that the buffer is still usable.
std::uint32_t d3d8_resource_bytes(const D3D8Object* buffer) {
  const auto* r = buffer_record(buffer);
  return r ? r->length : 0;
}

// Returns the guest address of the storage, not a size; 0 for a destroyed resource or another kind
// of object.
std::uint32_t d3d8_resource_guest_bytes(const D3D8Object* resource) {
  const auto* r = texture_record(resource);
  if (!r) r = buffer_record(resource);
  return r ? r->storage : 0;
}

// 102 is D3DFMT_INDEX32. Vertex buffers hold 0 here and so answer 0.
int d3d8_resource_index_is_32bit(const D3D8Object* buffer) {
  const auto* r = buffer_record(buffer);
  return r && r->index_format == 102 ? 1 : 0;
}

void d3d8_resource_note_drawn(D3D8Object* buffer) {
  auto* r = buffer_record(buffer);
  if (!r) return;
  r->last_draw_frame = gpu_frames_presented();
  // Tells a buffer last drawn in frame 0 from one never drawn.
  r->drawn_once = 1;
}

int d3d8_resource_texture_provenance(const D3D8Object* texture, D3D8TextureProvenance* out) {
  if (!out) return 0;
  // Cleared before the lookup, so a caller that ignores the return value reads zeros.
  std::memset(out, 0, sizeof *out);
  const auto* r = texture_record(texture);
  if (!r) return 0;
  *out = r->provenance;
  return 1;
}

std::uint64_t d3d8_texture_uploads(const D3D8Object* texture) {
  const auto* r = texture_record(texture);
  return r ? r->uploads : 0;
}

// 0 can mean level 0, no upload yet or not a texture; d3d8_texture_uploads tells the first from
// the other two.
std::uint32_t d3d8_texture_last_upload_level(const D3D8Object* texture) {
  const auto* r = texture_record(texture);
  return r ? r->last_upload_level : 0;
}

void d3d8_resource_report() {
  using tarn::d3d8::detail::g_made;
  tarn_log_info("  d3d8 resources: %lu texture(s), %lu cube texture(s), %lu vertex buffer(s), %lu index buffer(s)\n",
                g_made.textures, g_made.cubes, g_made.vertex_buffers, g_made.index_buffers);
  tarn::d3d8::d3d8_texture_luma_report();
}
