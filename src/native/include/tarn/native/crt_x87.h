// C-runtime routines that pass floating values on the guest's x87 stack.
#pragma once

#include "vexmill/cpu.h"

// _ftol: pops ST0, truncates it to a signed 64-bit integer in EDX:EAX (NaN
// and out of range give 0x8000000000000000); cdecl.
void x87_crt_ftol(VexmCpu* cpu);
// Brum2.exe's own statically linked _ftol2, replaced in place.
void crt_ftol2(VexmCpu* cpu);
int crt_ftol2_leaf(VexmCpu* cpu);
int crt_in_image_overrides_register();
