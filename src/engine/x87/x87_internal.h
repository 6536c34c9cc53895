// Helpers shared by the x87 routines: register slots, the 80-bit encoding and
// running host x87 instructions under the guest's control word.
#pragma once

#include <stdint.h>
#include <string.h>

#include "vexmill/x87_ops.h"

namespace vexmill::x87 {

constexpr uint16_t kConditionBits =
    VEXM_X87_SW_C0 | VEXM_X87_SW_C1 | VEXM_X87_SW_C2 | VEXM_X87_SW_C3;

inline int physical(const VexmX87* x87, int i) { return (x87->top + i) & 7; }

inline bool valid(const VexmX87* x87, int phys) {
  return x87->tags[phys] != VEXM_X87_TAG_EMPTY;
}

// ST(i) is present (and i in range).
inline bool present(const VexmX87* x87, int i) {
  return x87 && i >= 0 && i <= 7 && valid(x87, physical(x87, i));
}

// Slots are read in place with the host's 80-bit load. Stores go through a
// copy: an 80-bit store straight after the control-word restore costs about
// eight times as much on some hosts.
typedef long double __attribute__((may_alias)) SlotValue;

inline long double load_slot(const uint8_t* slot) {
  return *reinterpret_cast<const SlotValue*>(slot);
}

inline void store_slot(uint8_t* slot, long double v) {
  memcpy(slot, &v, 10);
  memset(slot + 10, 0, 6);
}

inline long double st(const VexmX87* x87, int i) { return load_slot(x87->regs[physical(x87, i)]); }

inline void put_st(VexmX87* x87, int i, long double v) {
  int p = physical(x87, i);
  store_slot(x87->regs[p], v);
  x87->tags[p] = VEXM_X87_TAG_VALID;
}

inline VexmExt80 encoding(long double v) {
  VexmExt80 e;
  uint8_t bytes[10];
  memcpy(bytes, &v, 10);
  memcpy(&e.significand, bytes, 8);
  memcpy(&e.sign_exp, bytes + 8, 2);
  return e;
}

inline long double from_encoding(uint64_t significand, uint16_t sign_exp) {
  long double v = 0;
  memcpy(&v, &significand, 8);
  memcpy(reinterpret_cast<uint8_t*>(&v) + 8, &sign_exp, 2);
  return v;
}

inline bool is_nan(long double v) { return v != v; }

inline uint16_t host_control() {
  uint16_t cw;
  asm volatile("fnstcw %0" : "=m"(cw));
  return cw;
}

// The word guest arithmetic runs under: the guest's precision and rounding
// control with all six exceptions masked, so nothing ever traps.
inline uint16_t unit_control(uint16_t guest) { return (uint16_t)((guest & 0x0F00) | 0x007F); }

// Runs `body` with the host unit holding the guest's control word, loading
// it only when the host holds another one. The body must compute in
// `asm volatile` so that the arithmetic stays between the two loads.
template <class Body>
inline auto under_control(uint16_t guest, Body&& body) {
  uint16_t unit = unit_control(guest);
  uint16_t host = host_control();
  if (((host ^ unit) & 0x0F3F) == 0) return body();
  asm volatile("fldcw %0" : : "m"(unit) : "memory");
  auto result = body();
  asm volatile("fldcw %0" : : "m"(host) : "memory");
  return result;
}

// a op b on the host unit as it stands (op 0-3).
inline long double host_arith(unsigned op, long double a, long double b) {
  long double r;
  switch (op) {
    case VEXM_X87_ADD: asm volatile("fadd %%st(1), %%st" : "=t"(r) : "0"(a), "u"(b)); break;
    case VEXM_X87_SUB: asm volatile("fsub %%st(1), %%st" : "=t"(r) : "0"(a), "u"(b)); break;
    case VEXM_X87_MUL: asm volatile("fmul %%st(1), %%st" : "=t"(r) : "0"(a), "u"(b)); break;
    default: asm volatile("fdiv %%st(1), %%st" : "=t"(r) : "0"(a), "u"(b)); break;
  }
  return r;
}

// How two values order: the index into kOrderingEflags.
enum Ordering { kGreater = 0, kLess = 1, kEqual = 2, kUnordered = 3 };

template <class T>
inline Ordering ordering(T a, T b) {
  if (a > b) return kGreater;
  if (a < b) return kLess;
  if (a == b) return kEqual;
  return kUnordered;
}

// The EFLAGS word FCOMI, COMISS and UCOMISS record for each ordering.
constexpr uint32_t kOrderingEflags[4] = {0x202, 0x203, 0x242, 0x247};

inline uint16_t control_of(const VexmX87* x87) {
  return x87 ? x87->control : (uint16_t)VEXM_X87_CONTROL_RESET;
}

}  // namespace vexmill::x87
