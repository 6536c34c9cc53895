// The console channel: one command line at a time from the route thread to
// the guest thread, which hands it to the game's console at its keyboard
// poll; /console and /script use it.
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "control_internal.h"
#include "tarn/config/settings.h"
#include "tarn/control/control.h"
#include "tarn/native/front_end.h"
#include "tarn/native/guest_paths.h"

namespace tarn::native {
namespace {

// The limit counts bytes and is inclusive: a command of 127 passes, one of 128 is answered 413
// before the channel is touched.
constexpr std::size_t kCommandMax = 127;
constexpr int kWaitSeconds = 10;
constexpr const char* kScripts = "scripts/tarn/control";

// One slot, not a queue. The mutex guards each field, and state says whose turn it is: the route
// side moves 0 to 1 and later back to 0, the guest side moves 1 to 2. accepted means something
// only in state 2; after a timeout it may still hold an earlier command's result.
struct ConsoleChannel {
  std::mutex mutex;
  std::condition_variable condition;
  int state = 0;  // 0 idle, 1 waiting for the guest, 2 taken
  std::string command;
  bool accepted = false;
  bool files_changed = false;  // a script was written: the file layer's listings are stale
};

ConsoleChannel g_channel;
unsigned long g_script_counter = 0;  // route thread only

// The decoded value of name, with its length even when it holds a NUL;
// false when absent.
bool decoded_arg(const char* query, const char* name, std::string* out) {
  // The 0xff fill lets the length be recovered: the last zero in the buffer is the terminator, as
  // the bytes after it keep the fill. For "command=a%00b" the buffer has 14 bytes, the decoded
  // text ends with its terminator at index 3, so end stops at 4 and 3 bytes are kept, the inner
  // NUL among them. A plain strlen would stop at 1 and hide that NUL from the callers' checks.
  std::vector<char> buffer(std::strlen(query) + 1, '\xff');
  if (!control_query_arg(query, name, buffer.data(), buffer.size())) return false;
  std::size_t end = buffer.size();
  while (end > 0 && buffer[end - 1] != 0) --end;
  out->assign(buffer.data(), end > 0 ? end - 1 : 0);
  return true;
}

}  // namespace

void control_console_run(ControlReply* reply, const std::string& command, bool files_changed) {
  if (command.size() > kCommandMax) {
    control_reply_text(reply, 413, "Content Too Large", "\"%s\" is %zu characters; the console queue holds %zu\n",
                       command.c_str(), command.size(), kCommandMax);
    return;
  }
  // The wait below gives up the mutex, so a second caller could overwrite the slot meanwhile;
  // callers must come one at a time.
  std::unique_lock<std::mutex> hold(g_channel.mutex);
  g_channel.command = command;
  g_channel.files_changed = files_changed;
  g_channel.state = 1;
  // The deadline is fixed once, so spurious wakeups do not lengthen the 10 seconds.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kWaitSeconds);
  while (g_channel.state != 2) {
    if (g_channel.condition.wait_until(hold, deadline) == std::cv_status::timeout) break;
  }
  // Judged by state, not by the wait's result: the guest may take the command just as the wait
  // times out, and it then counts as taken.
  bool taken = g_channel.state == 2;
  // After a timeout this withdraws the command. The pump takes nothing but state 1, so a late poll
  // cannot run what was answered with 504.
  g_channel.state = 0;
  bool accepted = g_channel.accepted;
  hold.unlock();
  if (!taken) {
    control_reply_text(reply, 504, "Gateway Timeout",
                       "the guest did not reach an input poll within 10s; \"%s\" was not run\n", command.c_str());
  } else if (accepted) {
    control_reply_text(reply, 200, "OK",
                       "queued \"%s\"; the console runs it at its next safe point and ignores a command it does not "
                       "know\n",
                       command.c_str());
  } else {
    control_reply_text(reply, 409, "Conflict", "the console refused \"%s\": it is shutting down\n", command.c_str());
  }
}

void control_console_run(ControlReply* reply, const std::string& command) { control_console_run(reply, command, false); }

// Returns at once unless a command waits, so it can run at each poll. The lock is held until the
// result is stored, which keeps the route side from withdrawing a command halfway through.
void control_console_pump(VexmCpu* cpu) {
  std::lock_guard<std::mutex> hold(g_channel.mutex);
  if (g_channel.state != 1) return;
  // Must come before the command is queued, or the console could look for the new script in a
  // listing made before it was written.
  if (g_channel.files_changed) host_dir_clear();
  // A null cpu counts as a refusal, so the waiting request gets its 409 at once instead of running
  // into the timeout.
  g_channel.accepted = cpu && tarn::retail::FrontEnd::queue_command(*cpu, g_channel.command);
  g_channel.state = 2;
  g_channel.condition.notify_all();
}

void control_console_route(ControlReply* reply, const char* query) {
  std::string command;
  if (!decoded_arg(query, "command", &command) || command.empty()) {
    control_reply_text(reply, 400, "Bad Request", "no command. Use /console?command=openmenu+online\n");
    return;
  }
  // Unsigned char matters here: bytes from 0x80 up, as in UTF-8 text, pass, while as negative
  // chars they would fall below 0x20 and be refused.
  for (unsigned char c : command) {
    if (c < 0x20 || c == 0x7F) {
      control_reply_text(reply, 400, "Bad Request", "the command holds a control byte; the console takes one line\n");
      return;
    }
  }
  control_console_run(reply, command);
}

}  // namespace tarn::native

