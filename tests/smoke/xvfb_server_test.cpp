// The Xvfb helper itself: private displays, clean stops, clear failures.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "ziz_testing/env.hpp"
#include "ziz_testing/xvfb.hpp"

namespace ziz::smoke {
namespace {

// The server's listening socket (Xvfb keeps no lock file with -displayfd).
std::string socket_file(const std::string& display) { return "/tmp/.X11-unix/X" + display.substr(1); }

TEST(XvfbServer, ServersGetTheirOwnDisplaysAndStopCleanly) {
  if (testing::find_in_path("Xvfb").empty()) GTEST_SKIP() << "Xvfb is not installed (package xvfb)";
  testing::XvfbServer a, b;
  std::string error;
  ASSERT_TRUE(a.start(&error)) << error;
  ASSERT_TRUE(b.start(&error)) << error;
  ASSERT_EQ(a.display().substr(0, 1), ":");
  EXPECT_NE(a.display(), b.display());
  EXPECT_FALSE(a.start(&error)) << "started twice";

  std::string socket = socket_file(a.display());
  struct stat before {};
  ASSERT_EQ(stat(socket.c_str(), &before), 0) << socket;
  a.stop();
  EXPECT_FALSE(a.running());
  EXPECT_TRUE(a.display().empty());
  // Another test's server may take the freed number at once and make a new
  // socket there, even under the freed inode number; only the stopped
  // server's own socket must be gone, and a new one has a later change time.
  struct stat after {};
  bool same = stat(socket.c_str(), &after) == 0 && after.st_ino == before.st_ino && after.st_dev == before.st_dev &&
              after.st_ctim.tv_sec == before.st_ctim.tv_sec && after.st_ctim.tv_nsec == before.st_ctim.tv_nsec;
  EXPECT_FALSE(same) << "the stopped server left " << socket;
  EXPECT_TRUE(b.running());
}

TEST(XvfbServer, ReportsWhyItDidNotStart) {
  testing::XvfbServer server;
  std::string error;
  EXPECT_FALSE(server.start(&error, "no-such-x-server-program"));
  EXPECT_NE(error.find("not installed"), std::string::npos) << error;
  // A program that exits at once never reports a display.
  EXPECT_FALSE(server.start(&error, "false"));
  EXPECT_NE(error.find("exited before it was ready"), std::string::npos) << error;
  EXPECT_FALSE(server.running());
}

}  // namespace
}  // namespace ziz::smoke
