// The stand-in dorUZOduv.dll's matrix and skinning routines, written from
// the contracts the host's native bodies keep: x87 multiply and invert, and
// packed-SSE blended and rigid skinning. Assembled into the stand-in DLL
// (math_dll.c places an entry at each engine address) and, with gcc -m32,
// into the oracle that runs them on this machine's own FPU. One define
// breaks one routine for the verify tests: ZIZ_WRONG_MULTIPLY sums row 0
// as 3, 2, 1, 0; ZIZ_WRONG_INVERT leaves the condition codes as they came;
// ZIZ_WRONG_BLEND adds a bone's z term before its y term.
#ifdef __ELF__
#define SYM(x) x
#else
#define SYM(x) _##x
#endif

  .text

// --- multiply: thiscall, ECX = out, [ESP+4] = left, [ESP+8] = right ------

// out[4i+j] = sum over k0..k3 of a[4i+k] b[4k+j], added in extended
// precision in that order and rounded once by the store; two registers.
.macro ELEMENT out, i, j, k0, k1, k2, k3
  flds 4*(4*\i+\k0)(%eax)
  fmuls 4*(4*\k0+\j)(%edx)
  flds 4*(4*\i+\k1)(%eax)
  fmuls 4*(4*\k1+\j)(%edx)
  faddp
  flds 4*(4*\i+\k2)(%eax)
  fmuls 4*(4*\k2+\j)(%edx)
  faddp
  flds 4*(4*\i+\k3)(%eax)
  fmuls 4*(4*\k3+\j)(%edx)
  faddp
  fstps 4*(4*\i+\j)(\out)
.endm

.macro ROW out, i, k0, k1, k2, k3
  .irp j, 0, 1, 2, 3
  ELEMENT \out, \i, \j, \k0, \k1, \k2, \k3
  .endr
.endm

.macro PRODUCT out
#ifdef ZIZ_WRONG_MULTIPLY
  ROW \out, 0, 3, 2, 1, 0
#else
  ROW \out, 0, 3, 2, 0, 1
#endif
  ROW \out, 1, 3, 1, 2, 0
  ROW \out, 2, 2, 0, 1, 3
  ROW \out, 3, 3, 1, 2, 0
  // A store that rounds up leaves C1 set on a real FPU; an exact one clears
  // it, so the status word leaves as it came.
  fldz
  fstp %st(0)
.endm

  .globl SYM(oz_multiply)
SYM(oz_multiply):
  movl 4(%esp), %eax
  movl 8(%esp), %edx
  cmpl %eax, %ecx
  je 1f
  cmpl %edx, %ecx
  je 1f
  PRODUCT %ecx
  addl $48, %edx
  ret $8
  // The output is an input: the product goes to a temporary first.
1:
  subl $64, %esp
  PRODUCT %esp
  .irp i, 0, 2, 4, 6, 8, 10, 12, 14
  movl 4*\i(%esp), %edx
  movl 4*\i+4(%esp), %eax
  movl %edx, 4*\i(%ecx)
  movl %eax, 4*\i+4(%ecx)
  .endr
  addl $64, %esp
  ret $8

// --- invert: thiscall, ECX = out, [ESP+4] = result word, [ESP+8] = source -

// The frame: 18 minors, 16 rounded cofactors and the rounded determinant.
#define FRAME 144
#define MINOR(n) 4*(n)(%esp)
#define COFACTOR(k) 72+4*(k)(%esp)
#define DET 136(%esp)
#define EL(k) 4*(k)(%eax)
#define MA MINOR(0)
#define MB MINOR(1)
#define MC MINOR(2)
#define MD MINOR(3)
#define ME MINOR(4)
#define MF MINOR(5)
#define MG MINOR(6)
#define MH MINOR(7)
#define MI MINOR(8)
#define MJ MINOR(9)
#define MK MINOR(10)
#define ML MINOR(11)
#define MM MINOR(12)
#define MN MINOR(13)
#define MO MINOR(14)
#define MP MINOR(15)
#define MQ MINOR(16)
#define MR MINOR(17)

// at = f32(m[a] m[b] - m[c] m[d]).
.macro MINOR_OF at, a, b, c, d
  flds EL(\c)
  fmuls EL(\d)
  flds EL(\a)
  fmuls EL(\b)
  fsub %st(1), %st
  fstps \at
  fstp %st(0)
.endm

