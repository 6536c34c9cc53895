// The methods of 2D and cube textures: descriptions, level surfaces, locks
// that hand out guest addresses inside the storage, and the upload of one
// sub-resource at its unlock.
#include <cstdlib>
#include <cstring>

#include "d3d8_abi.hpp"
#include "d3d8_resource_internal.hpp"
#include "tarn/config.h"
#include "tarn/gpu/gpu.h"
#include "tarn/log.h"
#include "tarn/native/guest_memory.h"

namespace tarn::d3d8::detail {

namespace {

// Serves the guest's calls on 2D and cube textures and carries texel data from guest storage to
// the GPU. The two method tables differ mainly in where the face comes from (a 2D texture passes
// face 0), and both feed the same helpers. A lock gives the guest an address inside the storage
// and marks the sub-resource; the matching unlock uploads that sub-resource and clears the mark,
// so an unlock without a lock is refused. Sub-resources are indexed as face * levels + level, so
// face 2, level 1 of a cube with 3 levels is index 7.
bool in_chain(const Resource* r, std::uint32_t face, std::uint32_t level) {
  return level < r->levels && face < r->faces;
}

// TARN_TEXTURE_LEVELS: "*" or a handle (decimal, 0x hexadecimal, or octal).
bool traced(std::uint32_t handle) {
  // An unset or empty override traces nothing. Otherwise the whole string has to parse: "0x10"
  // matches handle 16, while "16abc" leaves end on the 'a' and matches nothing.
  const char* v = tarn::config::config_override_get(tarn::config::TARN_TEXTURE_LEVELS);
  if (!v || !*v) return false;
  if (std::strcmp(v, "*") == 0) return true;
  char* end = nullptr;
  unsigned long n = std::strtoul(v, &end, 0);
  return end && *end == '\0' && n == handle;
}

// Sends a whole level of one face, even when the guest locked a smaller rectangle. The bookkeeping
// below runs after the backend has accepted the data, so the provenance, the luma table and the
// upload count leave out refused uploads.
void upload(Resource* r, std::uint32_t face, std::uint32_t level) {
  LevelShape shape = level_shape(r->format, r->width, r->height, level);
  auto size = static_cast<std::uint32_t>(shape.bytes);
  // Storage is a guest address, so the sub-resource offset is added before the translation to a
  // host pointer. Without storage the pointer is null, and the provenance and luma notes then
  // ignore the upload.
  const void* bytes = r->storage ? guest_host_ptr(r->storage + sub_offset(r, face, level)) : nullptr;
  if (!gpu_texture_upload_face(r->gpu_texture, face, level, bytes, size)) {
    tarn_log_error(
        "d3d8: the backend REFUSED the upload of texture face %u level %u (%ux%u). That level will sample "
        "as whatever it held before.\n",
        face, level, shape.width, shape.height);
    return;
  }
  if (traced(r->gpu_texture)) {
    tarn_log_error("d3d8: texture %u uploaded face %u level %u of %u (%ux%u, %u bytes)\n", r->gpu_texture, face, level,
                   r->levels, shape.width, shape.height, size);
  }
  d3d8_texture_provenance_uploaded(&r->provenance, face, level, bytes, size);
  if (level == 0) {
    d3d8_texture_luma_note(r->gpu_texture, r->format, shape.width, shape.height, bytes, size);
    // 21 and 22 are D3DFMT_A8R8G8B8 and D3DFMT_X8R8G8B8, both four bytes per pixel, hence the row
    // pitch of width * 4.
    if (r->format == 21 || r->format == 22) {
      tarn::media::fmv_probe_upload(bytes, size, shape.width, shape.height, shape.width * 4);
    }
  }
  ++r->uploads;
  r->last_upload_level = level;
}

// Fills the guest's D3DSURFACE_DESC, which is eight 32-bit words (32 bytes) stored in the order
// the structure declares them. Both checks come before the store, so a refused call writes no
// description.
void level_desc(D3D8Object* self, VexmCpu* cpu, std::uint32_t type) {
  Resource* r = resource_of(self);
  std::uint32_t level = d3d8_arg(cpu, 0), out = d3d8_arg(cpu, 1);
  if (level >= r->levels) return d3d8_ret(cpu, D3D8_ERR_INVALIDCALL);
  if (!d3d8_guest_ptr(out, 32, "level description", D3D8Use::writes)) return d3d8_ret(cpu, D3D8_ERR_INVALIDCALL);
  LevelShape s = level_shape(r->format, r->width, r->height, level);
  const std::uint32_t desc[8] = {r->format, type,    r->usage, r->pool, static_cast<std::uint32_t>(s.bytes),
                                 0,         s.width, s.height};
  store_words(out, desc, 8);
  d3d8_ret(cpu, D3D8_OK);
}

// A surface is created on the first request and cached in its sub-resource, so a second request
// for the same face and level returns the same guest object. A bad level or a failed creation
// stores 0 through out, which is why that pointer is checked first.
void level_surface(D3D8Object* self, VexmCpu* cpu, std::uint32_t face, std::uint32_t level, std::uint32_t out) {
  Resource* r = resource_of(self);
  if (out == 0) {
    tarn_log_error("d3d8: the surface for face %u level %u was asked for with nowhere to put it.\n", face, level);
    return d3d8_ret(cpu, D3D8_ERR_INVALIDCALL);
  }
  if (!d3d8_guest_ptr(out, 4, "surface out-pointer", D3D8Use::writes)) return d3d8_ret(cpu, D3D8_ERR_INVALIDCALL);
  if (!in_chain(r, face, level)) {
    tarn_log_error("d3d8: face %u level %u of a texture with %u face(s) and %u level(s).\n", face, level, r->faces,
                   r->levels);
    store32(out, 0);
    return d3d8_ret(cpu, D3D8_ERR_INVALIDCALL);
  }
  SubResource& sub = r->subs[face * r->levels + level];
  if (!sub.surface) {
    LevelShape s = level_shape(r->format, r->width, r->height, level);
    std::uint32_t at = r->storage ? r->storage + sub_offset(r, face, level) : 0;
    sub.surface =
        d3d8_surface_new_texlevel(self, face * r->levels + level, s.width, s.height, r->format, r->usage, r->pool,
                                  static_cast<std::uint32_t>(s.row_bytes), static_cast<std::uint32_t>(s.bytes), at);
    if (!sub.surface) {
      store32(out, 0);
      return d3d8_ret(cpu, D3D8_ERR_INVALIDCALL);
    }
  }
  // The reference for the returned surface is taken on the texture, for cached and new surfaces
  // alike. It comes after the failure returns, so a refused call leaves the count alone.
  d3d8_object_addref(self);
  store32(out, d3d8_object_guest(sub.surface));
  d3d8_ret(cpu, D3D8_OK);
}

// Writes the pitch and guest address of one level into out. A zero rect_at locks the whole level.
// The locked mark is set after the last check, so a refused call does not set it.
void lock_sub(D3D8Object* self, VexmCpu* cpu, std::uint32_t face, std::uint32_t level, std::uint32_t out,
              std::uint32_t rect_at) {
  Resource* r = resource_of(self);
  if (!d3d8_guest_ptr(out, 8, "locked rect", D3D8Use::writes)) return d3d8_ret(cpu, D3D8_ERR_INVALIDCALL);
  if (refused_as_destroyed(self, r)) {
    write_locked_rect(out, 0, 0);
    return d3d8_ret(cpu, D3D8_ERR_INVALIDCALL);
  }
  if (!in_chain(r, face, level)) return d3d8_ret(cpu, D3D8_ERR_INVALIDCALL);
  LevelShape s = level_shape(r->format, r->width, r->height, level);
  auto pitch = static_cast<std::uint32_t>(s.row_bytes);
  std::uint32_t bits = r->storage + sub_offset(r, face, level);
  // The whole-level answer goes out before the rectangle is read, so it is what out holds if the
  // rectangle is then refused.
  write_locked_rect(out, pitch, bits);
  if (rect_at) {
    Rect rect;
    if (!read_rect(rect_at, &rect)) return d3d8_ret(cpu, D3D8_ERR_INVALIDCALL);
    if (rect_outside(rect, s.width, s.height)) {
      tarn_log_error(
          "d3d8: LockRect asked for (%u,%u)-(%u,%u) of a %ux%u texture level, which is empty or outside "
          "it.\n",
          rect.left, rect.top, rect.right, rect.bottom, s.width, s.height);
      return d3d8_ret(cpu, D3D8_ERR_INVALIDCALL);
    }
    std::uint32_t offset = 0, block = 0;
    if (!rect_origin(rect, pitch, d3d8_format_bpp(r->format), s.width, &offset, &block)) {
      tarn_log_error(
          "d3d8: LockRect asked for (%u,%u)-(%u,%u) of a block-compressed level; the origin must be on a "
          "4x4 block boundary.\n",
          rect.left, rect.top, rect.right, rect.bottom);
      return d3d8_ret(cpu, D3D8_ERR_INVALIDCALL);
    }
    // The address moves to the rectangle's origin while the pitch stays that of the full level,
    // because neighbouring rows are still a full row apart.
    bits += offset;
    write_locked_rect(out, pitch, bits);
  }
  r->subs[face * r->levels + level].locked = 1;
  d3d8_ret(cpu, D3D8_OK);
}

bool any_locked(const Resource* r) {
  for (std::uint32_t s = 0; s < r->faces * r->levels; ++s) {
    if (r->subs[s].locked) return true;
  }
  return false;
}

// When nothing in the texture is locked, even a bad face or level is logged as "not locked"; the
// range message appears when some other sub-resource is locked. The in flag also keeps an
// out-of-range index away from subs.
void unlock_sub(D3D8Object* self, VexmCpu* cpu, std::uint32_t face, std::uint32_t level) {
  Resource* r = resource_of(self);
  if (refused_as_destroyed(self, r)) return d3d8_ret(cpu, D3D8_ERR_INVALIDCALL);
  bool in = in_chain(r, face, level);
  if (!any_locked(r) || (in && !r->subs[face * r->levels + level].locked)) {
    tarn_log_error("d3d8: UnlockRect on a texture that was not locked\n");
    return d3d8_ret(cpu, D3D8_ERR_INVALIDCALL);
  }
  if (!in) {
    tarn_log_error("d3d8: UnlockRect of face %u level %u on a texture with %u face(s) and %u level(s).\n", face, level,
                   r->faces, r->levels);
    return d3d8_ret(cpu, D3D8_ERR_INVALIDCALL);
  }
  // The upload reports no status back, so the mark is cleared and the guest gets D3D8_OK even if
  // the backend refused the level.
  d3d8_texture_level_unlocked(self, face * r->levels + level);
  r->subs[face * r->levels + level].locked = 0;
  d3d8_ret(cpu, D3D8_OK);
}

void GetLevelCount(D3D8Object* self, VexmCpu* cpu) { d3d8_ret(cpu, resource_of(self)->levels); }
// Nothing needs recording, because an unlock uploads the whole level whatever part was changed.
void AddDirtyRect(D3D8Object*, VexmCpu* cpu) { d3d8_ret(cpu, D3D8_OK); }

using namespace resource_slots;
constexpr auto SetLOD = answer_zero;
constexpr auto GetLOD = answer_zero;

namespace flat {

void GetType(D3D8Object*, VexmCpu* cpu) { d3d8_ret(cpu, 3); }
void GetLevelDesc(D3D8Object* self, VexmCpu* cpu) { level_desc(self, cpu, 3); }
void GetSurfaceLevel(D3D8Object* self, VexmCpu* cpu) {
  level_surface(self, cpu, 0, d3d8_arg(cpu, 0), d3d8_arg(cpu, 1));
}
void LockRect(D3D8Object* self, VexmCpu* cpu) {
  lock_sub(self, cpu, 0, d3d8_arg(cpu, 0), d3d8_arg(cpu, 1), d3d8_arg(cpu, 2));
}
void UnlockRect(D3D8Object* self, VexmCpu* cpu) { unlock_sub(self, cpu, 0, d3d8_arg(cpu, 0)); }

const D3D8Method kMethods[] = {D3D8_ABI_IDirect3DTexture8(D3D8_METHOD_NAMED)};

}  // namespace flat

namespace cube {

void GetType(D3D8Object*, VexmCpu* cpu) { d3d8_ret(cpu, 5); }
void GetLevelDesc(D3D8Object* self, VexmCpu* cpu) { level_desc(self, cpu, 5); }
void GetCubeMapSurface(D3D8Object* self, VexmCpu* cpu) {
  level_surface(self, cpu, d3d8_arg(cpu, 0), d3d8_arg(cpu, 1), d3d8_arg(cpu, 2));
}
void LockRect(D3D8Object* self, VexmCpu* cpu) {
  lock_sub(self, cpu, d3d8_arg(cpu, 0), d3d8_arg(cpu, 1), d3d8_arg(cpu, 2), d3d8_arg(cpu, 3));
}
void UnlockRect(D3D8Object* self, VexmCpu* cpu) { unlock_sub(self, cpu, d3d8_arg(cpu, 0), d3d8_arg(cpu, 1)); }

const D3D8Method kMethods[] = {D3D8_ABI_IDirect3DCubeTexture8(D3D8_METHOD_NAMED)};

}  // namespace cube

}  // namespace

void install_texture_tables() {
  d3d8_iface_implement(D3D8_IDirect3DTexture8, flat::kMethods, sizeof flat::kMethods / sizeof flat::kMethods[0]);
  d3d8_iface_implement(D3D8_IDirect3DCubeTexture8, cube::kMethods, sizeof cube::kMethods / sizeof cube::kMethods[0]);
}

}  // namespace tarn::d3d8::detail

void d3d8_texture_level_unlocked(D3D8Object* texture, std::uint32_t sub) {
  using namespace tarn::d3d8::detail;
  Resource* r = texture_record(texture);
  if (!r) return;
  // This check also protects the division below: with zero levels the product is 0, so any sub
  // returns here.
  if (sub >= r->faces * r->levels) {
    tarn_log_error(
        "d3d8: an unlock of texture sub-resource %u, which has only %u (%u face(s) x %u level(s)). Nothing "
        "was uploaded.\n",
        sub, r->faces * r->levels, r->faces, r->levels);
    return;
  }
  // Undoes face * levels + level: with 3 levels, sub 7 is face 7 / 3 = 2 and level 7 % 3 = 1.
  upload(r, sub / r->levels, sub % r->levels);
}
