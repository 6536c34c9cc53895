// live.json and the token file: the text, escaping, the stop, the directory
// rules. Each case runs in a child, because the session is process-wide.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "tarn/control/control.h"
#include "control_host_run.hpp"
#include "ziz_testing/child.hpp"
#include "ziz_testing/temp_dir.hpp"

namespace {

using ziz::testing::run_child;

using tarn::control_testing::read_file;

// Drives the session through its calls in order (set the directory, start, stop) and looks at the
// files each step leaves on disk. golden() builds the exact live.json text to compare with. Work
// that starts a session happens inside run_child, and its exit code carries the verdict back:
// mostly a distinct number for each failed check and 0 for success, but in the ownership test the
// return value of the start itself.
std::string golden(bool running, int port, const std::string& recording) {
  // recording goes in as it stands, so pass null or a string already quoted and escaped. getpid()
  // is the caller's pid, so call this in the child that started the session.
  return "{\n  \"version\": 1,\n  \"running\": " + std::string(running ? "true" : "false") +
         ",\n  \"pid\": " + std::to_string(getpid()) + ",\n  \"control_port\": " + std::to_string(port) +
         ",\n  \"input_recording\": " + recording + "\n}\n";
}

TEST(LiveSession, PublishesAndStops) {
  struct Case {
    const char* name;
    const char* recording;
    std::string written;
  } cases[] = {
      {"no recording", nullptr, "null"},
      {"empty recording", "", "null"},
      {"escaped recording", "rec/a\"b\\c.tir", "\"rec/a\\\"b\\\\c.tir\""},
  };
  for (const Case& c : cases) {
    const ziz::testing::TempDir dir_parent;
    // Neither deep nor run is made here, so the start has to create both levels.
    std::string dir = dir_parent.string() + "/deep/run";
    auto r = run_child([&] {
      tarn::native::live_session_set_directory(dir.c_str());
      if (!tarn::native::live_session_start(8420, c.recording)) return 10;
      if (read_file(dir + "/live.json") != golden(true, 8420, c.written)) return 11;
      struct stat st{};
      // The mask keeps the permission bits and drops the file type; the token must be readable and
      // writable by its owner alone.
      if (stat((dir + "/control.token").c_str(), &st) != 0 || (st.st_mode & 0777) != 0600) return 12;
      tarn::native::live_session_stop();
      // A second stop must change nothing: the checks below still expect the stopped record and no
      // token.
      tarn::native::live_session_stop();
      // The record outlives the session with its port and recording kept and only running turned
      // to false, while the token file is removed.
      if (read_file(dir + "/live.json") != golden(false, 8420, c.written)) return 13;
      if (access((dir + "/control.token").c_str(), F_OK) == 0) return 14;
      return 0;
    });
    EXPECT_EQ(r.exit_code, 0) << c.name << "\n" << r.err;
  }
}

TEST(LiveSession, RefusesWithoutPortOrWritableDirectory) {
  const ziz::testing::TempDir scratch;
  const std::string dir = scratch.string();
  auto r = run_child([&] {
    tarn::native::live_session_set_directory(dir.c_str());
    // Port 0 means no control port is open; the message this prints is looked for in the child's
    // stderr below.
    if (tarn::native::live_session_start(0, nullptr) != 0) return 10;
    // A file where the directory should be.
    std::string blocked = dir + "/file";
    // The temporary stream closes at the end of the statement, so the file exists before the next
    // start. No directory can be made beneath a regular file, whoever runs the test.
    std::ofstream(blocked) << "x";
    tarn::native::live_session_set_directory((blocked + "/run").c_str());
    if (tarn::native::live_session_start(8420, nullptr) != 0) return 11;
    tarn::native::live_session_stop();  // never started: nothing written
    return access((blocked + "/run/live.json").c_str(), F_OK) == 0 ? 12 : 0;
  });
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.err.find("live session: no control port is open"), std::string::npos);
}

