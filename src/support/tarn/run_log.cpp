/*
 * Keeps one log per run, copies the logger's lines to it and to standard error, and opens a crash
 * file only when a fatal error is marked. Startup::begin picks the directory; RunLog::start prunes
 * old runs, opens the log and installs tee_line as the logger's sink. The sink, RunLog::stop and
 * the fatal path share atomic descriptors, with -1 meaning no file. fatal_log_line goes through
 * the logger when its mutex looks free and otherwise writes from a fixed buffer straight to the
 * descriptors.
 */
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <system_error>
#include <vector>

#include "diagnostics_internal.hpp"
#include "pellum/log.hpp"
#include "pellum/platform.hpp"
#include "signal_text.hpp"
#include "tarn/config.h"
#include "tarn/diagnostics.h"
#include "tarn/log.h"

namespace tarn::diagnostics {
namespace {

constexpr std::string_view kLogPrefix = "zizivorazu-";
constexpr std::string_view kLogSuffix = ".log";
// Counts the terminating NUL: start refuses a crash path of 4096 characters or more, so 4095 is
// the longest that fits.
constexpr std::size_t kSignalPathSize = 4096;

std::atomic<int> g_log_fd{-1};
std::atomic<int> g_crash_fd{-1};
std::string g_log_path;
std::string g_crash_path;
// A plain copy of the crash path that mark_fatal can hand to open without using a std::string.
// Empty means no run is active, and then no crash file is made.
char g_crash_path_signal[kSignalPathSize];
std::atomic<bool> g_fatal{false};
// Stays set across restarts, so stop_at_exit is registered once however often start runs.
bool g_exit_hook = false;
// Threads inside the sink, that is holding the logger's mutex.
std::atomic<int> g_sink_depth{0};

// Ignores a negative descriptor, so callers may pass g_log_fd or g_crash_fd without asking whether
// a file is open. A short write continues where it stopped: if 60 of 100 bytes are taken, the next
// call offers 40 from data + 60.
void write_all(int fd, const char* data, std::size_t size) {
  if (fd < 0) return;
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n <= 0) return;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

// The line feed joins the text in one buffer, so each target is offered the whole line in one
// write. The depth count covers the entire body because logger_free reads it to tell whether a
// thread is in here.
void tee_line(pellum::Level, std::string_view line) {
  g_sink_depth.fetch_add(1, std::memory_order_acq_rel);
  std::string out;
  out.reserve(line.size() + 1);
  out.append(line).push_back('\n');
  write_all(STDERR_FILENO, out.data(), out.size());
  write_all(g_log_fd.load(std::memory_order_acquire), out.data(), out.size());
  if (g_fatal.load(std::memory_order_acquire)) write_all(g_crash_fd.load(std::memory_order_acquire), out.data(), out.size());
  g_sink_depth.fetch_sub(1, std::memory_order_acq_rel);
}

std::string crash_name(std::string_view stem) { return "crash-" + std::string(stem) + ".txt"; }

// Sorting by name is sorting by age, as the stem starts with a fixed-width UTC time. One place is
// left for the run about to start: with keep 10 and 12 logs found, limit is 9 and the three oldest
// go, each with its crash file. A keep of 0 or 1 removes them all.
void prune(const std::filesystem::path& dir, std::uint64_t keep) {
  std::error_code ec;
  std::vector<std::string> logs;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    // Strictly longer than prefix plus suffix, so the stem cut out below is never empty.
    if (name.size() > kLogPrefix.size() + kLogSuffix.size() && name.starts_with(kLogPrefix) &&
        name.ends_with(kLogSuffix)) {
      logs.push_back(std::move(name));
    }
  }
  std::sort(logs.begin(), logs.end());
  std::uint64_t limit = keep == 0 ? 0 : keep - 1;
  for (std::size_t i = 0; logs.size() - i > limit; ++i) {
    const std::string& name = logs[i];
    std::string_view stem(name);
    stem = stem.substr(kLogPrefix.size(), stem.size() - kLogPrefix.size() - kLogSuffix.size());
    std::filesystem::remove(dir / name, ec);
    std::filesystem::remove(dir / crash_name(stem), ec);
  }
}

// A pid of 0 stands for the calling process. The pid keeps two runs started in the same second
// apart.
std::string stem_of(std::chrono::system_clock::time_point started, int pid) {
  std::time_t secs = std::chrono::system_clock::to_time_t(started);
  std::tm t{};
  gmtime_r(&secs, &t);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &t);
  return std::string(stamp) + "-" + std::to_string(pid == 0 ? static_cast<int>(getpid()) : pid);
}

void stop_at_exit() { RunLog::stop(); }

}  // namespace

// Ends any earlier run first, so a failure here leaves no run log active, with the reason in
// error. Pruning comes before the open, which keeps the new log out of the count.
bool RunLog::start(const Options& options, std::string& error) {
  stop();
  std::error_code ec;
  std::filesystem::create_directories(options.directory, ec);
  if (ec) {
    error = "cannot create " + options.directory.string() + ": " + ec.message();
    return false;
  }
  prune(options.directory, options.keep);
  std::string stem = stem_of(options.started, options.pid);
  std::string log_path = (options.directory / (std::string(kLogPrefix) + stem + std::string(kLogSuffix))).string();
  std::string crash_path = (options.directory / crash_name(stem)).string();
  int fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) {
    error = "cannot open " + log_path;
    return false;
  }
  if (crash_path.size() >= kSignalPathSize) {
    ::close(fd);
    error = "crash path too long: " + crash_path;
    return false;
  }
  g_log_path = std::move(log_path);
  g_crash_path = std::move(crash_path);
  std::memcpy(g_crash_path_signal, g_crash_path.c_str(), g_crash_path.size() + 1);
  g_fatal.store(false, std::memory_order_release);
  // The descriptor is published before the sink is installed, so the first line through tee_line
  // already reaches the file.
  g_log_fd.store(fd, std::memory_order_release);
  pellum::set_sink(tee_line);
  if (!g_exit_hook) {
    g_exit_hook = true;
    std::atexit(stop_at_exit);
  }
  error.clear();
  return true;
}

