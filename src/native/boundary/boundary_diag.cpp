// Instruments at the guest/host crossings and the reports built from them.
#include "tarn/native/boundary_diag.h"

#include <strings.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "crossing_diag.hpp"
#include "native_internal.hpp"
#include "pellum/cvar.h"
#include "tarn/diagnostics.h"
#include "tarn/log.h"
#include "tarn/native/dispatch.h"
#include "tarn/native/engine.h"
#include "tarn/native/host_imports.h"
#include "tarn/native/modules.h"
#include "tarn/native/pe_image.h"
#include "tarn/native/probes.h"
#include "tarn/native/thunks.h"
#include "vexmill/x87_ops.h"

// The write watch and the register dump print this as the last dispatched body; it is 0 until a
// dispatch sets it, and name_body then resolves that 0 like any other address.
std::uint32_t g_sample_ep = 0;
// Null until a CPU has crossed the boundary, so x86_regs_dump and x86_missing_import test it
// before reading registers through it.
VexmCpu* g_cpu_current = nullptr;

namespace {

// Where the executable keeps its /GS cookie, from its preferred base.
constexpr std::uint32_t kGsCookieRva = 0x2F38F8;
// Every report uses up this budget, zeros and cookie stores included. The first eight writes are
// therefore reported whatever their value, and from the ninth on only zeros and cookie stores are.
constexpr std::uint64_t kWatchReportsUnfiltered = 8;
constexpr std::uint64_t kRingSize = 96;

// Kept apart from the value so that a filter on the value 0 differs from having no filter.
bool g_ww_filter = false;
std::uint32_t g_ww_filter_value = 0;
// Counts each watched write, reported or not, so gaps in the logged write numbers show how many
// were suppressed in between.
std::uint64_t g_ww_hits = 0;
std::uint64_t g_ww_reported = 0;

// One stored crossing. The name pointer is kept as given, not copied, so the text must stay valid
// for as long as the ring can be dumped.
struct Crossing {
  const char* name;
  std::uint32_t addr;
  std::uint32_t esp_in;
  std::uint32_t esp_out;
  // Identical crossings folded into this entry after the first; 0 means it was seen once.
  std::uint32_t repeats;
};
Crossing g_ring[kRingSize];
// Entries ever stored, not slots in use. The slot is this count modulo kRingSize, so entry 96
// lands in slot 0 and overwrites the oldest. Folded repeats do not advance it.
std::uint64_t g_ring_n = 0;

// One log line composed in pieces on the stack (the crash report runs the
// dumps from a signal handler); cut at the logger's own line limit.
class Text {
 public:
  // Returns itself so calls can be chained. The format attribute counts the implicit this as
  // argument 1, which makes the format argument 2.
  Text& add(const char* format, ...) __attribute__((format(printf, 2, 3))) {
    if (used_ >= sizeof text_ - 1) return *this;
    va_list args;
    va_start(args, format);
    // vsnprintf returns the length it wanted, not the length it wrote, so the sum has to be
    // clamped. With 4090 bytes used and 20 more wanted, used_ becomes 4095 rather than 4110, and
    // later calls return at the check above.
    int n = std::vsnprintf(text_ + used_, sizeof text_ - used_, format, args);
    va_end(args);
    if (n > 0) used_ = std::min(sizeof text_ - 1, used_ + static_cast<std::size_t>(n));
    return *this;
  }
  const char* c_str() const { return text_; }

