// The game's conversation functions ported natively: launching a line's
// scripts, walking a response record's scripts, the eligibility bitset, the
// next line, choosing a response, the per-frame update and the two flag
// predicates. Each makes the game's own calls with the game's arguments, in
// the game's order, and counts its decisions for the end-of-run report, so
// that a conversation that never starts, advances or shows can be told
// apart from one that does.
#include <atomic>
#include <cstring>

#include "conversation_internal.hpp"
#include "guest_calls.hpp"
#include "report_state.hpp"
#include "tarn/log.h"
#include "tarn/native/boundary_diag.h"
#include "tarn/native/conversation.h"
#include "tarn/native/dispatch.h"
#include "tarn/native/guest_memory.h"
#include "tarn/native/overrides.h"
#include "tarn/native/player_input.h"

namespace tarn::native {
namespace {

using namespace conversation;
using game_calls::slot_of;
using game_calls::word_at;
using tarn::guest::GuestCall;

// Replaces eight of the game's conversation functions with native ones that take their object from
// ECX and their arguments from the guest stack, and return through EAX and a popped stack. The
// per-frame update is the hub: it ends the conversation, applies a pending response, or presents
// the line and reads the player's input. Scripts pass through one launch function, which the
// response and next-line ports reach by its guest address. Each port adds to shared atomic
// counters, and the report turns these into a summary that may be read from another thread.
constexpr char kBrum2[] = "Brum2.exe";
constexpr std::uint32_t kPreferredBase = 0x00400000;

// The ported functions.
constexpr std::uint32_t kLaunchVa = 0x00455600, kResponseScriptsVa = 0x0045A100, kFlipVa = 0x004559E0;
constexpr std::uint32_t kNextLineVa = 0x0045B6D0, kChooseVa = 0x0045D5D0, kVisibleVa = 0x00458010;
constexpr std::uint32_t kSecondVa = 0x00458020, kUpdateVa = 0x0045D1A0;
// What they call.
constexpr std::uint32_t kCreateVa = 0x00458380, kScriptManagerVa = 0x004A1670, kListenerCheckVa = 0x004654D0;
constexpr std::uint32_t kApplyVa = 0x0045CDE0, kRefreshVa = 0x00458410, kTextClearVa = 0x005EF1A0;
constexpr std::uint32_t kFrameBeginVa = 0x00619BD0, kNameLookupVa = 0x00456440, kEndVa = 0x004585F0;
constexpr std::uint32_t kNoLineVa = 0x004556B0, kPortraitVa = 0x00455A80, kNameEntryVa = 0x004572D0;
constexpr std::uint32_t kPortraitShowVa = 0x0041D8E0, kInputObjectVa = 0x005D8920, kTimerVa = 0x0046DCE0;
// kAnchorFunctionVa, like kColourFunctionVa below, is a word that holds a function's address, so
// it is read first and the value is called.
constexpr std::uint32_t kControllerVa = 0x00551ED0, kIndicatorVa = 0x004583F0, kAnchorFunctionVa = 0x0067F9C4;
constexpr std::uint32_t kColourFunctionVa = 0x0067F9AC, kPackVa = 0x0040BE00, kDrawVa = 0x005EF270;
constexpr std::uint32_t kDrawStyleVa = 0x0068603C, kIntegerVa = 0x0067217C;

// Slots of the script manager, the input object, the timer, the controller
// and its channels.
constexpr std::uint32_t kSpeakerSlot = 5, kListenerSlot = 6, kRunSlot = 15, kAfterRunSlots[] = {7, 8};
constexpr std::uint32_t kFeedbackSlot = 58, kButtonSlot = 78, kNavigationSlot = 126, kTimerNowSlot = 88;
constexpr std::uint32_t kControllerGetSlot = 24, kControllerSetSlot = 26, kChannelSlot = 19, kChannelSetSlot = 11;

// kNameNotFound is the lookup result that makes the update end the conversation.
constexpr std::uint32_t kNameNotFound = 0x3FFFFFFF, kAcceptButton = 4, kAdvanceFeedback = 6;
constexpr std::uint32_t kSpeakerArgumentAt = 28, kLineSelectionAt = 132;
// The child pointers start at 140 and the count sits at 172, which leaves room for eight children.
constexpr std::uint32_t kConditionAt = 44, kChildrenAt = 140, kChildCountAt = 172;
constexpr std::uint32_t kScriptCommandAt = 36, kScriptFileAt = 20;
constexpr std::uint32_t kUpdateReserve = 32, kNavigationAt = 16;  // the update's stack block W, N = W + 16
constexpr std::uint32_t kPanelBox = 0x43C, kPanelClearedAt = 0x400, kEntryTableAt = 0x328, kEntryPortraitAt = 0x109;
constexpr std::uint32_t kOne = 0x3F800000;  // 1.0f
// Flag changes past the first 64 are counted without being printed, and callers past the eighth
// are counted together as lost.
constexpr unsigned kFlagLinesPrinted = 64, kAskers = 8;
constexpr char kNoX87[] = "conversation guest call returned no x87 value";

// X(name): the report's counters.
#define TARN_CONVERSATION_COUNTERS(X)                                                                             \
  X(launches_asked) X(launches_empty) X(launches_done) X(next_calls) X(next_found) X(next_childless)             \
  X(next_no_eligible) X(choose_calls) X(choose_applied) X(choose_refused) X(choose_out_of_range) X(records)     \
  X(update_calls) X(update_disabled) X(update_not_visible) X(update_applied) X(update_ended) X(update_no_line) \
  X(accept_evaluations) X(accept_down) X(accept_debounced) X(accept_advanced) X(polls) X(changes)              \
  X(changes_past_cap)

// One call site that polls the visible predicate, known by its return address. last_poll is the
// number of its latest poll, which shows whether it stopped asking before the end.
struct Asker {
  std::atomic<std::uint32_t> address;
  std::atomic<std::uint64_t> polls, last_poll;
};

// Written on the guest thread; the report reads it from the heartbeat's too.
struct Port {
// The list above is expanded here into atomics and again in the reset, so a counter added there is
// declared and cleared without further edits.
#define TARN_CONVERSATION_COUNTER(name) std::atomic<std::uint64_t> name{0};
  TARN_CONVERSATION_COUNTERS(TARN_CONVERSATION_COUNTER)
#undef TARN_CONVERSATION_COUNTER
  std::atomic<std::uint32_t> last_flags{0};
  // Tells a first poll from a real earlier value of 0, so that the first flags are noted even when
  // they are 0.
  std::atomic<bool> flags_seen{false};
  PublishedText<128> last_launched;
  Asker askers[kAskers];
  std::atomic<std::uint32_t> asker_count{0};  // entries below it are published
  std::atomic<std::uint64_t> askers_lost{0};
};
Port g;
// One flag covers all the fields, so only the first null pointer found is logged, whichever field
// it belongs to.
std::atomic<bool> g_null_reported{false};


// Brum2.exe's mapped base: the ports name nothing without it.
struct Game {
  std::uint32_t base;
  // The sum is unsigned, so it also holds for an image mapped below its preferred base.
  std::uint32_t at(std::uint32_t va) const { return base + va - kPreferredBase; }
};
Game game() {
  std::uint32_t base = brum2_address(kPreferredBase);
  if (!base) {
    tarn_log_fatal("conversation: Brum2.exe is not mapped, so no conversation address can be resolved. Refusing to "
                   "guess.\n");
  }
  return {base};
}

// This reader and the two below give 0 for an address that cannot be read, so a bad pointer looks
// like a cleared field.
std::uint8_t byte_at(std::uint32_t address) {
  std::uint8_t b = 0;
  guest_memory_try_read(address, &b, 1);
  return b;
}
std::int16_t i16_at(std::uint32_t address) {
  std::int16_t v = 0;
  guest_memory_try_read(address, &v, 2);
  return v;
}
float f32_at(std::uint32_t address) {
  float f = 0;
  guest_memory_try_read(address, &f, 4);
  return f;
}
void store16(std::uint32_t address, std::int16_t value) { guest_write_bytes(address, &value, 2); }
// Arguments lie above the return address, so this works only while ESP still has its value from
// entry, before leave.
std::uint32_t arg(const VexmCpu* cpu, int i) { return guest_read32(cpu->gpr[VEXM_ESP] + 4 + 4 * i); }
// Returns from a port: the return address and `arg_bytes` popped.
void leave(VexmCpu* cpu, std::uint32_t arg_bytes) { cpu->gpr[VEXM_ESP] += 4 + arg_bytes; }

void null_field(const char* field) {
  if (g_null_reported.exchange(true)) return;
  tarn_log_error("conversation: a record's %s pointer is NULL, not the empty string -- the parser never filled this "
                 "field. Treated as empty. Reported once.\n",
                 field);
}

// The conversation singleton, made by the game when there is none yet.
std::uint32_t singleton(const VexmCpu& cpu, const Game& game) {
  std::uint32_t conversation = word_at(game.at(kSingletonVa));
  if (conversation) return conversation;
  // The result of the call is ignored; the game stores the object in its global, which is read
  // again.
  GuestCall::cdecl_call(cpu, game.at(kCreateVa), {});
  return word_at(game.at(kSingletonVa));
}

// A name launched through the ported launch, when it is there.
void launch_named(const VexmCpu& cpu, const Game& game, std::uint32_t conversation, std::uint32_t name,
                  const char* field) {
  // A null name is reported and an empty one is skipped in silence; neither reaches the launch
  // function.
  if (!name) {
    null_field(field);
    return;
  }
  // The call goes through the guest address, so the override answers it and the launch is counted
  // like one made by the game.
  if (byte_at(name)) GuestCall::thiscall(cpu, game.at(kLaunchVa), conversation, {name, 1});
}

// --- the ports ---

// Launch a script (ECX = the conversation; name, second argument).
void launch_script(VexmCpu* cpu) {
  Game gm = game();
  std::uint32_t c = cpu->gpr[VEXM_ECX], name = arg(cpu, 0), second = arg(cpu, 1);
  bump(g.launches_asked);
  // The calls use a copy of the CPU, so moving its ESP for the empty text does not disturb the
  // stack that leave pops.
  VexmCpu call = *cpu;
  if (!name) {
    null_field("script name");
    bump(g.launches_empty);
    // An empty text of its own below the calls' arguments.
    call.gpr[VEXM_ESP] -= 4;
    // The four zero bytes sit at the lowered ESP, so the calls push their arguments beneath them
    // and the text survives until the manager has read it.
    name = call.gpr[VEXM_ESP];
    guest_write32(name, 0);
  } else if (!byte_at(name)) {
    // An empty name is counted and still handed to the script manager; only launch_named filters
    // such names out.
    bump(g.launches_empty);
  }
  // The manager is asked for again before each use instead of being kept, in step with the game's
  // own sequence of calls.
  auto manager = [&] { return GuestCall::cdecl_call(call, gm.at(kScriptManagerVa), {}); };
  std::uint32_t speaker_at = word_at(c + kSpeakerAt);
  std::uint32_t m = manager();
  GuestCall::thiscall(call, slot_of(m, kSpeakerSlot), m, {speaker_at ? word_at(speaker_at + kSpeakerArgumentAt) : 0});
  // The listener is passed on only if the check on its field succeeds. The field is read again
  // afterwards, since the check receives its address and may change it.
  std::uint32_t candidate = word_at(c + kListenerAt), listener = 0;
  if (candidate && (GuestCall::thiscall(call, gm.at(kListenerCheckVa), c + kListenerAt, {}) & 0xFF)) {
    listener = word_at(c + kListenerAt);
  }
  m = manager();
  GuestCall::thiscall(call, slot_of(m, kListenerSlot), m, {listener});
  m = manager();
  // Only the low byte carries the answer; the upper bits of EAX are masked off here and in the
  // other yes-or-no calls.
  std::uint32_t launched = GuestCall::thiscall(call, slot_of(m, kRunSlot), m, {name, second}) & 0xFF;
  if (launched) {
    bump(g.launches_done);
    char text[128];
    game_calls::text_at(name, text, sizeof text);
    g.last_launched.set(text);
  }
  // Both closing calls are made even when the script did not run.
  for (std::uint32_t after : kAfterRunSlots) {
    m = manager();
    GuestCall::thiscall(call, slot_of(m, after), m, {});
  }
  cpu->gpr[VEXM_EAX] = launched;
  leave(cpu, 8);
}

// A response record's scripts (ECX = the record).
void response_scripts(VexmCpu* cpu) {
  Game gm = game();
  std::uint32_t record = cpu->gpr[VEXM_ECX];
  bump(g.records);
  std::uint32_t c = singleton(*cpu, gm);
  // The command script goes before the file script, and a missing one does not stop the other.
  launch_named(*cpu, gm, c, word_at(record + kScriptCommandAt), "scriptCommand");
  launch_named(*cpu, gm, c, word_at(record + kScriptFileAt), "scriptFile");
  leave(cpu, 0);
}

// Complement a 6-bit bitset (ECX = the bitset): each bit above them is
// cleared by a store of its own, as the game does.
void flip_bitset(VexmCpu* cpu) {
  // Called only for its check that the image is mapped; the base itself is not needed.
  game();
  std::uint32_t bits = cpu->gpr[VEXM_ECX], value = ~word_at(bits);
  guest_write32(bits, value);
  // Starting from 0, the complement is 0xFFFFFFFF, and 26 further stores clear bits 6 to 31 and
  // leave 0x3F.
  for (std::uint32_t k = 6; k < 32; ++k) {
    value &= ~(1u << k);
    guest_write32(bits, value);
  }
  leave(cpu, 0);
}

// The first eligible child of a line record (ECX = the record); 0 for none.
void next_line(VexmCpu* cpu) {
  Game gm = game();
  std::uint32_t record = cpu->gpr[VEXM_ECX], count = word_at(record + kChildCountAt), child = 0;
  bump(g.next_calls);
  if (!count) {
    bump(g.next_childless);
  } else {
    std::uint32_t c = singleton(*cpu, gm), bits = c + kEligibleAt;
    // Zeroing and then flipping marks the first six children as eligible. The condition script
    // runs next, and the bits are read back after it, so its changes decide. Without a script the
    // first child wins.
    guest_write32(bits, 0);
    GuestCall::thiscall(*cpu, gm.at(kFlipVa), bits, {});
    launch_named(*cpu, gm, c, word_at(record + kConditionAt), "conditionScript");
    // The search takes the lowest set bit: with three children and bits 0x3E, child 0 is passed
    // over and child 1 is chosen. The test on 32 keeps the shift in range when the count is
    // larger.
    std::uint32_t eligible = word_at(bits), i = 0;
    while (i < count && !(i < 32 && ((eligible >> i) & 1))) ++i;
    if (i == count) {
      bump(g.next_no_eligible);
    } else {
      // The scripts that run belong to the parent record, not to the child found, and they run
      // before the child's pointer is read.
      GuestCall::thiscall(*cpu, gm.at(kResponseScriptsVa), record, {});
      bump(g.next_found);
      child = word_at(record + kChildrenAt + 4 * i);
    }
  }
  cpu->gpr[VEXM_EAX] = child;
  leave(cpu, 0);
}

// Choose the index-th available response (ECX = the conversation).
void choose_response(VexmCpu* cpu) {
  Game gm = game();
  std::uint32_t c = cpu->gpr[VEXM_ECX];
  // Read as signed, so that a negative index stays below the count and fails by matching no rank
  // instead of becoming a huge number.
  auto index = static_cast<std::int32_t>(arg(cpu, 0));
  auto count = static_cast<std::int32_t>(word_at(c + kResponseCountAt));
  bump(g.choose_calls);
  if (index >= count || count <= 0) {
    bump(g.choose_out_of_range);
  } else {
    // A negative index never meets its rank.
    std::int32_t rank = 0;
    for (std::int32_t k = 0; k < count && k < static_cast<std::int32_t>(kMaxResponses); ++k) {
      std::uint32_t id = word_at(c + kResponsesAt + 4 * static_cast<std::uint32_t>(k));
      // The index counts only available responses. With unavailable, A, B and index 1, the first
      // is skipped without using a rank, A has rank 0 and B has rank 1, so B is chosen.
      if (id == kUnavailable || rank++ != index) continue;
      // A nonzero answer here means that the response is not applied, and the search stops without
      // trying another.
      if (GuestCall::thiscall(*cpu, gm.at(kPresentResponseVa), c, {id}) & 0xFF) {
        bump(g.choose_refused);
        break;
      }
      std::uint32_t line = GuestCall::thiscall(*cpu, gm.at(kLineLookupVa), c, {word_at(c + kLineIdAt)});
      if (line) {
        // The line remembers the selection after the current one, going back to 0 at the end: with
        // three selectable, 1 gives 2 and 2 gives 0. It is stored before the response is applied,
        // while the line id still names this line.
        std::int32_t next = i16_at(c + kSelectedAt) + 1;
        guest_write32(line + kLineSelectionAt, next >= i16_at(c + kSelectableAt) ? 0 : static_cast<std::uint32_t>(next));
      }
      bump(g.choose_applied);
      GuestCall::thiscall(*cpu, gm.at(kApplyVa), c, {id});
      break;
    }
  }
  // The refresh runs on every path, including an index out of range and a refused response.
  GuestCall::thiscall(*cpu, gm.at(kRefreshVa), c, {});
  leave(cpu, 4);
}

void note_asker(std::uint32_t caller, std::uint64_t poll) {
  // Relaxed order is enough because the guest thread alone adds entries; the report is the other
  // reader.
  std::uint32_t n = g.asker_count.load(std::memory_order_relaxed);
  for (std::uint32_t i = 0; i < n; ++i) {
    Asker& a = g.askers[i];
    if (a.address.load(std::memory_order_relaxed) != caller) continue;
    bump(a.polls);
    a.last_poll.store(poll, std::memory_order_relaxed);
    return;
  }
  // A full table keeps its eight callers and only counts the polls of later ones.
  if (n == kAskers) {
    bump(g.askers_lost);
    return;
  }
  g.askers[n].address.store(caller, std::memory_order_relaxed);
  g.askers[n].polls.store(1, std::memory_order_relaxed);
  g.askers[n].last_poll.store(poll, std::memory_order_relaxed);
  // The count is raised last and with release order, so a reader that acquires it never sees an
  // entry half filled.
  g.asker_count.store(n + 1, std::memory_order_release);
}

// Whether the conversation shows (ECX = the conversation): bit 1 of its
// flags; every change of the flags is noted.
void visible_predicate(VexmCpu* cpu) {
  game();
  std::uint8_t flags = byte_at(cpu->gpr[VEXM_ECX] + kFlagsAt);
  std::uint64_t poll = count_of(g.polls);
  bool seen = g.flags_seen.load(std::memory_order_relaxed);
  auto last = static_cast<std::uint8_t>(g.last_flags.load(std::memory_order_relaxed));
  if (!seen || flags != last) {
    std::uint64_t change = count_of(g.changes);
    if (change <= kFlagLinesPrinted) {
      tarn_log_info("conversation: flags 0x%02x -> 0x%02x  [speaking=%d visible=%d ending=%d enabled=%d]  (poll "
                    "%lu)\n",
                    seen ? last : 0, flags, (flags & kSpeaking) ? 1 : 0, (flags & kVisible) ? 1 : 0,
                    (flags & kEnding) ? 1 : 0, (flags & kEnabled) ? 1 : 0, static_cast<unsigned long>(poll));
    } else {
      bump(g.changes_past_cap);
    }
    g.last_flags.store(flags, std::memory_order_relaxed);
    g.flags_seen.store(true, std::memory_order_relaxed);
  }
  // At entry the word at ESP is the return address, which identifies the caller. It has to be read
  // before leave pops it.
  note_asker(guest_read32(cpu->gpr[VEXM_ESP]), poll);
  cpu->gpr[VEXM_EAX] = (flags & kVisible) ? 1 : 0;
  leave(cpu, 0);
}

void second_predicate(VexmCpu* cpu) {
  game();
  cpu->gpr[VEXM_EAX] = (byte_at(cpu->gpr[VEXM_ECX] + kFlagsAt) & kSecond) ? 1 : 0;
  leave(cpu, 0);
}

// The per-frame update, steps 7 to 11 on the calls' CPU w (its ESP is the
// block W): present the line, the accept button, navigation among the
// responses, the selection indicator, the controller's channels.
void update_shown(const VexmCpu& w, const Game& gm, std::uint32_t c) {
  // The block lends its first words to the name lookup's result and its part from offset 16 to the
  // navigation query and later the colour.
  std::uint32_t block = w.gpr[VEXM_ESP], nav = block + kNavigationAt;
  // The line's time and its response count are cleared before the line's own method is called to
  // present it, so nothing carries over from the previous frame.
  guest_write32(c + kLineTimeAt, 0);
  guest_write32(c + kResponseCountAt, 0);
  std::uint32_t line = GuestCall::thiscall(w, gm.at(kLineLookupVa), c, {word_at(c + kLineIdAt)});
  if (!line) {
    bump(g.update_no_line);
    GuestCall::thiscall(w, gm.at(kNoLineVa), c, {0});
    return;
  }
  // The method returns a floating-point value, so it is called through the x87 form even though
  // the value is not used.
  GuestCall::thiscall_x87(w, slot_of(line, 0), line, {0xFFFFFFFF}, kNoX87);
  if (std::uint32_t portrait = GuestCall::thiscall(w, gm.at(kPortraitVa), c, {})) {
    GuestCall::thiscall(w, gm.at(kNameEntryVa), c + kNameTableAt, {block, word_at(c + kLineNameAt)});
    // The lookup leaves an index in the block's first word and a table's owner in the second.
    // Index 2 therefore reads the entry pointer at offset 0x330 of that owner.
    std::uint32_t entry = word_at(word_at(block + 4) + kEntryTableAt + 4 * word_at(block));
    if (byte_at(entry + kEntryPortraitAt)) GuestCall::thiscall(w, gm.at(kPortraitShowVa), portrait, {});
  }

  std::uint32_t input = GuestCall::cdecl_call(w, gm.at(kInputObjectVa), {});
  bump(g.accept_evaluations);
  if (GuestCall::thiscall(w, slot_of(input, kButtonSlot), input, {kAcceptButton}) & 0xFF) {
    bump(g.accept_down);
    std::uint32_t timer = GuestCall::cdecl_call(w, gm.at(kTimerVa), {});
    long double now = GuestCall::thiscall_x87(w, slot_of(timer, kTimerNowSlot), timer, {}, kNoX87);
    // The button counts only once the time has passed the stored limit; an equal time is still
    // inside the debounce.
    if (now > f32_at(c + kDebounceAt)) {
      bump(g.accept_advanced);
      GuestCall::thiscall(w, slot_of(input, kFeedbackSlot), input, {kAdvanceFeedback});
      std::uint32_t voice = word_at(c + kVoiceAt), none = word_at(gm.at(kNoVoiceVa));
      // Stopping is skipped when the handle already means silence. Otherwise the sound is stopped
      // first, then the low voice flag is cleared and the handle replaced, so the old voice is not
      // stopped twice.
      if (voice != none) {
        std::uint32_t sound = GuestCall::cdecl_call(w, gm.at(kSoundSystemVa), {});
        GuestCall::thiscall(w, slot_of(sound, kVoiceStopSlot), sound, {voice});
        auto flags = static_cast<std::uint8_t>(byte_at(c + kVoiceFlagsAt) & ~1u);
        guest_write_bytes(c + kVoiceFlagsAt, &flags, 1);
        guest_write32(c + kVoiceAt, none);
      }
      // The 16-bit selection is widened with its sign, so a negative value reaches the method as a
      // negative 32-bit number.
      GuestCall::thiscall(w, slot_of(c, kAdvanceSlot), c,
                          {static_cast<std::uint32_t>(static_cast<std::int32_t>(i16_at(c + kSelectedAt)))});
    } else {
      bump(g.accept_debounced);
    }
  }

  // Read after the accept step, because advancing may have changed the selection; the comparison
  // below must see only what navigation does.
  std::int16_t before = i16_at(c + kSelectedAt);
  std::uint32_t controller = GuestCall::cdecl_call(w, gm.at(kControllerVa), {});
  // The controller's setting is saved, replaced by 0xFFFFFFFF for the navigation query alone, and
  // then put back. Leaving out the restore would carry the wide setting into later input.
  std::uint32_t saved = GuestCall::thiscall(w, slot_of(controller, kControllerGetSlot), controller, {});
  GuestCall::thiscall(w, slot_of(controller, kControllerSetSlot), controller, {0xFFFFFFFF});
  // The first two bytes are zeroed and only the low two bits of the third are cleared; its other
  // bits are written back as they were.
  std::uint8_t cleared[3] = {0, 0, static_cast<std::uint8_t>(byte_at(nav + 2) & ~3u)};
  guest_write_bytes(nav, cleared, 3);
  GuestCall::thiscall(w, slot_of(input, kNavigationSlot), input, {nav, 0});
  GuestCall::thiscall(w, slot_of(controller, kControllerSetSlot), controller, {saved});
  auto direction = static_cast<std::int8_t>(byte_at(nav + 1));
  if (direction != 0) {
    // The selection wraps while the step stops at its ends, 0 and 2. With three selectable, moving
    // back from 0 gives 2 and moving on from 2 gives 0.
    std::int16_t count = i16_at(c + kSelectableAt), step = i16_at(c + kStepAt), selected = before;
    if (direction < 0) {
      step = static_cast<std::int16_t>(step - 1 > 0 ? step - 1 : 0);
      selected = static_cast<std::int16_t>(selected - 1 < 0 ? count - 1 : selected - 1);
    } else {
      selected = static_cast<std::int16_t>(selected + 1 >= count ? 0 : selected + 1);
      step = static_cast<std::int16_t>(step + 1 < 2 ? step + 1 : 2);
    }
    store16(c + kSelectedAt, selected);
    store16(c + kStepAt, step);
    GuestCall::thiscall(w, gm.at(kRefreshVa), c, {});
    // With a single response the wrap returns to the same one, so no feedback is given although
    // the refresh has run.
    if (selected != before) GuestCall::thiscall(w, slot_of(input, kFeedbackSlot), input, {0});
  }

  // The flags are read again because the calls above may have hidden the conversation during this
  // frame.
  if (byte_at(c + kFlagsAt) & kVisible) {
    std::uint32_t shown = GuestCall::cdecl_call(w, gm.at(kIndicatorVa), {});
    std::uint32_t anchor = word_at(gm.at(kAnchorFunctionVa));
    // The anchor function returns the address of a float, so each result is read through f32_at
    // instead of being used as a number.
    float high = f32_at(GuestCall::thiscall(w, anchor, shown + kAnchorAt, {2}));
    float low = f32_at(GuestCall::thiscall(w, anchor, shown + kAnchorAt, {0}));
    // The navigation block is finished with by now and serves as the object the colour function
    // works on.
    std::uint32_t colour = GuestCall::thiscall(w, word_at(gm.at(kColourFunctionVa)), nav, {kOne, kOne, kOne, kOne});
    std::uint32_t packed = GuestCall::cdecl_call(w, gm.at(kPackVa), {colour});
    // The indicator is offset from its anchors: a low value of 100 and a high value of 200 give x
    // = 64 and y = 216. The conversion is the game's own function, so rounding follows it.
    std::int32_t x = GuestCall::to_integer(w, gm.at(kIntegerVa), static_cast<long double>(low) - 36.0L);
    std::int32_t y = GuestCall::to_integer(w, gm.at(kIntegerVa), static_cast<long double>(high) + 16.0L);
    GuestCall::cdecl_call(w, gm.at(kDrawVa),
                          {word_at(shown + kPanelsAt) + kPanelBox, static_cast<std::uint32_t>(x),
                           static_cast<std::uint32_t>(y), 32, 32, kOne, 10, packed, gm.at(kDrawStyleVa)});
  }
  // The channel is fetched anew for each of the four settings, always with argument 0; only the
  // index passed to it changes.
  for (std::uint32_t i = 0; i < 4; ++i) {
    std::uint32_t channel = GuestCall::thiscall(w, slot_of(controller, kChannelSlot), controller, {0});
    GuestCall::thiscall(w, slot_of(channel, kChannelSetSlot), channel, {i, 0});
  }
}

// The per-frame update (ECX = the conversation; one argument, not read).
void update(VexmCpu* cpu) {
  Game gm = game();
  std::uint32_t c = cpu->gpr[VEXM_ECX];
  bump(g.update_calls);
  // When disabled, nothing is touched, not even the panels, but the argument must still be popped.
  if (!(byte_at(c + kFlagsAt) & kEnabled)) {
    bump(g.update_disabled);
    return leave(cpu, 4);
  }
  // Both panels are cleared before visibility is asked, so a hidden conversation leaves no old
  // text on them.
  for (std::uint32_t p = 0; p < 2; ++p) {
    std::uint32_t panel = word_at(c + kPanelsAt + 4 * p);
    guest_write32(panel + kPanelClearedAt, 0);
    guest_write32(panel + kPanelClearedAt + 4, 0);
    GuestCall::thiscall(*cpu, gm.at(kTextClearVa), panel + kPanelBox, {});
  }
  if (!(GuestCall::thiscall(*cpu, slot_of(c, kVisibleSlot), c, {}) & 0xFF)) {
    bump(g.update_not_visible);
    return leave(cpu, 4);
  }
  // The rest runs below a block of the update's own, which no callee's
  // frame reaches.
  VexmCpu w = *cpu;
  w.gpr[VEXM_ESP] = cpu->gpr[VEXM_ESP] - kUpdateReserve;
  GuestCall::cdecl_call(w, gm.at(kFrameBeginVa), {1});
  // A name that can no longer be found ends the conversation before a pending response or the
  // current line is looked at.
  if (GuestCall::thiscall(w, gm.at(kNameLookupVa), c + kNameTableAt,
                          {c + kLineNameAt, word_at(c + kNameArgumentAt)}) == kNameNotFound) {
    bump(g.update_ended);
    GuestCall::thiscall(w, gm.at(kEndVa), c, {});
    return leave(cpu, 4);
  }
  // A pending response takes the whole frame: the line is not presented and input is not read
  // until a later update.
  if (std::uint32_t pending = word_at(c + kPendingAt)) {
    std::uint32_t sound = GuestCall::cdecl_call(w, gm.at(kSoundSystemVa), {});
    std::uint32_t voice = word_at(c + kVoiceAt);
    // A voice is stopped only if it is still playing, but the handle is set to silence in either
    // case, before the response is applied.
    if (GuestCall::thiscall(w, slot_of(sound, kVoicePlayingSlot), sound, {voice}) & 0xFF) {
      GuestCall::thiscall(w, slot_of(sound, kVoiceStopSlot), sound, {voice});
    }
    guest_write32(c + kVoiceAt, word_at(gm.at(kNoVoiceVa)));
    bump(g.update_applied);
    GuestCall::thiscall(w, gm.at(kApplyVa), c, {pending});
    GuestCall::thiscall(w, gm.at(kRefreshVa), c, {});
    return leave(cpu, 4);
  }
  // Checked after the pending response, so a response already waiting is applied before the ending
  // flag can close the conversation.
  if (byte_at(c + kFlagsAt) & kEnding) {
    bump(g.update_ended);
    GuestCall::thiscall(w, gm.at(kEndVa), c, {});
    return leave(cpu, 4);
  }
  update_shown(w, gm, c);
  // The return uses the caller's CPU, whose ESP was never lowered, so the reserved block vanishes
  // by itself.
  leave(cpu, 4);
}

// The registrations run while the program's static objects are set up; the sum exists only to put
// them all in one initialiser.
[[maybe_unused]] const int g_registered =
    x86_register_override(kBrum2, kLaunchVa, launch_script) +
    x86_register_override(kBrum2, kResponseScriptsVa, response_scripts) +
    x86_register_override(kBrum2, kFlipVa, flip_bitset) + x86_register_override(kBrum2, kNextLineVa, next_line) +
    x86_register_override(kBrum2, kChooseVa, choose_response) +
    x86_register_override(kBrum2, kVisibleVa, visible_predicate) +
    x86_register_override(kBrum2, kSecondVa, second_predicate) + x86_register_override(kBrum2, kUpdateVa, update);

// The name of whoever asked from address.
const char* asker_name(std::uint32_t address) {
  // A call made from native code has no guest return address, only this sentinel, so it is named
  // here instead of being looked up.
  if (address == kHostReturnSentinel) return "a native override, through x86_guest_call (this port's own update)";
  return x86_native_name_at(address);
}

}  // namespace

void conversation_reset_for_test() {
#define TARN_CONVERSATION_ZERO(name) g.name.store(0);
  TARN_CONVERSATION_COUNTERS(TARN_CONVERSATION_ZERO)
#undef TARN_CONVERSATION_ZERO
  g.last_flags.store(0);
  g.flags_seen.store(false);
  g.last_launched.clear();
  // Setting the count to 0 is enough to empty the table, since note_asker fills in an entry
  // completely before publishing it again.
  g.asker_count.store(0);
  g.askers_lost.store(0);
  g_null_reported.store(false);
}

}  // namespace tarn::native

