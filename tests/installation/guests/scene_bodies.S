// The stand-in devAZEz.dll's box test and attribute-stack resets, written
// from the contracts the host's native bodies keep. Assembled into the
// stand-in DLL (scene_dll.c places an entry at each engine address and the
// globals at theirs) and, with gcc -m32, into the oracle that runs them on
// this machine's own FPU. ZIZ_WRONG_CORNERS groups corner 3 as corner 2,
// for the verify tests.
//
// Every body leaves the registers its caller sees as they came, but for
// EAX where it answers in it; none leaves a condition code behind except
// the guard band's compare of g with h.

// A store that rounds up leaves C1 set on a real FPU; an exact one clears
// it, so that the status word leaves as it came.
.macro EXACT_STORE
  fldz
  fstp %st(0)
.endm
#ifdef __ELF__
#define SYM(x) x
#else
#define SYM(x) _##x
#endif

// The reset calls the light handles' clear at its engine address (an entry
// scene_dll.c places), as the game does; the oracle calls the body.
#ifdef __ELF__
#define CLEAR_LIGHTS SYM(scene_clear_lights)
#else
#define CLEAR_LIGHTS SYM(ziz_clear_lights)
#endif

  .text

// --- corners: cdecl (out, minimum, extent, matrix); at most 5 registers ----

// Rounds ST0 to single through the frame's word.
.macro ROUND
  fstps (%esp)
  flds (%esp)
.endm

// Clip coordinate c of the eight corners: base, then the edge terms
// d = m[8+c] ext.z, b = m[4+c] ext.y, a = m[c] ext.x, rounded to single as
// the flags say; each corner a sum in extended precision stored once.
// EBX = matrix, ESI = minimum, EDI = extent, EDX = out, F the corner factor.
.macro COORD c, round_base, round_a, round_bd
  flds 4*(8+\c)(%ebx)
  fmuls 8(%esi)
  flds 4*\c(%ebx)
  fmuls (%esi)
  faddp
  flds 4*(4+\c)(%ebx)
  fmuls 4(%esi)
  faddp
  fadds 4*(12+\c)(%ebx)
  .if \round_base
  ROUND
  .endif
  flds 4*(8+\c)(%ebx)
  fmuls 8(%edi)
  .if \round_bd
  ROUND
  .endif
  flds 4*(4+\c)(%ebx)
  fmuls 4(%edi)
  .if \round_bd
  ROUND
  .endif
  flds 4*\c(%ebx)
  fmuls (%edi)
  .if \round_a
  ROUND
  .endif
  // ST0 a, ST1 b, ST2 d, ST3 base; after a push each is one further down.
  fld %st(3)
  fstps 4*\c(%edx)
  // 1: ((a + b) f + base) + d
  fld %st(0)
  fadd %st(2), %st
  fmuls SYM(scene_corner_factor)
  fadd %st(4), %st
  fadd %st(3), %st
  fstps 16+4*\c(%edx)
  // 2: ((a + d) f + base) + b
  fld %st(0)
  fadd %st(3), %st
  fmuls SYM(scene_corner_factor)
  fadd %st(4), %st
  fadd %st(2), %st
  fstps 32+4*\c(%edx)
  // 3: ((a f + base) + d) + b
  fld %st(0)
#ifdef ZIZ_WRONG_CORNERS
  fadd %st(3), %st
  fmuls SYM(scene_corner_factor)
  fadd %st(4), %st
#else
  fmuls SYM(scene_corner_factor)
  fadd %st(4), %st
  fadd %st(3), %st
#endif
  fadd %st(2), %st
  fstps 48+4*\c(%edx)
  // 4: ((b + d) f + base) + a
  fld %st(1)
  fadd %st(3), %st
  fmuls SYM(scene_corner_factor)
  fadd %st(4), %st
  fadd %st(1), %st
  fstps 64+4*\c(%edx)
  // 5: ((b f + base) + d) + a
  fld %st(1)
  fmuls SYM(scene_corner_factor)
  fadd %st(4), %st
  fadd %st(3), %st
  fadd %st(1), %st
  fstps 80+4*\c(%edx)
  // 6: ((d f + base) + b) + a
  fld %st(2)
  fmuls SYM(scene_corner_factor)
  fadd %st(4), %st
  fadd %st(2), %st
  fadd %st(1), %st
  fstps 96+4*\c(%edx)
  // 7: ((base + d) + b) + a
  fld %st(3)
  fadd %st(3), %st
  fadd %st(2), %st
  fadd %st(1), %st
  fstps 112+4*\c(%edx)
  fstp %st(0)
  fstp %st(0)
  fstp %st(0)
  fstp %st(0)
.endm

  .globl SYM(scene_box_corners)
SYM(scene_box_corners):
  pushl %eax
  pushl %ebx
  pushl %ecx
  pushl %edx
  pushl %esi
  pushl %edi
  subl $4, %esp
  movl 32(%esp), %edx
  movl 36(%esp), %esi
  movl 40(%esp), %edi
  movl 44(%esp), %ebx
  // x keeps everything extended, y rounds base, b and d, z and w all.
  COORD 0, 0, 0, 0
  COORD 1, 1, 0, 1
  COORD 2, 1, 1, 1
  COORD 3, 1, 1, 1
  EXACT_STORE
  addl $4, %esp
  popl %edi
  popl %esi
  popl %edx
  popl %ecx
  popl %ebx
  popl %eax
  ret

