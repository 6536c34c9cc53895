// Translation-time state of the x87 mirror: the top guest x87 registers
// kept on the host x87 stack across consecutive x87 instructions of a block,
// the runs of x87 instructions checked once at their start, and the calls
// into the block's mirror routines, bound when the tail is out.
#pragma once

#include <cstddef>
#include <cstdint>

#include "vexmill/decode.h"
#include "vexmill_internal/emit.h"
#include "vexmill_internal/translate.h"

namespace vexmill::jit {

enum X87Routine : int { kX87Reload = 0, kX87StoreMask = 1, kX87SpillAll = 2, kX87RoutineCount = 3 };
// Calls allowed per block and routine; one more fails the translation.
constexpr unsigned kX87RoutineCalls[kX87RoutineCount] = {128, 129, 65};

// Inside a run TOP and the tags are not written as the instructions go:
// what the run has done to them so far, relative to TOP at its start. Bit x
// of a mask names physical register (entry TOP + x) & 7.
struct X87Pending {
  uint8_t delta;  // TOP now minus TOP at the run's start, mod 8
  uint8_t valid;  // tags the run has made valid where they may not have been
  uint8_t empty;  // and made empty
  bool control;   // the host unit may hold the guest's control word, to be put back
  bool any() const { return delta != 0 || valid != 0 || empty != 0 || control; }
};

// The run's static picture of the stack, instruction by instruction.
struct X87Sim {
  int8_t off;         // TOP offset from the start, pushes -1 and pops +1
  uint8_t state[8];   // per entry-relative register: kept, made valid, made empty
  uint8_t present;    // registers that must be valid at the start
  uint8_t absent;     // and empty
  uint8_t preload;    // mirror depth the run starts with (at least the mirror it finds)
  int8_t peak;        // largest mirror growth past the start, over the run
  bool control, census;  // needs the host's control word, no census
  unsigned exits;     // instructions with a guard that can leave the run
  X87Pending pending() const;
};

// A run being emitted, and what its slow continuation in the tail needs.
constexpr unsigned kMaxX87Runs = 24;
constexpr unsigned kMaxX87Exits = 32;
struct X87Exit {  // a guard inside a run: the mirror and pending state where it leaves
  VexmEmitSite site;
  X87Pending pending;
  uint8_t depth, dirty;
  uint8_t insn;  // index into the block's run instructions
};
struct X87RunTail {
  uint8_t first, count;  // run instructions
  VexmEmitSite guards[3];
  uint8_t guard_count;
  uint8_t depth, dirty;  // the mirror at the guards
  uint8_t end_depth;
  bool stashed;          // the guest's flags in r11 across the run
  // The guest's control word loaded and the host's put back, out of line
  // when they differ: the jumps there and where they come back.
  VexmEmitSite load_control, restore_control;
  size_t load_back, restore_back;
  size_t join;           // where the slow continuation comes back
  // A run at the block's start that leaves TOP and the tags as it found
  // them: where its checks of them end (its control word's follows), and
  // whether nothing that could change them came after it (no call).
  size_t checked;
  bool keeps_stack;
  unsigned calls_at_end;
  // The loop back to the block's start comes back past those checks: the
  // slow continuation then leaves the block at the instruction after the
  // run (`after`), so that the next pass checks again.
  bool looped;
  uint32_t after;
};
struct X87Runs {
  // The lists are filled before they are read: left out of the block's
  // zeroing, which runs for every translation.
  X87Runs() : active(false), left(0), stashed(false), sim{}, insn_count(0), run_count(0), exit_count(0) {}
  bool active;
  unsigned left;  // instructions of the active run still to emit
  bool stashed;   // the active run keeps the guest's flags in r11
  X87Sim sim;     // of the active run, before the instruction being emitted
  VexmInsn insns[VEXM_JIT_BLOCK_LIMIT];
  uint32_t eips[VEXM_JIT_BLOCK_LIMIT];
  unsigned insn_count;
  X87RunTail tails[kMaxX87Runs];
  unsigned run_count;
  X87Exit exits[kMaxX87Exits];
  unsigned exit_count;
};

struct X87Mirror {
  uint8_t depth;  // guest ST(0)..ST(depth - 1) are host ST(0)..ST(depth - 1)
  uint8_t dirty;  // bit i: host ST(i) differs from the VexmCpu copy
  bool used;      // values may have been on the host stack somewhere in the block
  bool overflow;  // a routine-call or guard limit was exceeded
  unsigned calls[kX87RoutineCount];
  VexmEmitSite sites[kX87RoutineCount][129];
  X87Runs runs;
};

}  // namespace vexmill::jit
