// The timed-event queue takeover and the Plotwyn players on the stand-in
// cutscene game: validation and what an unproven queue does, the ownership
// window, the runner's walk and frame, the queue's checks, and the
// differential run of random sequences through the overrides and through
// the stand-in's own bodies.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "cutscene_internal.hpp"
#include "cutscene_world.hpp"
#include "guest_world.hpp"
#include "tarn/native/dispatch.h"
#include "tarn/native/cutscene.h"

namespace {

using namespace ziz::cutscene;
using namespace tarn::native;

using Bytes = std::vector<std::uint8_t>;

Bytes bytes_at(std::uint32_t address, std::uint32_t size) {
  const auto* p = static_cast<const std::uint8_t*>(guest_host_ptr(address));
  return Bytes(p, p + size);
}
void put_bytes(std::uint32_t address, const Bytes& b) { std::memcpy(guest_host_ptr(address), b.data(), b.size()); }
Bytes player_bytes() { return bytes_at(CS_PLAYER, sizeof(CsEventPlayer)); }

int always_owned(const VexmCpu*, void*) { return 1; }
int never_owned(const VexmCpu*, void*) { return 0; }

bool owned(const CutsceneEventOwnershipWindow& w, std::uint32_t slot) { return (w.owned[slot / 32] >> (slot % 32)) & 1; }
bool foreign(const CutsceneEventOwnershipWindow& w, std::uint32_t slot) {
  return (w.foreign[slot / 32] >> (slot % 32)) & 1;
}

// Three events at 1, 2 and 3 s inserted by the game itself, each watched as
// foreign: the window is active on the player.
struct Queued {
  Scripts s;
  CutsceneEventOwnershipWindow window{};
  explicit Queued(CutsceneInsertionPredicate owner = never_owned) {
    reset();
    EXPECT_EQ(cutscene_event_player_watch_insertions(&window, owner, nullptr), 1);
    for (int k = 1; k <= 3; ++k) insert(static_cast<float>(k), s.record(0xB0 + k, k));
    EXPECT_TRUE(window.active);
    EXPECT_EQ(cutscene_event_player_insertion_faults(), 0u);
  }
};

TEST(CutsceneEvents, AQueueThatDoesNotValidateHandsTheInsertToTheGameAndCountsOneFault) {
  const float nan = std::nanf("");
  struct Case {
    const char* name;
    std::function<void(CsEventPlayer&)> damage;
  } cases[] = {
      {"a child earlier than its parent", [](CsEventPlayer& p) { p.heap[1].time = -5.0f; }},
      {"a slot queued twice", [](CsEventPlayer& p) { p.heap[2].key = p.heap[1].key; }},
      {"a time that is not a number", [nan](CsEventPlayer& p) { p.heap[2].time = nan; }},
      {"the in-use count one high", [](CsEventPlayer& p) { ++p.in_use; }},
      {"the in-use count one low", [](CsEventPlayer& p) { --p.in_use; }},
      {"the bitmap copies differ", [](CsEventPlayer& p) { p.bitmap_copy[3] ^= 1; }},
      {"a bit past slot 1124 in both bitmaps",
       [](CsEventPlayer& p) {
         p.bitmap[35] |= 1u << 31;
         p.bitmap_copy[35] |= 1u << 31;
         ++p.in_use;
       }},
      {"a slot past 1124 queued", [](CsEventPlayer& p) { p.heap[2].key = 1125; }},
      {"more than 1125 entries", [](CsEventPlayer& p) { p.count = 1126; }},
  };
  for (const Case& c : cases) {
    Queued q;
    std::uint32_t added = q.s.record(0xC0, 0);
    c.damage(player());
    Bytes damaged = player_bytes();
    insert(4.0f, added);
    EXPECT_EQ(cutscene_event_player_insertion_faults(), 1u) << c.name;
    EXPECT_FALSE(q.window.active) << c.name << ": a later skip refuses";
    Bytes after = player_bytes();
    put_bytes(CS_PLAYER, damaged);
    insert_reference(4.0f, added);
    EXPECT_TRUE(after == player_bytes()) << c.name << ": the game's own insert ran, and nothing else";
  }
  struct Owner {
    const char* name;
    std::uint32_t address;
  } owners[] = {{"address 0", 0}, {"an object past 4 GiB", 0xFFFF8000}, {"an unmapped object", 0x30000000}};
  for (const Owner& o : owners) {
    Queued q;
    Bytes before = player_bytes();
    call(0x004B2B40, o.address, {bits(4.0f), q.s.record(0xC0, 0)}, 8);
    EXPECT_EQ(cutscene_event_player_insertion_faults(), 1u) << o.name;
    EXPECT_EQ(harness().foreign_inserts, 1u) << o.name << ": the game's insert was called";
    EXPECT_TRUE(before == player_bytes()) << o.name;
  }
}

TEST(CutsceneEvents, AnInsertTheGameCompletedWrongIsAFaultThoughItStays) {
  struct Case {
    const char* name;
    std::uint32_t mode, count_after;
  } cases[] = {{"two slots and two entries", 1, 5}, {"a queued entry's time moved", 2, 4}};
  for (const Case& c : cases) {
    Queued q;
    harness().insert_mode = c.mode;
    insert(0.5f, q.s.record(0xC0, 0));
    EXPECT_EQ(player().count, c.count_after) << c.name;
    EXPECT_EQ(cutscene_event_player_insertion_faults(), 1u) << c.name;
    EXPECT_FALSE(q.window.active) << c.name;
  }
}

TEST(CutsceneEvents, RunDueRunsStrictlyEarlierEventsEarliestFirst) {
  reset();
  Scripts s;
  for (float t : {3.0f, 1.0f, 2.0f, 2.5f}) insert(t, s.record(static_cast<std::uint32_t>(t * 10), 0));
  run_due(1.0f);
  EXPECT_EQ(calls(), "") << "due means strictly earlier";
  run_due(2.5f);
  EXPECT_EQ(calls(), "Ea R1 E14 R2") << "slots 1 and 2 in time order, 2.5 stays";
  EXPECT_EQ(player().count, 2u);
  EXPECT_EQ(player().in_use, 2u);
  EXPECT_EQ(cutscene_event_player_captured_owner(), static_cast<std::uint32_t>(CS_PLAYER));
  EXPECT_EQ(cutscene_event_player_insertion_faults(), 0u);
}

TEST(CutsceneEvents, AQueueThatStopsValidatingHandsTheRestOfTheRunToTheGame) {
  struct Case {
    const char* name;
    bool damaged_before;
    const char* calls;
  } cases[] = {
      {"damaged before the run", true, "E1 R0 E2 R1"},
      {"damaged by the first event", false, "E1 R0 E2 R1"},
  };
  for (const Case& c : cases) {
    reset();
    Scripts s;
    insert(1.0f, s.record(1, 0, c.damaged_before ? 0 : 2, 1));
    insert(2.0f, s.record(2, 0));
    insert(3.0f, s.record(3, 0));
    if (c.damaged_before) ++player().in_use;
    Bytes start = player_bytes();
    run_due(2.5f);
    EXPECT_EQ(calls(), c.calls) << c.name << ": every due event still ran";
    EXPECT_EQ(cutscene_event_player_insertion_faults(), 1u) << c.name;
    Bytes after = player_bytes();
    put_bytes(CS_PLAYER, start);
    call(directory(CS_DIR_RUN_DUE), CS_PLAYER, {bits(2.5f)}, 4);
    EXPECT_TRUE(after == player_bytes()) << c.name << ": as the game's own run would leave it";
  }
}

int g_seen_owned_execution = -1;
int owned_noting_execution(const VexmCpu*, void*) {
  g_seen_owned_execution = cutscene_event_player_executing_owned();
  return 1;
}

TEST(CutsceneEvents, AnEventInsertingWhileItRunsValidatesWithItsOwnSlot) {
  struct Case {
    const char* name;
    CutsceneInsertionPredicate owner;
    bool nested_owned;
    int seen_owned_execution;
  } cases[] = {{"the watch owns it", owned_noting_execution, true, 1},
               {"the watch leaves it foreign", never_owned, false, -1}};
  for (const Case& c : cases) {
    reset();
    Scripts s;
    CutsceneEventOwnershipWindow w{};
    ASSERT_EQ(cutscene_event_player_watch_insertions(&w, c.owner, nullptr), 1);
    insert(1.0f, s.record(1, 0, 1, bits(5.0f), s.record(2, 0)));
    g_seen_owned_execution = -1;
    run_due(1.5f);
    EXPECT_EQ(cutscene_event_player_insertion_faults(), 0u) << c.name;
    ASSERT_EQ(player().count, 1u);
    std::uint32_t nested = player().heap[0].key;
    EXPECT_EQ(owned(w, nested), c.nested_owned) << c.name;
    EXPECT_EQ(foreign(w, nested), !c.nested_owned) << c.name;
    EXPECT_EQ(g_seen_owned_execution, c.seen_owned_execution) << c.name;
    EXPECT_EQ(cutscene_event_player_executing_owned(), 0) << c.name;
  }
}

TEST(CutsceneEvents, RemovingTheLastEntryWritesOnlyTheCount) {
  reset();
  Scripts s;
  for (float t : {1.0f, 2.0f, 3.0f, 4.0f}) insert(t, s.record(1, 0));
  Bytes before = player_bytes();
  cutscene::HeapEntry copy[4];
  std::memcpy(copy, player().heap, sizeof copy);
  cutscene::heap_remove(CS_PLAYER + offsetof(CsEventPlayer, count), CS_PLAYER + offsetof(CsEventPlayer, heap), copy,
                        4, 3);
  Bytes after = player_bytes();
  std::uint32_t count_at = offsetof(CsEventPlayer, count);
  for (std::uint32_t i = 0; i < after.size(); ++i) {
    if (i < count_at || i >= count_at + 4) {
      ASSERT_EQ(after[i], before[i]) << "byte " << i;
    }
  }
  EXPECT_EQ(player().count, 3u);
}

TEST(CutsceneEvents, WindowOperationsAnswerMinusOneZeroOrOne) {
  CutsceneEventOwnershipWindow w{};
  std::uint32_t slot = 0;
  reset();
  EXPECT_EQ(cutscene_event_player_window_begin(nullptr), -1);
  EXPECT_EQ(cutscene_event_player_window_begin(&w), 0) << "no event player seen yet";
  EXPECT_EQ(cutscene_event_player_window_claim_new(&w), -1) << "inactive";
  EXPECT_EQ(cutscene_event_player_next_owned(&w, &slot), -1) << "inactive";
  EXPECT_EQ(cutscene_event_player_watch_insertions(nullptr, always_owned, nullptr), -1);
  EXPECT_EQ(cutscene_event_player_watch_insertions(&w, nullptr, nullptr), -1);
  w.owner = 0x1234;
  EXPECT_EQ(cutscene_event_player_watch_insertions(&w, always_owned, nullptr), 1);
  EXPECT_EQ(w.owner, 0u) << "cleared while no owner was captured";
  w.active = true;
  EXPECT_EQ(cutscene_event_player_watch_insertions(&w, always_owned, nullptr), -1) << "active without an owner";

  Queued q;
  CutsceneEventOwnershipWindow other{};
  other.active = true;
  other.owner = CS_PLAYER + 8;
  EXPECT_EQ(cutscene_event_player_watch_insertions(&other, always_owned, nullptr), -1) << "another owner";
  EXPECT_EQ(cutscene_event_player_window_claim_new(&other), -1) << "another owner";
  CutsceneEventOwnershipWindow fresh{};
  EXPECT_EQ(cutscene_event_player_window_begin(&fresh), 1);
  EXPECT_TRUE(fresh.active);
  EXPECT_EQ(fresh.owner, static_cast<std::uint32_t>(CS_PLAYER));
  EXPECT_EQ(fresh.foreign[0], 7u) << "the three queued slots";
  EXPECT_EQ(cutscene_event_player_window_claim_new(&fresh), 0);
  EXPECT_EQ(cutscene_event_player_next_owned(&fresh, &slot), 0) << "nothing owned";
  EXPECT_EQ(cutscene_event_player_next_owned(&fresh, nullptr), -1);
  EXPECT_EQ(cutscene_event_player_step_owned_slot(nullptr, &fresh, 0), -1);
  VexmCpu cpu = ziz::host::fresh_cpu();
  EXPECT_EQ(cutscene_event_player_step_owned_slot(&cpu, &fresh, 1125), -1) << "past the slots";
  EXPECT_EQ(cutscene_event_player_step_owned_slot(&cpu, &fresh, 0), -1) << "not owned";
  EXPECT_EQ(cutscene_event_player_step_owned(&cpu, &fresh), 0) << "nothing owned";
  fresh.owned[0] |= 1u << 9;
  EXPECT_EQ(cutscene_event_player_step_owned_slot(&cpu, &fresh, 9), 0) << "owned but not queued";
  ++player().in_use;
  EXPECT_EQ(cutscene_event_player_window_begin(&fresh), -1) << "the captured owner's queue does not validate";
  EXPECT_EQ(cutscene_event_player_window_claim_new(&fresh), -1);
  EXPECT_EQ(cutscene_event_player_watch_insertions(&fresh, always_owned, nullptr), -1);
  CutsceneEventOwnershipWindow idle{};
  EXPECT_EQ(cutscene_event_player_watch_insertions(&idle, always_owned, nullptr), -1) << "begun on a bad queue";
  EXPECT_EQ(cutscene_event_player_insertion_faults(), 0u) << "host operations count no fault";
}

TEST(CutsceneEvents, ClaimsForgetFreedSlotsAndCountEachOwnedSlotOnce) {
  Queued q(always_owned);  // slots 0, 1, 2 owned as they were inserted
  EXPECT_EQ(q.window.owned[0], 7u);
  EXPECT_EQ(q.window.foreign[0], 0u);
  EXPECT_EQ(cutscene_event_player_window_claim_new(&q.window), 3);
  EXPECT_EQ(cutscene_event_player_window_claim_new(&q.window), 0) << "claimed already";
  run_due(1.5f);  // slot 0 runs and is freed
  EXPECT_EQ(q.window.owned[0], 7u);
  EXPECT_EQ(cutscene_event_player_window_claim_new(&q.window), 0);
  EXPECT_EQ(q.window.owned[0], 6u) << "the freed slot is forgotten";
  EXPECT_EQ(q.window.claimed[0], 6u);
  insert(9.0f, q.s.record(9, 0));  // reuses slot 0, owned again
  EXPECT_EQ(cutscene_event_player_window_claim_new(&q.window), 1);
  EXPECT_EQ(q.window.foreign[0], 0u);
}

TEST(CutsceneEvents, StepOwnedRunsTheEarliestOwnedEventAndLeavesForeignOnes) {
  reset();
  Scripts s;
  CutsceneEventOwnershipWindow w{};
  ASSERT_EQ(cutscene_event_player_watch_insertions(&w, never_owned, nullptr), 1);
  insert(0.5f, s.record(0xF, 0));  // slot 0, foreign and earliest
  ASSERT_EQ(cutscene_event_player_watch_insertions(&w, always_owned, nullptr), 1);
  insert(3.0f, s.record(3, 0));     // slot 1
  insert(1.0f, s.record(0x1A, 0));  // slot 2
  insert(1.0f, s.record(0x1B, 0));  // slot 3: ties with slot 2, later in the heap
  insert(2.0f, s.record(2, 0, 2, 1));  // slot 4: stepping it breaks the queue
  std::uint32_t slot = 99;
  EXPECT_EQ(cutscene_event_player_next_owned(&w, &slot), 1);
  EXPECT_EQ(slot, 3u) << "slot 3 sifted above slot 2";
  VexmCpu cpu = ziz::host::fresh_cpu();
  EXPECT_EQ(cutscene_event_player_step_owned(&cpu, &w), 1);
  EXPECT_EQ(cutscene_event_player_step_owned(&cpu, &w), 1);
  EXPECT_EQ(calls(), "E1b R3 E1a R2");
  EXPECT_EQ(cutscene_event_player_step_owned(&cpu, &w), 2) << "the claim after the step fails";
  EXPECT_FALSE(w.active);
  EXPECT_EQ(cutscene_event_player_step_owned(&cpu, &w), -1);
  EXPECT_EQ(calls(), "E1b R3 E1a R2 E2 R4") << "the foreign event never ran";
  EXPECT_EQ(cutscene_event_player_insertion_faults(), 0u);
}

// --- the Plotwyn runner and player ---

struct Walk {
  Scripts s;
  std::uint32_t script, context;
  std::uint32_t link;
  Walk() {
    reset();
    script = s.script();
    link = script;
    context = s.alloc(sizeof(CsContext));
    at<CsContext>(context).script = script;
    at<CsContext>(context).root = CS_NOT_FOUND;
  }
  CsContext& c() { return at<CsContext>(context); }
  CsNode& node(std::uint32_t n) { return at<CsNode>(n); }
  // Variable k of the context's map: its key, children and value.
  void variable(std::uint32_t k, std::uint32_t key, std::uint32_t value, std::uint32_t left = CS_NOT_FOUND,
                std::uint32_t right = CS_NOT_FOUND) {
    c().tree[k] = {left, right, key, 0};
    c().values[k] = value;
  }
  void name(std::uint32_t k, std::uint32_t key, const char* text) {
    CsScript& sc = at<CsScript>(script);
    sc.names[k] = {key, s.text(text)};
    if (sc.name_count <= k) sc.name_count = k + 1;
  }
};

TEST(Plotwyn, TheRunnerWalksAsTheGamesDoes) {
  struct Case {
    const char* name;
    std::function<std::string(Walk&)> build;  // the expected calls
    std::uint32_t ended, pending_node;        // pending_node: index of the node left pending, or -1
  };
  const Case cases[] = {
      {"a pending node resumes there and is cleared first",
       [](Walk& w) {
         w.s.node(w.link, CS_H_VALUE, {1});
         std::uint32_t second = w.s.node(w.link, CS_H_VALUE, {2});
         w.c().pending = second;
         return std::string("H0(2)");
       },
       1, ~0u},
      {"a stop node whose next is 0 ends the context",
       [](Walk& w) {
         w.node(w.s.node(w.link, CS_H_VALUE, {1})).stop = 1;
         return std::string("H0(1)");
       },
       1, ~0u},
      {"a stop node waits at its next node",
       [](Walk& w) {
         w.node(w.s.node(w.link, CS_H_VALUE, {1})).stop = 1;
         w.s.node(w.link, CS_H_VALUE, {2});
         return std::string("H0(1)");
       },
       0, 1},
      {"a branch whose result answers 2 takes the alternative",
       [](Walk& w) {
         std::uint32_t branch = w.s.node(w.link, CS_H_RESULT, {5, 2});
         w.node(branch).branch = 1;
         w.s.node(w.link, CS_H_VALUE, {2});
         std::uint32_t alt = w.s.script();
         w.node(branch).alternative = w.s.node(alt, CS_H_VALUE, {3});
         return std::string("H1(5,2) T P0 H0(3)");
       },
       1, ~0u},
      {"a branch whose result answers 1 goes on",
       [](Walk& w) {
         std::uint32_t branch = w.s.node(w.link, CS_H_RESULT, {5, 1});
         w.node(branch).branch = 1;
         w.s.node(w.link, CS_H_VALUE, {2});
         return std::string("H1(5,1) T P0 H0(2)");
       },
       1, ~0u},
      {"a node without a handler is passed over",
       [](Walk& w) {
         w.s.empty_node(w.link);
         w.s.node(w.link, CS_H_VALUE, {4});
         return std::string("H0(4)");
       },
       1, ~0u},
      {"a root of 0x3FFFFFFF passes every argument unchanged",
       [](Walk& w) {
         w.s.node(w.link, CS_H_VALUE, {77, 0, 1});
         return std::string("H0(77,0,1)");
       },
       1, ~0u},
      {"an argument equal to the root key takes its value without a search",
       [](Walk& w) {
         w.c().root = 0;
         w.variable(0, 77, 4242);
         w.s.node(w.link, CS_H_VALUE, {77});
         return std::string("H0(4242)");
       },
       1, ~0u},
      {"an argument below the root key is searched from the left child",
       [](Walk& w) {
         w.c().root = 0;
         w.variable(0, 50, 5050, 1, 2);
         w.variable(1, 20, 2020);
         w.variable(2, 80, 8080);
         w.s.node(w.link, CS_H_VALUE, {20, 90, 60});
         return std::string("S20@1 S90@2 S60@2 H0(2020,90,60)");
       },
       1, ~0u},
      {"a binding stores the result in the variable it names",
       [](Walk& w) {
         std::uint32_t v = w.s.variable();
         w.c().root = 0;
         w.variable(0, 33, v);
         w.name(0, 7, "other");
         w.name(1, 33, "score");
         at<CsNode>(w.s.node(w.link, CS_H_VALUE, {9})).binding = w.s.text("score");
         return std::string("S9@1073741823 H0(9) L S33@0 W9");
       },
       1, ~0u},
      {"a binding to an unknown name searches key 0 from a stack word",
       [](Walk& w) {
         w.c().root = 0;
         w.variable(0, 33, w.s.variable());
         at<CsNode>(w.s.node(w.link, CS_H_VALUE, {9})).binding = w.s.text("nobody");
         return std::string("S9@1073741823 H0(9) L S*0@0");
       },
       1, ~0u},
      {"an empty binding text binds nothing",
       [](Walk& w) {
         at<CsNode>(w.s.node(w.link, CS_H_VALUE, {9})).binding = w.s.text("");
         return std::string("H0(9)");
       },
       1, ~0u},
  };
  for (const Case& c : cases) {
    Walk w;
    std::string expected = c.build(w);
    std::uint32_t first = at<CsScript>(w.script).first;
    std::vector<std::uint32_t> nodes;
    for (std::uint32_t n = first; n; n = at<CsNode>(n).next) nodes.push_back(n);
    current_context() = 0x5150;
    EXPECT_EQ(run(w.context), c.ended) << c.name;
    EXPECT_EQ(calls(), expected) << c.name;
    EXPECT_EQ(w.c().pending, c.pending_node == ~0u ? 0 : nodes[c.pending_node]) << c.name;
    EXPECT_EQ(current_context(), 0x5150u) << c.name << ": the current context is restored";
  }
  Walk w;
  std::uint32_t v = w.s.variable();
  w.c().root = 0;
  w.variable(0, 33, v);
  w.name(0, 33, "score");
  CsNode& bound = at<CsNode>(w.s.node(w.link, CS_H_VALUE, {9}));
  bound.binding = w.s.text("score");
  bound.binding_word = 0x77;
  at<CsScript>(w.script).names_argument = 0x55;
  run(w.context);
  EXPECT_EQ(at<CsResult>(v).value, 9u);
  const CsLogEntry& lookup = log_entry(2);
  EXPECT_EQ(lookup.ecx, w.script + 4);
  EXPECT_EQ(lookup.words[0], bound.binding) << "the pair as the node gives it";
  EXPECT_EQ(lookup.words[1], 0x77u);
  EXPECT_EQ(lookup.words[2], 0x55u);
  const CsLogEntry& search = log_entry(3);
  EXPECT_EQ(search.ecx, w.context + 8);
  EXPECT_EQ(search.words[0], w.script + offsetof(CsScript, names)) << "the key word of the name found";
  EXPECT_EQ(log_entry(0).words[0], at<CsScript>(w.script).first + offsetof(CsNode, args)) << "the argument's word";
}

TEST(Plotwyn, HandlersRunBelowTheRunnersFrameWithTheBlockAndCountInIt) {
  Walk w;
  w.s.node(w.link, CS_H_ESP, {11, 12, 13});
  VexmCpu cpu = ziz::host::fresh_cpu();
  std::uint32_t entry = cpu.gpr[VEXM_ESP] - 4;  // where the call's return address goes
  x86_guest_thiscall_copy(cpu, 0x004D8B30, w.context, {}, 0);
  EXPECT_EQ(harness().handler_esp, entry - 132 - 8) << "the frame, then the block pointer and a return address";
  EXPECT_EQ(harness().handler_block, entry - 64);
  EXPECT_EQ(guest_read32(entry - 64), 11u);
  EXPECT_EQ(guest_read32(entry - 56), 13u);
  EXPECT_EQ(guest_read32(entry - 36), 3u) << "the count";
}

using PlotwynDeathTest = ::testing::Test;

TEST(PlotwynDeathTest, ANodeTheGameCouldNotRunStopsTheRunNamingIt) {
  struct Case {
    const char* name;
    std::function<void(Walk&, std::uint32_t node)> damage;
    const char* line;
  } cases[] = {
      {"eight arguments", [](Walk& w, std::uint32_t n) { w.node(n).count = 8; },
       "PLOTWYN: node 0x[0-9a-f]{8} has 8 arguments; retail 004d8b30 provides storage for at most 7"},
      {"a branch on a null result",
       [](Walk& w, std::uint32_t n) {
         w.node(n).handler = handler(CS_H_VALUE);
         w.node(n).args[0] = 0;
         w.node(n).branch = 1;
       },
       "PLOTWYN: node 0x[0-9a-f]{8}: the branch result word at 0x00000000 is unreadable"},
      {"a next node that is not mapped", [](Walk& w, std::uint32_t n) { w.node(n).next = 0x30000000; },
       "PLOTWYN: node 0x30000000: the node word at 0x30000028 is unreadable"},
  };
  for (const Case& c : cases) {
    EXPECT_DEATH(
        {
          Walk w;
          std::uint32_t n = w.s.node(w.link, CS_H_RESULT, {1, 1});
          c.damage(w, n);
          run(w.context);
        },
        c.line)
        << c.name;
  }
}

// Contexts of the manager queued through the game's own create.
struct Players {
  Scripts s;
  std::uint32_t script, link;
  Players() {
    reset();
    script = s.script();
    link = script;
  }
  std::uint32_t context(float time) { return create(script, time); }
};

TEST(Plotwyn, AQueueThatDoesNotValidateIsNeverStepped) {
  const float nan = std::nanf("");
  struct Case {
    const char* name;
    std::function<void()> damage;
  } cases[] = {
      {"31 entries", [] { queue().count = 31; }},
      {"an id of 30", [] { queue().heap[1].key = 30; }},
      {"an id twice", [] { queue().heap[1].key = queue().heap[0].key; }},
      {"a context 4 bytes off a context", [] { queue().context[queue().heap[0].key] += 4; }},
      {"a context past the thirty", [] { queue().context[queue().heap[0].key] = context_address(30); }},
      {"a time that is not a number", [nan] { queue().heap[1].time = nan; }},
      {"no manager", [] { harness().manager = 0; }},
  };
  for (const Case& c : cases) {
    Players p;
    p.s.node(p.link, CS_H_VALUE, {1});
    std::uint32_t first = p.context(1.0f);
    p.context(2.0f);
    c.damage();
    Bytes before = bytes_at(CS_MANAGER, sizeof(CsManager));
    VexmCpu cpu = ziz::host::fresh_cpu();
    std::uint32_t found = 0;
    EXPECT_EQ(plotwyn_player_step_context(&cpu, first), -1) << c.name;
    EXPECT_EQ(plotwyn_player_next_owned(&cpu, [](std::uint32_t, void*) { return 1; }, nullptr, &found), -1) << c.name;
    EXPECT_TRUE(before == bytes_at(CS_MANAGER, sizeof(CsManager))) << c.name;
    EXPECT_EQ(calls(), "N N") << c.name;
  }
  // The game's resume meets an unproven queue: the game resumes it itself.
  Players p;
  p.s.node(p.link, CS_H_VALUE, {1});
  p.context(1.0f);
  ++queue().count;
  queue().heap[1] = {nan, 7};
  queue().context[7] = context_address(0);
  resume(2.0f);
  EXPECT_EQ(cutscene_event_player_insertion_faults(), 1u);
  EXPECT_EQ(calls(), "N H0(1) F C0 Q0") << "the game's own resume ran what was due";
}

TEST(Plotwyn, ResumeRunsStrictlyEarlierContextsAndReleasesWhatEnded) {
  Players p;
  p.s.node(p.link, CS_H_VALUE, {1});
  std::uint32_t wait = p.s.node(p.link, CS_H_WAIT, {bits(4.0f)});
  at<CsNode>(wait).stop = 1;
  p.s.node(p.link, CS_H_VALUE, {2});
  p.context(1.0f);
  p.context(2.0f);
  resume(1.0f);
  EXPECT_EQ(calls(2), "") << "due means strictly earlier";
  resume(3.0f);
  EXPECT_EQ(calls(2), "H0(1) H2(1082130432) Q0 H0(1) H2(1082130432) Q1");
  EXPECT_EQ(queue().count, 2u) << "both wait again with new ids";
  resume(5.0f);
  EXPECT_EQ(calls(8), "H0(2) F C0 Q2 H0(2) F C1 Q0");
  EXPECT_EQ(queue().count, 0u);
  EXPECT_EQ(manager().context_mask, 0u);
  EXPECT_EQ(cutscene_event_player_insertion_faults(), 0u);
}

TEST(Plotwyn, AManagerThatChangesDuringAStepStopsIt) {
  Players p;
  p.s.node(p.link, CS_H_VALUE, {1});
  std::uint32_t first = p.context(1.0f);
  p.context(2.0f);
  harness().manager_after_finish = CS_MANAGER + 4;
  VexmCpu cpu = ziz::host::fresh_cpu();
  EXPECT_EQ(plotwyn_player_step_context(&cpu, first), -1);
  EXPECT_EQ(calls(2), "H0(1) F Q0") << "the queue id is released, the context is not";
  harness().manager = CS_MANAGER;
  harness().manager_after_finish = CS_MANAGER + 4;
  resume(3.0f);
  EXPECT_EQ(calls(5), "H0(1) F Q1") << "the resume stops after the step";
  EXPECT_EQ(manager().context_mask, 3u);
}

TEST(Plotwyn, NextOwnedPicksTheEarliestOwnedContextFirstInHeapOrderOnTies) {
  Players p;
  std::uint32_t wait = p.s.node(p.link, CS_H_WAIT, {bits(9.0f)});
  at<CsNode>(wait).stop = 1;
  p.s.node(p.link, CS_H_VALUE, {2});
  std::uint32_t late = p.context(3.0f), a = p.context(1.0f), b = p.context(1.0f), early = p.context(0.5f);
  std::vector<std::uint32_t> mine = {late, a, b};
  auto owned_by_me = [](std::uint32_t c, void* data) {
    auto* list = static_cast<std::vector<std::uint32_t>*>(data);
    return std::find(list->begin(), list->end(), c) != list->end() ? 1 : 0;
  };
  VexmCpu cpu = ziz::host::fresh_cpu();
  std::uint32_t found = 0;
  EXPECT_EQ(plotwyn_player_next_owned(&cpu, owned_by_me, &mine, &found), 1);
  std::uint32_t first_tie = 0;
  for (std::uint32_t i = 0; i < queue().count && !first_tie; ++i) {
    std::uint32_t c = queue().context[queue().heap[i].key];
    if (c == a || c == b) first_tie = c;
  }
  EXPECT_EQ(found, first_tie);
  EXPECT_EQ(plotwyn_player_next_owned(&cpu, nullptr, &mine, &found), -1);
  EXPECT_EQ(plotwyn_player_next_owned(&cpu, owned_by_me, &mine, nullptr), -1);
  EXPECT_EQ(plotwyn_player_step_owned(&cpu, owned_by_me, &mine), 1) << "ran and waits again";
  EXPECT_EQ(plotwyn_player_step_context(&cpu, found), 2) << "ended and released";
  EXPECT_EQ(plotwyn_player_step_context(&cpu, found), 0) << "not queued";
  std::vector<std::uint32_t> none;
  EXPECT_EQ(plotwyn_player_next_owned(&cpu, owned_by_me, &none, &found), 0);
  EXPECT_NE(early, 0u);
}

// --- the differential ---

// What a sequence may touch, compared between the two runs.
struct Region {
  const char* name;
  std::uint32_t address, size;
};
constexpr Region kRegions[] = {
    {"event player", CS_PLAYER, sizeof(CsEventPlayer)},
    {"manager", CS_MANAGER, sizeof(CsManager)},
    {"scripts", CS_SCRIPTS, 0x4000},
    {"current context", CS_CURRENT_CONTEXT, 4},
};

// One random sequence, built the same way for both runs.
class Sequence {
 public:
  explicit Sequence(std::uint32_t seed) : rng_(seed) {}