 private:
  char text_[4096] = "";
  std::size_t used_ = 0;
};

// Reads the cookie afresh on each call, relative to where the module is loaded now. A result of 0
// also means that the module is absent or the word unreadable.
std::uint32_t gs_cookie() {
  std::uint32_t base = x86_module_base("Brum2.exe");
  std::uint32_t cookie = 0;
  if (base == 0 || !x86_peek32(base + kGsCookieRva, &cookie)) return 0;
  return cookie;
}

// addr's export name; else "in <module> +0x<offset>"; else "in ???".
void name_body(Text& t, std::uint32_t addr) {
  if (const char* name = x86_native_name_at(addr)) {
    t.add("%s", name);
  } else if (X86Module* m = x86_module_for(addr)) {
    // base points to the load address, so the offset is relative to where the module is mapped,
    // not to its preferred base.
    t.add("in %s +0x%x", m->name, addr - *m->base);
  } else {
    t.add("in ???");
  }
}

// Who a guest return address names: an export, a place inside a module, or
// nothing.
void name_caller(std::uint32_t r, const char* exported, const char* inside, const char* nowhere) {
  const char* module = nullptr;
  std::uint32_t va = r;
  x86_guest_addr_of(r, &module, &va);
  // The three formats receive different arguments: exported gets the address and a name, inside
  // gets the address, module and preferred-base address, nowhere gets the address alone. A
  // caller's strings must match that order and those types.
  if (const char* name = x86_native_name_at(r)) {
    tarn_log_error(exported, r, name);
  } else if (module) {
    tarn_log_error(inside, r, module, va);
  } else {
    tarn_log_error(nowhere, r);
  }
}

// A call leaves its return address at ESP, so callers may treat this word as one only while the
// guest stack is as the call left it. An unreadable ESP gives 0.
std::uint32_t word_at_esp(const VexmCpu* cpu) {
  std::uint32_t r = 0;
  x86_peek32(cpu->gpr[VEXM_ESP], &r);
  return r;
}

// --- guest-memory peeks ---

struct PeekSpec {
  // The item's address holds a pointer, and the data is read from where that points.
  bool deref = false;
  bool string = false;
  unsigned width = 4;  // values
  unsigned count = 1;  // values, or the string limit
};

// Empty text selects the fallback; otherwise the whole text must be a decimal number from 1 to
// 256. "16" passes, while "16x", "0" and "257" fail and leave *out untouched.
bool parse_count(const char* s, unsigned fallback, unsigned* out) {
  if (!*s) {
    *out = fallback;
    return true;
  }
  char* end = nullptr;
  unsigned long n = std::strtoul(s, &end, 10);
  if (*end || n == 0 || n > 256) return false;
  *out = static_cast<unsigned>(n);
  return true;
}

// Examples: "2" is one 16-bit value, "d8" eight dwords, "s" a string of up to 48 characters, "s20"
// one of up to 20. A leading "*" follows a pointer first, so "*s" reads the string it points to,
// "*d4" reads four dwords there, and "*" alone acts as "*s".
bool parse_peek_spec(const std::string& text, PeekSpec* p) {
  const char* s = text.c_str();
  p->deref = *s == '*';
  if (p->deref) ++s;
  if (*s == 'd') return parse_count(s + 1, 1, &p->count);
  // Compares the whole text, so "12" is rejected instead of being read as width 1.
  bool width = !p->deref && (std::strcmp(s, "1") == 0 || std::strcmp(s, "2") == 0 || std::strcmp(s, "4") == 0);
  if (width) {
    p->width = static_cast<unsigned>(*s - '0');
    return true;
  }
  if (*s != 's' && !p->deref) return false;
  p->string = true;
  if (*s != 's') {
    p->count = 48;
    return true;
  }
  if (!parse_count(s + 1, 48, &p->count)) return false;
  // parse_count admits 256, but strings stop at 128, so "s200" reads at most 128 characters.
  if (p->count > 128) p->count = 128;
  return true;
}

// Matches with or without the extension, ignoring case: "BRUM2.EXE" and "brum2" both find
// "Brum2.exe". The stem lengths must be equal, so the prefix "Bru" does not match. The first match
// in list order wins.
X86Module* module_named_loosely(const std::string& name) {
  for (X86Module* m = x86_modules(); m; m = m->next) {
    if (strcasecmp(m->name, name.c_str()) == 0) return m;
    const char* dot = std::strrchr(m->name, '.');
    std::size_t stem = dot ? static_cast<std::size_t>(dot - m->name) : std::strlen(m->name);
    if (stem == name.size() && strncasecmp(m->name, name.c_str(), stem) == 0) return m;
  }
  return nullptr;
}

void peek_string(Text& t, std::uint32_t addr, unsigned limit) {
  std::string s;
  // Stays true only when the loop runs to the limit without meeting a NUL or an unmapped byte.
  bool truncated = true;
  for (unsigned i = 0; i < limit; ++i) {
    char c = 0;
    // Reading one byte at a time keeps the part of a string that lies before the end of mapped
    // memory; only an unreadable first byte makes the whole peek fail.
    if (!x86_peek(addr + i, &c, 1)) {
      if (i == 0) {
        t.add("UNREADABLE (not mapped)\n");
        return;
      }
      truncated = false;
      break;
    }
    if (c == 0) {
      if (i == 0) {
        t.add("\"\" (empty: first byte is NUL)\n");
        return;
      }
      truncated = false;
      break;
    }
    // Control and non-ASCII bytes become dots, so guest data cannot break up the log line.
    s.push_back(c >= 32 && c <= 126 ? c : '.');
  }
  t.add("\"%s\"%s\n", s.c_str(), truncated ? " (truncated)" : "");
}

void peek_values(Text& t, std::uint32_t addr, unsigned width, unsigned count) {
  for (unsigned i = 0; i < count; ++i) {
    const char* sep = i ? " " : "";
    // Cleared for each value because a read of 1 or 2 bytes fills only part of it, and all four
    // bytes are printed from.
    std::uint32_t v = 0;
    if (!x86_peek(addr + i * width, &v, width)) {
      t.add("%sUNREADABLE (not mapped)", sep);
      return;
    }
    if (width == 1) t.add("%s0x%02x", sep, v);
    if (width == 2) t.add("%s0x%04x", sep, v);
    if (width == 4) t.add("%s0x%08x", sep, v);
  }
}

// An item is a target with an optional ":spec", for example "Brum2.exe+0x10:d4"; without a spec it
// reads one dword. The output is collected in a single Text, so an item that fails halfway still
// logs the address it had reached.
void peek_item(const std::string& item) {
  std::size_t colon = item.rfind(':');
  std::string target = colon == std::string::npos ? item : item.substr(0, colon);
  std::string spec_text = colon == std::string::npos ? "4" : item.substr(colon + 1);
  Text t;
  std::uint32_t addr = 0;
  std::size_t plus = target.find('+');
  // A leading digit means an absolute address, so a module whose name starts with a digit cannot
  // be given in this form.
  bool by_module = !target.empty() && !(target[0] >= '0' && target[0] <= '9') && plus != std::string::npos;
  std::string module_text, offset_text;
  X86Module* module = nullptr;
  if (by_module) {
    module_text = target.substr(0, plus);
    offset_text = target.substr(plus + 1);
    module = module_named_loosely(module_text);
    if (!module) {
      tarn_log_error("[PEEK]   %s+%s: NO module of that name is registered -- nothing was read\n",
                     module_text.c_str(), offset_text.c_str());
      return;
    }
  }
  PeekSpec spec;
  if (!parse_peek_spec(spec_text, &spec)) {
    tarn_log_error("[PEEK]   %s: '%s' is not a size (1,2,4), a string (s/sN/*s) or a dword run (dN) -- NOT read\n",
                   target.c_str(), spec_text.c_str());
    return;
  }
  if (by_module) {
    // Base 0 lets the prefix choose the radix: "0x10" is 16, "16" is 16 and "010" is 8.
    addr = *module->base + static_cast<std::uint32_t>(std::strtoul(offset_text.c_str(), nullptr, 0));
    t.add("[PEEK]   %s+%s -> mapped 0x%08x: ", module_text.c_str(), offset_text.c_str(), addr);
  } else {
    addr = static_cast<std::uint32_t>(std::strtoul(target.c_str(), nullptr, 0));
    t.add("[PEEK]   0x%08x: ", addr);
  }
  if (spec.deref) {
    std::uint32_t pointer = 0;
    if (!x86_peek32(addr, &pointer)) {
      t.add("UNREADABLE (not mapped)\n");
      tarn_log_error("%s", t.c_str());
      return;
    }
    if (pointer == 0) {
      t.add("(NULL, so no string to read)\n");
      tarn_log_error("%s", t.c_str());
      return;
    }
    t.add("-> 0x%08x ", pointer);
    // From here on the readers work on the pointed-to address, which needs its own mapping check;
    // they make it themselves.
    addr = pointer;
  }
  if (spec.string) {
    peek_string(t, addr, spec.count);
  } else {
    peek_values(t, addr, spec.width, spec.count);
  }
  tarn_log_error("%s", t.c_str());
}

}  // namespace

