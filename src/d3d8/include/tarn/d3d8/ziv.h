// Calls from host code into guest functions, on a private guest stack per
// thread that nested calls share: each call starts 8 KiB below the
// arguments of the call it is nested in.
#pragma once

#include <cstdint>

inline constexpr std::uint32_t kZivStackBytes = 0x40000;
inline constexpr std::uint32_t kZivNestGap = 8192;

// Arguments on the stack, the caller cleans; the guest's EAX.
std::uint32_t ziv_call_cdecl(std::uint32_t function, const std::uint32_t* args, int count);
// Arguments on the stack, the callee pops exactly count words.
std::uint32_t ziv_call_stdcall(std::uint32_t function, const std::uint32_t* args, int count);
// this in ECX, otherwise as stdcall.
std::uint32_t ziv_call_this(std::uint32_t function, std::uint32_t self, const std::uint32_t* args, int count);
