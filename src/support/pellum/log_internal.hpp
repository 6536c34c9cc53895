// Internals of the logger shared with its tests.
#pragma once

#include <cstdint>
#include <string>

namespace pellum::detail {

// "[YYYY-MM-DDTHH:MM:SS.mmmZ] " for a UTC wall-clock time; always 27 bytes.
void append_stamp(std::string& out, std::int64_t seconds, long nanoseconds);

}  // namespace pellum::detail
