// Guest setjmp/longjmp over translated code: one slot per guest jmp_buf
// with a copy of the guest CPU and the host jump buffer of the run loop
// that reached the guest's _setjmp3.
#pragma once

#include <csetjmp>
#include <cstdint>

#include "vexmill/cpu.h"

// 1 when addr is the native thunk of the C runtime's _setjmp3.
int x86_setjmp3_thunk(std::uint32_t addr);
// Records a resumable slot for the buffer of the pending _setjmp3 call;
// the caller performs its host setjmp on the answer at once.
std::jmp_buf* x86_setjmp_buf(VexmCpu* cpu);
// Finishes the guest's _setjmp3 call after the host setjmp returned rc.
void x86_setjmp_done(VexmCpu* cpu, int rc);
// Frees the slots whose buffers lay in freed heap memory; their number.
int x86_setjmp_reclaim();
int x86_setjmp_live();
void x86_setjmp_report();

namespace tarn::native {

// Two saved continuations, and a longjmp to the older one; 1 passed.
int engine_jump_selftest(std::uint32_t code, std::uint32_t stack_top);

}  // namespace tarn::native