namespace tarn::native::detail {

// found must take two strings and an unsigned long long, unknown a single unsigned long long. The
// first string is an addr2line command, so the logged image and offset can be run as they stand.
void log_host_caller(const char* found, const char* unknown, void* return_address) {
  tarn::diagnostics::HostCodeLocation where{};
  auto pc = reinterpret_cast<std::uintptr_t>(return_address);
  if (tarn::diagnostics::host_code_location(pc, &where)) {
    tarn_log_error(found, "addr2line -fCe", where.image, static_cast<unsigned long long>(where.offset));
  } else {
    tarn_log_error(unknown, static_cast<unsigned long long>(pc));
  }
}

// Folds a crossing into the newest entry when address and both ESP values match, so a tight loop
// does not push older history out. A thousand identical calls take one slot with repeats at 999.
// Only the newest entry is compared, so two alternating calls still fill a slot each time.
void ring_note(const char* name, std::uint32_t addr, std::uint32_t esp_in, std::uint32_t esp_out) {
  if (g_ring_n > 0) {
    Crossing& newest = g_ring[(g_ring_n - 1) % kRingSize];
    if (newest.addr == addr && newest.esp_in == esp_in && newest.esp_out == esp_out) {
      ++newest.repeats;
      return;
    }
  }
  g_ring[g_ring_n % kRingSize] = {name, addr, esp_in, esp_out, 0};
  ++g_ring_n;
}

void override_delta_note(std::uint32_t addr, std::uint32_t esp_in, std::uint32_t esp_out) {
  X86Module* m = x86_module_for(addr);
  // Inside a module the address is moved to the preferred base. With base 0x500000 and preferred
  // 0x400000, 0x501234 is noted as 0x401234. Outside any module it is passed on unchanged.
  x86_stackcheck_note("", m ? m->name : "?", m ? addr - *m->base + m->preferred : addr, esp_in, esp_out);
}

// The callee should have popped its arguments: with ESP 0x1000 before and 8 argument bytes, 0x1008
// is expected. This only logs and dumps, then returns to its caller.
void guest_call_contract_report(std::uint32_t entry, std::uint32_t esp_before, std::uint32_t esp_after,
                                std::uint32_t arg_bytes, void* caller) {
  const char* name = x86_native_name_at(entry);
  tarn_log_error("x86_guest_call: 0x%08x (%s) violated its stack contract: ESP %08x -> %08x, expected %08x after "
                 "popping %u argument byte(s).\n",
                 entry, name ? name : "?", esp_before, esp_after, esp_before + arg_bytes, arg_bytes);
  log_host_caller("  host caller: %s %s 0x%llx\n", "  host caller could not be resolved (return address 0x%llx).\n",
                  caller);
  x86_diag_dump();
}

}  // namespace tarn::native::detail

