// The engine's instruments, armed from runtime variables when it is created:
// the JIT symbol map, the cache switch, the block-entry histogram, the chain
// census and the entry watch; and the x87 mode of every guest CPU record.
#include "tarn/native/engine_reports.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdio>
#include <string>

#include "pellum/cvar.h"
#include "pellum/log.h"
#include "tarn/native/boundary_diag.h"
#include "tarn/native/engine.h"
#include "tarn/native/guest_memory.h"
#include "tarn/native/modules.h"
#include "vexmill/x87_ops.h"
#include "vexmill_internal/chain.h"

namespace {

// One map stream serves the whole process. The first engine configured with jit.map set opens it
// and later engines append to the same stream, so map_translation may be installed only once this
// is non-null.
FILE* g_map = nullptr;
// Latches the first failed write, so a full disk logs one error instead of one per translated
// block.
bool g_map_failed = false;
// Numbers the watch reports across all engines in the process, since the counter is not kept per
// engine.
std::uint64_t g_watch_seen = 0;
// The single counter block that armed CPU records point at. It has static storage, so the pointer
// handed out by x86_engine_x87_census_attach stays valid however long a record lives.
VexmX87Census g_census{};
// Negative means x87.census has not been read yet, 0 means off and positive means on. Readers must
// treat the negative state as off, which is why report_census_of tests for <= 0.
int g_armed = -1;
// Uses the same "negative means undecided" convention as g_armed, but caches the combined answer
// of the variable and the host's capability, not the variable alone.
int g_double = -1;

const char* named(std::uint32_t addr) {
  const char* name = x86_native_name_at(addr);
  return name ? name : "unnamed";
}

// Both callers have already ruled out zero and negative values. Where long is 64 bits, the cap
// turns 5000000000 into 4294967295, where a bare cast would wrap it to 705032704.
unsigned slots_of(long n) { return static_cast<unsigned>(std::min<long>(n, UINT_MAX)); }

// Writes one line per translation as hex start, hex size and symbol, the layout Linux perf reads
// from its map files. A 0x40-byte block at host 0x7f0010 for guest 0x401000 becomes "7f0010 40
// guest_00401000".
void map_translation(void*, std::uint32_t eip, const void* host_code, std::size_t bytes) {
  int n = std::fprintf(g_map, "%llx %zx guest_%08x\n", static_cast<unsigned long long>(
                           reinterpret_cast<std::uintptr_t>(host_code)), bytes, eip);
  // Later translations still try to write after a failure; only the message is suppressed. The
  // address logged is therefore that of the first entry known to be lost.
  if (n < 0 && !g_map_failed) {
    g_map_failed = true;
    pellum_log_error("engine", "jit.map: a write failed; the map is incomplete from guest 0x%08x on", eip);
  }
}

// Runs on entry to the watched block and only reads the CPU record. It does not limit itself: the
// number of reports is the count given to the engine when the watch was set.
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
  // Covers 64 words, which is 256 bytes upward from ESP, printed raw first and then with the words
  // that can be named.
  tarn::native::guest_inspect_stack(r[VEXM_ESP], 64, "jit.watch:  ");
  // Read again on every report, unlike jit.watch, which is read once per engine at configuration.
  // Zero or a negative value skips the extra dump.
  long peek = pellum_cvar_number("jit.peek", 0);
  if (peek > 0) {
    long n = pellum_cvar_number("jit.peekn", 16);
    // A count of zero or less falls back to 16 here, before the cast to unsigned could turn a
    // negative into a huge number. guest_inspect_words then caps large counts at 256.
    tarn::native::guest_inspect_words(static_cast<std::uint32_t>(peek), static_cast<std::uint32_t>(n > 0 ? n : 16),
                                      "jit.peek:  ");
  }
}

// Keeps a dump between 1 and 256 words: 0 becomes 1 and 1000 becomes 256. That bounds the log
// output and keeps every byte offset below 1024.
std::uint32_t clamp_words(std::uint32_t count) { return std::clamp<std::uint32_t>(count, 1, 256); }

}  // namespace

