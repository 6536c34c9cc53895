#include "ziz_testing/xvfb.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xproto.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace ziz::testing {
namespace {

constexpr int kReadyTimeoutMs = 15000;
constexpr auto kStopGrace = std::chrono::seconds(5);

std::string errno_text(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

bool reap(pid_t pid, std::chrono::milliseconds within) {
  auto deadline = std::chrono::steady_clock::now() + within;
  for (;;) {
    pid_t r = waitpid(pid, nullptr, WNOHANG);
    if (r == pid || (r < 0 && errno != EINTR)) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

enum class Ready { yes, closed, late };

// Reads the display number Xvfb writes to -displayfd once it accepts clients.
// closed: the pipe closed (Xvfb exited) or held no number; late: time ran out.
Ready read_display(int fd, std::string* number) {
  std::string text;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kReadyTimeoutMs);
  while (text.find('\n') == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return Ready::late;
    pollfd p = {fd, POLLIN, 0};
    int n = poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) return Ready::late;
    if (n < 0) return Ready::closed;
    char buf[32];
    ssize_t got = read(fd, buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return Ready::closed;
    text.append(buf, static_cast<std::size_t>(got));
  }
  text.resize(text.find('\n'));
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return Ready::closed;
  *number = text;
  return Ready::yes;
}

// Runs argv (argv[0] a path) with standard input from /dev/null and its
// output into log_fd; keep_fd (when not -1) stays open in it. It goes away
// with the test process even when the test crashes. -1 when fork fails.
pid_t spawn_tied(const char* const* argv, int log_fd, int keep_fd) {
  pid_t parent = getpid();
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid != 0) return pid;
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (getppid() != parent) _exit(127);
  int null_fd = open("/dev/null", O_RDONLY);
  dup2(null_fd, 0);
  dup2(log_fd, 1);
  dup2(log_fd, 2);
  if (keep_fd != -1) fcntl(keep_fd, F_SETFD, 0);
  execv(argv[0], const_cast<char* const*>(argv));
  std::fprintf(stderr, "cannot run %s: %s\n", argv[0], std::strerror(errno));
  _exit(127);
}

// SIGTERM, then SIGKILL when it is still there after the grace.
void terminate(pid_t pid) {
  kill(pid, SIGTERM);
  if (!reap(pid, kStopGrace)) {
    kill(pid, SIGKILL);
    reap(pid, kStopGrace);
  }
}

// True once a window manager has put its check window on the root window.
bool window_manager_announced(const std::string& display) {
  Display* d = XOpenDisplay(display.c_str());
  if (!d) return false;
  Atom check = XInternAtom(d, "_NET_SUPPORTING_WM_CHECK", False);
  Atom type = None;
  int format = 0;
  unsigned long items = 0, left = 0;
  unsigned char* data = nullptr;
  bool found = XGetWindowProperty(d, DefaultRootWindow(d), check, 0, 1, False, XA_WINDOW, &type, &format, &items,
                                  &left, &data) == Success &&
               items > 0;
  if (data) XFree(data);
  XCloseDisplay(d);
  return found;
}

// SDL answers a ConfigureNotify by asking for the window's parent and then
// translating coordinates through it; when the window manager drops that frame
// in between, the second request fails with BadWindow and Xlib's default
// handler ends the whole test binary. Only that race is forgiven; every other
// error still goes to the handler that was there before.
XErrorHandler earlier_handler = nullptr;

int forgive_vanished_frames(Display* display, XErrorEvent* e) {
  if (e->error_code == BadWindow && (e->request_code == X_TranslateCoords || e->request_code == X_QueryTree)) return 0;
  return earlier_handler ? earlier_handler(display, e) : 0;
}

void forgive_vanished_frames_once() {
  static const bool installed = [] {
    earlier_handler = XSetErrorHandler(forgive_vanished_frames);
    return true;
  }();
  (void)installed;
}

}  // namespace

bool XvfbServer::start(std::string* error, const std::string& program, const std::string& screen) {
  auto fail = [&](const std::string& why) {
    if (error) *error = why;
    return false;
  };
  if (running()) return fail("Xvfb is already running on " + display_);
  std::string path = find_in_path(program);
  if (path.empty()) return fail(program + " is not installed");

  char log_name[] = "/tmp/ziz-xvfb-XXXXXX";
  int log_fd = mkostemp(log_name, O_CLOEXEC);
  if (log_fd < 0) return fail(errno_text("cannot create the Xvfb log"));
  unlink(log_name);
  int ready[2];
  if (pipe2(ready, O_CLOEXEC) != 0) {
    close(log_fd);
    return fail(errno_text("cannot create a pipe"));
  }
  std::string fd_arg = std::to_string(ready[1]);
  // -noreset: the server would otherwise reset each time its last client
  // leaves, as the window-manager probe does every few milliseconds, and a
  // client connecting during a reset is turned away.
  const char* argv[] = {path.c_str(), "-displayfd", fd_arg.c_str(), "-nolisten", "tcp",
                        "-noreset", "-screen", "0", screen.c_str(), nullptr};
  pid_t pid = spawn_tied(argv, log_fd, ready[1]);
  close(ready[1]);
  if (pid < 0) {
    close(ready[0]);
    close(log_fd);
    return fail(errno_text("cannot fork"));
  }
  pid_ = pid;
  log_fd_ = log_fd;
  std::string number;
  Ready ready_state = read_display(ready[0], &number);
  close(ready[0]);
  if (ready_state != Ready::yes) {
    std::string what = ready_state == Ready::closed
                           ? path + " exited before it was ready"
                           : path + " was not ready within " + std::to_string(kReadyTimeoutMs / 1000) + " s";
    std::string text = log();
    stop();
    return fail(what + "; its output: " + (text.empty() ? "(none)" : text));
  }
  display_ = ":" + number;
  return true;
}

bool XvfbServer::start_window_manager(std::string* error, const std::string& program) {
  auto fail = [&](const std::string& why) {
    if (error) *error = why;
    return false;
  };
  if (!running()) return fail("no X server is running for the window manager");
  if (wm_pid_ > 0) return fail("a window manager is already running on " + display_);
  std::string path = find_in_path(program);
  if (path.empty()) return fail(program + " is not installed");
  forgive_vanished_frames_once();
  // A window manager that cannot connect to a server under heavy load exits
  // at once; it gets three tries.
  for (int attempt = 1;; ++attempt) {
    // The server's built-in font: a bare Xvfb has no other.
    const char* argv[] = {path.c_str(), "-display", display_.c_str(), "-fn", "fixed", nullptr};
    pid_t pid = spawn_tied(argv, log_fd_, -1);
    if (pid < 0) return fail(errno_text("cannot fork"));
    wm_pid_ = pid;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kReadyTimeoutMs);
    bool exited = false;
    while (!window_manager_announced(display_)) {
      if (waitpid(pid, nullptr, WNOHANG) == pid) {
        exited = true;
        break;
      }
      if (std::chrono::steady_clock::now() >= deadline) {
        return fail(path + " did not manage the screen within " + std::to_string(kReadyTimeoutMs / 1000) + " s");
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!exited) return true;
    wm_pid_ = -1;
    if (attempt == 3) return fail(path + " exited before it managed the screen, three times; the output: " + log());
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

void XvfbServer::stop() {
  if (wm_pid_ > 0) terminate(wm_pid_);
  wm_pid_ = -1;
  if (pid_ > 0) terminate(pid_);
  pid_ = -1;
  if (log_fd_ >= 0) {
    close(log_fd_);
    log_fd_ = -1;
  }
  display_.clear();
}

std::string XvfbServer::log() const {
  std::string text;
  if (log_fd_ < 0) return text;
  char buf[4096];
  off_t at = 0;
  for (;;) {
    ssize_t n = pread(log_fd_, buf, sizeof buf, at);
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    at += n;
  }
  return text;
}

void XvfbTest::SetUp() {
  if (find_in_path("Xvfb").empty()) GTEST_SKIP() << "Xvfb is not installed (package xvfb)";
  std::string error;
  ASSERT_TRUE(server_.start(&error)) << error;
  env_.set("DISPLAY", server_.display());
  env_.set("SDL_VIDEODRIVER", "x11");
}

void XvfbTest::TearDown() {
  env_.restore();
  server_.stop();
}

}  // namespace ziz::testing
