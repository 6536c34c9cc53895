// The autosave policy on its own record, the notice on a clock of the
// test's, the runtime in the guest world with a stand-in save object at the
// game's address writing into the campaign snapshot, the map load's
// announcements and the HUD root's mark of play.
#include <sys/mman.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "guest_world.hpp"
#include "tarn/native/autosave.h"
#include "tarn/native/dispatch.h"
#include "tarn/native/guest_clock.h"
#include "tarn/native/guest_heap.h"
#include "tarn/native/guest_memory.h"
#include "tarn/native/map_load.h"
#include "tarn/native/save_catalog.h"
#include "tarn/native/save_trace.h"
#include "tarn/native/touch_layout.h"
#include "tarn/ui/presentation.h"
#include "ziz_testing/log_capture.hpp"
#include "ziz_testing/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tarn::save;
using namespace ziz::host;

// One step of a scenario on a policy and what it answers: 'm' map load
// (arg 1 ok), 'x' extraction pad, 'n' main menu shown, 'p' poll (arg: 0
// quiet, 1 manager busy, 2 play not active; repeated `times`), 'f' finish
// (arg: checkpoint id).
struct Step {
  char op;
  std::uint64_t arg;
  int times;
  int answer;  // of the last poll or of finish; -1 not checked
};

// One row of the policy table: the steps run in order on a fresh policy, then both the last
// started checkpoint and the counters are compared. An empty `started` means that no poll may have
// started anything.
struct Scenario {
  const char* name;
  std::vector<Step> steps;
  AutosaveCheckpoint started;  // the last checkpoint a poll started
  AutosavePolicy counts;       // the counters afterwards (checkpoints not compared)
};

// Plays the steps on the policy. Only the answer of a step's last repeat is checked: {'p', 0, 63,
// 1} looks at the 63rd poll, and a start that came too early shows up in the counters instead.
void run(AutosavePolicy* p, const Scenario& s, AutosaveCheckpoint* started) {
  for (const Step& st : s.steps) {
    int answer = -1;
    for (int i = 0; i < st.times; ++i) {
      switch (st.op) {
        case 'm':
          autosave_policy_map_return(p, st.arg == 1);
          break;
        case 'x':
          autosave_policy_extraction_pad(p);
          break;
        case 'n':
          autosave_policy_menu_show(p);
          break;
        case 'p':
          // Arg 1 becomes manager mode 5 with play active, arg 2 mode 0 with play not active, so
          // each cause of waiting is tried without the other.
          answer = autosave_policy_poll(p, st.arg == 1 ? 5 : 0, st.arg != 2, started);
          break;
        case 'f':
          // The finish reports success, so `succeeded` rises when the id is the active
          // checkpoint's; a stale id answers 0 and counts nothing.
          answer = autosave_policy_finish(p, st.arg, true) ? 1 : 0;
          break;
      }
    }
    if (st.answer >= 0) {
      EXPECT_EQ(answer, st.answer) << st.op << " " << st.arg;
    }
  }
}

// Builds the expected counters by position, so the numbers in a table row must follow this
// parameter order. `failed` is not among them, and the table does not compare it.
AutosavePolicy counts(std::uint64_t map_returns, std::uint64_t map_successes, std::uint64_t scheduled,
                      std::uint64_t cancelled, std::uint64_t deferred, std::uint64_t control_deferred,
                      std::uint64_t attempts, std::uint64_t succeeded, std::uint32_t idle, std::uint32_t pending,
                      std::uint32_t active) {
  AutosavePolicy p{};
  p.map_returns = map_returns;
  p.map_successes = map_successes;
  p.scheduled = scheduled;
  p.cancelled_menu = cancelled;
  p.deferred = deferred;
  p.control_deferred = control_deferred;
  p.attempts = attempts;
  p.succeeded = succeeded;
  p.idle_polls = idle;
  p.pending = pending;
  p.active = active;
  return p;
}