namespace tarn::native {

// Returns 1 when every requested instrument was armed, including when none was requested, and 0
// with the reason in err at the first one that could not be. Instruments armed before that point
// stay set on the engine.
int x86_engine_jit_diag_configure(VexmJitEngine* engine, char* err, unsigned errlen) {
  // errlen is unsigned but the length passed on is an int, so the cap stops a very large buffer
  // size from turning negative in the conversion.
  int len = static_cast<int>(std::min(errlen, 0x7FFFFFFFu));
  const char* map = pellum_cvar_text("jit.map");
  if (*map) {
    // Opening with "w" truncates, so a second engine must not reopen the file or it would erase
    // the entries the first one wrote.
    if (!g_map) {
      g_map = std::fopen(map, "w");
      if (!g_map) {
        std::snprintf(err, errlen, "jit.map=%s could not be opened for writing", map);
        return 0;
      }
      // Has to come before the first write to the stream. With line buffering each finished entry
      // leaves the process as it is written, so a crash still leaves a usable map of what was
      // translated before it.
      std::setvbuf(g_map, nullptr, _IOLBF, 0);
    }
    // Sits outside the open check because the callback belongs to the engine: each new engine
    // needs it even when the stream is already open.
    vexm_jit_engine_set_translate_watch(engine, map_translation, nullptr);
    pellum_log_info("engine", "jit.map=%s: every translation's host range is written there", map);
  }
  if (!pellum_cvar_flag("jit.cache", 1)) {
    vexm_jit_engine_set_cache(engine, 0);
    pellum_log_info("engine", "jit.cache=off: block cache disabled");
  }
  long profile = pellum_cvar_number("jit.profile", 0);
  // The value is both the switch and the table size: zero or less leaves the histogram off, and a
  // positive number is its slot count. jit.chain below works the same way.
  if (profile > 0) {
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
    // An explicit zero or negative jit.watchn means the default of 4 and not "no reports"; only
    // jit.watch itself turns the watch off.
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

// The variable is read on the first call and the answer is kept, so changing x87.census afterwards
// has no effect on records attached later.
void x86_engine_x87_census_attach(VexmCpu* cpu) {
  if (g_armed < 0) {
    g_armed = pellum_cvar_flag("x87.census", 0);
    if (g_armed) {
      pellum_log_info("engine", "x87.census=1: every x87 arithmetic operation is counted, beside how many of them an "
                                "encoding-level rule answers");
    }
  }
  // An unarmed census leaves the record's x87 state untouched, so whoever sets up the record
  // decides what its census pointer holds in that case.
  if (g_armed) vexm_x87_set_op_census(&cpu->x87, &g_census);
}

// Decides the arithmetic mode once per process and then applies that same answer to every record
// it is given, so guest CPUs attached here cannot disagree about precision.
void x86_engine_x87_precision_attach(VexmCpu* cpu) {
  if (g_double < 0) {
    int wanted = pellum_cvar_flag("x87.double", 1);
    int available = vexm_x87_double_arith_available();
    // Both conditions must hold. With x87.double=1 on a host that does not offer the binary64
    // path, the result is 0 and the log gives the third wording, because the variable had no say.
    g_double = wanted && available ? 1 : 0;
    const char* how = g_double  ? "binary64 (x87.double=1, and this host has no x87 unit)"
                      : available ? "extended (x87.double=0)"
                                  : "this host's own (x87.double does not apply here)";
    pellum_log_info("engine", "x87 arithmetic: %s", how);
  }
  // Called for 0 as well as 1, unlike the census attach, so the record's mode is always set
  // explicitly here.
  vexm_x87_set_double_arith(&cpu->x87, g_double);
}

// Reads guest memory only through guest_memory_try_read, so a bad address produces a log line
// instead of a fault. The count is clamped again here because callers may pass any value.
void guest_inspect_words(std::uint32_t addr, std::uint32_t count, const char* prefix) {
  count = clamp_words(count);
  std::uint32_t word = 0;
  // Probes the first word before printing a heading, so that an address with nothing behind it
  // gets one clear message and no empty table.
  if (!guest_memory_try_read(addr, &word, 4)) {
    pellum_log_error("engine", "%s 0x%08x is not readable guest memory, so there is nothing to show there", prefix,
                     addr);
    return;
  }
  pellum_log_error("engine", "%s %u word(s) at 0x%08x:", prefix, count, addr);
  bool unreadable = false;
  // Each row covers 8 words, or 32 bytes, which is why the printed offset is row * 32. A count of
  // 10 gives rows 0 and 1 and stops at row 2, since 16 is not below 10.
  for (std::uint32_t row = 0; row * 8 < count; ++row) {
    // Zero-filled because the format always prints eight columns. In a last row that count does
    // not fill, the columns beyond it show 00000000 and were never read.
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

// Prints the raw words first, then walks them again looking for ones that can be named: an address
// inside a module, or a pointer to memory whose first word is such an address.
void guest_inspect_stack(std::uint32_t esp, std::uint32_t count, const char* prefix) {
  // Clamped here as well as in guest_inspect_words, because the naming loop below uses count
  // itself and must cover the same range as the dump.
  count = clamp_words(count);
  guest_inspect_words(esp, count, prefix);
  std::uint32_t read = 0, named_words = 0;
  for (; read < count; ++read) {
    std::uint32_t w = 0, first = 0;
    // Stops at the first unreadable word, leaving read as the number of words really examined. The
    // summary uses that as its total, not the count requested.
    if (!guest_memory_try_read(esp + 4 * read, &w, 4)) break;
    // The module test has to come first: an address inside a module can usually be read as memory
    // too, and would otherwise be taken for a possible object pointer.
    if (X86Module* m = x86_module_for(w)) {
      // Rebases the address from where the module is loaded to its preferred base, so it can be
      // matched against a disassembly. With the base at 0x10000000 and preferred at 0x00400000,
      // 0x10001234 prints as 0x00401234.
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

namespace {

// Starts at 1, so the first call to x86_engine_report_live_if_requested prints without anyone
// asking. It is atomic because request and report both use exchange and may run on different
// threads.
std::atomic<int> g_live_requested{1};

using u64 = unsigned long long;

// Returns 0.0 for an empty whole, so callers need no guard against division by zero. Multiplying
// by 100.0 first makes the division floating point: 1 of 8 gives 12.5.
double pct(std::uint64_t part, std::uint64_t whole) { return whole ? 100.0 * part / whole : 0.0; }

VexmJitEngine* primary_of(const tarn::native::X86EngineJitPool* pool) {
  return pool ? tarn::native::x86_engine_jit_pool_primary(pool) : nullptr;
}

// A null pool yields all-zero statistics, which lets the live report run before any engine exists
// and take its "nothing yet" branches.
VexmJitEngineStats stats_of(const tarn::native::X86EngineJitPool* pool) {
  VexmJitEngineStats s{};
  if (pool) tarn::native::x86_engine_jit_pool_stats(pool, &s);
  return s;
}

void report_modules(const VexmJitEngineStats& s, VexmJitEngine* primary, const char* prefix) {
  if (s.translations == 0) {
    pellum_log_info("engine", "%sJIT modules: no block was translated, so this run says nothing about module sharing",
                    prefix);
  } else if (s.compactions == 0) {
    pellum_log_info("engine",
                    "%sJIT modules: none of the %llu translated block(s) were gathered, so this run holds one module "
                    "per block (%llu gathering(s) refused)",
                    prefix, u64(s.translations), u64(s.compaction_refusals));
  } else {
    // The gathered count is derived, not stored: 1000 translations with 40 still pending print as
    // 960 gathered.
    pellum_log_info("engine",
                    "%sJIT modules: %llu translated block(s) were gathered into %llu shared module(s), %llu "
                    "gathering(s) refused; %llu block(s) waiting for a batch and %llu engine(s) have stopped gathering "
                    "for good; %llu exit(s) call a block of their own module directly",
                    prefix, u64(s.translations - s.compaction_pending), u64(s.compactions),
                    u64(s.compaction_refusals), u64(s.compaction_pending), u64(s.compaction_stopped),
                    u64(s.direct_exits));
  }
  // The refusal count comes from the pool's statistics but the reason is asked of the primary
  // engine alone, so the line is left out when there is no primary or it has no text to give.
  const char* why = primary ? vexm_jit_engine_compaction_refusal_reason(primary) : nullptr;
  if (s.compaction_refusals && why && *why) pellum_log_info("engine", "%s  the last refused gathering: %s", prefix, why);
}

// One "(handled) of (total)" line of the totals, or its none-translated twin.
void report_inline(const char* what, std::uint64_t handled, std::uint64_t total, const char* verb,
                   const char* lowering) {
  // Zero translated is reported separately, because 0 of 0 would print as 0.0% and read as a
  // lowering that never worked.
  if (total == 0) {
    pellum_log_info("engine", "JIT %s: none translated, so this run says nothing about the %s", what, lowering);
    return;
  }
  // The last figure is the unsigned difference, so handled must not exceed total. For 30 of 40 the
  // line shows 75.0% and 10 calling out.
  pellum_log_info("engine", "JIT %s: %llu of %llu %s in the block (%.1f%%), %llu call out of the module", what,
                  u64(handled), u64(total), verb, pct(handled, total), u64(total - handled));
}

void report_census_of(const char* prefix) {
  if (g_armed <= 0) return;
  const VexmX87Census& c = g_census;
  // The four operation counts together form the denominator for the precision and rounding shares
  // below as well as for each operation's own share.
  std::uint64_t total = c.ops[0] + c.ops[1] + c.ops[2] + c.ops[3];
  if (total == 0) {
    pellum_log_info("engine",
                    "%sx87 census: armed, and no arithmetic operation reached it -- either this run performed none or "
                    "it never entered guest code that does",
                    prefix);
    return;
  }
  // Both label tables are indexed by the two-bit field values of the x87 control word, where
  // precision value 1 is reserved. Reordering the strings would mislabel the counts.
  static const char* const precision[] = {"24-bit (single)", "reserved", "53-bit (double)", "64-bit (extended)"};
  static const char* const rounding[] = {"nearest-even", "down", "up", "toward zero"};
  static const char* const ops[] = {"FADD", "FSUB", "FMUL", "FDIV"};
  for (int i = 0; i < 4; ++i) {
    // Control settings that were never used are left out, whereas the operation loop below prints
    // all four lines even when a count is zero.
    if (c.precision[i]) {
      pellum_log_info("engine", "%sx87 census: precision control %s on %llu operation(s) (%.1f%%)", prefix,
                      precision[i], u64(c.precision[i]), pct(c.precision[i], total));
    }
  }
  for (int i = 0; i < 4; ++i) {
    if (c.rounding[i]) {
      pellum_log_info("engine", "%sx87 census: rounding %s on %llu operation(s) (%.1f%%)", prefix, rounding[i],
                      u64(c.rounding[i]), pct(c.rounding[i], total));
    }
  }
  for (int i = 0; i < 4; ++i) {
    std::uint64_t n = c.ops[i];
    // Rule outcomes exist only when the host keeps registers in the ext80 encoding. The last
    // figure is what remains: with 100 operations, 70 taken, 10 refused for control and 5 for
    // special values, 15 are eligible and unanswered.
    if (c.ext80) {
      pellum_log_info("engine",
                      "%sx87 census: %s %llu (%.1f%% of %llu): a rule took %llu (%.1f%%); refused %llu for the control "
                      "word, %llu for a subnormal or special; %llu eligible and unanswered",
                      prefix, ops[i], u64(n), pct(n, total), u64(total), u64(c.rule_taken[i]),
                      pct(c.rule_taken[i], n), u64(c.refused_control[i]), u64(c.refused_special[i]),
                      u64(n - c.rule_taken[i] - c.refused_control[i] - c.refused_special[i]));
    } else {
      pellum_log_info("engine",
                      "%sx87 census: %s %llu (%.1f%% of %llu); this host's register file is not the ext80 encoding, "
                      "so what a rule would answer was not measured",
                      prefix, ops[i], u64(n), pct(n, total), u64(total));
    }
  }
}

// Joins the three causes as "name calls/pages pg", separated by commas. The loop bound must match
// the number of remap causes and the size of the calls and pages arrays.
std::string remap_causes() {
  GuestMemoryRemapCounts r = guest_memory_remap_counts();
  char text[128] = "";
  std::size_t used = 0;
  for (int i = 0; i < 3; ++i) {
    int n = std::snprintf(text + used, sizeof text - used, "%s%s %llu/%llu pg", i ? ", " : "",
                          guest_memory_remap_cause_name(static_cast<GuestMemoryRemapCause>(i)), u64(r.calls[i]),
                          u64(r.pages[i]));
    // snprintf returns the length it wanted, not what fitted, so reaching the buffer size means
    // this entry was cut. Stopping there keeps used inside the buffer, and the text is still
    // terminated.
    if (n < 0 || used + n >= sizeof text) break;
    used += n;
  }
  return text;
}

// Closing section shared by the live and the final report. Each of the three parts prints nothing
// when its instrument was not armed, so calling it unconditionally costs no log lines.
void report_tail(const tarn::native::X86EngineJitPool* pool, const char* prefix) {
  tarn::native::x86_engine_report_chain_census(pool, prefix);
  report_census_of(prefix);
  tarn::native::x86_engine_report_hot_blocks(pool, prefix);
}

}  // namespace

namespace tarn::native {

// Only raises the flag; the text appears at the next x86_engine_report_live_if_requested call. The
// return value is the earlier flag, so 1 means a report was already waiting and the two requests
// merge into one.
int x86_engine_report_request() { return g_live_requested.exchange(1); }

void x86_engine_report_live_if_requested(const X86EngineJitPool* pool, std::uint64_t host_bodies) {
  // Clears the flag before printing, so a request made while the report is being written is kept
  // for another one. Without a request the call costs a single atomic exchange.
  if (g_live_requested.exchange(0) == 0) return;
  VexmJitEngineStats s = stats_of(pool);
  VexmJitEngine* primary = primary_of(pool);
  // The conditions left after removing the inline ones and those without a recorded predecessor:
  // 100 total, 80 inline and 15 unrecorded leave 5.
  std::uint64_t underivable = s.cond_total - s.cond_inline - s.cond_unrecorded;
  pellum_log_info(
      "engine",
      "[HB] JIT: %llu blocks entered (%llu re-entered the block just left, %.1f%%; %llu by a chained exit, %.1f%%, "
      "over %llu link(s)), %llu translated (%llu instructions); %lu native hand-backs; %llu refusals of %llu "
      "translation attempts; %llu cache flushes, %llu bytes code; %llu of %llu condition(s) lowered inline (%llu "
      "unrecorded predecessor, %llu underivable kind); %llu exit(s), %llu with a known successor, %llu backward, %llu "
      "to the block's own entry; %llu of %llu x87 load(s) widened in the block; %llu of %llu SIMD instruction(s) "
      "emitted as host SIMD; %llu of %llu x87 store(s) narrowed in the block; product fallback unavailable",
      u64(s.entries), u64(s.reentries), pct(s.reentries, s.entries), u64(s.chained_transfers),
      pct(s.chained_transfers, s.entries), u64(s.chain_links), u64(s.translations), u64(s.instructions),
      static_cast<unsigned long>(host_bodies), u64(s.refusals), u64(s.refusals + s.translations), u64(s.flushes),
      u64(s.code_bytes), u64(s.cond_inline), u64(s.cond_total), u64(s.cond_unrecorded), u64(underivable),
      u64(s.exits), u64(s.exits_known), u64(s.exits_backward), u64(s.exits_self), u64(s.x87_loads_inline),
      u64(s.x87_loads), u64(s.simd_host), u64(s.simd_total), u64(s.x87_stores_inline), u64(s.x87_stores));
  // True when at least half of the entries re-enter the block just left, such as 4 of 7. The
  // entries > 0 test is needed because 0 * 2 >= 0 would otherwise announce a loop in an idle run.
  if (s.entries > 0 && s.reentries * 2 >= s.entries) {
    std::uint32_t last = primary ? vexm_jit_engine_last_block_entry(primary) : 0;
    pellum_log_info("engine",
                    "[HB] the primary engine's last block entry was 0x%08x (%s). With %.1f%% of entries re-entering "
                    "the block just left, that is where this run is looping; --set jit.watch=0x%08x reports its "
                    "register file.",
                    last, named(last), pct(s.reentries, s.entries), last);
  }
  report_modules(s, primary, "[HB] ");
  // The string returned by remap_causes is a temporary that lives until the end of this call, so
  // its c_str() may be used here but must not be stored.
  pellum_log_info("engine", "[HB] this port invalidated: %llu call(s) over %llu guest byte(s) dropped %llu block(s); "
                            "asked by %s",
                  u64(s.invalidations), u64(s.invalidated_bytes), u64(s.invalidated_blocks), remap_causes().c_str());
  // Whole KiB, rounded down, so anything under 1024 bytes shows as 0.
  std::uint64_t kib = s.code_bytes / 1024, cap_kib = s.code_capacity / 1024;
  if (s.evictions > 0) {
    pellum_log_info("engine",
                    "[HB] the engine evicted: %llu time(s) dropping %llu block(s) of %llu translated -- the code arena "
                    "is too small for the working set by exactly that much (holding %llu KiB of %llu KiB in %llu "
                    "chunk(s) across %llu block record(s), %llu whole-cache flush(es))",
                    u64(s.evictions), u64(s.evicted_blocks), u64(s.translations), u64(kib), u64(cap_kib),
                    u64(s.code_chunks), u64(s.block_records), u64(s.flushes));
    pellum_log_info("engine",
                    "[HB]   asked for by: %llu the byte budget, %llu the module slots, %llu the live-module ceiling "
                    "the engine has shown",
                    u64(s.evictions_for_bytes), u64(s.evictions_for_slots), u64(s.evictions_for_ceiling));
    pellum_log_info("engine",
                    "[HB]   the engine's refusals put %llu ceiling(s) in force, %llu of which did not survive the "
                    "back-off",
                    u64(s.ceilings_learned), u64(s.ceilings_retired));
  } else {
    pellum_log_info("engine",
                    "[HB] the engine evicted: %llu time(s), %llu block(s), of %llu translated; %llu KiB of %llu KiB "
                    "in %llu chunk(s), %llu block record(s), %llu whole-cache flush(es)",
                    u64(s.evictions), u64(s.evicted_blocks), u64(s.translations), u64(kib), u64(cap_kib),
                    u64(s.code_chunks), u64(s.block_records), u64(s.flushes));
  }
  // cache_lookups includes lookups refused before the cache was asked. Equal counts mean the cache
  // itself was never consulted, so there is no hit rate to give.
  if (s.cache_lookups == s.refused_lookups) {
    pellum_log_info("engine", "[HB] block cache: no lookups yet");
  } else {
    // Rates are taken over the lookups that were really asked: 1000 lookups with 200 refused leave
    // 800, and 600 hits among them print as 75.00%.
    std::uint64_t asked = s.cache_lookups - s.refused_lookups;
    pellum_log_info("engine",
                    "[HB] block cache: %llu of %llu lookup(s) hit (%.2f%%), %llu answered by the front cache (%.2f%%), "
                    "%llu more refused to ask first; intercept asked %llu time(s) for %llu block(s) entered, %llu "
                    "translation(s) guarded",
                    u64(s.cache_hits), u64(asked), pct(s.cache_hits, asked), u64(s.front_hits),
                    pct(s.front_hits, asked), u64(s.refused_lookups), u64(s.intercept_asks), u64(s.entries),
                    u64(s.guarded_translations));
  }
  report_tail(pool, "[HB] ");
}

// Prints nothing without a pool, while the live report carries on with zeros. It neither looks at
// nor clears the live request flag.
void x86_engine_report_jit_totals(const X86EngineJitPool* pool) {
  if (!pool) return;
  VexmJitEngineStats s = stats_of(pool);
  pellum_log_info("engine", "JIT: %llu block(s) entered (%llu translated, %llu instructions), %llu refusal(s), %llu "
                            "flush(es), %zu KiB code (%s)",
                  u64(s.entries), u64(s.translations), u64(s.instructions), u64(s.refusals), u64(s.flushes),
                  static_cast<std::size_t>(s.code_bytes / 1024), vexm_jit_engine_mechanism());
  if (s.cond_total) {
    // Every condition not lowered inline goes to the shared evaluator. Subtracting the unrecorded
    // ones from that leaves those whose kind has no derivation.
    std::uint64_t shared = s.cond_total - s.cond_inline;
    pellum_log_info("engine",
                    "JIT conditions: %llu of %llu lowered inline (%.1f%%), %llu call the shared evaluator (%llu of "
                    "those had no recorded predecessor, %llu had one no derivation covers)",
                    u64(s.cond_inline), u64(s.cond_total), pct(s.cond_inline, s.cond_total), u64(shared),
                    u64(s.cond_unrecorded), u64(shared - s.cond_unrecorded));
  } else {
    pellum_log_info("engine", "JIT conditions: none translated, so this run says nothing about condition lowering");
  }
  if (s.exits) {
    pellum_log_info("engine",
                    "JIT exits: %llu from %llu block(s) (%.2f each); %llu have a successor the translator already "
                    "knows (%.1f%%), of which %llu are backward -- a guest loop paying a dispatch per iteration "
                    "(%.1f%%) -- and %llu name the block's own entry (%.1f%%)",
                    u64(s.exits), u64(s.translations),
                    s.translations ? static_cast<double>(s.exits) / s.translations : 0.0, u64(s.exits_known),
                    pct(s.exits_known, s.exits), u64(s.exits_backward), pct(s.exits_backward, s.exits),
                    u64(s.exits_self), pct(s.exits_self, s.exits));
  } else {
    pellum_log_info("engine", "JIT exits: none counted, so this build's backend does not report where its blocks go");
  }
  pellum_log_info("engine",
                  "JIT leaves: %llu direct CALL(s) call a leaf; %llu indirect CALL(s) have a site (%llu more found the "
                  "pool spent), whose %llu target answer(s) named %llu leaf/leaves, %llu site(s) out of answers",
                  u64(s.leaf_calls_direct), u64(s.leaf_sites), u64(s.leaf_pool_spent), u64(s.leaf_answers),
                  u64(s.leaf_answers_named), u64(s.leaf_sites_exhausted));
  report_inline("x87 loads", s.x87_loads_inline, s.x87_loads, "widened", "inline widening");
  report_inline("x87 stores", s.x87_stores_inline, s.x87_stores, "narrowed", "inline narrowing");
  report_inline("x87 compares", s.x87_compares_inline, s.x87_compares, "ordered", "inline ordering");
  report_inline("SIMD", s.simd_host, s.simd_total, "emitted as host SIMD", "host-SIMD lowering");
  report_modules(s, primary_of(pool), "");
  report_tail(pool, "");
}

// Reads the census of the primary engine only, whereas the totals come from the pool's statistics,
// so the two sets of figures need not agree. A missing census means it was not armed and is passed
// over silently.
void x86_engine_report_chain_census(const X86EngineJitPool* pool, const char* prefix) {
  VexmJitEngine* primary = primary_of(pool);
  VexmJitChainCensus* c = primary ? vexm_jit_engine_chain_census(primary) : nullptr;
  if (!c) return;
  std::uint64_t entries = vexm_jit_chain_census_entries(c);
  if (entries == 0) {
    pellum_log_info("engine",
                    "%sJIT chaining: the census is armed and counted no block entry at all, so this run says nothing "
                    "about chaining",
                    prefix);
    return;
  }
  std::uint64_t chainable = vexm_jit_chain_census_chainable(c), unrecorded = vexm_jit_chain_census_unrecorded(c);
  pellum_log_info("engine",
                  "%sJIT chaining: %llu of %llu dispatch(es) went to an address the previous block already knew "
                  "(%.1f%%); %llu had no recorded predecessor (%.1f%%) -- a backend that emits no constant successors "
                  "reports every entry here; %u block(s) recorded, %llu key(s) dropped, %llu successor(s) past the "
                  "per-block cap",
                  prefix, u64(chainable), u64(entries), pct(chainable, entries), u64(unrecorded),
                  pct(unrecorded, entries), vexm_jit_chain_census_blocks(c), u64(vexm_jit_chain_census_dropped_keys(c)),
                  u64(vexm_jit_chain_census_overflowed(c)));
}

// Resolves the pool to its primary engine's profile and leaves every check to the function below,
// which accepts null for "no pool, no engine or no histogram".
void x86_engine_report_hot_blocks(const X86EngineJitPool* pool, const char* prefix) {
  VexmJitEngine* primary = primary_of(pool);
  x86_engine_report_hot_blocks_from(primary ? vexm_jit_engine_profile(primary) : nullptr, prefix);
}

void x86_engine_report_hot_blocks_from(const VexmJitProfile* profile, const char* prefix) {
  if (!profile) return;
  std::uint64_t total = vexm_jit_profile_total_hits(profile);
  std::uint32_t distinct = vexm_jit_profile_distinct(profile);
  if (total == 0 || distinct == 0) {
    pellum_log_info("engine",
                    "%sJIT hot blocks: the histogram is armed and has recorded no block entry at all, so nothing here "
                    "has executed translated code",
                    prefix);
    return;
  }
  VexmJitProfileEntry top[40];
  // Only the first rows entries of top are used afterwards, so a table with fewer than 40 blocks
  // never exposes uninitialised elements.
  unsigned rows = vexm_jit_profile_top(profile, top, 40);
  std::uint64_t dropped = vexm_jit_profile_dropped_keys(profile);
  // Asks whether at most half of the entries were dropped, written as a subtraction so that
  // nothing can overflow by doubling. With 100 entries, 50 dropped still counts as a ranking and
  // 51 does not.
  if (dropped <= total - dropped) {
    pellum_log_info("engine", "%sJIT hot blocks: %u distinct, %llu entries total, %llu key(s) dropped, top %u follows",
                    prefix, distinct, u64(total), u64(dropped), rows);
  } else {
    pellum_log_info("engine",
                    "%sJIT hot blocks: NOT A RANKING -- %llu of %llu entrie(s) were dropped because the %u-slot table "
                    "was full, so a block first entered after it filled is absent whatever it costs. Raise jit.profile "
                    "past the block count to rank this run. The %u block(s) the table did hold follow",
                    prefix, u64(dropped), u64(total), distinct, rows);
  }
  for (unsigned i = 0; i < rows; ++i) {
    // Shares are taken of all recorded entries, not of the rows shown, so the column need not add
    // up to 100%.
    pellum_log_info("engine", "%s%2u. 0x%08x %-40s %10llu %5.1f%%", prefix, i + 1, top[i].eip, named(top[i].eip),
                    u64(top[i].entries), pct(top[i].entries, total));
  }
}

// Gives other files access to the census text that the two JIT reports already include. It stays
// silent until x86_engine_x87_census_attach has run and found the census switched on.
void x86_engine_x87_census_report(const char* prefix) { report_census_of(prefix); }

}  // namespace tarn::native
