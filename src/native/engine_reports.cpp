// The engine's instruments, armed from runtime variables when it is created:
// the JIT symbol map, the cache switch, the block-entry histogram, the chain
// census and the entry watch; and the x87 mode of every guest CPU record.
#include "tarn/native/engine_reports.h"

#include <algorithm>
#include <climits>
#include <cstdio>

#include "pellum/cvar.h"
#include "pellum/log.h"
#include "tarn/native/boundary_diag.h"
#include "tarn/native/guest_memory.h"
#include "tarn/native/modules.h"
#include "vexmill/x87_ops.h"

namespace {

// Arms optional engine diagnostics from runtime variables and prints guest words and stacks for
// them. The configure call hands map_translation and watch_report to the engine, which calls them
// back later; the two attach calls work on one CPU record at a time. Open file, counters and
// cached settings are file-level state shared by all engines and CPUs. The guest inspectors probe
// memory before using it, so a bad address shortens a listing.
FILE* g_map = nullptr;
bool g_map_failed = false;
std::uint64_t g_watch_seen = 0;
// Attached CPU records all point at this one census, so their counts add up together.
VexmX87Census g_census{};
// Here and in g_double, -1 means the variable has not been read. The first attach settles the
// value and later ones reuse it, so changing the variable afterwards has no effect.
int g_armed = -1;
int g_double = -1;

const char* named(std::uint32_t addr) {
  const char* name = x86_native_name_at(addr);
  return name ? name : "unnamed";
}

// Clamped before narrowing: where long has 64 bits, 4294967296 becomes 4294967295 slots, while a
// bare cast would make it 0.
unsigned slots_of(long n) { return static_cast<unsigned>(std::min<long>(n, UINT_MAX)); }

// Each line is start, size and name, the first two in hex, the layout perf uses for JIT symbol
// maps. The callback is installed only once g_map is open, so it does not test for null.
void map_translation(void*, std::uint32_t eip, const void* host_code, std::size_t bytes) {
  int n = std::fprintf(g_map, "%llx %zx guest_%08x\n", static_cast<unsigned long long>(
                           reinterpret_cast<std::uintptr_t>(host_code)), bytes, eip);
  // Only the first failure is logged; later translations still try to write.
  if (n < 0 && !g_map_failed) {
    g_map_failed = true;
    pellum_log_error("engine", "jit.map: a write failed; the map is incomplete from guest 0x%08x on", eip);
  }
}

void watch_report(void*, std::uint32_t eip, std::uint32_t previous, int had_previous, VexmCpu* cpu) {
  ++g_watch_seen;
  pellum_log_error("engine", "jit.watch: entry %lu to guest 0x%08x (%s)", static_cast<unsigned long>(g_watch_seen),
                   eip, named(eip));
  if (had_previous) {
    pellum_log_error("engine", "jit.watch:   came from block 0x%08x (%s)", previous, named(previous));
  } else {
    pellum_log_error("engine", "jit.watch:   NO previous block -- this is the first block this run entered");
  }
  const std::uint32_t* r = cpu->gpr;
  pellum_log_error("engine", "jit.watch:   eax=%08x ecx=%08x edx=%08x ebx=%08x", r[VEXM_EAX], r[VEXM_ECX],
                   r[VEXM_EDX], r[VEXM_EBX]);
  pellum_log_error("engine", "jit.watch:   esp=%08x ebp=%08x esi=%08x edi=%08x", r[VEXM_ESP], r[VEXM_EBP],
                   r[VEXM_ESI], r[VEXM_EDI]);
  // On entry to a function the top word is its return address, so this listing can name the
  // callers.
  tarn::native::guest_inspect_stack(r[VEXM_ESP], 64, "jit.watch:  ");
  // Read at every hit and not when the watch is armed; zero or less means no extra listing.
  long peek = pellum_cvar_number("jit.peek", 0);
  if (peek > 0) {
    long n = pellum_cvar_number("jit.peekn", 16);
    tarn::native::guest_inspect_words(static_cast<std::uint32_t>(peek), static_cast<std::uint32_t>(n > 0 ? n : 16),
                                      "jit.peek:  ");
  }
}

// Keeps a listing between one word and 256: 0 becomes 1, and 1000 becomes 256.
std::uint32_t clamp_words(std::uint32_t count) { return std::clamp<std::uint32_t>(count, 1, 256); }

}  // namespace