TEST(AutosavePolicy, CheckpointsQuietPollsAndTheMainMenu) {
  // A poll answers 0 with nothing armed, 1 while waiting, 3 when it starts the autosave and 2
  // while one is active. `deferred` counts the waiting polls: in the busy row 63 quiet, 1 busy and
  // 63 quiet make 127, and the next poll is the 64th quiet one in a row and starts it. Polls
  // during an active autosave are not counted, so the last row has 63 + 63 = 126.
  const Scenario scenarios[] = {
      {"a failed map load arms nothing",
       {{'m', 0, 1, -1}, {'p', 0, 100, 0}},
       {},
       counts(1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0)},
      {"the 64th quiet poll starts it",
       {{'m', 1, 1, -1}, {'p', 0, 63, 1}, {'p', 0, 1, 3}, {'p', 0, 1, 2}, {'f', 1, 1, 1}, {'p', 0, 1, 0}},
       {1, 1},
       counts(1, 1, 1, 0, 63, 0, 1, 1, 64, 0, 0)},
      {"a busy manager restarts the count",
       {{'m', 1, 1, -1}, {'p', 0, 63, 1}, {'p', 1, 1, 1}, {'p', 0, 63, 1}, {'p', 0, 1, 3}},
       {1, 1},
       counts(1, 1, 1, 0, 127, 0, 1, 0, 64, 0, 1)},
      {"play not active restarts it too",
       {{'m', 1, 1, -1}, {'p', 0, 10, 1}, {'p', 2, 2, 1}, {'p', 0, 63, 1}, {'p', 0, 1, 3}},
       {1, 1},
       counts(1, 1, 1, 0, 75, 2, 1, 0, 64, 0, 1)},
      {"the main menu cancels it",
       {{'m', 1, 1, -1}, {'p', 0, 40, 1}, {'n', 0, 1, -1}, {'p', 0, 100, 0}, {'n', 0, 1, -1}},
       {},
       counts(1, 1, 1, 1, 40, 0, 0, 0, 0, 0, 0)},
      {"a newer checkpoint restarts the count",
       {{'m', 1, 1, -1}, {'p', 0, 30, 1}, {'x', 0, 1, -1}, {'p', 0, 63, 1}, {'p', 0, 1, 3}},
       {2, 2},
       counts(1, 1, 2, 0, 93, 0, 1, 0, 64, 0, 1)},
      {"one while active waits for the finish",
       {{'x', 0, 1, -1},
        {'p', 0, 64, 3},
        {'m', 1, 1, -1},
        {'p', 0, 10, 2},
        {'f', 7, 1, 0},  // a stale id leaves it active
        {'p', 0, 1, 2},
        {'f', 1, 1, 1},
        {'p', 0, 63, 1},
        {'p', 0, 1, 3}},
       {2, 1},
       counts(1, 1, 2, 0, 126, 0, 2, 1, 64, 0, 1)},
  };
  for (const Scenario& s : scenarios) {
    SCOPED_TRACE(s.name);
    AutosavePolicy p;
    autosave_policy_init(&p);
    AutosaveCheckpoint started{};
    run(&p, s, &started);
    EXPECT_EQ(started.id, s.started.id);
    // Source 1 is the map load and 2 the extraction pad; ids count up from 1 as checkpoints are
    // scheduled.
    EXPECT_EQ(started.source, s.started.source);
    const AutosavePolicy& c = s.counts;
    EXPECT_EQ(p.map_returns, c.map_returns);
    EXPECT_EQ(p.map_successes, c.map_successes);
    EXPECT_EQ(p.scheduled, c.scheduled);
    EXPECT_EQ(p.cancelled_menu, c.cancelled_menu);
    EXPECT_EQ(p.deferred, c.deferred);
    EXPECT_EQ(p.control_deferred, c.control_deferred);
    EXPECT_EQ(p.attempts, c.attempts);
    EXPECT_EQ(p.succeeded, c.succeeded);
    EXPECT_EQ(p.idle_polls, c.idle_polls);
    EXPECT_EQ(p.pending, c.pending);
    EXPECT_EQ(p.active, c.active);
  }
  // A null policy does nothing.
  autosave_policy_init(nullptr);
  autosave_policy_map_return(nullptr, true);
  autosave_policy_extraction_pad(nullptr);
  autosave_policy_menu_show(nullptr);
  EXPECT_EQ(autosave_policy_poll(nullptr, 0, true, nullptr), 0);
  EXPECT_FALSE(autosave_policy_finish(nullptr, 1, true));
  // 0 and 3 lie just outside the two real sources: 0 has a name of its own, while 3 is the first
  // invalid value.
  EXPECT_STREQ(autosave_checkpoint_name(0), "none");
  EXPECT_STREQ(autosave_checkpoint_name(2), "extraction pad");
  EXPECT_STREQ(autosave_checkpoint_name(3), "invalid");
}

