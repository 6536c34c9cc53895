// The dialogue of a skip on the stand-in game: skips over conversations
// (one line advanced, a choice left alone, leaked voices stopped), the
// suppression of responses and line starts inside the skip bracket only,
// the single available line's selection, and script sounds silenced only
// for the skipped scene's own contexts.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "cutscene_world.hpp"
#include "guest_world.hpp"
#include "tarn/native/cutscene.h"

namespace {

using namespace ziz::cutscene;
using namespace tarn::native;

constexpr std::uint32_t kStartLine = 0x0045A170, kPresentResponse = 0x00458700, kSoundCommand = 0x004A7130;

CutscenePlayerSnapshot player_snapshot() {
  CutscenePlayerSnapshot s;
  VexmCpu cpu = ziz::host::fresh_cpu();
  cutscene_player_snapshot(&cpu, &s);
  return s;
}
CutsceneDialogueSnapshot dialogue() {
  CutsceneDialogueSnapshot d;
  cutscene_dialogue_snapshot(&d);
  return d;
}
CutsceneScriptAudioSnapshot audio() {
  CutsceneScriptAudioSnapshot a;
  cutscene_script_audio_snapshot(&a);
  return a;
}

void frame(int n) { call(directory(CS_DIR_SCENARIO_FRAME), 0, {static_cast<std::uint32_t>(n)}, 0); }

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The conversation's slot 0 presenter of the stand-in's line record.
std::uint32_t line_presenter() { return guest_read32(guest_read32(directory(CS_DIR_LINE))); }

TEST(CutsceneDialogue, ASkipMeetsTheConversationTheSceneHolds) {
  struct Case {
    const char* name;
    std::function<void(Scripts&)> set;
    int outcome;
    CutsceneDialogueSnapshot counted;  // the counters only
    const char* logged;                // the conversation's calls inside the skip
  } cases[] = {
      {"one line: its voice stopped, its start and response suppressed, its context owned",
       [](Scripts& s) {
         conversation().responses[1] = 0xFFFFFFFF;
         conversation().voice = 0x44;
         harness().voice_next = 0x90;
         std::uint32_t script = s.script(), link = script;
         s.node(link, CS_H_VALUE, {5});
         harness().advance_script = script;
         harness().advance_time = 0.5f;
         harness().advance_waits = 1;
       },
       kCutscene_completed, {1, 1, 0, 0, 1, 1, 0, 0, 0, 0}, "Line51 Snd Stop44 Advance0 N"},
      {"a choice: nothing is called", [](Scripts&) {}, kCutscene_choice, {}, ""},
      {"a voice left playing is stopped at the bracket's end",
       [](Scripts&) {
         conversation().response_count = 0;
         conversation().voice = 0x55;
       },
       kCutscene_completed, {0, 1, 0, 0, 0, 0, 1, 0, 0, 0}, "Snd Stop55"},
      {"a voice the advance plays itself is stopped after it",
       [](Scripts&) {
         conversation().responses[0] = 0xFFFFFFFF;
         harness().advance_voice = 0x66;
         harness().advance_waits = 1;
       },
       kCutscene_completed, {1, 1, 0, 0, 1, 1, 1, 0, 0, 0}, "Line51 Advance0 Snd Stop66"},
      {"no sound system to stop the voice: nothing is advanced",
       [](Scripts&) {
         conversation().responses[1] = 0xFFFFFFFF;
         conversation().voice = 0x44;
         harness().no_sound = 1;
       },
       kCutscene_error, {0, 0, 0, 0, 0, 0, 1, 0, 0, 0}, "Line51 Snd Snd"},
  };
  for (const Case& c : cases) {
    reset();
    call(directory(CS_DIR_SCENARIO_SETUP), 0, {CS_VARIANT_PLAIN}, 0);
    for (int n = 1; n <= 100; ++n) frame(n);  // the events have run; both contexts wait
    conversation_world();
    Scripts scripts;
    c.set(scripts);
    std::uint32_t logged = harness().log_count;
    tarn_cutscene_skip_request();
    frame(101);
    CutscenePlayerSnapshot s = player_snapshot();
    EXPECT_EQ(s.outcomes[c.outcome], 1u) << c.name;
    CutsceneDialogueSnapshot d = dialogue();
    const CutsceneDialogueSnapshot& w = c.counted;
    EXPECT_EQ(std::vector<std::uint64_t>({d.advances, d.voices_stopped, d.ordinary_responses, d.ordinary_line_starts,
                                          d.suppressed_responses, d.suppressed_line_starts, d.leaked_voices}),
              std::vector<std::uint64_t>({w.advances, w.voices_stopped, w.ordinary_responses, w.ordinary_line_starts,
                                          w.suppressed_responses, w.suppressed_line_starts, w.leaked_voices}))
        << c.name;
    EXPECT_EQ(calls_of(logged, conversation_function), c.logged) << c.name << ": " << calls(logged);
    if (c.outcome == kCutscene_completed) {
      EXPECT_EQ(conversation().voice, 0u) << c.name << ": silent after the skip";
    }
  }
}

TEST(CutsceneDialogue, TheOneLineAdvanceOwnsItsContextAndLeavesTheSceneRunnable) {
  reset();
  call(directory(CS_DIR_SCENARIO_SETUP), 0, {CS_VARIANT_PLAIN}, 0);
  for (int n = 1; n <= 100; ++n) frame(n);
  conversation_world();
  conversation().responses[0] = 0xFFFFFFFF;
  conversation().selected = -3;
  conversation().pending = 0x77;
  Scripts s;
  std::uint32_t script = s.script(), link = script;
  s.node(link, CS_H_VALUE, {5});
  harness().advance_script = script;
  harness().advance_time = 0.5f;
  harness().advance_waits = 1;
  CutscenePlayerSnapshot before = player_snapshot();
  tarn_cutscene_skip_request();
  frame(101);
  CutscenePlayerSnapshot after = player_snapshot();
  EXPECT_EQ(after.outcomes[kCutscene_completed], 1u);
  EXPECT_EQ(after.conversations, 1u);
  EXPECT_EQ(after.contexts_inherited - before.contexts_inherited, 1u) << "the advanced line's context";
  EXPECT_EQ(after.plotwyn_steps, 4u) << "it ran once, the child twice, the cutscene context once";
  EXPECT_TRUE(has(calls(), "Advance-3")) << "the choice value sign-extended: " << calls();
  EXPECT_EQ(conversation().pending, 0u) << "the suppressed response cleared the pending one";
  CutsceneDialogueSnapshot d = dialogue();
  EXPECT_EQ(d.last_conversation, static_cast<std::uint32_t>(CS_CONVERSATION));
  EXPECT_EQ(d.last_line_presenter, line_presenter());
  EXPECT_EQ(cutscene_dialogue_payload_active(), 0);
}

TEST(CutsceneDialogue, ResponsesAndLineStartsAreSuppressedOnlyInsideTheBracket) {
  reset();
  conversation_world();
  harness().voice_next = 0x90;
  harness().refuse_response = 1;
  VexmCpu cpu = ziz::host::fresh_cpu();
  auto attempt = [] {
    call(kStartLine, CS_CONVERSATION, {7}, 4);
    conversation().pending = 9;
    return call(kPresentResponse, CS_CONVERSATION, {0x31}, 4) & 0xFF;
  };
  struct Step {
    const char* name;
    std::function<void()> bracket;
    bool suppressed;
  } steps[] = {
      {"no bracket", [] {}, false},
      {"an end below depth 0 does nothing", [&] { cutscene_dialogue_skip_end(&cpu); }, false},
      {"inside", [] { cutscene_dialogue_skip_begin(); }, true},
      {"nested", [] { cutscene_dialogue_skip_begin(); }, true},
      {"the inner end", [&] { cutscene_dialogue_skip_end(&cpu); }, true},
      {"the outer end", [&] { cutscene_dialogue_skip_end(&cpu); }, false},
  };
  for (const Step& s : steps) {
    s.bracket();
    std::uint32_t logged = harness().log_count;
    CutsceneDialogueSnapshot before = dialogue();
    std::uint32_t al = attempt();
    CutsceneDialogueSnapshot after = dialogue();
    EXPECT_EQ(calls(logged), s.suppressed ? "" : "Start7 Present31") << s.name;
    EXPECT_EQ(al, s.suppressed ? 0u : 1u) << s.name;
    EXPECT_EQ(conversation().pending, s.suppressed ? 0u : 0x31u) << s.name;
    EXPECT_EQ(after.suppressed_line_starts - before.suppressed_line_starts, s.suppressed ? 1u : 0u) << s.name;
    EXPECT_EQ(after.suppressed_responses - before.suppressed_responses, s.suppressed ? 1u : 0u) << s.name;
    EXPECT_EQ(after.ordinary_line_starts - before.ordinary_line_starts, s.suppressed ? 0u : 1u) << s.name;
    EXPECT_EQ(after.ordinary_responses - before.ordinary_responses, s.suppressed ? 0u : 1u) << s.name;
  }
  EXPECT_EQ(dialogue().leaked_voices, 1u) << "the voice still playing when the outer bracket ended";
  EXPECT_EQ(dialogue().voices_stopped, 1u);
  // A line start that plays no new voice is no line start.
  harness().voice_next = 0;
  std::uint64_t starts = dialogue().ordinary_line_starts;
  call(kStartLine, CS_CONVERSATION, {7}, 4);
  EXPECT_EQ(dialogue().ordinary_line_starts, starts);
  // At depth 0 an end stops nothing, and the depth does not wrap: the game's
  // calls still run.
  conversation().voice = 0x12;
  cutscene_dialogue_skip_end(&cpu);
  EXPECT_EQ(dialogue().leaked_voices, 1u);
  EXPECT_EQ(conversation().voice, 0x12u);
  std::uint32_t logged = harness().log_count;
  call(kStartLine, CS_CONVERSATION, {7}, 4);
  EXPECT_EQ(calls(logged), "Start7");
}

TEST(CutsceneDialogue, TheSingleLinesSelection) {
  reset();
  conversation_world();
  VexmCpu cpu = ziz::host::fresh_cpu();
  ConversationPlayerSelection sel{};
  EXPECT_EQ(conversation_player_selection(&cpu, &sel), 0) << "two lines to choose from";
  conversation().responses[0] = 0xFFFFFFFF;
  conversation().selected = -2;
  ASSERT_EQ(conversation_player_selection(&cpu, &sel), 1);
  EXPECT_EQ(sel.conversation, static_cast<std::uint32_t>(CS_CONVERSATION));
  EXPECT_EQ(sel.advance, guest_read32(directory(CS_DIR_CONVERSATION_VTABLE) + 4 * 6));
  EXPECT_EQ(sel.choice, 0xFFFFFFFEu);
  EXPECT_EQ(sel.line_presenter, line_presenter());
  EXPECT_EQ(calls(), "Line51");
  harness().line = 0;
  ASSERT_EQ(conversation_player_selection(&cpu, &sel), 1);
  EXPECT_EQ(sel.line_presenter, 0u) << "no line record";
  EXPECT_EQ(conversation_player_selection(nullptr, &sel), 0);
  conversation().vtable = 0;
  EXPECT_EQ(conversation_player_selection(&cpu, &sel), 0) << "nothing to advance with";
}

TEST(CutsceneDialogue, OnlyTheSkippedScenesOwnContextsAreSilenced) {
  reset();
  Scripts s;
  std::uint32_t cut = s.script(), link = cut;
  s.node(link, CS_H_LOCK, {bits(-1.0f)});
  s.node(link, CS_H_CALL, {kSoundCommand});
  s.node(link, CS_H_INSERT, {bits(1.0f), s.record(0xB1, 0x21, 4, kSoundCommand)});
  at<CsNode>(s.node(link, CS_H_WAIT, {bits(10.0f)})).stop = 1;
  s.node(link, CS_H_CALL, {kSoundCommand});
  s.node(link, CS_H_LOCK, {bits(12.0f)});
  // A context of the rest of the game, waiting where the skip never steps.
  std::uint32_t other = s.script(), other_link = other;
  at<CsNode>(s.node(other_link, CS_H_WAIT, {bits(100.0f)})).stop = 1;
  std::uint32_t unowned = create(other, 0.0f);
  std::uint32_t context = create(cut, 0.0f);
  frame(1);
  EXPECT_EQ(audio().ordinary, 1u) << "the cutscene plays";
  EXPECT_EQ(audio().last_context, context);
  // The owned event's sound is issued while that context is the current one.
  current_context() = unowned;
  std::uint32_t logged = harness().log_count;
  tarn_cutscene_skip_request();
  frame(2);
  EXPECT_EQ(player_snapshot().outcomes[kCutscene_completed], 1u);
  CutsceneScriptAudioSnapshot a = audio();
  EXPECT_EQ(a.ordinary, 2u) << "the unowned context's sound plays mid-skip";
  EXPECT_EQ(a.silent, 1u) << "the owned context's own sound inside the skip";
  EXPECT_EQ(a.last_context, context);
  EXPECT_EQ(harness().sound_commands, 2u) << "the silent one never reached the game";
  std::vector<std::uint32_t> played;
  for (std::uint32_t i = logged; i < harness().log_count; ++i) {
    if (log_entry(i).function == CS_LOG_SOUND_COMMAND) played.push_back(log_entry(i).ecx);
  }
  EXPECT_EQ(played, std::vector<std::uint32_t>({unowned})) << "the one that reached the game in the skip";
  std::uint32_t outside = 1;
  EXPECT_EQ(cutscene_player_silences_current_context(&outside), 0) << "no skip runs";
  EXPECT_EQ(outside, unowned) << "the current context, as it stands";
}

}  // namespace
