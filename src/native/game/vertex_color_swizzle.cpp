// The engine's in-place swap of the red and blue bytes of packed vertex
// colours, natively, with its lock count and flag byte; no switch, and a
// verify mode that puts the colours back, lets the guest body swap them
// again and compares.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "exact_math_frame.hpp"
#include "tarn/log.h"
#include "tarn/native/dispatch.h"
#include "tarn/native/overrides.h"

namespace tarn::native {
namespace {

using exact::Family;

std::uint64_t g_verified = 0;

std::uint8_t read8(std::uint32_t at) { return *static_cast<const std::uint8_t*>(guest_host_ptr(at)); }
void write8(std::uint32_t at, std::uint8_t value) { guest_write_bytes(at, &value, 1); }

// The colours a call swaps: n from `first`, `stride` bytes apart (none
// unless the descriptor is a colour one of some vertices).
struct Colours {
  std::uint32_t first, n, stride, offset;
};
Colours colours_of(std::uint32_t array, std::uint32_t descriptor) {
  if (guest_read32(descriptor + 4) != 2) return {};
  Colours c;
  c.n = guest_read32(descriptor + 12);
  c.stride = read8(array + 56);
  c.offset = read8(array + 59);
  std::uint32_t data = guest_read32(guest_read32(array + 8) + 80);
  c.first = data + c.offset + guest_read32(descriptor + 8) * c.stride;
  return c;
}

// One colour after another, as the guest does: a stride under 4 overlaps
// the next colour, and stride 0 swaps one colour n times.
void swap_colours(const Colours& c) {
  std::uint32_t at = c.first;
  if (tarn_write_watch_addr != 0) {
    for (std::uint32_t i = 0; i < c.n; ++i, at += c.stride) guest_write32(at, vtx_color_swizzle_word(guest_read32(at)));
    return;
  }
  for (std::uint32_t i = 0; i < c.n; ++i, at += c.stride) {
    void* p = guest_host_ptr(at);
    std::uint32_t word;
    std::memcpy(&word, p, 4);
    word = vtx_color_swizzle_word(word);
    std::memcpy(p, &word, 4);
  }
}

void swizzle(std::uint32_t array, std::uint32_t descriptor, std::uint32_t flags) {
  swap_colours(colours_of(array, descriptor));
  write8(array + 104, static_cast<std::uint8_t>(read8(array + 104) - 1));
  if (!(flags & 1)) write8(array + 96, static_cast<std::uint8_t>(read8(array + 96) | (flags & 2 ? 2 : 1)));
}

}  // namespace

int vtx_swizzle_verify_begin(VtxSwizzleVerify* v, const VexmCpu* cpu) {
  v->self = cpu->gpr[VEXM_ECX];
  v->descriptor = exact::arg(cpu, 0);
  v->flags = exact::arg(cpu, 1);
  v->flag = read8(v->self + 96);
  v->lock = read8(v->self + 104);
  v->before = nullptr;
  v->size = 0;
  Colours c = colours_of(v->self, v->descriptor);
  if (c.n == 0) return 1;
  // From the first vertex, past its colour's offset and the last colour.
  std::uint64_t span = static_cast<std::uint64_t>(c.n) * c.stride;
  std::uint64_t last = c.offset + static_cast<std::uint64_t>(c.n - 1) * c.stride;
  v->region = c.first - c.offset;
  v->size = (span > last ? span : last) + 4;
  if (v->region + v->size > 0x100000000ull || !guest_memory_is_readable(v->region, v->size)) return 0;
  v->before = static_cast<std::uint8_t*>(std::malloc(2 * v->size));
  if (!v->before) return 0;
  std::memcpy(v->before, guest_host_ptr(v->region), v->size);
  return 1;
}

void vtx_swizzle_verify_end(const VexmCpu* cpu, VtxSwizzleVerify* v) {
  std::uint8_t* native = v->before + v->size;
  if (v->size) {
    std::memcpy(native, guest_host_ptr(v->region), v->size);
    guest_write_bytes(v->region, v->before, static_cast<std::uint32_t>(v->size));
  }
  std::uint8_t flag = read8(v->self + 96), lock = read8(v->self + 104);
  write8(v->self + 96, v->flag);
  write8(v->self + 104, v->lock);
  exact::guest_copy(*cpu, Family::vtx_swizzle, kSwizzleVa);
  bool same = read8(v->self + 96) == flag && read8(v->self + 104) == lock &&
              (v->size == 0 || std::memcmp(native, guest_host_ptr(v->region), v->size) == 0);
  std::free(v->before);
  if (!same) {
    tarn_log_error("gfx.vtx_swizzle_verify: native swap of libOZGfx.dll!0x10046ce0 disagrees with the guest body (self "
                   "0x%08x, desc 0x%08x, flags 0x%x, %u byte(s)). The native swizzle is wrong; not continuing.\n",
                   v->self, v->descriptor, v->flags, static_cast<unsigned>(v->size));
    std::abort();
  }
  exact::verified_line(Family::vtx_swizzle, ++g_verified);
}

void override_10046ce0(VexmCpu* cpu) {
  VtxSwizzleVerify v;
  bool verifying = exact::verifying(Family::vtx_swizzle) && vtx_swizzle_verify_begin(&v, cpu);
  swizzle(cpu->gpr[VEXM_ECX], exact::arg(cpu, 0), exact::arg(cpu, 1));
  if (verifying) vtx_swizzle_verify_end(cpu, &v);
  cpu->gpr[VEXM_ESP] += 12;
}

int vertex_color_swizzle_register() {
  return x86_register_override(kVertexGfxModule, kSwizzleVa, override_10046ce0);
}

namespace {
[[maybe_unused]] const int g_registered = vertex_color_swizzle_register();
}

}  // namespace tarn::native
