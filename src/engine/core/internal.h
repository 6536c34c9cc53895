// Helpers shared by the engine's own routines.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "vexmill/cpu.h"

namespace vexmill {

// The built-in sink: one line on standard error.
void default_sink(const VexmDiagnostic* d, void* user);

inline bool width_ok(int width) { return width == 1 || width == 2 || width == 4; }

// Fatal unless width is 1, 2 or 4; `fn` names the caller in the message.
inline void require_width(const char* subsystem, const char* fn, int width) {
  if (!width_ok(width))
    vexm_diagnostic_fatalf(subsystem, "%s: operand width %d is not 1, 2 or 4", fn, width);
}

inline uint32_t top_bit(uint32_t x, int width) { return (x >> (width * 8 - 1)) & 1; }

// 1 when the low byte has an even number of set bits.
inline uint32_t even_parity(uint32_t x) { return __builtin_parity(x & 0xFF) ? 0 : 1; }

inline uint32_t sign_extend(uint32_t value, int width) {
  if (width == 1) return (uint32_t)(int32_t)(int8_t)value;
  if (width == 2) return (uint32_t)(int32_t)(int16_t)value;
  return value;
}

// Entry i of a name table, or `fallback` past its end.
template <size_t N>
const char* name_at(const char* const (&table)[N], unsigned i, const char* fallback) {
  return i < N ? table[i] : fallback;
}

}  // namespace vexmill
