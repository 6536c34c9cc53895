// The stand-in dorUZOduv.dll: an entry at each engine address the host
// overrides (a section at the page, .org to the entry, a jmp to its body in
// math_bodies.S), and at module offsets 0x29214 and 0x29218 the pointers to
// the invert's two result codes. The entries are its exports, which the
// math stand-in Brum2.exe calls.
#include "math_codes.h"

asm(".section .g019,\"xr\"\n.org 0x520\n.globl _ziz_matrix_multiply\n_ziz_matrix_multiply: jmp _oz_multiply\n"
    ".section .g01b,\"xr\"\n.org 0x540\n.globl _ziz_matrix_invert\n_ziz_matrix_invert: jmp _oz_invert\n"
    ".section .g022,\"xr\"\n.org 0xDF0\n.globl _ziz_skin_blend\n_ziz_skin_blend: jmp _oz_skin_blend\n"
    ".org 0xE80\n.globl _ziz_skin_rigid\n_ziz_skin_rigid: jmp _oz_skin_rigid\n"
    ".section .d029,\"dr\"\n.org 0x214\n.globl _oz_invert_codes\n_oz_invert_codes: .long _oz_success_code, "
    "_oz_failure_code\n"
    ".section .drectve\n.ascii \" -export:ziz_matrix_multiply -export:ziz_matrix_invert -export:ziz_skin_blend"
    " -export:ziz_skin_rigid -export:oz_invert_codes,data\"\n.text\n");

const unsigned oz_success_code = ZIZ_MATH_SUCCESS_CODE;
const unsigned oz_failure_code = ZIZ_MATH_FAILURE_CODE;
