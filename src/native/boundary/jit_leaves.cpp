// JIT leaves: the registry of override and thunk leaves, the resolver the
// engine asks at translation and at indirect call sites, the entries it
// calls, the rule that a leaf runs no guest code, and the leaf report.
#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "native_internal.hpp"
#include "pellum/cvar.h"
#include "tarn/config.h"
#include "tarn/log.h"
#include "tarn/native/dispatch.h"
#include "tarn/native/guest_memory.h"
#include "tarn/native/leaves.h"
#include "tarn/native/overrides.h"
#include "tarn/native/thunks.h"

namespace {

using namespace tarn::native;
using tarn::native::detail::in_thunk_window;

// One registered override leaf. Its index in g_leaf is also the number of the leaf_slot entry that
// runs it, so records are only appended, never moved or removed. The module pointer is kept as
// given, not copied, so the string must stay valid for the whole run.
struct LeafRecord {
  const char* module;
  std::uint32_t va;
  VexmLeafFn fn;
  std::uint64_t counts[2];  // completed, declined: the order VexmLeafForm counts in
  bool lean;
  LeanLeaf form;
};
LeafRecord g_leaf[kOverrideLeafSlots];
int g_nleaf = 0;

std::uint8_t g_thunk_leaf[kThunkMax];
int g_nthunk_leaf = 0;
std::uint64_t g_thunk_completed[kThunkMax];

// The guest call target of the leaf running on this thread; 0 outside leaves.
thread_local std::uint32_t t_leaf_target = 0;
int g_engines = 0;


// Meant for addresses inside the thunk window: its 0x8000 bytes at 16 per thunk give 2048 indices,
// exactly kThunkMax, so the per-thunk arrays need no further bound check. An address inside a
// thunk rounds down: 0x000C0025 gives 2.
std::uint32_t thunk_index(std::uint32_t addr) { return (addr - kThunkWindow) / kThunkSize; }

// The engine calls a plain function without context, so each record has an
// entry of its own.
template <int i>
int leaf_slot(VexmCpu* cpu) {
  // EIP holds the guest call target on entry. The marker is set before the body and cleared after
  // it, so that x86_override_leaf_forbid can tell that a leaf is running and name it.
  t_leaf_target = cpu->eip;
  int done = g_leaf[i].fn(cpu);
  t_leaf_target = 0;
  ++g_leaf[i].counts[done ? 0 : 1];
  return done ? 1 : 0;
}

template <std::size_t... i>
constexpr auto make_slots(std::index_sequence<i...>) {
  return std::array<VexmLeafFn, sizeof...(i)>{leaf_slot<static_cast<int>(i)>...};
}
constexpr auto kLeafSlots = make_slots(std::make_index_sequence<kOverrideLeafSlots>{});

template <int (*run)(VexmCpu*)>
int in_thunk_leaf(VexmCpu* cpu) {
  // Saved first because the body may move EIP: a fast-path handler sets it to the return address,
  // and the count below must still go to the thunk that was called.
  std::uint32_t thunk = cpu->eip;
  t_leaf_target = thunk;
  int done = run(cpu) ? 1 : 0;
  t_leaf_target = 0;
  // Adds 1 or 0: unlike an override leaf, a thunk leaf leaves no count of the calls it declined.
  g_thunk_completed[thunk_index(thunk)] += static_cast<std::uint64_t>(done);
  return done;
}

int run_thunk(VexmCpu* cpu) { return x86_native_thunk_call(cpu->eip, cpu); }

constexpr VexmLeafFn thunk_leaf = in_thunk_leaf<run_thunk>;
constexpr VexmLeafFn fastpath_thunk_leaf = in_thunk_leaf<x86_import_fastpath_dispatch>;

VexmLeafFn leaf_for_thunk(std::uint32_t thunk) {
  // The fast path is asked first, so a thunk that is leaf-safe there and also flagged in
  // g_thunk_leaf runs its fast handler.
  if (x86_import_fastpath_leaf_safe(thunk)) return fastpath_thunk_leaf;
  if (in_thunk_window(thunk) && g_thunk_leaf[thunk_index(thunk)]) return thunk_leaf;
  return nullptr;
}

// The thunk an import stub (jmp through an absolute pointer) reaches; 0 for
// anything else.
std::uint32_t stub_thunk(std::uint32_t stub) {
  std::uint8_t code[8];
  // FF 25 is a jmp through a 32-bit absolute address: the bytes FF 25 10 20 40 00 name slot
  // 0x00402010. The target can be any guest address, so memory that cannot be read answers 0
  // instead of faulting.
  if (!guest_memory_try_read(stub, code, sizeof code) || code[0] != 0xFF || code[1] != 0x25) return 0;
  std::uint32_t slot = 0;
  std::memcpy(&slot, code + 2, 4);
  std::uint32_t thunk = 0;
  if (slot == 0 || !guest_memory_try_read(slot, &thunk, 4) || !x86_thunk_name(thunk, nullptr)) return 0;
  return thunk;
}

// The stub is re-read at every call: its slot may have been rebound since
// the call site was translated.
int import_stub_leaf(VexmCpu* cpu) {
  std::uint32_t stub = cpu->eip;
  std::uint32_t thunk = stub_thunk(stub);
  VexmLeafFn leaf = thunk ? leaf_for_thunk(thunk) : nullptr;
  if (!leaf) return 0;
  // The thunk entries take the thunk from EIP, so it must point there during the call. When the
  // leaf declines, EIP goes back to the stub, leaving the call target as it was before the
  // attempt.
  cpu->eip = thunk;
  if (leaf(cpu)) return 1;
  cpu->eip = stub;
  return 0;
}

// Where t_leaf_target lies from the thread pointer: the same on every
// thread, the executable's thread-local block being static. 0 when it is
// beyond a 32-bit displacement, and the lean forms are not offered.
std::int32_t leaf_marker() {
  const auto at = reinterpret_cast<std::intptr_t>(&t_leaf_target) -
                  reinterpret_cast<std::intptr_t>(__builtin_thread_pointer());
  // The narrowed offset must compare equal to the full one: -64 survives, while 0x100000000
  // narrows to 0, differs and is refused.
  return at == static_cast<std::int32_t>(at) ? static_cast<std::int32_t>(at) : 0;
}

// The lean form of an override leaf: its own function, counted and marked
// by the call site as its slot would.
int leaf_form(const void* leaf, void*, VexmLeafForm* form) {
  const std::int32_t marker = leaf_marker();
  for (int i = 0; i < g_nleaf; ++i) {
    // Matches against the slot entries that x86_override_leaf_at returns, so the index found is
    // the record's own. Thunk and stub leaves match no slot and get no lean form.
    if (reinterpret_cast<const void*>(kLeafSlots[static_cast<std::size_t>(i)]) != leaf) continue;
    const LeafRecord& l = g_leaf[i];
    // Refuses only the lean form; the leaf can still be called through its slot.
    if (!l.lean || marker == 0) return 0;
    *form = VexmLeafForm{l.fn, l.form.reads, l.form.writes, l.form.pops, g_leaf[i].counts, marker};
    return 1;
  }
  return 0;
}

void describe_leaf(std::uint32_t target, char* out, std::size_t n) {
  const char* owner = nullptr;
  const char* module = nullptr;
  std::uint32_t va = 0;
  if (const char* name = x86_thunk_name(target, &owner)) {
    std::snprintf(out, n, "%s!%s", owner, name);
  } else if (x86_override_at(target, &module, &va)) {
    std::snprintf(out, n, "%s!0x%08x", module, va);
  } else {
    std::snprintf(out, n, "0x%08x", target);
  }
}

}  // namespace

