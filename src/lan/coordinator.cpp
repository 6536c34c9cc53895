// The coordinator's poll and its decisions.
#include "coordinator.hpp"

#include <algorithm>
#include <cstring>

#include "pellum/cvar.h"
#include "tarn/lan/winsock.h"
#include "tarn/log.h"
#include "tarn/native/guest_memory.h"

namespace tarn::lan {
namespace {

using net::presence::Announce;
using net::presence::LocalFacts;
using net::presence::Peer;

// refresh_label builds labels from these pieces and label_is compares against the same ones, so
// the two must be given matching pairs.
constexpr char kJoinPrefix[] = "Join ", kJoiningPrefix[] = "Joining ", kJoiningSuffix[] = "...";
constexpr char kMainMenu[] = "main", kHostMenu[] = "host", kJoinMenu[] = "join";

// The cast matters where char is signed: the UTF-8 byte 0xC3 would be -61, fall below 0x20 and
// turn into '?'. Bytes from 0x80 up pass unchanged.
char printable_byte(char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F ? '?' : c; }

// Whether label is prefix, the printable name and suffix, without building it.
bool label_is(const std::string& label, std::string_view prefix, std::string_view name, std::string_view suffix) {
  // Printing replaces bytes one for one, so the raw name's length is enough: "Join " and "Bob"
  // need 8 bytes. Once the sizes agree, the substr calls stay in range and prefix and suffix
  // cannot overlap.
  if (label.size() != prefix.size() + name.size() + suffix.size()) return false;
  std::string_view l = label;
  if (l.substr(0, prefix.size()) != prefix || l.substr(l.size() - suffix.size()) != suffix) return false;
  for (std::size_t i = 0; i < name.size(); ++i)
    if (l[prefix.size() + i] != printable_byte(name[i])) return false;
  return true;
}

}  // namespace

std::string printable(std::string_view name) {
  std::string out(name);
  for (char& c : out) c = printable_byte(c);
  return out;
}

std::string announced_name() {
  char buffer[kHostNameBuffer] = {};
  // A failed call and an empty name both end in the fixed name, so the result is never empty.
  if (!native::winsock_host_name(buffer, sizeof buffer)) return "Brum Saga II";
  std::string name(buffer, strnlen(buffer, sizeof buffer));
  return name.empty() ? "Brum Saga II" : name;
}

// Keeps references to game and director, so both must outlive it. Presence is started by the first
// poll, not here.
Coordinator::Coordinator(LanGame& game, SessionDirector& director, std::string announced, std::uint64_t id)
    : presence(id), name(std::move(announced)), game_(game), director_(director) {}

std::string Coordinator::status() const {
  // Returns a copy made under the lock, because the control server's thread asks for the status
  // while the guest thread replaces it.
  std::lock_guard<std::mutex> lock(mutex_);
  return status_;
}

void Coordinator::set_status(std::string text) {
  std::lock_guard<std::mutex> lock(mutex_);
  status_ = std::move(text);
}

void Coordinator::start_presence() {
  // Set before anything can fail, so presence is tried once: neither a disabled setting nor a
  // failed start is retried by later polls.
  presence_started = true;
  if (!pellum_cvar_flag("lan.presence", 1)) {
    tarn_log_info("lan: presence is off: lan.presence=0\n");
    return;
  }
  if (presence.start(net::presence::kPort)) {
    tarn_log_info("lan: presence on UDP %u as \"%s\"\n", static_cast<unsigned>(net::presence::kPort),
                  printable(name).c_str());
  } else {
    tarn_log_info("lan: presence is off: %s\n", presence.socket.error.c_str());
  }
}

LocalFacts Coordinator::read_facts(const VexmCpu& cpu) {
  LocalFacts facts;
  facts.map = loaded_map;
  const std::string& menu = director_.menu();
  // The role is remembered, not just read: it holds after the menu has changed, until
  // follow_lost_host clears it when no session players are left.
  if (menu == kHostMenu) lobby_role = kHostLobby;
  if (menu == kJoinMenu) lobby_role = kJoinLobby;
  facts.client = lobby_role == kJoinLobby;
  const ScriptAction* action = director_.current();
  facts.lobby_open = action && action->kind == kStart;
  std::uint32_t players = game_.session_players(cpu);
  // Clamped because a plain cast would wrap 256 to 0, and follow_lost_host takes 0 to mean that
  // there is no session.
  facts.players = static_cast<std::uint8_t>(players > 255 ? 255 : players);
  return facts;
}

void Coordinator::follow_lost_host(const LocalFacts& facts, double at) {
  if (facts.players != 0) return;
  // Captures the role and the choice to leave before both are cleared below, so each of them
  // counts for one session's end only.
  net::presence::SessionEnd end{facts.map, lobby_role == kJoinLobby, joined_host.has_value(),
                                pending_join.has_value() || director_.running(), chose_to_leave};
  bool follow = net::presence::should_follow_host(end);
  if (chose_to_leave && lobby_role == kJoinLobby && joined_host)
    tarn_log_info("lan: left \"%s\" by choice; not rejoining\n", printable(joined_host->name).c_str());
  lobby_role = kNoLobby;
  chose_to_leave = false;
  if (!follow) return;
  // Copied, so joined_host still names the host. Not explicit means follow_pending_join sends it
  // no JoinRequest and just waits for its lobby to be announced.
  pending_join = joined_host;
  pending_explicit = false;
  pending_since = at;
  tarn_log_info("lan: lost \"%s\" mid-game; rejoining when its lobby opens\n", printable(joined_host->name).c_str());
}

void Coordinator::report_socket_error() {
  const std::string& error = presence.socket.error;
  if (error == reported_error) return;
  // An empty error is stored too, so the same error is logged again if it returns after having
  // cleared.
  reported_error = error;
  if (!error.empty()) tarn_log_error("lan: presence socket: %s\n", error.c_str());
}

void Coordinator::note_past_cap(std::size_t dropped) {
  if (dropped == 0) return;
  presence.counts.past_cap += dropped;
  std::uint64_t script = director_.requests_accepted();
  // The separate flag is needed because cap_logged_for_ starts at 0, which could equal a real
  // count before anything was logged. Dropped requests are counted even when the line is not
  // repeated.
  if (cap_logged_ && cap_logged_for_ == script) return;
  cap_logged_ = true;
  cap_logged_for_ = script;
  tarn_log_info("lan: more players asked to join than the lobby holds (%u); the rest are ignored\n", kLobbyPlayers);
}

void Coordinator::answer_join_requests(const std::vector<std::uint64_t>& ids, const LocalFacts& facts,
                                       const std::optional<Announce>& announce) {
  if (ids.empty()) return;
  // The lobby holds the game's four players: requesters past them are dropped.
  auto room = [](std::uint32_t base, std::size_t held) -> std::size_t {
    // The test comes first because the subtraction is unsigned: base 3 with 2 held would wrap to a
    // huge room instead of 0. Base 1 with 2 held leaves 1.
    return base + held >= kLobbyPlayers ? 0 : kLobbyPlayers - base - held;
  };
  if (director_.hosting()) {
    std::size_t added = 0, dropped = 0;
    for (std::uint64_t id : ids) {
      // Requests are repeated while a player waits, so a known id must neither take a second place
      // nor count as dropped.
      if (requesters.count(id)) continue;
      if (room(requesters_base, requesters.size()) == 0) {
        ++dropped;
        continue;
      }
      requesters.insert(id);
      ++added;
    }
    note_past_cap(dropped);
    if (added == 0) return;
    // The total includes those already in the game: base 1 with one requester held and one new
    // gives 3.
    auto e = static_cast<std::uint32_t>(requesters.size() + requesters_base);
    director_.expect_players(e);
    tarn_log_info("lan: %zu more player(s) asked to join; the lobby now waits for %u\n", added, e);
    return;
  }
  if (!announce) {
    presence.counts.not_joinable += ids.size();
    if (not_joinable_logged_) return;
    not_joinable_logged_ = true;
    tarn_log_info("lan: a join request arrived while this game is not joinable; ignored\n");
    return;
  }
  // One poll may hear a requester more than once; the first ones heard get the room.
  std::vector<std::uint64_t> distinct;
  for (std::uint64_t id : ids)
    if (std::find(distinct.begin(), distinct.end(), id) == distinct.end()) distinct.push_back(id);
  // A network game keeps its current players; otherwise only this machine's own player counts.
  // With 2 in a network game and 3 distinct requesters, room is 2, the lobby is formed for 4 and
  // one requester is past the cap.
  std::uint32_t base = announce->phase == net::presence::kPhaseNetworkGame ? facts.players : 1;
  std::size_t taken = std::min(distinct.size(), room(base, 0));
  if (taken == 0) {
    note_past_cap(distinct.size());
    return;
  }
  auto e = static_cast<std::uint32_t>(base + taken);
  if (!director_.request(SessionDirector::Role::host, e)) return;  // asked again in 2 s
  // Recorded only once the director has accepted, because the hosting branch above adds later
  // requesters on top of these. The assignment also discards the set from an earlier script.
  requesters_base = base;
  requesters = std::set<std::uint64_t>(distinct.begin(), distinct.begin() + static_cast<std::ptrdiff_t>(taken));
  tarn_log_info("lan: %zu player(s) asked to join; re-forming this %s as a LAN lobby for %u\n", taken,
                net::presence::phase_name(announce->phase), e);
  note_past_cap(distinct.size() - taken);
}

// Picks the first peer in list order that has room. The pointer leads into presence's peers, so
// callers use it at once and copy what they keep.
const Peer* Coordinator::joinable_peer() const {
  for (const Peer& p : presence.peers.peers()) {
    if (p.players < kLobbyPlayers) return &p;
  }
  return nullptr;
}

void Coordinator::join_chosen() {
  const Peer* p = joinable_peer();
  if (!p) {
    tarn_log_info("lan: Join chosen, but no LAN game is announced any more\n");
    return;
  }
  // Id and name are copied because the peer may drop out of the list while the join is pending.
  pending_join = Host{p->id, p->name};
  pending_explicit = true;
  // Uses the time of the last poll. Making the first request due at once lets the next
  // follow_pending_join send it, while the same moment starts the 90 s wait.
  pending_since = next_join_request = now;
  tarn_log_info("lan: joining \"%s\" (%s)\n", printable(p->name).c_str(), net::presence::phase_name(p->phase));
}

void Coordinator::follow_pending_join(double at) {
  if (!pending_join) return;
  const Peer* p = presence.peers.find(pending_join->id);
  // Tested before the timeout, so a lobby seen open is still joined on a late poll. If the
  // director refuses, the join stays pending and the next poll tries again.
  if (p && p->phase == net::presence::kPhaseLobby) {
    if (!director_.request(SessionDirector::Role::join, 0)) return;
    tarn_log_info("lan: \"%s\" has its lobby open; joining\n", printable(pending_join->name).c_str());
    joined_host = std::move(pending_join);
    // Moving from an optional leaves it engaged with an emptied value, so it must be reset or the
    // join would still look pending.
    pending_join.reset();
    return;
  }
  if (at - pending_since > kJoinWait) {
    tarn_log_error("lan: \"%s\" did not open its lobby within %.0f s; the join is abandoned\n",
                   printable(pending_join->name).c_str(), kJoinWait);
    pending_join.reset();
    return;
  }
  // A host chosen at 100 s is asked at 100, 102 and so on, until the first poll after 190 s gives
  // up.
  if (pending_explicit && at >= next_join_request) {
    next_join_request = at + kJoinRequestInterval;
    presence.request_join(pending_join->id);
  }
}

void Coordinator::refresh_label(const VexmCpu& cpu) {
  if (pending_join) {
    // Compared in place first, so the string is built only when the label really changes and not
    // on each poll.
    if (!label_is(label, kJoiningPrefix, pending_join->name, kJoiningSuffix))
      label = kJoiningPrefix + printable(pending_join->name) + kJoiningSuffix;
  } else if (const Peer* p = joinable_peer()) {
    if (!label_is(label, kJoinPrefix, p->name, "")) label = kJoinPrefix + printable(p->name);
  } else {
    label.clear();
  }
  // applied_label stays behind while another menu is up, so a change made meanwhile is applied
  // once the main menu is back.
  if (label == applied_label || director_.menu() != kMainMenu) return;
  applied_label = label;
  game_.refresh_main_menu(cpu, game_.active_menu_object(cpu));
}

std::string Coordinator::describe(const LocalFacts& facts, const std::optional<Announce>& announce) const {
  std::string s = "presence: ";
  s += announce ? net::presence::phase_name(announce->phase) : "not announced";
  s += "; " + std::to_string(presence.peers.peers().size()) + " LAN game(s) heard";
  if (!label.empty()) s += "; row \"" + label + "\"";
  s += "\nfacts: map \"" + facts.map + "\", client " + (facts.client ? "1" : "0") + ", session players " +
       std::to_string(facts.players);
  return s;
}

void Coordinator::poll(const VexmCpu& cpu, double at) {
  // Stored before the rest because join_chosen, which gets no time of its own, reads it between
  // polls.
  now = at;
  if (!presence_started) start_presence();
  director_.poll(cpu, now);
  LocalFacts facts = read_facts(cpu);
  follow_lost_host(facts, now);
  // Set only now because follow_lost_host may just have created a pending join, and local_announce
  // must see it.
  facts.busy = director_.running() || pending_join.has_value();
  std::optional<Announce> announce = net::presence::local_announce(facts, name);
  if (announce) not_joinable_logged_ = false;
  net::presence::Presence::Heard heard = presence.poll(now, announce);
  presence.counts.join_requests += heard.join_requests.size();
  report_socket_error();
  nat.poll(cpu, now, heard.rendezvous, presence);
  answer_join_requests(heard.join_requests, facts, announce);
  follow_pending_join(now);
  refresh_label(cpu);
  int phase = announce ? announce->phase : -1;
  std::size_t peers = presence.peers.peers().size();
  // The initial phase of -2 matches neither -1 nor a real phase, so the first poll publishes a
  // status.
  if (described_.phase != phase || described_.peers != peers || described_.map != facts.map ||
      described_.client != facts.client || described_.players != facts.players || described_.label != label) {
    described_ = {phase, peers, facts.map, facts.client, facts.players, label};
    set_status(describe(facts, announce));
  }
}

void Coordinator::map_loaded(std::uint32_t map_object, bool ok) {
  // A failed load leaves the previous map's name in place.
  if (!ok || map_object == 0) return;
  std::string text;
  for (std::uint32_t i = 0; i < kMapNameMax; ++i) {
    char c = 0;
    // Reading byte by byte keeps what was readable: the name ends at its NUL, at the first
    // unreadable address or after 128 bytes.
    if (!guest_memory_try_read(map_object + kMapNameOffset + i, &c, 1) || c == 0) break;
    text.push_back(c);
  }
  loaded_map = std::move(text);
}

void Coordinator::left_by_choice(const VexmCpu& cpu) {
  // Must be called while the session still has players; follow_lost_host consumes the flag once
  // they reach 0.
  if (game_.session_players(cpu) != 0) chose_to_leave = true;
}

Coordinator& coordinator() {
  // Built on the first call, and the language makes that initialisation happen once even if
  // threads race to it.
  static Coordinator instance(live_game(), session_director(), announced_name(), net::presence::random_identity());
  return instance;
}

namespace {
// Built before main, so it outlives the exit report.
[[maybe_unused]] Coordinator& g_built = coordinator();
}  // namespace

}  // namespace tarn::lan

