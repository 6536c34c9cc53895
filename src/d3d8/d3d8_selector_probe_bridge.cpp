// The selector probe's engine half: overrides of five engine matrix calls
// that remember the newest 1024 of each kind and run the guest's own body,
// so that a draw's world matrix can be traced back to the calls that made
// it. Registered at process start, and only while the probe is enabled.
#include <cstring>

#include "d3d8_selector_probe_internal.hpp"
#include "tarn/config.h"
#include "tarn/d3d8/d3d8_selector_probe.h"
#include "tarn/native/dispatch.h"
#include "tarn/native/guest_memory.h"
#include "tarn/native/overrides.h"

namespace tarn::d3d8 {

namespace {

// Traces a draw's world matrix back through the engine calls that produced it. Four of the
// overrides push their arguments, and for the math calls the matrix values, into rings before the
// guest's body runs. The fifth, on the graphics call, then searches those rings by address and
// rebuilds g_world, which the draw half reads through d3d8_selector_world_evidence. The title
// builder's enter and leave calls bracket a span in which node-set entries also take a copy of its
// arguments. Nothing here locks, so the calls have to come from one thread.
constexpr const char* kAttrs = "libOZAttrs.dll";
constexpr const char* kMath = "dorUZOduv.dll";
constexpr const char* kScene = "devAZEz.dll";
constexpr const char* kGfx = "libOZGfx.dll";
constexpr std::uint32_t kAttrSetVa = 0x10003DD0;
constexpr std::uint32_t kMultiplyVa = 0x10019520;
constexpr std::uint32_t kCopyVa = 0x10019B90;
constexpr std::uint32_t kNodeSetVa = 0x10003F20;
constexpr std::uint32_t kGfxSetVa = 0x1003E9E0;

struct AttrSet {
  std::uint32_t attribute, caller, source;
};
// Values are stored beside the addresses because the guest may reuse that memory before the
// evidence is read.
struct Multiply {
  std::uint32_t output, caller, left, right;
  float left_value[16], right_value[16];
  std::uint32_t readable;
};
struct Copy {
  std::uint32_t destination, caller, source;
  float source_value[16];
  std::uint32_t readable;
};
// title means something only when title_active is 1.
struct NodeSet {
  std::uint32_t matrix, caller, source;
  D3D8SelectorTitleBuilder title;
  std::uint32_t title_active;
};

// Written cyclically; count runs on past the ring's size.
template <typename T>
struct Ring {
  T entry[kSelectorRing];
  std::uint64_t count = 0;
  // The returned entry still holds what was written there 1024 pushes ago, so the caller must set
  // every field.
  T& push() { return entry[count++ % kSelectorRing]; }
  // The newest entry for which match holds, or null.
  template <typename F>
  const T* newest(F match) const {
    std::uint64_t back = count < kSelectorRing ? count : kSelectorRing;
    for (std::uint64_t k = 1; k <= back; ++k) {
      // With 1030 pushes the newest entry is at 1029 % 1024 = 5, and the search walks back from
      // there through at most one full ring.
      const T& e = entry[(count - k) % kSelectorRing];
      if (match(e)) return &e;
    }
    return nullptr;
  }
};

Ring<AttrSet> g_sets;
Ring<Multiply> g_multiplies;
Ring<Copy> g_copies;
Ring<NodeSet> g_node_sets;
D3D8SelectorWorldEvidence g_world;
D3D8SelectorTitleBuilder g_title;

// Word n from ESP, valid only at entry to the guest function: word 0 is the return address, which
// serves as the caller, and the arguments start at 1.
std::uint32_t arg(const VexmCpu* cpu, int n) { return guest_read32(cpu->gpr[VEXM_ESP] + 4 * n); }

// 1 with the 16 floats, else zeros and 0.
std::uint32_t read_matrix(std::uint32_t addr, float out[16]) {
  if (addr && guest_memory_is_readable(addr, 64)) {
    std::memcpy(out, guest_host_ptr(addr), 64);
    return 1;
  }
  std::memset(out, 0, 64);
  return 0;
}

}  // namespace

namespace detail {

void selector_note_attr_set(const VexmCpu* cpu) { g_sets.push() = {cpu->gpr[VEXM_ECX], arg(cpu, 0), arg(cpu, 1)}; }

void selector_note_multiply(const VexmCpu* cpu) {
  Multiply& m = g_multiplies.push();
  m.output = cpu->gpr[VEXM_ECX];
  m.caller = arg(cpu, 0);
  m.left = arg(cpu, 1);
  m.right = arg(cpu, 2);
  // A single & so that both reads run; && could leave the right matrix of an older entry in place.
  m.readable = read_matrix(m.left, m.left_value) & read_matrix(m.right, m.right_value);
  // One unreadable side clears both, so a half-captured product is not taken for a real one.
  if (!m.readable) {
    std::memset(m.left_value, 0, sizeof m.left_value);
    std::memset(m.right_value, 0, sizeof m.right_value);
  }
}

void selector_note_copy(const VexmCpu* cpu) {
  Copy& c = g_copies.push();
  c.destination = arg(cpu, 1);
  c.caller = arg(cpu, 0);
  c.source = arg(cpu, 2);
  c.readable = read_matrix(c.source, c.source_value);
}

void selector_note_node_set(const VexmCpu* cpu) {
  NodeSet& n = g_node_sets.push();
  // Assigning the whole entry also clears the title left from its previous use. The matrix
  // compared later lies 32 bytes into the object in ECX.
  n = {cpu->gpr[VEXM_ECX] + 32, arg(cpu, 0), arg(cpu, 1), {}, 0};
  if (g_title.active) {
    n.title = g_title;
    n.title_active = 1;
  }
}

// Rebuilds g_world from scratch; it then stands for every draw until the next such call.
void selector_note_world(std::uint32_t caller, std::uint32_t matrix) {
  D3D8SelectorWorldEvidence& w = g_world;
  w = {};
  w.source = caller;
  w.matrix = matrix;
  // The matrix lies 12 bytes into the attribute object, so an attribute at 0x1000 answers for
  // matrix 0x100C.
  if (const AttrSet* s = g_sets.newest([&](const AttrSet& e) { return e.attribute + 12 == matrix; })) {
    w.set_found = 1;
    w.set_caller = s->caller;
    w.set_source = s->source;
  }
  auto multiply_of = [](std::uint32_t out) {
    return g_multiplies.newest([&](const Multiply& e) { return e.output == out; });
  };
  if (const Multiply* m = multiply_of(matrix)) {
    w.multiply_found = 1;
    w.multiply_caller = m->caller;
    w.multiply_left = m->left;
    w.multiply_right = m->right;
    std::memcpy(w.left_value, m->left_value, 64);
    std::memcpy(w.right_value, m->right_value, 64);
    w.inputs_readable = m->readable;
  }
  std::uint32_t b = matrix;
  // Follows the right operand: if C = A x B and B = D x E, the links are C, then B, and the walk
  // ends when no recorded multiply wrote E. The link limit also stops a multiply whose output is
  // its own right operand.
  for (const Multiply* m = multiply_of(b); m && w.links < kSelectorChainLinks; m = multiply_of(b)) {
    D3D8SelectorChainLink& l = w.chain[w.links++];
    l.output = m->output;
    l.caller = m->caller;
    l.left = m->left;
    l.right = m->right;
    std::memcpy(l.left_value, m->left_value, 64);
    std::memcpy(l.right_value, m->right_value, 64);
    l.inputs_readable = m->readable;
    // The left operand is not followed further; its newest copy and newest node set are noted
    // instead.
    if (const Copy* c = g_copies.newest([&](const Copy& e) { return e.destination == m->left; })) {
      l.left_copy_found = 1;
      l.left_copy_caller = c->caller;
      l.left_copy_source = c->source;
      std::memcpy(l.left_copy_source_value, c->source_value, 64);
      l.left_copy_source_readable = c->readable;
    }
    if (const NodeSet* n = g_node_sets.newest([&](const NodeSet& e) { return e.matrix == m->left; })) {
      l.left_transform_set_found = 1;
      l.left_transform_set_caller = n->caller;
      l.left_transform_set_source = n->source;
      l.title_builder = n->title;
      l.title_builder_found = n->title_active;
    }
    b = m->right;
  }
  // Set whenever the table is full, whether or not another multiply would have followed.
  w.truncated = w.links == kSelectorChainLinks ? 1 : 0;
}

}  // namespace detail

namespace {

// Each records, then runs the guest's own body; the graphics call records
// after its body, from the arguments it was given.
template <void (*note)(const VexmCpu*), const char* const* module, std::uint32_t va>
void watched(VexmCpu* cpu) {
  // Noted first, while the arguments are still at ESP and before an output that overlaps an input
  // can overwrite it.
  note(cpu);
  x86_guest_body(cpu, *module, va);
}

void on_gfx_set(VexmCpu* cpu) {
  // Read ahead of the body, because running it moves ESP and may change the argument slots.
  std::uint32_t caller = arg(cpu, 0), kind = arg(cpu, 1), matrix = arg(cpu, 2);
  x86_guest_body(cpu, kGfx, kGfxSetVa);
  if (kind == 1) detail::selector_note_world(caller, matrix);
}

// The five overrides when the probe is enabled; 1 either way.
int selector_probe_register_matrix_source() {
  if (!d3d8_selector_probe_enabled()) return 1;
  x86_register_override(kAttrs, kAttrSetVa, watched<detail::selector_note_attr_set, &kAttrs, kAttrSetVa>);
  x86_register_override(kMath, kMultiplyVa, watched<detail::selector_note_multiply, &kMath, kMultiplyVa>);
  x86_register_override(kMath, kCopyVa, watched<detail::selector_note_copy, &kMath, kCopyVa>);
  x86_register_override(kScene, kNodeSetVa, watched<detail::selector_note_node_set, &kScene, kNodeSetVa>);
  x86_register_override(kGfx, kGfxSetVa, on_gfx_set);
  return 1;
}

// The initialiser does the registering during static initialisation; the value itself is not used.
[[maybe_unused]] const int g_registered = selector_probe_register_matrix_source();

}  // namespace

int d3d8_selector_probe_enabled() {
  // Read once, at the first call, so the overrides and the draw half go by the same answer for the
  // whole run.
  static const int enabled = [] {
    const char* path = tarn::config::config_override_get(tarn::config::TARN_SELECTOR_PROBE);
    return path && *path ? 1 : 0;
  }();
  return enabled;
}

// Must be called at the guest function's entry, before ESP moves. There is one record, so a second
// enter before the leave replaces the first.
void d3d8_selector_probe_title_builder_enter(const VexmCpu* cpu) {
  if (!d3d8_selector_probe_enabled()) return;
  g_title.caller = arg(cpu, 0);
  g_title.self = cpu->gpr[VEXM_ECX];
  g_title.translation = arg(cpu, 1);
  g_title.rotation = arg(cpu, 2);
  for (int i = 0; i < 3; ++i) {
    // The scale arguments are floats on the stack, so their bits are copied rather than converted.
    std::uint32_t bits = arg(cpu, 3 + i);
    std::memcpy(&g_title.scale[i], &bits, 4);
  }
  g_title.active = 1;
}

// Only the flag is dropped; the arguments stay readable, but later node sets no longer take them.
void d3d8_selector_probe_title_builder_leave() { g_title.active = 0; }

// Points at the live record, so whoever needs it beyond the next world matrix call must copy it.
const D3D8SelectorWorldEvidence* d3d8_selector_world_evidence() { return &g_world; }
const D3D8SelectorTitleBuilder* d3d8_selector_title_builder() { return &g_title; }

}  // namespace tarn::d3d8

namespace tarn::d3d8::detail {

void selector_rings_reset() {
  // Zero counts are enough, as newest looks at no more entries than were pushed.
  g_sets.count = g_multiplies.count = g_copies.count = g_node_sets.count = 0;
  g_world = {};
  g_title = {};
}

}  // namespace tarn::d3d8::detail
