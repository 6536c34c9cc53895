// Surfaces: the back buffer and depth buffer as descriptions only, image
// surfaces with guest storage of their own, and texture levels that are
// views on their texture's storage and upload it at their unlock.
#include <cinttypes>
#include <cstdio>
#include <cstdlib>

#include "d3d8_abi.hpp"
#include "d3d8_resource_internal.hpp"
#include "tarn/log.h"
#include "tarn/native/boundary_diag.h"
#include "tarn/native/guest_heap.h"
#include "tarn/native/guest_memory.h"

namespace tarn::d3d8 {

namespace {

using detail::store32;

// Indexed by surface kind, so the order must match the enumeration; the log lines and the exit
// report both read from it.
constexpr const char* kKindNames[kD3D8SurfaceKinds] = {"back buffer", "depth/stencil", "render target", "system memory",
                                                       "texture level"};
// Surfaces made of each kind since start-up. Nothing lowers these when a surface goes away.
unsigned long g_made[kD3D8SurfaceKinds] = {};

D3D8Surface* new_record() {
  auto* s = static_cast<D3D8Surface*>(std::calloc(1, sizeof(D3D8Surface)));
  if (!s) tarn_log_fatal("d3d8: out of memory\n");
  return s;
}

// Last step for both constructors: counts the kind and attaches the record as the new object's
// context. The record has to be filled in by then, because kind is used as an index.
D3D8Object* make(D3D8Surface* s) {
  ++g_made[s->kind];
  return d3d8_object_new(D3D8_IDirect3DSurface8, s);
}

// Does not check the interface, so use it only on an object already known to be a surface. Outside
// code goes through d3d8_surface_of, which does check.
D3D8Surface* rec(D3D8Object* self) { return static_cast<D3D8Surface*>(d3d8_object_ctx(self)); }

void GetDevice(D3D8Object*, VexmCpu* cpu) {
  tarn_log_error(
      "d3d8: IDirect3DSurface8::GetDevice is not implemented -- handing the device back needs a reference "
      "this surface cannot yet balance.\n");
  // A null out-pointer is tolerated here, since the call fails either way. A usable one is set to
  // zero, so the guest is not left holding a stale value as its device.
  std::uint32_t out = d3d8_arg(cpu, 0);
  if (out && d3d8_guest_ptr(out, 4, "device out-pointer", D3D8Use::writes)) store32(out, 0);
  d3d8_ret(cpu, D3D8_ERR_INVALIDCALL);
}

// D3DSURFACE_DESC {Format, Type, Usage, Pool, Size, MultiSampleType, Width, Height}.
void GetDesc(D3D8Object* self, VexmCpu* cpu) {
  const D3D8Surface* s = rec(self);
  std::uint32_t out = d3d8_arg(cpu, 0);
  // Tested before any store: the description is eight words, 32 bytes, and is written in one go.
  if (!d3d8_guest_ptr(out, 32, "surface description", D3D8Use::writes)) return d3d8_ret(cpu, D3D8_ERR_INVALIDCALL);
  // The constant 1 is D3DRTYPE_SURFACE, and the 0 after the size means no multisampling. The order
  // of these words is the guest's structure layout and must not change.
  const std::uint32_t desc[8] = {s->format, 1, s->usage, s->pool, s->size, 0, s->width, s->height};
  detail::store_words(out, desc, 8);
  d3d8_ret(cpu, D3D8_OK);
}

void LockRect(D3D8Object* self, VexmCpu* cpu) {
  D3D8Surface* s = rec(self);
  std::uint32_t out = d3d8_arg(cpu, 0), rect_at = d3d8_arg(cpu, 1);
  if (!d3d8_guest_ptr(out, 8, "locked rect", D3D8Use::writes)) return d3d8_ret(cpu, D3D8_ERR_INVALIDCALL);
  // A level surface is not created without storage, so a zero address here means
  // d3d8_surface_storage_gone has run since. It is told apart from the next case to give a truer
  // message.
  if (s->kind == D3D8_SURFACE_TEXTURE_LEVEL && !s->guest) {
    tarn_log_error(
        "d3d8: LockRect on level %u of a texture that has already been destroyed. Its staging block is "
        "gone, so there is nothing to hand back.\n",
        s->sub);
    return d3d8_ret(cpu, D3D8_ERR_INVALIDCALL);
  }
  // What is left without storage are the kinds made as descriptions only, such as the back buffer.
  if (!s->guest) {
    tarn_log_error(
        "d3d8: LockRect on the %s. This backend does not read back from the GPU, so there is no buffer to "
        "hand over -- refusing, as real D3D8 does for an unlockable surface.\n",
        kKindNames[s->kind]);
    return d3d8_ret(cpu, D3D8_ERR_INVALIDCALL);
  }
  std::uint32_t bits = s->guest;
  // The answer for the whole surface is written first. A valid rectangle replaces it below with a
  // moved pointer; a refused one returns with this answer in place and the locked flag as it was.
  detail::write_locked_rect(out, s->pitch, bits);
  if (rect_at) {
    detail::Rect r;
    if (!detail::read_rect(rect_at, &r)) return d3d8_ret(cpu, D3D8_ERR_INVALIDCALL);
    // Runs before the offset is computed, so the pointer handed out stays within the surface.
    if (detail::rect_outside(r, s->width, s->height)) {
      tarn_log_error("d3d8: LockRect asked for (%u,%u)-(%u,%u) of a %ux%u surface, which is empty or outside it.\n",
                     r.left, r.top, r.right, r.bottom, s->width, s->height);
      return d3d8_ret(cpu, D3D8_ERR_INVALIDCALL);
    }
    std::uint32_t offset = 0, block = 0;
    // Finds the byte offset of the rectangle's top-left corner. For (8,4) with a pitch of 128 and
    // four bytes a pixel that is 4 * 128 + 8 * 4 = 544. Block-compressed formats can only start on
    // a whole block, so other origins fail.
    if (!detail::rect_origin(r, s->pitch, s->bytes_per_pixel, s->width, &offset, &block)) {
      tarn_log_error(
          "d3d8: LockRect asked for (%u,%u)-(%u,%u) of a block-compressed surface; the origin must be on "
          "a 4x4 block boundary and this one is not (block size %u bytes).\n",
          r.left, r.top, r.right, r.bottom, block);
      return d3d8_ret(cpu, D3D8_ERR_INVALIDCALL);
    }
    bits += offset;
    // The pitch stays that of the full surface, because the guest still steps over entire rows to
    // reach the next line of its rectangle.
    detail::write_locked_rect(out, s->pitch, bits);
  }
  s->locked = 1;
  d3d8_ret(cpu, D3D8_OK);
}

// An unlock without a lock is logged but still carried through, upload included, and reports
// success.
void UnlockRect(D3D8Object* self, VexmCpu* cpu) {
  D3D8Surface* s = rec(self);
  if (!s->locked) tarn_log_error("d3d8: UnlockRect on a surface that was not locked\n");
  s->locked = 0;
  // The guest has been writing into the texture's own storage, so this is the moment to pass it to
  // the GPU. The sub value tells the texture which of its pieces changed.
  if (s->kind == D3D8_SURFACE_TEXTURE_LEVEL) d3d8_texture_level_unlocked(s->container, s->sub);
  d3d8_ret(cpu, D3D8_OK);
}

using namespace detail::device_child_slots;
// The method table is built from a list of names, so this name has to exist. A null entry marks
// the method as having no handler here.
constexpr std::nullptr_t GetContainer = nullptr;
const D3D8Method kMethods[] = {D3D8_ABI_IDirect3DSurface8(D3D8_METHOD_NAMED)};

}  // namespace

D3D8Object* d3d8_surface_new(D3D8SurfaceKind kind, std::uint32_t width, std::uint32_t height, std::uint32_t format,
                             std::uint32_t usage, std::uint32_t pool) {
  // Comes back as zero for a format of unknown size. A system-memory surface is then refused,
  // while a description-only one is still made, with pitch and size zero.
  std::uint32_t bpp = d3d8_format_bpp(format);
  std::uint64_t pitch = std::uint64_t{width} * bpp, size = pitch * height;
  std::uint32_t storage = 0;
  // Only this kind gets memory of its own. The others keep a zero address, which is what LockRect
  // tests when it refuses them.
  if (kind == D3D8_SURFACE_SYSTEM_MEMORY) {
    if (!bpp) {
      tarn_log_error(
          "d3d8: a system surface was asked for in format %u, whose pixel size this host does not know. "
          "Refusing rather than guessing a stride.\n",
          format);
      return nullptr;
    }
    // Formed in 64 bits: a wrapped size would be a short block its locks run past.
    if (size > UINT32_MAX) {
      tarn_log_error("d3d8: a %ux%u surface in format %u needs %" PRIu64
                     " bytes, more than 32 bits hold. Refusing "
                     "before anything is allocated.\n",
                     width, height, format, size);
      return nullptr;
    }
    storage = tarn::native::guest_malloc(static_cast<std::uint32_t>(size));
    if (!storage) {
      tarn_log_error("d3d8: no guest memory for a %ux%u surface\n", width, height);
      return nullptr;
    }
    // Cleared so that a guest which locks before writing sees zeros and not leftovers from the
    // heap.
    guest_fill_bytes(storage, 0, static_cast<std::uint32_t>(size));
  }
  D3D8Surface* s = new_record();
  *s = {kind,
        width,
        height,
        format,
        usage,
        pool,
        bpp,
        storage ? guest_host_ptr(storage) : nullptr,
        storage,
        static_cast<std::uint32_t>(pitch),
        static_cast<std::uint32_t>(size),
        0,
        nullptr,
        0};
  return make(s);
}

D3D8Object* d3d8_surface_new_texlevel(D3D8Object* texture, std::uint32_t sub, std::uint32_t width, std::uint32_t height,
                                      std::uint32_t format, std::uint32_t usage, std::uint32_t pool,
                                      std::uint32_t pitch, std::uint32_t size, std::uint32_t guest_address) {
  // All of these are needed for a lock to hand back something usable. Refusing a zero address also
  // lets LockRect read a later zero as "texture destroyed".
  if (!texture || !guest_address || !pitch || !size) {
    tarn_log_error(
        "d3d8: a texture level surface was asked for with no owner (%p), no storage (0x%08x), or no size "
        "(pitch %u, %u bytes). Refusing rather than making a surface whose Lock hands back nothing.\n",
        static_cast<void*>(texture), guest_address, pitch, size);
    return nullptr;
  }
  // Nothing is allocated for pixels. Host pointer and guest address both point into the texture's
  // block, so the surface must not free them.
  D3D8Surface* s = new_record();
  *s = {D3D8_SURFACE_TEXTURE_LEVEL,    width,         height, format, usage, pool,    d3d8_format_bpp(format),
        guest_host_ptr(guest_address), guest_address, pitch,  size,   0,     texture, sub};
  D3D8Object* o = make(s);
  // Ties the surface to its texture as owner. The record also keeps the texture as its container,
  // which is where the unlock sends the upload.
  d3d8_object_set_owner(o, texture);
  return o;
}

// The checked way from an object to its record: null in gives null out, and so does an object of
// another interface. The record still belongs to the object.
D3D8Surface* d3d8_surface_of(D3D8Object* surface) {
  return surface && d3d8_object_iface(surface) == D3D8_IDirect3DSurface8 ? rec(surface) : nullptr;
}

// For use when the texture's storage goes away while the guest may still hold the surface. The
// record stays, but with a zero address later locks are refused instead of returning a dangling
// pointer. Anything that is not a surface is ignored.
void d3d8_surface_storage_gone(D3D8Object* surface) {
  D3D8Surface* s = d3d8_surface_of(surface);
  if (!s) return;
  s->host = nullptr;
  s->guest = 0;
  s->locked = 0;
}

// Can be called from several places, as the self-tests do for each fixture; only the first call
// registers the method table.
void d3d8_surface_install() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  d3d8_iface_implement(D3D8_IDirect3DSurface8, kMethods, sizeof kMethods / sizeof kMethods[0]);
}

void d3d8_surface_report() {
  unsigned long any = 0;
  for (unsigned long n : g_made) any += n;
  if (!any) {
    tarn_log_info("  d3d8: no surface was ever created.\n");
    return;
  }
  char line[256];
  int n = std::snprintf(line, sizeof line, "  d3d8 surfaces:");
  for (int k = 0; k < kD3D8SurfaceKinds; ++k) {
    // The snprintf call returns the length it wanted, not what fitted, so n can pass the end of
    // the buffer. Without this test the remaining size would wrap to a huge number; with it a long
    // report is simply cut short.
    if (g_made[k] && n > 0 && static_cast<std::size_t>(n) < sizeof line) {
      n += std::snprintf(line + n, sizeof line - static_cast<std::size_t>(n), " %lu %s", g_made[k], kKindNames[k]);
    }
  }
  tarn_log_info("%s\n", line);
}

}  // namespace tarn::d3d8
