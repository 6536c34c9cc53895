// The autosave runtime: at every keyboard poll it asks the policy with the
// save manager's mode and the gameplay gate, and when an autosave starts it
// has the game serialise the campaign and publishes it as the next autosave
// file, all within that poll.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "pellum/log.h"
#include "tarn/config/settings.h"
#include "tarn/native/autosave.h"
#include "tarn/native/front_end.h"
#include "tarn/native/guest_clock.h"
#include "tarn/native/guest_memory.h"
#include "tarn/native/guest_paths.h"
#include "tarn/native/modules.h"
#include "tarn/native/save_catalog.h"
#include "tarn/native/touch_layout.h"

namespace tarn::native {
namespace {

using save::AutosaveCheckpoint;

// Picks the executable out of the module list. The image may sit elsewhere in memory, so offsets
// are added to what exe_base() returns, not to this.
constexpr std::uint32_t kExePreferredBase = 0x00400000;
// Non-zero while the game's save manager is busy.
constexpr std::uint32_t kManagerModeOffset = 0x35CC94;
// The one control state that opens the gameplay gate; the policy is told "not in control" for
// every other value.
constexpr int kControlActive = 3;

// One list makes both the enum and the name table, so a Result can index kResultNames directly.
// "none" has to stay first: a zeroed Runtime then reads as no attempt yet.
#define TARN_AUTOSAVE_RESULTS(X)                                                                        \
  X(none, "none") X(serializer_failed, "serializer-failed") X(header_failed, "header-failed")          \
  X(directory_failed, "directory-failed") X(publish_failed, "publish-failed") X(succeeded, "succeeded")
enum Result : int {
#define TARN_AUTOSAVE_RESULT_ENUM(id, name) id,
  TARN_AUTOSAVE_RESULTS(TARN_AUTOSAVE_RESULT_ENUM)
#undef TARN_AUTOSAVE_RESULT_ENUM
};
constexpr const char* kResultNames[] = {
#define TARN_AUTOSAVE_RESULT_NAME(id, name) name,
    TARN_AUTOSAVE_RESULTS(TARN_AUTOSAVE_RESULT_NAME)
#undef TARN_AUTOSAVE_RESULT_NAME
};

struct Runtime {
  bool initialised;
  save::AutosavePolicy policy;
  // This and control hold what the last complete poll saw. They are kept for the report; decisions
  // use the fresh values.
  std::uint32_t manager_mode;
  int control;
  Result last;
  // File name of the latest attempt, empty when that attempt failed before a name was chosen.
  char leaf[16];
  int error;
};

Runtime g_runtime;
// Made at the first autosave and kept for the run.
CampaignSnapshot* g_snapshot = nullptr;
// The game's executable, found once it is mapped.
const X86Module* g_exe = nullptr;

// Sets the policy up on first use, so a game event that arrives before the first poll, or after a
// test reset, still finds it initialised.
save::AutosavePolicy* policy() {
  if (!g_runtime.initialised) {
    save::autosave_policy_init(&g_runtime.policy);
    g_runtime.initialised = true;
  }
  return &g_runtime.policy;
}

// Caches the module record rather than the address, which is read again on each call. A failed
// search is not cached, so 0 means "not mapped yet" and the next poll looks again.
std::uint32_t exe_base() {
  if (!g_exe) {
    for (const X86Module* m = x86_modules(); m; m = m->next) {
      if (m->preferred == kExePreferredBase && m->base && *m->base) {
        g_exe = m;
        break;
      }
    }
  }
  return g_exe && g_exe->base ? *g_exe->base : 0;
}

// The autosave the policy started: each step's failure fails it with the
// step's result and errno.
Result write_autosave(const VexmCpu* cpu) {
  using namespace tarn::save;
  if (!g_snapshot) g_snapshot = campaign_snapshot_create();
  if (!campaign_snapshot_capture(g_snapshot, cpu)) return serializer_failed;
  std::uint32_t buffer = campaign_snapshot_address(g_snapshot);
  // The payload is used where it lies in guest memory, so the whole range is checked first. A zero
  // or unreadable address becomes null and ends as header_failed.
  const auto* payload =
      static_cast<const std::uint8_t*>(buffer && guest_memory_is_readable(buffer, kAutosavePayloadBytes)
                                           ? guest_memory_span(buffer, kAutosavePayloadBytes)
                                           : nullptr);
  std::uint8_t header[kAutosaveHeaderBytes];
  if (!payload || !autosave_header_from_payload(payload, kAutosavePayloadBytes, header)) return header_failed;
  // A new player has no save folder yet; the game makes it only when it
  // first saves.
  const char* folder = retail_save_directory();
  if (!folder) return directory_failed;
  if (!tarn::config::directory_create_private(folder)) return directory_failed;
  host_dir_forget_for(folder);
  if (!save_catalog_next_autosave(folder, g_runtime.leaf)) {
    // A failed search may leave text behind; clearing it makes the log say "none". After a failed
    // publish the name is kept, to show which file was tried.
    g_runtime.leaf[0] = 0;
    return directory_failed;
  }
  if (!autosave_storage_publish(folder, g_runtime.leaf, header, payload, kAutosavePayloadBytes,
                                AutosaveStorageFault::none)) {
    return publish_failed;
  }
  return succeeded;
}

}  // namespace

// Like the two handlers below, this only informs the policy; a save that results is written from
// autosave_runtime_poll.
void autosave_runtime_map_return(bool ok) { save::autosave_policy_map_return(policy(), ok); }

void autosave_runtime_extraction_pad() { save::autosave_policy_extraction_pad(policy()); }

void autosave_runtime_menu_show() { save::autosave_policy_menu_show(policy()); }

void autosave_runtime_poll(VexmCpu* cpu) {
  save::AutosavePolicy* p = policy();
  std::uint32_t base = exe_base();
  if (!cpu || base == 0) return;
  std::uint32_t mode = 0;
  // An unreadable mode word is as good as no game.
  if (!guest_memory_try_read(base + kManagerModeOffset, &mode, sizeof mode)) return;
  int control = tarn_gameplay_control_state(guest_clock_now_s());
  g_runtime.manager_mode = mode;
  g_runtime.control = control;
  AutosaveCheckpoint checkpoint{};
  // Only the answer 3 leads to a write; the checkpoint's id and source are used from here on.
  if (save::autosave_policy_poll(p, mode, control == kControlActive, &checkpoint) != 3) return;
  // Cleared so that a step failing without setting errno reports 0 and not some older error.
  errno = 0;
  g_runtime.leaf[0] = 0;
  Result r = write_autosave(cpu);
  g_runtime.last = r;
  // Read before the policy, notice and log calls below, any of which could change errno.
  g_runtime.error = r == succeeded ? 0 : errno;
  // Reached on success and failure alike, since write_autosave returns a Result on every path; the
  // policy hears the outcome of each attempt it started.
  save::autosave_policy_finish(p, checkpoint.id, r == succeeded);
  if (r == succeeded) {
    save::autosave_notice().saved();
  } else {
    save::autosave_notice().failed();
  }
  pellum_log_info("autosave", "%s %s (%s), errno %d", kResultNames[r],
                  save::autosave_checkpoint_name(checkpoint.source), g_runtime.leaf[0] ? g_runtime.leaf : "none",
                  g_runtime.error);
}

// Writes one line and returns its length without the NUL, or 0 with an empty string if it does not
// fit. The pairs are ratios: 3 scheduled, 2 attempted and 1 written gives attempts=2/3
// success=1/2.
std::size_t autosave_runtime_report(char* buffer, std::size_t size) {
  if (!buffer || size == 0) return 0;
  const save::AutosavePolicy& p = *policy();
  using ul = unsigned long;
  int n = std::snprintf(
      buffer, size,
      "autosave map-success=%lu/%lu scheduled=%lu cancelled-menu=%lu idle-polls=%u manager-mode=%u control=%s "
      "deferred=%lu control-deferred=%lu attempts=%lu/%lu success=%lu/%lu fail=%lu/%lu pending=%d active=%d "
      "last=%s leaf=%s errno=%d notice=\"%s\"\n",
      ul{p.map_successes}, ul{p.map_returns}, ul{p.scheduled}, ul{p.cancelled_menu}, p.idle_polls,
      g_runtime.manager_mode, tarn_gameplay_control_name(g_runtime.control), ul{p.deferred}, ul{p.control_deferred},
      ul{p.attempts}, ul{p.scheduled}, ul{p.succeeded}, ul{p.attempts}, ul{p.failed}, ul{p.attempts},
      static_cast<int>(p.pending), static_cast<int>(p.active), kResultNames[g_runtime.last],
      g_runtime.leaf[0] ? g_runtime.leaf : "none", g_runtime.error, save::autosave_notice().text().c_str());
  // snprintf's count leaves out the NUL, so a count equal to size is already cut short: with size
  // 256, 255 fits and 256 does not.
  if (n < 0 || static_cast<std::size_t>(n) >= size) {
    buffer[0] = 0;
    return 0;
  }
  return static_cast<std::size_t>(n);
}

// Clearing g_runtime also clears initialised, so the next policy() call sets the policy up afresh.
// The snapshot object is kept and reused.
void autosave_runtime_reset_for_test() {
  g_runtime = {};
  g_exe = nullptr;
  save::autosave_notice().show("");
}

const save::AutosavePolicy* autosave_runtime_policy() { return policy(); }

}  // namespace tarn::native