namespace tarn::native {

int x86_engine_jit_diag_configure(VexmJitEngine* engine, char* err, unsigned errlen) {
  int len = static_cast<int>(std::min(errlen, 0x7FFFFFFFu));
  const char* map = pellum_cvar_text("jit.map");
  if (*map) {
    // The file stays open between calls, so configuring a second engine adds to the same map and
    // does not truncate it.
    if (!g_map) {
      g_map = std::fopen(map, "w");
      if (!g_map) {
        std::snprintf(err, errlen, "jit.map=%s could not be opened for writing", map);
        return 0;
      }
      // Line buffering hands each finished line to the system, so a crash of the process loses
      // little of the map.
      std::setvbuf(g_map, nullptr, _IOLBF, 0);
    }
    vexm_jit_engine_set_translate_watch(engine, map_translation, nullptr);
    pellum_log_info("engine", "jit.map=%s: every translation's host range is written there", map);
  }
  if (!pellum_cvar_flag("jit.cache", 1)) {
    vexm_jit_engine_set_cache(engine, 0);
    pellum_log_info("engine", "jit.cache=off: block cache disabled");
  }
  long profile = pellum_cvar_number("jit.profile", 0);
  if (profile > 0) {
    // A refusal ends the configuration here; instruments armed earlier in this call stay armed.
    if (!vexm_jit_engine_set_profile(engine, 1, slots_of(profile), err, len)) return 0;
    pellum_log_info("engine", "jit.profile=%ld: block-entry histogram armed; the hottest blocks print at shutdown",
                    profile);
  }
  long chain = pellum_cvar_number("jit.chain", 0);
  if (chain > 0) {
    if (!vexm_jit_engine_set_chain_census(engine, 1, slots_of(chain), err, len)) return 0;
    pellum_log_info("engine",
                    "jit.chain=%ld: the runtime chain census is armed; how many dispatches went to an address the "
                    "block just left already knew prints at shutdown",
                    chain);
  }
  long watch = pellum_cvar_number("jit.watch", 0);
  if (watch > 0) {
    long n = pellum_cvar_number("jit.watchn", 4);
    if (n <= 0) n = 4;
    vexm_jit_engine_set_entry_watch(engine, static_cast<std::uint32_t>(watch), static_cast<std::uint64_t>(n),
                                    watch_report, nullptr);
    pellum_log_info("engine",
                    "jit.watch=0x%08lx: the first %ld entries to that guest address report the block they came from "
                    "and the register file",
                    watch, n);
  }
  return 1;
}

void x86_engine_x87_census_attach(VexmCpu* cpu) {
  if (g_armed < 0) {
    g_armed = pellum_cvar_flag("x87.census", 0);
    if (g_armed) {
      pellum_log_info("engine", "x87.census=1: every x87 arithmetic operation is counted, beside how many of them an "
                                "encoding-level rule answers");
    }
  }
  if (g_armed) vexm_x87_set_op_census(&cpu->x87, &g_census);
}

void x86_engine_x87_precision_attach(VexmCpu* cpu) {
  if (g_double < 0) {
    int wanted = pellum_cvar_flag("x87.double", 1);
    int available = vexm_x87_double_arith_available();
    // Binary64 needs both the setting and host support. The message below tests support first,
    // because without it the setting changes nothing.
    g_double = wanted && available ? 1 : 0;
    const char* how = g_double  ? "binary64 (x87.double=1, and this host has no x87 unit)"
                      : available ? "extended (x87.double=0)"
                                  : "this host's own (x87.double does not apply here)";
    pellum_log_info("engine", "x87 arithmetic: %s", how);
  }
  // Set for 0 as well as 1, so the record's mode does not depend on what it held before.
  vexm_x87_set_double_arith(&cpu->x87, g_double);
}

void guest_inspect_words(std::uint32_t addr, std::uint32_t count, const char* prefix) {
  count = clamp_words(count);
  std::uint32_t word = 0;
  // The first word is probed ahead of the heading, so an unreadable address gives one plain
  // message and no empty table.
  if (!guest_memory_try_read(addr, &word, 4)) {
    pellum_log_error("engine", "%s 0x%08x is not readable guest memory, so there is nothing to show there", prefix,
                     addr);
    return;
  }
  pellum_log_error("engine", "%s %u word(s) at 0x%08x:", prefix, count, addr);
  bool unreadable = false;
  // Eight words make a row of 32 bytes. A count of 12 gives two rows, and the last four columns of
  // the second are zero padding, not memory.
  for (std::uint32_t row = 0; row * 8 < count; ++row) {
    std::uint32_t w[8] = {};
    for (std::uint32_t j = 0; j < 8; ++j) {
      std::uint32_t i = row * 8 + j;
      if (i >= count || unreadable) break;
      unreadable = !guest_memory_try_read(addr + 4 * i, &w[j], 4);
      if (unreadable && j == 0) {
        pellum_log_error("engine", "%s   +%02x: not readable", prefix, row * 32);
        return;
      }
    }
    pellum_log_error("engine", "%s   +%02x: %08x %08x %08x %08x %08x %08x %08x %08x", prefix, row * 32, w[0], w[1],
                     w[2], w[3], w[4], w[5], w[6], w[7]);
  }
}

void guest_inspect_stack(std::uint32_t esp, std::uint32_t count, const char* prefix) {
  // Clamped here too, because guest_inspect_words limits only its own copy and the loop below runs
  // on this one.
  count = clamp_words(count);
  guest_inspect_words(esp, count, prefix);
  std::uint32_t read = 0, named_words = 0;
  // Stops at the first unreadable word, so `read` ends as the number of words examined, which the
  // closing line reports.
  for (; read < count; ++read) {
    std::uint32_t w = 0, first = 0;
    if (!guest_memory_try_read(esp + 4 * read, &w, 4)) break;
    // The address is moved back to the module's preferred base so it matches a static listing:
    // 0x20001234 in a module loaded at 0x20000000 and preferring 0x10000000 prints as 0x10001234.
    if (X86Module* m = x86_module_for(w)) {
      pellum_log_error("engine", "%s   +%02x %08x -> %s + 0x%08x", prefix, 4 * read, w, m->name,
                       w - *m->base + m->preferred);
      ++named_words;
    } else if (guest_memory_try_read(w, &first, 4)) {
      if (X86Module* o = x86_module_for(first)) {
        pellum_log_error("engine", "%s   +%02x %08x -> an object whose first word is %s + 0x%08x, so it carries a "
                                   "vtable",
                         prefix, 4 * read, w, o->name, first - *o->base + o->preferred);
        ++named_words;
      }
    }
  }
  pellum_log_error("engine",
                   "%s %u of %u word(s) could be named; the rest are data, and they are printed above whether or not "
                   "they could be",
                   prefix, named_words, read);
}

}  // namespace tarn::native