TEST(LiveSession, PlantedLinksAreNotFollowed) {
  const ziz::testing::TempDir dir_parent;
  std::string dir = dir_parent.string() + "/run";
  const ziz::testing::TempDir victim_parent;
  std::string victim = victim_parent.string() + "/victim";
  std::ofstream(victim) << "keep";
  auto r = run_child([&] {
    tarn::native::live_session_set_directory(dir.c_str());
    // The planted names carry the pid of the process that starts the session, so they are built in
    // the child, not in the parent.
    std::string pid = std::to_string(getpid());
    // Makes the modes below predictable: 0755 passes through 022 unchanged, while an overlay made
    // with 0777 would come out as 0755 and fail the 0700 check.
    umask(022);
    if (mkdir(dir.c_str(), 0755) != 0) return 10;
    if (symlink(victim.c_str(), (dir + "/control.token." + pid + ".new").c_str()) != 0) return 11;
    if (symlink(victim.c_str(), (dir + "/live.json." + pid + ".new").c_str()) != 0) return 12;
    if (!tarn::native::live_session_start(8420, nullptr)) return 13;
    struct stat st{};
    // lstat, because stat would follow a link to the victim and report a regular file.
    if (lstat((dir + "/control.token").c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return 14;
    // A directory that was there keeps its mode; the new overlay is private.
    if (lstat(dir.c_str(), &st) != 0 || (st.st_mode & 0777) != 0755) return 15;
    if (lstat((dir + "/overlay").c_str(), &st) != 0 || (st.st_mode & 0777) != 0700) return 16;
    return 0;
  });
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // A write through either link would have replaced this text.
  EXPECT_EQ(read_file(victim), "keep");
}

// Another user who owns the directory, or may write to it, could replace
// live.json or plant a link where the token or a script goes.
TEST(LiveSession, RefusesADirectoryThatIsNotThisUsersAlone) {
  struct Case {
    const char* name;
    mode_t run_mode, overlay_mode;
    // 0 stands for the user running the test; another value is given to chown.
    uid_t run_owner;
    const char* refused;  // which directory's sentence, null when accepted
    const char* mode;
  } cases[] = {
      {"world-writable", 0777, 0700, 0, "", "0777"},
      {"group-writable", 0770, 0700, 0, "", "0770"},
      {"another user's", 0755, 0700, 65534, "", "0755"},
      {"world-writable overlay", 0700, 0777, 0, "/overlay", "0777"},
      {"this user's, readable by others", 0755, 0755, 0, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    const ziz::testing::TempDir dir_parent;
    std::string dir = dir_parent.string() + "/run";
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    ASSERT_EQ(mkdir((dir + "/overlay").c_str(), 0700), 0);
    // chmod sets the mode exactly, whereas mkdir's is cut by the umask: 0777 under 022 would
    // become 0755 and the row would test nothing.
    ASSERT_EQ(chmod(dir.c_str(), c.run_mode), 0);
    ASSERT_EQ(chmod((dir + "/overlay").c_str(), c.overlay_mode), 0);
    uid_t owner = c.run_owner ? c.run_owner : geteuid();
    // Giving a directory away takes privilege, hence the skip. A group of -1 leaves the group as
    // it is.
    if (owner != geteuid() && chown(dir.c_str(), owner, static_cast<gid_t>(-1)) != 0) {
      GTEST_SKIP() << "cannot give a directory to another user here";
    }
    // The child makes directories of its own on its way here; it is told
    // which to use.
    auto r = run_child(
        [&] {
          tarn::native::live_session_set_directory(std::getenv("ZIZ_LIVE_RUN"));
          // Start's result becomes the exit code, so 1 means accepted and 0 refused.
          return tarn::native::live_session_start(8420, nullptr);
        },
        {"ZIZ_LIVE_RUN=" + dir});
    SCOPED_TRACE(c.name);
    EXPECT_EQ(r.exit_code, c.refused ? 0 : 1) << r.err;
    // The token must exist exactly when the directory was accepted.
    EXPECT_EQ(access((dir + "/control.token").c_str(), F_OK) == 0, c.refused == nullptr);
    if (c.refused) {
      // An empty refused names the run directory itself and /overlay the one inside it, so the
      // sentence must blame the right one of the two.
      const std::string sentence = "live session: " + dir + c.refused + " has mode " + c.mode + " and owner uid " +
                                   std::to_string(owner) +
                                   ", so this run refuses a live-session directory that is not this user's "
                                   "alone.\n";
      EXPECT_NE(r.err.find(sentence), std::string::npos) << r.err;
      EXPECT_EQ(access((dir + "/live.json").c_str(), F_OK), -1);
    }
  }
}

TEST(LiveSession, DirectoryRules) {
  std::string longer(450, 'd');
  tarn::native::live_session_set_directory(longer.c_str());
  // A directory is cut to its first 399 characters before the file name is added, so 51 of the 450
  // are lost.
  EXPECT_EQ(std::string(tarn::native::live_session_record_path()), longer.substr(0, 399) + "/live.json");
  tarn::native::live_session_set_directory("");
  // An empty string leaves the earlier directory in force, so the cut path still shows.
  EXPECT_EQ(std::string(tarn::native::live_session_overlay()), longer.substr(0, 399) + "/overlay");
  tarn::native::live_session_set_directory("relative/run");
  EXPECT_EQ(std::string(tarn::native::live_session_token_path()), "relative/run/control.token");
}

}  // namespace