namespace {

int register_leaf(const char* module, std::uint32_t va, VexmLeafFn fn, bool lean, LeanLeaf form) {
  for (int i = 0; i < g_nleaf; ++i) {
    // x86_override_leaf_at takes the first record that matches, so a second one for the same
    // address could never run. Module names are compared exactly, case included.
    if (g_leaf[i].va == va && std::strcmp(g_leaf[i].module, module) == 0) {
      tarn_log_error("x86_register_override_leaf: %s 0x%08x registered twice; not continuing.\n", module, va);
      std::abort();
    }
  }
  if (g_nleaf == kOverrideLeafSlots) {
    tarn_log_error("x86_register_override_leaf: the table holds %d and is full; %s 0x%08x has no leaf. Raise "
                   "TARN_MAX_OVERRIDE_LEAVES and add its slot.\n",
                   kOverrideLeafSlots, module, va);
    std::abort();
  }
  g_leaf[g_nleaf++] = {module, va, fn, {0, 0}, lean, form};
  return 1;
}

}  // namespace

int x86_register_override_leaf(const char* module, std::uint32_t va, VexmLeafFn fn) {
  return register_leaf(module, va, fn, false, {});
}

int x86_register_lean_override_leaf(const char* module, std::uint32_t va, VexmLeafFn fn, LeanLeaf form) {
  return register_leaf(module, va, fn, true, form);
}

void x86_register_thunk_leaf(std::uint32_t thunk) {
  const char* owner = nullptr;
  const char* name = x86_thunk_name(thunk, &owner);
  if (!name) {
    tarn_log_error("x86_register_thunk_leaf: 0x%08x is no bound thunk; not continuing.\n", thunk);
    std::abort();
  }
  std::uint8_t& flag = g_thunk_leaf[thunk_index(thunk)];
  if (flag) {
    tarn_log_error("x86_register_thunk_leaf: %s!%s registered twice; not continuing.\n", owner, name);
    std::abort();
  }
  flag = 1;
  ++g_nthunk_leaf;
}

void x86_override_leaf_forbid(const char* what) {
  // Zero means this thread is in no leaf, and the caller may go on. The marker is thread-local, so
  // a leaf running on another thread does not count.
  if (t_leaf_target == 0) return;
  char leaf[192];
  describe_leaf(t_leaf_target, leaf, sizeof leaf);
  tarn_log_error("\n*** the JIT leaf for %s %s. A leaf runs inside the translated block that called it, and anything "
                 "that can run guest code or let another thread in can retire that block; not continuing.\n",
                 leaf, what);
  std::abort();
}