// The exchanges hand the descriptors to a single caller; a second call gets -1 and returns. Lines
// that start after them find no file to write to.
void RunLog::stop() {
  int log_fd = g_log_fd.exchange(-1, std::memory_order_acq_rel);
  int crash_fd = g_crash_fd.exchange(-1, std::memory_order_acq_rel);
  if (log_fd < 0) return;
  pellum::set_sink(nullptr);
  ::close(log_fd);
  if (crash_fd >= 0) ::close(crash_fd);
  g_crash_path_signal[0] = '\0';
}

const std::string& RunLog::log_path() { return g_log_path; }
const std::string& RunLog::crash_path() { return g_crash_path; }
int RunLog::log_descriptor() { return g_log_fd.load(std::memory_order_acquire); }
int RunLog::crash_descriptor() { return g_crash_fd.load(std::memory_order_acquire); }

void RunLog::write_fatal(const char* data, std::size_t size) {
  write_all(STDERR_FILENO, data, size);
  write_all(g_log_fd.load(std::memory_order_acquire), data, size);
  write_all(g_crash_fd.load(std::memory_order_acquire), data, size);
}

// Opens the crash file on first need, so a run without a fatal error leaves none. The flag is set
// last: a tee_line that sees it also sees the descriptor.
void RunLog::mark_fatal() {
  if (g_crash_fd.load(std::memory_order_acquire) < 0 && g_crash_path_signal[0] != '\0') {
    int fd = ::open(g_crash_path_signal, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd >= 0) {
      int expected = -1;
      // Two failing threads may both open the file. The later one closes its own descriptor and
      // uses the first.
      if (!g_crash_fd.compare_exchange_strong(expected, fd, std::memory_order_acq_rel)) ::close(fd);
    }
  }
  g_fatal.store(true, std::memory_order_release);
}

void Startup::begin(const char* user_data_directory) {
  RunLog::Options options;
  options.keep = 10;
  options.started = std::chrono::system_clock::now();
  options.pid = 0;
  const char* override_dir = tarn::config::config_override_get(tarn::config::TARN_LOG_DIR);
  if (override_dir && *override_dir) {
    options.directory = override_dir;
  } else if (!user_data_directory || !*user_data_directory) {
    tarn_log_error("run log: no user-data directory; logging to stderr only");
    return;
  } else {
    // The configuration directory is made private before "logs" appears in
    // it, so it is never created world-readable on the way.
    std::string why;
    if (!pellum::platform::ensure_user_data_directory(user_data_directory, why)) {
      tarn_log_error("run log: cannot prepare %s: %s; logging to stderr only", user_data_directory, why.c_str());
      return;
    }
    options.directory = std::filesystem::path(user_data_directory) / "logs";
  }
  std::string error;
  if (!RunLog::start(options, error)) {
    tarn_log_error("run log: %s; logging to stderr only", error.c_str());
    return;
  }
  // Reached only with a run log open; the early returns above skip both crash-handling calls.
  CrashReport::preload_backtrace();
  CrashReport::install_abort_handler();
  tarn_log_info("run log: %s (crash reports: %s)", RunLog::log_path().c_str(), RunLog::crash_path().c_str());
}

// The offset is taken from the image's load base, so it does not depend on where the image was
// mapped: address 0x401234 with base 0x400000 gives 0x1234. A null out only asks whether the
// address belongs to a known image.
bool host_code_location(std::uintptr_t address, HostCodeLocation* out) {
  Dl_info info{};
  if (!dladdr(reinterpret_cast<void*>(address), &info) || !info.dli_fname || !info.dli_fbase) return false;
  if (out) {
    out->image = info.dli_fname;
    out->offset = address - reinterpret_cast<std::uintptr_t>(info.dli_fbase);
  }
  return true;
}

// Only a snapshot: another thread may enter the logger right after it, which is why fatal_log_line
// still uses try_log.
bool logger_free() { return g_sink_depth.load(std::memory_order_acquire) == 0 && !detail::in_log_front_end(); }

void fatal_log_line(const char* text) {
  // The logger's mutex is only tried: it may be held by a thread that will
  // never run again, or by this very thread.
  if (logger_free()) {
    std::string flat(text);
    flat.resize(detail::flatten_line(flat.data(), flat.size()));
    if (pellum::try_log(pellum::Level::error, "tarn", flat)) return;
  }
  detail::FixedText<2048> line;
  line.stamp().add("[tarn:error] ");
  std::size_t start = line.size;
  line.add(text);
  // Flattens only the caller's text, leaving the stamp and tag before start as they are.
  line.size = start + detail::flatten_line(line.data + start, line.size - start);
  // A full buffer gives up its last byte to make room for the line feed.
  if (line.size == sizeof line.data) --line.size;
  line.ch('\n');
  RunLog::write_fatal(line.data, line.size);
}

}  // namespace tarn::diagnostics
