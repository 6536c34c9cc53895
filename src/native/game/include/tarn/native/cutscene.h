// The cutscene takeover: the game's timed-event queue and its Plotwyn script
// players ported natively, the cutscene player that skips a scripted
// cutscene by running the cutscene's own work to its release within one
// frame, the control clock, the conversation and dialogue pieces a skip
// consults, and the skip mailbox. Guest thread only, except where a line says
// otherwise.
#pragma once

#include <cstddef>
#include <cstdint>

#include "vexmill/cpu.h"

namespace tarn::native {

// --- the timed-event queue (the cutscene event player) ---

inline constexpr std::uint32_t kCutsceneEventSlots = 1125;
inline constexpr std::uint32_t kCutsceneEventBitmapWords = 36;

// Which queued events of one event player belong to the watched cutscene
// (owned) and which to the rest of the game (foreign), one bit per slot.
struct CutsceneEventOwnershipWindow {
  std::uint32_t owner;  // guest address of the event player
  std::uint32_t foreign[kCutsceneEventBitmapWords];
  std::uint32_t owned[kCutsceneEventBitmapWords];
  std::uint32_t claimed[kCutsceneEventBitmapWords];  // owned slots already counted by claim_new
  bool active;
};

// Asked at each guarded insert while a watch is set: non-zero makes the new
// event owned.
using CutsceneInsertionPredicate = int (*)(const VexmCpu* cpu, void* opaque);

// Every error result is -1; nothing here writes a queue that does not
// validate.
int cutscene_event_player_window_begin(CutsceneEventOwnershipWindow* window);
int cutscene_event_player_window_claim_new(CutsceneEventOwnershipWindow* window);
int cutscene_event_player_watch_insertions(CutsceneEventOwnershipWindow* window, CutsceneInsertionPredicate callback,
                                           void* opaque);
void cutscene_event_player_unwatch_insertions(const CutsceneEventOwnershipWindow* window);
int cutscene_event_player_next_owned(const CutsceneEventOwnershipWindow* window, std::uint32_t* slot);
// 1 stepped, 0 the slot is not queued, 2 stepped but the claim failed (the
// window is then inactive).
int cutscene_event_player_step_owned_slot(VexmCpu* cpu, CutsceneEventOwnershipWindow* window, std::uint32_t slot);
int cutscene_event_player_step_owned(VexmCpu* cpu, CutsceneEventOwnershipWindow* window);
// Any thread.
std::uint64_t cutscene_event_player_insertion_faults();
int cutscene_event_player_executing_owned();
std::uint32_t cutscene_event_player_captured_owner();

// --- the Plotwyn context runner and player ---

// 1 the context ended, 0 it stopped at a node (or nothing could run).
int plotwyn_context_run(VexmCpu* cpu, std::uint32_t context);
// 1 ran and stopped again, 2 ended and released, 0 not queued, -1 the queue
// does not validate or the manager changed.
int plotwyn_player_step_context(VexmCpu* cpu, std::uint32_t context);
using PlotwynOwnedPredicate = int (*)(std::uint32_t context, void* data);
int plotwyn_player_next_owned(VexmCpu* cpu, PlotwynOwnedPredicate owned, void* data, std::uint32_t* context);
int plotwyn_player_step_owned(VexmCpu* cpu, PlotwynOwnedPredicate owned, void* data);

// --- the cutscene player ---

// X(name, text): the outcomes of a skip, in their numbering.
#define TARN_CUTSCENE_OUTCOMES(X) \
  X(completed, "completed")       \
  X(inactive, "inactive")         \
  X(choice, "choice")             \
  X(no_progress, "no-progress")   \
  X(runaway, "runaway")           \
  X(error, "error")

enum CutsceneOutcome : int {
#define TARN_CUTSCENE_OUTCOME_ENUM(name, text) kCutscene_##name,
  TARN_CUTSCENE_OUTCOMES(TARN_CUTSCENE_OUTCOME_ENUM)
#undef TARN_CUTSCENE_OUTCOME_ENUM
  kCutsceneOutcomes
};
const char* cutscene_outcome_name(int outcome);  // "invalid" past the list

struct CutscenePlayerPolicy {
  std::uint64_t step_budget;  // 0 means 4096
  std::uint32_t requests, invocations, completed, choices, stalls, runaways, errors;
  std::uint64_t fiber_steps, conversations;
};

// The work of one cutscene, seen as fibers: ctx is the guest CPU.
struct CutscenePlayerOps {
  int (*active_sequence)(void* ctx, std::uint64_t* sequence);
  int (*control_state)(void* ctx, std::uint64_t sequence);
  int (*next_owned_fiber)(void* ctx, std::uint64_t sequence, std::uint64_t* fiber);
  int (*step_owned_fiber)(void* ctx, std::uint64_t sequence, std::uint64_t fiber, std::uint64_t* payload);
  int (*play_conversation)(void* ctx, std::uint64_t sequence, std::uint64_t payload);
};

// Fiber ids: an owned timed event, the active conversation; anything else
// is the guest address of an owned Plotwyn context.
inline constexpr std::uint64_t kCutsceneEventFiber = 0x100000000ull;  // + slot
inline constexpr std::uint64_t kCutsceneConversationFiber = ~0ull;

// Runs owned work until the control clock is released: an outcome.
int cutscene_player_finish(CutscenePlayerPolicy* policy, const CutscenePlayerOps* ops, void* ctx);
int cutscene_player_inherits_context(int active, int creator_owned, int owned_event_running, int dialogue_payload);
// Stores the current Plotwyn context (0 when unreadable); 1 while a skip runs
// and that context is owned. The script sound override asks this.
int cutscene_player_silences_current_context(std::uint32_t* context);

struct CutscenePlayerSnapshot {
  std::uint32_t sequence, active, owned_contexts, window_active, ownership_lost, window_owner;
  std::uint32_t control_state;  // 0 unreadable, 1 locked, 2 released; 2 while no cutscene is active
  std::uint32_t requests, invocations, completed;
  std::uint64_t polls, skip_edges, fiber_steps, conversations, plotwyn_steps, event_steps;
  std::uint32_t last_event_target, last_event_descriptor;
  std::uint64_t context_creations, contexts_inherited, contexts_freed, releases_authored, releases_consumed;
  std::uint64_t same_frame_skips, same_guest_time_skips, insertion_faults;
  std::uint64_t outcomes[kCutsceneOutcomes];
};
void cutscene_player_snapshot(VexmCpu* cpu, CutscenePlayerSnapshot* out);

// Tests: forget every cutscene, the event queue's module state, the
// dialogue's and the script audio's, and the step budget (0 keeps 4096).
void cutscene_reset_for_test(std::uint64_t step_budget = 0);

// --- the control clock (the ECX of the game's control lock) ---

// X(name, text): the clock's states, in their numbering.
#define TARN_CUTSCENE_CLOCK_STATES(X) \
  X(unreadable, "unreadable")         \
  X(locked, "locked")                 \
  X(released, "released")

const char* cutscene_control_clock_name(int state);
float cutscene_control_clock_seconds(std::uint32_t bits);
int cutscene_control_clock_now_bits(std::uint32_t clock, std::uint32_t* bits);
int cutscene_control_clock_state(std::uint32_t clock);
int cutscene_control_clock_release_now(std::uint32_t clock);

// --- conversations and the dialogue of a skip ---

// X(name, text): the conversation's states, in their numbering.
#define TARN_CONVERSATION_STATES(X) \
  X(inactive, "inactive")           \
  X(waiting, "waiting")             \
  X(deterministic, "deterministic") \
  X(choice, "choice")               \
  X(unreadable, "unreadable")

int conversation_player_state(VexmCpu* cpu);
const char* conversation_player_state_name(int state);

// The single available line of a deterministic conversation.
struct ConversationPlayerSelection {
  std::uint32_t conversation;
  std::uint32_t advance;  // the conversation's slot 6
  std::uint32_t choice;   // the i16 choice value, sign-extended
  std::uint32_t line_presenter;  // 0 when it cannot be read
};
// 1 and the selection while the conversation is deterministic, else 0.
int conversation_player_selection(VexmCpu* cpu, ConversationPlayerSelection* out);

// A skip's dialogue bracket (nesting allowed), the advance of a single
// available line, and whether such an advance is running.
void cutscene_dialogue_skip_begin();
void cutscene_dialogue_skip_end(VexmCpu* cpu);
int cutscene_dialogue_advance(VexmCpu* cpu);
int cutscene_dialogue_payload_active();

struct CutsceneDialogueSnapshot {
  std::uint64_t advances, voices_stopped, ordinary_responses, ordinary_line_starts, suppressed_responses,
      suppressed_line_starts, leaked_voices;
  std::uint32_t last_conversation, last_stopped_voice, last_line_presenter;
};
void cutscene_dialogue_snapshot(CutsceneDialogueSnapshot* out);

struct CutsceneScriptAudioSnapshot {
  std::uint64_t ordinary, silent;
  std::uint32_t last_context;
};
void cutscene_script_audio_snapshot(CutsceneScriptAudioSnapshot* out);

// --- the skip boundary as the input probe reports it ---

// One binding bank's row 17 (the pause row the game's skip actions share).
struct CutsceneSkipPublicationBank {
  std::uint32_t readable, escape, start;
};
// Of three banks: how many readable ones bind Escape and Start, and how
// many were readable.
struct CutsceneSkipPublication {
  std::uint32_t escape, start, readable;
};
CutsceneSkipPublication cutscene_skip_publication_classify(const CutsceneSkipPublicationBank* banks);

// The skip boundary for player (& 3) and the game's input object, appended
// into buffer; the length written.
std::size_t cutscene_skip_probe_report(VexmCpu* cpu, std::uint32_t player, std::uint32_t input, char* buffer,
                                       std::size_t size);

}  // namespace tarn::native

// The cutscene skip mailbox: the cutscene update offers and takes, the Skip
// button and the overlay ask. Any thread.
struct TarnCutsceneSkipCounts {
  std::uint64_t accepted, refused, taken;
};
int tarn_cutscene_skip_offer(int offered);
int tarn_cutscene_skip_available();
int tarn_cutscene_skip_request();
int tarn_cutscene_skip_take_request();
TarnCutsceneSkipCounts tarn_cutscene_skip_counts();
void tarn_cutscene_skip_reset();