// --- write watch ---

namespace {

// The host's stores (guest_memory.h) report through these.
[[maybe_unused]] const bool g_guest_hooked = (g_guest_diag_hooks = {tarn_write_watch_fire, x86_diag_dump}, true);

}  // namespace

// With a filter, only the exact value is reported, without a limit. Without one, the budget
// applies, and zeros and cookie stores pass even after it is spent.
void tarn_write_watch_fire(std::uint32_t addr, std::uint32_t value) {
  ++g_ww_hits;
  std::uint32_t cookie = gs_cookie();
  if (g_ww_filter) {
    if (value != g_ww_filter_value) return;
  } else if (value != 0 && g_ww_reported >= kWatchReportsUnfiltered && value != cookie) {
    return;
  }
  ++g_ww_reported;
  Text body;
  name_body(body, g_sample_ep);
  // Zero is tested first because gs_cookie returns 0 when it finds no cookie, and a zero write
  // must not be labelled a cookie store.
  const char* mark = value == 0 ? "   <-- ZERO" : value == cookie ? "   <-- /GS cookie stored" : "";
  tarn_log_error("[WWATCH] write #%lu to 0x%08x = 0x%08x (process cookie 0x%08x); last dispatched body 0x%08x %s%s\n",
                 static_cast<unsigned long>(g_ww_hits), addr, value, cookie, g_sample_ep, body.c_str(), mark);
}

