// Name tables of the SIMD, 3DNow! and x87 vocabularies.
#include <strings.h>

#include <cstring>

#include "core/internal.h"
#include "vexmill/names.h"

namespace {

struct SimdName {
  const char* name;
  int id;
};

// Several mnemonics share one operation; the first name of an id is its name.
const SimdName kSimd[] = {
    {"MOVQ", 0}, {"MOVD", 1},
    {"MOVAPS", 2}, {"MOVUPS", 2}, {"MOVDQA", 2}, {"MOVDQU", 2}, {"MOVAPD", 2}, {"MOVUPD", 2},
    {"MOVSS", 3}, {"MOVLPS", 4}, {"MOVLPD", 4}, {"MOVHPS", 5}, {"MOVHPD", 5},
    {"MOVHLPS", 6}, {"MOVLHPS", 7}, {"MOVMSKPS", 8}, {"PMOVMSKB", 9},
    {"PAND", 10}, {"PANDN", 11}, {"POR", 12}, {"PXOR", 13},
    {"PADDB", 14}, {"PADDW", 15}, {"PADDD", 16}, {"PADDQ", 17}, {"PADDSB", 18}, {"PADDSW", 19},
    {"PADDUSB", 20}, {"PADDUSW", 21}, {"PSUBB", 22}, {"PSUBW", 23}, {"PSUBD", 24},
    {"PSUBQ", 25}, {"PSUBSB", 26}, {"PSUBSW", 27}, {"PSUBUSB", 28}, {"PSUBUSW", 29},
    {"PCMPEQB", 30}, {"PCMPEQW", 31}, {"PCMPEQD", 32}, {"PCMPGTB", 33}, {"PCMPGTW", 34},
    {"PCMPGTD", 35},
    {"PUNPCKLBW", 36}, {"PUNPCKLWD", 37}, {"PUNPCKLDQ", 38}, {"PUNPCKHBW", 39},
    {"PUNPCKHWD", 40}, {"PUNPCKHDQ", 41}, {"PACKUSWB", 42}, {"PACKSSWB", 43}, {"PACKSSDW", 44},
    {"PSLLW", 45}, {"PSLLD", 46}, {"PSLLQ", 47}, {"PSRLW", 48}, {"PSRLD", 49}, {"PSRLQ", 50},
    {"PSRAW", 51}, {"PSRAD", 52},
    {"PMULLW", 53}, {"PMULHW", 54}, {"PMULHUW", 55}, {"PMADDWD", 56}, {"PAVGB", 57},
    {"PAVGW", 58}, {"PMINUB", 59}, {"PMAXUB", 60}, {"PMINSW", 61}, {"PMAXSW", 62},
    {"PSADBW", 63}, {"PEXTRW", 64}, {"PINSRW", 65}, {"PSHUFW", 66}, {"PSHUFD", 67},
    {"ADDPS", 68}, {"SUBPS", 69}, {"MULPS", 70}, {"DIVPS", 71}, {"MINPS", 72}, {"MAXPS", 73},
    {"SQRTPS", 74}, {"ADDSS", 75}, {"SUBSS", 76}, {"MULSS", 77}, {"DIVSS", 78}, {"MINSS", 79},
    {"MAXSS", 80}, {"SQRTSS", 81},
    {"ANDPS", 82}, {"ANDNPS", 83}, {"ORPS", 84}, {"XORPS", 85}, {"CMPPS", 86}, {"CMPSS", 87},
    {"COMISS", 88}, {"UCOMISS", 89}, {"SHUFPS", 90}, {"UNPCKLPS", 91}, {"UNPCKHPS", 92},
    {"CVTSI2SS", 93}, {"CVTSS2SI", 94}, {"CVTTSS2SI", 95}, {"CVTPI2PS", 96}, {"CVTPS2PI", 97},
    {"CVTTPS2PI", 98},
    {"EMMS", 100}, {"FEMMS", 100}, {"LDMXCSR", 101}, {"STMXCSR", 102},
    {"SFENCE", 103}, {"LFENCE", 103}, {"MFENCE", 103},
    {"PREFETCH", 104}, {"PREFETCHNTA", 104}, {"PREFETCHT0", 104}, {"PREFETCHT1", 104},
    {"PREFETCHT2", 104}, {"PREFETCHW", 104},
    {"RCPPS", 105}, {"RCPSS", 106}, {"RSQRTPS", 107}, {"RSQRTSS", 108},
};
static_assert(sizeof kSimd / sizeof kSimd[0] == 123, "the SIMD table has 123 names");

const char* const k3dnow[] = {
    "PFADD", "PFSUB", "PFSUBR", "PFMUL", "PFACC", "PFNACC", "PFPNACC", "PFMAX",
    "PFMIN", "PFCMPEQ", "PFCMPGE", "PFCMPGT", "PI2FD", "PF2ID", "PI2FW", "PF2IW",
    "PSWAPD", "PAVGUSB", "PMULHRW", "PFRCP", "PFRSQRT", "PFRCPIT1", "PFRCPIT2", "PFRSQIT1",
};
static_assert(sizeof k3dnow / sizeof k3dnow[0] == VEXM_3DNOW_OP_COUNT);

// The decoder library's own spellings of two of them.
const SimdName k3dnowAliases[] = {{"PFSQRT", 20}, {"PFCPIT1", 21}};

const char* const kX87Fn[] = {"FSQRT", "FSIN",   "FCOS",    "FSINCOS", "FPTAN",  "FPATAN",
                              "FYL2X", "FYL2XP1", "F2XM1",  "FSCALE",  "FRNDINT", "FXTRACT",
                              "FPREM", "FPREM1", "FABS",    "FCHS"};

const char* const kX87Insn[] = {
    "fld",    "fild",   "fst",    "fist",   "farith", "fcom",   "fxch",   "fchs",
    "fabs",   "fldz",   "fld1",   "fldpi",  "fnstsw", "fldcw",  "fnstcw", "ffree",
    "fninit", "fn",     "fwait",  "fnclex", "ftst",   "fcomi",  "fldl2e", "fldl2t",
    "fldln2", "fldlg2", "fcmov",  "fnsave", "frstor"};
static_assert(sizeof kX87Insn / sizeof kX87Insn[0] == 29);

const char* const kX87Arith[] = {"add", "sub", "mul", "div"};

const char* const kSimdStatus[] = {"ok", "memory fault", "named but not implemented"};

}  // namespace

