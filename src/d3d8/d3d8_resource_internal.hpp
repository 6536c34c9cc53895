// The record behind texture, cube-texture, vertex-buffer and index-buffer
// objects, and what the resource files share.
#pragma once

#include <cstdint>

#include "d3d8_internal.hpp"
#include "tarn/d3d8/d3d8_resource.h"

namespace tarn::d3d8::detail {

// One sub-resource of a texture: its level surface, made on first request,
// and its own lock, so levels locked together each upload at their unlock.
struct SubResource {
  D3D8Object* surface;
  std::uint32_t locked;
};

struct Resource {
  std::uint32_t texture;  // 1 for textures and cube textures
  std::uint32_t gpu_buffer;
  std::uint32_t length;
  std::uint32_t fvf;
  std::uint32_t index_format;
  std::uint32_t gpu_texture;
  std::uint32_t width, height, levels, format, faces;
  std::uint32_t bytes_per_face;
  std::uint32_t usage, pool;
  std::uint32_t storage;  // guest address; 0 once destroyed
  std::uint32_t storage_length;
  std::uint32_t locked;  // buffers
  std::uint64_t last_unlock_frame, last_draw_frame;
  std::uint32_t unlocked_once, drawn_once;
  SubResource* subs;  // faces x levels, textures
  std::uint64_t uploads;
  std::uint32_t last_upload_level;
  D3D8TextureProvenance provenance;
};

// The record of an object of a texture interface, or of a buffer
// interface; null for any other object.
Resource* texture_record(const D3D8Object* object);
Resource* buffer_record(const D3D8Object* object);

// Level l of a texture: its size, its bytes per row (of 4x4 blocks for
// block-compressed formats) and its byte count, in 64 bits.
struct LevelShape {
  std::uint32_t width, height;
  std::uint64_t row_bytes;
  std::uint64_t bytes;
};
LevelShape level_shape(std::uint32_t format, std::uint32_t width, std::uint32_t height, std::uint32_t level);
// Byte offset of sub-resource face x levels + level in the storage.
std::uint32_t sub_offset(const Resource* r, std::uint32_t face, std::uint32_t level);

// One line and true when the resource was released to zero, so a method
// answers D3DERR_INVALIDCALL instead of handing out guest address 0 + offset.
bool refused_as_destroyed(const D3D8Object* object, const Resource* r);

// The {left, top, right, bottom} a method was given, read from guest memory.
struct Rect {
  std::uint32_t left, top, right, bottom;
};
bool read_rect(std::uint32_t address, Rect* out);
bool rect_outside(const Rect& r, std::uint32_t width, std::uint32_t height);
// D3DLOCKED_RECT {Pitch, pBits}.
void write_locked_rect(std::uint32_t address, std::uint32_t pitch, std::uint32_t bits);
// The offset of a rectangle's origin from the start of its rows; false when
// a block-compressed origin is off the 4x4 grid (or no block size results),
// with the block size in *block for the message.
bool rect_origin(const Rect& r, std::uint32_t pitch, std::uint32_t bytes_per_pixel, std::uint32_t width,
                 std::uint32_t* offset, std::uint32_t* block);
// count words into guest memory: the description records.
void store_words(std::uint32_t address, const std::uint32_t* words, std::uint32_t count);

inline Resource* resource_of(D3D8Object* object) { return static_cast<Resource*>(d3d8_object_ctx(object)); }

// The shared answers of the resource slots.
void resource_get_device(D3D8Object* self, VexmCpu* cpu);
void answer_zero(D3D8Object* self, VexmCpu* cpu);

// The slots every surface, texture and buffer table answers alike, by the
// names the method lists use.
namespace device_child_slots {
constexpr auto QueryInterface = d3d8_method_query_interface;
constexpr auto AddRef = d3d8_method_addref;
constexpr auto Release = d3d8_method_release;
constexpr std::nullptr_t SetPrivateData = nullptr, GetPrivateData = nullptr, FreePrivateData = nullptr;
}  // namespace device_child_slots

namespace resource_slots {
using namespace device_child_slots;
constexpr auto GetDevice = resource_get_device;
constexpr auto SetPriority = answer_zero;
constexpr auto GetPriority = answer_zero;
constexpr auto PreLoad = answer_zero;
}  // namespace resource_slots

}  // namespace tarn::d3d8::detail

namespace tarn::media {

// The movie probe's view of a 32-bit level-0 texture upload.
void fmv_probe_upload(const void* pixels, std::uint32_t bytes, std::uint32_t width, std::uint32_t height,
                      std::uint32_t pitch);

}  // namespace tarn::media
