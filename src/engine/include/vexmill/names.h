// Name tables of the SIMD, 3DNow! and x87 vocabularies.
#pragma once

extern "C" {

enum {
  VEXM_SIMD_3DNOW = 99,          // VexmInsn::simd_op of a 3DNow! operation
  VEXM_SIMD_IMPLEMENTED_END = 105,
  VEXM_SIMD_OP_END = 109,
  VEXM_3DNOW_OP_COUNT = 24,
  VEXM_3DNOW_IMPLEMENTED_END = 19,
};

// 1 and the id when the upper-case mnemonic is in the SIMD table.
int vexm_simd_parse(const char* mnemonic, int* id);
const char* vexm_simd_op_name(int id);
int vexm_simd_is_implemented(int id);
const char* vexm_simd_status_name(int status);

// Case-insensitive; also knows the decoder library's spellings.
int vexm_3dnow_parse(const char* mnemonic, int* id);
const char* vexm_3dnow_name(int id);
int vexm_3dnow_implemented(int id);

const char* vexm_x87_fn_name(unsigned fn);
const char* vexm_x87_insn_name(unsigned op);
const char* vexm_x87_op_name(unsigned op);

}  // extern "C"