  // Scripts, records and variables in the script area; the ops to run.
  void build() {
    for (int k = 0; k < 6; ++k) {
      if (pick(3) == 0) {
        std::uint32_t inner = s_.record(0x200 + k, k), when = time_bits();
        records_.push_back(s_.record(0x100 + k, k, 1, when, inner));
      } else {
        records_.push_back(s_.record(0x100 + k, k));
      }
    }
    for (int k = 0; k < 4; ++k) scripts_.push_back(s_.script());
    for (std::uint32_t k = 0; k < scripts_.size(); ++k) fill(k);
    int ops = 6 + pick(14);
    for (int i = 0; i < ops; ++i) ops_.push_back({pick(5), time(), pick(4), pick(6), pick(30)});
  }

  // The ops through the game's addresses or through the stand-in's bodies.
  void run(bool reference) {
    harness().reference = reference ? 1 : 0;
    for (const Op& op : ops_) {
      switch (op.kind) {
        case 0:
          call(reference ? directory(CS_DIR_INSERT) : 0x004B2B40, CS_PLAYER, {bits(op.time), records_[op.record]}, 8);
          break;
        case 1: call(reference ? directory(CS_DIR_RUN_DUE) : 0x004B2D70, CS_PLAYER, {bits(op.time)}, 4); break;
        case 2:
          call(reference ? directory(CS_DIR_CREATE) : 0x004D8700, CS_MANAGER, {scripts_[op.script], bits(op.time)}, 8);
          break;
        case 3: call(reference ? directory(CS_DIR_RESUME) : 0x004D9640, kQueueAddress, {bits(op.time)}, 4); break;
        default:
          if (manager().context_mask >> op.context & 1) {
            call(reference ? directory(CS_DIR_RUN) : 0x004D8B30, context_address(op.context), {}, 0);
          }
          break;
      }
    }
    harness().reference = 0;
  }