// --- classify: cdecl (corners) -> EAX 1, 2, 5 or 3; at most 2 registers ----

#define COORD_OF(k, j) 4*(4*(k)+(j))(%esi)

// ESI = corners. EBP = the outcode of corner k: for each axis the sign
// bits of f32(-w - v) (inside the lower plane) and f32(v - w) (inside the
// upper one). Subtracting leaves the condition codes alone.
.macro OUTCODE k
  xorl %ebp, %ebp
  .irp j, 0, 1, 2
  flds COORD_OF(\k, 3)
  fchs
  fsubs COORD_OF(\k, \j)
  fstps (%esp)
  movl (%esp), %eax
  shrl $31, %eax
  shll $(2*\j), %eax
  orl %eax, %ebp
  flds COORD_OF(\k, \j)
  fsubs COORD_OF(\k, 3)
  fstps (%esp)
  movl (%esp), %eax
  shrl $31, %eax
  shll $(2*\j+1), %eax
  orl %eax, %ebp
  .endr
.endm

// ST0 = a coordinate times g: EDI counts a failure unless -w < it < w.
// Pops it.
.macro BAND_TEST k
  flds COORD_OF(\k, 3)
  fchs
  fcomp %st(1)
  fnstsw %ax
  andb $0x45, %ah
  cmpb $0x01, %ah
  je 1f
  incl %edi
1:
  flds COORD_OF(\k, 3)
  fcompp
  fnstsw %ax
  testb $0x45, %ah
  jz 1f
  incl %edi
1:
.endm

// Corner k inside the frustum widened by 1/g: x g and y g exact, z g
// rounded to single.
.macro BAND k
  flds SYM(scene_guard_band)
  fmuls COORD_OF(\k, 0)
  BAND_TEST \k
  flds SYM(scene_guard_band)
  fmuls COORD_OF(\k, 1)
  BAND_TEST \k
  flds SYM(scene_guard_band)
  fmuls COORD_OF(\k, 2)
  fstps (%esp)
  flds (%esp)
  BAND_TEST \k
.endm

  .globl SYM(scene_box_classify)
SYM(scene_box_classify):
  pushl %ecx
  pushl %edx
  pushl %ebx
  pushl %esi
  pushl %edi
  pushl %ebp
  subl $4, %esp
  movl 32(%esp), %esi
  // Every w negative: behind the eye.
  movl $-1, %eax
  .irp k, 0, 1, 2, 3, 4, 5, 6, 7
  andl COORD_OF(\k, 3), %eax
  .endr
  testl %eax, %eax
  js 8f
  // EBX = the OR of the outcodes, EDI their AND.
  xorl %ebx, %ebx
  movl $63, %edi
  .irp k, 0, 1, 2, 3, 4, 5, 6, 7
  OUTCODE \k
  orl %ebp, %ebx
  andl %ebp, %edi
  .endr
  cmpl $63, %ebx
  jne 8f
  cmpl $63, %edi
  je 7f
  // Straddling: the guard band, EDI counting the failed tests.
  xorl %edi, %edi
  .irp k, 0, 1, 2, 3, 4, 5, 6, 7
  BAND \k
  .endr
  // g against h: C0 when g < h, C3 when equal, none when greater or
  // unordered, which a NaN h gets from a compare of 1 with 0.
  movl SYM(scene_guard_partner), %eax
  andl $0x7FFFFFFF, %eax
  cmpl $0x7F800000, %eax
  ja 1f
  flds SYM(scene_guard_band)
  fcomps SYM(scene_guard_partner)
  jmp 2f
1:
  fldz
  fld1
  fcompp
2:
  fnstsw %ax
  testb $0x40, %ah
  jnz 6f
  testl %edi, %edi
  jnz 6f
  movl $5, %eax
  jmp 9f
6:
  movl $3, %eax
  jmp 9f
7:
  movl $1, %eax
  jmp 9f
8:
  movl $2, %eax
9:
  EXACT_STORE
  addl $4, %esp
  popl %ebp
  popl %edi
  popl %esi
  popl %ebx
  popl %edx
  popl %ecx
  ret

// --- the box test: cdecl (box-test object, box) -> EAX as classify -------

// EAX = a matrix attribute type's meta-object, EBX = the attribute state:
// EAX = that type's current matrix (its stack's current element + 12).
// ECX and EDX are used.
attribute_matrix:
  movl 8(%eax), %eax
  movl 68(%ebx,%eax,4), %eax
  movl 16(%ebx), %ecx
  movl 16(%ecx), %ecx
  movl (%ecx,%eax,4), %ecx
  movl 24(%ecx), %eax
  testl %eax, %eax
  js 1f
  movl 16(%ecx), %edx
  movl (%edx,%eax,4), %eax
  jmp 3f