// Accepts "address" or "address:value". A null or empty spec changes nothing.
void x86_write_watch_arm(const char* spec) {
  if (!spec || !*spec) return;
  auto addr = static_cast<std::uint32_t>(std::strtoul(spec, nullptr, 0));
  const char* colon = std::strchr(spec, ':');
  // Text that is not a number also parses to 0, so this catches both cases before the filter or
  // the watched address is changed.
  if (addr == 0) {
    tarn_log_error("write_watch=%s parsed to address 0; the watch is NOT armed and nothing will be reported.\n", spec);
    return;
  }
  g_ww_filter = colon != nullptr;
  g_ww_filter_value = colon ? static_cast<std::uint32_t>(std::strtoul(colon + 1, nullptr, 0)) : 0;
  // Set after the filter, so the new address starts being watched with its filter already in
  // place.
  tarn_write_watch_addr = addr;
  if (g_ww_filter) {
    tarn_log_error("write_watch=0x%08x:0x%08x: every guest write of that value to that address is reported, all of "
                   "them.\n",
                   addr, g_ww_filter_value);
  } else {
    tarn_log_error("write_watch=0x%08x: the first %d guest write(s) to this address are reported, plus every /GS "
                   "cookie store and every write of ZERO.\n",
                   addr, static_cast<int>(kWatchReportsUnfiltered));
  }
}

std::uint64_t x86_write_watch_hits() { return g_ww_hits; }

// --- crossing ring ---

std::uint64_t x86_crossings() { return g_ring_n; }

const char* x86_crossings_what() {
  return "host-boundary crossings only: a guest-to-guest call inside a compiled block crosses nothing and is invisible "
         "here";
}

void x86_ring_dump() {
  if (g_ring_n == 0) {
    tarn_log_error("[TRACE] the boundary ring is EMPTY: nothing crossed between guest and host before this point.\n");
    return;
  }
  std::uint64_t shown = g_ring_n < kRingSize ? g_ring_n : kRingSize;
  tarn_log_error("[TRACE] last %lu of %lu crossings (esp in -> out; a delta that is not 4+4N for a stdcall import is "
                 "the bug):\n",
                 static_cast<unsigned long>(shown), static_cast<unsigned long>(g_ring_n));
  // Runs from oldest to newest. With 100 entries stored, k goes from 4 to 99, visiting slots 4 to
  // 95 and then 0 to 3.
  for (std::uint64_t k = g_ring_n - shown; k < g_ring_n; ++k) {
    const Crossing& c = g_ring[k % kRingSize];
    Text t;
    // The unsigned difference is cast to signed so that a falling ESP prints as negative. A
    // stdcall import with two arguments shows +12: 4 for the return address and 8 for the
    // arguments.
    t.add("[TRACE]   %-22s esp %08x -> %08x  (%+d)  ", c.name ? c.name : "?", c.esp_in, c.esp_out,
          static_cast<int>(c.esp_out - c.esp_in));
    const char* module = nullptr;
    std::uint32_t va = c.addr;
    x86_guest_addr_of(c.addr, &module, &va);
    const char* owner = nullptr;
    if (module) {
      const char* name = x86_native_name_at(c.addr);
      t.add("%s!0x%08x %s", module, va, name ? name : "(unnamed)");
    } else if (const char* name = x86_thunk_name(c.addr, &owner)) {
      t.add("0x%08x (the host import thunk for %s!%s -- not a caller)", c.addr, owner ? owner : "?", name);
    } else {
      t.add("0x%08x (no registered module)", c.addr);
    }
    if (c.repeats) t.add("  x%u identical", c.repeats + 1);
    tarn_log_error("%s", t.c_str());
  }
}

