// The methods of vertex and index buffers: Lock hands out an address in the
// guest storage and Unlock uploads the whole buffer, with the per-frame
// bookkeeping of re-locks and rewrites after a draw.
#include <cinttypes>

#include "d3d8_abi.hpp"
#include "d3d8_resource_internal.hpp"
#include "tarn/gpu/gpu.h"
#include "tarn/log.h"
#include "tarn/native/guest_memory.h"

namespace tarn::d3d8::detail {

namespace {

// Lock only counts these two flags. The address it hands out and the upload in Unlock are the same
// with or without them.
constexpr std::uint32_t kLockDiscard = 0x2000;
constexpr std::uint32_t kLockNoOverwrite = 0x1000;

// Totals that this code only adds to. locks and unlocks count accepted calls, relocks counts a
// repeated Unlock of one buffer within a frame, and generations counts an Unlock after a draw of
// the same frame used the buffer.
struct LockCounts {
  std::uint64_t locks, discard, nooverwrite, unlocks, bytes, relocks, generations;
};
LockCounts g_counts{};
bool g_rewrite_reported = false;

void Lock(D3D8Object* self, VexmCpu* cpu) {
  Resource* r = resource_of(self);
  std::uint32_t offset = d3d8_arg(cpu, 0), size = d3d8_arg(cpu, 1), out = d3d8_arg(cpu, 2), flags = d3d8_arg(cpu, 3);
  if (out == 0) return d3d8_ret(cpu, D3D8_ERR_INVALIDCALL);
  if (!d3d8_guest_ptr(out, 4, "data out-pointer", D3D8Use::writes)) return d3d8_ret(cpu, D3D8_ERR_INVALIDCALL);
  // The out-pointer is checked before this test because each refusal from here on stores 0 through
  // it, leaving the guest no stale address.
  if (refused_as_destroyed(self, r)) {
    store32(out, 0);
    return d3d8_ret(cpu, D3D8_ERR_INVALIDCALL);
  }
  // Size 0 means from offset to the end: offset 40 in a 100 byte buffer gives 60. An offset past
  // the end gives 0, since the unsigned subtraction would wrap, and the next test refuses it.
  std::uint64_t span = size ? size : (offset <= r->length ? r->length - offset : 0);
  // The sum is taken in 64 bits. In 32 bits, offset 16 plus size 0xFFFFFFF8 would wrap to 8 and
  // pass.
  if (offset > r->length || std::uint64_t{offset} + span > r->length) {
    tarn_log_error("d3d8: Lock(%u, %u) is outside a %u byte buffer.\n", offset, size, r->length);
    store32(out, 0);
    return d3d8_ret(cpu, D3D8_ERR_INVALIDCALL);
  }
  ++g_counts.locks;
  g_counts.discard += (flags & kLockDiscard) != 0;
  g_counts.nooverwrite += (flags & kLockNoOverwrite) != 0;
  r->locked = 1;
  store32(out, r->storage + offset);
  d3d8_ret(cpu, D3D8_OK);
}

void Unlock(D3D8Object* self, VexmCpu* cpu) {
  Resource* r = resource_of(self);
  if (refused_as_destroyed(self, r)) return d3d8_ret(cpu, D3D8_ERR_INVALIDCALL);
  // locked is a flag and not a depth, so two Locks are closed by one Unlock and a second Unlock is
  // refused.
  if (!r->locked) {
    tarn_log_error("d3d8: Unlock on a buffer that was not locked\n");
    return d3d8_ret(cpu, D3D8_ERR_INVALIDCALL);
  }
  std::uint64_t frame = gpu_frames_presented();
  // unlocked_once keeps a buffer that was never unlocked from matching on the initial value of
  // last_unlock_frame. drawn_once does the same for draws below.
  if (r->unlocked_once && r->last_unlock_frame == frame) ++g_counts.relocks;
  if (r->drawn_once && r->last_draw_frame == frame) {
    ++g_counts.generations;
    if (!g_rewrite_reported) {
      g_rewrite_reported = true;
      tarn_log_error(
          "d3d8: a buffer this frame's draws ALREADY READ is being rewritten (%u bytes) before the frame is "
          "submitted. gpu_buffer_upload gives it new storage, so earlier draws retain their bytes and later "
          "draws use this generation. Reported once; the total is in the heartbeat.\n",
          r->length);
    }
  }
  r->last_unlock_frame = frame;
  r->unlocked_once = 1;
  ++g_counts.unlocks;
  g_counts.bytes += r->length;
  // Lock does not record its range, so the whole buffer goes up even when the guest locked a few
  // bytes.
  gpu_buffer_upload(r->gpu_buffer, 0, guest_host_ptr(r->storage), r->length);
  r->locked = 0;
  d3d8_ret(cpu, D3D8_OK);
}

using namespace resource_slots;

// Shared end of both GetDesc methods. The full 4 * words bytes are checked first, so a refused
// call writes nothing: 24 bytes for a vertex buffer, 20 for an index buffer.
void write_desc(VexmCpu* cpu, const std::uint32_t* desc, std::uint32_t words) {
  std::uint32_t out = d3d8_arg(cpu, 0);
  if (!d3d8_guest_ptr(out, 4 * words, "description", D3D8Use::writes)) return d3d8_ret(cpu, D3D8_ERR_INVALIDCALL);
  store_words(out, desc, words);
  d3d8_ret(cpu, D3D8_OK);
}

namespace vertex {

// The same value GetDesc reports as Type.
void GetType(D3D8Object*, VexmCpu* cpu) { d3d8_ret(cpu, 6); }
// D3DVERTEXBUFFER_DESC {Format, Type, Usage, Pool, Size, FVF}.
void GetDesc(D3D8Object* self, VexmCpu* cpu) {
  const Resource* r = resource_of(self);
  const std::uint32_t desc[] = {0, 6, r->usage, r->pool, r->length, r->fvf};
  write_desc(cpu, desc, 6);
}

const D3D8Method kMethods[] = {D3D8_ABI_IDirect3DVertexBuffer8(D3D8_METHOD_NAMED)};

}  // namespace vertex

namespace indices {

void GetType(D3D8Object*, VexmCpu* cpu) { d3d8_ret(cpu, 7); }
// D3DINDEXBUFFER_DESC {Format, Type, Usage, Pool, Size}.
void GetDesc(D3D8Object* self, VexmCpu* cpu) {
  const Resource* r = resource_of(self);
  const std::uint32_t desc[] = {r->index_format, 7, r->usage, r->pool, r->length};
  write_desc(cpu, desc, 5);
}

const D3D8Method kMethods[] = {D3D8_ABI_IDirect3DIndexBuffer8(D3D8_METHOD_NAMED)};

}  // namespace indices

}  // namespace

// Each table needs one entry per slot of its interface, because d3d8_iface_implement treats any
// other count as fatal.
void install_buffer_tables() {
  d3d8_iface_implement(D3D8_IDirect3DVertexBuffer8, vertex::kMethods,
                       sizeof vertex::kMethods / sizeof vertex::kMethods[0]);
  d3d8_iface_implement(D3D8_IDirect3DIndexBuffer8, indices::kMethods,
                       sizeof indices::kMethods / sizeof indices::kMethods[0]);
}

}  // namespace tarn::d3d8::detail

// A caller passes null for a total it does not want. outs and values are matched by position, so a
// new counter goes at the same place in both and raises the loop bound.
void d3d8_buffer_lock_counts(std::uint64_t* locks, std::uint64_t* discard_locks, std::uint64_t* nooverwrite_locks,
                             std::uint64_t* unlocks, std::uint64_t* bytes_unlocked, std::uint64_t* relocks_in_frame,
                             std::uint64_t* generations_after_draw) {
  const auto& c = tarn::d3d8::detail::g_counts;
  std::uint64_t* outs[] = {locks,          discard_locks,    nooverwrite_locks,     unlocks,
                           bytes_unlocked, relocks_in_frame, generations_after_draw};
  const std::uint64_t values[] = {c.locks, c.discard, c.nooverwrite, c.unlocks, c.bytes, c.relocks, c.generations};
  for (int i = 0; i < 7; ++i) {
    if (outs[i]) *outs[i] = values[i];
  }
}
