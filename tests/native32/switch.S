// Switching between the 64-bit test process and 32-bit code under test.
//
// The stubs between ziz_native32_blob and ziz_native32_blob_end are copied
// into the runner's low arena; the 32-bit parts address the control page by
// absolute addresses, so every field listed in ziz_native32_relocs holds an
// offset into the control page that the runner turns into an address. The
// landing stub's 64-bit immediate receives the address of the host save area.
#include "switch_layout.h"

  .section .rodata.ziz_native32, "a"
  .globl ziz_native32_blob, ziz_native32_blob_end
  .globl ziz_native32_entry32, ziz_native32_exit32, ziz_native32_land64
  .globl ziz_native32_land64_imm, ziz_native32_relocs, ziz_native32_relocs_end

  .code32
ziz_native32_blob:
// Entered by a far return to selector 0x23 with nothing of value in any
// register: load the guest's x87/SSE state, EFLAGS and registers, then jump.
ziz_native32_entry32:
  fxrstor N32_FX_IN
.Lr0:
  movl $N32_LAUNCH, %esp
.Lr1:
  popfl
  popal
  popl %esp
  jmp *N32_ENTRY_EIP
.Lr2:

// Reached by a jump from the code under test. Only moves before PUSHFD, so
// the flags arrive untouched.
ziz_native32_exit32:
  movl %esp, N32_EXIT_ESP
.Lr3:
  movl $(N32_EXIT_EFLAGS + 4), %esp
.Lr4:
  pushfl
  pushal
  fxsave N32_FX_OUT
.Lr5:
  ljmp *N32_LAND64_FAR
.Lr6:

  .code64
// Back in 64-bit mode, still in the arena: restore the host stack, whose top
// holds the address of ziz_native32_resume.
ziz_native32_land64:
  movabsq $0, %rax
ziz_native32_land64_imm = . - 8
  movq N32_HOST_RSP(%rax), %rsp
  ret
ziz_native32_blob_end:

  .balign 4
ziz_native32_relocs:
  .long .Lr0 - 4 - ziz_native32_blob
  .long .Lr1 - 4 - ziz_native32_blob
  .long .Lr2 - 4 - ziz_native32_blob
  .long .Lr3 - 4 - ziz_native32_blob
  .long .Lr4 - 4 - ziz_native32_blob
  .long .Lr5 - 4 - ziz_native32_blob
  .long .Lr6 - 4 - ziz_native32_blob
ziz_native32_relocs_end:

  .text
  .code64
// void ziz_native32_switch(uint64_t entry32, void* host_save)
// Runs the guest from the entry stub at `entry32` (an arena address) and
// returns when the exit stub lands back, or when the fault handler resumes
// at ziz_native32_resume with RSP = saved RSP + 8.
  .globl ziz_native32_switch, ziz_native32_resume
  .type ziz_native32_switch, @function
ziz_native32_switch:
  pushq %rbp
  pushq %rbx
  pushq %r12
  pushq %r13
  pushq %r14
  pushq %r15
  pushq %rsi
  fxsave64 N32_HOST_FX(%rsi)
  movw %ds, N32_HOST_DS(%rsi)
  movw %es, N32_HOST_ES(%rsi)
  leaq ziz_native32_resume(%rip), %rax
  pushq %rax
  movq %rsp, N32_HOST_RSP(%rsi)
  // Compatibility mode addresses data through DS and ES, which a 64-bit
  // process leaves null; FS and GS stay as they are.
  movl $N32_USER_DS, %eax
  movl %eax, %ds
  movl %eax, %es
  pushq $N32_USER_CS
  pushq %rdi
  lretq
ziz_native32_resume:
  popq %rsi
  // The guest may have left DF, AC or TF set.
  pushq $0x202
  popfq
  movw N32_HOST_DS(%rsi), %ds
  movw N32_HOST_ES(%rsi), %es
  fxrstor64 N32_HOST_FX(%rsi)
  popq %r15
  popq %r14
  popq %r13
  popq %r12
  popq %rbx
  popq %rbp
  ret
  .size ziz_native32_switch, . - ziz_native32_switch

  .section .note.GNU-stack, "", @progbits
