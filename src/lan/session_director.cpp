// The lobby scripts run one action at a time, once per keyboard read: each
// action checks the game, acts, and says whether it is done; a press is
// retried every 4 s and any step but the last waits at most 60 s.
#include "session_director.hpp"

#include <cstdarg>
#include <cstdio>

#include "tarn/log.h"

namespace tarn::lan {
namespace {

// A request from any thread only leaves a role and a flag behind the mutex; the next poll turns
// them into a running script. poll reads the active menu once, then runs step on the current
// action and moves on within the same call for as long as actions report done. The helpers return
// false to wait for a later poll, or end the script through fail. Success and failure both leave
// through finish, which lets request accept again. The step position and timers are used without
// the lock, so poll belongs to one thread.
constexpr char kExitCommand[] = "mainmenuexit 1";
constexpr char kExitOption[] = "mainMenuExit()";
constexpr char kHostMenu[] = "host", kJoinMenu[] = "join", kMainMenu[] = "main", kLoading[] = "loading";

__attribute__((format(printf, 1, 2))) std::string format(const char* pattern, ...) {
  std::va_list args, again;
  va_start(args, pattern);
  // The first vsnprintf only measures and uses up its argument list, so the second pass needs this
  // copy.
  va_copy(again, args);
  int n = std::vsnprintf(nullptr, 0, pattern, args);
  va_end(args);
  std::string text(n > 0 ? static_cast<std::size_t>(n) : 0, '\0');
  std::vsnprintf(text.data(), text.size() + 1, pattern, again);
  va_end(again);
  return text;
}

}  // namespace

const char* action_kind_name(std::uint32_t kind) {
  switch (kind) {
#define TARN_LAN_ACTION_NAME(name, value, text) \
  case value:                                   \
    return text;
    // Two kinds with the same number would become duplicate case labels and fail to compile.
    TARN_LAN_ACTION_KINDS(TARN_LAN_ACTION_NAME)
#undef TARN_LAN_ACTION_NAME
  }
  return "?";
}

bool SessionDirector::request(Role role, std::uint32_t players) {
  std::lock_guard<std::mutex> lock(mutex_);
  // One script at a time: a request is refused, not queued, while another waits or runs.
  if (pending_ || script_running_) return false;
  pending_ = true;
  pending_role_ = role;
  // Counts of 0, 1 and 2 all become 2, the fewest players a hosted game starts with.
  expected_players_ = players < 3 ? kFewestPlayers : players;
  ++requests_;
  return true;
}

std::string SessionDirector::status() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return status_;
}

// Takes the mutex, which is not recursive, so it must not be called with the lock held. The same
// goes for finish and fail.
void SessionDirector::set_status(std::string text) {
  std::lock_guard<std::mutex> lock(mutex_);
  status_ = std::move(text);
}

std::uint32_t SessionDirector::expected_players() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return expected_players_;
}

void SessionDirector::expect_players(std::uint32_t n) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Can only raise the number; a new request is what sets it lower again.
  if (n > expected_players_) expected_players_ = n;
}

bool SessionDirector::hosting() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // Until poll picks the request up, role_ still belongs to the script before it.
  if (pending_) return pending_role_ == Role::host;
  return script_running_ && role_ == Role::host;
}

std::uint64_t SessionDirector::requests_accepted() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

