// pellum logging: one stamped line per message, four levels, debug lines
// switched per channel.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace pellum {

enum class Level : int { debug = 0, info = 1, warn = 2, error = 3 };

using Sink = std::function<void(Level, std::string_view)>;

// Composes and writes one line; never filters by level or channel.
void log(Level level, std::string_view channel, std::string_view text);

// As log, but gives up without writing and returns false when the logger
// mutex is held (also by the calling thread), so a signal handler never
// waits for it.
bool try_log(Level level, std::string_view channel, std::string_view text);

// Installs the sink that receives every composed line (no trailing line
// feed); an empty function restores stream output. The sink runs under the
// logger mutex and must not log.
void set_sink(Sink sink);

bool channel_on(std::string_view channel);

// Replaces the channel set and pins it against re-reading the environment.
void enable_channels(std::string_view list);
void enable_channel(std::string_view channel, bool on);

namespace detail {
extern std::atomic<std::uint64_t> g_channel_generation;
bool channel_enabled(std::string_view channel);
void rearm_channels_from_env();
}  // namespace detail

// A channel with a cached on/off decision, for hot call sites.
struct Channel {
  std::string_view name;
  mutable std::uint64_t cache = 0;  // generation * 2 + enabled bit

  bool resolve() const;
  bool on() const {
    std::uint64_t c = cache;
    if ((c >> 1) == detail::g_channel_generation.load(std::memory_order_acquire)) return (c & 1) != 0;
    return resolve();
  }
};

// A line assembled piece by piece, capped at kCap bytes of payload.
class Line {
 public:
  static constexpr std::size_t kCap = 4096;

  void append(std::string_view piece);
  void flush(Level level, std::string_view channel);
  void flush_debug(std::string_view channel);
  void flush_debug(const Channel& channel);

  const std::string& text() const { return text_; }
  bool truncated() const { return truncated_; }

 private:
  void clear();
  std::string text_;
  bool truncated_ = false;
};

}  // namespace pellum