 private:
  struct Op {
    std::uint32_t kind;
    float time;
    std::uint32_t script, record, context;
  };
  static constexpr std::uint32_t kKeyBase = 1000;

  std::uint32_t pick(std::uint32_t n) { return std::uniform_int_distribution<std::uint32_t>(0, n - 1)(rng_); }
  // Half seconds, so that times tie.
  float time() { return 0.5f * static_cast<float>(pick(21)); }
  std::uint32_t time_bits() { return bits(time()); }

  // A variable map template, names, and a chain of nodes. A script creates
  // contexts of later scripts only, so that creation ends.
  void fill(std::uint32_t index) {
    std::uint32_t script = scripts_[index];
    CsScript& sc = at<CsScript>(script);
    std::uint32_t keys = pick(6);
    for (std::uint32_t k = 0; k < keys; ++k) {
      std::uint32_t key = kKeyBase + 10 * k + pick(10);
      place(sc, k, key);
      sc.template_values[k] = pick(3) ? s_.variable(pick(100), pick(3)) : 0;
      if (k < 3) {
        char name[8] = {'v', static_cast<char>('a' + k), 0};
        sc.names[k] = {key, s_.text(name)};
        sc.name_count = k + 1;
      }
    }
    sc.names_argument = pick(1000);
    std::uint32_t link = script;
    std::vector<std::uint32_t> nodes;
    std::uint32_t count = 1 + pick(6);
    for (std::uint32_t i = 0; i < count; ++i) nodes.push_back(node(link, keys, index));
    for (std::uint32_t i = 0; i < count; ++i) {
      CsNode& n = at<CsNode>(nodes[i]);
      if (n.branch) n.alternative = i + 2 < count && pick(2) ? nodes[i + 2] : 0;
    }
  }

