// The save trace: its ring of events, its counters and report, the run's
// trace with its marks, and the observing overrides on the game's save and
// load path, each of which records and then runs the game's own body.
#include "tarn/native/save_trace.h"

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tarn/config.h"
#include "tarn/log.h"
#include "tarn/native/autosave.h"
#include "tarn/native/dispatch.h"
#include "tarn/native/guest_memory.h"
#include "tarn/native/guest_paths.h"
#include "tarn/native/load_game_menu.h"
#include "tarn/native/modules.h"
#include "tarn/native/overrides.h"

namespace tarn::save {
namespace {

// Keeps a bounded history of what the game does while saving and loading. During static
// initialization register_trace clears g_trace and, unless the trace is off, installs the wrappers
// listed in kObservers. A wrapper reads guest registers, stack or memory, leaves an event through
// mark, mark_f or a typed helper, and passes control to the game's body; all of these end in
// record, which alone updates the counters and the ring. Reports walk the ring from its oldest
// event and are rendered twice, once to measure and once to write. This name table is indexed by
// SaveTracePoint.
constexpr const char* kPointNames[] = {
#define TARN_SAVE_TRACE_POINT_NAME(id, name) name,
    TARN_SAVE_TRACE_POINTS(TARN_SAVE_TRACE_POINT_NAME)
#undef TARN_SAVE_TRACE_POINT_NAME
};
// Points are used as indexes into the names after a check against kSaveTracePoints alone, so both
// must have the same length.
static_assert(sizeof kPointNames / sizeof kPointNames[0] == kSaveTracePoints);
constexpr const char* kAnswerNames[] = {"unknown", "no", "yes"};

const char* answer_name(std::uint32_t answer) { return answer < 3 ? kAnswerNames[answer] : "invalid"; }

struct Values {
  std::uint32_t mode, state, device, selection, buffer;
};

// TAB, CR and LF become blanks and other control bytes "?", so an event
// stays one line; 47 bytes are kept.
void put_label(SaveTraceEvent* e, const char* label, SaveTrace* trace) {
  std::size_t n = 0;
  for (const char* p = label ? label : ""; *p; ++p) {
    // Tested before a byte is stored, so a label of exactly 47 bytes reaches its NUL first and is
    // not flagged; the 48th byte sets the flag.
    if (n == kSaveTraceLabel - 1) {
      e->truncated = 1;
      ++trace->truncated_labels;
      break;
    }
    // Unsigned, so bytes from 0x80 up do not compare as negative and turn into "?"; they are kept
    // as they are.
    auto c = static_cast<unsigned char>(*p);
    e->label[n++] = c == '\t' || c == '\n' || c == '\r' ? ' ' : c < 0x20 || c == 0x7F ? '?' : *p;
  }
  e->label[n] = 0;
}

// Returns 0 when the event was stored, 1 when the trace is off, and 2 for a null trace or a point
// or answer out of range. Each call on a real trace counts as an attempt, whichever way it ends.
int record(SaveTrace* trace, SaveTracePoint point, SaveTraceAnswer answer, Values v, const char* label) {
  if (!trace) return 2;
  ++trace->attempts;
  auto p = static_cast<std::uint32_t>(point), a = static_cast<std::uint32_t>(answer);
  if (p >= kSaveTracePoints || a >= 3) {
    ++trace->refused_invalid;
    return 2;
  }
  SaveTracePointStats& stats = trace->points[p];
  // Counted before the enabled check, so the report can show a point's refusals as observed minus
  // recorded.
  ++stats.observed;
  if (!trace->enabled) {
    ++trace->refused_disabled;
    return 1;
  }
  std::uint64_t slot;
  // While there is room the event goes after the newest; once full it replaces the oldest, and
  // oldest moves on. In a ring of 4, the fifth event lands in slot 0, oldest becomes 1, and the
  // reading order is slots 1, 2, 3, 0.
  if (trace->count < kSaveTraceRing) {
    slot = (trace->oldest + trace->count++) % kSaveTraceRing;
  } else {
    slot = trace->oldest;
    trace->oldest = (trace->oldest + 1) % kSaveTraceRing;
    ++trace->overwritten;
  }
  SaveTraceEvent& e = trace->ring[slot];
  // The slot may hold an overwritten event, and put_label sets the truncated flag but never clears
  // it.
  e = {};
  // Starts at 1 and keeps counting past the ring's size, so the first sequence still present shows
  // how many older events were overwritten.
  e.sequence = ++trace->recorded;
  e.point = p;
  e.answer = a;
  e.mode = v.mode;
  e.state = v.state;
  e.device = v.device;
  e.selection = v.selection;
  e.buffer = v.buffer;
  put_label(&e, label, trace);
  ++stats.recorded;
  ++(answer == SaveTraceAnswer::yes ? stats.yes : answer == SaveTraceAnswer::no ? stats.no : stats.unknown);
  return 0;
}

// Appends with vsnprintf; a null buffer, or one that is full, only counts.
struct ReportWriter {
  char* out;
  std::size_t size;
  std::size_t length = 0;

