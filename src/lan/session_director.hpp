// The session director: drives the game's own network lobby by script, the
// way a player would: console commands, waits for named menus, focus on a
// named item and a Return press. The host script turns the running
// campaign into a hosted LAN game and waits for its players to be Ready;
// the join script walks to the game browser, joins the listed game, gets
// Ready and waits for the host to start.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "lan_game.hpp"
#include "tarn/native/front_end.h"
#include "vexmill/cpu.h"

namespace tarn::lan {

// Action kinds: the number and the name status texts use.
// clang-format off
#define TARN_LAN_ACTION_KINDS(X)                                                               \
  X(kCapture, 0, "capture") X(kCommand, 1, "command") X(kAwait, 2, "await") X(kPress, 3, "press") \
  X(kInstall, 4, "install") X(kStart, 5, "start") X(kLeave, 6, "leave") X(kHostInfo, 7, "host-info") \
  X(kBrowse, 8, "browse") X(kReady, 9, "ready") X(kWaitStart, 10, "wait-start")
// clang-format on
#define TARN_LAN_ACTION_KIND(name, value, text) inline constexpr std::uint32_t name = value;
TARN_LAN_ACTION_KINDS(TARN_LAN_ACTION_KIND)
#undef TARN_LAN_ACTION_KIND
// "?" for a number outside the list.
const char* action_kind_name(std::uint32_t kind);

struct ScriptAction {
  std::uint32_t kind = 0;
  std::string_view text;   // the command, the menu awaited, the item pressed
  std::string_view until;  // a press: the menu whose appearance ends it
};

// The two scripts: kind, text, until.
// clang-format off
#define TARN_LAN_HOST_SCRIPT(X)                          \
  X(kCapture, "", "")                                    \
  X(kCommand, "mainmenuexit 1", "")                      \
  X(kAwait, "main", "")                                  \
  X(kHostInfo, "", "")                                   \
  X(kCommand, "openmenu online", "")                     \
  X(kAwait, "online", "")                                \
  X(kPress, "text_ready", "campaign_lobby")              \
  X(kPress, "text_hostgame", "game_options")             \
  X(kInstall, "", "")                                    \
  X(kPress, "text_inviteslots", "host")                  \
  X(kStart, "", "")
#define TARN_LAN_JOIN_SCRIPT(X)                          \
  X(kLeave, "", "")                                      \
  X(kCommand, "openmenu online", "")                     \
  X(kAwait, "online", "")                                \
  X(kPress, "text_ready", "campaign_lobby")              \
  X(kPress, "text_joingame", "player_game_options")      \
  X(kPress, "text_mapname", "games_list")                \
  X(kBrowse, "", "")                                     \
  X(kPress, "text_list", "join")                         \
  X(kReady, "", "")                                      \
  X(kWaitStart, "", "")
// clang-format on
#define TARN_LAN_SCRIPT_ACTION(kind, text, until) ScriptAction{kind, text, until},
inline constexpr ScriptAction kHostScript[] = {TARN_LAN_HOST_SCRIPT(TARN_LAN_SCRIPT_ACTION)};
inline constexpr ScriptAction kJoinScript[] = {TARN_LAN_JOIN_SCRIPT(TARN_LAN_SCRIPT_ACTION)};
#undef TARN_LAN_SCRIPT_ACTION

inline constexpr double kStepLimit = 60;     // seconds a step may make no progress
inline constexpr double kPressInterval = 4;  // between presses of one step
inline constexpr double kStartCheck = 1;     // between the host's Ready checks
inline constexpr double kLateStart = 45;     // the host starts without the missing players
inline constexpr std::uint32_t kFewestPlayers = 2;
inline constexpr std::size_t kInjectWhy = 128;

class SessionDirector {
 public:
  enum class Role : std::uint32_t { host = 0, join = 1 };

  explicit SessionDirector(LanGame& game) : game_(game) {}

  // Any thread: the director's mutex guards these.
  bool request(Role role, std::uint32_t players);
  std::string status() const;
  void set_status(std::string text);
  std::uint32_t expected_players() const;
  void expect_players(std::uint32_t n);
  bool hosting() const;
  // Requests accepted so far: a new value is a new script.
  std::uint64_t requests_accepted() const;

  // Guest thread, under the guest lock.
  void poll(const VexmCpu& cpu, double now);
  void begin(Role role, double now);
  bool step(const VexmCpu& cpu, double now);
  void fail(const std::string& reason);
  bool press(const VexmCpu& cpu, std::string_view item, double now);
  bool install_campaign(const VexmCpu& cpu);
  bool start_when_ready(const VexmCpu& cpu, double now);
  bool leave_to_main_menu(const VexmCpu& cpu, double now);
  bool ready_up(const VexmCpu& cpu, double now);
  void accept_popup(double now);

  bool running() const { return step_ < script_.size(); }
  // The action in progress; null when no script runs.
  const ScriptAction* current() const { return running() ? &script_[step_] : nullptr; }
  // The active menu as the last poll saw it.
  const std::string& menu() const { return menu_; }

 private:
  // The script ends: the director is idle and accepts requests again.
  void finish(std::string status);

  LanGame& game_;
  mutable std::mutex mutex_;
  bool pending_ = false;
  Role pending_role_ = Role::host;
  std::uint32_t expected_players_ = kFewestPlayers;
  std::string status_ = "idle";
  bool script_running_ = false;  // running() as other threads see it
  std::uint64_t requests_ = 0;

  bool polling_ = false;
  Role role_ = Role::host;
  std::span<const ScriptAction> script_;
  std::size_t step_ = 0;
  double step_deadline_ = 0;
  double next_press_ = 0;
  double step_started_ = 0;
  bool leave_commanded_ = false;
  std::string menu_;
  save::CampaignSnapshot snapshot_;
  bool captured_ = false;
};

SessionDirector& session_director();

}  // namespace tarn::lan
