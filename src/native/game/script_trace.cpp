// The trace of the game's script layer: script launches by name,
// startConversation, lockControls, a spawner callback and the
// conversation's reset and start each run the game's own body and are
// counted; with TARN_SCRIPTS each is logged as it happens, and the
// end-of-run report lists every script name launched. A Plotwyn spawn
// logs the entity the game created for it.
#include <atomic>
#include <cstring>

#include "conversation_internal.hpp"
#include "guest_calls.hpp"
#include "report_state.hpp"
#include "tarn/config.h"
#include "tarn/gpu/gpu.h"
#include "tarn/log.h"
#include "tarn/native/conversation.h"
#include "tarn/native/dispatch.h"
#include "tarn/native/guest_memory.h"
#include "tarn/native/overrides.h"
#include "tarn/native/player_input.h"

namespace tarn::native {
namespace {

using namespace conversation;
using game_calls::word_at;

constexpr char kBrum2[] = "Brum2.exe";
constexpr std::uint32_t kLaunchVa = 0x004A1320, kStartConversationVa = 0x004A5660, kLockControlsVa = 0x0049F8C0;
constexpr std::uint32_t kSpawnerVa = 0x0048A7D0, kResetVa = 0x00455AF0, kConversationStartVa = 0x0045C950;
constexpr std::uint32_t kSpawnVa = 0x004A4420, kEntityVa = 0x004612E0;
constexpr std::uint32_t kEntityHandleAt = 28;
constexpr int kNames = 256;
constexpr std::uint32_t kIndexSlots = 512;  // open addressing over the names, half full at most
constexpr std::uint32_t kRecentSlots = 64;  // the entries of recently launched name addresses
constexpr std::size_t kNameBytes = 96;      // 95 characters and the NUL

// X(name): the trace's counters.
#define TARN_SCRIPT_TRACE_COUNTERS(X)                                                                          \
  X(launches) X(failures) X(overflows) X(start_conversations) X(start_conversation_changes) X(starts)          \
  X(started) X(resets) X(locks) X(spawns)

// A name's entry: name and first frame are written before the entry is
// published and never again.
struct Entry {
  char name[kNameBytes];
  std::uint32_t length;
  std::atomic<std::uint64_t> launches, failures;
  std::uint64_t first_frame;
};

// Written on the guest thread; the report reads it from the heartbeat's too.
struct Trace {
#define TARN_SCRIPT_TRACE_COUNTER(name) std::atomic<std::uint64_t> name{0};
  TARN_SCRIPT_TRACE_COUNTERS(TARN_SCRIPT_TRACE_COUNTER)
#undef TARN_SCRIPT_TRACE_COUNTER
  Entry names[kNames];
  std::atomic<int> name_count{0};  // entries below it are published
  std::int16_t index[kIndexSlots];  // entry + 1 by the name's hash, 0 free; guest thread only
  // The entry a name address had when last launched; guest thread only.
  struct Recent {
    std::uint32_t address;
    int entry;
  } recent[kRecentSlots];
  // The last name: its entry, or -1 and the text for a name past the table.
  std::atomic<int> last_entry{-1};
  PublishedText<kNameBytes> last_unlisted;
  std::atomic<std::uint32_t> last_caller{0};
  std::atomic<int> live{-1};  // -1 until the first use decides it
  std::uint32_t captured = 0;  // the entity of the spawn running now
};
Trace g;

unsigned long frame() { return static_cast<unsigned long>(gpu_frames_presented()); }

bool live() {
  int decided = g.live.load(std::memory_order_relaxed);
  if (decided < 0) {
    const char* v = tarn::config::config_override_get(tarn::config::TARN_SCRIPTS);
    decided = v && v[0] && v[0] != '0' ? 1 : 0;
    g.live.store(decided, std::memory_order_relaxed);
  }
  return decided != 0;
}

std::uint32_t arg(const VexmCpu* cpu, int i) { return guest_read32(cpu->gpr[VEXM_ESP] + 4 + 4 * i); }
std::uint32_t return_address(const VexmCpu* cpu) { return guest_read32(cpu->gpr[VEXM_ESP]); }

// A script or conversation name as the reports show it.
void name_of(std::uint32_t address, char (&out)[kNameBytes]) {
  if (!address) {
    std::strcpy(out, "(null)");
  } else if (game_calls::text_at(address, out, sizeof out) == 0) {
    std::strcpy(out, "(empty)");
  }
}

std::uint32_t hash_of(const char* name) {
  std::uint32_t h = 2166136261u;
  for (; *name; ++name) h = (h ^ static_cast<std::uint8_t>(*name)) * 16777619u;
  return h;
}

// The conversation's state around a call; flags 0xFF without a conversation.
struct ConversationState {
  std::uint32_t flags, line, seen[kSeenLineWords];
};
ConversationState conversation_state() {
  ConversationState s{0xFF, 0, {}};
  std::uint32_t c = word_at(brum2_address(kSingletonVa));
  std::uint8_t flags = 0;
  if (!c || !guest_memory_try_read(c + kFlagsAt, &flags, 1)) return s;
  s.flags = flags;
  s.line = word_at(c + kLineIdAt);
  guest_memory_try_read(c + kSeenLinesAt, s.seen, sizeof s.seen);
  return s;
}

// The entry of name, added when there is room; -1 once the table is full.
int entry_for(const char* name) {
  std::uint32_t slot = hash_of(name) % kIndexSlots;
  for (; g.index[slot]; slot = (slot + 1) % kIndexSlots) {
    int i = g.index[slot] - 1;
    if (std::strcmp(g.names[i].name, name) == 0) return i;
  }
  int n = g.name_count.load(std::memory_order_relaxed);
  if (n == kNames) return -1;
  Entry& e = g.names[n];
  e.length = static_cast<std::uint32_t>(std::strlen(name));
  std::memcpy(e.name, name, e.length + 1);
  e.launches.store(0, std::memory_order_relaxed);
  e.failures.store(0, std::memory_order_relaxed);
  e.first_frame = gpu_frames_presented();
  g.index[slot] = static_cast<std::int16_t>(n + 1);
  g.name_count.store(n + 1, std::memory_order_release);
  return n;
}

// The entry of the name at a recently launched address when the text there
// is still that entry's; -1 otherwise. A launch of a name the game keeps in
// one place then neither copies nor hashes it.
int recent_entry(std::uint32_t address) {
  const Trace::Recent& r = g.recent[(address >> 2) % kRecentSlots];
  if (!address || r.address != address) return -1;
  const Entry& e = g.names[r.entry];
  return guest_memory_is_readable(address, e.length + 1) &&
                 std::memcmp(guest_host_ptr(address), e.name, e.length + 1) == 0
             ? r.entry
             : -1;
}

// --- the wrappers ---

void launch(VexmCpu* cpu) {
  std::uint32_t address = arg(cpu, 0), caller = return_address(cpu);
  int entry = recent_entry(address);
  char name[kNameBytes];
  if (entry < 0) name_of(address, name);
  x86_guest_body(cpu, kBrum2, kLaunchVa);
  bool launched = (cpu->gpr[VEXM_EAX] & 0xFF) != 0;
  bump(g.launches);
  if (!launched) bump(g.failures);
  g.last_caller.store(caller, std::memory_order_relaxed);
  if (entry < 0) {
    entry = entry_for(name);
    if (entry >= 0 && address) g.recent[(address >> 2) % kRecentSlots] = {address, entry};
  }
  if (entry >= 0) {
    bump(g.names[entry].launches);
    if (!launched) bump(g.names[entry].failures);
  } else {
    bump(g.overflows);
    g.last_unlisted.set(name);
  }
  g.last_entry.store(entry, std::memory_order_release);
  if (live()) {
    tarn_log_error("SCRIPT: %-6s \"%s\" at frame %lu, caller 0x%08x\n", launched ? "launch" : "FAILED",
                   entry >= 0 ? g.names[entry].name : name, frame(), caller);
  }
}

void start_conversation(VexmCpu* cpu) {
  std::uint32_t before = conversation_state().flags;
  x86_guest_body(cpu, kBrum2, kStartConversationVa);
  std::uint32_t after = conversation_state().flags;
  bump(g.start_conversations);
  if (after != before) bump(g.start_conversation_changes);
  if (live()) {
    tarn_log_error("SCRIPT: startConversation at frame %lu -- conversation flags 0x%02x -> 0x%02x%s\n", frame(),
                   before, after,
                   after == before ? "  (NO CHANGE: the command ran and the conversation did not start)" : "");
  }
}

void lock_controls(VexmCpu* cpu) {
  std::uint64_t call = count_of(g.locks);
  if (live()) tarn_log_error("SCRIPT: lockControls at frame %lu (call #%lu)\n", frame(), static_cast<unsigned long>(call));
  x86_guest_body(cpu, kBrum2, kLockControlsVa);
}

void spawner_callback(VexmCpu* cpu) {
  if (live()) {
    tarn_log_error("SCRIPT: spawner callback 0048a7d0 caller 0x%08x, self 0x%08x, args 0x%08x/0x%08x at frame %lu\n",
                   return_address(cpu), cpu->gpr[VEXM_ECX], arg(cpu, 0), arg(cpu, 1), frame());
  }
  x86_guest_body(cpu, kBrum2, kSpawnerVa);
}

void conversation_reset(VexmCpu* cpu) {
  std::uint64_t call = count_of(g.resets);
  if (live()) {
    tarn_log_error("SCRIPT: conversation reset (vt+0x04) #%lu at frame %lu\n", static_cast<unsigned long>(call),
                   frame());
  }
  x86_guest_body(cpu, kBrum2, kResetVa);
}

void conversation_start(VexmCpu* cpu) {
  char name[kNameBytes];
  name_of(arg(cpu, 0), name);
  ConversationState before = conversation_state();
  x86_guest_body(cpu, kBrum2, kConversationStartVa);
  ConversationState after = conversation_state();
  bool started = (cpu->gpr[VEXM_EAX] & 0xFF) != 0;
  bump(g.starts);
  if (started) bump(g.started);
  if (!live()) return;
  tarn_log_error("SCRIPT: conversation start \"%s\" -> %s at frame %lu (flags 0x%02x -> 0x%02x, line 0x%08x -> "
                 "0x%08x)\n",
                 name, started ? "STARTED" : "REFUSED", frame(), before.flags, after.flags, before.line, after.line);
  const std::uint32_t *b = before.seen, *a = after.seen;
  tarn_log_error("        seen bitmap %08x %08x %08x %08x %08x -> %08x %08x %08x %08x %08x\n", b[0], b[1], b[2], b[3],
                 b[4], a[0], a[1], a[2], a[3], a[4]);
}

void spawn(VexmCpu* cpu) {
  g.captured = 0;
  x86_guest_body(cpu, kBrum2, kSpawnVa);
  std::uint64_t n = count_of(g.spawns);
  std::uint32_t entity = g.captured;
  tarn_log_info("spawn: Plotwyn spawn #%lu, entity 0x%08x handle %u\n", static_cast<unsigned long>(n), entity,
                entity ? word_at(entity + kEntityHandleAt) : 0);
}

void entity_creation(VexmCpu* cpu) {
  x86_guest_body(cpu, kBrum2, kEntityVa);
  if (cpu->gpr[VEXM_EAX]) g.captured = cpu->gpr[VEXM_EAX];
}

[[maybe_unused]] const int g_registered =
    x86_register_override(kBrum2, kLaunchVa, launch) +
    x86_register_override(kBrum2, kStartConversationVa, start_conversation) +
    x86_register_override(kBrum2, kLockControlsVa, lock_controls) +
    x86_register_override(kBrum2, kSpawnerVa, spawner_callback) +
    x86_register_override(kBrum2, kResetVa, conversation_reset) +
    x86_register_override(kBrum2, kConversationStartVa, conversation_start) +
    x86_register_override(kBrum2, kSpawnVa, spawn) + x86_register_override(kBrum2, kEntityVa, entity_creation);

}  // namespace

void script_trace_report() {
  unsigned long launches = get(g.launches);
  if (launches == 0) {
    tarn_log_info("  scripts: NO script was launched in this run.\n");
    tarn_log_info("           The override is compiled in and registered, so this is the game not asking, not the "
                  "trace not looking.\n");
    return;
  }
  int names = g.name_count.load(std::memory_order_acquire), last_entry = g.last_entry.load(std::memory_order_acquire);
  char last[kNameBytes];
  if (last_entry >= 0) {
    std::strcpy(last, g.names[last_entry].name);
  } else {
    g.last_unlisted.get(last);
  }
  tarn_log_info("  scripts: %lu launch(es) over %d distinct name(s), %lu of which failed to launch; last was \"%s\" "
                "from 0x%08x\n",
                launches, names, get(g.failures), last, g.last_caller.load(std::memory_order_relaxed));
  for (int i = 0; i < names; ++i) {
    const Entry& e = g.names[i];
    tarn_log_info("           %-52s %lu launch(es)%s, first at frame %lu\n", e.name, get(e.launches),
                  get(e.failures) ? " WITH FAILURES" : "", static_cast<unsigned long>(e.first_frame));
  }
  if (unsigned long past = get(g.overflows)) {
    tarn_log_info("           ... and %lu launch(es) of names past the %d-name table, NOT listed above\n", past,
                  kNames);
  }
  tarn_log_info("           startConversation: %lu call(s), %lu of which changed the conversation manager's flags\n",
                get(g.start_conversations), get(g.start_conversation_changes));
  unsigned long starts = get(g.starts), started = get(g.started);
  tarn_log_info("           conversation start: %lu request(s), %lu started, %lu refused; the seen-line bitmap was "
                "reset %lu time(s)\n",
                starts, started, starts - started, get(g.resets));
  tarn_log_info("           lockControls: %lu call(s) -- this is the CONTROL: the level locks controls at entry, so 0 "
                "here means the command addresses are wrong, not that the game never asked\n",
                get(g.locks));
  if (!live()) tarn_log_info("           set TARN_SCRIPTS=1 to see each launch as it happens\n");
}

void script_trace_reset_for_test() {
#define TARN_SCRIPT_TRACE_ZERO(name) g.name.store(0);
  TARN_SCRIPT_TRACE_COUNTERS(TARN_SCRIPT_TRACE_ZERO)
#undef TARN_SCRIPT_TRACE_ZERO
  g.name_count.store(0);
  std::memset(g.index, 0, sizeof g.index);
  std::memset(g.recent, 0, sizeof g.recent);
  g.last_entry.store(-1);
  g.last_unlisted.clear();
  g.last_caller.store(0);
  g.live.store(-1);
  g.captured = 0;
}

}  // namespace tarn::native
