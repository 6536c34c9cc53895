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

namespace {

// Guest memory as the append reads and writes it: through the host's checked
// stores while a write watch is armed, else straight on the host view, its
// base read once.
struct WatchedMemory {
  std::uint32_t read(std::uint32_t at) const { return guest_read32(at); }
  void write(std::uint32_t at, std::uint32_t value) const { guest_write32(at, value); }
};
struct PlainMemory {
  std::uint8_t* base;
  std::uint32_t read(std::uint32_t at) const {
    std::uint32_t value;
    std::memcpy(&value, base + at, sizeof value);
    return value;
  }
  void write(std::uint32_t at, std::uint32_t value) const { std::memcpy(base + at, &value, sizeof value); }
};

// The reads and writes in the order the guest body makes them: each source
// word is read just before it is stored.
template <class Memory>
int append_on(VexmCpu* cpu, Memory m) {
  const std::uint32_t b = cpu->gpr[VEXM_ECX], esp = cpu->gpr[VEXM_ESP];
  std::uint32_t count = m.read(b + 32);
  if (static_cast<std::int32_t>(m.read(b + 20) + count + 1) >= static_cast<std::int32_t>(m.read(b + 12))) {
    cpu->gpr[VEXM_EAX] = count;
    cpu->gpr[VEXM_ESP] = esp + 16;
    return 1;
  }
  bool textured = static_cast<std::int32_t>(m.read(b + 36)) > 0;
  std::uint32_t position = m.read(b + 40), colour = m.read(b + 44), texture = m.read(b + 48);
  // Stores over the builder or the arguments would change what the guest
  // body reads after them.
  auto meets = [&](std::uint32_t at, std::uint32_t size) {
    return exact::ranges_meet(at, size, b, kBuilderBytes) || exact::ranges_meet(at, size, esp + 4, 12);
  };
  if (meets(position, 12) || meets(colour, 4) || (textured && meets(texture, 8))) return 0;
  auto copy_words = [&](std::uint32_t to, std::uint32_t from, int words) {
    for (int i = 0; i < words; ++i) m.write(to + 4 * i, m.read(from + 4 * i));
  };
  m.write(b + 32, count + 1);
  copy_words(position, m.read(esp + 4), 3);
  if (textured) copy_words(texture, m.read(esp + 8), 2);
  m.write(colour, m.read(esp + 12));
  m.write(b + 40, position + m.read(b + 72));
  m.write(b + 44, colour + m.read(b + 100));
  if (textured) {
    std::uint32_t stride = m.read(b + 128);
    m.write(b + 48, texture + stride);
    cpu->gpr[VEXM_EAX] = stride;
  } else {
    cpu->gpr[VEXM_EAX] = m.read(b + 36);
  }
  cpu->gpr[VEXM_ESP] = esp + 16;
  return 1;
}

// Apart, so that the plain path keeps its registers to itself.
[[gnu::noinline]] int append_watched(VexmCpu* cpu) { return append_on(cpu, WatchedMemory{}); }

}  // namespace

int append(VexmCpu* cpu) {
  if (tarn_write_watch_addr != 0) return append_watched(cpu);
  return append_on(cpu, PlainMemory{g_guest_memory_base});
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

int vertex_builder_leaf(VexmCpu* cpu) { return exact::verifying(Family::vtx_builder) ? 0 : append(cpu); }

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
         x86_register_lean_override_leaf(kVertexExeModule, kAddVertexVa, vertex_builder_leaf,
                                         LeanLeaf{1 << VEXM_ECX, 1 << VEXM_EAX, 16});
}

namespace {
[[maybe_unused]] const int g_registered = vertex_builder_register();
}

}  // namespace tarn::native
