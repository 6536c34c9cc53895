// Shared encoding steps of the assembler: prefixes, REX, ModRM and the
// [base + disp] memory operand. Every step checks the sticky failure flag.
#pragma once

#include <cstdint>
#include <initializer_list>

#include "vexmill_internal/emit.h"

namespace vexmill::emit {

using Opcode = std::initializer_list<uint8_t>;

constexpr uint8_t kNoPrefix = 0;

inline bool valid_reg(int r) { return r >= 0 && r < 16; }
inline bool valid_alu(int op) { return op >= 0 && op < 8; }
inline bool valid_shift(int op) { return op >= 0 && op < 8 && op != 6; }
inline bool valid_cond(int cond) { return cond >= 0 && cond < 16; }
inline bool valid_digit(int digit) { return digit >= 0 && digit < 8; }

// False (and the emitter marked failed when there is one) unless the emitter
// may still write and `operands_ok` holds.
bool writable(VexmEmitter* e, bool operands_ok = true);

// Tells the emitter's owner that the next instruction writes the host flags.
inline void writes_flags(VexmEmitter* e) {
  if (e && !e->failed && e->flags_hook) e->flags_hook(e->flags_user);
}

void put8(VexmEmitter* e, uint8_t b);
void put16(VexmEmitter* e, uint16_t v);
void put32(VexmEmitter* e, uint32_t v);
void put64(VexmEmitter* e, uint64_t v);

// [prefix] [REX] opcode ModRM(11 reg rm). REX appears when w is set or reg
// or rm is 8-15. reg may be an opcode extension (0-7).
void reg_form(VexmEmitter* e, uint8_t prefix, bool w, Opcode op, int reg, int rm);
// [prefix] [REX] opcode ModRM [SIB] disp for [base + disp].
void mem_form(VexmEmitter* e, uint8_t prefix, bool w, Opcode op, int reg, int base, int32_t disp);
// [41] opcode+r for PUSH, POP and the like; [41] FF (ext+r) for call/jmp reg.
void short_reg(VexmEmitter* e, Opcode op, int reg);

}  // namespace vexmill::emit