  // Key k inserted into the template's search tree.
  static void place(CsScript& sc, std::uint32_t k, std::uint32_t key) {
    sc.template_tree[k] = {CS_NOT_FOUND, CS_NOT_FOUND, key, 0};
    if (sc.template_root == CS_NOT_FOUND) {
      sc.template_root = k;
      return;
    }
    std::uint32_t at_node = sc.template_root;
    for (;;) {
      CsTreeNode& t = sc.template_tree[at_node];
      std::uint32_t& child = key < t.key ? t.left : t.right;
      if (child == CS_NOT_FOUND) {
        child = k;
        return;
      }
      at_node = child;
    }
  }

  std::uint32_t argument(std::uint32_t keys) {
    std::uint32_t k = keys ? pick(keys + 2) : keys;
    return k < keys ? kKeyBase + 10 * k + pick(10) : pick(50);
  }

  std::uint32_t node(std::uint32_t& link, std::uint32_t keys, std::uint32_t script) {
    std::uint32_t n = 0, later = static_cast<std::uint32_t>(scripts_.size()) - script - 1;
    std::uint32_t kind = pick(7);
    if (kind == 4 && later == 0) kind = 5;
    switch (kind) {
      case 0: n = s_.empty_node(link); break;
      case 1: n = s_.node(link, CS_H_RESULT, {argument(keys), pick(3)}); break;
      case 2: n = s_.node(link, CS_H_WAIT, {time_bits()}); break;
      case 3: n = s_.node(link, CS_H_INSERT, {time_bits(), records_[pick(records_.size())]}); break;
      case 4: n = s_.node(link, CS_H_CREATE, {scripts_[script + 1 + pick(later)], time_bits()}); break;
      default: {
        n = s_.node(link, CS_H_VALUE, {});
        std::uint32_t args = pick(8);
        for (std::uint32_t i = 0; i < args; ++i) at<CsNode>(n).args[i] = argument(keys);
        at<CsNode>(n).count = args;
        break;
      }
    }
    CsNode& nd = at<CsNode>(n);
    if (kind == 2 || pick(8) == 0) nd.stop = 1;
    if (kind == 1 && !nd.stop && pick(2)) nd.branch = 1;
    if (nd.handler && pick(3) == 0) {
      static const char* const kBindings[] = {"va", "vb", "vc", "none"};
      nd.binding = s_.text(kBindings[pick(4)]);
      nd.binding_word = pick(10);
    }
    return n;
  }

