// The override registry: records filled by static initialisers, bound to
// mapped addresses in one pass, and found again on guest transfers through
// a bloom filter and a small open-addressed set.
#include "tarn/native/overrides.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "native_internal.hpp"
#include "tarn/log.h"
#include "tarn/native/dispatch.h"
#include "tarn/native/engine.h"
#include "tarn/native/modules.h"

namespace tarn::native::detail {

// Host functions stand in for guest entry points here, keyed by module name and the address in
// that module's preferred image. Registration appends to g_override; x86_overrides_resolve turns
// each key into a mapped address and hands it to own, which fills the open-addressed set and this
// bloom filter together. Once that pass has succeeded, a new registration binds itself at once.
// Lookups go from address to set slot to record index, so records must keep their positions.
// Triggers are a separate table of host callbacks on guest addresses, and x86_override_at does not
// report an address that has one.
std::uint32_t g_override_bloom[64];

}  // namespace tarn::native::detail

namespace {

using tarn::native::detail::OverrideRecord;

constexpr int kMaxOverrides = 128;  // TARN_MAX_OVERRIDES
// Must stay a power of two, because probes wrap with a mask. With 128 records at most, the set is
// never more than a quarter full.
constexpr unsigned kOwnedSlots = 512;
constexpr int kMaxTriggers = 8;

// Plain arrays, so registration from any static initialiser finds them ready.
OverrideRecord g_override[kMaxOverrides];
int g_noverride = 0;
bool g_overrides_resolved = false;

// Zero marks an empty slot. Entries are not removed, so a probe may stop at the first empty slot.
std::uint32_t g_owned[kOwnedSlots];
// A byte can hold the record index only while kMaxOverrides is 256 or less.
std::uint8_t g_owned_override[kOwnedSlots];

struct Trigger {
  std::uint32_t addr;
  X86TriggerFn fn;
  const char* message;
  std::uint32_t fired;
  // Set while fn is on the stack, so reaching addr again from inside fn does not start it a second
  // time.
  std::uint32_t running;
};
Trigger g_trig[kMaxTriggers];
int g_ntrig = 0;
// Armed triggers that have not fired; while 0 no address waits on one.
int g_trig_waiting = 0;

// For 0x00401000 the 32-bit product is 0x83db1000; shifted right by 8 and masked with 511 it gives
// slot 272.
unsigned owned_home(std::uint32_t addr) { return ((addr * 96689u) >> 8) & (kOwnedSlots - 1); }

int owned_probe(std::uint32_t addr) {
  unsigned slot = owned_home(addr);
  for (unsigned i = 0; i < kOwnedSlots; ++i, slot = (slot + 1) & (kOwnedSlots - 1)) {
    if (g_owned[slot] == addr) return g_owned_override[slot];
    if (g_owned[slot] == 0) return -1;
  }
  return -1;
}

void own(std::uint32_t addr, int index) {
  unsigned slot = owned_home(addr);
  unsigned i = 0;
  for (; i < kOwnedSlots; ++i, slot = (slot + 1) & (kOwnedSlots - 1)) {
    if (g_owned[slot] == addr) break;  // the earlier record keeps the address
    if (g_owned[slot] == 0) {
      g_owned[slot] = addr;
      g_owned_override[slot] = static_cast<std::uint8_t>(index);
      break;
    }
  }
  if (i == kOwnedSlots) {
    tarn_log_error("x86rt: owned-address set full at %d, addr 0x%08x\n", static_cast<int>(kOwnedSlots), addr);
    std::abort();
  }
  // The low five bits of the hash pick the bit and the next six pick the word: 0x00401000 hashes
  // to 0x78f6c400, which is word 32, bit 0. Any reader of the filter must use the same hash, or it
  // will miss owned addresses. The shift by 2 makes addresses within one aligned dword share a
  // bit.
  std::uint32_t h = (addr >> 2) * 0x9E3779B1u;
  tarn::native::detail::g_override_bloom[(h >> 5) & 63] |= 1u << (h & 31);
}

X86Module* find_module(const char* name) {
  using namespace tarn::native;
  // Only hits are remembered. A failed lookup walks the list again next time, so a module mapped
  // later can still be found.
  if (X86Module* m = module_name_memo_get(&g_module_names, name)) return m;
  for (X86Module* m = x86_modules(); m; m = m->next) {
    if (std::strcmp(m->name, name) == 0) {
      module_name_memo_put(&g_module_names, name, m);
      return m;
    }
  }
  return nullptr;
}

}  // namespace

