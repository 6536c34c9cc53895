// The coordinator's decisions over a fake game, with presence off and the
// peers it would have heard put into its table by hand: the LAN row and
// its label, join requests answered (the lobby's four players, the not
// joinable line), a chosen host joined or abandoned, a lost host followed
// or left by choice, names with control bytes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "coordinator.hpp"
#include "fake_game.hpp"
#include "lan_netns.hpp"
#include "tarn/config.h"
#include "ziz_testing/log_capture.hpp"

namespace {

using namespace tarn::net::presence;
using tarn::lan::Coordinator;
using tarn::lan::SessionDirector;
using Calls = std::vector<std::string>;

// The sender address that hear() records for a peer; with presence off, nothing in these tests is
// sent to it.
constexpr std::array<std::uint8_t, 4> kThere = {10, 77, 0, 2};

using ziz::lan::occurrences;

// Each test gets a fresh game, director and coordinator wired together. The declaration order
// matters: C++ initializes members in that order, and director and c are built from the ones above
// them. Tests set and read the coordinator's fields directly instead of going through the network.
class Decisions : public ::testing::Test {
 protected:
  void SetUp() override {
    c.presence_started = true;  // presence stays off: nothing is sent or heard
    // A campaign map makes this machine announce itself as playing; with "frontend" loaded it
    // announces nothing, which some tests rely on.
    c.loaded_map = "act1_test";
  }
  void hear(std::uint64_t id, std::uint8_t phase, std::uint8_t players, const std::string& name) {
    // The entry is stamped with t, the time of the latest poll, so a test that needs a later
    // hearing must poll first.
    c.presence.peers.heard(id, Announce{phase, players, name}, t, kThere, nullptr);
  }
  void poll_at(double at) {
    // The clock is moved before the poll, so that a hear() after it uses the same time.
    t = at;
    c.poll(cpu, t);
  }
  // What this machine announces, as answer_join_requests takes it; std::nullopt in its place means
  // nothing is announced.
  std::optional<Announce> playing() const { return Announce{kPhasePlaying, 1, "zzv-a"}; }

