// A private X server (Xvfb) for tests that need a real window system.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <string>

#include "ziz_testing/env.hpp"

namespace ziz::testing {

// One Xvfb process on a display number it picks itself among the free ones,
// so tests running side by side never collide. Stopped on destruction; the
// kernel also ends it when the thread that started it dies, so a crashed
// test leaves no server behind.
class XvfbServer {
 public:
  XvfbServer() = default;
  XvfbServer(const XvfbServer&) = delete;
  XvfbServer& operator=(const XvfbServer&) = delete;
  ~XvfbServer() { stop(); }

  // Starts `program` (a path, or a name searched in PATH) with one screen of
  // `screen` (width x height x depth) and waits until it accepts clients.
  // False with the reason in *error.
  bool start(std::string* error, const std::string& program = "Xvfb", const std::string& screen = "1024x768x24");
  // Starts the small window manager evilwm on the running server and waits
  // until it announces itself on the root window, so that requests only a
  // window manager answers (fullscreen states) are answered. False with the
  // reason in *error.
  bool start_window_manager(std::string* error, const std::string& program = "evilwm");
  // Terminates the window manager and the server and waits for them;
  // harmless when not running.
  void stop();

  bool running() const { return pid_ > 0; }
  // The DISPLAY value of the running server, such as ":3".
  const std::string& display() const { return display_; }
  // What the server wrote on its standard output and error so far.
  std::string log() const;

 private:
  pid_t pid_ = -1;
  pid_t wm_pid_ = -1;
  int log_fd_ = -1;
  std::string display_;
};

// Fixture: a fresh Xvfb for every test, with DISPLAY pointing at it and
// SDL_VIDEODRIVER=x11 while the test runs. Skips the test when Xvfb is not
// installed; fails it when Xvfb is there but does not start.
class XvfbTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  const std::string& display() const { return server_.display(); }
  XvfbServer& server() { return server_; }

 private:
  XvfbServer server_;
  ScopedEnv env_;
};

}  // namespace ziz::testing
