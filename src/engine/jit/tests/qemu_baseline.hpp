// qemu-i386 as a baseline for the benchmark: a kernel's bytes wrapped into
// a static i386 Linux program and timed as a separate process.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vexm_bench {

struct I386Kernel {
  const std::vector<uint8_t>* code;  // runs with ESI = the array, EDI = array + 64 KiB, EBX = code + 16, ECX = count
  uint32_t count;
  uint32_t reset_bytes;              // the start of the array copied back before each run (what it changes)
  const std::vector<uint8_t>* data;  // the array's first contents
};

// The qemu-i386 on PATH, or an empty string.
std::string find_qemu();

// Seconds one run of the kernel takes under qemu: the program runs it
// `rounds` times and once more without it, and the difference is divided.
// Negative, with a reason, when the program could not be run.
double qemu_seconds(const std::string& qemu, const I386Kernel& k, uint32_t rounds, std::string* why);

}  // namespace vexm_bench