extern "C" {

int vexm_simd_parse(const char* mnemonic, int* id) {
  if (!mnemonic) return 0;
  for (const SimdName& entry : kSimd) {
    if (std::strcmp(entry.name, mnemonic) == 0) {
      if (id) *id = entry.id;
      return 1;
    }
  }
  return 0;
}

const char* vexm_simd_op_name(int id) {
  for (const SimdName& entry : kSimd)
    if (entry.id == id) return entry.name;
  return "?";
}

int vexm_simd_is_implemented(int id) { return id >= 0 && id < VEXM_SIMD_IMPLEMENTED_END; }

const char* vexm_simd_status_name(int status) {
  return status < 0 ? "?" : vexmill::name_at(kSimdStatus, (unsigned)status, "?");
}

int vexm_3dnow_parse(const char* mnemonic, int* id) {
  if (!mnemonic) return 0;
  for (int i = 0; i < VEXM_3DNOW_OP_COUNT; ++i) {
    if (strcasecmp(k3dnow[i], mnemonic) == 0) {
      if (id) *id = i;
      return 1;
    }
  }
  for (const SimdName& alias : k3dnowAliases) {
    if (strcasecmp(alias.name, mnemonic) == 0) {
      if (id) *id = alias.id;
      return 1;
    }
  }
  return 0;
}

const char* vexm_3dnow_name(int id) {
  return id < 0 ? "unknown" : vexmill::name_at(k3dnow, (unsigned)id, "unknown");
}

int vexm_3dnow_implemented(int id) { return id >= 0 && id < VEXM_3DNOW_IMPLEMENTED_END; }

const char* vexm_x87_fn_name(unsigned fn) { return vexmill::name_at(kX87Fn, fn, "?"); }
const char* vexm_x87_insn_name(unsigned op) { return vexmill::name_at(kX87Insn, op, "unknown"); }
const char* vexm_x87_op_name(unsigned op) { return vexmill::name_at(kX87Arith, op, "unknown"); }

}  // extern "C"
