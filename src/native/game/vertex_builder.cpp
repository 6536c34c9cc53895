// The game's immediate-mode addVertex, natively: one vertex's position,
// texture coordinate and colour stored at the builder's write addresses,
// which move on by their strides. No switch; a JIT leaf, which declines
// while the verify mode runs the guest body after it and compares.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "exact_math_frame.hpp"
#include "tarn/log.h"
#include "tarn/native/dispatch.h"
#include "tarn/native/leaves.h"
#include "tarn/native/overrides.h"

namespace tarn::native {
namespace {

using exact::Family;

std::uint64_t g_verified = 0;

// The builder's fields the call reads, up to its texture-coordinate stride.
constexpr std::uint32_t kBuilderBytes = 132;

// `words` words from `from` to `to`, each read just before it is stored, as
// the guest copies them.
void copy_words(std::uint32_t to, std::uint32_t from, int words) {
  for (int i = 0; i < words; ++i) guest_write32(to + 4 * i, guest_read32(from + 4 * i));
}

// The bytes at a write address, or zeros where nothing is mapped: a builder
// without texture coordinates, or a full one, may hold addresses that lead
// nowhere, and the call writes nothing there.
void snap(std::uint8_t* to, std::uint32_t at, std::uint32_t n) {
  if (guest_memory_is_readable(at, n)) {
    std::memcpy(to, guest_host_ptr(at), n);
  } else {
    std::memset(to, 0, n);
  }
}
void put_back(std::uint32_t at, const std::uint8_t* from, std::uint32_t n) {
  if (guest_memory_is_readable(at, n)) guest_write_bytes(at, from, n);
}

// The bytes at the write addresses `at` started from.
void snap_bytes(VtxBuilderVerify* v, const VtxBuilderVerify& at) {
  snap(v->position_bytes, at.position, 12);
  snap(v->colour_bytes, at.colour, 4);
  snap(v->texture_bytes, at.texture, 8);
}

}  // namespace

bool vtx_builder_verifying() { return exact::verifying(Family::vtx_builder); }

int append(VexmCpu* cpu) {
  std::uint32_t b = cpu->gpr[VEXM_ECX], esp = cpu->gpr[VEXM_ESP];
  std::uint32_t count = guest_read32(b + 32);
  if (static_cast<std::int32_t>(guest_read32(b + 20) + count + 1) >= static_cast<std::int32_t>(guest_read32(b + 12))) {
    cpu->gpr[VEXM_EAX] = count;
    cpu->gpr[VEXM_ESP] = esp + 16;
    return 1;
  }
  bool textured = static_cast<std::int32_t>(guest_read32(b + 36)) > 0;
  std::uint32_t position = guest_read32(b + 40), colour = guest_read32(b + 44), texture = guest_read32(b + 48);
  // Stores over the builder or the arguments would change what the guest
  // body reads after them.
  const struct {
    std::uint32_t at, size;
  } writes[] = {{position, 12}, {colour, 4}, {texture, textured ? 8u : 0u}};
  for (const auto& w : writes) {
    if (w.size && (exact::ranges_meet(w.at, w.size, b, kBuilderBytes) || exact::ranges_meet(w.at, w.size, esp + 4, 12))) {
      return 0;
    }
  }
  guest_write32(b + 32, count + 1);
  copy_words(position, exact::arg(cpu, 0), 3);
  if (textured) copy_words(texture, exact::arg(cpu, 1), 2);
  guest_write32(colour, exact::arg(cpu, 2));
  guest_write32(b + 40, position + guest_read32(b + 72));
  guest_write32(b + 44, colour + guest_read32(b + 100));
  if (textured) {
    std::uint32_t stride = guest_read32(b + 128);
    guest_write32(b + 48, texture + stride);
    cpu->gpr[VEXM_EAX] = stride;
  } else {
    cpu->gpr[VEXM_EAX] = guest_read32(b + 36);
  }
  cpu->gpr[VEXM_ESP] = esp + 16;
  return 1;
}

void vtx_builder_verify_begin(VtxBuilderVerify* v, std::uint32_t builder) {
  v->count = guest_read32(builder + 32);
  v->position = guest_read32(builder + 40);
  v->colour = guest_read32(builder + 44);
  v->texture = guest_read32(builder + 48);
  snap_bytes(v, *v);
}

void vtx_builder_verify_end(const VexmCpu* cpu, const VtxBuilderVerify* before, std::uint32_t eax) {
  std::uint32_t b = cpu->gpr[VEXM_ECX];
  VtxBuilderVerify native;
  vtx_builder_verify_begin(&native, b);
  // The bytes the native wrote are those at the addresses it started from.
  snap_bytes(&native, *before);
  put_back(before->texture, before->texture_bytes, 8);
  put_back(before->colour, before->colour_bytes, 4);
  put_back(before->position, before->position_bytes, 12);
  guest_write32(b + 32, before->count);
  guest_write32(b + 40, before->position);
  guest_write32(b + 44, before->colour);
  guest_write32(b + 48, before->texture);
  VexmCpu guest = exact::guest_copy(*cpu, Family::vtx_builder, kAddVertexVa);
  VtxBuilderVerify after;
  vtx_builder_verify_begin(&after, b);
  snap_bytes(&after, *before);
  if (std::memcmp(&after, &native, sizeof after) != 0 || guest.gpr[VEXM_EAX] != eax) {
    tarn_log_error("gfx.vtx_builder_verify: native addVertex (Brum2.exe!0x005840a0) disagrees with guest body (self "
                   "0x%08x). Aborting.\n",
                   b);
    std::abort();
  }
  exact::verified_line(Family::vtx_builder, ++g_verified);
}

int vertex_builder_leaf(VexmCpu* cpu) { return vtx_builder_verifying() ? 0 : append(cpu); }

void override_005840a0(VexmCpu* cpu) {
  if (!vtx_builder_verifying()) {
    if (!append(cpu)) x86_guest_body(cpu, kVertexExeModule, kAddVertexVa);
    return;
  }
  VexmCpu entry = *cpu;
  VtxBuilderVerify before;
  vtx_builder_verify_begin(&before, cpu->gpr[VEXM_ECX]);
  if (!append(cpu)) {
    x86_guest_body(cpu, kVertexExeModule, kAddVertexVa);
    return;
  }
  vtx_builder_verify_end(&entry, &before, cpu->gpr[VEXM_EAX]);
}

int vertex_builder_register() {
  return x86_register_override(kVertexExeModule, kAddVertexVa, override_005840a0) +
         x86_register_override_leaf(kVertexExeModule, kAddVertexVa, vertex_builder_leaf);
}

namespace {
[[maybe_unused]] const int g_registered = vertex_builder_register();
}

}  // namespace tarn::native
