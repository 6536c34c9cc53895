// The stand-in libOZGfx.dll's vertex colour swizzle and the stand-in
// Brum2.exe's addVertex, written from the contracts the host's native
// bodies keep. Assembled into each stand-in (scene_gfx.c and scene_cases.c
// place an entry at the engine's address) and, with gcc -m32, into the
// oracle. ZIZ_WRONG_SWIZZLE leaves the lock count as it was and
// ZIZ_WRONG_BUILDER the colour address, for the verify tests.
#ifdef __ELF__
#define SYM(x) x
#else
#define SYM(x) _##x
#endif

  .text

// --- swizzle: thiscall, ECX = vertex array, (descriptor, flags); ret 8 -----

// For a colour descriptor (kind 2) of n vertices from the first, bytes 0
// and 2 of each vertex's colour exchange; then the lock count drops and,
// unless flags bit 0 is set, the flag byte takes 2 (flags bit 1) or 1.
// Every register but ESP as it came.
  .globl SYM(scene_swizzle)
SYM(scene_swizzle):
  pushl %eax
  pushl %ecx
  pushl %edx
  pushl %ebx
  pushl %esi
  pushl %edi
  pushl %ebp
  movl %ecx, %esi
  movl 32(%esp), %ebx
  cmpl $2, 4(%ebx)
  jne 2f
  movl 12(%ebx), %ecx
  testl %ecx, %ecx
  jz 2f
  movzbl 56(%esi), %ebp
  movl 8(%ebx), %eax
  imull %ebp, %eax
  movl 8(%esi), %edx
  addl 80(%edx), %eax
  movzbl 59(%esi), %edx
  addl %edx, %eax
1:
  // c ^ ((c ^ (c >> 16)) & 0xFF) * 0x10001
  movl (%eax), %edx
  movl %edx, %edi
  shrl $16, %edi
  xorl %edx, %edi
  andl $0xFF, %edi
  imull $0x10001, %edi, %edi
  xorl %edi, %edx
  movl %edx, (%eax)
  addl %ebp, %eax
  decl %ecx
  jnz 1b
2:
#ifndef ZIZ_WRONG_SWIZZLE
  decb 104(%esi)
#endif
  movl 36(%esp), %edx
  testb $1, %dl
  jnz 3f
  testb $2, %dl
  jz 4f
  orb $2, 96(%esi)
  jmp 3f
4:
  orb $1, 96(%esi)
3:
  popl %ebp
  popl %edi
  popl %esi
  popl %ebx
  popl %edx
  popl %ecx
  popl %eax
  ret $8

// --- addVertex: thiscall, ECX = builder, (position, texture coordinate,
// colour); ret 12 -------------------------------------------------------------

// Unless base index + count + 1 reaches the capacity (signed, wrapped):
// one more vertex, its position, texture coordinate (when the builder has
// them) and colour stored and each write address moved on by its stride.
// EAX = the texture-coordinate stride, the texture-coordinate flag, or
// the count when full; ECX and EDX as they came.
  .globl SYM(scene_add_vertex)
SYM(scene_add_vertex):
  pushl %ecx
  pushl %edx
  pushl %ebx
  pushl %esi
  pushl %edi
  movl %ecx, %esi
  movl 20(%esi), %eax
  addl 32(%esi), %eax
  incl %eax
  cmpl 12(%esi), %eax
  jge 3f
  incl 32(%esi)
  movl 40(%esi), %edi
  movl 24(%esp), %ebx
  .irp i, 0, 4, 8
  movl \i(%ebx), %eax
  movl %eax, \i(%edi)
  .endr
  cmpl $0, 36(%esi)
  jle 1f
  movl 48(%esi), %edi
  movl 28(%esp), %ebx
  .irp i, 0, 4
  movl \i(%ebx), %eax
  movl %eax, \i(%edi)
  .endr
1:
  movl 44(%esi), %edi
  movl 32(%esp), %eax
  movl %eax, (%edi)
  movl 72(%esi), %eax
  addl %eax, 40(%esi)
#ifndef ZIZ_WRONG_BUILDER
  movl 100(%esi), %eax
  addl %eax, 44(%esi)
#endif
  movl 36(%esi), %eax
  testl %eax, %eax
  jle 4f
  movl 128(%esi), %eax
  addl %eax, 48(%esi)
  jmp 4f
3:
  movl 32(%esi), %eax
4:
  popl %edi
  popl %esi
  popl %ebx
  popl %edx
  popl %ecx
  ret $12

#ifdef __ELF__
  .section .note.GNU-stack,"",@progbits
#endif