// The notice takes its clock as a plain function, so the time it reads has to live in a global
// that the test moves by hand.
AutosaveNotice::Clock::time_point g_now;
AutosaveNotice::Clock::time_point test_clock() { return g_now; }

TEST(AutosaveNotice, ShowsForThreeSeconds) {
  AutosaveNotice notice(test_clock);
  g_now = AutosaveNotice::Clock::time_point{} + std::chrono::hours(1);
  EXPECT_EQ(notice.text(), "");
  notice.saved();
  const auto shown = g_now;
  // The end is exclusive: at 2.999 s the text still shows, at exactly 3.0 s it is gone.
  struct At {
    double seconds;
    const char* text;
  } at[] = {{0.0, "Autosaved"}, {2.999, "Autosaved"}, {3.0, ""}, {10.0, ""}};
  for (const At& a : at) {
    g_now =
        shown + std::chrono::duration_cast<AutosaveNotice::Clock::duration>(std::chrono::duration<double>(a.seconds));
    EXPECT_EQ(notice.text(), a.text) << a.seconds;
  }
  // Ten seconds after the first notice, so this text can only show if failed() starts a new
  // period.
  notice.failed();
  EXPECT_EQ(notice.text(), "Autosave failed");
  // The time has not moved since failed(), so it is the null text that clears the notice, not its
  // expiry.
  notice.show(nullptr);
  EXPECT_EQ(notice.text(), "");
}

// --- the runtime in the guest world -----------------------------------------

constexpr std::uint32_t kModeWord = kExeBase + 0x35CC94;
constexpr std::uint32_t kSaveGetter = kExeBase + 0x6DCE0;
constexpr std::uint32_t kSaveObject = kScratch + 0x8000, kSaveVtable = kScratch + 0x9000;
constexpr std::uint32_t kSerialiser = kScratch + 0xA000, kGetterResult = kScratch + 0xB000;

// Runs the real autosave path against a fake save object. The getter hands out kSaveObject, whose
// vtable leads to the serialiser, which copies `source` into the buffer it is given; the host then
// writes the file under `root`. The guest world and these stubs are built once for the suite, and
// SetUp puts back whatever a test may have changed in them.
class AutosaveRuntime : public ::testing::Test {
 protected:
  static inline ziz::testing::TempDir* root = nullptr;
  static inline std::uint32_t source = 0;

  static void SetUpTestSuite() {
    root = new ziz::testing::TempDir();
    // Set before the world comes up, and for the whole suite, so that every test here saves under
    // the same temporary root.
    setenv("TARN_SAVE_DIR", root->path().c_str(), 1);
    bring_up();
    start_heap();
    // Mapping works in whole 4 KiB pages, so the addresses are rounded down: offset 0x35CC94
    // becomes 0x35C000. A page that is already readable, say from another test in this process, is
    // left as it is.
    for (std::uint32_t page : {kModeWord & ~0xFFFu, kSaveGetter & ~0xFFFu}) {
      if (!guest_memory_is_readable(page, 1)) {
        ASSERT_EQ(guest_memory_map_fixed(page, 0x1000, PROT_READ | PROT_WRITE), 0);
      }
    }
    // The getter answers its result cell; the serialiser copies the
    // prepared campaign into the buffer it is given, as the game's writes
    // its own.
    Asm(kSaveGetter).bytes({0xA1}).imm32(kGetterResult).ret().place();
    source = tarn::native::guest_malloc(kAutosavePayloadBytes);
    ASSERT_NE(source, 0u);
    // A thiscall method with one stack argument: with ESI and EDI pushed on top of the return
    // address, the buffer is at ESP + 12, and the method pops its own argument with ret 4. Both
    // registers are restored because the caller expects them to be kept.
    Asm(kSerialiser)
        .bytes({0x56, 0x57, 0xBE})
        .imm32(source)
        .bytes({0x8B, 0x7C, 0x24, 0x0C, 0xB9})
        .imm32(kAutosavePayloadBytes)
        .bytes({0xF3, 0xA4, 0x5F, 0x5E})
        .ret_n(4)
        .place();
    // The object's first word is its vtable pointer. The serialiser goes in slot 130, byte offset
    // 520, which has to be the slot the runtime calls.
    guest_write32(kSaveObject, kSaveVtable);
    guest_write32(kSaveVtable + 4 * 130, kSerialiser);
  }

