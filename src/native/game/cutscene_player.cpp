// The cutscene player: it watches the game lock control on its control
// clock, records which Plotwyn contexts and timed events belong to that
// cutscene (those created or inserted while its own work runs), and on a
// skip runs exactly that work, earliest first, until the script releases
// control, all within the frame. A skip that cannot complete cleanly stops
// with an outcome and the game plays the rest itself.
#include <cmath>

#include "cutscene_internal.hpp"
#include "tarn/gpu/gpu.h"
#include "tarn/native/cutscene.h"
#include "tarn/native/dispatch.h"
#include "tarn/native/guest_memory.h"
#include "tarn/native/overrides.h"
#include "tarn/native/player_input.h"
#include "tarn/native/touch_layout.h"
#include "tarn/native/win32_body.hpp"

namespace tarn::native {
namespace {

using cutscene::kBrum2;
using cutscene::read_float;

constexpr std::uint32_t kClockSetVa = 0x00469130, kContextCreateVa = 0x004D8700;
constexpr std::uint32_t kContextReleaseVa = 0x004D7C10, kUpdateVa = 0x004A00D0, kInputObjectVa = 0x005D8920;
constexpr std::uint32_t kClockNow = 1000, kClockRelease = 1012, kClockSpan = 1016;
// Action n is bit n of the mask, so action 20 is 1 << 20 = 0x100000. The vtable slot is a byte
// offset: 0x140 / 4 is entry 80.
constexpr std::uint32_t kCinematicMaskSlot = 0x140, kSkipAction = 0x100000;
constexpr std::uint64_t kDefaultBudget = 4096;

enum ClockState : int {
#define TARN_CUTSCENE_CLOCK_ENUM(name, text) kClock_##name,
  TARN_CUTSCENE_CLOCK_STATES(TARN_CUTSCENE_CLOCK_ENUM)
#undef TARN_CUTSCENE_CLOCK_ENUM
};

constexpr const char* kOutcomeNames[] = {
#define TARN_CUTSCENE_OUTCOME_TEXT(name, text) text,
    TARN_CUTSCENE_OUTCOMES(TARN_CUTSCENE_OUTCOME_TEXT)
#undef TARN_CUTSCENE_OUTCOME_TEXT
};
constexpr const char* kClockNames[] = {
#define TARN_CUTSCENE_CLOCK_TEXT(name, text) text,
    TARN_CUTSCENE_CLOCK_STATES(TARN_CUTSCENE_CLOCK_TEXT)
#undef TARN_CUTSCENE_CLOCK_TEXT
};

enum Flag : std::uint8_t {
  kActive = 1,
  kFinishing = 2,         // a skip is running
  kInputHeld = 4,         // the skip action was down in the previous frame
  kReleaseAuthored = 8,   // the script has set the release time
  // Stays set until a new cutscene starts or the state is reset. While it is set, no further work
  // is handed to a skip.
  kOwnershipLost = 16,
};

struct PlayerState {
  CutscenePlayerPolicy policy;
  CutsceneEventOwnershipWindow window;
  std::uint32_t clock;
  // An unordered set held in the first owned_count elements, with no duplicates.
  std::uint32_t owned[cutscene::kContexts];
  std::uint32_t owned_count;
  std::uint32_t sequence;
  std::uint8_t flags;
  std::uint64_t begun, releases_authored, releases_consumed, creations, inherited, freed;
  std::uint64_t polls, skip_edges, same_frame, same_guest_time, plotwyn_steps, event_steps;
  // The fault count when the cutscene started. Any difference from it later means the ownership
  // record can no longer be relied on.
  std::uint64_t faults_at_begin;
  std::uint32_t last_target, last_descriptor;
  std::uint64_t outcomes[kCutsceneOutcomes];
  // The next owned event as the last step's claim found it: the queue is
  // proven once per step, and nothing runs in the game before the next
  // fiber is asked for.
  bool next_known;
  // Holds claim_and_next_owned's answer: 1 with next_slot filled in, 0 for no owned event,
  // negative when the queue did not prove.
  int next_event;
  std::uint32_t next_slot;
};

PlayerState g{};

bool is(std::uint8_t flag) { return (g.flags & flag) != 0; }

bool owns(std::uint32_t context) {
  for (std::uint32_t i = 0; i < g.owned_count; ++i) {
    if (g.owned[i] == context) return true;
  }
  return false;
}

// Adding a context twice or to a full list does nothing, and neither counts as inherited. Callers
// check for 0 beforehand, so an unreadable current context, reported as 0, does not come out as
// owned.
void own(std::uint32_t context) {
  if (owns(context) || g.owned_count == cutscene::kContexts) return;
  g.owned[g.owned_count++] = context;
  ++g.inherited;
}

int owned_context(std::uint32_t context, void*) { return owns(context) ? 1 : 0; }
// The insertion predicate: an event belongs to the cutscene when the context current at the time
// of the insert does.
int current_context_owned(const VexmCpu*, void*) { return owns(cutscene::current_context()) ? 1 : 0; }

// Leaves the owned list and the ownership-lost flag alone. A completed skip empties the list
// itself, and the next start resets both.
void end_cutscene() {
  g.flags &= static_cast<std::uint8_t>(~(kActive | kReleaseAuthored));
  cutscene_event_player_unwatch_insertions(&g.window);
}

// --- the ops of the real player; ctx is the guest CPU ---

bool current(std::uint64_t sequence) { return is(kActive) && sequence == g.sequence; }

// Tests the flag and the fault count because a fault inside a game call raises only the count,
// while failures noticed by the player set the flag.
bool ownership_kept() {
  return !is(kOwnershipLost) && cutscene_event_player_insertion_faults() == g.faults_at_begin;
}

// The window begun when inactive; 0 when no event player was seen yet.
int window_begun() {
  return g.window.active ? 1 : cutscene_event_player_window_begin(&g.window);
}

// The window begun when inactive, else its new events claimed and the next
// owned one noted for the next fiber.
bool window_current() {
  int begun = window_begun();
  // No queue seen yet is not a failure, since there are no events to lose. next_known is not set
  // in that case, so the next search starts afresh.
  if (begun <= 0) return begun == 0;
  g.next_event = cutscene::claim_and_next_owned(&g.window, &g.next_slot);
  if (g.next_event < 0) {
    g.flags |= kOwnershipLost;
    return false;
  }
  g.next_known = true;
  return true;
}

int op_active_sequence(void*, std::uint64_t* sequence) {
  if (!is(kActive)) return 0;
  *sequence = g.sequence;
  return 1;
}

// Turns the clock state into the answers the finish loop expects: 0 still locked, 1 released, -1
// for an unreadable clock or a sequence that is no longer the running one.
int op_control_state(void*, std::uint64_t sequence) {
  if (!current(sequence)) return -1;
  switch (cutscene_control_clock_state(g.clock)) {
    case kClock_locked: return 0;
    case kClock_released: return 1;
    default: return -1;
  }
}

// Chooses the next piece of work in a fixed order: owned timed events by earliest time, then an
// open conversation, then owned Plotwyn contexts. Returns 1 with a fiber, 0 when nothing is left
// and -1 on failure.
int op_next_owned_fiber(void* ctx, std::uint64_t sequence, std::uint64_t* fiber) {
  auto* cpu = static_cast<VexmCpu*>(ctx);
  // The remembered answer is taken once and cleared at once, so a later call cannot act on a queue
  // that has changed since.
  bool known = g.next_known && g.window.active;
  g.next_known = false;
  if (!current(sequence) || !ownership_kept()) return -1;
  int begun = window_begun();
  if (begun < 0) return -1;
  if (begun > 0) {
    // The claim and the search see one proof of the queue.
    if (!known && !window_current()) return -1;
    g.next_known = false;
    if (g.next_event == 1) {
      *fiber = kCutsceneEventFiber + g.next_slot;
      return 1;
    }
  }
  int conversation = conversation_player_state(cpu);
  if (conversation == 4) return -1;
  if (conversation == 2 || conversation == 3) {
    *fiber = kCutsceneConversationFiber;
    return 1;
  }
  std::uint32_t context = 0;
  int next = plotwyn_player_next_owned(cpu, owned_context, nullptr, &context);
  if (next == 1) *fiber = context;
  return next;
}

int op_step_owned_fiber(void* ctx, std::uint64_t sequence, std::uint64_t fiber, std::uint64_t* payload) {
  auto* cpu = static_cast<VexmCpu*>(ctx);
  g.next_known = false;
  if (!current(sequence)) return -1;
  // State 2 asks the loop to play the conversation, with a payload of 1 because
  // op_play_conversation refuses 0. State 3 reports a choice, which ends the skip.
  if (fiber == kCutsceneConversationFiber) {
    switch (conversation_player_state(cpu)) {
      case 2: *payload = 1; return 3;
      case 3: return 4;
      default: return 0;
    }
  }
  if (fiber >= kCutsceneEventFiber && fiber < kCutsceneEventFiber + kCutsceneEventSlots) {
    auto slot = static_cast<std::uint32_t>(fiber - kCutsceneEventFiber);
    std::uint32_t words[2] = {0, 0};
    // The record's first two words are read before the step, because the step releases the slot
    // and its contents may change. They only feed the snapshot, so a failed read is ignored.
    if (guest_memory_try_read(g.window.owner + 24 * slot, words, sizeof words)) {
      g.last_target = words[0];
      g.last_descriptor = words[1];
    }
    int stepped = cutscene::step_owned_slot_then_next(cpu, &g.window, slot, &g.next_event, &g.next_slot);
    ++g.event_steps;
    g.next_known = stepped == 1;
    // A result of 2 means the event ran but the queue no longer proves, and it becomes -1 so that
    // the skip stops rather than continue without an ownership record.
    return stepped == 1 ? 1 : stepped == 0 ? 0 : -1;
  }
  int stepped = plotwyn_player_step_context(cpu, static_cast<std::uint32_t>(fiber));
  ++g.plotwyn_steps;
  // Game code has just run, so the queue is proven again and new events are claimed before the
  // step's own result counts. A step that succeeded still fails here if ownership was lost.
  if (!ownership_kept() || !window_current()) return -1;
  return stepped >= 0 && stepped <= 2 ? stepped : -1;
}

// Returns 0 for any failure, including a conversation that advanced but left the queue unproven.
// The finish loop turns that 0 into an error.
int op_play_conversation(void* ctx, std::uint64_t sequence, std::uint64_t payload) {
  g.next_known = false;
  if (!current(sequence) || payload == 0 || cutscene_dialogue_advance(static_cast<VexmCpu*>(ctx)) != 1 ||
      !ownership_kept() || !window_current()) {
    return 0;
  }
  return 1;
}

constexpr CutscenePlayerOps kOps = {op_active_sequence, op_control_state, op_next_owned_fiber, op_step_owned_fiber,
                                    op_play_conversation};

// --- the overrides ---

void cutscene_start(std::uint32_t clock) {
  // Locking again during a cutscene only forgets the release set so far. Owned contexts, window
  // and sequence carry on.
  if (is(kActive)) {
    g.flags &= static_cast<std::uint8_t>(~kReleaseAuthored);
    return;
  }
  g.owned_count = 0;
  g.clock = clock;
  // Skips 0 when the counter wraps, so a started cutscene has a non-zero sequence.
  if (++g.sequence == 0) g.sequence = 1;
  g.flags = static_cast<std::uint8_t>((g.flags & ~(kActive | kReleaseAuthored | kOwnershipLost)) | kActive);
  // Taken at the start so that faults from before this cutscene do not count against it.
  g.faults_at_begin = cutscene_event_player_insertion_faults();
  ++g.begun;
  own(cutscene::current_context());
  g.window = {};
  if (cutscene_event_player_window_begin(&g.window) < 0) g.flags |= kOwnershipLost;
  // If no queue has been captured yet, the window stays inactive here and is begun by the first
  // insert the watch sees.
  if (cutscene_event_player_watch_insertions(&g.window, current_context_owned, nullptr) < 0) {
    g.flags |= kOwnershipLost;
  }
}

void override_00469130(VexmCpu* cpu) {
  std::uint32_t clock = cpu->gpr[VEXM_ECX];
  // NaN fails both sign tests below, so a time that cannot be read neither starts a cutscene nor
  // counts as a release.
  float time = NAN;
  read_float(cpu->gpr[VEXM_ESP] + 4, &time);
  // A negative time locks control. It starts a cutscene only when a Plotwyn context is current,
  // and that context becomes the first owned one.
  if (time < 0 && cutscene::current_context() != 0) cutscene_start(clock);
  x86_guest_body(cpu, kBrum2, kClockSetVa);
  if (time >= 0 && is(kActive)) {
    g.flags |= kReleaseAuthored;
    ++g.releases_authored;
    // During a skip a release set for the future is pulled to the present, so the loop sees
    // control released after this step instead of waiting for guest time to pass. It comes after
    // the game's body so that this write is the last one.
    if (is(kFinishing) && cutscene_control_clock_release_now(g.clock)) ++g.releases_consumed;
  }
}

// The body runs first because the new context is its return value in EAX. Ownership is judged by
// what is running when the creation returns.
void override_004D8700(VexmCpu* cpu) {
  x86_guest_body(cpu, kBrum2, kContextCreateVa);
  ++g.creations;
  std::uint32_t created = cpu->gpr[VEXM_EAX];
  if (created && cutscene_player_inherits_context(is(kActive), owns(cutscene::current_context()),
                                                  cutscene_event_player_executing_owned(),
                                                  cutscene_dialogue_payload_active())) {
    own(created);
  }
}

void override_004D7C10(VexmCpu* cpu) {
  // The manager and the index argument are fetched before the body runs, since the body pops the
  // argument off the guest stack.
  std::uint32_t manager = cutscene::plotwyn_manager(*cpu), index = 0;
  bool named = guest_memory_try_read(cpu->gpr[VEXM_ESP] + 4, &index, 4);
  x86_guest_body(cpu, kBrum2, kContextReleaseVa);
  if (!named || index >= cutscene::kContexts) return;
  // Rebuilds the context's address from its index. Index 2 gives manager + 193268 + 2 * 1476 =
  // manager + 196220.
  std::uint32_t released = manager + cutscene::kContextsAt + cutscene::kContextSize * index;
  for (std::uint32_t i = 0; i < g.owned_count; ++i) {
    if (g.owned[i] != released) continue;
    // The last element fills the gap, which is fine because the list has no order.
    g.owned[i] = g.owned[--g.owned_count];
    ++g.freed;
    return;
  }
}

// The game's action 20 (its scripted-cinematic skip) from the input object.
bool skip_action_down(const VexmCpu& cpu) {
  // Both guest calls run on copies of the CPU, so the caller's registers stay as the game left
  // them.
  std::uint32_t object = x86_guest_call_copy(cpu, brum2_address(kInputObjectVa), {}, 0).gpr[VEXM_EAX];
  std::uint32_t vtable = 0, slot = 0;
  if (!object || !guest_memory_try_read(object, &vtable, 4) ||
      !guest_memory_try_read(vtable + kCinematicMaskSlot, &slot, 4) || slot == 0) {
    return false;
  }
  return (x86_guest_thiscall_copy(cpu, slot, object, {}, 0).gpr[VEXM_EAX] & kSkipAction) != 0;
}

void skip(VexmCpu* cpu) {
  ++g.skip_edges;
  std::uint64_t frames = gpu_frames_presented();
  std::uint32_t before = 0, after = 0;
  bool timed = cutscene_control_clock_now_bits(g.clock, &before) != 0;
  cutscene_dialogue_skip_begin();
  // While this flag is set, releases the script sets take effect at once and
  // cutscene_player_silences_current_context answers for owned contexts.
  g.flags |= kFinishing;
  g.next_known = false;
  int outcome = cutscene_player_finish(&g.policy, &kOps, cpu);
  g.flags &= static_cast<std::uint8_t>(~kFinishing);
  cutscene_dialogue_skip_end(cpu);
  // The clock is read before timed is tested, and both reads must succeed for the comparison of
  // guest times to count.
  timed = cutscene_control_clock_now_bits(g.clock, &after) != 0 && timed;
  if (gpu_frames_presented() == frames) ++g.same_frame;
  if (timed && before == after) ++g.same_guest_time;
  ++g.outcomes[outcome];
  // Any other outcome leaves the cutscene active with its owned work intact, so the game plays on
  // from there.
  if (outcome == kCutscene_completed) {
    end_cutscene();
    g.owned_count = 0;
  }
}

void override_004A00D0(VexmCpu* cpu) {
  x86_guest_body(cpu, kBrum2, kUpdateVa);
  // The ordinary end without a skip: the script has set a release, the clock has reached it and no
  // owned context remains. Until the contexts are gone the cutscene stays active even though
  // control is back.
  if (is(kActive) && is(kReleaseAuthored) && g.owned_count == 0 &&
      cutscene_control_clock_state(g.clock) == kClock_released) {
    end_cutscene();
  }
  bool locked = is(kActive) && cutscene_control_clock_state(g.clock) == kClock_locked;
  tarn_gameplay_control_set_cutscene_locked(locked);
  tarn_cutscene_skip_offer(locked);
  ++g.polls;
  bool down = skip_action_down(*cpu);
  bool requested = tarn_cutscene_skip_take_request() != 0;
  // A held button triggers one skip, on the frame it goes down, while a request triggers one
  // regardless of the button. Without an active cutscene the finish call just returns inactive.
  if (requested || (down && !is(kInputHeld))) skip(cpu);
  g.flags = static_cast<std::uint8_t>(down ? g.flags | kInputHeld : g.flags & ~kInputHeld);
}

[[maybe_unused]] const int g_registered = x86_register_override(kBrum2, kClockSetVa, override_00469130) +
                                          x86_register_override(kBrum2, kContextCreateVa, override_004D8700) +
                                          x86_register_override(kBrum2, kContextReleaseVa, override_004D7C10) +
                                          x86_register_override(kBrum2, kUpdateVa, override_004A00D0);

}  // namespace

const char* cutscene_outcome_name(int outcome) { return cutscene::name_in(kOutcomeNames, outcome); }

// Repeats a cycle of finding the next owned fiber, stepping it and checking control until control
// is released or something stops it. The ops reach the game, so this function holds only the
// policy and its counters.
int cutscene_player_finish(CutscenePlayerPolicy* policy, const CutscenePlayerOps* ops, void* ctx) {
  if (!policy) return kCutscene_error;
  auto error = [policy] {
    ++policy->errors;
    return kCutscene_error;
  };
  if (!ops || !ops->active_sequence || !ops->control_state || !ops->next_owned_fiber || !ops->step_owned_fiber ||
      !ops->play_conversation) {
    return error();
  }
  ++policy->requests;
  std::uint64_t sequence = 0;
  int active = ops->active_sequence(ctx, &sequence);
  if (active < 0) return error();
  if (active == 0) return kCutscene_inactive;
  ++policy->invocations;
  // Control must still be locked at the start. An already released clock counts as an error here,
  // not as a completed skip.
  if (ops->control_state(ctx, sequence) != 0) return error();
  std::uint64_t budget = policy->step_budget ? policy->step_budget : kDefaultBudget;
  // Counting from 1 makes the budget the exact number of steps allowed: with a budget of 3, the
  // third step ends as a runaway unless it released control.
  for (std::uint64_t steps = 1;; ++steps) {
    std::uint64_t fiber = 0, payload = 0;
    int next = ops->next_owned_fiber(ctx, sequence, &fiber);
    if (next < 0) return error();
    if (next == 0) {
      ++policy->stalls;
      return kCutscene_no_progress;
    }
    switch (ops->step_owned_fiber(ctx, sequence, fiber, &payload)) {
      case 0:
        ++policy->stalls;
        return kCutscene_no_progress;
      case 1:
      case 2:
        ++policy->fiber_steps;
        break;
      case 3:
        if (!ops->play_conversation(ctx, sequence, payload)) return error();
        ++policy->conversations;
        break;
      case 4:
        ++policy->choices;
        return kCutscene_choice;
      default:
        return error();
    }
    // Checked after every step and before the budget, so a release on the very last permitted step
    // still completes.
    int control = ops->control_state(ctx, sequence);
    if (control == 1) {
      ++policy->completed;
      return kCutscene_completed;
    }
    if (control != 0) return error();
    if (steps == budget) {
      ++policy->runaways;
      return kCutscene_runaway;
    }
  }
}

int cutscene_player_inherits_context(int active, int creator_owned, int owned_event_running, int dialogue_payload) {
  return active && (creator_owned || owned_event_running || dialogue_payload) ? 1 : 0;
}

// The current context is written out even when the answer is 0.
int cutscene_player_silences_current_context(std::uint32_t* context) {
  std::uint32_t current = cutscene::current_context();
  if (context) *context = current;
  return is(kFinishing) && owns(current) ? 1 : 0;
}

void cutscene_player_snapshot(VexmCpu*, CutscenePlayerSnapshot* out) {
  if (!out) return;
  *out = {};
  out->sequence = g.sequence;
  out->active = is(kActive);
  out->owned_contexts = g.owned_count;
  out->window_active = g.window.active;
  out->ownership_lost = is(kOwnershipLost);
  out->window_owner = g.window.owner;
  // With no active cutscene the clock is not read and 2 is reported instead.
  out->control_state = is(kActive) ? static_cast<std::uint32_t>(cutscene_control_clock_state(g.clock)) : 2;
  out->requests = g.policy.requests;
  out->invocations = g.policy.invocations;
  out->completed = g.policy.completed;
  out->polls = g.polls;
  out->skip_edges = g.skip_edges;
  out->fiber_steps = g.policy.fiber_steps;
  out->conversations = g.policy.conversations;
  out->plotwyn_steps = g.plotwyn_steps;
  out->event_steps = g.event_steps;
  out->last_event_target = g.last_target;
  out->last_event_descriptor = g.last_descriptor;
  out->context_creations = g.creations;
  out->contexts_inherited = g.inherited;
  out->contexts_freed = g.freed;
  out->releases_authored = g.releases_authored;
  out->releases_consumed = g.releases_consumed;
  out->same_frame_skips = g.same_frame;
  out->same_guest_time_skips = g.same_guest_time;
  out->insertion_faults = cutscene_event_player_insertion_faults();
  for (int i = 0; i < kCutsceneOutcomes; ++i) out->outcomes[i] = g.outcomes[i];
}

void cutscene_reset_for_test(std::uint64_t step_budget) {
  cutscene::events_reset();
  cutscene::dialogue_reset();
  g = {};
  // Set after the wipe, which would otherwise clear it. A budget of 0 selects kDefaultBudget.
  g.policy.step_budget = step_budget;
}

// --- the control clock ---

const char* cutscene_control_clock_name(int state) { return cutscene::name_in(kClockNames, state); }

float cutscene_control_clock_seconds(std::uint32_t bits) { return cutscene::bits_float(bits); }

int cutscene_control_clock_now_bits(std::uint32_t clock, std::uint32_t* bits) {
  // The sum is made in 64 bits because a 32-bit one would wrap: a clock at 0xFFFFFF00 plus 1016
  // passes the end of the guest's address space and is refused.
  if (!bits || clock == 0 || std::uint64_t{clock} + kClockSpan > (1ull << 32)) return 0;
  return guest_memory_try_read(clock + kClockNow, bits, 4) ? 1 : 0;
}

int cutscene_control_clock_state(std::uint32_t clock) {
  std::uint32_t now_bits = 0;
  float release = 0;
  if (!cutscene_control_clock_now_bits(clock, &now_bits) || !read_float(clock + kClockRelease, &release)) {
    return kClock_unreadable;
  }
  // With now at 12.5, a release of 15 or of -1 is locked and one of 12.5 is released. A NaN in the
  // release time compares false both ways and reads as released.
  return release > cutscene::bits_float(now_bits) || release < 0 ? kClock_locked : kClock_released;
}

int cutscene_control_clock_release_now(std::uint32_t clock) {
  std::uint32_t now_bits = 0;
  if (!cutscene_control_clock_now_bits(clock, &now_bits) || !guest_memory_is_writable(clock + kClockRelease, 4)) {
    return 0;
  }
  // Copying the exact bits makes release equal to now, which the strict comparison in
  // cutscene_control_clock_state reads as released.
  guest_write32(clock + kClockRelease, now_bits);
  return 1;
}

}  // namespace tarn::native
