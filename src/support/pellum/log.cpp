/*
 * Turns each message into one stamped line for a sink, a log file or stderr, and decides which
 * debug channels are on. One logger object holds the output and the channel set, both guarded by
 * its mutex. A change to the set is published as an immutable snapshot plus a new generation
 * number, so string queries can usually skip the mutex and cached decisions go stale by
 * themselves. The set is loaded from the configuration at the first query unless code has set it
 * before. Writing never filters: debug callers such as Line::flush_debug ask for the channel
 * first.
 */
#include "pellum/log.hpp"

#include <pthread.h>
#include <time.h>

#include <cstdio>
#include <string>
#include <unordered_set>
#include <vector>

#include "log_internal.hpp"
#include "pellum/config.hpp"

namespace pellum {
namespace detail {
// Starts at 1 so that a zero-initialised Channel cache is always stale.
std::atomic<std::uint64_t> g_channel_generation{1};
}  // namespace detail

namespace {

struct Snapshot {
  bool all;
  std::vector<std::string> names;
};

struct Logger {
  pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
  Sink sink;
  // Chosen at the first line that goes to a stream, then kept for the life of the process.
  FILE* file = nullptr;
  std::unordered_set<std::string> names;
  bool all = false;
  bool loaded = false;
  // Set once code has chosen channels; rearm_channels_from_env then leaves the set alone.
  bool pinned = false;
};

std::atomic<bool> g_loaded{false};
std::atomic<bool> g_any_enabled{false};
// Published snapshots are never freed: a lock-free reader may still hold one.
std::atomic<const Snapshot*> g_snapshot{nullptr};

// Never destroyed, so exit handlers can still log.
Logger& logger() {
  static Logger* l = new Logger;
  return *l;
}

struct Locked {
  explicit Locked(Logger& l) : l_(l) { pthread_mutex_lock(&l_.mutex); }
  ~Locked() { pthread_mutex_unlock(&l_.mutex); }
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;
  Logger& l_;
};

// Call with the mutex held after changing names, all or loaded. The snapshot is stored before
// g_loaded, so a lock-free reader that sees the flag set also finds the snapshot that goes with
// it.
void publish_locked(Logger& l) {
  auto* snap = new Snapshot{l.all, std::vector<std::string>(l.names.begin(), l.names.end())};
  g_snapshot.store(snap, std::memory_order_release);
  g_any_enabled.store(l.all || !l.names.empty(), std::memory_order_release);
  g_loaded.store(l.loaded, std::memory_order_release);
  detail::g_channel_generation.fetch_add(1, std::memory_order_acq_rel);
}

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

// Adds to the current set, so callers that want a replacement clear it first. "net, ,all" adds
// net, skips the blank piece and turns on all.
void parse_list_locked(Logger& l, std::string_view list) {
  while (!list.empty()) {
    std::size_t comma = list.find(',');
    std::string_view piece = trim_blanks(list.substr(0, comma));
    list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
    if (piece.empty()) continue;
    if (piece == "all") {
      l.all = true;
    } else {
      l.names.emplace(piece);
    }
  }
}

void load_channels_locked(Logger& l) {
  if (l.loaded) return;
  // Must precede publish_locked, which copies it to g_loaded; otherwise string queries would keep
  // taking the mutex.
  l.loaded = true;
  parse_list_locked(l, pellum::config::channel_list());
  publish_locked(l);
}

void put2(std::string& out, int v) {
  out.push_back(char('0' + (v / 10) % 10));
  out.push_back(char('0' + v % 10));
}

}  // namespace

void detail::append_stamp(std::string& out, std::int64_t seconds, long nanoseconds) {
  tm t{};
  time_t secs = static_cast<time_t>(seconds);
  gmtime_r(&secs, &t);
  int year = t.tm_year + 1900;
  // Whole milliseconds, rounded down and padded to three digits: 45678901 ns gives 045.
  int ms = int(nanoseconds / 1000000);
  out.push_back('[');
  out.push_back(char('0' + (year / 1000) % 10));
  out.push_back(char('0' + (year / 100) % 10));
  out.push_back(char('0' + (year / 10) % 10));
  out.push_back(char('0' + year % 10));
  out.push_back('-');
  put2(out, t.tm_mon + 1);
  out.push_back('-');
  put2(out, t.tm_mday);
  out.push_back('T');
  put2(out, t.tm_hour);
  out.push_back(':');
  put2(out, t.tm_min);
  out.push_back(':');
  put2(out, t.tm_sec);
  out.push_back('.');
  out.push_back(char('0' + ms / 100));
  out.push_back(char('0' + (ms / 10) % 10));
  out.push_back(char('0' + ms % 10));
  out.append("Z] ");
}

namespace {

bool snapshot_has(std::string_view channel) {
  const Snapshot* snap = g_snapshot.load(std::memory_order_acquire);
  if (!snap) return false;
  if (snap->all) return true;
  for (const std::string& n : snap->names) {
    if (n == channel) return true;
  }
  return false;
}

}  // namespace

namespace {

// Leading line feeds move ahead of the stamp, so "\nhi" on channel net at warn becomes a blank
// line, then the stamp and "[net:warn] hi". The 40 spare bytes cover the 27-byte stamp, the
// brackets and the longest level suffix.
std::string compose(Level level, std::string_view channel, std::string_view text) {
  std::size_t feeds = 0;
  while (feeds < text.size() && text[feeds] == '\n') ++feeds;
  std::string line(feeds, '\n');
  line.reserve(feeds + 40 + channel.size() + text.size());
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  detail::append_stamp(line, now.tv_sec, now.tv_nsec);
  line.push_back('[');
  line.append(channel);
  if (level == Level::error) {
    line.append(":error");
  } else if (level == Level::warn) {
    line.append(":warn");
  }
  line.append("] ");
  line.append(text.substr(feeds));
  return line;
}

void write_locked(Logger& l, Level level, std::string& line) {
  if (l.sink) {
    l.sink(level, line);
    return;
  }
  if (!l.file) {
    std::string_view path = pellum::config::log_file_path();
    FILE* f = path.empty() ? nullptr : std::fopen(std::string(path).c_str(), "a");
    if (f) {
      // Line buffering hands each finished line to the system at once; it has to be set before the
      // first write to the stream.
      setvbuf(f, nullptr, _IOLBF, 0);
      l.file = f;
    } else {
      // A failed open also ends here, and the path is not tried again.
      l.file = stderr;
    }
  }
  line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), l.file);
}

}  // namespace