  // Also called between the cases of EachFailedStepFailsTheAutosave, so it must undo everything
  // those cases arrange: the null save object, the nameless campaign, the file in the folder's
  // place and the failing write.
  void SetUp() override {
    fs::remove_all(folder());
    guest_write32(kModeWord, 0);
    guest_write32(kGetterResult, kSaveObject);
    campaign("Stand-in save");
    tarn::native::autosave_runtime_reset_for_test();
    // Null brings back the real write after a case that replaced it.
    tarn::save::autosave_storage_set_write(nullptr);
  }

  static fs::path folder() { return root->path() / kRetailSaveSubdirectory; }

  // The campaign the game will serialise: its opening line, then bytes
  // that tell one run from another.
  static std::vector<std::uint8_t> campaign(const std::string& name, std::uint8_t seed = 1) {
    std::vector<std::uint8_t> p(kAutosavePayloadBytes);
    // The cast keeps the low byte, so seed 1 gives 1, 32, 63 and seed 7 gives 7, 38, 69; two
    // campaigns with different seeds differ at every byte after the opening line.
    for (std::size_t i = 0; i < p.size(); ++i) p[i] = static_cast<std::uint8_t>(i * 31 + seed);
    // The file's name is taken from this line. An empty name leaves nothing between the colon and
    // the bracket, which the failure cases use.
    std::string open = "\n[SAVEGAMEBEGIN: " + name + "]";
    std::memcpy(p.data(), open.data(), open.size());
    guest_write_bytes(source, p.data(), static_cast<std::uint32_t>(p.size()));
    return p;
  }

  // A poll with the HUD drawn just now, as the game in play draws it.
  static void polls(int n, bool in_play = true) {
    VexmCpu cpu = fresh_cpu();
    for (int i = 0; i < n; ++i) {
      // Marked anew before each poll with the guest clock's current time, so that play counts as
      // active however long the loop takes; without it the polls are deferred for want of control.
      if (in_play) tarn_gameplay_control_hud_drawn(tarn::native::guest_clock_now_s());
      tarn::native::autosave_runtime_poll(&cpu);
    }
  }

  static std::string report() {
    char line[1024];
    // The call fills `line` before the string is built and its result is the length, so a report
    // that did not fit would come back as an empty string.
    return std::string(line, tarn::native::autosave_runtime_report(line, sizeof line));
  }
};

// The file byte for byte: the name padded with zeros to the header's size, four more bytes, then
// the payload.
std::string expected_file(const std::string& name, const std::vector<std::uint8_t>& payload) {
  std::string s(kAutosaveHeaderBytes, '\0');
  s.replace(0, name.size(), name);
  // The length is given because the literal starts with a zero byte; without it the string would
  // come out empty.
  s += std::string("\x00\xFC\x02\x00", 4);
  s.append(payload.begin(), payload.end());
  return s;
}

