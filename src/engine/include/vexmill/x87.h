// x87 unit of the guest CPU record.
#pragma once

#include <stdint.h>

extern "C" {

// Operation census; the host owns it and may share it between CPUs.
typedef struct VexmX87Census {
  uint64_t ops[4];              // arithmetic operations: add, sub, mul, div
  uint64_t rule_taken[4];       // always 0 with host 80-bit registers
  uint64_t refused_control[4];  // always 0 with host 80-bit registers
  uint64_t refused_special[4];  // always 0 with host 80-bit registers
  uint64_t precision[4];        // by precision control: 24, reserved, 53, 64 bit
  uint64_t rounding[4];         // by rounding control: nearest, down, up, zero
  uint64_t ext80;               // 0: the register file is the host format
} VexmX87Census;

enum {
  VEXM_X87_TAG_VALID = 0,
  VEXM_X87_TAG_EMPTY = 3,
  VEXM_X87_CONTROL_RESET = 0x037F,
};

typedef struct VexmX87 {
  // Physical registers R0-R7: an 80-bit extended value in the first 10 bytes
  // of each slot. ST(i) is R[(top + i) & 7].
  alignas(16) uint8_t regs[8][16];
  uint8_t tags[8];   // per physical register: 0 valid, 3 empty
  uint8_t top;       // 0-7
  uint16_t control;  // control word
  uint16_t status;   // status word without TOP
  uint8_t binary64;  // binary64 arithmetic mode; always 0, kept across reset
  VexmX87Census* census;
} VexmX87;

// Empties every register, top 0, control 0x037F, status 0, detaches the
// census; keeps binary64. NULL is ignored.
void vexm_x87_reset(VexmX87* x87);

}  // extern "C"
