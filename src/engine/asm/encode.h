// Shared encoding steps of the assembler: prefixes, REX, ModRM and the
// [base + disp] memory operand. Every step checks the sticky failure flag.
#pragma once

#include <cstdint>
#include <cstring>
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
inline bool writable(VexmEmitter* e, bool operands_ok = true) {
  if (!e || e->failed) return false;
  if (!operands_ok) {
    e->failed = 1;
    return false;
  }
  return true;
}

// Tells the emitter's owner that the next instruction writes the host flags.
inline void writes_flags(VexmEmitter* e) {
  if (e && !e->failed && e->flags_hook) e->flags_hook(e->flags_user);
}

// Inline: the translator spends much of its time here.
inline void put8(VexmEmitter* e, uint8_t b) {
  if (!writable(e)) return;
  if (e->len >= e->capacity) {
    e->failed = 1;
    return;
  }
  e->buf[e->len++] = b;
}

// Little-endian, as the host is: whole when it fits, else byte by byte up to the failure.
template <typename T>
inline void put_le(VexmEmitter* e, T v) {
  if (e && !e->failed && e->capacity - e->len >= sizeof v) {
    std::memcpy(e->buf + e->len, &v, sizeof v);
    e->len += sizeof v;
    return;
  }
  for (unsigned i = 0; i < sizeof v; i++) put8(e, static_cast<uint8_t>(v >> (8 * i)));
}
inline void put16(VexmEmitter* e, uint16_t v) { put_le(e, v); }
inline void put32(VexmEmitter* e, uint32_t v) { put_le(e, v); }
inline void put64(VexmEmitter* e, uint64_t v) { put_le(e, v); }

// [prefix] [REX] opcode ModRM(11 reg rm). REX appears when w is set or reg
// or rm is 8-15. reg may be an opcode extension (0-7).
void reg_form(VexmEmitter* e, uint8_t prefix, bool w, Opcode op, int reg, int rm);
// [prefix] [REX] opcode ModRM [SIB] disp for [base + disp].
void mem_form(VexmEmitter* e, uint8_t prefix, bool w, Opcode op, int reg, int base, int32_t disp);
// [41] opcode+r for PUSH, POP and the like; [41] FF (ext+r) for call/jmp reg.
void short_reg(VexmEmitter* e, Opcode op, int reg);

}  // namespace vexmill::emit
