// Autosaves at checkpoints: a successful map load or the party's arrival at
// an extraction pad arms one; it is written once the game has been quietly
// in play for 64 consecutive input polls, and a shown main menu cancels it.
// The policy is a plain record; the runtime drives it on the guest thread
// and writes the game's own serialisation into the next autosave file; the
// notice tells the player for 3 s.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

#include "vexmill/cpu.h"

namespace tarn::save {

inline constexpr std::uint32_t kAutosaveQuietPolls = 64;

// source: 1 map load, 2 extraction pad.
struct AutosaveCheckpoint {
  std::uint64_t id;
  std::uint32_t source;
};

struct AutosavePolicy {
  std::uint64_t map_returns, map_successes, scheduled, cancelled_menu, deferred, control_deferred, attempts,
      succeeded, failed;
  AutosaveCheckpoint pending_checkpoint, started_checkpoint;
  std::uint32_t idle_polls;
  std::uint32_t pending;  // a checkpoint is armed
  std::uint32_t active;   // an autosave was started and not yet finished
};

// "none", "map load", "extraction pad"; "invalid" past them.
const char* autosave_checkpoint_name(std::uint32_t source);

// Every policy call takes a null policy and then does nothing.
void autosave_policy_init(AutosavePolicy* policy);
void autosave_policy_map_return(AutosavePolicy* policy, bool ok);
void autosave_policy_extraction_pad(AutosavePolicy* policy);
void autosave_policy_menu_show(AutosavePolicy* policy);
// 0 nothing armed, 1 waiting, 2 an autosave is in flight, 3 start it now
// (the checkpoint into *out when given).
int autosave_policy_poll(AutosavePolicy* policy, std::uint32_t manager_mode, bool control_active,
                         AutosaveCheckpoint* out);
// Ends the started autosave of that checkpoint; false for any other id.
bool autosave_policy_finish(AutosavePolicy* policy, std::uint64_t checkpoint_id, bool ok);

// The short outcome text the overlay shows; any thread.
class AutosaveNotice {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr double kDisplaySeconds = 3.0;

  explicit AutosaveNotice(Clock::time_point (*now)() = Clock::now) : now_(now) {}
  void show(const char* text);
  void saved() { show("Autosaved"); }
  void failed() { show("Autosave failed"); }
  // The text until its display time has passed, then empty.
  std::string text() const;

 private:
  Clock::time_point (*now_)();
  mutable std::mutex lock_;
  std::string text_;
  Clock::time_point deadline_{};
};

AutosaveNotice& autosave_notice();

}  // namespace tarn::save

namespace tarn::native {

// The policy calls on the runtime's own policy.
void autosave_runtime_map_return(bool ok);
void autosave_runtime_extraction_pad();
void autosave_runtime_menu_show();
// The step of every keyboard poll: reads the save manager's mode and the
// gameplay gate, and writes the autosave the policy starts.
void autosave_runtime_poll(VexmCpu* cpu);
// The one report line; 0 when it does not fit with its NUL.
std::size_t autosave_runtime_report(char* buffer, std::size_t size);

// Tests: the policy, the last result and the notice as at start.
void autosave_runtime_reset_for_test();
const save::AutosavePolicy* autosave_runtime_policy();

}  // namespace tarn::native
