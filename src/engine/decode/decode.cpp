// vexm_decode: Zydis in 32-bit legacy mode, mapped onto VexmInsn.
#include <Zydis/Zydis.h>

#include <algorithm>
#include <cstdio>

#include "core/internal.h"
#include "decode/mnemonics.h"
#include "decode/operands.h"
#include "vexmill/decode.h"

namespace {

using vexmill::decode::Rule;

// The x86 limit on instruction length. vexm_decode never offers Zydis more than this, however long
// the buffer is.
constexpr size_t kMaxInsnLength = 15;

// Indexed by op value, so the order must follow the VEXM_OP_ constants. The assertion below
// catches a missing or extra name, but not two swapped ones.
const char* const kOpNames[] = {
    "unsupported", "alu", "alu-unary", "mov", "movzx", "movsx", "lea", "push", "pop", "xchg",
    "jmp", "jcc", "setcc", "cmovcc", "call", "ret", "call-far", "jmp-far", "retf", "leave",
    "nop", "cdq", "cwde", "mul", "imul", "div", "idiv", "pushfd", "popfd", "x87", "string",
    "simd", "cld", "std", "bcd", "bit", "shld", "shrd", "sahf", "lahf", "stc", "clc", "cmc",
    "salc", "xlat", "pushad", "popad", "enter", "loop", "loope", "loopne", "jecxz", "int3",
    "int1", "int", "into", "iretd", "bound", "arpl", "sldt", "lfp", "hlt", "wbinvd", "cli",
    "sti", "port-io", "cpuid", "rdtsc"};
static_assert(sizeof kOpNames / sizeof kOpNames[0] == VEXM_OP_COUNT);

// Sets up Zydis and the mnemonic tables on first use. The ready flag is raised after both steps,
// so a non-null result also means that rule_for and upper_mnemonic have filled tables.
const ZydisDecoder* decoder() {
  static ZydisDecoder instance;
  static bool ready = false;
  if (!ready) {
    if (!ZYAN_SUCCESS(ZydisDecoderInit(&instance, ZYDIS_MACHINE_MODE_LEGACY_32,
                                       ZYDIS_STACK_WIDTH_32)))
      return nullptr;  // tried again on the next call
    vexmill::decode::prepare_mnemonics();
    ready = true;
  }
  return &instance;
}

uint8_t segment_prefix(ZyanU64 attributes) {
  static const struct {
    ZyanU64 bit;
    uint8_t segment;
  } kPrefixes[] = {
      {ZYDIS_ATTRIB_HAS_SEGMENT_ES, VEXM_SEG_ES}, {ZYDIS_ATTRIB_HAS_SEGMENT_CS, VEXM_SEG_CS},
      {ZYDIS_ATTRIB_HAS_SEGMENT_SS, VEXM_SEG_SS}, {ZYDIS_ATTRIB_HAS_SEGMENT_DS, VEXM_SEG_DS},
      {ZYDIS_ATTRIB_HAS_SEGMENT_FS, VEXM_SEG_FS}, {ZYDIS_ATTRIB_HAS_SEGMENT_GS, VEXM_SEG_GS},
  };
  // The first matching table entry wins.
  for (const auto& p : kPrefixes)
    if (attributes & p.bit) return p.segment;
  return VEXM_SEG_NONE;
}

// Fills the op and its sub-fields from the mnemonic's rule.
void apply_rule(const Rule& rule, const ZydisDecodedInstruction& in, VexmInsn* out) {
  out->op = rule.op;
  // Rule keeps one generic `sub` value, and the op decides which field of the record receives it.
  // Ops that fall to the default need nothing beyond the op itself.
  switch (rule.op) {
    case VEXM_OP_ALU:
    case VEXM_OP_ALU_UNARY: out->alu_op = rule.sub; break;
    case VEXM_OP_JCC:
    case VEXM_OP_SETCC:
    case VEXM_OP_CMOVCC: out->cond = rule.sub; break;
    case VEXM_OP_X87:
      out->x87_op = rule.sub;
      out->x87_arith = rule.x87_arith;
      out->x87_pops = rule.x87_pops;
      out->x87_reverse = rule.x87_reverse;
      out->x87_integer = rule.x87_integer;
      // `sub2` is a function index for VEXM_X87_FN and a condition for VEXM_X87_FCMOV, so it is
      // copied only where its meaning is known.
      if (rule.sub == VEXM_X87_FN) out->x87_fn = rule.sub2;
      if (rule.sub == VEXM_X87_FCMOV) out->cond = rule.sub2;
      break;
    case VEXM_OP_STRING:
      out->string_op = rule.sub;
      out->string_width = rule.sub2;
      // REP and REPE share the value 1, REPNE gives 2, and rep stays 0 without a prefix.
      if (in.attributes & (ZYDIS_ATTRIB_HAS_REP | ZYDIS_ATTRIB_HAS_REPE)) out->rep = 1;
      else if (in.attributes & ZYDIS_ATTRIB_HAS_REPNE) out->rep = 2;
      // MOVSD and CMPSD with operands are the SSE2 scalar-double forms.
      if (in.operand_count_visible != 0) out->op = VEXM_OP_UNSUPPORTED;
      break;
    case VEXM_OP_BCD: out->bcd_op = rule.sub; break;
    case VEXM_OP_BIT: out->bit_op = rule.sub; break;
    case VEXM_OP_LFP: out->lfp_segment = rule.sub; break;
    case VEXM_OP_SIMD:
      out->simd_op = rule.simd_op;
      out->three_dnow_op = rule.three_dnow_op;
      break;
    case VEXM_OP_JMP:
    case VEXM_OP_CALL:
    case VEXM_OP_RET:
      // The rule table has one entry for near and far forms alike, so the branch type has to
      // separate them. A far RET, for example, turns from VEXM_OP_RET into VEXM_OP_RETF.
      if (in.meta.branch_type == ZYDIS_BRANCH_TYPE_FAR)
        out->op = rule.op == VEXM_OP_JMP ? VEXM_OP_JMP_FAR
                  : rule.op == VEXM_OP_CALL ? VEXM_OP_CALL_FAR
                                            : VEXM_OP_RETF;
      break;
    default: break;
  }
}

// Instructions whose 0x66 form changes what they push, pop or where they
// branch, none of which the engine models.
bool operand_size_changes_meaning(uint8_t op) {
  switch (op) {
    case VEXM_OP_JMP: case VEXM_OP_JCC: case VEXM_OP_CALL: case VEXM_OP_RET:
    case VEXM_OP_CALL_FAR: case VEXM_OP_JMP_FAR: case VEXM_OP_RETF: case VEXM_OP_LOOP:
    case VEXM_OP_LOOPE: case VEXM_OP_LOOPNE: case VEXM_OP_JECXZ: case VEXM_OP_ENTER:
    case VEXM_OP_LEAVE:
      return true;
    default: return false;
  }
}

// The prefixes whose effect the record cannot carry make the instruction
// unsupported rather than run with the 32-bit meaning.
bool prefixes_supported(const VexmInsn& insn) {
  // These ops reach memory that is not in the visible operand list, so an override has no operand
  // to appear in. LODSB with an FS prefix is refused here, while a MOV from FS memory passes
  // because its operand carries the segment.
  const bool hidden_memory = insn.op == VEXM_OP_STRING || insn.op == VEXM_OP_XLAT;
  if (hidden_memory && (insn.address_size_prefix || insn.segment_prefix != VEXM_SEG_NONE))
    return false;
  // From here on only the 0x66 prefix matters. For ops not singled out below, the operand widths
  // already show the 16-bit form.
  if (!insn.operand_size_prefix) return true;
  if (operand_size_changes_meaning(insn.op)) return false;
  if (insn.op == VEXM_OP_PUSH || insn.op == VEXM_OP_POP) {
    // A 16-bit push of an immediate or a segment register shows its width nowhere.
    for (uint32_t i = 0; i < insn.operand_count; ++i) {
      // PUSH AX passes because its register operand has width 2.
      const uint8_t kind = insn.operands[i].kind;
      if (kind == VEXM_OPERAND_IMM || kind == VEXM_OPERAND_SEG) return false;
    }
  }
  return true;
}

}  // namespace