int x86_register_override(const char* module, std::uint32_t va, X86HostBody fn) {
  if (!module || !*module) {
    tarn_log_error("x86_register_override: 0x%08x registered with no module name. An override is only meaningful "
                   "against the module that owns the entry point.\n",
                   va);
    std::abort();
  }
  for (int i = 0; i < g_noverride; ++i) {
    if (g_override[i].va == va && std::strcmp(g_override[i].module, module) == 0) {
      tarn_log_error("x86_register_override: %s 0x%08x registered TWICE; the new function replaces the old. An "
                     "override declared in two files is a defect -- naming it here.\n",
                     module, va);
      // Only the function changes. If the record is already bound, its mapped address and set
      // entry remain valid, and the next lookup sees the new function.
      g_override[i].fn = fn;
      return 1;
    }
  }
  if (g_noverride == kMaxOverrides) {
    tarn_log_error("x86_register_override: the table holds %d and is full; %s 0x%08x is NOT registered. Raise "
                   "TARN_MAX_OVERRIDES rather than letting an override silently not fire.\n",
                   kMaxOverrides, module, va);
    std::abort();
  }
  int index = g_noverride++;
  // The record keeps the caller's pointer to the name, so that string must live as long as the
  // registry.
  g_override[index] = {module, va, 0, fn};
  // The one-time pass will not visit this record, so it is bound here.
  if (g_overrides_resolved) {
    char err[256];
    std::uint32_t mapped = 0;
    if (x86_override_resolve_check(module, va, &mapped, err, sizeof err) != 0) {
      tarn_log_error("x86_register_override: %s 0x%08x is registered after the resolve pass and cannot be resolved "
                     "now: %s\n",
                     module, va, err);
      std::abort();
    }
    g_override[index].mapped = mapped;
    own(mapped, index);
  }
  return 1;
}

// Gives way to a record already present for the same module and address: the earlier function
// stays and the call still returns 1. It yields only to earlier registrations; a later plain one
// replaces its function.
int x86_register_override_yielding(const char* module, std::uint32_t va, X86HostBody fn) {
  for (int i = 0; i < g_noverride; ++i) {
    if (g_override[i].va == va && module && std::strcmp(g_override[i].module, module) == 0) return 1;
  }
  return x86_register_override(module, va, fn);
}

int x86_override_resolve_check(const char* module, std::uint32_t va, std::uint32_t* mapped, char* err,
                               std::size_t errlen) {
  X86Module* m = module ? find_module(module) : nullptr;
  if (!m) {
    std::snprintf(err, errlen, "module %s is NOT mapped -- either the name is wrong or it was not linked into this "
                  "build", module ? module : "(null)");
    return 1;
  }
  std::uint32_t preferred = m->preferred;
  // Subtracting first avoids the wrap that preferred + size could suffer near the top of the
  // address space. With preferred 0x10000000 and size 0x2000, 0x10001fff passes and 0x10002000
  // fails.
  if (va >= preferred && va - preferred < m->size) {
    *mapped = va - preferred + *m->base;
    return 0;
  }
  std::snprintf(err, errlen, "0x%08x is outside %s's image (0x%08x + 0x%x)", va, module, preferred, m->size);
  return 1;
}

