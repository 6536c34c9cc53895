// The guest's C runtime (MSVCR71.dll and MSVCRT.dll): the formatting and
// scanning walkers over guest argument lists, and the runtime's exit
// reports.
#pragma once

#include <cstdint>

// Formats fmt with the guest arguments at va into out (size bytes, always
// terminated when size is not 0); the length of the whole output, also when
// it did not fit, or 0xFFFFFFFF when the host formatter failed.
std::uint32_t guest_vformat(char* out, std::uint32_t size, const char* fmt, std::uint32_t va);
// Scans input by fmt, storing through the guest pointers at va; the number
// of conversions assigned.
std::uint32_t guest_vsscanf(const char* input, const char* fmt, std::uint32_t va);

// Exit reports.
void crt_rtti_report();

namespace tarn::native {

// Reads the runtime variable guest_watch and arms it (0 = off).
void crt_guest_watch_from_config();

}  // namespace tarn::native
