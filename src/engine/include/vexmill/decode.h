// Instruction decoder: one guest x86-32 instruction into a VexmInsn.
#pragma once

#include <stddef.h>
#include <stdint.h>

extern "C" {

typedef enum VexmOpKind {
  VEXM_OP_UNSUPPORTED = 0,
  VEXM_OP_ALU, VEXM_OP_ALU_UNARY, VEXM_OP_MOV, VEXM_OP_MOVZX, VEXM_OP_MOVSX, VEXM_OP_LEA,
  VEXM_OP_PUSH, VEXM_OP_POP, VEXM_OP_XCHG, VEXM_OP_JMP, VEXM_OP_JCC, VEXM_OP_SETCC,
  VEXM_OP_CMOVCC, VEXM_OP_CALL, VEXM_OP_RET, VEXM_OP_CALL_FAR, VEXM_OP_JMP_FAR, VEXM_OP_RETF,
  VEXM_OP_LEAVE, VEXM_OP_NOP, VEXM_OP_CDQ, VEXM_OP_CWDE, VEXM_OP_MUL, VEXM_OP_IMUL,
  VEXM_OP_DIV, VEXM_OP_IDIV, VEXM_OP_PUSHFD, VEXM_OP_POPFD, VEXM_OP_X87, VEXM_OP_STRING,
  VEXM_OP_SIMD, VEXM_OP_CLD, VEXM_OP_STD, VEXM_OP_BCD, VEXM_OP_BIT, VEXM_OP_SHLD,
  VEXM_OP_SHRD, VEXM_OP_SAHF, VEXM_OP_LAHF, VEXM_OP_STC, VEXM_OP_CLC, VEXM_OP_CMC,
  VEXM_OP_SALC, VEXM_OP_XLAT, VEXM_OP_PUSHAD, VEXM_OP_POPAD, VEXM_OP_ENTER, VEXM_OP_LOOP,
  VEXM_OP_LOOPE, VEXM_OP_LOOPNE, VEXM_OP_JECXZ, VEXM_OP_INT3, VEXM_OP_INT1, VEXM_OP_INT,
  VEXM_OP_INTO, VEXM_OP_IRETD, VEXM_OP_BOUND, VEXM_OP_ARPL, VEXM_OP_SLDT, VEXM_OP_LFP,
  VEXM_OP_HLT, VEXM_OP_WBINVD, VEXM_OP_CLI, VEXM_OP_STI, VEXM_OP_PORT_IO, VEXM_OP_CPUID,
  VEXM_OP_RDTSC,
  VEXM_OP_COUNT  // 68
} VexmOpKind;

// x87 operations (VexmInsn::x87_op).
typedef enum VexmX87Op {
  VEXM_X87_FLD = 0, VEXM_X87_FILD, VEXM_X87_FST, VEXM_X87_FIST, VEXM_X87_FARITH,
  VEXM_X87_FCOM, VEXM_X87_FXCH, VEXM_X87_FCHS, VEXM_X87_FABS, VEXM_X87_FLDZ, VEXM_X87_FLD1,
  VEXM_X87_FLDPI, VEXM_X87_FNSTSW, VEXM_X87_FLDCW, VEXM_X87_FNSTCW, VEXM_X87_FFREE,
  VEXM_X87_FNINIT, VEXM_X87_FN, VEXM_X87_FWAIT, VEXM_X87_FNCLEX, VEXM_X87_FTST,
  VEXM_X87_FCOMI, VEXM_X87_FLDL2E, VEXM_X87_FLDL2T, VEXM_X87_FLDLN2, VEXM_X87_FLDLG2,
  VEXM_X87_FCMOV, VEXM_X87_FNSAVE, VEXM_X87_FRSTOR,
  VEXM_X87_OP_COUNT  // 29
} VexmX87Op;

// x87 functions (VexmInsn::x87_fn for VEXM_X87_FN).
typedef enum VexmX87Fn {
  VEXM_X87_FN_FSQRT = 0, VEXM_X87_FN_FSIN, VEXM_X87_FN_FCOS, VEXM_X87_FN_FSINCOS,
  VEXM_X87_FN_FPTAN, VEXM_X87_FN_FPATAN, VEXM_X87_FN_FYL2X, VEXM_X87_FN_FYL2XP1,
  VEXM_X87_FN_F2XM1, VEXM_X87_FN_FSCALE, VEXM_X87_FN_FRNDINT, VEXM_X87_FN_FXTRACT,
  VEXM_X87_FN_FPREM, VEXM_X87_FN_FPREM1, VEXM_X87_FN_FABS, VEXM_X87_FN_FCHS,
  VEXM_X87_FN_COUNT  // 16
} VexmX87Fn;

typedef enum VexmOperandKind {
  VEXM_OPERAND_NONE = 0,
  VEXM_OPERAND_GPR = 1,
  VEXM_OPERAND_MEM = 2,
  VEXM_OPERAND_IMM = 3,
  VEXM_OPERAND_ST = 4,
  VEXM_OPERAND_SEG = 5,
  VEXM_OPERAND_MMX = 6,
  VEXM_OPERAND_XMM = 7,
  VEXM_OPERAND_FAR = 8,
} VexmOperandKind;

// Segment numbers (VexmOperand::segment, ::reg of a segment register,
// VexmInsn::lfp_segment).
enum {
  VEXM_SEG_ES = 0, VEXM_SEG_CS = 1, VEXM_SEG_SS = 2, VEXM_SEG_DS = 3, VEXM_SEG_FS = 4,
  VEXM_SEG_GS = 5,
  VEXM_SEG_NONE = 0xFF,
};

enum { VEXM_REG_NONE = 0xFF };

typedef struct VexmOperand {
  uint8_t segment;     // memory: effective segment (DS when none is named)
  uint8_t kind;        // VexmOperandKind
  uint8_t width;       // bytes
  uint8_t reg;         // register number, ST index, segment; 0xFF for none
  int8_t base;         // memory base register, -1 for none
  int8_t index;        // memory index register, -1 for none
  uint8_t scale;       // 1, 2, 4 or 8
  int32_t disp;
  uint32_t imm;        // immediate, or a far pointer's offset
  uint16_t far_segment;
  uint8_t addr16;      // base/index are 16-bit registers
  uint8_t relative;    // imm is a displacement from the next instruction
} VexmOperand;

typedef struct VexmInsn {
  uint32_t length;          // 1-15
  const char* mnemonic;     // upper case; "UNKNOWN" when there is none
  uint32_t operand_count;   // visible operands
  uint8_t op;               // VexmOpKind
  uint8_t alu_op;
  uint8_t cond;
  uint8_t x87_op;
  uint8_t x87_arith;
  uint8_t x87_fn;
  uint8_t x87_pops;
  uint8_t x87_reverse;
  uint8_t string_op;
  uint8_t rep;              // 0 none, 1 REP/REPE, 2 REPNE
  uint8_t address_width;    // 16 or 32
  uint8_t string_width;
  uint8_t simd_op;
  uint8_t bcd_op;
  uint8_t bit_op;
  uint8_t lfp_segment;
  uint8_t three_dnow_op;
  uint8_t x87_integer;
  VexmOperand operands[3];
  // Prefixes whose effect the operands do not always show.
  uint8_t operand_size_prefix;   // 1 when 0x66 is present
  uint8_t address_size_prefix;   // 1 when 0x67 is present
  uint8_t segment_prefix;        // the overriding segment, VEXM_SEG_NONE without one
} VexmInsn;

// Decodes at most min(len, 15) bytes. Returns the length, or 0 (record
// untouched) when nothing decodes. op 0 means decodable but not runnable.
uint32_t vexm_decode(const void* bytes, size_t len, VexmInsn* out);
// "zydis MAJOR.MINOR.PATCH" of the linked library.
const char* vexm_decoder_id(void);
const char* vexm_insn_op_name(unsigned kind);

}  // extern "C"
