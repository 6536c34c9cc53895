// The conversation a cutscene skip meets, read from the game, and the
// dialogue side of a skip. The skip bracket only counts its depth here, and
// no line is advanced on a skip's behalf yet: a conversation with a single
// available line ends a skip in error until the dialogue takes part.
#include "cutscene_internal.hpp"
#include "tarn/native/cutscene.h"
#include "tarn/native/guest_memory.h"
#include "tarn/native/player_input.h"

namespace tarn::native {
namespace {

constexpr std::uint32_t kConversationVa = 0x00717AAC;
constexpr std::uint32_t kResponsesAt = 0x4C0, kResponseCountAt = 0x4E0, kRunningAt = 0x21B24;
constexpr std::uint32_t kMaxResponses = 8, kUnavailable = 0xFFFFFFFF;
constexpr std::uint8_t kRunning = 2;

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

std::uint32_t g_skip_depth = 0;

}  // namespace

int conversation_player_state(VexmCpu*) {
  std::uint32_t at = brum2_address(kConversationVa), conversation = 0, count = 0;
  std::uint8_t running = 0;
  if (!at || !guest_memory_try_read(at, &conversation, 4) || conversation == 0 ||
      !guest_memory_try_read(conversation + kRunningAt, &running, 1)) {
    return kConversation_unreadable;
  }
  if (!(running & kRunning)) return kConversation_inactive;
  std::uint32_t ids[kMaxResponses];
  if (!guest_memory_try_read(conversation + kResponseCountAt, &count, 4) || count > kMaxResponses ||
      (count && !guest_memory_try_read(conversation + kResponsesAt, ids, 4 * count))) {
    return kConversation_unreadable;
  }
  std::uint32_t available = 0;
  for (std::uint32_t i = 0; i < count; ++i) available += ids[i] != kUnavailable;
  return available == 0 ? kConversation_waiting : available == 1 ? kConversation_deterministic : kConversation_choice;
}

const char* conversation_player_state_name(int state) { return cutscene::name_in(kStateNames, state); }

void cutscene_dialogue_skip_begin() { ++g_skip_depth; }

void cutscene_dialogue_skip_end(VexmCpu*) {
  if (g_skip_depth) --g_skip_depth;
}

int cutscene_dialogue_advance(VexmCpu*) { return 0; }

int cutscene_dialogue_payload_active() { return 0; }

}  // namespace tarn::native