void x86_overrides_resolve() {
  int failures = 0;
  for (int i = 0; i < g_noverride; ++i) {
    char err[256];
    std::uint32_t mapped = 0;
    if (x86_override_resolve_check(g_override[i].module, g_override[i].va, &mapped, err, sizeof err) != 0) {
      tarn_log_error("x86_overrides_resolve: override for %s 0x%08x could not be resolved: %s\n",
                     g_override[i].module, g_override[i].va, err);
      // Counting on instead of stopping lets one run list every override that cannot be resolved
      // before the abort.
      ++failures;
      continue;
    }
    g_override[i].mapped = mapped;
    own(mapped, i);
  }
  if (failures) {
    tarn_log_error("x86_overrides_resolve: %d of %d override(s) could not be resolved. Refusing to run: a silently "
                   "absent override looks exactly like a working build.\n",
                   failures, g_noverride);
    std::abort();
  }
  // Set only after the loop has bound every record; from here on registration does its own
  // binding.
  g_overrides_resolved = true;
  tarn_log_info("overrides: %d native override(s) bound to a mapped address\n", g_noverride);
}

unsigned x86_override_count() { return static_cast<unsigned>(g_noverride); }

int x86_override_is_bound(const char* module, std::uint32_t va, X86HostBody fn) {
  if (!g_overrides_resolved || !module) return 0;
  for (int i = 0; i < g_noverride; ++i) {
    const OverrideRecord& r = g_override[i];
    if (r.va == va && r.fn == fn && r.mapped != 0 && std::strcmp(r.module, module) == 0) return 1;
  }
  return 0;
}

std::uint32_t x86_override_mapped_ep(int index) {
  return index >= 0 && index < g_noverride ? g_override[index].mapped : 0;
}

int x86_override_at(std::uint32_t addr, const char** module, std::uint32_t* va) {
  if (!tarn::native::detail::override_bloom_hit(addr)) return 0;
  int index = owned_probe(addr);
  if (index < 0) return 0;
  // A trigger hides the override at its address, even after it has fired, because the entry stays
  // in g_trig.
  for (int i = 0; i < g_ntrig; ++i) {
    if (g_trig[i].addr == addr) return 0;
  }
  if (module) *module = g_override[index].module;
  if (va) *va = g_override[index].va;
  return 1;
}

void x86_at_first_call(std::uint32_t addr, X86TriggerFn fn, const char* message) {
  if (g_ntrig == kMaxTriggers) {
    tarn_log_error("x86_at_first_call: no room for a trigger on 0x%08x\n", addr);
    std::abort();
  }
  // Fired triggers keep their slot, so kMaxTriggers limits all arming in a run, not just those
  // still waiting.
  g_trig[g_ntrig++] = {addr, fn, message, 0, 0};
  ++g_trig_waiting;
  // Code translated before arming would run through the address unasked.
  tarn::native::engine_invalidate_memory(addr, 1);
}

int x86_triggers_report() {
  int never = 0;
  for (int i = 0; i < g_ntrig; ++i) {
    if (g_trig[i].fired) continue;
    tarn_log_error("trigger NEVER FIRED: 0x%08x (%s) -- the guest never called that address, so the host code waiting "
                   "on it did not run.\n",
                   g_trig[i].addr, g_trig[i].message);
    ++never;
  }
  return never;
}

namespace tarn::native::detail {

const OverrideRecord* override_owning(std::uint32_t addr) {
  int index = owned_probe(addr);
  return index < 0 ? nullptr : &g_override[index];
}

// False when nothing is registered, so a run without overrides does not depend on the resolve
// pass.
bool overrides_pending() { return g_noverride > 0 && !g_overrides_resolved; }

void triggers_fire(std::uint32_t addr) {
  for (int i = 0; i < g_ntrig; ++i) {
    Trigger& t = g_trig[i];
    if (t.addr != addr || t.fired || t.running) continue;
    t.running = 1;
    // A zero return leaves the trigger armed, and fn is asked again the next time the address is
    // reached.
    if (t.fn()) {
      t.fired = 1;
      --g_trig_waiting;
    }
    t.running = 0;
  }
}

// A trigger whose fn is running does not count as waiting, which matches what triggers_fire would
// skip.
bool trigger_waiting_at(std::uint32_t addr) {
  if (g_trig_waiting == 0) return false;
  for (int i = 0; i < g_ntrig; ++i) {
    const Trigger& t = g_trig[i];
    if (t.addr == addr && !t.fired && !t.running) return true;
  }
  return false;
}

}  // namespace tarn::native::detail