namespace tarn::control {

// Stores the text as a numbered file in the session overlay and has the console run it by name.
// The console's 127-byte limit therefore applies to the short runscript command and not to the
// script, which may also span lines.
void script_route(ControlReply* reply, const char* query) {
  using tarn::native::control_reply_text;
  std::string text;
  if (!tarn::native::decoded_arg(query, "text", &text) || text.empty()) {
    control_reply_text(reply, 400, "Bad Request", "no script. Use /script?text=spawn(...) with URL-encoded code\n");
    return;
  }
  if (text.find('\0') != std::string::npos) {
    control_reply_text(reply, 400, "Bad Request", "the script holds a NUL byte; a script is text\n");
    return;
  }
  std::string dir = std::string(tarn::native::live_session_overlay()) + "/" + tarn::native::kScripts;
  // Cleared so that a failure which sets no errno is reported as ENOTDIR rather than with a
  // leftover error.
  errno = 0;
  if (!tarn::config::directory_create(dir.c_str())) {
    control_reply_text(reply, 500, "Internal Server Error", "cannot create %s: %s\n", dir.c_str(),
                       std::strerror(errno ? errno : ENOTDIR));
    return;
  }
  // The count starts at 1 in each process and rises even when the write then fails. A file of the
  // same number may remain from an earlier run, which the unlink below clears away.
  unsigned long n = ++tarn::native::g_script_counter;
  std::string path = dir + "/" + std::to_string(n) + ".py";
  // Replaced only by a new file of this user's: a name planted there, a
  // link above all, is removed rather than written through.
  if (unlink(path.c_str()) != 0 && errno != ENOENT) {
    control_reply_text(reply, 500, "Internal Server Error", "cannot write %s: %s\n", path.c_str(), std::strerror(errno));
    return;
  }
  text += '\n';
  if (!tarn::native::control_write_new_file(path.c_str(), text.data(), text.size(), 0600)) {
    control_reply_text(reply, 500, "Internal Server Error", "cannot write %s: %s\n", path.c_str(), std::strerror(errno));
    return;
  }
  // The name drops the leading "scripts/" and the ".py": script 3 is written to
  // scripts/tarn/control/3.py and run as "runscript tarn/control/3".
  tarn::native::control_console_run(reply, "runscript tarn/control/" + std::to_string(n), true);
}

}  // namespace tarn::control
