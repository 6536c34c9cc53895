// The peer table, the announce decisions and the rendezvous table on a fake
// clock: expiry at its edge, order, the cap, address pinning; pairing two
// tables, the deadline, resends, cancel, re-begin and the pairing cap.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "presence_peers.hpp"
#include "rendezvous.hpp"

namespace {

using namespace tarn::net::presence;

// Two addresses on one subnet. The peer tests use kA as the address a peer is first heard from and
// kB as the place a second claim to the same id comes from.
constexpr std::array<std::uint8_t, 4> kA = {10, 77, 0, 1};
constexpr std::array<std::uint8_t, 4> kB = {10, 77, 0, 2};

// A plain announce whose defaults stay equal between calls, so a test that alters one argument
// knows which field caused the result.
Announce playing(std::uint8_t players = 1, std::string name = "zzv") { return {kPhasePlaying, players, name}; }

// The peer is heard at 10.0, so at 13.5 it is exactly 3.5 seconds old and must stay; the next
// double above 13.5 must remove it. These values are exact in binary, so rounding cannot blur the
// edge. expire returns true only on the call that removes the peer.
TEST(PeerTable, ExpiresStrictlyAfterThreeAndAHalfSeconds) {
  PeerTable t;
  t.heard(1, playing(), 10.0, kA, nullptr);
  EXPECT_FALSE(t.expire(13.5));
  ASSERT_NE(t.find(1), nullptr);
  EXPECT_TRUE(t.expire(std::nextafter(13.5, 20.0)));
  EXPECT_EQ(t.find(1), nullptr);
}

TEST(PeerTable, UnchangedContentOnlyRefreshesAndAChangeIsReported) {
  PeerTable t;
  EXPECT_EQ(t.heard(1, playing(), 0, kA, nullptr), PeerTable::Heard::changed);
  EXPECT_EQ(t.heard(1, playing(), 3, kA, nullptr), PeerTable::Heard::unchanged);
  EXPECT_EQ(t.find(1)->last_heard, 3);
  // At 6.4 the peer is 3.4 seconds past its refresh. Had the unchanged announce at 3 not moved
  // last_heard, it would be 6.4 seconds old and gone.
  EXPECT_FALSE(t.expire(6.4));  // refreshed at 3, so still there
  // From here each announce differs from the one before in a single field: players 1 to 2, then
  // the phase, then the name. Leaving any of the three out of the comparison fails one of these
  // lines.
  EXPECT_EQ(t.heard(1, playing(2), 4, kA, nullptr), PeerTable::Heard::changed);
  EXPECT_EQ(t.heard(1, Announce{kPhaseLobby, 2, "zzv"}, 4, kA, nullptr), PeerTable::Heard::changed);
  EXPECT_EQ(t.heard(1, Announce{kPhaseLobby, 2, "other"}, 4, kA, nullptr), PeerTable::Heard::changed);
  EXPECT_EQ(t.find(1)->name, "other");
}

// The ids arrive as 3, 1, 2, so a table sorted by id would fail as surely as one that reorders on
// a change.
TEST(PeerTable, KeepsFirstHeardOrderAcrossRemovals) {
  PeerTable t;
  t.heard(3, playing(), 0, kA, nullptr);
  t.heard(1, playing(), 2, kA, nullptr);
  t.heard(2, playing(), 0, kA, nullptr);
  t.heard(3, playing(2), 2, kA, nullptr);  // a change does not move it
  // Peer 2 was last heard at 0 and is 5 seconds old; peers 3 and 1 were both heard at 2, are 3
  // seconds old and stay.
  t.expire(5);                             // 2 goes
  ASSERT_EQ(t.peers().size(), 2u);
  EXPECT_EQ(t.peers()[0].id, 3u);
  EXPECT_EQ(t.peers()[1].id, 1u);
}

TEST(PeerTable, ANewPeerPastTheCapEvictsTheLeastRecentlyHeard) {
  PeerTable t;
  LanCounts counts;
  // Each peer's time equals its id, so peer 1 starts as both the oldest entry and the stalest. The
  // times spread wider than the expiry limit, which is harmless here because heard does not expire
  // peers; only expire does.
  for (std::uint64_t id = 1; id <= kPeerMax; ++id) t.heard(id, playing(), static_cast<double>(id), kA, &counts);
  // Refreshing peer 1 leaves it first in the order but no longer stalest, which separates eviction
  // by last_heard from eviction by position.
  t.heard(1, playing(), 100, kA, &counts);  // 2 is now the stalest
  EXPECT_EQ(t.heard(1000, playing(), 101, kA, &counts), PeerTable::Heard::changed);
  EXPECT_EQ(t.peers().size(), kPeerMax);
  EXPECT_EQ(t.find(2), nullptr);
  EXPECT_NE(t.find(1), nullptr);
  EXPECT_EQ(t.peers().back().id, 1000u);
  EXPECT_EQ(counts.evicted_peers, 1u);
}

TEST(PeerTable, APeerIsBelievedOnlyFromItsFirstAddressUntilItExpires) {
  PeerTable t;
  LanCounts counts;
  t.heard(7, playing(1, "real"), 0, kA, &counts);
  EXPECT_EQ(t.heard(7, playing(4, "fake"), 1, kB, &counts), PeerTable::Heard::wrong_address);
  EXPECT_EQ(t.find(7)->name, "real");
  EXPECT_EQ(t.find(7)->last_heard, 0);  // a spoof does not keep it alive
  EXPECT_EQ(counts.wrong_address, 1u);
  // The entry is 4 seconds old, counted from 0. If the rejected announce at 1 had refreshed it, it
  // would be only 3 seconds old, would survive, and the announce from kB below would be refused
  // again.
  t.expire(4);
  EXPECT_EQ(t.heard(7, playing(1, "moved"), 4, kB, &counts), PeerTable::Heard::changed);
  EXPECT_EQ(t.find(7)->address, kB);
}

// The lobby row also sets the facts that silence other rows (client, busy, no map), so it proves
// that the lobby is decided first. In the first row a player count of 0 is still announced as 1.
TEST(LocalAnnounce, Cases) {
  struct Case {
    const char* name;
    LocalFacts facts;
    std::optional<Announce> want;
  } cases[] = {
      {"campaign alone plays", {"act1_test", false, false, false, 0}, Announce{kPhasePlaying, 1, "n"}},
      {"lobby wins over everything", {"", true, true, true, 3}, Announce{kPhaseLobby, 3, "n"}},
      {"busy says nothing", {"act1", false, false, true, 0}, std::nullopt},
      {"front end says nothing", {"frontend", false, false, false, 0}, std::nullopt},
      {"no map says nothing", {"", false, false, false, 0}, std::nullopt},
      {"hosting a network game", {"briefing/a", false, false, false, 2}, Announce{kPhaseNetworkGame, 2, "n"}},
      {"a client does not advertise", {"act2", true, false, false, 2}, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(local_announce(c.facts, "n"), c.want) << c.name;
}

// The match is a prefix at the very start of the name, ignoring case. "act" suffices by itself, so
// "Actor" counts, while "briefing" needs its slash.
TEST(CampaignMap, Cases) {
  struct Case {
    const char* map;
    bool want;
  } cases[] = {
      {"act1_test", true}, {"ACT", true},       {"Actor", true},     {"briefing/x", true}, {"BRIEFING/", true},
      {"ac", false},       {"briefing", false}, {"the_act1", false}, {"", false},          {"xbriefing/", false},
  };
  // The quotes keep the empty map name visible in a failure message.
  for (const Case& c : cases) EXPECT_EQ(is_campaign_map(c.map), c.want) << '"' << c.map << '"';
}

// The first row is the one that follows the host. Each other row changes a single fact from it, so
// every one of the five conditions is shown to be necessary.
TEST(FollowHost, Cases) {
  struct Case {
    const char* name;
    SessionEnd end;
    bool want;
  } cases[] = {
      {"a client that lost its host", {"act3", true, true, false, false}, true},
      {"not a client", {"act3", false, true, false, false}, false},
      {"no host remembered", {"act3", true, false, false, false}, false},
      {"busy", {"act3", true, true, true, false}, false},
      {"left by choice", {"act3", true, true, false, true}, false},
      {"not on a campaign map", {"frontend", true, true, false, false}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(should_follow_host(c.end), c.want) << c.name;
}

constexpr std::uint32_t kCookie = 0x5A5A0001;
const Endpoint kEndA{kA, 6500};
const Endpoint kEndB{kB, 6500};

// Feeds each table what the other sent.
void exchange(RendezvousTable& a, RendezvousTable& b, double now) {
  // Both sends are collected before either table hears anything, so the datagrams cross.
  // Delivering a's first would let b answer with heard set in the same round, and the two-poll
  // count would no longer hold.
  std::vector<Rendezvous> from_a = a.due(now), from_b = b.due(now);
  for (const auto& r : from_a) b.heard(r);
  for (const auto& r : from_b) a.heard(r);
}

TEST(RendezvousTable, TwoEndsPairInTwoPollsAndThenDropTheirPairings) {
  RendezvousTable a, b;
  a.begin(kCookie, 0, kEndA, 0);
  b.begin(kCookie, 1, kEndB, 0);
  exchange(a, b, 0.0);  // both learn the partner
  auto oa = a.take_outcomes(0.0), ob = b.take_outcomes(0.0);
  ASSERT_EQ(oa.size(), 1u);
  ASSERT_EQ(ob.size(), 1u);
  EXPECT_TRUE(oa[0].paired);
  EXPECT_EQ(oa[0].partner, kEndB);
  EXPECT_EQ(ob[0].partner, kEndA);
  // The outcome was already handed out at 0.0, so this round adds only the acknowledgements. With
  // both done, nothing is left to report and the pairings go.
  exchange(a, b, 0.01);  // both answer at once with heard set
  EXPECT_TRUE(a.take_outcomes(0.01).empty());
  EXPECT_TRUE(b.take_outcomes(0.01).empty());
  EXPECT_TRUE(a.pairings().empty());
  EXPECT_TRUE(b.pairings().empty());
}

TEST(RendezvousTable, TheSameSideAndUnknownCookiesAreIgnored) {
  RendezvousTable t;
  t.begin(kCookie, 0, kEndA, 0);
  // Side 0 is the side this table began with, so the datagram cannot come from the partner. The
  // next one has the right side but a cookie that was never begun.
  t.heard(Rendezvous{kCookie, 0, kEndB, true});
  t.heard(Rendezvous{kCookie + 1, 1, kEndB, true});
  EXPECT_FALSE(t.pairings().at(kCookie).partner_known);
  EXPECT_EQ(t.pairings().size(), 1u);  // a datagram never creates a pairing
}

TEST(RendezvousTable, ResendsEveryQuarterSecondUntilAcknowledged) {
  RendezvousTable t;
  t.begin(kCookie, 0, kEndA, 0);
  EXPECT_EQ(t.due(0).size(), 1u);
  EXPECT_TRUE(t.due(0.2).empty());
  std::vector<Rendezvous> sent = t.due(0.25);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_FALSE(sent[0].heard);
  t.heard(Rendezvous{kCookie, 1, kEndB, false});
  // Only 0.01 seconds have passed since the last send, so hearing the partner must override the
  // quarter-second wait.
  sent = t.due(0.26);  // answers at once, now with heard set
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(sent[0].heard);
  t.take_outcomes(0.26);
  EXPECT_EQ(t.due(0.51).size(), 1u);  // reported, but the partner has not acknowledged
  t.heard(Rendezvous{kCookie, 1, kEndB, true});
  // A resend would be due by now, a quarter second after 0.51; the acknowledgement is what stops
  // it.
  EXPECT_TRUE(t.due(0.76).empty());
  t.take_outcomes(0.76);
  EXPECT_TRUE(t.pairings().empty());
}

// Begun at 1.0, the pairing ends at 11.0 itself, not just after it, unlike the expiry of a peer.
TEST(RendezvousTable, ALoneEndEndsUnpairedAtTenSeconds) {
  RendezvousTable t;
  t.begin(kCookie, 0, kEndA, 1.0);
  EXPECT_TRUE(t.take_outcomes(std::nextafter(11.0, 0.0)).empty());
  auto out = t.take_outcomes(11.0);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_FALSE(out[0].paired);
  EXPECT_EQ(out[0].cookie, kCookie);
  EXPECT_TRUE(t.pairings().empty());
}

TEST(RendezvousTable, CancelStopsSendsAndOutcomes) {
  RendezvousTable t;
  t.begin(kCookie, 0, kEndA, 0);
  t.cancel(kCookie);
  // Time 1 is past the resend interval and 20 is past the deadline, so a pairing that survived the
  // cancel would show up in one of the two calls.
  EXPECT_TRUE(t.due(1).empty());
  EXPECT_TRUE(t.take_outcomes(20).empty());
}

TEST(RendezvousTable, ABeginAgainForgetsThePartnerAndRestartsTheDeadline) {
  RendezvousTable t;
  t.begin(kCookie, 0, kEndA, 0);
  t.heard(Rendezvous{kCookie, 1, kEndB, false});
  t.begin(kCookie, 0, kEndA, 5);
  EXPECT_FALSE(t.pairings().at(kCookie).partner_known);
  // The first begin would have timed out at 10, and its partner's datagram would have given a
  // paired outcome. Both are discarded, and the new deadline is 5 + 10 = 15.
  EXPECT_TRUE(t.take_outcomes(10).empty());  // neither paired nor past 15
  EXPECT_EQ(t.take_outcomes(15).size(), 1u);
}

TEST(RendezvousTable, TheSeventeenthBeginEvictsTheEarliestUnpaired) {
  RendezvousTable t;
  LanCounts counts;
  // Since 7 and 16 share no factor, the sixteen begins use cookies 100 to 115 once each, in the
  // order 100, 107, 114, 105 and so on. Begin order thus differs from cookie order, and eviction
  // by smallest key would be caught.
  for (std::uint32_t i = 0; i < kPairingMax; ++i) t.begin(100 + (i * 7) % 16, 0, kEndA, 0.1 * i, &counts);
  // The table is full, yet this must not evict. It moves cookie 100 from time 0 to 2.0, which
  // leaves 107, begun at 0.1, as the earliest.
  t.begin(100, 0, kEndA, 2.0, &counts);  // a begin again is no new pairing
  EXPECT_EQ(counts.evicted_pairings, 0u);
  t.begin(500, 0, kEndA, 2.1, &counts);
  EXPECT_EQ(counts.evicted_pairings, 1u);
  EXPECT_EQ(t.pairings().size(), kPairingMax);
  EXPECT_FALSE(t.pairings().contains(107));  // begun second; 100 was begun again
  // No deadline is near at 2.1, so the single outcome comes from the eviction: whoever began 107
  // is told it ended unpaired.
  auto out = t.take_outcomes(2.1);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].cookie, 107u);
  EXPECT_FALSE(out[0].paired);
}

}  // namespace
