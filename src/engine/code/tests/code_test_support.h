// Small probes of the process shared by the code-memory tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace code_test {

// Open descriptors of this process.
int fd_count();
// Permissions ("rw-p", "r-xs", ...) of the mapping holding addr, "" if none.
std::string protection_of(const void* addr);
// Emits `mov eax, value; ret`; answers the bytes written (0 when it did not fit).
size_t emit_return(uint8_t* code, size_t room, uint32_t value);
// Calls code as `int fn()`.
int call(const void* code);

}  // namespace code_test