  ziz::lan::FakeGame game;
  SessionDirector director{game};
  Coordinator c{game, director, "zzv-a", 0xA};
  VexmCpu cpu{};
  double t = 10;
};

TEST_F(Decisions, APlayingPeerIsOfferedAndChoosingItAsksItEveryTwoSeconds) {
  ziz::testing::CaptureLog log;
  hear(0xB, kPhasePlaying, 1, "zzv-b");
  poll_at(10);
  EXPECT_EQ(c.label, "Join zzv-b");
  EXPECT_STREQ(c.join_label(), "Join zzv-b");
  EXPECT_EQ(c.status(), "presence: playing; 1 LAN game(s) heard; row \"Join zzv-b\"\nfacts: map \"act1_test\", "
                        "client 0, session players 0");
  c.join_chosen();
  EXPECT_NE(log.text().find("[tarn] lan: joining \"zzv-b\" (playing)\n"), std::string::npos) << log.text();
  // The first request is due at the time of the last poll, 10, so the next poll at 10 sends it
  // without delay.
  EXPECT_EQ(c.next_join_request, 10);
  std::vector<double> asked;
  // No socket is open to watch, so a request is recognized by its due time moving. Polls come
  // every half second, but only those at 10, 12, 14 and 16 move it; after the last, at 16.5, the
  // next is due at 18.
  for (double at = 10; at < 17; at += 0.5) {
    double before = c.next_join_request;
    poll_at(at);
    if (c.next_join_request != before) asked.push_back(at);
  }
  EXPECT_EQ(asked, (std::vector<double>{10, 12, 14, 16}));
  EXPECT_EQ(c.label, "Joining zzv-b...");
  EXPECT_NE(c.status().find("presence: not announced;"), std::string::npos) << "a pending join announces nothing";
  // The host's phase turning to lobby is what ends the asking: the next poll hands a join to the
  // director.
  hear(0xB, kPhaseLobby, 1, "zzv-b");
  poll_at(17);
  EXPECT_NE(log.text().find("[tarn] lan: \"zzv-b\" has its lobby open; joining\n"), std::string::npos);
  poll_at(17.5);  // the join script begins at the poll after its request
  EXPECT_TRUE(director.running());
  EXPECT_FALSE(c.pending_join);
  // The pending join becomes the joined host, whose name is needed later if the game with it is
  // lost.
  ASSERT_TRUE(c.joined_host);
  EXPECT_EQ(c.joined_host->name, "zzv-b");
}

// The lobby size is the players already here plus the distinct requesters, at most four. A playing
// game counts as one even when it reports 0 players, so one request gives 1 + 1 = 2; a network
// game of two with two requests gives 2 + 2 = 4. Of ten requesters three fit beside the host, and
// a full game of four requests no script.
TEST_F(Decisions, JoinRequestsRequestTheHostScriptForTheLobbyTheyMake) {
  struct Case {
    const char* name;
    std::uint8_t phase, players;
    std::vector<std::uint64_t> ids;
    std::uint32_t expected;  // 0: nothing requested
    const char* line;
  } cases[] = {
      {"one asks a playing game", kPhasePlaying, 0, {0xB}, 2,
       "lan: 1 player(s) asked to join; re-forming this playing as a LAN lobby for 2\n"},
      {"two ask a network game of two", kPhaseNetworkGame, 2, {0xB, 0xC}, 4,
       "lan: 2 player(s) asked to join; re-forming this network game as a LAN lobby for 4\n"},
      {"one asks twice, another once", kPhasePlaying, 0, {0xB, 0xB, 0xC}, 3,
       "lan: 2 player(s) asked to join; re-forming this playing as a LAN lobby for 3\n"},
      {"ten ask a playing game", kPhasePlaying, 0, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, 4,
       "lan: 3 player(s) asked to join; re-forming this playing as a LAN lobby for 4\n"},
      {"one asks a network game of four", kPhaseNetworkGame, 4, {0xB}, 0,
       "lan: more players asked to join than the lobby holds (4); the rest are ignored\n"},
  };
  for (const Case& k : cases) {
    // Each case needs its own director, because requests that arrive while one is hosting extend
    // the existing lobby instead of starting a script.
    ziz::lan::FakeGame g;
    SessionDirector d(g);
    Coordinator co(g, d, "zzv-a", 0xA);
    LocalFacts facts;
    facts.players = k.players;
    ziz::testing::CaptureLog log;
    co.answer_join_requests(k.ids, facts, Announce{k.phase, k.players, "zzv-a"});
    EXPECT_NE(log.text().find(k.line), std::string::npos) << k.name << "\n" << log.text();
    // No poll has run yet: hosting() is true from the accepted request on, not from the first step
    // of the script.
    EXPECT_EQ(d.hosting(), k.expected != 0) << k.name;
    if (k.expected) {
      EXPECT_EQ(d.expected_players(), k.expected) << k.name;
      EXPECT_EQ(co.requesters_base + co.requesters.size(), k.expected) << k.name;
    }
    // The cap also holds for the case that requests nothing.
    EXPECT_LE(co.requesters_base + co.requesters.size(), 4u) << k.name;
  }
}

TEST_F(Decisions, WhileHostingMoreRequestersRaiseTheLobbyToFourAndTheRestAreDroppedWithOneLine) {
  ziz::testing::CaptureLog log;
  LocalFacts facts;
  c.answer_join_requests({0xB}, facts, playing());
  EXPECT_EQ(director.expected_players(), 2u);
  // Nothing is announced now, yet the request counts because a host script is pending. 0xB is
  // known already, so only 0xC adds a player: 1 + 2 = 3.
  c.answer_join_requests({0xB, 0xC}, facts, std::nullopt);
  EXPECT_EQ(director.expected_players(), 3u);
  EXPECT_NE(log.text().find("[tarn] lan: 1 more player(s) asked to join; the lobby now waits for 3\n"),
            std::string::npos);
  std::vector<std::uint64_t> ten;
  for (std::uint64_t id = 100; id < 110; ++id) ten.push_back(id);
  // The first of the ten takes the fourth place and nine are turned away. On the second call that
  // first one is already a requester, so again nine are counted, 18 in all.
  c.answer_join_requests(ten, facts, std::nullopt);
  c.answer_join_requests(ten, facts, std::nullopt);
  EXPECT_EQ(director.expected_players(), 4u);
  EXPECT_EQ(c.requesters.size(), 3u);
  EXPECT_EQ(occurrences(log.text(), "the lobby holds (4)"), 1u) << "once per host script";
  EXPECT_EQ(c.presence.counts.past_cap, 18u) << "9 of each ten; the one taken is not counted again";
  // The next host script may log it once more.
  game.capture_succeeds = false;
  c.poll(cpu, 11);  // the script begins and stops
  // The failed capture ended the first script, so the director accepts a new one. Going straight
  // to the director shows that the log line is allowed again even when the coordinator did not
  // make the request itself.
  ASSERT_TRUE(director.request(SessionDirector::Role::host, 0));
  c.answer_join_requests(ten, facts, std::nullopt);
  EXPECT_EQ(occurrences(log.text(), "the lobby holds (4)"), 2u);
}

TEST_F(Decisions, ARequestWhileNotJoinableIsLoggedOnceUntilThisMachineAnnouncesAgain) {
  ziz::testing::CaptureLog log;
  c.loaded_map = "frontend";  // not a campaign map: nothing announced
  LocalFacts facts;
  c.answer_join_requests({0xB}, facts, std::nullopt);
  c.answer_join_requests({0xB, 0xC}, facts, std::nullopt);
  // This poll still announces nothing, so it must not allow the line a second time.
  poll_at(11);
  c.answer_join_requests({0xB}, facts, std::nullopt);
  const std::string line = "lan: a join request arrived while this game is not joinable; ignored\n";
  EXPECT_EQ(occurrences(log.text(), line), 1u);
  // Requests are counted one by one although the line is logged once: 1 + 2 + 1 = 4.
  EXPECT_EQ(c.presence.counts.not_joinable, 4u);
  c.loaded_map = "act1_test";
  // Announcing even once re-arms the line; the next poll, back in the front end, makes the game
  // not joinable again.
  poll_at(12);  // announces again
  c.loaded_map = "frontend";
  poll_at(13);
  c.answer_join_requests({0xB}, facts, std::nullopt);
  EXPECT_EQ(occurrences(log.text(), line), 2u);
  EXPECT_FALSE(director.hosting());
}

// A peer with four players has no room and gives no row: the label is empty and join_label()
// returns null, not an empty string. A choice made anyway, as when the row has just gone stale, is
// logged and leaves no join pending.
TEST_F(Decisions, AFullPeerIsNotOfferedAndAChoiceWithoutOneIsLogged) {
  ziz::testing::CaptureLog log;
  hear(0xB, kPhaseNetworkGame, 4, "zzv-b");
  poll_at(10);
  EXPECT_EQ(c.label, "");
  EXPECT_EQ(c.join_label(), nullptr);
  c.join_chosen();
  EXPECT_FALSE(c.pending_join);
  EXPECT_NE(log.text().find("[tarn] lan: Join chosen, but no LAN game is announced any more\n"), std::string::npos);
  hear(0xC, kPhaseNetworkGame, 3, "zzv-c");  // a later peer with room is offered
  poll_at(11);
  EXPECT_EQ(c.label, "Join zzv-c");
}

TEST_F(Decisions, AHostThatNeverOpensItsLobbyIsAbandonedNinetySecondsAfterTheChoice) {
  ziz::testing::CaptureLog log;
  hear(0xB, kPhasePlaying, 1, "zzv-b");
  poll_at(10);
  c.join_chosen();
  // The choice was made at 10, so the limit falls at 100; the polls on either side of it show the
  // join still pending at 99.9 and dropped at 100.1.
  poll_at(99.9);
  EXPECT_TRUE(c.pending_join);
  poll_at(100.1);
  EXPECT_FALSE(c.pending_join);
  EXPECT_NE(log.text().find("[tarn:error] lan: \"zzv-b\" did not open its lobby within 90 s; the join is abandoned\n"),
            std::string::npos);
  EXPECT_FALSE(director.running());
}

// The same lost session runs twice, and only the call to left_by_choice differs. It decides
// whether the coordinator forgets the host or waits for its lobby.
TEST_F(Decisions, AGameThatEndsIsLeftByChoiceOrItsHostIsFollowed) {
  for (bool exit_first : {true, false}) {
    ziz::lan::FakeGame g;
    SessionDirector d(g);
    Coordinator co(g, d, "zzv-b", 0xB);
    co.presence_started = true;
    co.loaded_map = "act1_test";
    co.joined_host = Coordinator::Host{0xA, "zzv-a"};
    g.menu = "join";
    g.players = 2;
    // The role is taken from the join menu while it is up and has to outlast it, since the menu is
    // empty once the game runs.
    co.poll(cpu, 10);
    EXPECT_EQ(co.lobby_role, tarn::lan::kJoinLobby);
    g.menu = "";
    co.poll(cpu, 11);
    EXPECT_NE(co.status().find("client 1, session players 2"), std::string::npos) << co.status();
    // The choice has to be noted while the session still has players; the drop to 0 below is what
    // shows that it ended.
    if (exit_first) co.left_by_choice(cpu);
    ziz::testing::CaptureLog log;
    g.players = 0;
    co.poll(cpu, 12);
    if (exit_first) {
      EXPECT_NE(log.text().find("[tarn] lan: left \"zzv-a\" by choice; not rejoining\n"), std::string::npos);
      EXPECT_FALSE(co.pending_join);
    } else {
      EXPECT_NE(log.text().find("[tarn] lan: lost \"zzv-a\" mid-game; rejoining when its lobby opens\n"),
                std::string::npos);
      ASSERT_TRUE(co.pending_join);
      // A followed host was not picked from the row, so the pending join is not explicit.
      EXPECT_FALSE(co.pending_explicit);
      EXPECT_EQ(co.next_join_request, 0) << "a followed host is watched, never asked";
    }
    // Both outcomes clear the role and the choice, so neither carries over into the next session.
    EXPECT_EQ(co.lobby_role, tarn::lan::kNoLobby);
    EXPECT_FALSE(co.chose_to_leave);
  }
}

TEST_F(Decisions, TheLeaveIsNotedOnlyWhileASessionHasPlayers) {
  // Without a session the note is refused; kept, it would make a later lost host look left on
  // purpose.
  c.left_by_choice(cpu);
  EXPECT_FALSE(c.chose_to_leave);
  game.players = 1;
  c.left_by_choice(cpu);
  EXPECT_TRUE(c.chose_to_leave);
}

TEST_F(Decisions, TheLabelChangesAtOnceAndTheMainMenuIsRebuiltOnlyWhileItIsUp) {
  hear(0xB, kPhasePlaying, 1, "zzv-b");
  poll_at(10);
  EXPECT_EQ(c.label, "Join zzv-b");
  EXPECT_EQ(game.take(), Calls{}) << "no menu up";
  game.menu = "main";
  // The label was set at 10 with no menu to show it. The rebuild comes now because the label is
  // compared with applied_label, the one the menu last got, and not with the previous poll's.
  poll_at(11);
  EXPECT_EQ(game.take(), Calls{"refresh 0x00001000"});
  poll_at(12);
  EXPECT_EQ(game.take(), Calls{}) << "the label did not change";
  game.menu = "options";
  c.join_chosen();
  // Another menu is up, so the new label waits for the main menu to return.
  poll_at(13);
  EXPECT_EQ(c.label, "Joining zzv-b...");
  EXPECT_EQ(game.take(), Calls{});
  game.menu = "main";
  poll_at(14);
  EXPECT_EQ(game.take(), Calls{"refresh 0x00001000"});
  EXPECT_EQ(c.applied_label, "Joining zzv-b...");
}

TEST_F(Decisions, ControlBytesInAPeersNameShowAsQuestionMarks) {
  ziz::testing::CaptureLog log;
  hear(0xB, kPhasePlaying, 1, std::string("zz\x01v\x7f-\xc3\xa9\n", 9));
  poll_at(10);
  // Bytes 0x01, 0x7f and the newline each become one question mark, while the two UTF-8 bytes
  // above 0x7f pass unchanged.
  EXPECT_EQ(c.label, "Join zz?v?-\xc3\xa9?");
  EXPECT_NE(c.status().find("row \"Join zz?v?-\xc3\xa9?\""), std::string::npos);
  c.join_chosen();
  poll_at(11);
  EXPECT_EQ(c.label, "Joining zz?v?-\xc3\xa9?...");
  EXPECT_NE(log.text().find("[tarn] lan: joining \"zz?v?-\xc3\xa9?\" (playing)\n"), std::string::npos) << log.text();
  // The edges of the rule: 0x1f and 0x7f are replaced; 0x20, 0x7e and 0x80 are kept.
  EXPECT_EQ(tarn::lan::printable(std::string("\x1f\x20\x7e\x7f\x80", 5)), "? ~?\x80");
}

TEST_F(Decisions, ThePresenceOffRunsNoScriptOfItsOwn) {
  char self[] = "coordinator_test", set[] = "--set", off[] = "lan.presence=0";
  char* argv[] = {self, set, off};
  tarn::config::runtime_config_init(3, argv);
  ziz::testing::CaptureLog log;
  // Undoes what SetUp did, so that the first poll goes through starting presence and finds it
  // switched off.
  c.presence_started = false;
  for (double at = 10; at < 20; at += 0.5) poll_at(at);
  EXPECT_NE(log.text().find("[tarn] lan: presence is off: lan.presence=0\n"), std::string::npos);
  EXPECT_FALSE(c.presence.socket.is_open);
  EXPECT_EQ(director.status(), "idle");
  EXPECT_TRUE(director.request(SessionDirector::Role::host, 0)) << "a request by hand still runs";
  // The coordinator's poll drives the director with presence off too, which lets a request by hand
  // begin.
  poll_at(20);
  EXPECT_TRUE(director.running());
}

}  // namespace