  __attribute__((format(printf, 2, 3))) void write(const char* format, ...) {
    std::va_list args;
    va_start(args, format);
    // Once the text no longer fits, vsnprintf gets a null buffer of size 0 and still returns the
    // length it would need. length thus grows to the size of the full report, even past size.
    char* at = out && length < size ? out + length : nullptr;
    int n = std::vsnprintf(at, at ? size - length : 0, format, args);
    va_end(args);
    if (n > 0) length += static_cast<std::size_t>(n);
  }
};

using ul = unsigned long;

// Must give the same text for the same trace on each call, because save_trace_report sizes the
// buffer with one pass and fills it with another.
void render_report(const SaveTrace* t, ReportWriter* w) {
  w->write(
      "save-trace enabled=%d attempts=%lu recorded=%lu retained=%zu/%u overwritten=%lu refused-disabled=%lu "
      "refused-invalid=%lu truncated-labels=%lu\n",
      t->enabled ? 1 : 0, ul{t->attempts}, ul{t->recorded}, static_cast<std::size_t>(t->count), kSaveTraceRing,
      ul{t->overwritten}, ul{t->refused_disabled}, ul{t->refused_invalid}, ul{t->truncated_labels});
  for (unsigned p = 0; p < kSaveTracePoints; ++p) {
    const SaveTracePointStats& s = t->points[p];
    w->write("point %s observed=%lu/%lu refused=%lu yes=%lu no=%lu unknown=%lu\n", kPointNames[p], ul{s.recorded},
             ul{s.observed}, ul{s.observed - s.recorded}, ul{s.yes}, ul{s.no}, ul{s.unknown});
  }
  for (std::uint64_t i = 0; i < t->count; ++i) {
    const SaveTraceEvent& e = t->ring[(t->oldest + i) % kSaveTraceRing];
    w->write("event seq=%lu point=%s answer=%s mode=%u state=%u device=%u selection=%u buffer=0x%08x label=%s%s\n",
             ul{e.sequence}, kPointNames[e.point], answer_name(e.answer), e.mode, e.state, e.device, e.selection,
             e.buffer, e.label, e.truncated ? " [truncated]" : "");
  }
}

}  // namespace

void save_trace_init(SaveTrace* trace, bool enabled) {
  if (!trace) return;
  std::memset(trace, 0, sizeof *trace);
  trace->enabled = enabled ? 1 : 0;
}

// Events and counters are kept when the trace is switched; only save_trace_init clears them.
void save_trace_set_enabled(SaveTrace* trace, bool enabled) {
  if (trace) trace->enabled = enabled ? 1 : 0;
}

int save_trace_mark(SaveTrace* trace, SaveTracePoint point, SaveTraceAnswer answer, const char* label) {
  return record(trace, point, answer, {}, label);
}

int save_trace_load_manager(SaveTrace* trace, SaveTraceAnswer answer, std::uint32_t mode, std::uint32_t state,
                            std::uint32_t device, std::uint32_t selection, std::uint32_t buffer) {
  return record(trace, SaveTracePoint::load_004aed10, answer, {mode, state, device, selection, buffer}, nullptr);
}

// The event has no fields of its own for a change of mode: before is stored as mode and after as
// state, and the report prints them under those names.
int save_trace_mode_cycle(SaveTrace* trace, std::uint32_t before, std::uint32_t after) {
  return record(trace, SaveTracePoint::save_mode_cycle, SaveTraceAnswer::unknown, {before, after, 0, 0, 0}, nullptr);
}

const char* save_trace_point_name(SaveTracePoint point) {
  auto p = static_cast<std::uint32_t>(point);
  return p < kSaveTracePoints ? kPointNames[p] : nullptr;
}

// Returns a copy, all zero for a null trace or an unknown point.
SaveTracePointStats save_trace_point_stats(const SaveTrace* trace, SaveTracePoint point) {
  auto p = static_cast<std::uint32_t>(point);
  return trace && p < kSaveTracePoints ? trace->points[p] : SaveTracePointStats{};
}

std::size_t save_trace_event_count(const SaveTrace* trace) { return trace ? trace->count : 0; }

// Index 0 is the oldest event still held, wherever it lies in the ring, so an index refers to a
// later event once the full ring has advanced.
bool save_trace_event_at(const SaveTrace* trace, std::size_t i, SaveTraceEvent* out) {
  if (!trace || !out || i >= trace->count) return false;
  *out = trace->ring[(trace->oldest + i) % kSaveTraceRing];
  return true;
}

// Returns 0 when the whole report was written, 2 for a null trace and 3 when the buffer is absent
// or too small. needed includes the NUL, so a caller can ask with a null buffer first.
int save_trace_report(const SaveTrace* trace, char* out, std::size_t size, std::size_t* needed) {
  if (!trace) {
    if (out && size) out[0] = 0;
    if (needed) *needed = 0;
    return 2;
  }
  ReportWriter measure{nullptr, 0};
  render_report(trace, &measure);
  if (needed) *needed = measure.length + 1;
  // A text of 100 characters needs 101 bytes, so a length equal to size is already too long. The
  // buffer is then left empty instead of holding part of a report.
  if (!out || measure.length >= size) {
    if (out && size) out[0] = 0;
    return 3;
  }
  ReportWriter w{out, size};
  render_report(trace, &w);
  return 0;
}

// --- the run's trace ---------------------------------------------------------

namespace {

constexpr char kExe[] = "Brum2.exe";
constexpr std::uint32_t kPreferredBase = 0x00400000;
// Absolute guest addresses the game keeps its load flag and boot state at.
constexpr std::uint32_t kLoadFlag = 0x00A3BC40;
constexpr std::uint32_t kBootState = 0x0075CC98;
// Manager fields.
constexpr std::uint32_t kMode = 212, kState = 216, kDevice = 220, kSelection = 221, kBuffer = 224;
constexpr std::uint32_t kSaveReadyState = 27;

SaveTrace g_trace;

// On unless the setting is exactly "0"; an absent or empty value leaves the trace on.
bool read_enabled() {
  const char* v = tarn::config::config_override_get(tarn::config::TARN_SAVE_TRACE);
  return !(v && std::strcmp(v, "0") == 0);
}

// Has to stay above g_registered: variables of one file are initialized in the order they are
// defined, and register_trace reads this one.
const bool g_enabled = read_enabled();

// Unreadable fields read 0.
std::uint32_t read32(std::uint32_t address) {
  std::uint32_t v = 0;
  return address && guest_memory_try_read(address, &v, sizeof v) ? v : 0;
}
std::uint32_t read8(std::uint32_t address) {
  std::uint8_t v = 0;
  return address && guest_memory_try_read(address, &v, sizeof v) ? v : 0;
}
// Offsets count from ESP at the function's entry, where 0 is the return address and 4 the first
// stack argument. Call it before the body runs, since the body's return moves ESP.
std::uint32_t stack_arg(const VexmCpu* cpu, unsigned offset) { return read32(cpu->gpr[VEXM_ESP] + offset); }
std::uint32_t manager_mode(std::uint32_t manager) { return manager ? read32(manager + kMode) : 0; }

// A game return address at the preferred base, where the game is mapped now.
std::uint32_t rebased(std::uint32_t va) {
  // With the module mapped at 0x10000000, 0x004B174C becomes 0x100B174C. A base of 0 leaves the
  // address as it was.
  std::uint32_t base = x86_module_base(kExe);
  return base ? va - kPreferredBase + base : va;
}

int mark(SaveTracePoint point, SaveTraceAnswer answer, const char* label) {
  return save_trace_mark(&g_trace, point, answer, label);
}

__attribute__((format(printf, 3, 4))) void mark_f(SaveTracePoint point, SaveTraceAnswer answer, const char* format,
                                                  ...) {
  // Larger than a stored label on purpose: text past the limit still reaches put_label, which then
  // flags and counts it as truncated.
  char label[kSaveTraceLabel + 16];
  std::va_list args;
  va_start(args, format);
  std::vsnprintf(label, sizeof label, format, args);
  va_end(args);
  mark(point, answer, label);
}

SaveTraceAnswer yes_if(bool condition) { return condition ? SaveTraceAnswer::yes : SaveTraceAnswer::no; }

void body(VexmCpu* cpu, std::uint32_t va) { x86_guest_body(cpu, kExe, va); }

void menu_build(VexmCpu* cpu) {
  mark(SaveTracePoint::menu_build, SaveTraceAnswer::unknown, "CMenuMain::Build");
  body(cpu, 0x005C9970);
}

void lower_loader(VexmCpu* cpu) {
  char name[kSaveTraceLabel] = {};
  std::uint32_t text = stack_arg(cpu, 8);
  // Copies guest text a byte at a time until its NUL, the first unreadable byte or 47 characters.
  // name starts zeroed, so it is terminated however the loop ends, and a null pointer gives an
  // empty label.
  for (std::size_t i = 0; text && i + 1 < sizeof name && x86_peek(text + i, &name[i], 1) && name[i]; ++i) {
  }
  mark(SaveTracePoint::load_0055fcd0, SaveTraceAnswer::unknown, name);
  body(cpu, 0x0055FCD0);
}

void load_manager(VexmCpu* cpu) {
  std::uint32_t m = cpu->gpr[VEXM_ECX];
  // kDevice and kSelection are neighbouring bytes at 220 and 221; a 32-bit read at 220 would mix
  // the two. A null manager gives 0 for every field.
  auto field = [m](std::uint32_t offset, bool byte) {
    return m == 0 ? 0 : byte ? read8(m + offset) : read32(m + offset);
  };
  // The answer comes from the game's global load flag, not from the manager, and everything is
  // read before the body can change it.
  save_trace_load_manager(&g_trace, yes_if(read8(kLoadFlag) != 0), field(kMode, false), field(kState, false),
                          field(kDevice, true), field(kSelection, true), field(kBuffer, false));
  body(cpu, 0x004AED10);
}

void buffer_load(VexmCpu* cpu) {
  mark_f(SaveTracePoint::load_0046e2b0, SaveTraceAnswer::unknown, "buffer=0x%08x kind=%u", stack_arg(cpu, 4),
         stack_arg(cpu, 8));
  body(cpu, 0x0046E2B0);
}

void boot_state(VexmCpu* cpu) {
  mark_f(SaveTracePoint::load_0049f140, SaveTraceAnswer::unknown, "%s=0x%08x", "state", read32(kBootState));
  body(cpu, 0x0049F140);
}

// The body of a manager method between its mode before and after.
void mode_cycle_around(VexmCpu* cpu, std::uint32_t va) {
  // ECX is kept in a local because the body may overwrite the register, and the same manager has
  // to be read again afterwards.
  std::uint32_t manager = cpu->gpr[VEXM_ECX];
  std::uint32_t before = manager_mode(manager);
  body(cpu, va);
  save_trace_mode_cycle(&g_trace, before, manager_mode(manager));
}

// Leaves two events: the mode asked for, then the mode before and after the body, so a request
// that had no effect can be told from one that did.
void set_mode(VexmCpu* cpu) {
  mark_f(SaveTracePoint::save_004aeb80, SaveTraceAnswer::unknown, "%s=0x%08x", "requested-mode", stack_arg(cpu, 4));
  mode_cycle_around(cpu, 0x004AEB80);
}

void mode_step(VexmCpu* cpu) { mode_cycle_around(cpu, 0x004AE990); }

void save_state(VexmCpu* cpu) {
  std::uint32_t manager = cpu->gpr[VEXM_ECX];
  std::uint32_t state = manager ? read32(manager + kState) : 0;
  // Yes only when the state on entry is 27; a null manager reads as state 0 and so answers no.
  mark_f(SaveTracePoint::save_004b15b0, yes_if(state == kSaveReadyState), "%s=0x%08x", "state", state);
  body(cpu, 0x004B15B0);
}

// Records each call of a function that may have several callers, and answers yes only when the
// return address on the stack is the expected one at the game's current base.
void returning_to(VexmCpu* cpu, SaveTracePoint point, std::uint32_t expected_va, std::uint32_t va) {
  std::uint32_t ret = stack_arg(cpu, 0);
  mark_f(point, yes_if(ret == rebased(expected_va)), "%s=0x%08x", "return", ret);
  body(cpu, va);
}

void save_write(VexmCpu* cpu) { returning_to(cpu, SaveTracePoint::save_004b1746, 0x004B174C, 0x0046BAF0); }
void save_close(VexmCpu* cpu) { returning_to(cpu, SaveTracePoint::save_004b177a, 0x004B177D, 0x0055FE70); }

void lock_combat(VexmCpu* cpu) {
  mark(SaveTracePoint::lock_combat, SaveTraceAnswer::unknown, "lockCombat");
  body(cpu, 0x0049F860);
}

void extraction_entry(VexmCpu* cpu) {
  mark(SaveTracePoint::extraction_save_command, SaveTraceAnswer::unknown, "extractionPoint entry");
  body(cpu, 0x004A6B50);
}

void queued_command(VexmCpu* cpu) {
  // Calls from elsewhere run the body without leaving an event, unlike returning_to, which records
  // them as no.
  if (stack_arg(cpu, 0) == rebased(0x004A6D01)) {
    mark(SaveTracePoint::extraction_save_command, SaveTraceAnswer::yes, "queued saveloadProcess(4)");
  }
  body(cpu, 0x005604F0);
}

struct Observer {
  std::uint32_t va;
  X86HostBody fn;
};
// Each address must equal the one its wrapper hands to body, directly or through a helper;
// otherwise the call would run a different function of the game.
constexpr Observer kObservers[] = {
    {0x005C9970, menu_build}, {0x0055FCD0, lower_loader}, {0x004AED10, load_manager},   {0x0046E2B0, buffer_load},
    {0x0049F140, boot_state}, {0x004AEB80, set_mode},     {0x004AE990, mode_step},      {0x004B15B0, save_state},
    {0x0046BAF0, save_write}, {0x0055FE70, save_close},   {0x0049F860, lock_combat},    {0x004A6B50, extraction_entry},
    {0x005604F0, queued_command},
};

void asset_opened(const char* path, int ok) { save_trace_asset_open(path, ok != 0); }

// Off, the overrides are not registered at all and marks count as refused.
bool register_trace() {
  // The trace is prepared before the listener and the overrides, as either can record an event
  // once it is installed.
  save_trace_init(&g_trace, g_enabled);
  native::k32_set_open_listener(asset_opened);
  if (!g_enabled) return false;
  for (const Observer& o : kObservers) x86_register_override(kExe, o.va, o.fn);
  return true;
}

// Exists for its initializer, which performs the registration at startup; the value itself is not
// needed.
[[maybe_unused]] const bool g_registered = register_trace();

}  // namespace

bool save_trace_enabled() { return g_enabled; }

void save_trace_menu_open() { mark(SaveTracePoint::menu_open, SaveTraceAnswer::unknown, "CMenuMain::Show"); }

void save_trace_map_return(std::uint32_t object, bool ok) {
  mark_f(SaveTracePoint::map_00484ce0, yes_if(ok), "map=0x%08x", object);
}

// Matches one file however the path is spelled: leading "./" or ".\" pairs are skipped,
// backslashes count as slashes and case is ignored, so ".\UI\Menus\Main.engb" matches. The
// constant must stay in lower case, since only the path is lowered.
void save_trace_asset_open(const char* path, bool opened) {
  static constexpr char kMainMenuFile[] = "ui/menus/main.engb";
  if (!path) return;
  const char* p = path;
  while (p[0] == '.' && (p[1] == '/' || p[1] == '\\')) p += 2;
  std::size_t n = sizeof kMainMenuFile - 1;
  if (std::strlen(p) != n) return;
  for (std::size_t i = 0; i < n; ++i) {
    char c = p[i] == '\\' ? '/' : p[i];
    if (std::tolower(static_cast<unsigned char>(c)) != kMainMenuFile[i]) return;
  }
  // The label is the path as it was given, not the normalized form used for the comparison.
  mark(SaveTracePoint::main_engb_open, yes_if(opened), path);
}

std::size_t save_trace_runtime_report(char* buffer, std::size_t size) {
  std::size_t needed = 0;
  if (save_trace_report(&g_trace, buffer, size, &needed) != 0) return 0;
  // needed includes the NUL, so length is where it stands, and the autosave report starts there to
  // continue the same string.
  std::size_t length = needed - 1;
  std::size_t autosave = native::autosave_runtime_report(buffer + length, size - length);
  std::size_t load_menu = autosave ? native::load_game_menu_runtime_report(buffer + length + autosave,
                                                                           size - length - autosave)
                                   : 0;
  // The three parts are delivered together or not at all: a 0 from either later part empties the
  // buffer. It has room for that byte, since the first report fitted.
  if (load_menu == 0) {
    buffer[0] = 0;
    return 0;
  }
  return length + autosave + load_menu;
}

void save_trace_runtime_print() {
  // The first call has no buffer and only measures; its return value of 3 is expected and ignored.
  std::size_t needed = 0;
  save_trace_report(&g_trace, nullptr, 0, &needed);
  char* text = static_cast<char*>(std::malloc(needed));
  if (!text) {
    tarn_log_error("save-trace: report allocation of %zu bytes failed", needed);
    return;
  }
  if (save_trace_report(&g_trace, text, needed, nullptr) == 0) tarn_log_error("%s", text);
  std::free(text);
}

const SaveTrace* save_trace_runtime() { return &g_trace; }

}  // namespace tarn::save