void SessionDirector::poll(const VexmCpu& cpu, double now) {
  // A call arriving while a poll is still on the stack returns at once, so no action runs twice.
  if (polling_) return;
  polling_ = true;
  std::string seen = game_.active_menu(cpu);
  // Every step in this pass judges by this one reading, so a menu opened by a command is noticed
  // on a later poll.
  if (seen != menu_) {
    tarn_log_info("lan: front end menu \"%s\" -> \"%s\"\n", menu_.c_str(), seen.c_str());
    menu_ = std::move(seen);
  }
  bool requested = false;
  Role role = Role::host;
  {
    // The lock ends with this block because begin takes the same mutex.
    std::lock_guard<std::mutex> lock(mutex_);
    requested = pending_;
    role = pending_role_;
    pending_ = false;
  }
  if (requested) begin(role, now);
  while (running()) {
    const ScriptAction& a = script_[step_];
    set_status(format("%s %.*s (step %zu of %zu)", action_kind_name(a.kind), static_cast<int>(a.text.size()),
                      a.text.data(), step_ + 1, script_.size()));
    // False means either waiting or failed. After a failure the script is already empty, so the
    // timeout check below does not report a second error.
    if (!step(cpu, now)) break;
    ++step_;
    // Each step gets its own 60 s, and setting next_press_ to now lets its first press go out
    // without a delay.
    step_deadline_ = now + kStepLimit;
    next_press_ = now;
    step_started_ = now;
    if (!running()) {
      tarn_log_info("lan: the lobby started the game\n");
      finish("started");
    }
  }
  if (running() && now > step_deadline_) {
    const ScriptAction& a = script_[step_];
    // These two wait for other players, so they have no time limit here.
    if (a.kind != kStart && a.kind != kWaitStart) {
      fail(format("%s \"%.*s\" did not complete within 60s; the menu is \"%s\"", action_kind_name(a.kind),
                  static_cast<int>(a.text.size()), a.text.data(), menu_.c_str()));
    }
  }
  polling_ = false;
}

void SessionDirector::begin(Role role, double now) {
  std::span<const ScriptAction> script = role == Role::host ? std::span<const ScriptAction>(kHostScript)
                                                            : std::span<const ScriptAction>(kJoinScript);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    role_ = role;
    script_ = script;
    step_ = 0;
    script_running_ = true;
  }
  step_deadline_ = now + kStepLimit;
  next_press_ = now;
  step_started_ = now;
  // Allows each new script to issue the exit command once.
  leave_commanded_ = false;
  tarn_log_info("lan: %s (%zu steps)\n",
                role == Role::host ? "re-forming this game as a LAN lobby" : "joining the LAN game this machine finds",
                script.size());
}

// Emptying the script makes running false for poll, and clearing script_running_ does the same for
// other threads. The status text stays readable until the next script.
void SessionDirector::finish(std::string status) {
  std::lock_guard<std::mutex> lock(mutex_);
  status_ = std::move(status);
  script_ = {};
  step_ = 0;
  script_running_ = false;
}

void SessionDirector::fail(const std::string& reason) {
  tarn_log_error("lan: the session script stopped: %s\n", reason.c_str());
  finish("failed: " + reason);
}

// Focus comes first because Return acts on the focused item. True means the key was delivered, not
// that the menu reacted, so callers watch the menu or the game's state for the result.
bool SessionDirector::press(const VexmCpu& cpu, std::string_view item, double now) {
  const int n = static_cast<int>(item.size());
  if (!game_.focus(cpu, item)) {
    tarn_log_info("lan: menu \"%s\" has no item \"%.*s\" yet\n", menu_.c_str(), n, item.data());
    return false;
  }
  char why[kInjectWhy] = {};
  if (!game_.press_return(now, why, sizeof why)) {
    tarn_log_error("lan: accept on \"%.*s\" was not delivered: %s\n", n, item.data(), why);
    return false;
  }
  tarn_log_info("lan: pressed \"%.*s\" on menu \"%s\"\n", n, item.data(), menu_.c_str());
  return true;
}

void SessionDirector::accept_popup(double now) {
  char why[kInjectWhy] = {};
  if (game_.press_return(now, why, sizeof why)) {
    tarn_log_info("lan: chose the popup's %s\n", kExitOption);
  } else {
    tarn_log_error("lan: accept on the popup was not delivered: %s\n", why);
  }
}

bool SessionDirector::step(const VexmCpu& cpu, double now) {
  const ScriptAction& a = script_[step_];
  switch (a.kind) {
    case kCapture:
      // The host script captures before its exit command, while the campaign is still running.
      captured_ = game_.capture(cpu, snapshot_);
      if (!captured_) fail("the running campaign could not be serialized");
      return captured_;
    case kCommand:
      if (game_.queue_command(cpu, a.text)) return true;
      fail(format("the console refused \"%.*s\"", static_cast<int>(a.text.size()), a.text.data()));
      return false;
    case kAwait:
      return menu_ == a.text;
    case kPress:
      // The step ends when the target menu shows, not when the key is sent. Testing this first
      // keeps a repeated press from landing on the new menu.
      if (menu_ == a.until) return true;
      if (now >= next_press_) {
        // Set before the outcome is known, so an item that is not there yet is also tried again
        // only after 4 s.
        next_press_ = now + kPressInterval;
        press(cpu, a.text, now);
      }
      return false;
    case kInstall:
      return install_campaign(cpu);
    case kStart:
      return start_when_ready(cpu, now);
    case kLeave:
      return leave_to_main_menu(cpu, now);
    case kHostInfo:
      game_.reset_host_info(cpu);
      return true;
    case kBrowse:
      return game_.joinable_listed_games(cpu) > 0;
    case kReady:
      return ready_up(cpu, now);
    case kWaitStart:
      // No menu, or the loading one, means the host has started; a different menu means the player
      // left the lobby.
      if (menu_.empty() || menu_ == kLoading) return true;
      if (menu_ != kJoinMenu) fail(format("the join menu closed to \"%s\" before the host started", menu_.c_str()));
      return false;
  }
  fail(format("the script holds an action of kind %u", a.kind));
  return false;
}