TEST_F(AutosaveRuntime, AMapLoadAutosavesAfter64QuietPolls) {
  ziz::testing::CaptureLog log;
  // A seed other than SetUp's, so the file can only match if the serialiser ran on the campaign as
  // it is now.
  std::vector<std::uint8_t> payload = campaign("Stand-in save", 7);
  tarn::native::autosave_runtime_map_return(true);
  polls(63);
  EXPECT_FALSE(fs::exists(folder())) << "nothing before the 64th quiet poll";
  polls(1);
  EXPECT_EQ(ziz::testing::read_file(folder() / "autosave0.save"), expected_file("Stand-in save", payload));
  EXPECT_EQ(autosave_notice().text(), "Autosaved");
  EXPECT_NE(log.all().find("[autosave] succeeded map load (autosave0.save), errno 0\n"), std::string::npos)
      << log.all();
  // 63 polls were deferred, and the 64th both started and finished the autosave, which is why
  // active and pending are already 0 with one success.
  EXPECT_EQ(report(),
            "autosave map-success=1/1 scheduled=1 cancelled-menu=0 idle-polls=64 manager-mode=0 control=active "
            "deferred=63 control-deferred=0 attempts=1/1 success=1/1 fail=0/1 pending=0 active=0 last=succeeded "
            "leaf=autosave0.save errno=0 notice=\"Autosaved\"\n");
  struct stat st {};
  ASSERT_EQ(stat(folder().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u) << "the folder the host made is the player's alone";

  // The next ones rotate through the free names, then replace the oldest.
  for (int n = 1; n <= 5; ++n) {
    // Rounds 1 to 4 fill autosave1 to autosave4. Round 5 finds no free name and replaces
    // autosave0, the oldest, which makes six successes in five files.
    tarn::native::autosave_runtime_extraction_pad();
    polls(64);
  }
  EXPECT_EQ(ziz::testing::listing(folder()),
            "autosave0.save autosave1.save autosave2.save autosave3.save autosave4.save");
  EXPECT_NE(log.all().find("[autosave] succeeded extraction pad (autosave0.save), errno 0\n"), std::string::npos);
  EXPECT_EQ(tarn::native::autosave_runtime_policy()->succeeded, 6u);
}

TEST_F(AutosaveRuntime, EachFailedStepFailsTheAutosave) {
  struct Case {
    const char* name;
    // A plain function pointer, which the lambdas can become because they capture nothing; they
    // get the folder as an argument instead.
    void (*arrange)(const fs::path& folder);
    const char* line;  // the log line after "[autosave] "
  } cases[] = {
      {"the game has no save object", [](const fs::path&) { guest_write32(kGetterResult, 0); },
       "serializer-failed map load (none), errno 0"},
      {"the campaign does not begin with its name", [](const fs::path&) { campaign(""); },
       "header-failed map load (none), errno 0"},
      {"a file where the folder goes",
       [](const fs::path& f) {
         fs::create_directories(f.parent_path());
         ziz::testing::write_file(f, {reinterpret_cast<const unsigned char*>("x"), 1});
       },
       "directory-failed map load (none), errno 20"},
      {"the disk is full",
       [](const fs::path&) {
         // Fails as a full disk does, with -1 and errno set. By then a file name has been chosen,
         // so this is the one case whose log line names a leaf; errno 28 is ENOSPC on Linux.
         tarn::save::autosave_storage_set_write([](int, const void*, std::size_t) -> ssize_t {
           errno = ENOSPC;
           return -1;
         });
       },
       "publish-failed map load (autosave0.save), errno 28"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The reset has to come before the arrangement, which it would otherwise wipe out.
    SetUp();
    c.arrange(folder());
    // A new capture for each case, so the expected line cannot have come from an earlier one.
    ziz::testing::CaptureLog log;
    tarn::native::autosave_runtime_map_return(true);
    polls(64);
    EXPECT_NE(log.all().find(std::string("[autosave] ") + c.line + "\n"), std::string::npos) << log.all();
    EXPECT_EQ(autosave_notice().text(), "Autosave failed");
    const AutosavePolicy* p = tarn::native::autosave_runtime_policy();
    EXPECT_EQ(p->failed, 1u);
    EXPECT_EQ(p->active, 0u);
    EXPECT_EQ(p->pending, 0u) << "a failed checkpoint is not retried";
    // After the failed write this means that no partial file is left under the final name. Where
    // the folder itself is a file, exists() answers false rather than throwing.
    EXPECT_FALSE(fs::exists(folder() / "autosave0.save"));
  }
}

TEST_F(AutosaveRuntime, WaitsWhileTheGameIsBusyOrOutOfPlay) {
  tarn::native::autosave_runtime_map_return(true);
  guest_write32(kModeWord, 2);
  // Play is active here, so all 100 polls are put down to the busy manager and none to control.
  polls(100);
  EXPECT_NE(report().find(" idle-polls=0 manager-mode=2 control=active deferred=100 control-deferred=0 "),
            std::string::npos)
      << report();
  guest_write32(kModeWord, 0);
  // Forgets the HUD draws of the first loop. The next 100 polls then add to both counters, giving
  // deferred=200 of which control accounts for 100.
  tarn_gameplay_control_reset();
  polls(100, false);
  EXPECT_NE(report().find(" manager-mode=0 control=never-seen deferred=200 control-deferred=100 attempts=0/1 "),
            std::string::npos)
      << report();
  // An unreadable mode word ends the poll before the policy.
  ASSERT_EQ(guest_memory_release(kModeWord & ~0xFFFu, 0x1000), 0);
  polls(100);
  EXPECT_EQ(tarn::native::autosave_runtime_policy()->deferred, 200u);
  // Mapped again before the null poll, so that the unchanged count there comes from the null CPU
  // alone, and because the next SetUp writes to this page.
  ASSERT_EQ(guest_memory_map_fixed(kModeWord & ~0xFFFu, 0x1000, PROT_READ | PROT_WRITE), 0);
  tarn::native::autosave_runtime_poll(nullptr);
  EXPECT_EQ(tarn::native::autosave_runtime_policy()->deferred, 200u);
  EXPECT_FALSE(fs::exists(folder()));
}

TEST_F(AutosaveRuntime, TheReportLineAndItsBound) {
  const std::string fresh =
      "autosave map-success=0/0 scheduled=0 cancelled-menu=0 idle-polls=0 manager-mode=0 control=never-seen "
      "deferred=0 control-deferred=0 attempts=0/0 success=0/0 fail=0/0 pending=0 active=0 last=none leaf=none "
      "errno=0 notice=\"\"\n";
  // One byte more than the text, for the terminating zero: the smallest buffer that can hold the
  // report.
  std::vector<char> out(fresh.size() + 1);
  EXPECT_EQ(tarn::native::autosave_runtime_report(out.data(), out.size()), fresh.size());
  EXPECT_EQ(std::string(out.data()), fresh);
  // One byte too few gives no cut-off line: the answer is 0 and the buffer holds an empty string.
  EXPECT_EQ(tarn::native::autosave_runtime_report(out.data(), fresh.size()), 0u);
  EXPECT_EQ(out[0], 0);
  EXPECT_EQ(tarn::native::autosave_runtime_report(nullptr, 100), 0u);
  EXPECT_EQ(tarn::native::autosave_runtime_report(out.data(), 0), 0u);
  // Two returns with one success read as 1/2; only the success schedules a checkpoint, and showing
  // the menu then cancels it.
  tarn::native::autosave_runtime_map_return(false);
  tarn::native::autosave_runtime_map_return(true);
  tarn::native::autosave_runtime_menu_show();
  EXPECT_EQ(report().rfind("autosave map-success=1/2 scheduled=1 cancelled-menu=1 idle-polls=0 ", 0), 0u) << report();
}

// --- the map load --------------------------------------------------------------

constexpr std::uint32_t kMapLoad = 0x00484CE0;
constexpr std::uint32_t kMapObject = kScratch + 0xC000;

// The listeners are plain functions with no context argument, so what they hear is collected in a
// global, in the order of the calls.
std::vector<std::string> g_heard;
// The first digit says whether the object was kMapObject, the second whether the load succeeded:
// "trace 10" is a failed load of the right object.
void heard_trace(std::uint32_t object, bool ok) {
  g_heard.push_back("trace " + std::to_string(object == kMapObject) + std::to_string(ok));
}
// `ok` is an int here, so a raw AL of 0x80 would be recorded as 128; the expected "lan 11"
// requires it to be reduced to 1 first.
void heard_lan(std::uint32_t object, int ok) {
  g_heard.push_back("lan " + std::to_string(object == kMapObject) + std::to_string(ok));
}
void heard_autosave(bool ok) { g_heard.push_back("autosave " + std::to_string(ok)); }
void heard_disarm(const char* reason) { g_heard.push_back(std::string("disarm ") + reason); }

class MapLoad : public ::testing::Test {
 protected:
  void SetUp() override {
    bring_up();
    tarn::native::autosave_runtime_reset_for_test();
    if (!guest_memory_is_readable(kMapLoad & ~0xFFFu, 1)) {
      ASSERT_EQ(guest_memory_map_fixed(kMapLoad & ~0xFFFu, 0x1000, PROT_READ | PROT_WRITE), 0);
    }
  }
  // The game's map load answering al, clobbering ECX as a method may.
  static void load_answers(std::uint8_t al) {
    // The upper bits are set even for a failed load, so success must be judged by AL alone:
    // 0x12345600 is a failure though EAX is not zero. With ECX cleared, the object reaches the
    // listeners only if it was kept before the call.
    Asm(kMapLoad).mov_eax(0x12345600u | al).mov_ecx(0).ret().place();
  }
  // Calls the map load at its game address, with the object in ECX as for a method, so that
  // whatever is bound there runs around the stub.
  static std::uint32_t load() {
    VexmCpu cpu = fresh_cpu();
    cpu.gpr[VEXM_ECX] = kMapObject;
    x86_guest_call(&cpu, kMapLoad);
    return cpu.gpr[VEXM_EAX];
  }
};

TEST_F(MapLoad, AnnouncesInOrderAndLiftsTheBlackoutOnlyOnSuccess) {
  tarn::native::MapLoadListeners listeners{heard_trace, heard_lan, heard_autosave, heard_disarm};
  tarn::native::map_load_set_listeners(&listeners);
  struct Case {
    std::uint8_t al;
    std::vector<std::string> heard;
  } cases[] = {
      {1, {"trace 11", "lan 11", "autosave 1", "disarm the boot's map load returned"}},
      {0, {"trace 10", "lan 10", "autosave 0"}},
      {0x80, {"trace 11", "lan 11", "autosave 1", "disarm the boot's map load returned"}},
  };
  for (const Case& c : cases) {
    g_heard.clear();
    load_answers(c.al);
    EXPECT_EQ(load(), 0x12345600u | c.al) << "the game's answer stands";
    EXPECT_EQ(g_heard, c.heard) << int{c.al};
  }
  // Null puts the host's own listeners back, which the next test depends on, and `listeners` goes
  // away when this test ends.
  tarn::native::map_load_set_listeners(nullptr);
}

TEST_F(MapLoad, TheHostsListenersHearIt) {
  tarn::presentation::boot_blackout_reset_for_test();
  tarn::presentation::boot_blackout_arm("test");
  // The trace belongs to the whole process and may already hold events from other tests, so the
  // count is compared with this starting value.
  std::size_t before = save_trace_event_count(save_trace_runtime());
  load_answers(0);
  load();
  EXPECT_EQ(tarn::presentation::boot_blackout_active(), 1) << "a failed load keeps the boot black";
  load_answers(1);
  load();
  EXPECT_EQ(tarn::presentation::boot_blackout_active(), 0);
  ASSERT_EQ(save_trace_event_count(save_trace_runtime()), before + 2);
  SaveTraceEvent e{};
  // The failed load is event `before`, so the successful one is at before + 1.
  save_trace_event_at(save_trace_runtime(), before + 1, &e);
  char label[32];
  std::snprintf(label, sizeof label, "map=0x%08x", kMapObject);
  EXPECT_STREQ(e.label, label);
  EXPECT_EQ(e.answer, static_cast<std::uint32_t>(SaveTraceAnswer::yes));
  const AutosavePolicy* p = tarn::native::autosave_runtime_policy();
  EXPECT_EQ(p->map_returns, 2u);
  EXPECT_EQ(p->map_successes, 1u);
  // Still pending because nothing has polled since the successful load.
  EXPECT_EQ(p->pending, 1u);
}

}  // namespace

namespace {

// The HUD root draw: the game's body once, then the gate knows play is on.
TEST(HudRoot, TheGamesDrawThenTheGateHearsIt) {
  bring_up();
  constexpr std::uint32_t kRoot = 0x005A43D0, kRuns = kScratch + 0xD000;
  if (!guest_memory_is_readable(kRoot & ~0xFFFu, 1)) {
    ASSERT_EQ(guest_memory_map_fixed(kRoot & ~0xFFFu, 0x1000, PROT_READ | PROT_WRITE), 0);
  }
  // The stub only counts its runs, so a count of 1 shows that the game's own body was called once,
  // neither skipped nor repeated.
  Asm(kRoot).inc_mem(kRuns).ret().place();
  tarn_gameplay_control_reset();
  const double now = tarn::native::guest_clock_now_s();
  // Read before the draw, so the change to 3 below can only come from the call in between.
  EXPECT_EQ(tarn_gameplay_control_state(now), 0);
  VexmCpu cpu = fresh_cpu();
  x86_guest_call(&cpu, kRoot);
  EXPECT_EQ(guest_read32(kRuns), 1u);
  EXPECT_EQ(tarn_gameplay_control_state(tarn::native::guest_clock_now_s()), 3);
}

}  // namespace