// cofactor k = (p1 p2 - q1 q2) + r1 r2, rounded into the frame; with
// `keep` the unrounded one stays on the stack.
.macro COF k, p1, p2, q1, q2, r1, r2, keep=0
  flds \q1
  fmuls \q2
  flds \p1
  fmuls \p2
  fsub %st(1), %st
  flds \r1
  fmuls \r2
  faddp
  fsts COFACTOR(\k)
  .if \keep
  fstp %st(1)
  .else
  fstp %st(0)
  fstp %st(0)
  .endif
.endm

// out[k] = f32(inverse x (+-c_k)), the inverse in ST0.
.macro INVERSE_AT k, negate
  flds COFACTOR(\k)
  .if \negate
  fchs
  .endif
  fmul %st(1), %st
  fstps 4*\k(%ecx)
.endm

  .globl SYM(oz_invert)
SYM(oz_invert):
  subl $FRAME, %esp
  movl FRAME+8(%esp), %eax
  MINOR_OF MA, 15, 10, 14, 11
  MINOR_OF MB, 9, 15, 11, 13
  MINOR_OF MC, 9, 14, 10, 13
  MINOR_OF MD, 15, 8, 11, 12
  MINOR_OF ME, 8, 14, 12, 10
  MINOR_OF MF, 13, 8, 9, 12
  MINOR_OF MG, 15, 6, 14, 7
  MINOR_OF MH, 15, 5, 7, 13
  MINOR_OF MI, 5, 14, 13, 6
  MINOR_OF MJ, 15, 4, 7, 12
  MINOR_OF MK, 4, 14, 6, 12
  MINOR_OF ML, 4, 13, 12, 5
  MINOR_OF MM, 11, 6, 10, 7
  MINOR_OF MN, 11, 5, 7, 9
  MINOR_OF MO, 5, 10, 6, 9
  MINOR_OF MP, 11, 4, 7, 8
  MINOR_OF MQ, 10, 4, 8, 6
  MINOR_OF MR, 4, 9, 5, 8
  COF 1, EL(1), MA, MB, EL(2), MC, EL(3)
  COF 2, EL(1), MG, MH, EL(2), MI, EL(3)
  COF 3, EL(1), MM, EL(2), MN, MO, EL(3)
  COF 5, MA, EL(0), MD, EL(2), ME, EL(3)
  COF 6, MG, EL(0), EL(2), MJ, MK, EL(3)
  COF 7, MM, EL(0), EL(2), MP, EL(3), MQ
  COF 9, MB, EL(0), MD, EL(1), EL(3), MF
  COF 10, MH, EL(0), MJ, EL(1), EL(3), ML
  COF 11, MN, EL(0), MP, EL(1), EL(3), MR
  COF 13, EL(0), MC, EL(1), ME, MF, EL(2)
  COF 14, EL(0), MI, EL(1), MK, ML, EL(2)
  COF 15, MO, EL(0), MQ, EL(1), MR, EL(2)
  // Cofactors 0, 4, 8 and 12 stay unrounded for the determinant,
  // det = (m2 cof8 + (m0 cof0 + (-m1) cof4)) - cof12 m3.
  COF 0, EL(5), MA, MB, EL(6), MC, EL(7), 1
  COF 4, EL(4), MA, EL(6), MD, ME, EL(7), 1
  COF 8, MB, EL(4), MD, EL(5), EL(7), MF, 1
  COF 12, EL(4), MC, EL(5), ME, MF, EL(6), 1
  fxch %st(3)
  fmuls EL(0)
  fxch %st(2)
  fmuls EL(1)
  fchs
  faddp %st, %st(2)
  fmuls EL(2)
  faddp
  fxch
  fmuls EL(3)
  fsubr %st(1), %st
  fstp %st(1)
  fsts DET
  movl DET, %edx
  andl $0x7fffffff, %edx
  cmpl $0x00800000, %edx
  jb 2f
  fld1
  fdiv %st(1), %st
  fstp %st(1)
  INVERSE_AT 0, 0
  INVERSE_AT 1, 1
  INVERSE_AT 2, 0
  INVERSE_AT 3, 1
  INVERSE_AT 4, 1
  INVERSE_AT 5, 0
  INVERSE_AT 6, 1
  INVERSE_AT 7, 0
  INVERSE_AT 8, 0
  INVERSE_AT 9, 1
  INVERSE_AT 10, 0
  INVERSE_AT 11, 1
  INVERSE_AT 12, 1
  INVERSE_AT 13, 0
  INVERSE_AT 14, 1
  INVERSE_AT 15, 0
  fstp %st(0)
  // Inverted: the success code; EDX what is left of the output cursor.
  leal FRAME-64(%esp), %edx
  subl %ecx, %edx
  movl SYM(oz_invert_codes), %ecx
  movl (%ecx), %ecx
  movl FRAME+4(%esp), %eax
  movl %ecx, (%eax)
  jmp 3f
  // Singular: the output is left alone, the failure code answers.
