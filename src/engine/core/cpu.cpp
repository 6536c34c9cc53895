// The guest CPU record: reset, register access, stack and the small routines
// translated code calls by address.
#include <cstring>

#include "core/internal.h"
#include "vexmill/cpu.h"
#include "vexmill/mem.h"
#include "vexmill/semantics.h"

namespace {

// Rows are widths 1, 2 and 4; columns are x86 register numbers. In the byte row, 4 to 7 are the
// high bytes of registers 0 to 3.
const char* const kRegNames[3][8] = {
    {"AL", "CL", "DL", "BL", "AH", "CH", "DH", "BH"},
    {"AX", "CX", "DX", "BX", "SP", "BP", "SI", "DI"},
    {"EAX", "ECX", "EDX", "EBX", "ESP", "EBP", "ESI", "EDI"},
};

bool reg_index_ok(int index) { return index >= 0 && index < 8; }

}  // namespace

extern "C" {

void vexm_cpu_reset(VexmCpu* cpu) {
  if (!cpu) return;
  std::memset(cpu, 0, sizeof *cpu);
  // Must follow the memset, which would wipe whatever this sets.
  vexm_x87_reset(&cpu->x87);
}

uint32_t vexm_cpu_eflags(const VexmCpu* cpu) {
  if (!cpu) return VEXM_EFLAGS_FIXED;
  // DF lives outside the lazy record, so arithmetic that replaces the record cannot disturb it; it
  // is merged in only here.
  return vexm_eflags(&cpu->flags) | (cpu->df ? (uint32_t)VEXM_EFLAGS_DF : 0u);
}

void vexm_cpu_set_eflags(VexmCpu* cpu, uint32_t eflags) {
  if (!cpu) return;
  vexm_flags_set_explicit(&cpu->flags, eflags);
  cpu->df = (eflags & VEXM_EFLAGS_DF) ? 1 : 0;
}

// Maps a byte register to the 32-bit one holding it: index 5, CH, gives register 1 with shift 8. A
// bad index gives -1 and shift 0.
int vexm_byte_reg(int index, int* shift) {
  if (!reg_index_ok(index)) {
    if (shift) *shift = 0;
    return -1;
  }
  if (shift) *shift = index < 4 ? 0 : 8;
  return index & 3;
}

uint32_t vexm_reg_read(const VexmCpu* cpu, int index, int width) {
  // A null record or bad index reads as 0, but a width other than 1, 2 or 4 ends the process.
  if (!cpu || !reg_index_ok(index)) return 0;
  switch (width) {
    case 1: {
      int shift = 0;
      const int reg = vexm_byte_reg(index, &shift);
      return (cpu->gpr[reg] >> shift) & 0xFF;
    }
    case 2: return cpu->gpr[index] & 0xFFFF;
    case 4: return cpu->gpr[index];
    default: vexm_diagnostic_fatalf("cpu", "vexm_reg_read: width %d is not 1, 2 or 4", width);
  }
}

void vexm_reg_write(VexmCpu* cpu, int index, int width, uint32_t value) {
  if (!cpu || !reg_index_ok(index)) return;
  switch (width) {
    case 1: {
      int shift = 0;
      const int reg = vexm_byte_reg(index, &shift);
      // Writes one byte and keeps the other 24 bits: 0x12 into AH turns EAX 0xAABBCCDD into
      // 0xAABB12DD.
      cpu->gpr[reg] = (cpu->gpr[reg] & ~(0xFFu << shift)) | ((value & 0xFF) << shift);
      return;
    }
    case 2: cpu->gpr[index] = (cpu->gpr[index] & 0xFFFF0000u) | (value & 0xFFFF); return;
    case 4: cpu->gpr[index] = value; return;
    default: vexm_diagnostic_fatalf("cpu", "vexm_reg_write: width %d is not 1, 2 or 4", width);
  }
}

const char* vexm_reg_name(int index, int width) {
  if (!reg_index_ok(index)) return "?";
  switch (width) {
    case 1: return kRegNames[0][index];
    case 2: return kRegNames[1][index];
    case 4: return kRegNames[2][index];
    default: return "?";
  }
}

int vexm_push32(VexmCpu* cpu, const VexmMem* mem, uint32_t value) {
  if (!cpu) return 0;
  // ESP is stored only once the write has succeeded, so a failed push leaves the record untouched.
  // The subtraction wraps: an ESP of 0 writes at 0xFFFFFFFC.
  const uint32_t esp = cpu->gpr[VEXM_ESP] - 4;
  if (!vexm_mem_write(mem, esp, 4, value)) return 0;
  cpu->gpr[VEXM_ESP] = esp;
  return 1;
}

int vexm_pop32(VexmCpu* cpu, const VexmMem* mem, uint32_t* out) {
  if (!cpu || !out) return 0;
  uint32_t value = 0;
  // On a failed read neither ESP nor *out changes.
  if (!vexm_mem_read(mem, cpu->gpr[VEXM_ESP], 4, &value)) return 0;
  cpu->gpr[VEXM_ESP] += 4;
  *out = value;
  return 1;
}

void vexm_cpu_sahf(VexmCpu* cpu) {
  if (!cpu) return;
  const uint32_t ah = (cpu->gpr[VEXM_EAX] >> 8) & 0xFF;
  const uint32_t old = vexm_eflags(&cpu->flags);
  // 0xD5 selects SF, ZF, AF, PF and CF, and bit 1 is always set, so an AH of 0xFF loads 0xD7. OF
  // lies above the low byte and is kept from the old flags.
  vexm_flags_set_explicit(&cpu->flags, (old & ~0xFFu) | (ah & 0xD5) | 0x02);
}

void vexm_cpu_lahf(VexmCpu* cpu) {
  if (!cpu) return;
  const uint32_t ah = (vexm_eflags(&cpu->flags) & 0xD5) | 0x02;
  cpu->gpr[VEXM_EAX] = (cpu->gpr[VEXM_EAX] & ~0xFF00u) | (ah << 8);
}

void vexm_cpu_cpuid(VexmCpu* cpu) {
  if (!cpu) return;
  // Results go through a local array because EAX and ECX are inputs as well as outputs.
  uint32_t out[4];
  vexm_cpuid(cpu->gpr[VEXM_EAX], cpu->gpr[VEXM_ECX], out);
  cpu->gpr[VEXM_EAX] = out[0];
  cpu->gpr[VEXM_EBX] = out[1];
  cpu->gpr[VEXM_ECX] = out[2];
  cpu->gpr[VEXM_EDX] = out[3];
}

void vexm_cpu_rdtsc(VexmCpu* cpu) {
  if (!cpu) return;
  const uint64_t tsc = vexm_rdtsc_next(&cpu->tsc);
  cpu->gpr[VEXM_EAX] = (uint32_t)tsc;
  cpu->gpr[VEXM_EDX] = (uint32_t)(tsc >> 32);
}

void vexm_cpu_double_shift32(VexmCpu* cpu, uint32_t* dst, uint32_t src, uint32_t count,
                             int left) {
  if (!cpu || !dst) return;
  uint32_t out = 0;
  // Seeded with the current flags, so bits the helper does not change survive. When it answers 0,
  // both *dst and the flags stay as they were.
  uint32_t eflags = vexm_eflags(&cpu->flags);
  if (!vexm_double_shift(left, *dst, src, count, 4, &out, &eflags, nullptr)) return;
  *dst = out;
  vexm_flags_set_explicit(&cpu->flags, eflags);
}

int vexm_cpu_loop(VexmCpu* cpu, int address_size, int cond) {
  if (!cpu) return 0;
  uint32_t count;
  if (address_size == 16) {
    // Only CX counts here, and the upper half of ECX is kept: 0x00010000 becomes 0x0001FFFF and
    // the loop goes on.
    count = (cpu->gpr[VEXM_ECX] - 1) & 0xFFFF;
    cpu->gpr[VEXM_ECX] = (cpu->gpr[VEXM_ECX] & 0xFFFF0000u) | count;
  } else if (address_size == 32) {
    count = --cpu->gpr[VEXM_ECX];
  } else {
    vexm_diagnostic_fatalf("cpu", "vexm_cpu_loop: address size %d is not 16 or 32", address_size);
  }
  if (count == 0) return 0;
  // A cond of 0 tests the count alone, a positive one also needs ZF set and a negative one ZF
  // clear. The decrement itself writes no flags.
  if (cond == 0) return 1;
  const int zf = vexm_flag_zf(&cpu->flags);
  return cond > 0 ? zf : !zf;
}

}  // extern "C"
