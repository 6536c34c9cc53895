// The conversation a cutscene skip meets, and the dialogue side of a skip:
// while a skip runs no response is presented and no line starts, a single
// available line is advanced on the skip's behalf with its voice stopped,
// and the script sounds of the skipped scene's own contexts are silent.
#include "conversation_internal.hpp"
#include "cutscene_internal.hpp"
#include "guest_calls.hpp"
#include "tarn/native/cutscene.h"
#include "tarn/native/dispatch.h"
#include "tarn/native/guest_memory.h"
#include "tarn/native/overrides.h"
#include "tarn/native/player_input.h"

namespace tarn::native {
namespace {

using namespace conversation;
using cutscene::kBrum2;
using tarn::guest::GuestCall;

constexpr std::uint32_t kScriptSoundVa = 0x004A7130;

enum ConversationState : int {
#define TARN_CONVERSATION_ENUM(name, text) kConversation_##name,
  TARN_CONVERSATION_STATES(TARN_CONVERSATION_ENUM)
#undef TARN_CONVERSATION_ENUM
};

constexpr const char* kStateNames[] = {
#define TARN_CONVERSATION_TEXT(name, text) text,
    TARN_CONVERSATION_STATES(TARN_CONVERSATION_TEXT)
#undef TARN_CONVERSATION_TEXT
};

struct Dialogue {
  std::uint32_t skip_depth, payload_depth;
  CutsceneDialogueSnapshot counts;
};
Dialogue g{};
CutsceneScriptAudioSnapshot g_audio{};

bool read32(std::uint32_t address, std::uint32_t* out) { return address && guest_memory_try_read(address, out, 4); }

// The conversation object; 0 when there is none or it cannot be read.
std::uint32_t current_conversation() {
  std::uint32_t conversation = 0;
  return read32(brum2_address(kSingletonVa), &conversation) ? conversation : 0;
}

// The voice handle of the conversation and the no-voice value.
bool voice_of(std::uint32_t conversation, std::uint32_t* handle, std::uint32_t* none) {
  return read32(conversation + kVoiceAt, handle) && read32(brum2_address(kNoVoiceVa), none);
}

bool voice_playing(std::uint32_t conversation) {
  std::uint32_t handle = 0, none = 0;
  return conversation && voice_of(conversation, &handle, &none) && handle != none;
}

// Stops the conversation's voice through the sound system; true when it is
// silent afterwards.
bool stop_voice(const VexmCpu& cpu, std::uint32_t conversation) {
  std::uint32_t handle = 0, none = 0;
  if (!voice_of(conversation, &handle, &none)) return false;
  if (handle == none) return true;
  std::uint32_t system = game_calls::call_getter(cpu, brum2_address(kSoundSystemVa));
  std::uint32_t stop = game_calls::method(system, kVoiceStopSlot);
  std::uint8_t flags = 0;
  if (!stop || !guest_memory_try_read(conversation + kVoiceFlagsAt, &flags, 1) ||
      !guest_memory_is_writable(conversation + kVoiceFlagsAt, 1) ||
      !guest_memory_is_writable(conversation + kVoiceAt, 4)) {
    return false;
  }
  GuestCall::thiscall(cpu, stop, system, {handle});
  flags = static_cast<std::uint8_t>(flags & ~1u);
  guest_write_bytes(conversation + kVoiceFlagsAt, &flags, 1);
  guest_write32(conversation + kVoiceAt, none);
  ++g.counts.voices_stopped;
  g.counts.last_stopped_voice = handle;
  return true;
}

// --- the overrides ---

// Present a response: none while a skip runs.
void override_00458700(VexmCpu* cpu) {
  if (g.skip_depth) {
    std::uint32_t pending = cpu->gpr[VEXM_ECX] + kPendingAt;
    if (guest_memory_is_writable(pending, 4)) guest_write32(pending, 0);
    cpu->gpr[VEXM_EAX] &= ~0xFFu;
    cpu->gpr[VEXM_ESP] += 8;
    ++g.counts.suppressed_responses;
    return;
  }
  x86_guest_body(cpu, kBrum2, kPresentResponseVa);
  if (cpu->gpr[VEXM_EAX] & 0xFF) ++g.counts.ordinary_responses;
}

// Start a line: none while a skip runs; a new voice counts a line start.
void override_0045A170(VexmCpu* cpu) {
  if (g.skip_depth) {
    cpu->gpr[VEXM_ESP] += 8;
    ++g.counts.suppressed_line_starts;
    return;
  }
  std::uint32_t conversation = current_conversation(), before = 0, none = 0;
  bool voiced = conversation && voice_of(conversation, &before, &none) && before != none;
  x86_guest_body(cpu, kBrum2, kStartLineVa);
  std::uint32_t after = 0;
  if (conversation && voice_of(conversation, &after, &none) && after != none && (!voiced || after != before)) {
    ++g.counts.ordinary_line_starts;
  }
}

// A script sound command: silent when the skipped scene's own context
// issues it.
void override_004A7130(VexmCpu* cpu) {
  std::uint32_t context = 0;
  bool silent = cutscene_player_silences_current_context(&context) != 0;
  g_audio.last_context = context;
  if (silent) {
    cpu->gpr[VEXM_EAX] = 0;
    cpu->gpr[VEXM_ESP] += 4;
    ++g_audio.silent;
    return;
  }
  x86_guest_body(cpu, kBrum2, kScriptSoundVa);
  ++g_audio.ordinary;
}

[[maybe_unused]] const int g_registered = x86_register_override(kBrum2, kPresentResponseVa, override_00458700) +
                                          x86_register_override(kBrum2, kStartLineVa, override_0045A170) +
                                          x86_register_override(kBrum2, kScriptSoundVa, override_004A7130);

}  // namespace

int conversation_player_state(VexmCpu*) {
  std::uint32_t conversation = current_conversation(), count = 0;
  std::uint8_t flags = 0;
  if (!conversation || !guest_memory_try_read(conversation + kFlagsAt, &flags, 1)) return kConversation_unreadable;
  if (!(flags & kVisible)) return kConversation_inactive;
  std::uint32_t ids[kMaxResponses];
  if (!read32(conversation + kResponseCountAt, &count) || count > kMaxResponses ||
      (count && !guest_memory_try_read(conversation + kResponsesAt, ids, 4 * count))) {
    return kConversation_unreadable;
  }
  std::uint32_t available = 0;
  for (std::uint32_t i = 0; i < count; ++i) available += ids[i] != kUnavailable;
  return available == 0 ? kConversation_waiting : available == 1 ? kConversation_deterministic : kConversation_choice;
}

const char* conversation_player_state_name(int state) { return cutscene::name_in(kStateNames, state); }

int conversation_player_selection(VexmCpu* cpu, ConversationPlayerSelection* out) {
  if (!cpu || !out || conversation_player_state(cpu) != kConversation_deterministic) return 0;
  std::uint32_t conversation = current_conversation();
  std::uint32_t advance = game_calls::method(conversation, kAdvanceSlot);
  std::int16_t choice = 0;
  if (!advance || !guest_memory_try_read(conversation + kSelectedAt, &choice, 2)) return 0;
  // The line record's first word leads to its presenter.
  std::uint32_t lookup = brum2_address(kLineLookupVa), line = 0;
  if (lookup && game_calls::code_at(lookup)) {
    line = GuestCall::thiscall(*cpu, lookup, conversation, {game_calls::word_at(conversation + kLineIdAt)});
  }
  *out = {conversation, advance, static_cast<std::uint32_t>(static_cast<std::int32_t>(choice)),
          line ? game_calls::word_at(game_calls::word_at(line)) : 0};
  return 1;
}

void cutscene_dialogue_skip_begin() { ++g.skip_depth; }

void cutscene_dialogue_skip_end(VexmCpu* cpu) {
  // At depth 0 there is no bracket to end: counting below it would wrap.
  if (g.skip_depth == 0) return;
  std::uint32_t conversation = g.skip_depth == 1 && cpu ? current_conversation() : 0;
  if (voice_playing(conversation)) {
    ++g.counts.leaked_voices;
    stop_voice(*cpu, conversation);
  }
  --g.skip_depth;
}

int cutscene_dialogue_advance(VexmCpu* cpu) {
  ConversationPlayerSelection selection{};
  if (!conversation_player_selection(cpu, &selection) || !stop_voice(*cpu, selection.conversation)) return 0;
  g.counts.last_line_presenter = selection.line_presenter;
  g.counts.last_conversation = selection.conversation;
  ++g.skip_depth;
  ++g.payload_depth;
  GuestCall::thiscall(*cpu, selection.advance, selection.conversation, {selection.choice});
  --g.payload_depth;
  cutscene_dialogue_skip_end(cpu);
  if (voice_playing(selection.conversation)) {
    ++g.counts.leaked_voices;
    if (!stop_voice(*cpu, selection.conversation)) return 0;
  }
  ++g.counts.advances;
  return 1;
}

int cutscene_dialogue_payload_active() { return g.payload_depth != 0 ? 1 : 0; }

void cutscene_dialogue_snapshot(CutsceneDialogueSnapshot* out) {
  if (out) *out = g.counts;
}

void cutscene_script_audio_snapshot(CutsceneScriptAudioSnapshot* out) {
  if (out) *out = g_audio;
}

namespace cutscene {

void dialogue_reset() {
  g = {};
  g_audio = {};
}

}  // namespace cutscene

}  // namespace tarn::native
