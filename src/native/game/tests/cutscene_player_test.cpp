// The cutscene player: its finishing policy over fake work, the control
// clock, and whole cutscenes of the stand-in game skipped (or not) through
// the mailbox and the game's skip action.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "cutscene_world.hpp"
#include "guest_world.hpp"
#include "tarn/native/cutscene.h"
#include "tarn/native/touch_layout.h"

namespace {

using namespace ziz::cutscene;
using namespace tarn::native;

// --- the policy over fake work ---

// Answers in order; the last one repeats.
struct Script {
  std::vector<int> answers;
  std::size_t next = 0;
  int take() { return answers[next < answers.size() ? next++ : answers.size() - 1]; }
};

struct Fake {
  int active = 1;
  Script control{{0, 1}}, fibers{{1}}, steps{{1}};
  int conversation = 1;
  int steps_taken = 0;
};

Fake& fake(void* ctx) { return *static_cast<Fake*>(ctx); }

constexpr CutscenePlayerOps kFakeOps = {
    [](void* ctx, std::uint64_t* sequence) {
      *sequence = 7;
      return fake(ctx).active;
    },
    [](void* ctx, std::uint64_t sequence) { return sequence == 7 ? fake(ctx).control.take() : -9; },
    [](void* ctx, std::uint64_t, std::uint64_t* fiber) {
      *fiber = 0x100000003ull;
      return fake(ctx).fibers.take();
    },
    [](void* ctx, std::uint64_t, std::uint64_t fiber, std::uint64_t* payload) {
      *payload = fiber == 0x100000003ull ? 1 : 0;
      ++fake(ctx).steps_taken;
      return fake(ctx).steps.take();
    },
    [](void* ctx, std::uint64_t, std::uint64_t payload) { return payload == 1 ? fake(ctx).conversation : 0; },
};

TEST(CutscenePlayer, FinishingEndsInItsOutcomeAndCountsWhy) {
  struct Case {
    const char* name;
    std::function<void(Fake&, CutscenePlayerPolicy&)> set;
    int outcome, steps_taken;
    CutscenePlayerPolicy counted;  // the counters only
  } cases[] = {
      {"completed after two steps", [](Fake& f, CutscenePlayerPolicy&) { f.control = {{0, 0, 1}}; }, 0, 2,
       {0, 1, 1, 1, 0, 0, 0, 0, 2, 0}},
      {"inactive", [](Fake& f, CutscenePlayerPolicy&) { f.active = 0; }, 1, 0, {0, 1, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"the sequence fails", [](Fake& f, CutscenePlayerPolicy&) { f.active = -1; }, 5, 0,
       {0, 1, 0, 0, 0, 0, 0, 1, 0, 0}},
      {"control already released", [](Fake& f, CutscenePlayerPolicy&) { f.control = {{1}}; }, 5, 0,
       {0, 1, 1, 0, 0, 0, 0, 1, 0, 0}},
      {"control unreadable", [](Fake& f, CutscenePlayerPolicy&) { f.control = {{-1}}; }, 5, 0,
       {0, 1, 1, 0, 0, 0, 0, 1, 0, 0}},
      {"nothing owned", [](Fake& f, CutscenePlayerPolicy&) { f.fibers = {{0}}; }, 3, 0,
       {0, 1, 1, 0, 0, 1, 0, 0, 0, 0}},
      {"the next fiber fails", [](Fake& f, CutscenePlayerPolicy&) { f.fibers = {{-1}}; }, 5, 0,
       {0, 1, 1, 0, 0, 0, 0, 1, 0, 0}},
      {"a step makes no progress", [](Fake& f, CutscenePlayerPolicy&) { f.steps = {{0}}; }, 3, 1,
       {0, 1, 1, 0, 0, 1, 0, 0, 0, 0}},
      {"a choice", [](Fake& f, CutscenePlayerPolicy&) { f.steps = {{4}}; }, 2, 1, {0, 1, 1, 0, 1, 0, 0, 0, 0, 0}},
      {"a conversation played, then a step",
       [](Fake& f, CutscenePlayerPolicy&) {
         f.steps = {{3, 2}};
         f.control = {{0, 0, 1}};
       },
       0, 2, {0, 1, 1, 1, 0, 0, 0, 0, 1, 1}},
      {"a conversation that fails",
       [](Fake& f, CutscenePlayerPolicy&) {
         f.steps = {{3}};
         f.conversation = 0;
       },
       5, 1, {0, 1, 1, 0, 0, 0, 0, 1, 0, 0}},
      {"an unknown step answer", [](Fake& f, CutscenePlayerPolicy&) { f.steps = {{5}}; }, 5, 1,
       {0, 1, 1, 0, 0, 0, 0, 1, 0, 0}},
      {"control unreadable after a step", [](Fake& f, CutscenePlayerPolicy&) { f.control = {{0, -1}}; }, 5, 1,
       {0, 1, 1, 0, 0, 0, 0, 1, 1, 0}},
      {"a budget of 1 with more to do",
       [](Fake& f, CutscenePlayerPolicy& p) {
         f.control = {{0, 0, 0, 1}};
         p.step_budget = 1;
       },
       4, 1, {0, 1, 1, 0, 0, 0, 1, 0, 1, 0}},
      {"a budget of 0 is 4096 steps", [](Fake& f, CutscenePlayerPolicy&) { f.control = {{0}}; }, 4, 4096,
       {0, 1, 1, 0, 0, 0, 1, 0, 4096, 0}},
  };
  for (const Case& c : cases) {
    Fake f;
    CutscenePlayerPolicy policy{};
    c.set(f, policy);
    EXPECT_EQ(cutscene_player_finish(&policy, &kFakeOps, &f), c.outcome) << c.name;
    EXPECT_EQ(f.steps_taken, c.steps_taken) << c.name;
    const CutscenePlayerPolicy& w = c.counted;
    EXPECT_EQ(std::vector<std::uint64_t>({policy.requests, policy.invocations, policy.completed, policy.choices,
                                          policy.stalls, policy.runaways, policy.errors, policy.fiber_steps,
                                          policy.conversations}),
              std::vector<std::uint64_t>({w.requests, w.invocations, w.completed, w.choices, w.stalls, w.runaways,
                                          w.errors, w.fiber_steps, w.conversations}))
        << c.name;
  }
  CutscenePlayerPolicy policy{};
  Fake f;
  EXPECT_EQ(cutscene_player_finish(nullptr, &kFakeOps, &f), 5);
  EXPECT_EQ(cutscene_player_finish(&policy, nullptr, &f), 5);
  CutscenePlayerOps missing = kFakeOps;
  missing.play_conversation = nullptr;
  EXPECT_EQ(cutscene_player_finish(&policy, &missing, &f), 5);
  EXPECT_EQ(policy.errors, 2u);
  EXPECT_EQ(policy.requests, 0u) << "missing ops are no request";
  EXPECT_STREQ(cutscene_outcome_name(3), "no-progress");
  EXPECT_STREQ(cutscene_outcome_name(6), "invalid");
}

TEST(CutscenePlayer, AContextIsInheritedOnlyWhileACutsceneIsActive) {
  struct Case {
    int active, creator, event, payload, inherits;
  } cases[] = {{1, 1, 0, 0, 1}, {1, 0, 1, 0, 1}, {1, 0, 0, 1, 1}, {1, 0, 0, 0, 0}, {0, 1, 1, 1, 0}};
  for (const Case& c : cases) {
    EXPECT_EQ(cutscene_player_inherits_context(c.active, c.creator, c.event, c.payload), c.inherits)
        << c.active << c.creator << c.event << c.payload;
  }
}

// --- the control clock ---

TEST(CutsceneClock, StatesOfTheClockAndItsRelease) {
  reset();
  struct Case {
    const char* name;
    std::uint32_t clock;
    float now, release;
    int state;
  } cases[] = {
      {"address 0", 0, 0, 0, 0},
      {"fields past 4 GiB", 0xFFFFFC10u, 0, 0, 0},
      {"an unmapped clock", 0x30000000, 0, 0, 0},
      {"a negative release", CS_CLOCK, 5, -1, 1},
      {"a release still ahead", CS_CLOCK, 5, 7, 1},
      {"a release equal to now", CS_CLOCK, 5, 5, 2},
      {"a release passed", CS_CLOCK, 5, 3, 2},
  };
  for (const Case& c : cases) {
    control_clock().now = c.now;
    control_clock().release = c.release;
    EXPECT_EQ(cutscene_control_clock_state(c.clock), c.state) << c.name;
    std::uint32_t now = 0;
    EXPECT_EQ(cutscene_control_clock_now_bits(c.clock, &now), c.state != 0) << c.name;
    EXPECT_EQ(cutscene_control_clock_release_now(c.clock), c.state != 0) << c.name;
    if (c.state != 0) {
      EXPECT_EQ(now, bits(c.now)) << c.name;
      EXPECT_EQ(control_clock().release, c.now) << c.name;
      EXPECT_EQ(cutscene_control_clock_state(c.clock), 2) << c.name << ": released now";
    }
  }
  EXPECT_STREQ(cutscene_control_clock_name(0), "unreadable");
  EXPECT_STREQ(cutscene_control_clock_name(1), "locked");
  EXPECT_STREQ(cutscene_control_clock_name(2), "released");
  EXPECT_STREQ(cutscene_control_clock_name(3), "invalid");
  EXPECT_EQ(cutscene_control_clock_seconds(bits(-2.5f)), -2.5f);
}

// --- whole cutscenes of the stand-in ---

CutscenePlayerSnapshot snap() {
  CutscenePlayerSnapshot s;
  VexmCpu cpu = ziz::host::fresh_cpu();
  cutscene_player_snapshot(&cpu, &s);
  return s;
}

void setup(CsVariant variant) { call(directory(CS_DIR_SCENARIO_SETUP), 0, {static_cast<std::uint32_t>(variant)}, 0); }
void frame(int n) { call(directory(CS_DIR_SCENARIO_FRAME), 0, {static_cast<std::uint32_t>(n)}, 0); }
void frames(int from, int to) {
  for (int n = from; n <= to; ++n) frame(n);
}
void update() { call(0x004A00D0, 0, {}, 0); }

// The targets of the events the log shows run, in order.
std::vector<std::uint32_t> executed(std::uint32_t from = 0) {
  std::vector<std::uint32_t> out;
  for (std::uint32_t i = from; i < harness().log_count; ++i) {
    if (log_entry(i).function == CS_LOG_EXECUTE) out.push_back(log_entry(i).words[0]);
  }
  return out;
}

// The queued event whose record has this target: its heap entry and record.
struct Queued {
  CsEntry entry;
  CsEventRecord record;
  bool operator==(const Queued& o) const { return std::memcmp(this, &o, sizeof *this) == 0; }
};
bool queued_event(std::uint32_t target, Queued* out) {
  for (std::uint32_t i = 0; i < player().count; ++i) {
    const CsEntry& e = player().heap[i];
    if (player().slots[e.key].target == target) {
      *out = {e, player().slots[e.key]};
      return true;
    }
  }
  return false;
}

int gate(double now) {
  tarn_gameplay_control_hud_drawn(now);
  return tarn_gameplay_control_state(now);
}

TEST(CutsceneScenario, AMailboxRequestRunsTheCutsceneToItsReleaseWithinTheFrame) {
  reset();
  setup(CS_VARIANT_PLAIN);
  frames(1, 9);
  CutscenePlayerSnapshot before = snap();
  EXPECT_EQ(before.active, 1u);
  EXPECT_EQ(before.sequence, 1u);
  EXPECT_EQ(before.owned_contexts, 2u) << "the cutscene context and its child";
  EXPECT_EQ(before.window_active, 1u);
  EXPECT_EQ(before.window_owner, static_cast<std::uint32_t>(CS_PLAYER));
  EXPECT_EQ(before.control_state, 1u);
  EXPECT_EQ(tarn_cutscene_skip_available(), 1);
  EXPECT_EQ(gate(1.0), 2) << "cutscene-locked";
  Queued foreign_before{}, foreign_after{};
  ASSERT_TRUE(queued_event(0xF0, &foreign_before));
  EXPECT_TRUE(executed().empty());

  EXPECT_EQ(tarn_cutscene_skip_request(), 1);
  frame(10);
  CutscenePlayerSnapshot after = snap();
  EXPECT_EQ(after.outcomes[0], 1u) << "completed in that update";
  EXPECT_EQ(after.skip_edges, 1u);
  EXPECT_EQ(after.same_frame_skips, 1u);
  EXPECT_EQ(after.same_guest_time_skips, 1u);
  EXPECT_EQ(executed(), (std::vector<std::uint32_t>{0xA1, 0xA2, 0xA3})) << "earliest first";
  EXPECT_EQ(after.event_steps, 3u);
  EXPECT_EQ(after.plotwyn_steps, 3u) << "the child twice, the cutscene context once";
  EXPECT_EQ(after.fiber_steps, 6u);
  EXPECT_EQ(after.last_event_target, 0xA3u);
  EXPECT_EQ(after.last_event_descriptor, 0x13u);
  EXPECT_EQ(after.releases_authored, 1u);
  EXPECT_EQ(after.releases_consumed, 1u);
  EXPECT_EQ(after.contexts_freed, 2u);
  EXPECT_EQ(after.context_creations, 2u);
  EXPECT_EQ(after.contexts_inherited, 2u);
  EXPECT_EQ(after.requests, 1u);
  EXPECT_EQ(after.invocations, 1u);
  EXPECT_EQ(after.completed, 1u);
  EXPECT_EQ(after.active, 0u);
  EXPECT_EQ(after.owned_contexts, 0u);
  EXPECT_EQ(after.insertion_faults, 0u);
  EXPECT_EQ(control_clock().release, control_clock().now) << "released at the frame's own time";
  ASSERT_TRUE(queued_event(0xF0, &foreign_after));
  EXPECT_TRUE(foreign_before == foreign_after) << "the game's own event, record and entry, byte for byte";
  EXPECT_EQ(player().count, 1u);
  EXPECT_EQ(manager().context_mask, 0u);
  EXPECT_EQ(tarn_cutscene_skip_counts().taken, 1u);

  frame(11);
  EXPECT_EQ(tarn_cutscene_skip_available(), 0) << "the offer is withdrawn";
  EXPECT_EQ(gate(1.1), 3) << "the controls are the player's again";
  EXPECT_EQ(snap().control_state, 2u);
}

TEST(CutsceneScenario, UnskippedTheCutsceneEndsByItselfOnceTheClockIsReleased) {
  reset();
  setup(CS_VARIANT_PLAIN);
  frames(1, 359);
  CutscenePlayerSnapshot mid = snap();
  EXPECT_EQ(mid.active, 1u) << "the release is authored for 12 s";
  EXPECT_EQ(mid.releases_authored, 1u);
  EXPECT_EQ(mid.owned_contexts, 0u) << "both contexts ended and were freed";
  EXPECT_EQ(mid.contexts_freed, 2u);
  EXPECT_EQ(tarn_cutscene_skip_available(), 1);
  frames(360, 362);
  CutscenePlayerSnapshot end = snap();
  EXPECT_EQ(end.active, 0u);
  EXPECT_EQ(end.releases_consumed, 0u);
  EXPECT_EQ(end.skip_edges, 0u);
  EXPECT_EQ(tarn_cutscene_skip_available(), 0);
  EXPECT_EQ(executed(), (std::vector<std::uint32_t>{0xA1, 0xA2, 0xA3})) << "the game ran them at their times";
  for (std::uint64_t n : end.outcomes) EXPECT_EQ(n, 0u);
}

TEST(CutsceneScenario, TheSkipActionIsAnEdgeAndTheMailboxSkipsWhileItIsHeld) {
  reset();
  setup(CS_VARIANT_PLAIN);
  harness().cinematic_mask = 0x100000;
  update();  // down while nothing plays
  EXPECT_EQ(snap().outcomes[1], 1u) << "inactive";
  frames(1, 9);
  EXPECT_EQ(snap().skip_edges, 1u) << "held since before the cutscene: no new edge";
  tarn_cutscene_skip_request();
  frame(10);
  EXPECT_EQ(snap().outcomes[0], 1u);
  EXPECT_EQ(snap().skip_edges, 2u);

  reset();
  setup(CS_VARIANT_PLAIN);
  frames(1, 9);
  for (int n = 10; n <= 12; ++n) {
    harness().cinematic_mask = 0x100000;
    frame(n);
  }
  CutscenePlayerSnapshot s = snap();
  EXPECT_EQ(s.skip_edges, 1u) << "held for three frames";
  EXPECT_EQ(s.outcomes[0], 1u);
  EXPECT_EQ(tarn_cutscene_skip_counts().taken, 0u);
}

TEST(CutsceneScenario, AQueueTheHostCannotProveEndsTheSkipInErrorWithNothingStepped) {
  struct Case {
    const char* name;
    std::function<void()> before_frame_5, after_frame_9;
  } cases[] = {
      {"an in-use count corrupted mid-cutscene", [] {}, [] { ++player().in_use; }},
      {"an insert the game completed wrong", [] { harness().insert_mode = 1; }, [] { harness().insert_mode = 0; }},
      {"a Plotwyn queue entry that names no context", [] {}, [] { queue().context[queue().heap[0].key] += 4; }},
  };
  for (const Case& c : cases) {
    reset();
    setup(CS_VARIANT_PLAIN);
    frames(1, 4);
    c.before_frame_5();
    frames(5, 9);
    c.after_frame_9();
    std::uint32_t logged = harness().log_count;
    tarn_cutscene_skip_request();
    frame(10);
    CutscenePlayerSnapshot s = snap();
    EXPECT_EQ(s.outcomes[5], 1u) << c.name;
    EXPECT_GE(s.insertion_faults, 1u) << c.name;
    EXPECT_EQ(s.fiber_steps, 0u) << c.name;
    EXPECT_EQ(s.event_steps + s.plotwyn_steps, 0u) << c.name;
    EXPECT_TRUE(executed(logged).empty()) << c.name;
    EXPECT_EQ(s.active, 1u) << c.name << ": the game plays on";
  }
}

TEST(CutsceneScenario, AThirtyFirstContextIsNeverOwnedNorStepped) {
  reset();
  setup(CS_VARIANT_CROWD);
  frames(1, 9);
  EXPECT_EQ(snap().owned_contexts, 30u) << "the level context and the first 29 children";
  EXPECT_EQ(snap().context_creations, 30u);
  tarn_cutscene_skip_request();
  frame(10);
  CutscenePlayerSnapshot s = snap();
  EXPECT_EQ(s.outcomes[0], 1u);
  EXPECT_EQ(s.plotwyn_steps, 57u) << "the first child once, each other owned child twice";
  const CsContext& last = at<CsContext>(context_address(29));
  EXPECT_EQ(manager().context_mask, 1u << 29) << "only the unowned child is left";
  EXPECT_EQ(last.finished, 0u);
  EXPECT_EQ(last.pending, 0u) << "it never ran";
  ASSERT_EQ(queue().count, 1u);
  EXPECT_EQ(queue().context[queue().heap[0].key], context_address(29));
  EXPECT_EQ(queue().heap[0].time, 4.5f);
}

TEST(CutsceneScenario, AConversationWithLinesToChooseOrAdvanceStopsTheSkip) {
  struct Case {
    const char* name;
    std::uint32_t global, responses[3], count;
    int outcome;
  } cases[] = {
      {"two lines to choose from", CS_CONVERSATION, {4, 9, 0}, 2, 2},
      {"a single line on a conversation with nothing to advance it", CS_CONVERSATION, {4, 0xFFFFFFFF, 0}, 2, 5},
      {"no conversation object", 0, {0, 0, 0}, 0, 5},
      {"nine responses", CS_CONVERSATION, {1, 2, 3}, 9, 5},
  };
  for (const Case& c : cases) {
    reset();
    setup(CS_VARIANT_PLAIN);
    frames(1, 100);  // the events have run; the child waits for 5 s
    at<std::uint32_t>(CS_CONVERSATION_GLOBAL) = c.global;
    at<std::uint8_t>(CS_CONVERSATION + 0x21B24) = 2;
    at<std::uint32_t>(CS_CONVERSATION + 0x4E0) = c.count;
    std::memcpy(guest_host_ptr(CS_CONVERSATION + 0x4C0), c.responses, sizeof c.responses);
    std::vector<std::uint8_t> conversation(0x24000), game(sizeof(CsManager));
    std::memcpy(conversation.data(), guest_host_ptr(CS_CONVERSATION), conversation.size());
    std::memcpy(game.data(), &manager(), game.size());
    tarn_cutscene_skip_request();
    frame(101);
    CutscenePlayerSnapshot s = snap();
    EXPECT_EQ(s.outcomes[c.outcome], 1u) << c.name;
    EXPECT_EQ(s.fiber_steps, 0u) << c.name;
    EXPECT_EQ(std::memcmp(conversation.data(), guest_host_ptr(CS_CONVERSATION), conversation.size()), 0) << c.name;
    EXPECT_EQ(std::memcmp(game.data(), &manager(), game.size()), 0) << c.name << ": the contexts wait on";
  }
  reset();
  EXPECT_EQ(conversation_player_state(nullptr), 0) << "not running";
  at<std::uint8_t>(CS_CONVERSATION + 0x21B24) = 2;
  EXPECT_EQ(conversation_player_state(nullptr), 1) << "running, nothing to answer";
  EXPECT_STREQ(conversation_player_state_name(2), "deterministic");
  EXPECT_STREQ(conversation_player_state_name(5), "invalid");
}

TEST(CutsceneScenario, TheControlLockStartsACutsceneOnlyFromARunningContext) {
  reset();
  auto lock = [](float time) { call(0x00469130, CS_CLOCK, {bits(time)}, 4); };
  lock(-1.0f);
  EXPECT_EQ(snap().active, 0u) << "no Plotwyn context is current";
  EXPECT_EQ(control_clock().release, -1.0f) << "the game's own body ran";
  current_context() = context_address(3);
  lock(-1.0f);
  CutscenePlayerSnapshot s = snap();
  EXPECT_EQ(s.active, 1u);
  EXPECT_EQ(s.sequence, 1u);
  EXPECT_EQ(s.owned_contexts, 1u);
  EXPECT_EQ(s.window_active, 0u) << "no event player seen yet";
  EXPECT_EQ(s.ownership_lost, 0u);
  lock(std::nanf(""));
  EXPECT_EQ(snap().releases_authored, 0u) << "not a number is no release";
  lock(2.0f);
  EXPECT_EQ(snap().releases_authored, 1u);
  lock(-1.0f);
  EXPECT_EQ(snap().sequence, 1u) << "still the same cutscene";
  update();
  EXPECT_EQ(snap().active, 1u) << "locked again";
}

TEST(CutsceneScenario, ABudgetOfOneGivesRunawayAfterOneStep) {
  reset(1);
  setup(CS_VARIANT_PLAIN);
  frames(1, 9);
  tarn_cutscene_skip_request();
  frame(10);
  CutscenePlayerSnapshot s = snap();
  EXPECT_EQ(s.outcomes[4], 1u);
  EXPECT_EQ(s.fiber_steps, 1u);
  EXPECT_EQ(executed(), std::vector<std::uint32_t>{0xA1});
  frame(11);
  EXPECT_EQ(tarn_cutscene_skip_available(), 1) << "the cutscene plays on";
}

}  // namespace
