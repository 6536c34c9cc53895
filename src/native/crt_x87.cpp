// C-runtime routines that take or return floating values on the guest's
// x87 stack, and the executable's in-image copy of _ftol2.
#include "tarn/native/crt_x87.h"

#include "tarn/native/boundary_diag.h"
#include "tarn/native/leaves.h"
#include "tarn/native/overrides.h"
#include "vexmill/x87_ops.h"

namespace {

// Rounding toward zero: _ftol truncates whatever the guest's control word
// says.
constexpr std::uint16_t kTruncate = 0x0C00;
constexpr std::uint64_t kIntegerIndefinite = 0x8000000000000000ull;

[[maybe_unused]] const int g_in_image_overrides = crt_in_image_overrides_register();

}  // namespace

void x87_crt_ftol(VexmCpu* cpu) {
  VexmX87Reg value;
  if (!vexm_x87_pop_raw(&cpu->x87, &value)) x87_fault("x87 stack underflow entering _ftol");
  std::uint64_t result = 0;
  if (!vexm_x87_reg_to_int(kTruncate, 8, &result, value)) result = kIntegerIndefinite;
  cpu->gpr[VEXM_EAX] = static_cast<std::uint32_t>(result);
  cpu->gpr[VEXM_EDX] = static_cast<std::uint32_t>(result >> 32);
  cpu->gpr[VEXM_ESP] += 4;
}

void crt_ftol2(VexmCpu* cpu) { x87_crt_ftol(cpu); }

// Converts in place, so a translated call to the routine never leaves its block.
int crt_ftol2_leaf(VexmCpu* cpu) {
  x87_crt_ftol(cpu);
  return 1;
}

int crt_in_image_overrides_register() {
  return x86_register_override("Brum2.exe", 0x0067217C, crt_ftol2) +
         x86_register_override_leaf("Brum2.exe", 0x0067217C, crt_ftol2_leaf);
}