extern "C" {

// Returns the instruction length, or 0 when nothing could be decoded, in which case `out` is left
// untouched. An instruction that decodes but cannot be run still returns its real length, with op
// set to VEXM_OP_UNSUPPORTED, so a caller can tell the two cases apart and step over it.
uint32_t vexm_decode(const void* bytes, size_t len, VexmInsn* out) {
  if (!bytes || !out || len == 0) return 0;
  const ZydisDecoder* zydis = decoder();
  if (!zydis) return 0;
  ZydisDecoderContext context;
  ZydisDecodedInstruction in;
  if (!ZYAN_SUCCESS(ZydisDecoderDecodeInstruction(zydis, &context, bytes,
                                                  std::min(len, kMaxInsnLength), &in)) ||
      in.length == 0)
    return 0;
  ZydisDecodedOperand zops[ZYDIS_MAX_OPERAND_COUNT];
  // Hidden operands are not decoded. Entries of zops from index `visible` on stay uninitialised
  // and must not be read.
  const ZyanU8 visible = in.operand_count_visible;
  if (visible > 0 &&
      !ZYAN_SUCCESS(ZydisDecoderDecodeOperands(zydis, &context, &in, zops, visible)))
    return 0;

  *out = VexmInsn{};
  out->length = in.length;
  out->address_width = (uint8_t)in.address_width;
  out->operand_count = visible;
  // The text belongs to the static mnemonic table, so nobody frees it.
  out->mnemonic = vexmill::decode::upper_mnemonic(in.mnemonic);
  out->operand_size_prefix = (in.attributes & ZYDIS_ATTRIB_HAS_OPERANDSIZE) ? 1 : 0;
  out->address_size_prefix = (in.attributes & ZYDIS_ATTRIB_HAS_ADDRESSSIZE) ? 1 : 0;
  out->segment_prefix = segment_prefix(in.attributes);
  // Has to come before the operand loop, because translate_operand uses the op to decide which
  // memory widths are acceptable.
  apply_rule(vexmill::decode::rule_for(in.mnemonic), in, out);

  // Length, prefixes and mnemonic are kept, but no operand is translated. operand_count still
  // holds the real number, so it does not tell how many operands were filled in.
  if (visible > 3) {
    out->op = VEXM_OP_UNSUPPORTED;
    return out->length;
  }
  for (uint32_t i = 0; i < visible; ++i) {
    if (!vexmill::decode::translate_operand(zops[i], out->op, &out->operands[i])) {
      out->op = VEXM_OP_UNSUPPORTED;
      // Operands before the refused one stay translated, and those after it keep their defaults.
      break;
    }
  }
  // Runs last because it looks at the kinds of the translated operands.
  if (out->op != VEXM_OP_UNSUPPORTED && !prefixes_supported(*out)) out->op = VEXM_OP_UNSUPPORTED;
  return out->length;
}

const char* vexm_decoder_id(void) {
  static char text[64];
  if (!text[0]) {
    // Asks the linked library for its version instead of using the header's constant. The text is
    // built on the first call and stays in static storage.
    const ZyanU64 version = ZydisGetVersion();
    std::snprintf(text, sizeof text, "zydis %u.%u.%u", (unsigned)ZYDIS_VERSION_MAJOR(version),
                  (unsigned)ZYDIS_VERSION_MINOR(version), (unsigned)ZYDIS_VERSION_PATCH(version));
  }
  return text;
}

const char* vexm_insn_op_name(unsigned kind) { return vexmill::name_at(kOpNames, kind, "unknown"); }

}  // extern "C"