bool SessionDirector::install_campaign(const VexmCpu& cpu) {
  if (!captured_) {
    fail("no captured campaign to host");
    return false;
  }
  std::uint8_t mode = 0;
  switch (game_.install(cpu, snapshot_, &mode)) {
    case InstallResult::installed:
      tarn_log_info("lan: the captured campaign is the hosted save (mode %u)\n", static_cast<unsigned>(mode));
      return true;
    case InstallResult::offline:
      fail("the net manager is not online");
      return false;
    case InstallResult::no_memory:
      fail("no guest memory for the hosted game's text");
      return false;
    // Leaves the switch for the failure below, so no path gets through without an installed
    // campaign.
    case InstallResult::incomplete:
      break;
  }
  fail("the game's hosting calls are not all there");
  return false;
}

bool SessionDirector::start_when_ready(const VexmCpu& cpu, double now) {
  // Asked before the menu check, since the host menu also closes when the game starts, and that
  // must not count as a failure.
  if (game_.game_started(cpu)) return true;
  if (menu_ != kHostMenu) {
    fail("the host menu closed before the game started");
    return false;
  }
  if (now < next_press_) return false;
  next_press_ = now + kStartCheck;
  if (!game_.all_ready(cpu, kFewestPlayers)) return false;
  std::uint32_t n = game_.session_players(cpu), e = expected_players();
  // With 3 expected and 2 present and Ready, the host waits until 45 s after this step began, then
  // starts with the 2.
  if (n < e) {
    if (now - step_started_ < kLateStart) return false;
    tarn_log_info("lan: %u of %u expected players came within %.0f s; starting with them\n", n, e, kLateStart);
  } else {
    tarn_log_info("lan: all %u players are Ready; starting\n", n);
  }
  // A delivered press gets 4 s to take effect; one that failed is tried again at the next 1 s
  // check. Either way the step completes only once game_started says so.
  if (press(cpu, "text_startgame", now)) next_press_ = now + kPressInterval;
  return false;
}

bool SessionDirector::leave_to_main_menu(const VexmCpu& cpu, double now) {
  if (menu_ == kMainMenu) return true;
  // The exit command may be answered by a popup, so each poll looks for its option first. Focus is
  // renewed every time, but Return goes out at most every 4 s.
  if (game_.focus_popup_option(cpu, kExitOption)) {
    if (now >= next_press_) {
      next_press_ = now + kPressInterval;
      accept_popup(now);
    }
    return false;
  }
  // The command is queued once per script; later polls only wait for the popup or the main menu.
  if (!leave_commanded_) {
    leave_commanded_ = true;
    if (!game_.queue_command(cpu, kExitCommand)) fail(format("the console refused \"%s\"", kExitCommand));
  }
  return false;
}

bool SessionDirector::ready_up(const VexmCpu& cpu, double now) {
  if (menu_ != kJoinMenu) {
    fail("the join menu closed before this player was Ready");
    return false;
  }
  // Read before each press, so no further press is sent once the player is Ready.
  if (game_.local_player_ready(cpu)) return true;
  if (now >= next_press_) {
    next_press_ = now + kPressInterval;
    press(cpu, "text_readygame", now);
  }
  return false;
}

SessionDirector& session_director() {
  // Built on the first call, which C++ guards against concurrent callers, and shared by all
  // callers from then on.
  static SessionDirector director(live_game());
  return director;
}

}  // namespace tarn::lan