void conversation_report() {
  using namespace tarn::native;
  tarn_log_info("  conversation (ported: launchScript, nextLine, chooseResponse, responseScripts, the two flag "
                "predicates):\n");
  char last[128];
  g.last_launched.get(last);
  // Read once, so that the number printed and the choice of wording around it agree even if the
  // guest thread is still counting.
  unsigned long done = get(g.launches_done);
  tarn_log_info("        script launches: %lu asked, %lu had an empty name, %lu reached the script manager%s%s\n",
                get(g.launches_asked), get(g.launches_empty), done,
                done ? "; last was " : " -- none, so no conversation ever ran a script", done ? last : "");
  tarn_log_info("        nextLine: %lu call(s) -- %lu found a line, %lu found the record childless, %lu found no "
                "ELIGIBLE child\n",
                get(g.next_calls), get(g.next_found), get(g.next_childless), get(g.next_no_eligible));
  tarn_log_info("        chooseResponse: %lu call(s) -- %lu applied, %lu refused by the engine, %lu with the index "
                "past the offered count\n",
                get(g.choose_calls), get(g.choose_applied), get(g.choose_refused), get(g.choose_out_of_range));
  tarn_log_info("        responseScripts: %lu record(s) walked for scriptCommand and scriptFile\n", get(g.records));
  tarn_log_info("        update: %lu call(s) -- %lu with the subsystem disabled, %lu not visible, %lu applied a "
                "response, %lu ended it, %lu found no current line\n",
                get(g.update_calls), get(g.update_disabled), get(g.update_not_visible), get(g.update_applied),
                get(g.update_ended), get(g.update_no_line));
  tarn_log_info("        accept gate: %lu evaluation(s), %lu with the button down, %lu of those inside the debounce, "
                "%lu advanced the conversation\n",
                get(g.accept_evaluations), get(g.accept_down), get(g.accept_debounced), get(g.accept_advanced));
  unsigned long polls = get(g.polls);
  tarn_log_info("        flags: %lu poll(s) of the visible predicate, %lu change(s)%s; last value 0x%02x%s\n", polls,
                get(g.changes), get(g.changes_past_cap) ? " (some past the print cap, counted here)" : "",
                polls ? g.last_flags.load(std::memory_order_relaxed) : 0u,
                polls ? "" : " -- the predicate was NEVER asked, so this port did not run at all");
  // Acquire order pairs with the release in note_asker, so the entries below this count are
  // complete when they are printed.
  std::uint32_t askers = g.asker_count.load(std::memory_order_acquire);
  if (askers == 0) tarn_log_info("        nobody asked whether the conversation is visible in this run.\n");
  for (std::uint32_t i = 0; i < askers; ++i) {
    const Asker& a = g.askers[i];
    std::uint32_t address = a.address.load(std::memory_order_relaxed);
    // A caller is marked as stopped when more than a twentieth of the polls came after its last
    // one. With 1000 polls, a last poll at 900 leaves 100 and is marked, while one at 950 leaves
    // 50 and is not.
    unsigned long asked = get(a.polls), at = get(a.last_poll), before_end = polls - at;
    const char* name = asker_name(address);
    tarn_log_info("        asked from 0x%08x%s%s: %lu time(s), last at poll %lu of %lu (%lu poll(s) before the "
                  "end)%s\n",
                  address, name ? " -- " : "", name ? name : "", asked, at, polls, before_end,
                  before_end * 20 > polls ? "  <- STOPPED, and the run went on without it" : "");
  }
  // Printed only when the table overflowed; this is a number of polls, not of separate callers.
  if (unsigned long lost = get(g.askers_lost)) {
    tarn_log_info("        ... and %d poll(s) from call sites past the table.\n", static_cast<int>(lost));
  }
}
