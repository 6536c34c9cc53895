// The scene graph's attribute-stack resets, natively: one stack, and the
// whole attribute state at the start of a traversal (every stack, the cached
// attribute objects, and the game's own clear of the light handles, called
// on a copy of the CPU record). Under verify the native's work is put back,
// the guest body does it again, and its state stands once it matches the
// native's field by field.
#include <cstdio>
#include <cstring>

#include "exact_math_frame.hpp"
#include "tarn/native/dispatch.h"
#include "tarn/native/overrides.h"

namespace tarn::native {
namespace {

using exact::Family;

std::uint64_t g_verified = 0;
// The light handles' clear at its mapped address, resolved once (0: it
// cannot be, and the call is skipped).
std::uint32_t g_lights = 0;
bool g_lights_resolved = false;

std::uint8_t read8(std::uint32_t at) { return *static_cast<const std::uint8_t*>(guest_host_ptr(at)); }
void write8(std::uint32_t at, std::uint8_t value) { guest_write_bytes(at, &value, 1); }

std::uint32_t lights() {
  if (!g_lights_resolved) {
    char error[256];
    if (x86_override_resolve_check(kSceneModule, kClearLightsVa, &g_lights, error, sizeof error) != 0) g_lights = 0;
    g_lights_resolved = true;
  }
  return g_lights;
}

// The state's stacks: their number (none when negative) and their list.
std::uint32_t stack_count(std::uint32_t state) {
  auto n = static_cast<std::int32_t>(guest_read32(state + 12));
  return n > 0 ? static_cast<std::uint32_t>(n) : 0;
}
std::uint32_t stack_list(std::uint32_t state) { return guest_read32(guest_read32(state + 16) + 16); }

// The cached objects whose 12 bytes from +8 are kept.
constexpr std::uint32_t kObjectAt[4] = {24, 28, 36, 44};

// Reads the values at the addresses `f` holds; writes them back.
void read_fields(AttrStackFields* f) {
  for (std::uint32_t i = 0; i < f->stacks; ++i) {
    AttrStackFields::Stack& s = f->stack[i];
    s.count = guest_read32(s.address + 8);
    s.index = guest_read32(s.address + 24);
    s.current = guest_read32(s.address + 36);
    s.word48 = guest_read32(s.address + 48);
    s.flag32 = read8(s.address + 32);
    s.flag40 = read8(s.address + 40);
  }
  for (AttrStackFields::Object& o : f->object) {
    if (o.address) std::memcpy(o.bytes, guest_host_ptr(o.address + 8), 12);
  }
  if (f->lights) f->lights_word = guest_read32(f->lights + 8);
  if (f->last) f->last_word = guest_read32(f->last + 20);
}

void write_fields(const AttrStackFields& f) {
  for (std::uint32_t i = 0; i < f.stacks; ++i) {
    const AttrStackFields::Stack& s = f.stack[i];
    guest_write32(s.address + 8, s.count);
    guest_write32(s.address + 24, s.index);
    guest_write32(s.address + 36, s.current);
    guest_write32(s.address + 48, s.word48);
    write8(s.address + 32, s.flag32);
    write8(s.address + 40, s.flag40);
  }
  for (const AttrStackFields::Object& o : f.object) {
    if (o.address) exact::store_words(o.address + 8, o.bytes, 3);
  }
  if (f.lights) guest_write32(f.lights + 8, f.lights_word);
  if (f.last) guest_write32(f.last + 20, f.last_word);
}

// The first field in which the guest's values differ from the native's,
// described into `out`; false when none does.
bool first_difference(const AttrStackFields& native, const AttrStackFields& guest, char* out, std::size_t size) {
  for (std::uint32_t i = 0; i < native.stacks; ++i) {
    const AttrStackFields::Stack &n = native.stack[i], &g = guest.stack[i];
    const struct {
      const char* name;
      std::uint32_t native, guest;
    } words[] = {{"+8", n.count, g.count},          {"+24", n.index, g.index},   {"+36", n.current, g.current},
                 {"+48", n.word48, g.word48},       {"+32", n.flag32, g.flag32}, {"+40", n.flag40, g.flag40}};
    for (const auto& w : words) {
      if (w.native == w.guest) continue;
      std::snprintf(out, size, "stack %u (0x%08x) %s %08x/%08x", i, n.address, w.name, w.native, w.guest);
      return true;
    }
  }
  for (int k = 0; k < 4; ++k) {
    const AttrStackFields::Object &n = native.object[k], &g = guest.object[k];
    for (int b = 0; b < 12; ++b) {
      if (n.bytes[b] == g.bytes[b]) continue;
      std::snprintf(out, size, "object +%u (0x%08x) byte +%d %02x/%02x", kObjectAt[k], n.address, 8 + b, n.bytes[b],
                    g.bytes[b]);
      return true;
    }
  }
  if (native.lights_word != guest.lights_word) {
    std::snprintf(out, size, "object +40 (0x%08x) +8 %08x/%08x", native.lights, native.lights_word, guest.lights_word);
    return true;
  }
  if (native.last_word != guest.last_word) {
    std::snprintf(out, size, "object +64 (0x%08x) +20 %08x/%08x", native.last, native.last_word, guest.last_word);
    return true;
  }
  return false;
}

// The native reset of the state S on the call's CPU; the light handles'
// clear runs on a copy of it.
void reset_state(const VexmCpu* cpu, std::uint32_t s) {
  std::uint32_t n = stack_count(s), list = stack_list(s);
  for (std::uint32_t i = 0; i < n; ++i) attr_stack_custom_reset(guest_read32(list + 4 * i));
  for (std::uint32_t at : {24u, 28u}) {
    if (std::uint32_t object = guest_read32(s + at)) guest_write32(object + 8, 0);
  }
  if (std::uint32_t clear = lights()) {
    VexmCpu copy = *cpu;
    copy.gpr[VEXM_ECX] = s;
    x86_guest_call_args(&copy, clear, 0);
  }
  if (std::uint32_t object = guest_read32(s + 44)) guest_write32(object + 8, 0);
  if (std::uint32_t object = guest_read32(s + 64)) guest_write32(object + 20, 0);
}

}  // namespace

void attr_stack_custom_reset(std::uint32_t stack) {
  guest_write32(stack + 8, 0);
  guest_write32(stack + 24, 0xFFFFFFFFu);
  guest_write32(stack + 36, guest_read32(stack + 20));
  write8(stack + 32, 0);
  write8(stack + 40, 0);
  guest_write32(stack + 48, 0);
}

void attr_stack_verify_begin(AttrStackVerify* v, std::uint32_t state) {
  AttrStackFields& f = v->before;
  std::memset(&f, 0, sizeof f);
  v->va = kResetStateVa;
  v->self = state;
  std::uint32_t n = stack_count(state), list = stack_list(state);
  f.stacks = n < kAttrVerifyStacks ? n : kAttrVerifyStacks;
  for (std::uint32_t i = 0; i < f.stacks; ++i) f.stack[i].address = guest_read32(list + 4 * i);
  for (int k = 0; k < 4; ++k) f.object[k].address = guest_read32(state + kObjectAt[k]);
  f.lights = guest_read32(state + 40);
  f.last = guest_read32(state + 64);
  read_fields(&f);
}

void attr_stack_verify_begin_stack(AttrStackVerify* v, std::uint32_t stack) {
  AttrStackFields& f = v->before;
  std::memset(&f, 0, sizeof f);
  v->va = kResetStackVa;
  v->self = stack;
  f.stacks = 1;
  f.stack[0].address = stack;
  read_fields(&f);
}

void attr_stack_verify_end(const VexmCpu* cpu, AttrStackVerify* v) {
  v->native = v->before;
  read_fields(&v->native);
  write_fields(v->before);
  VexmCpu copy = *cpu;
  copy.gpr[VEXM_ECX] = v->self;
  exact::guest_copy(copy, Family::attr_stack, v->va);
  AttrStackFields guest = v->before;
  read_fields(&guest);
  char pairs[192];
  if (first_difference(v->native, guest, pairs, sizeof pairs)) {
    exact::disagree(Family::attr_stack, v->va, pairs, "attr_stack");
  }
  exact::verified_line(Family::attr_stack, ++g_verified);
}

void override_10034d10(VexmCpu* cpu) {
  if (!exact::enabled(Family::attr_stack)) {
    x86_guest_body(cpu, kSceneModule, kResetStackVa);
    return;
  }
  std::uint32_t stack = cpu->gpr[VEXM_ECX];
  if (exact::verifying(Family::attr_stack)) {
    AttrStackVerify v;
    attr_stack_verify_begin_stack(&v, stack);
    attr_stack_custom_reset(stack);
    attr_stack_verify_end(cpu, &v);
  } else {
    attr_stack_custom_reset(stack);
  }
  cpu->gpr[VEXM_ESP] += 4;
}

void override_10034d30(VexmCpu* cpu) {
  if (!exact::enabled(Family::attr_stack)) {
    x86_guest_body(cpu, kSceneModule, kResetStateVa);
    return;
  }
  std::uint32_t state = cpu->gpr[VEXM_ECX];
  if (exact::verifying(Family::attr_stack)) {
    AttrStackVerify v;
    attr_stack_verify_begin(&v, state);
    reset_state(cpu, state);
    attr_stack_verify_end(cpu, &v);
  } else {
    reset_state(cpu, state);
  }
  cpu->gpr[VEXM_ESP] += 4;
}

int register_attr_stack_overrides() {
  return x86_register_override(kSceneModule, kResetStackVa, override_10034d10) +
         x86_register_override(kSceneModule, kResetStateVa, override_10034d30);
}

namespace {
[[maybe_unused]] const int g_registered = register_attr_stack_overrides();
}

}  // namespace tarn::native
