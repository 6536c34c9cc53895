// One call of a math routine for math_cases.c: math_shim(MathCall*) pushes
// the arguments, enters with the x87 condition codes clear and EAX, EDX 0,
// and keeps what the caller can see afterwards: EAX, ECX, EDX, the stack
// bytes the callee removed, the condition codes, and the argument words as
// the callee left them. Assembled for the stand-in Brum2.exe and, with
// gcc -m32, for the oracle.
#ifdef __ELF__
#define SYM(x) x
#else
#define SYM(x) _##x
#endif

// MathCall: fn 0, ecx 4, nargs 8, args 12..44; then eax 44, ecx 48, edx 52,
// entry ESP 56, ESP delta 60, status 64, argument words 68..100.
  .text
  .globl SYM(math_shim)
SYM(math_shim):
  pushl %ebp
  movl %esp, %ebp
  pushl %ebx
  pushl %esi
  pushl %edi
  movl 8(%ebp), %ebx
  // 1 > 0 clears C0 to C3.
  fldz
  fld1
  fcompp
  movl 8(%ebx), %ecx
1:
  testl %ecx, %ecx
  jz 2f
  pushl 8(%ebx,%ecx,4)
  decl %ecx
  jmp 1b
2:
  movl %esp, %esi
  leal -4(%esp), %eax
  movl %eax, 56(%ebx)
  movl 4(%ebx), %ecx
  xorl %eax, %eax
  xorl %edx, %edx
  call *(%ebx)
  movl %eax, 44(%ebx)
  movl %ecx, 48(%ebx)
  movl %edx, 52(%ebx)
  movl %esp, %eax
  subl %esi, %eax
  movl %eax, 60(%ebx)
  fnstsw %ax
  andl $0x4700, %eax
  movl %eax, 64(%ebx)
  .irp i, 0, 1, 2, 3, 4, 5, 6, 7
  movl 4*\i(%esi), %eax
  movl %eax, 68+4*\i(%ebx)
  .endr
  leal -12(%ebp), %esp
  popl %edi
  popl %esi
  popl %ebx
  popl %ebp
  ret

#ifdef __ELF__
  .section .note.GNU-stack,"",@progbits
#endif
