// Operand rules: general, x87, MMX, XMM and segment registers, memory with a
// 16- or 32-bit base and index, far pointers and immediates.
#include "decode/operands.h"

namespace vexmill::decode {
namespace {

// A run of consecutive Zydis register ids that share a kind and width. The register number is its
// distance from `first`.
struct RegisterForm {
  ZydisRegister first;
  uint8_t kind;
  uint8_t width;
  uint8_t count;
};

// By register class; anything else (control, debug, 64-bit ...) is refused.
bool register_form(ZydisRegister reg, uint8_t* kind, uint8_t* width, uint8_t* number) {
  // The counts keep out ids past the first eight, such as XMM8. AH follows AL, CL, DL and BL, so
  // it becomes number 4 with width 1, as in the x86 encoding.
  static const RegisterForm kForms[] = {
      {ZYDIS_REGISTER_AL, VEXM_OPERAND_GPR, 1, 8},  {ZYDIS_REGISTER_AX, VEXM_OPERAND_GPR, 2, 8},
      {ZYDIS_REGISTER_EAX, VEXM_OPERAND_GPR, 4, 8}, {ZYDIS_REGISTER_ST0, VEXM_OPERAND_ST, 10, 8},
      {ZYDIS_REGISTER_MM0, VEXM_OPERAND_MMX, 8, 8}, {ZYDIS_REGISTER_XMM0, VEXM_OPERAND_XMM, 16, 8},
      {ZYDIS_REGISTER_ES, VEXM_OPERAND_SEG, 2, 6},
  };
  for (const RegisterForm& f : kForms) {
    if (reg >= f.first && reg < f.first + f.count) {
      *kind = f.kind;
      *width = f.width;
      *number = (uint8_t)(reg - f.first);
      return true;
    }
  }
  return false;
}

// 2 for a 16-bit, 4 for a 32-bit general register 0-7, 0 otherwise.
int address_register(ZydisRegister reg, int8_t* number) {
  // The number is written only on a match, so a caller's -1 survives a refusal.
  if (reg >= ZYDIS_REGISTER_AX && reg <= ZYDIS_REGISTER_DI) {
    *number = (int8_t)(reg - ZYDIS_REGISTER_AX);
    return 2;
  }
  if (reg >= ZYDIS_REGISTER_EAX && reg <= ZYDIS_REGISTER_EDI) {
    *number = (int8_t)(reg - ZYDIS_REGISTER_EAX);
    return 4;
  }
  return 0;
}

bool wide_memory_allowed(uint8_t op) {
  return op == VEXM_OP_CALL_FAR || op == VEXM_OP_JMP_FAR || op == VEXM_OP_X87 ||
         op == VEXM_OP_SIMD || op == VEXM_OP_BOUND || op == VEXM_OP_LFP;
}

bool memory_width_ok(uint32_t width, uint8_t op) {
  switch (width) {
    case 1: case 2: case 4: return true;
    // Sizes above four bytes depend on the op: an 8-byte operand passes for VEXM_OP_X87 but not
    // for VEXM_OP_MOV.
    case 6: case 8: case 10: case 16: case 28: case 108: return wide_memory_allowed(op);
    default: return false;
  }
}

bool translate_memory(const ZydisDecodedOperand& z, uint8_t op, VexmOperand* out) {
  const uint32_t width = z.size / 8u;
  // Zydis gives the size in bits. The remainder test refuses sizes that the division would round
  // down.
  if (z.size % 8 != 0 || !memory_width_ok(width, op)) return false;
  out->kind = VEXM_OPERAND_MEM;
  out->width = (uint8_t)width;
  const ZydisRegister seg = z.mem.segment;
  if (seg == ZYDIS_REGISTER_NONE) {
    out->segment = VEXM_SEG_DS;
  } else if (seg >= ZYDIS_REGISTER_ES && seg <= ZYDIS_REGISTER_GS) {
    // Works because the VEXM_SEG_ values are taken to run in the same order as the Zydis ids,
    // starting at ES.
    out->segment = (uint8_t)(seg - ZYDIS_REGISTER_ES);
  } else {
    return false;
  }
  // Zero means the part is absent, which lets a lone displacement through the checks below.
  int base_size = 0, index_size = 0;
  if (z.mem.base != ZYDIS_REGISTER_NONE &&
      (base_size = address_register(z.mem.base, &out->base)) == 0)
    return false;
  if (z.mem.index != ZYDIS_REGISTER_NONE &&
      (index_size = address_register(z.mem.index, &out->index)) == 0)
    return false;
  // A 16-bit base with a 32-bit index is refused, so either size alone can decide addr16.
  if (base_size && index_size && base_size != index_size) return false;
  out->addr16 = (base_size == 2 || index_size == 2) ? 1 : 0;
  // Without an index Zydis reports scale 0; the record uses 1 instead.
  out->scale = z.mem.scale ? z.mem.scale : 1;
  if (z.mem.disp.has_displacement) out->disp = (int32_t)z.mem.disp.value;
  return true;
}

}  // namespace

// Resets the operand before filling it, so -1 marks an absent base or index. On false it may be
// partly filled, and vexm_decode then marks the whole instruction unsupported.
bool translate_operand(const ZydisDecodedOperand& z, uint8_t op, VexmOperand* out) {
  *out = VexmOperand{};
  out->reg = VEXM_REG_NONE;
  out->base = -1;
  out->index = -1;
  out->scale = 1;
  switch (z.type) {
    case ZYDIS_OPERAND_TYPE_REGISTER:
      return register_form(z.reg.value, &out->kind, &out->width, &out->reg);
    case ZYDIS_OPERAND_TYPE_MEMORY: return translate_memory(z, op, out);
    case ZYDIS_OPERAND_TYPE_POINTER:
      out->kind = VEXM_OPERAND_FAR;
      // A 4-byte offset plus a 2-byte segment. Far branches with the 0x66 prefix are turned away
      // later by prefixes_supported.
      out->width = 6;
      out->imm = z.ptr.offset;
      out->far_segment = z.ptr.segment;
      return true;
    case ZYDIS_OPERAND_TYPE_IMMEDIATE: {
      out->kind = VEXM_OPERAND_IMM;
      const uint32_t bytes = z.size / 8u;
      // Sizes of one to four bytes are kept, and other sizes are recorded as 4.
      out->width = (uint8_t)(bytes >= 1 && bytes <= 4 ? bytes : 4);
      // Keeps the low 32 bits, so a sign-extended -1 becomes 0xFFFFFFFF. A relative branch keeps
      // its displacement here and is only flagged, not turned into a target address.
      out->imm = (uint32_t)z.imm.value.u;
      out->relative = z.imm.is_relative ? 1 : 0;
      return true;
    }
    default: return false;
  }
}

}  // namespace vexmill::decode