// --- peeks, registers, fatal reports ---

// The dump of every fatal path.
void x86_diag_dump() {
  // The register dump is not part of this sequence; x86_regs_dump has to be called separately.
  tarn::native::engine_where();
  x86_peek_report();
  x86_ring_dump();
}

void x86_peek_report() {
  std::string list = pellum_cvar_text("peek");
  if (list.empty()) return;
  // The list and each item are capped in length, so an item that crosses a cap is parsed in its
  // shortened form.
  if (list.size() > 2048) list.resize(2048);
  // The setting is echoed once per process, while the peeks themselves run on each call with the
  // cvar's current text.
  static bool announced = false;
  if (!announced) {
    announced = true;
    tarn_log_error("[PEEK] peek=%s\n", list.c_str());
  }
  std::size_t at = 0;
  // The position may equal the size after a trailing comma; substr then yields an empty item,
  // which is skipped like the one in "a,,b".
  while (at <= list.size()) {
    std::size_t comma = list.find(',', at);
    std::string item = list.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
    if (item.size() > 128) item.resize(128);
    if (!item.empty()) peek_item(item);
    if (comma == std::string::npos) break;
    at = comma + 1;
  }
}

void x86_regs_dump() {
  const VexmCpu* cpu = g_cpu_current;
  if (!cpu) {
    tarn_log_error("[REGS] no CPU has crossed the host boundary yet, so there is no register file to show.\n");
    return;
  }
  const std::uint32_t* r = cpu->gpr;
  tarn_log_error("[REGS] eax %08x  ecx %08x  edx %08x  ebx %08x\n[REGS] esp %08x  ebp %08x  esi %08x  edi %08x\n",
                 r[VEXM_EAX], r[VEXM_ECX], r[VEXM_EDX], r[VEXM_EBX], r[VEXM_ESP], r[VEXM_EBP], r[VEXM_ESI],
                 r[VEXM_EDI]);
  X86Module* m = x86_module_for(g_sample_ep);
  const char* name = x86_native_name_at(g_sample_ep);
  // Missing module or export names are passed as empty strings, so one format covers all four
  // combinations.
  tarn_log_error("[REGS] current dispatched body 0x%08x%s%s%s%s\n", g_sample_ep, m ? " in " : "", m ? m->name : "",
                 name ? ": " : "", name ? name : "");
  tarn_log_error("[REGS] (the register file of the last body to cross the boundary; guest-to-guest calls share it, "
                 "so these are live -- but a body that saved a register to its own C locals is not reflected here)\n");
}

// Does not return: it names the caller if it can, dumps and aborts. The caller is read from the
// guest ESP, so the stack must still hold the return address on top.
void x86_missing_import(const char* dll, const char* name) {
  tarn_log_error("x86_missing_import: %s!%s is not implemented natively.\n  This is the native import surface -- the "
                 "work that replaces an emulation layer.\n",
                 dll, name);
  if (g_cpu_current) {
    name_caller(word_at_esp(g_cpu_current), "  asked for by 0x%08x -- %s\n",
                "  asked for by 0x%08x, inside %s (guest 0x%08x) but not at a body this host can name\n",
                "  the word at the guest ESP is 0x%08x, which is in no module -- so the caller cannot be named and "
                "the STACK is suspect too\n");
  } else {
    tarn_log_error("  no guest CPU is current, so the caller cannot be named -- this was reached from host code, not "
                   "from a guest body\n");
  }
  x86_diag_dump();
  std::abort();
}

