// Surfaces, textures, cube textures and buffers. Every lockable resource
// keeps its bytes in guest memory, so Lock hands out a guest address and the
// guest writes there directly; Unlock is when the bytes reach the GPU.
#pragma once

#include <cstdint>

#include "tarn/d3d8/d3d8.h"
#include "tarn/d3d8/d3d8_texture_diag.h"

enum D3D8SurfaceKind : std::uint32_t {
  D3D8_SURFACE_BACK_BUFFER = 0,
  D3D8_SURFACE_DEPTH = 1,
  D3D8_SURFACE_RENDER_TARGET = 2,
  D3D8_SURFACE_SYSTEM_MEMORY = 3,
  D3D8_SURFACE_TEXTURE_LEVEL = 4,
};
inline constexpr int kD3D8SurfaceKinds = 5;

// The context of an IDirect3DSurface8.
struct D3D8Surface {
  D3D8SurfaceKind kind;
  std::uint32_t width, height;
  std::uint32_t format;
  std::uint32_t usage, pool;
  std::uint32_t bytes_per_pixel;  // 0 for block-compressed and unknown formats
  void* host;                     // null without storage
  std::uint32_t guest;            // 0 without storage
  std::uint32_t pitch;            // per row of 4x4 blocks for block-compressed levels
  std::uint32_t size;
  std::uint32_t locked;
  D3D8Object* container;  // texture levels
  std::uint32_t sub;      // texture levels: face x levels + level
};

// The side limit textures are refused past, as the caps block advertises.
inline constexpr std::uint32_t kD3D8MaxTextureSide = 4096;

namespace tarn::d3d8 {

std::uint32_t d3d8_format_bpp(std::uint32_t format);

// Null when refused, after a line saying why.
D3D8Object* d3d8_surface_new(D3D8SurfaceKind kind, std::uint32_t width, std::uint32_t height, std::uint32_t format,
                             std::uint32_t usage, std::uint32_t pool);
D3D8Object* d3d8_surface_new_texlevel(D3D8Object* texture, std::uint32_t sub, std::uint32_t width, std::uint32_t height,
                                      std::uint32_t format, std::uint32_t usage, std::uint32_t pool,
                                      std::uint32_t pitch, std::uint32_t size, std::uint32_t guest_address);
// Null for an object that is not a surface.
D3D8Surface* d3d8_surface_of(D3D8Object* surface);
// A level surface whose texture was destroyed: its later locks are refused.
void d3d8_surface_storage_gone(D3D8Object* surface);
void d3d8_surface_install();
void d3d8_surface_report();

}  // namespace tarn::d3d8

// Null when refused, after a line saying why. Each is made without the
// resource destructor; d3d8_resource_attach_destructor gives it one.
D3D8Object* d3d8_texture_new(std::uint32_t width, std::uint32_t height, std::uint32_t levels, std::uint32_t usage,
                             std::uint32_t format, std::uint32_t pool);
D3D8Object* d3d8_cubetexture_new(std::uint32_t edge, std::uint32_t levels, std::uint32_t usage, std::uint32_t format,
                                 std::uint32_t pool);
D3D8Object* d3d8_vertexbuffer_new(std::uint32_t length, std::uint32_t usage, std::uint32_t fvf, std::uint32_t pool);
D3D8Object* d3d8_indexbuffer_new(std::uint32_t length, std::uint32_t usage, std::uint32_t format, std::uint32_t pool);
void d3d8_resource_attach_destructor(D3D8Object* resource);
void d3d8_resource_install();

// Each answers 0, or does nothing, for an object of another interface:
// buffers are vertex and index buffers, textures 2D and cube textures.
std::uint32_t d3d8_resource_buffer(const D3D8Object* buffer);
std::uint32_t d3d8_resource_texture(const D3D8Object* texture);
std::uint32_t d3d8_resource_bytes(const D3D8Object* buffer);
std::uint32_t d3d8_resource_guest_bytes(const D3D8Object* resource);
int d3d8_resource_index_is_32bit(const D3D8Object* buffer);
void d3d8_resource_note_drawn(D3D8Object* buffer);
// Zeroes out; 1 and a copy only for a texture of this host.
int d3d8_resource_texture_provenance(const D3D8Object* texture, D3D8TextureProvenance* out);
std::uint64_t d3d8_texture_uploads(const D3D8Object* texture);
std::uint32_t d3d8_texture_last_upload_level(const D3D8Object* texture);
// Uploads sub-resource sub = face x levels + level from guest storage.
void d3d8_texture_level_unlocked(D3D8Object* texture, std::uint32_t sub);

void d3d8_buffer_lock_counts(std::uint64_t* locks, std::uint64_t* discard_locks, std::uint64_t* nooverwrite_locks,
                             std::uint64_t* unlocks, std::uint64_t* bytes_unlocked, std::uint64_t* relocks_in_frame,
                             std::uint64_t* generations_after_draw);
void d3d8_resource_report();
