// What the rest of the host uses of KERNEL32's process state: the one
// last-error cell, the thread-local storage stores, and the stop for calls
// the host cannot answer truthfully.
#pragma once

#include <cstdint>

namespace tarn::native {

inline constexpr int kTlsStores = 32;
inline constexpr std::uint32_t kTlsIndices = 128;
inline constexpr int kMainThreadTlsStore = 16;

// The last-error cell, shared by every guest thread.
void k32_set_last_error(std::uint32_t value);
std::uint32_t k32_last_error();
// Makes store n the running guest thread's; n outside 0..31 stops the run.
void k32_tls_switch(int store);
// TlsGetValue: the running store's value, last error 0; an unallocated
// index logs, sets 87 and answers 0.
std::uint32_t k32_tls_get_value(std::uint32_t index);
// 0 when store > 31 or index > 127.
std::uint32_t k32_tls_peek(int store, std::uint32_t index);
int k32_tls_slot_count();
// Logs "name is reached but not implemented" with the reason, dumps and
// aborts.
[[noreturn]] void k32_unimpl(const char* name, const char* reason);

}  // namespace tarn::native