2:
  fstp %st(0)
  movl SYM(oz_invert_codes)+4, %ecx
  movl (%ecx), %edx
  movl FRAME+4(%esp), %eax
  movl %edx, (%eax)
3:
#ifndef ZIZ_WRONG_INVERT
  // The condition codes say how |d| compares with the smallest normal.
  flds DET
  fabs
  fcomps smallest_normal
#endif
  addl $FRAME, %esp
  ret $8

smallest_normal: .long 0x00800000

// --- skinning: cdecl -------------------------------------------------------

// xmm4 += the bone's row at \row(%edx) times the coordinate in lane \lane
// of the position in xmm0, the row first.
.macro TERM lane, row
  movaps %xmm0, %xmm1
  shufps $\lane, %xmm1, %xmm1
  movaps \row(%edx), %xmm5
  mulps %xmm1, %xmm5
  addps %xmm5, %xmm4
.endm

// xmm4 = the bone at (%edx) applied to the position in xmm0, lane c:
// ((M[c] x + M[4+c] y) + M[8+c] z) + M[12+c], every operand in that order.
.macro TRANSFORM
  movaps %xmm0, %xmm1
  shufps $0x00, %xmm1, %xmm1
  movaps (%edx), %xmm4
  mulps %xmm1, %xmm4
#ifdef ZIZ_WRONG_BLEND
  TERM 0xAA, 32
  TERM 0x55, 16
#else
  TERM 0x55, 16
  TERM 0xAA, 32
#endif
  addps 48(%edx), %xmm4
.endm

// Three lanes of \reg to (%edi).
.macro STORE3 reg
  movlps \reg, (%edi)
  movhlps \reg, \reg
  movss \reg, 8(%edi)
.endm

// (positions, count, weights, indices, bones per vertex, palette, output,
// stride): each vertex the weighted sum of its bones' transforms, added in
// bone order; the count argument counts down to 0 and the output argument
// moves past the last vertex.
  .globl SYM(oz_skin_blend)
SYM(oz_skin_blend):
  pushl %ebp
  pushl %ebx
  pushl %esi
  pushl %edi
  movl 20(%esp), %esi
  movl 28(%esp), %ebx
  movl 32(%esp), %eax
  movl 40(%esp), %ebp
  xorl %ecx, %ecx
  movl 44(%esp), %edx
  cmpl $0, 24(%esp)
  je 3f
1:
  movaps (%esi), %xmm0
  xorps %xmm7, %xmm7
  movl 36(%esp), %ecx
  testl %ecx, %ecx
  jz 2f
4:
  movzbl (%eax), %edx
  shll $6, %edx
  addl %ebp, %edx
  TRANSFORM
  movss (%ebx), %xmm2
  shufps $0x00, %xmm2, %xmm2
  mulps %xmm4, %xmm2
  addps %xmm2, %xmm7
  addl $4, %ebx
  incl %eax
  decl %ecx
  jnz 4b
2:
  movl 44(%esp), %edi
  STORE3 %xmm7
  movl %edi, %edx
  addl 48(%esp), %edx
  movl %edx, 44(%esp)
  addl $16, %esi
  decl 24(%esp)
  jnz 1b
3:
  popl %edi
  popl %esi
  popl %ebx
  popl %ebp
  ret

// (positions, count, unused, indices, index stride, palette, output,
// stride): each vertex transformed by the bone its index byte names; EDX
// keeps the last bone's offset into the palette.
  .globl SYM(oz_skin_rigid)
SYM(oz_skin_rigid):
  pushl %ebp
  pushl %ebx
  pushl %esi
  pushl %edi
  movl 20(%esp), %esi
  movl 32(%esp), %eax
  movl 36(%esp), %ecx
  movl 40(%esp), %ebp
  movl 44(%esp), %edi
  movl 48(%esp), %ebx
  xorl %edx, %edx
  cmpl $0, 24(%esp)
  je 2f
1:
  movzbl (%eax), %edx
  shll $6, %edx
  movaps (%esi), %xmm0
  addl %ebp, %edx
  TRANSFORM
  subl %ebp, %edx
  STORE3 %xmm4
  addl %ebx, %edi
  addl $16, %esi
  addl %ecx, %eax
  decl 24(%esp)
  jnz 1b
2:
  popl %edi
  popl %esi
  popl %ebx
  popl %ebp
  ret

#ifdef __ELF__
  .section .note.GNU-stack,"",@progbits
#endif
