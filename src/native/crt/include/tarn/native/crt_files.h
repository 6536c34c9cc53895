// Host descriptor reads and writes straight into and out of guest memory,
// shared by the C runtime and KERNEL32's ReadFile and WriteFile.
#pragma once

#include <cstdint>

namespace tarn::native {

// read(2) / write(2) of n bytes at guest address addr: 0 for n 0; -1 with
// errno EOVERFLOW for n of 2^63 or more, and -1 for a range that starts at 0
// or leaves the 4 GiB guest window.
long guest_read_fd(int fd, std::uint32_t addr, std::uint64_t n);
long guest_write_fd(int fd, std::uint32_t addr, std::uint64_t n);

}  // namespace tarn::native