1:
  movl 8(%ecx), %eax
  testl %eax, %eax
  jz 2f
  movl 16(%ecx), %edx
  movl -4(%edx,%eax,4), %eax
  jmp 3f
2:
  movl 20(%ecx), %eax
3:
  addl $12, %eax
  ret

// Element (i, j) of EBP x EAX into the clip matrix at ESI + 0x1DC.
.macro CLIP_ELEMENT i, j
  flds 4*(4*\i)(%ebp)
  fmuls 4*\j(%eax)
  .irp k, 1, 2, 3
  flds 4*(4*\i+\k)(%ebp)
  fmuls 4*(4*\k+\j)(%eax)
  faddp
  .endr
  fstps 0x1DC+4*(4*\i+\j)(%esi)
.endm

// The frame: 32 corner singles, then the extent.
#define BOX_FRAME 144
#define BOX_EXTENT 128

  .globl SYM(scene_box_test)
SYM(scene_box_test):
  pushl %ecx
  pushl %edx
  pushl %ebx
  pushl %esi
  pushl %edi
  pushl %ebp
  subl $BOX_FRAME, %esp
  movl BOX_FRAME+28(%esp), %esi
  movl BOX_FRAME+32(%esp), %edi
  leal 0x34(%esi), %ebx
  movl SYM(scene_meta_a), %eax
  call attribute_matrix
  movl %eax, %ebp
  movl SYM(scene_meta_b), %eax
  call attribute_matrix
  cmpl 0x21C(%esi), %ebp
  jne 1f
  cmpl 0x220(%esi), %eax
  je 2f
  // The current matrices changed: the clip matrix is their product again.
1:
  movl %ebp, 0x21C(%esi)
  movl %eax, 0x220(%esi)
  .irp i, 0, 1, 2, 3
  .irp j, 0, 1, 2, 3
  CLIP_ELEMENT \i, \j
  .endr
  .endr
2:
  .irp i, 0, 1, 2
  flds 20+4*\i(%edi)
  fsubs 8+4*\i(%edi)
  fstps BOX_EXTENT+4*\i(%esp)
  .endr
  leal 0x1DC(%esi), %eax
  pushl %eax
  leal BOX_EXTENT+4(%esp), %eax
  pushl %eax
  leal 8(%edi), %eax
  pushl %eax
  leal 12(%esp), %eax
  pushl %eax
  call SYM(scene_box_corners)
  addl $16, %esp
  movl %esp, %eax
  pushl %eax
  call SYM(scene_box_classify)
  addl $4, %esp
  addl $BOX_FRAME, %esp
  popl %ebp
  popl %edi
  popl %esi
  popl %ebx
  popl %edx
  popl %ecx
  ret

// --- attribute stacks: thiscall, no arguments --------------------------------

// ECX = a stack: no elements, no current index, the default current.
  .globl SYM(scene_reset_stack)
SYM(scene_reset_stack):
  pushl %eax
  movl $0, 8(%ecx)
  movl $-1, 24(%ecx)
  movl 20(%ecx), %eax
  movl %eax, 36(%ecx)
  movb $0, 32(%ecx)
  movb $0, 40(%ecx)
  movl $0, 48(%ecx)
  popl %eax
  ret

// ECX = the attribute state: every stack reset, the cached objects'
// words cleared around the light handles' clear.
  .globl SYM(scene_reset_state)
SYM(scene_reset_state):
  pushl %eax
  pushl %ecx
  pushl %edx
  pushl %ebx
  pushl %esi
  pushl %edi
  movl %ecx, %esi
  movl 12(%esi), %ebx
  movl 16(%esi), %edi
  movl 16(%edi), %edi
1:
  testl %ebx, %ebx
  jle 2f
  movl (%edi), %ecx
  call SYM(scene_reset_stack)
  addl $4, %edi
  decl %ebx
  jmp 1b
2:
  .irp at, 24, 28
  movl \at(%esi), %eax
  testl %eax, %eax
  jz 3f
  movl $0, 8(%eax)
3:
  .endr
  movl %esi, %ecx
  call CLEAR_LIGHTS
  movl 44(%esi), %eax
  testl %eax, %eax
  jz 4f
  movl $0, 8(%eax)
4:
  movl 64(%esi), %eax
  testl %eax, %eax
  jz 5f
  movl $0, 20(%eax)
5:
  popl %edi
  popl %esi
  popl %ebx
  popl %edx
  popl %ecx
  popl %eax
  ret

// ECX = the attribute state: counts its calls and keeps ECX; bumps the
// word at +8 of the object at +36 and clears that of the object at +40.
  .globl SYM(scene_clear_lights)
SYM(scene_clear_lights):
  incl SYM(scene_light_calls)
  movl %ecx, SYM(scene_light_ecx)
  movl 36(%ecx), %eax
  testl %eax, %eax
  jz 1f
  incl 8(%eax)
1:
  movl 40(%ecx), %eax
  testl %eax, %eax
  jz 2f
  movl $0, 8(%eax)
2:
  ret

#ifdef __ELF__
  .section .note.GNU-stack,"",@progbits
#endif
