// pellum::config: flags, numbers and texts read once from the process
// environment and then served from a cache.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace pellum::config {

// Prepended to every name before the environment is consulted.
void set_prefix(std::string_view prefix);
std::string_view prefix();

// Name of the variable listing the enabled debug channels
// (default: prefix + "PELLUM_DEBUG").
void set_channel_env(std::string_view name);
std::string channel_env();
std::string_view channel_list();

// Name of the variable naming the fallback log file
// (default: prefix + "PELLUM_LOG_FILE").
void set_log_file_env(std::string_view name);
std::string log_file_env();
std::string_view log_file_path();

bool flag(std::string_view name);
long number(std::string_view name, long fallback);
// The view stays valid until the cache is cleared.
std::string_view text(std::string_view name);
bool present(std::string_view name);

// Every "NAME=VALUE" environment entry starting with the prefix, sorted.
std::vector<std::string> active();

void reset_cache();

}  // namespace pellum::config