const char* x86_native_name_at(std::uint32_t addr) {
  X86Module* m = x86_module_for(addr);
  if (!m) return nullptr;
  std::uint32_t base = *m->base;
  const char* name = nullptr;
  // The lookup also answers for addresses in the middle of an export, hence the equality test
  // below: for an export at RVA 0x1000, base + 0x1000 gives its name and base + 0x1004 gives null.
  std::uint32_t rva = pe_export_containing(base, addr - base, &name);
  return name && rva == addr - base ? name : nullptr;
}

// Translates a mapped address to the one it has at the module's preferred base. Outside any
// module, *module becomes null and *va is addr itself.
void x86_guest_addr_of(std::uint32_t addr, const char** module, std::uint32_t* va) {
  X86Module* m = x86_module_for(addr);
  *module = m ? m->name : nullptr;
  *va = m ? addr - *m->base + m->preferred : addr;
}

namespace {

// Names the host code at return_address as the body at fault.
[[noreturn]] void x87_fault_at(const char* what, void* return_address) {
  tarn_log_error("x87_fault: %s\n  This is the MODELLED x87 stack, so it is a translation defect, not a guest bug: "
                 "some body pushed or popped a different number of times than the original.\n",
                 what);
  tarn::native::detail::log_host_caller("  the body that did it:  %s %s 0x%llx\n",
                   "  (no loaded image holds the return address 0x%llx, so it cannot be turned into an offset "
                   "here)\n",
                   return_address);
  x86_diag_dump();
  std::abort();
}

}  // namespace

// Returns only when st0 could be read; otherwise the process aborts, so callers need no check of
// their own.
long double x87_require_st0(const VexmCpu* cpu, const char* what) {
  long double value = 0;
  // The return address must be taken here, where it points into the calling body. Taken inside
  // x87_fault_at, it would point into this function.
  if (!vexm_x87_get(&cpu->x87, 0, &value)) x87_fault_at(what, __builtin_return_address(0));
  return value;
}

void x87_fault(const char* what) { x87_fault_at(what, __builtin_return_address(0)); }

namespace tarn::native {

void x86_report_where(std::uint32_t addr) {
  const char* module = nullptr;
  std::uint32_t va = addr;
  x86_guest_addr_of(addr, &module, &va);
  const char* dll = nullptr;
  // Checked before the module case, so an unbound import is reported by its own name even if its
  // address also falls inside a module.
  if (const char* import = x86_poison_name(addr, &dll)) {
    tarn_log_error("  that address is an UNBOUND IMPORT: %s!%s\n  it was reached as a call target, so something took "
                   "its address from the IAT\n",
                   dll, import);
  } else if (module) {
    tarn_log_error("  mapped 0x%08x is in %s (guest 0x%08x)\n", addr, module, va);
  } else {
    tarn_log_error("  address is in NO registered module -- either it is host memory or a module was never linked "
                   "in\n");
  }
}

// Logs and returns; ending the run is left to the caller. cpu must not be null, because its ESP is
// read to find the dispatching address.
void x86_report_missing_body(VexmCpu* cpu, std::uint32_t addr) {
  tarn_log_error("x86_dispatch: no executable guest body at 0x%08x\n", addr);
  x86_report_where(addr);
  name_caller(word_at_esp(cpu), "  dispatched from 0x%08x -- %s\n",
              "  dispatched from 0x%08x, inside %s (guest 0x%08x) but not at a body this host can name\n",
              "  the return address on the guest stack is 0x%08x, which is in no module either -- so the STACK is "
              "suspect, not just the target\n");
  x86_diag_dump();
  const char* module = nullptr;
  std::uint32_t va = addr;
  x86_guest_addr_of(addr, &module, &va);
  // The closing banner appears only for a target inside a module and gives its preferred-base
  // address, the one that matches the image on disk.
  if (module) {
    tarn_log_error("\n*** vexmill declined a mapped guest dispatch target.\n");
    tarn_log_error("    %-18s 0x%08x\n", module, va);
    tarn_log_error("*** dispatch cannot continue\n");
  }
}

}  // namespace tarn::native
