// live.json and the control token beside it: how tools find a run's port and
// prove they may change it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "control_internal.h"
#include "pellum/atomic_file.hpp"
#include "tarn/config/settings.h"
#include "tarn/control/control.h"
#include "tarn/log.h"
#include "tarn/native/guest_paths.h"

namespace tarn::native {
namespace {

char g_dir[400] = "scratch/run";
int g_port = 0;
char g_recording[512] = {};
bool g_started = false;

// Creates the directory and its parents, keeping a new one to this user; one
// that already existed (a shared directory given on purpose) keeps its mode.
bool private_directory(const char* path) {
  struct stat st{};
  bool existed = stat(path, &st) == 0;
  if (!tarn::config::directory_create(path)) return false;
  return existed || chmod(path, 0700) == 0;
}

// A directory another user owns or may write to could have live.json, the
// token or a script replaced or a link planted under this run; it is
// refused with its mode.
bool owned_alone(const char* path) {
  struct stat st{};
  if (stat(path, &st) != 0) return false;
  if (st.st_uid == geteuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0) return true;
  tarn_log_error("live session: %s has mode %04o and owner uid %u, so this run refuses a live-session directory "
                 "that is not this user's alone.\n",
                 path, static_cast<unsigned>(st.st_mode & 07777), static_cast<unsigned>(st.st_uid));
  return false;
}

}  // namespace

bool control_write_new_file(const char* path, const char* text, std::size_t length, mode_t mode) {
  int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return false;
  std::size_t at = 0;
  while (at < length) {
    ssize_t n = write(fd, text + at, length - at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 1) break;
    at += static_cast<std::size_t>(n);
  }
  int e = at < length ? (errno ? errno : EIO) : 0;
  if ((fchmod(fd, mode) != 0 || close(fd) != 0) && e == 0) e = errno;
  if (e == 0) return true;
  unlink(path);
  errno = e;
  return false;
}

namespace {

// Writes text to path through a temporary file in the same directory and a
// rename, refusing to follow a link at the temporary name. 0 with errno.
int replace_file(const char* path, const char* temp, const char* text, std::size_t length, mode_t mode) {
  pellum::AtomicFile file;
  if (!file.create(path, temp, {.mode = mode, .exclusive = true}) || !file.write(text, length)) return 0;
  if (!file.commit()) {
    host_dir_forget_for(temp);
    errno = file.error();
    return 0;
  }
  host_dir_forget_for(temp);
  host_dir_forget_for(path);
  return 1;
}

int publish(bool running) {
  char path[512], temp[512];
  std::snprintf(path, sizeof path, "%s/live.json", g_dir);
  std::snprintf(temp, sizeof temp, "%s/live.json.%ld.new", g_dir, static_cast<long>(getpid()));
  if (!private_directory(g_dir)) return 0;
  char recording[4096] = "null";
  if (g_recording[0] && !json_string_format(recording, sizeof recording, g_recording)) {
    errno = ENAMETOOLONG;
    return 0;
  }
  char text[4400];
  int n = std::snprintf(text, sizeof text,
                        "{\n  \"version\": 1,\n  \"running\": %s,\n  \"pid\": %ld,\n  \"control_port\": %d,\n  "
                        "\"input_recording\": %s\n}\n",
                        running ? "true" : "false", static_cast<long>(getpid()), g_port, recording);
  return replace_file(path, temp, text, static_cast<std::size_t>(n), 0644);
}

// The token as hex, readable by this user alone.
int write_token() {
  char temp[512];
  std::snprintf(temp, sizeof temp, "%s/control.token.%ld.new", g_dir, static_cast<long>(getpid()));
  if (!private_directory(g_dir)) return 0;
  const char* token = control_token();
  return replace_file(live_session_token_path(), temp, token, std::strlen(token), 0600);
}

}  // namespace

void live_session_set_directory(const char* dir) {
  if (dir && *dir) std::snprintf(g_dir, sizeof g_dir, "%s", dir);
}

const char* live_session_record_path() {
  static char path[512];
  std::snprintf(path, sizeof path, "%s/live.json", g_dir);
  return path;
}

const char* live_session_token_path() {
  static char path[512];
  std::snprintf(path, sizeof path, "%s/control.token", g_dir);
  return path;
}

const char* live_session_overlay() {
  static char path[512];
  std::snprintf(path, sizeof path, "%s/overlay", g_dir);
  return path;
}

int live_session_start(int port, const char* recording_path) {
  if (port < 1) {
    tarn_log_error("live session: no control port is open, so this run cannot be published as inspectable.\n");
    return 0;
  }
  g_port = port;
  std::snprintf(g_recording, sizeof g_recording, "%s", recording_path ? recording_path : "");
  // One that cannot be made is reported where its first file is written.
  for (const char* dir : {static_cast<const char*>(g_dir), live_session_overlay()}) {
    if (private_directory(dir) && !owned_alone(dir)) return 0;
  }
  if (!write_token()) {
    tarn_log_error("live session: cannot write %s: %s; refusing to run a control port nothing may drive.\n",
                   live_session_token_path(), std::strerror(errno));
    return 0;
  }
  tarn_log_info("control: every route but /status needs the X-Tarn-Token header from %s\n",
                live_session_token_path());
  if (!private_directory(live_session_overlay()) || !publish(true)) {
    tarn_log_error("live session: cannot publish %s: %s; refusing to run a control port nothing can discover.\n",
                   live_session_record_path(), std::strerror(errno));
    unlink(live_session_token_path());
    return 0;
  }
  g_started = true;
  std::atexit(live_session_stop);
  tarn_log_info("live session: tools/tarnctl.py probe now resolves this pid and port through %s\n",
                live_session_record_path());
  return 1;
}

void live_session_stop() {
  if (!g_started) return;
  publish(false);
  unlink(live_session_token_path());
}

}  // namespace tarn::native
