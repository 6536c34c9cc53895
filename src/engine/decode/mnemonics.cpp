// The mnemonic table: which Zydis mnemonics the engine runs, and how.
#include "decode/mnemonics.h"

#include <cctype>
#include <cstring>

#include "vexmill/decode.h"
#include "vexmill/names.h"

// Pastes the name onto the Zydis prefix, so M(ADD) is ZYDIS_MNEMONIC_ADD.
#define M(name) ZYDIS_MNEMONIC_##name

namespace vexmill::decode {
namespace {

// Mnemonic families whose position is their sub-field.
const ZydisMnemonic kAlu[] = {M(ADD), M(OR),  M(ADC), M(SBB), M(AND), M(SUB), M(XOR), M(CMP),
                              M(TEST), M(SHL), M(SHR), M(SAR), M(ROL), M(ROR), M(RCL), M(RCR)};
// family() stores the position, so NOT is 0, NEG 1, INC 2 and DEC 3. Reordering any of these lists
// changes the decoded sub-field.
const ZydisMnemonic kUnary[] = {M(NOT), M(NEG), M(INC), M(DEC)};
// The order is that of the x86 condition codes 0 to 15: JB is 2, JZ is 4 and JNLE is 15.
const ZydisMnemonic kJcc[] = {M(JO), M(JNO), M(JB), M(JNB), M(JZ),  M(JNZ), M(JBE), M(JNBE),
                              M(JS), M(JNS), M(JP), M(JNP), M(JL), M(JNL), M(JLE), M(JNLE)};
// Must keep the order of kJcc, since both lists fill the same cond field.
const ZydisMnemonic kSetcc[] = {M(SETO), M(SETNO), M(SETB), M(SETNB), M(SETZ),  M(SETNZ),
                                M(SETBE), M(SETNBE), M(SETS), M(SETNS), M(SETP), M(SETNP),
                                M(SETL), M(SETNL), M(SETLE), M(SETNLE)};
// Same order again, so CMOVZ gets condition 4 just as JZ and SETZ do.
const ZydisMnemonic kCmovcc[] = {M(CMOVO), M(CMOVNO), M(CMOVB),  M(CMOVNB), M(CMOVZ),
                                 M(CMOVNZ), M(CMOVBE), M(CMOVNBE), M(CMOVS), M(CMOVNS),
                                 M(CMOVP), M(CMOVNP), M(CMOVL),  M(CMOVNL), M(CMOVLE),
                                 M(CMOVNLE)};
// Rows: movs, stos, lods, scas, cmps; columns: element width 1, 2, 4.
const ZydisMnemonic kString[5][3] = {{M(MOVSB), M(MOVSW), M(MOVSD)},
                                     {M(STOSB), M(STOSW), M(STOSD)},
                                     {M(LODSB), M(LODSW), M(LODSD)},
                                     {M(SCASB), M(SCASW), M(SCASD)},
                                     {M(CMPSB), M(CMPSW), M(CMPSD)}};
const ZydisMnemonic kBcd[] = {M(DAA), M(DAS), M(AAA), M(AAS), M(AAM), M(AAD)};
const ZydisMnemonic kBit[] = {M(BT), M(BTS), M(BTR), M(BTC)};
// The position goes into `sub2` here, because `sub` already says VEXM_X87_FN. FSQRT is 0 and
// FPREM1 is 13.
const ZydisMnemonic kX87Fn[] = {M(FSQRT), M(FSIN),   M(FCOS),  M(FSINCOS), M(FPTAN),
                                M(FPATAN), M(FYL2X), M(FYL2XP1), M(F2XM1), M(FSCALE),
                                M(FRNDINT), M(FXTRACT), M(FPREM), M(FPREM1)};

// A mnemonic that has its own rule instead of a place in a family. In the table below `sub` is
// used by the far-pointer loads, to name the segment register they write.
struct Single {
  ZydisMnemonic mnemonic;
  uint8_t op;
  uint8_t sub;
};

// Several mnemonics may share an op: IN, OUT and their string forms all become VEXM_OP_PORT_IO.
// Such instructions can then be told apart only by mnemonic text and operands.
const Single kSingles[] = {
    {M(MOV), VEXM_OP_MOV, 0}, {M(MOVZX), VEXM_OP_MOVZX, 0}, {M(MOVSX), VEXM_OP_MOVSX, 0},
    {M(LEA), VEXM_OP_LEA, 0}, {M(PUSH), VEXM_OP_PUSH, 0}, {M(POP), VEXM_OP_POP, 0},
    {M(XCHG), VEXM_OP_XCHG, 0}, {M(JMP), VEXM_OP_JMP, 0}, {M(CALL), VEXM_OP_CALL, 0},
    {M(RET), VEXM_OP_RET, 0}, {M(JECXZ), VEXM_OP_JECXZ, 0}, {M(LOOP), VEXM_OP_LOOP, 0},
    {M(LOOPE), VEXM_OP_LOOPE, 0}, {M(LOOPNE), VEXM_OP_LOOPNE, 0},
    {M(LES), VEXM_OP_LFP, VEXM_SEG_ES}, {M(LSS), VEXM_OP_LFP, VEXM_SEG_SS},
    {M(LDS), VEXM_OP_LFP, VEXM_SEG_DS}, {M(LFS), VEXM_OP_LFP, VEXM_SEG_FS},
    {M(LGS), VEXM_OP_LFP, VEXM_SEG_GS},
    {M(IN), VEXM_OP_PORT_IO, 0}, {M(INSB), VEXM_OP_PORT_IO, 0}, {M(INSW), VEXM_OP_PORT_IO, 0},
    {M(INSD), VEXM_OP_PORT_IO, 0}, {M(OUT), VEXM_OP_PORT_IO, 0}, {M(OUTSB), VEXM_OP_PORT_IO, 0},
    {M(OUTSW), VEXM_OP_PORT_IO, 0}, {M(OUTSD), VEXM_OP_PORT_IO, 0},
    {M(LEAVE), VEXM_OP_LEAVE, 0}, {M(NOP), VEXM_OP_NOP, 0}, {M(CDQ), VEXM_OP_CDQ, 0},
    {M(CWDE), VEXM_OP_CWDE, 0}, {M(MUL), VEXM_OP_MUL, 0}, {M(IMUL), VEXM_OP_IMUL, 0},
    {M(DIV), VEXM_OP_DIV, 0}, {M(IDIV), VEXM_OP_IDIV, 0}, {M(PUSHFD), VEXM_OP_PUSHFD, 0},
    {M(POPFD), VEXM_OP_POPFD, 0}, {M(CLD), VEXM_OP_CLD, 0}, {M(STD), VEXM_OP_STD, 0},
    {M(SHLD), VEXM_OP_SHLD, 0}, {M(SHRD), VEXM_OP_SHRD, 0}, {M(SAHF), VEXM_OP_SAHF, 0},
    {M(LAHF), VEXM_OP_LAHF, 0}, {M(STC), VEXM_OP_STC, 0}, {M(CLC), VEXM_OP_CLC, 0},
    {M(CMC), VEXM_OP_CMC, 0}, {M(SALC), VEXM_OP_SALC, 0}, {M(XLAT), VEXM_OP_XLAT, 0},
    {M(PUSHAD), VEXM_OP_PUSHAD, 0}, {M(POPAD), VEXM_OP_POPAD, 0},
    {M(ENTER), VEXM_OP_ENTER, 0}, {M(INT3), VEXM_OP_INT3, 0}, {M(INT1), VEXM_OP_INT1, 0},
    {M(INT), VEXM_OP_INT, 0}, {M(INTO), VEXM_OP_INTO, 0}, {M(IRETD), VEXM_OP_IRETD, 0},
    {M(BOUND), VEXM_OP_BOUND, 0}, {M(ARPL), VEXM_OP_ARPL, 0}, {M(SLDT), VEXM_OP_SLDT, 0},
    {M(HLT), VEXM_OP_HLT, 0}, {M(WBINVD), VEXM_OP_WBINVD, 0}, {M(CLI), VEXM_OP_CLI, 0},
    {M(STI), VEXM_OP_STI, 0}, {M(CPUID), VEXM_OP_CPUID, 0}, {M(RDTSC), VEXM_OP_RDTSC, 0},
};

// Flattened form of an x87 rule. Table rows may stop early, and the fields they leave out are
// zero.
struct X87Entry {
  ZydisMnemonic mnemonic;
  uint8_t x87_op;
  uint8_t sub2;  // FCMOV condition
  // In the table, 0 stands for add, 1 for subtract, 2 for multiply and 3 for divide. It has
  // meaning only with VEXM_X87_FARITH.
  uint8_t arith;
  // 1 for the popping forms such as FSTP and FADDP, 2 for FCOMPP and FUCOMPP.
  uint8_t pops;
  // Set for the FSUBR and FDIVR families, where the operands trade places.
  uint8_t reverse;
  // Marks the arithmetic and compare forms with an integer operand. FILD and FIST leave it 0,
  // because their x87_op already says so.
  uint8_t integer;
};

// FISUBR reads as 0, 1, 0, 1, 1: no condition, subtract, no pop, reversed, integer operand.
// Ordered and unordered compares share one entry form, so FCOM and FUCOM decode alike. The FCMOV
// numbers are positions in kJcc, which makes FCMOVU 10, the place of JP.
const X87Entry kX87[] = {
    {M(FLD), VEXM_X87_FLD}, {M(FILD), VEXM_X87_FILD},
    {M(FST), VEXM_X87_FST}, {M(FSTP), VEXM_X87_FST, 0, 0, 1},
    {M(FIST), VEXM_X87_FIST}, {M(FISTP), VEXM_X87_FIST, 0, 0, 1},
    {M(FADD), VEXM_X87_FARITH, 0, 0}, {M(FADDP), VEXM_X87_FARITH, 0, 0, 1},
    {M(FIADD), VEXM_X87_FARITH, 0, 0, 0, 0, 1},
    {M(FSUB), VEXM_X87_FARITH, 0, 1}, {M(FSUBP), VEXM_X87_FARITH, 0, 1, 1},
    {M(FSUBR), VEXM_X87_FARITH, 0, 1, 0, 1}, {M(FSUBRP), VEXM_X87_FARITH, 0, 1, 1, 1},
    {M(FISUB), VEXM_X87_FARITH, 0, 1, 0, 0, 1}, {M(FISUBR), VEXM_X87_FARITH, 0, 1, 0, 1, 1},
    {M(FMUL), VEXM_X87_FARITH, 0, 2}, {M(FMULP), VEXM_X87_FARITH, 0, 2, 1},
    {M(FIMUL), VEXM_X87_FARITH, 0, 2, 0, 0, 1},
    {M(FDIV), VEXM_X87_FARITH, 0, 3}, {M(FDIVP), VEXM_X87_FARITH, 0, 3, 1},
    {M(FDIVR), VEXM_X87_FARITH, 0, 3, 0, 1}, {M(FDIVRP), VEXM_X87_FARITH, 0, 3, 1, 1},
    {M(FIDIV), VEXM_X87_FARITH, 0, 3, 0, 0, 1}, {M(FIDIVR), VEXM_X87_FARITH, 0, 3, 0, 1, 1},
    {M(FCOM), VEXM_X87_FCOM}, {M(FUCOM), VEXM_X87_FCOM},
    {M(FCOMP), VEXM_X87_FCOM, 0, 0, 1}, {M(FUCOMP), VEXM_X87_FCOM, 0, 0, 1},
    {M(FCOMPP), VEXM_X87_FCOM, 0, 0, 2}, {M(FUCOMPP), VEXM_X87_FCOM, 0, 0, 2},
    {M(FICOM), VEXM_X87_FCOM, 0, 0, 0, 0, 1}, {M(FICOMP), VEXM_X87_FCOM, 0, 0, 1, 0, 1},
    {M(FXCH), VEXM_X87_FXCH}, {M(FCHS), VEXM_X87_FCHS}, {M(FABS), VEXM_X87_FABS},
    {M(FLDZ), VEXM_X87_FLDZ}, {M(FLD1), VEXM_X87_FLD1}, {M(FLDPI), VEXM_X87_FLDPI},
    {M(FNSTSW), VEXM_X87_FNSTSW}, {M(FLDCW), VEXM_X87_FLDCW}, {M(FNSTCW), VEXM_X87_FNSTCW},
    {M(FFREE), VEXM_X87_FFREE}, {M(FNINIT), VEXM_X87_FNINIT}, {M(FWAIT), VEXM_X87_FWAIT},
    {M(FNCLEX), VEXM_X87_FNCLEX}, {M(FTST), VEXM_X87_FTST},
    {M(FCOMI), VEXM_X87_FCOMI}, {M(FUCOMI), VEXM_X87_FCOMI},
    {M(FCOMIP), VEXM_X87_FCOMI, 0, 0, 1}, {M(FUCOMIP), VEXM_X87_FCOMI, 0, 0, 1},
    {M(FLDL2E), VEXM_X87_FLDL2E}, {M(FLDL2T), VEXM_X87_FLDL2T}, {M(FLDLN2), VEXM_X87_FLDLN2},
    {M(FLDLG2), VEXM_X87_FLDLG2},
    {M(FCMOVB), VEXM_X87_FCMOV, 2}, {M(FCMOVNB), VEXM_X87_FCMOV, 3},
    {M(FCMOVE), VEXM_X87_FCMOV, 4}, {M(FCMOVNE), VEXM_X87_FCMOV, 5},
    {M(FCMOVBE), VEXM_X87_FCMOV, 6}, {M(FCMOVNBE), VEXM_X87_FCMOV, 7},
    {M(FCMOVU), VEXM_X87_FCMOV, 10}, {M(FCMOVNU), VEXM_X87_FCMOV, 11},
    {M(FNSAVE), VEXM_X87_FNSAVE}, {M(FRSTOR), VEXM_X87_FRSTOR},
};

// Indexed by Zydis mnemonic id. Static storage starts at zero, so a mnemonic that no table
// mentions has op 0, the unsupported op.
Rule g_rules[kMnemonicCount];
// Each slot holds up to 31 characters and a terminator.
char g_upper[kMnemonicCount][32];
bool g_ready = false;

template <size_t N>
void family(const ZydisMnemonic (&list)[N], uint8_t op) {
  // Clears the other fields of the rule as well, since Rule is rebuilt from two values.
  for (size_t i = 0; i < N; ++i) g_rules[list[i]] = Rule{op, (uint8_t)i};
}

void fill_upper(uint32_t id) {
  const char* text = ZydisMnemonicGetString((ZydisMnemonic)id);
  char* slot = g_upper[id];
  // Ids without text get a readable placeholder, so upper_mnemonic never returns null or an empty
  // string.
  if (!text || !*text) {
    std::strcpy(slot, "UNKNOWN");
    return;
  }
  size_t i = 0;
  // Stops one short of the slot size to leave room for the terminator. The cast to unsigned char
  // is needed because toupper is undefined for negative values other than EOF.
  for (; text[i] && i < sizeof g_upper[id] - 1; ++i)
    slot[i] = (char)std::toupper((unsigned char)text[i]);
  slot[i] = '\0';
}

}  // namespace

// The order of steps matters. Upper-case names come first because the final scan parses them, and
// the explicit tables come before that scan because it takes only mnemonics still without a rule.
void prepare_mnemonics() {
  if (g_ready) return;
  for (uint32_t id = 0; id < kMnemonicCount; ++id) fill_upper(id);
  family(kAlu, VEXM_OP_ALU);
  family(kUnary, VEXM_OP_ALU_UNARY);
  family(kJcc, VEXM_OP_JCC);
  family(kSetcc, VEXM_OP_SETCC);
  family(kCmovcc, VEXM_OP_CMOVCC);
  family(kBcd, VEXM_OP_BCD);
  family(kBit, VEXM_OP_BIT);
  static const uint8_t kWidths[3] = {1, 2, 4};
  // Row gives the string operation and column the width, so MOVSD becomes operation 0 with width
  // 4.
  for (uint8_t op = 0; op < 5; ++op)
    for (int w = 0; w < 3; ++w) g_rules[kString[op][w]] = Rule{VEXM_OP_STRING, op, kWidths[w]};
  for (const Single& s : kSingles) g_rules[s.mnemonic] = Rule{s.op, s.sub};
  for (const X87Entry& e : kX87)
    g_rules[e.mnemonic] =
        Rule{VEXM_OP_X87, e.x87_op, e.sub2, e.arith, e.pops, e.reverse, e.integer};
  for (size_t i = 0; i < sizeof kX87Fn / sizeof kX87Fn[0]; ++i)
    g_rules[kX87Fn[i]] = Rule{VEXM_OP_X87, VEXM_X87_FN, (uint8_t)i};
  // Whatever is left may be a SIMD or 3DNow! operation, found by its name.
  for (uint32_t id = 1; id < kMnemonicCount; ++id) {
    Rule& rule = g_rules[id];
    // Protects the explicit rules. MOVSD, which is also an SSE2 name, keeps its string rule here.
    if (rule.op != VEXM_OP_UNSUPPORTED) continue;
    int simd = 0;
    // SIMD names are tried first, and 3DNow! only when that fails.
    if (vexm_simd_parse(g_upper[id], &simd)) {
      rule = Rule{VEXM_OP_SIMD};
      rule.simd_op = (uint8_t)simd;
    } else if (vexm_3dnow_parse(g_upper[id], &simd)) {
      rule = Rule{VEXM_OP_SIMD};
      // A 3DNow! instruction is a SIMD op with this marker, and the real operation sits in
      // three_dnow_op.
      rule.simd_op = VEXM_SIMD_3DNOW;
      rule.three_dnow_op = (uint8_t)simd;
    }
  }
  // Raised last, once both tables are complete.
  g_ready = true;
}

const Rule& rule_for(ZydisMnemonic mnemonic) {
  // Static, so that the returned reference stays valid for an id outside the table.
  static const Rule kNone{};
  return (uint32_t)mnemonic < kMnemonicCount ? g_rules[mnemonic] : kNone;
}

const char* upper_mnemonic(uint32_t mnemonic) {
  return mnemonic < kMnemonicCount ? g_upper[mnemonic] : "UNKNOWN";
}

}  // namespace vexmill::decode
