// What the exact-override tests share: singles as bits, x87 registers
// occupied, and a CPU at a call with its arguments under a return address.
#pragma once

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "guest_world.hpp"
#include "vexmill/cpu.h"

namespace ziz::host {

inline std::uint32_t bits(float f) {
  std::uint32_t b;
  std::memcpy(&b, &f, 4);
  return b;
}
inline float single(std::uint32_t b) {
  float f;
  std::memcpy(&f, &b, 4);
  return f;
}

// n pushes' worth of occupied x87 registers.
inline void occupy(VexmX87& x87, int n) {
  for (int i = 0; i < n; ++i) {
    x87.top = static_cast<std::uint8_t>((x87.top - 1) & 7);
    x87.tags[x87.top] = VEXM_X87_TAG_VALID;
  }
}

// A CPU at a call: the arguments on the stack under a return address, ECX.
inline VexmCpu at_call(std::uint32_t ecx, std::initializer_list<std::uint32_t> args) {
  VexmCpu cpu = fresh_cpu();
  std::vector<std::uint32_t> words(args);
  for (auto w = words.rbegin(); w != words.rend(); ++w) push(cpu, *w);
  push(cpu, kScratch);
  cpu.gpr[VEXM_ECX] = ecx;
  return cpu;
}

inline bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

}  // namespace ziz::host