  std::mt19937 rng_;
  Scripts s_;
  std::vector<std::uint32_t> records_, scripts_;
  std::vector<Op> ops_;
};

// The regions and the log, into a buffer kept across sequences.
void snapshot(Bytes* out) {
  out->clear();
  auto add = [out](std::uint32_t address, std::uint32_t size) {
    const auto* p = static_cast<const std::uint8_t*>(guest_host_ptr(address));
    out->insert(out->end(), p, p + size);
  };
  for (const Region& r : kRegions) add(r.address, r.size);
  add(CS_HARNESS + offsetof(CsHarness, log_count), 4);
  add(CS_LOG, harness().log_count * static_cast<std::uint32_t>(sizeof(CsLogEntry)));
}

// Where two snapshots first differ, named; empty when they do not.
std::string first_difference(const Bytes& a, const Bytes& b) {
  if (a == b) return "";
  std::size_t i = 0;
  while (i < a.size() && i < b.size() && a[i] == b[i]) ++i;
  std::size_t offset = i;
  for (const Region& r : kRegions) {
    if (offset < r.size) return std::string(r.name) + " +" + std::to_string(offset);
    offset -= r.size;
  }
  return "log byte " + std::to_string(offset);
}

TEST(CutsceneEventsAndPlotwyn, TenThousandRandomSequencesLeaveWhatTheGamesBodiesLeave) {
  constexpr std::uint32_t kSequences = 10000, kSeedBase = 0x5EED0000;
  std::uint64_t logged = 0;
  Bytes through_overrides, through_bodies;
  for (std::uint32_t i = 0; i < kSequences; ++i) {
    std::uint32_t seed = kSeedBase + i;
    reset();
    Sequence native(seed);
    native.build();
    native.run(false);
    ASSERT_EQ(cutscene_event_player_insertion_faults(), 0u) << "seed " << seed;
    ASSERT_EQ(harness().log_overflow, 0u) << "seed " << seed;
    snapshot(&through_overrides);
    logged += harness().log_count;
    reset();
    Sequence reference(seed);
    reference.build();
    reference.run(true);
    snapshot(&through_bodies);
    std::string where = first_difference(through_overrides, through_bodies);
    ASSERT_EQ(where, "") << "seed " << seed << " (" << calls() << ")";
  }
  EXPECT_GT(logged, 20u * kSequences) << "the sequences call the game's functions";
}

}  // namespace
