/*
 * Reads environment variables under a common name prefix and caches their value and presence.
 * Lookups take one mutex, build the full name and go through cached_locked, so getenv runs once
 * per name until the caches are cleared. Changes that can alter the channel list release the mutex
 * and then have the logger re-arm its channels. active bypasses the cache and walks the live
 * environment.
 */
#include "pellum/config.hpp"

#include <pthread.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <unordered_map>

#include "pellum/log.hpp"

extern char** environ;

namespace pellum::config {
namespace {

struct State {
  pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
  std::string prefix;
  std::string channel_env_name;
  std::string log_file_env_name;
  // Node-based, so views into the values survive rehashing.
  std::unordered_map<std::string, std::string> value_cache;
  std::unordered_map<std::string, bool> presence_cache;
};

// Never destroyed: logging from exit handlers still reads it.
State& state() {
  static State* s = new State;
  return *s;
}

// held_ lets a function unlock early, before calling out, without the destructor unlocking again.
class Lock {
 public:
  explicit Lock(State& s) : s_(s) { pthread_mutex_lock(&s_.mutex); }
  ~Lock() { unlock(); }
  void unlock() {
    if (held_) pthread_mutex_unlock(&s_.mutex);
    held_ = false;
  }
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;

 private:
  State& s_;
  bool held_ = true;
};

// Caller holds the mutex.
const std::string& cached_locked(State& s, const std::string& full) {
  // An unset variable is cached as empty text with presence false, which keeps it apart from one
  // set to nothing. Later changes to the environment stay unseen until the caches are cleared.
  auto it = s.value_cache.find(full);
  if (it != s.value_cache.end()) return it->second;
  const char* v = std::getenv(full.c_str());
  s.presence_cache[full] = v != nullptr;
  return s.value_cache.emplace(full, v ? v : "").first->second;
}

std::string full_name_locked(const State& s, std::string_view name) {
  std::string full = s.prefix;
  full.append(name);
  return full;
}

// A name set explicitly is used as it stands, without the prefix. Otherwise prefix "APP_" gives
// "APP_PELLUM_DEBUG".
std::string channel_env_locked(const State& s) {
  return s.channel_env_name.empty() ? s.prefix + "PELLUM_DEBUG" : s.channel_env_name;
}

std::string log_file_env_locked(const State& s) {
  return s.log_file_env_name.empty() ? s.prefix + "PELLUM_LOG_FILE" : s.log_file_env_name;
}

}  // namespace

void set_prefix(std::string_view prefix) {
  State& s = state();
  Lock lock(s);
  if (s.prefix == prefix) return;
  s.prefix.assign(prefix);
  // The keys are full names, prefix included, so entries made under the old prefix would not be
  // asked for again.
  s.value_cache.clear();
  s.presence_cache.clear();
  lock.unlock();
  // Re-arming reads channel_list() again, so it runs without our mutex.
  pellum::detail::rearm_channels_from_env();
}

std::string_view prefix() {
  State& s = state();
  Lock lock(s);
  return s.prefix;
}

void set_channel_env(std::string_view name) {
  State& s = state();
  Lock lock(s);
  if (s.channel_env_name == name) return;
  // The value cache can stay: it is keyed by full name, so the new name gets its own entry.
  s.channel_env_name.assign(name);
  lock.unlock();
  pellum::detail::rearm_channels_from_env();
}

std::string channel_env() {
  State& s = state();
  Lock lock(s);
  return channel_env_locked(s);
}

std::string_view channel_list() {
  State& s = state();
  Lock lock(s);
  return cached_locked(s, channel_env_locked(s));
}

void set_log_file_env(std::string_view name) {
  State& s = state();
  Lock lock(s);
  s.log_file_env_name.assign(name);
}

std::string log_file_env() {
  State& s = state();
  Lock lock(s);
  return log_file_env_locked(s);
}

std::string_view log_file_path() {
  State& s = state();
  Lock lock(s);
  return cached_locked(s, log_file_env_locked(s));
}

bool flag(std::string_view name) {
  State& s = state();
  Lock lock(s);
  std::string full = full_name_locked(s, name);
  // A copy, since lowering the case in place would change what text() returns. The call must also
  // precede the presence lookup, whose entry it fills.
  std::string value = cached_locked(s, full);
  if (!s.presence_cache[full]) return false;
  std::transform(value.begin(), value.end(), value.begin(),
                 [](unsigned char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : char(c); });
  // A variable that is set counts as true unless it spells a refusal: "Off" is false, while "2"
  // and the empty text are true.
  return !(value == "0" || value == "false" || value == "no" || value == "off");
}

long number(std::string_view name, long fallback) {
  State& s = state();
  Lock lock(s);
  const std::string& value = cached_locked(s, full_name_locked(s, name));
  if (value.empty()) return fallback;
  char* end = nullptr;
  // Base 0 reads "0x10" as 16 and "010" as 8. Trailing text is ignored, so "12abc" gives 12, and
  // "abc" gives the fallback.
  long parsed = std::strtol(value.c_str(), &end, 0);
  return end != value.c_str() ? parsed : fallback;
}

// The view points into value_cache, so it lasts until a new prefix or reset_cache clears that map.
std::string_view text(std::string_view name) {
  State& s = state();
  Lock lock(s);
  return cached_locked(s, full_name_locked(s, name));
}

bool present(std::string_view name) {
  State& s = state();
  Lock lock(s);
  std::string full = full_name_locked(s, name);
  // Called only to fill presence_cache; the value is not needed.
  cached_locked(s, full);
  return s.presence_cache[full];
}

std::vector<std::string> active() {
  State& s = state();
  Lock lock(s);
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) {
    // Compares the start of the whole "NAME=value" entry; an empty prefix matches every entry.
    if (std::strncmp(*e, s.prefix.c_str(), s.prefix.size()) == 0) out.emplace_back(*e);
  }
  std::sort(out.begin(), out.end());
  return out;
}

void reset_cache() {
  State& s = state();
  Lock lock(s);
  // Only the cached lookups go; the prefix and the two configured names stay.
  s.value_cache.clear();
  s.presence_cache.clear();
  lock.unlock();
  pellum::detail::rearm_channels_from_env();
}

}  // namespace pellum::config
