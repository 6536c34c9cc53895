// Seeded generator of random integer programs for the differential tests:
// straight-line runs and branchy code (forward branches, loops, calls and
// returns, memory operands, string instructions), every one terminating and
// touching only the data and stack windows it is given. It tracks which
// arithmetic flags the processor leaves undefined at each point, never lets
// an instruction consume one, and reports the set left at the end so that the
// comparison can mask it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "diff_support.hpp"

namespace vexm_jit_diff {

using vexm_diff::Rng;

struct Layout {
  uint32_t code;       // where the program is placed
  uint32_t data;       // EBX points here + 0x1000 for the whole program
  uint32_t stack_top;  // initial ESP
};

constexpr uint32_t kDataWindow = 0x4000;   // bytes from Layout::data a program may touch
constexpr uint32_t kStackWindow = 0x1000;  // bytes below Layout::stack_top

struct Program {
  std::vector<uint8_t> bytes;
  uint32_t undefined_flags = 0;  // arithmetic flags left undefined at the end
  std::string listing;           // one name per generated item, for failure messages
};

// flag_chains: runs of flag producers, each read by a Jcc or SETcc, the
// conditions and both consumers taken in turn from a random start.
enum class Shape { straight, branchy, flag_chains };

Program generate(Rng& rng, const Layout& layout, Shape shape, unsigned items);

}  // namespace vexm_jit_diff
