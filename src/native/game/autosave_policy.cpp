// When an autosave starts: checkpoints arm it, 64 quiet polls in play start
// it, a shown main menu cancels it; and the notice of its outcome.
#include "tarn/native/autosave.h"

namespace tarn::save {
namespace {

// Moves one autosave at a time from pending to active to finished in a caller-owned policy, and
// holds a timed text for display. Polling answers 0 for nothing to do, 1 for waiting, 2 for a save
// in progress and 3 for start now. After a 3 the caller must report back through
// autosave_policy_finish, because an active save blocks the next; a checkpoint armed meanwhile
// stays pending.
constexpr const char* kCheckpointNames[] = {"none", "map load", "extraction pad"};

// A newer checkpoint replaces an armed one and restarts the count.
void arm(AutosavePolicy* p, std::uint32_t source) {
  ++p->scheduled;
  // The running count doubles as the id, so the first checkpoint is 1 and finish can tell one from
  // another.
  p->pending_checkpoint = {p->scheduled, source};
  p->idle_polls = 0;
  p->pending = 1;
}

}  // namespace

const char* autosave_checkpoint_name(std::uint32_t source) { return source < 3 ? kCheckpointNames[source] : "invalid"; }

void autosave_policy_init(AutosavePolicy* policy) {
  if (policy) *policy = {};
}

void autosave_policy_map_return(AutosavePolicy* policy, bool ok) {
  if (!policy) return;
  ++policy->map_returns;
  if (!ok) return;
  ++policy->map_successes;
  arm(policy, 1);
}

void autosave_policy_extraction_pad(AutosavePolicy* policy) {
  if (policy) arm(policy, 2);
}

void autosave_policy_menu_show(AutosavePolicy* policy) {
  // Only a pending save is cancelled; one already active carries on.
  if (!policy || !policy->pending) return;
  policy->idle_polls = 0;
  policy->pending = 0;
  ++policy->cancelled_menu;
}

int autosave_policy_poll(AutosavePolicy* policy, std::uint32_t manager_mode, bool control_active,
                         AutosaveCheckpoint* out) {
  if (!policy) return 0;
  if (policy->active) return 2;
  if (!policy->pending) return 0;
  if (manager_mode != 0 || !control_active) {
    // Quiet polls must be consecutive, so one busy poll starts the count again.
    policy->idle_polls = 0;
    ++policy->deferred;
    if (manager_mode == 0) ++policy->control_deferred;
    return 1;
  }
  // With a limit of 64, the first 63 quiet polls answer 1 and the 64th starts the save.
  if (++policy->idle_polls < kAutosaveQuietPolls) {
    ++policy->deferred;
    return 1;
  }
  policy->started_checkpoint = policy->pending_checkpoint;
  policy->pending = 0;
  policy->active = 1;
  ++policy->attempts;
  if (out) *out = policy->started_checkpoint;
  return 3;
}

bool autosave_policy_finish(AutosavePolicy* policy, std::uint64_t checkpoint_id, bool ok) {
  // A repeated finish, or one with another checkpoint's id, changes nothing.
  if (!policy || !policy->active || checkpoint_id != policy->started_checkpoint.id) return false;
  policy->active = 0;
  ++(ok ? policy->succeeded : policy->failed);
  return true;
}

void AutosaveNotice::show(const char* text) {
  auto deadline = now_() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(kDisplaySeconds));
  std::lock_guard<std::mutex> hold(lock_);
  text_ = text ? text : "";
  deadline_ = deadline;
}

std::string AutosaveNotice::text() const {
  auto now = now_();
  std::lock_guard<std::mutex> hold(lock_);
  // Expiry only hides the text, from the deadline itself onward; the string stays stored until the
  // next show.
  return now < deadline_ ? text_ : std::string();
}

namespace {
AutosaveNotice g_notice;
}

AutosaveNotice& autosave_notice() { return g_notice; }

}  // namespace tarn::save