const void* x86_override_leaf_at(std::uint32_t target, void*) {
  if (in_thunk_window(target)) return reinterpret_cast<const void*>(leaf_for_thunk(target));
  const char* module = nullptr;
  std::uint32_t va = 0;
  if (x86_override_at(target, &module, &va)) {
    for (int i = 0; i < g_nleaf; ++i) {
      if (g_leaf[i].va == va && std::strcmp(g_leaf[i].module, module) == 0) {
        return reinterpret_cast<const void*>(kLeafSlots[static_cast<std::size_t>(i)]);
      }
    }
    // An override without a leaf ends the search. Were the bytes at its address an import stub,
    // going on would run the thunk in place of the override.
    return nullptr;
  }
  std::uint32_t thunk = stub_thunk(target);
  // Hands out the stub entry, not the thunk's own leaf: that leaf needs EIP at the thunk, and the
  // thunk behind the slot may differ by the time of the call.
  return thunk && leaf_for_thunk(thunk) ? reinterpret_cast<const void*>(&import_stub_leaf) : nullptr;
}

int x86_override_leaves_install(VexmJitEngine* engine, char* err, unsigned errlen) {
  // Leaves switched off, by jit.leaves or by a non-empty TARN_STACKCHECK, count as success: the
  // answer is 1, but the engine gets no resolver and g_engines does not grow.
  const char* stackcheck = tarn::config::config_override_get(tarn::config::TARN_STACKCHECK);
  // The stack check must see every call go through dispatch.
  if (!pellum_cvar_flag("jit.leaves", 1) || (stackcheck && *stackcheck)) return 1;
  const int len = static_cast<int>(std::min(errlen, 0x7FFFFFFFu));
  if (!vexm_jit_engine_set_leaves(engine, x86_override_leaf_at, nullptr, err, len) ||
      !vexm_jit_engine_set_leaf_forms(engine, leaf_form, nullptr, err, len)) {
    return 0;
  }
  ++g_engines;
  return 1;
}

void x86_override_leaves_report() {
  char list[512] = "";
  std::size_t used = 0;
  for (int i = 0; i < g_nleaf; ++i) {
    char entry[160];
    const LeafRecord& l = g_leaf[i];
    // The second number is completed plus declined: 7 completed and 3 declined print as 7 of 10.
    int n = std::snprintf(entry, sizeof entry, "%s %s!0x%08x %llu of %llu", i ? ";" : "", l.module, l.va,
                          static_cast<unsigned long long>(l.counts[0]),
                          static_cast<unsigned long long>(l.counts[0] + l.counts[1]));
    if (used + static_cast<std::size_t>(n) >= sizeof list) break;
    std::memcpy(list + used, entry, static_cast<std::size_t>(n) + 1);
    used += static_cast<std::size_t>(n);
  }
  tarn_log_info("OVERRIDE LEAVES: %d registered, installed on %d JIT engine(s); calls completed in place of calls "
                "offered:%s\n",
                g_nleaf, g_engines, g_nleaf ? list : " none");

  std::uint32_t busy[kThunkMax];
  int nbusy = 0;
  std::uint64_t total = 0;
  for (std::uint32_t i = 0; i < kThunkMax; ++i) {
    if (!g_thunk_completed[i]) continue;
    total += g_thunk_completed[i];
    busy[nbusy++] = i;
  }
  // Most completed calls first; the sort is stable, so thunks with equal counts stay in index
  // order. Only the first eight are listed, while total and nbusy cover every thunk with a
  // completed call.
  std::stable_sort(busy, busy + nbusy, [](std::uint32_t a, std::uint32_t b) {
    return g_thunk_completed[a] > g_thunk_completed[b];
  });
  char busiest[640] = "";
  used = 0;
  if (nbusy) {
    // Ten characters and the terminator. The length kept in used leaves the terminator out, so the
    // first entry is written over it.
    std::memcpy(busiest, ", busiest:", 11);
    used = 10;
  }
  for (int k = 0; k < nbusy && k < 8; ++k) {
    // The inverse of thunk_index: index 2 gives 0x000C0020.
    std::uint32_t thunk = kThunkWindow + kThunkSize * busy[k];
    const char* owner = nullptr;
    const char* name = x86_thunk_name(thunk, &owner);
    char entry[200];
    int n = std::snprintf(entry, sizeof entry, "%s %s!%s %llu", k ? ";" : "", owner ? owner : "?", name ? name : "?",
                          static_cast<unsigned long long>(g_thunk_completed[busy[k]]));
    if (used + static_cast<std::size_t>(n) >= sizeof busiest) break;
    std::memcpy(busiest + used, entry, static_cast<std::size_t>(n) + 1);
    used += static_cast<std::size_t>(n);
  }
  tarn_log_info("THUNK LEAVES: %d registered plus the leaf-safe fast-path imports; %llu call(s) completed in place "
                "across %d thunk(s)%s\n",
                g_nthunk_leaf, static_cast<unsigned long long>(total), nbusy, busiest);
}