// The line is composed before locking to keep the mutex hold short, so lines from two threads may
// appear in a different order than their stamps.
void log(Level level, std::string_view channel, std::string_view text) {
  std::string line = compose(level, channel, text);
  Logger& l = logger();
  Locked lock(l);
  write_locked(l, level, line);
}

bool try_log(Level level, std::string_view channel, std::string_view text) {
  Logger& l = logger();
  if (pthread_mutex_trylock(&l.mutex) != 0) return false;
  std::string line = compose(level, channel, text);
  write_locked(l, level, line);
  pthread_mutex_unlock(&l.mutex);
  return true;
}

// Waits for a sink call in progress, so the old sink is no longer running once this returns.
void set_sink(Sink sink) {
  Logger& l = logger();
  Locked lock(l);
  // The old sink is destroyed here, under the mutex.
  Sink old = std::move(l.sink);
  l.sink = std::move(sink);
  old = nullptr;
}

bool channel_on(std::string_view channel) { return detail::channel_enabled(channel); }

namespace detail {

bool channel_enabled(std::string_view channel) {
  // Fast path for the case where no channel is on: two atomic loads, no mutex and no name
  // comparison.
  if (g_loaded.load(std::memory_order_acquire) && !g_any_enabled.load(std::memory_order_acquire)) {
    return false;
  }
  if (!g_loaded.load(std::memory_order_acquire)) {
    Logger& l = logger();
    Locked lock(l);
    load_channels_locked(l);
  }
  return snapshot_has(channel);
}

// Only forgets the set; the environment is consulted again at the next query. Publishing the
// unloaded state makes cached Channel decisions stale too.
void rearm_channels_from_env() {
  Logger& l = logger();
  Locked lock(l);
  if (l.pinned || !l.loaded) return;
  l.names.clear();
  l.all = false;
  l.loaded = false;
  publish_locked(l);
}

}  // namespace detail

void enable_channels(std::string_view list) {
  Logger& l = logger();
  Locked lock(l);
  l.names.clear();
  l.all = false;
  // Marked as loaded so that a later query does not merge the environment's list into this one.
  l.loaded = true;
  l.pinned = true;
  parse_list_locked(l, list);
  publish_locked(l);
}

void enable_channel(std::string_view channel, bool on) {
  Logger& l = logger();
  Locked lock(l);
  // Loads first, so the change is applied on top of the environment's list instead of replacing
  // it.
  load_channels_locked(l);
  l.pinned = true;
  if (on) {
    l.names.emplace(channel);
  } else {
    l.names.erase(std::string(channel));
  }
  publish_locked(l);
}

bool Channel::resolve() const {
  Logger& l = logger();
  Locked lock(l);
  load_channels_locked(l);
  bool on = snapshot_has(name);
  // The generation is read under the mutex, so it matches the snapshot just searched. Generation 3
  // with the channel on is stored as 7; on() gets 3 back by shifting and the answer from the low
  // bit.
  cache = detail::g_channel_generation.load(std::memory_order_acquire) * 2 + (on ? 1 : 0);
  return on;
}

void Line::clear() {
  text_.clear();
  truncated_ = false;
}

void Line::append(std::string_view piece) {
  if (truncated_) return;
  if (text_.size() + piece.size() <= kCap) {
    text_.append(piece);
    return;
  }
  // With 4090 bytes held, a 10-byte piece contributes 6 and then the dots, which go beyond kCap.
  // Later pieces are dropped until the line is cleared.
  text_.append(piece.substr(0, kCap - text_.size()));
  text_.append("...");
  truncated_ = true;
}

void Line::flush(Level level, std::string_view channel) {
  if (text_.empty()) return;
  log(level, channel, text_);
  clear();
}

void Line::flush_debug(std::string_view channel) {
  if (!text_.empty() && detail::channel_enabled(channel)) log(Level::debug, channel, text_);
  // Clears even when the channel is off, so discarded text cannot leak into the next line.
  clear();
}

void Line::flush_debug(const Channel& channel) {
  if (!text_.empty() && channel.on()) log(Level::debug, channel.name, text_);
  clear();
}

}  // namespace pellum
