// The vertex-shader store: 64 slots whose handles carry a generation, so a
// value that once named a deleted or reset shader never names a new one.
#include <cstdio>
#include <cstring>

#include "d3d8_internal.hpp"
#include "tarn/d3d8/d3d8_device.h"
#include "tarn/log.h"
#include "tarn/native/guest_memory.h"

namespace tarn::d3d8 {

namespace {

// Copies the guest's declaration and function tokens into a fixed slot table and hands out handles
// that encode slot and generation. Creation validates both streams in guest memory before it
// claims a slot, so a refusal leaves the table as it was. Later calls turn a handle back into a
// slot pointer through lookup, and the accessors take that pointer without checking it again.
// Deletion and reset only clear live, and the counters kept along the way feed the two reports.
constexpr std::uint32_t kHandleBase = 0xF0000000;
constexpr std::uint32_t kDeclEnd = 0xFFFFFFFF;
constexpr std::uint32_t kVersion11 = 0xFFFE0101;

D3D8VertexShader g_slots[kD3D8VsSlots];
// One counter serves all slots, so a reused slot gets a number different from its previous one. It
// wraps from 0xFFFF to 1, which keeps 0 out of use.
std::uint16_t g_next_generation = 1;
std::uint64_t g_created = 0, g_deleted = 0, g_refused = 0;
// Totals at the previous beat: GPU draws, GPU vertices, CPU draws, CPU invocations.
std::uint64_t g_beat[4] = {};

// Index of the first token matching end under mask among the first limit
// tokens from first, or -1 when none is found before limit or an
// unreadable page.
int scan(std::uint32_t address, std::uint32_t first, std::uint32_t limit, std::uint32_t mask, std::uint32_t end) {
  for (std::uint32_t i = first; i < limit; ++i) {
    std::uint32_t at = address + 4 * i;
    if (!guest_memory_is_readable(at, 4)) return -1;
    if ((guest_read32(at) & mask) == end) return static_cast<int>(i);
  }
  return -1;
}

// Zero is the failure result of d3d8_vs_create; it cannot be mistaken for a handle because those
// lie above kHandleBase.
std::uint32_t refuse() {
  ++g_refused;
  return 0;
}

D3D8VertexShader* lookup(std::uint32_t handle, const char* caller) {
  if (handle <= kHandleBase) {
    tarn_log_error("d3d8: %s received 0x%08x, an FVF value rather than a created vertex-shader handle.\n", caller,
                   handle);
    ++g_refused;
    return nullptr;
  }
  // Undoes the packing in d3d8_vs_create: 0xF0000104 less one is 0xF0000103, which gives slot 3
  // and generation 1. The low byte can reach 255, so the slot is compared with the table size
  // before it is used as an index.
  std::uint32_t slot = (handle - 1) & 0xFF, generation = ((handle - 1) >> 8) & 0xFFFF;
  if (slot < kD3D8VsSlots && g_slots[slot].live && g_slots[slot].generation == generation) return &g_slots[slot];
  tarn_log_error("d3d8: %s received 0x%08x, which names no live vertex shader (slot %u, generation %u).\n", caller,
                 handle, slot, generation);
  ++g_refused;
  return nullptr;
}

void log_tokens(const char* label, const std::uint32_t* tokens, std::uint32_t count) {
  // Room for sixteen tokens, each a space and eight digits, plus the terminating null.
  char line[16 * 9 + 1];
  tarn_log_info("%s", label);
  for (std::uint32_t i = 0; i < count; i += 16) {
    int n = 0;
    for (std::uint32_t j = i; j < count && j < i + 16; ++j) n += std::snprintf(line + n, sizeof line - n, " %08x", tokens[j]);
    tarn_log_info("%s", line);
  }
}

}  // namespace

std::uint32_t d3d8_vs_create(std::uint32_t declaration, std::uint32_t function, std::uint32_t usage) {
  if (!declaration) return refuse();
  int decl_end = scan(declaration, 0, kD3D8VsDeclTokens, 0xFFFFFFFF, kDeclEnd);
  if (decl_end < 0) {
    tarn_log_error("d3d8: CreateVertexShader scanned %u declaration token(s) but found no D3DVSD_END; refusing an "
                   "unterminated stream.\n",
                   kD3D8VsDeclTokens);
    return refuse();
  }
  // Stays -1 for a shader without a function, which makes function_count come out as 0 below.
  int func_end = -1;
  if (function) {
    // An unreadable address counts as version 0, so it fails the comparison and is logged as
    // 0x00000000.
    std::uint32_t version = guest_memory_is_readable(function, 4) ? guest_read32(function) : 0;
    if (version != kVersion11) {
      tarn_log_error("d3d8: CreateVertexShader function begins 0x%08x, not the VS 1.1 version token 0xfffe0101.\n",
                     version);
      return refuse();
    }
    // Starts at 1 to step over the version token, and compares the low 16 bits only, so the upper
    // half of the end token does not matter.
    func_end = scan(function, 1, kD3D8VsFuncTokens, 0xFFFF, 0xFFFF);
    if (func_end < 0) {
      tarn_log_error("d3d8: CreateVertexShader scanned %u bytecode dword(s) but found no D3DSIO_END; refusing an "
                     "unterminated program.\n",
                     kD3D8VsFuncTokens);
      return refuse();
    }
  }
  int slot = 0;
  while (slot < kD3D8VsSlots && g_slots[slot].live) ++slot;
  if (slot == kD3D8VsSlots) {
    tarn_log_error("d3d8: CreateVertexShader found all %u shader slots live; refusing instead of losing an existing "
                   "shader.\n",
                   kD3D8VsSlots);
    return refuse();
  }
  D3D8VertexShader& s = g_slots[slot];
  std::memset(&s, 0, sizeof s);
  s.live = 1;
  s.generation = g_next_generation;
  g_next_generation = g_next_generation == 0xFFFF ? 1 : static_cast<std::uint16_t>(g_next_generation + 1);
  s.usage = usage;
  // Both counts include the end token, which the decoder needs in order to stop.
  s.declaration_count = static_cast<std::uint16_t>(decl_end + 1);
  s.function_count = static_cast<std::uint16_t>(func_end + 1);
  std::memcpy(s.declaration, guest_host_ptr(declaration), 4u * s.declaration_count);
  if (s.function_count) std::memcpy(s.function, guest_host_ptr(function), 4u * s.function_count);
  ++g_created;
  std::uint32_t handle = kHandleBase + ((static_cast<std::uint32_t>(slot) | std::uint32_t{s.generation} << 8) + 1);
  tarn_log_info("d3d8: CreateVertexShader -> 0x%08x (%u declaration token(s), %u bytecode dword(s), usage 0x%x)\n",
                handle, s.declaration_count, s.function_count, usage);
  log_tokens("      declaration:", s.declaration, s.declaration_count);
  log_tokens("      bytecode:", s.function, s.function_count);
  return handle;
}

D3D8VertexShader* d3d8_vs_get(std::uint32_t handle, const char* caller) { return lookup(handle, caller); }

// Meaningful only for a pointer into g_slots, such as one from d3d8_vs_get; the decoder indexes
// its cache with the result.
int d3d8_vs_slot(const D3D8VertexShader* shader) { return static_cast<int>(shader - g_slots); }

int d3d8_vs_delete(std::uint32_t handle) {
  D3D8VertexShader* s = lookup(handle, "DeleteVertexShader");
  if (!s) return 0;
  // Clearing live is enough for lookup to reject the handle. Tokens and generation stay in the
  // slot until a create reuses it.
  s->live = 0;
  ++g_deleted;
  return 1;
}

// g_next_generation is left alone, so handles from before the reset still fail the generation
// check once their slot is filled again.
void d3d8_vs_reset() {
  for (D3D8VertexShader& s : g_slots) s.live = 0;
}

const std::uint32_t* d3d8_vs_declaration(const D3D8VertexShader* shader, std::uint32_t* bytes) {
  *bytes = 4u * shader->declaration_count;
  return shader->declaration;
}

const std::uint32_t* d3d8_vs_function(const D3D8VertexShader* shader, std::uint32_t* bytes) {
  *bytes = 4u * shader->function_count;
  return shader->function_count ? shader->function : nullptr;
}

void d3d8_vs_report() {
  unsigned live = 0;
  for (const D3D8VertexShader& s : g_slots) live += s.live != 0;
  std::uint64_t draws = 0, invocations = 0;
  d3d8_vs_execution_counts(&draws, &invocations);
  tarn_log_info("  d3d8: %lu vertex shader(s) created, %lu deleted, %u still live; %lu shader-lifecycle call(s) "
                "refused\n        VS 1.1 executor ran %lu draw(s), %lu vertex invocation(s)\n",
                static_cast<unsigned long>(g_created), static_cast<unsigned long>(g_deleted), live,
                static_cast<unsigned long>(g_refused), static_cast<unsigned long>(draws),
                static_cast<unsigned long>(invocations));
  if (g_created && !draws) {
    tarn_log_info("        NO created shader was executed -- this run proves the lifecycle only, not programmable "
                  "drawing.\n");
  }
  d3d8_vertex_shader_binding_report();
}

void d3d8_vs_beat_report() {
  std::uint64_t now[4] = {};
  d3d8_vs_draw_gpu_counts(&now[0], &now[1]);
  d3d8_vs_execution_counts(&now[2], &now[3]);
  auto u = [](std::uint64_t v) { return static_cast<unsigned long>(v); };
  tarn_log_error("[HB]           VS 1.1 on the GPU %lu draw(s) (+%lu) over %lu vertices (+%lu); CPU executor %lu "
                 "draw(s) (+%lu), %lu vertex invocation(s) (+%lu)\n",
                 u(now[0]), u(now[0] - g_beat[0]), u(now[1]), u(now[1] - g_beat[1]), u(now[2]),
                 u(now[2] - g_beat[2]), u(now[3]), u(now[3] - g_beat[3]));
  // Saved after printing, so the next beat's differences start from here; the first beat measures
  // from zero.
  std::memcpy(g_beat, now, sizeof now);
}

}  // namespace tarn::d3d8
