// Guest CPU record, lazy flags, register access and engine diagnostics.
#pragma once

#include <stdint.h>

#include "vexmill/x87.h"

extern "C" {

typedef struct VexmMem VexmMem;

// x86 register numbers (also the order of VexmCpu::gpr).
enum {
  VEXM_EAX = 0,
  VEXM_ECX = 1,
  VEXM_EDX = 2,
  VEXM_EBX = 3,
  VEXM_ESP = 4,
  VEXM_EBP = 5,
  VEXM_ESI = 6,
  VEXM_EDI = 7,
};

// EFLAGS bits the engine knows.
enum {
  VEXM_EFLAGS_CF = 0x001,
  VEXM_EFLAGS_PF = 0x004,
  VEXM_EFLAGS_AF = 0x010,
  VEXM_EFLAGS_ZF = 0x040,
  VEXM_EFLAGS_SF = 0x080,
  VEXM_EFLAGS_DF = 0x400,
  VEXM_EFLAGS_OF = 0x800,
  VEXM_EFLAGS_ARITH = 0x8D5,   // CF PF AF ZF SF OF
  VEXM_EFLAGS_FIXED = 0x202,   // IF and reserved bit 1, always read as set
};

typedef enum VexmFlagKind {
  VEXM_FLAGS_NONE = 0,
  VEXM_FLAGS_ADD = 1,
  VEXM_FLAGS_SUB = 2,
  VEXM_FLAGS_LOGIC = 3,
  VEXM_FLAGS_INC = 4,
  VEXM_FLAGS_DEC = 5,
  VEXM_FLAGS_SHL = 6,
  VEXM_FLAGS_SHR = 7,
  VEXM_FLAGS_SAR = 8,
  VEXM_FLAGS_EXPLICIT = 9,
  VEXM_FLAGS_KIND_COUNT = 10,
} VexmFlagKind;

// The last flag-writing operation, from which every flag is derived on demand.
typedef struct VexmFlags {
  uint32_t a;            // first operand; EXPLICIT: the EFLAGS word
  uint32_t b;            // second operand; shifts: the count (never 0)
  uint32_t result;       // truncated to the width
  uint8_t kind;          // VexmFlagKind
  uint8_t width;         // 1, 2 or 4 bytes
  uint8_t saved_carry;   // CF before this record was written
} VexmFlags;

typedef struct VexmCpu {
  uint32_t gpr[8];
  uint32_t eip;
  VexmFlags flags;
  VexmX87 x87;
  uint8_t df;            // 1 after STD
  uint32_t fs_base;
  uint32_t gs_base;
  alignas(16) uint8_t xmm[8][16];  // lane 0 first
  uint32_t mxcsr;
  uint64_t tsc;
} VexmCpu;

// Diagnostics -------------------------------------------------------------

enum { VEXM_SEVERITY_ERROR = 0, VEXM_SEVERITY_FATAL = 1 };

typedef struct VexmDiagnostic {
  int32_t severity;        // 0 error, 1 fatal
  const char* subsystem;   // may be NULL
  const char* text;        // may be NULL
} VexmDiagnostic;

typedef void (*VexmDiagnosticSink)(const VexmDiagnostic* d, void* user);

// NULL restores the built-in printer on standard error.
void vexm_diagnostic_set_sink(VexmDiagnosticSink sink, void* user);
void vexm_diagnostic_report(const VexmDiagnostic* d);
// Reports a fatal diagnostic (text cut at 511 characters) and aborts.
[[noreturn]] void vexm_diagnostic_fatalf(const char* subsystem, const char* fmt, ...)
    __attribute__((format(printf, 2, 3)));

// Lazy flags ---------------------------------------------------------------

void vexm_flags_set(VexmFlags* f, unsigned kind, uint32_t a, uint32_t b, uint32_t result,
                    int width);
void vexm_flags_set_explicit(VexmFlags* f, uint32_t eflags);
int vexm_flag_cf(const VexmFlags* f);
int vexm_flag_pf(const VexmFlags* f);
int vexm_flag_af(const VexmFlags* f);
int vexm_flag_zf(const VexmFlags* f);
int vexm_flag_sf(const VexmFlags* f);
int vexm_flag_of(const VexmFlags* f);
uint32_t vexm_eflags(const VexmFlags* f);
int vexm_flags_carry_in_is_live(unsigned kind);
uint32_t vexm_flags_adc(uint32_t a, uint32_t b, uint32_t carry_in, uint32_t result, int width);
uint32_t vexm_flags_sbb(uint32_t a, uint32_t b, uint32_t borrow_in, uint32_t result, int width);
uint32_t vexm_width_mask(int width);

// Registers and stack --------------------------------------------------------

void vexm_cpu_reset(VexmCpu* cpu);
// The EFLAGS word PUSHF pushes (DF in bit 10), and POPF's effect.
uint32_t vexm_cpu_eflags(const VexmCpu* cpu);
void vexm_cpu_set_eflags(VexmCpu* cpu, uint32_t eflags);
// General register holding 8-bit register `index` (AL..BH) and its bit
// position; -1 (shift 0) for an index outside 0-7.
int vexm_byte_reg(int index, int* shift);
uint32_t vexm_reg_read(const VexmCpu* cpu, int index, int width);
void vexm_reg_write(VexmCpu* cpu, int index, int width, uint32_t value);
const char* vexm_reg_name(int index, int width);
int vexm_push32(VexmCpu* cpu, const VexmMem* mem, uint32_t value);
int vexm_pop32(VexmCpu* cpu, const VexmMem* mem, uint32_t* out);

// Routines translated code calls by address ---------------------------------

void vexm_cpu_sahf(VexmCpu* cpu);
void vexm_cpu_lahf(VexmCpu* cpu);
void vexm_cpu_cpuid(VexmCpu* cpu);
void vexm_cpu_rdtsc(VexmCpu* cpu);
void vexm_cpu_double_shift32(VexmCpu* cpu, uint32_t* dst, uint32_t src, uint32_t count, int left);
// Returns 1 when the branch is taken. cond: 0 LOOP, > 0 LOOPE, < 0 LOOPNE.
int vexm_cpu_loop(VexmCpu* cpu, int address_size, int cond);

}  // extern "C"
