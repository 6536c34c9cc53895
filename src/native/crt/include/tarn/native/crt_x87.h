// C-runtime routines that pass floating values on the guest's x87 stack.
#pragma once

#include <cstdint>

#include "vexmill/cpu.h"

// _ftol: pops ST0, truncates it to a signed 64-bit integer in EDX:EAX (NaN
// and out of range give 0x8000000000000000); cdecl.
void x87_crt_ftol(VexmCpu* cpu);
// Brum2.exe's own statically linked _ftol2, replaced in place.
void crt_ftol2(VexmCpu* cpu);
int crt_ftol2_leaf(VexmCpu* cpu);
int crt_in_image_overrides_register();

// The _CI intrinsics: operands popped from ST0 (and ST1), the result
// pushed in extended precision; cdecl.
void x87_crt_cipow(VexmCpu* cpu);
void x87_crt_cifmod(VexmCpu* cpu);
void x87_crt_ciacos(VexmCpu* cpu);
void x87_crt_ciasin(VexmCpu* cpu);
// ceil and floor of the double argument, pushed; _finite of it in EAX.
void x87_crt_ceil(VexmCpu* cpu);
void x87_crt_floor(VexmCpu* cpu);
void x87_crt_finite(VexmCpu* cpu);
// Pops ST0; an empty stack stops the run.
long double x87_crt_pop(VexmCpu* cpu);
void x87_crt_atof(VexmCpu* cpu);

// The C runtime's self-test of its cdecl rows and the executable's
// operator delete[] route; check(name, got, want) records one comparison,
// and with skip set nothing runs, so every check fails.
using CrtSelftestCheck = void (*)(const char* name, std::uint32_t got, std::uint32_t want);
void crt_selftest_run(std::uint32_t scratch, int skip, CrtSelftestCheck check);
