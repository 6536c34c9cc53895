// Name tables of the SIMD, 3DNow! and x87 vocabularies.
#include <strings.h>

#include <cstring>

#include "core/internal.h"
#include "vexmill/names.h"
#include "vexmill/simd.h"

namespace {

struct SimdName {
  const char* name;
  int id;
};

// Several mnemonics share one operation; the first name of an id is its name.
#define VEXM_SIMD_OP_NAME(op, value, name) {name, VEXM_SIMD_##op},
// Expanded from VEXM_SIMD_OP_LIST, so an operation added there gains its name here without an
// edit, though the total asserted below must then change.
const SimdName kSimdNames[] = {VEXM_SIMD_OP_LIST(VEXM_SIMD_OP_NAME)};
#undef VEXM_SIMD_OP_NAME

// The names besides each operation's own (VEXM_SIMD_OP_LIST): several
// mnemonics share one operation.
const SimdName kSimdAliases[] = {
    {"MOVUPS", VEXM_SIMD_MOV_FULL},
    {"MOVDQA", VEXM_SIMD_MOV_FULL},
    {"MOVDQU", VEXM_SIMD_MOV_FULL},
    {"MOVAPD", VEXM_SIMD_MOV_FULL},
    {"MOVUPD", VEXM_SIMD_MOV_FULL},
    {"MOVLPD", VEXM_SIMD_MOVLPS},
    {"MOVHPD", VEXM_SIMD_MOVHPS},
    {"FEMMS", VEXM_SIMD_EMMS},
    {"LFENCE", VEXM_SIMD_FENCE},
    {"MFENCE", VEXM_SIMD_FENCE},
    {"PREFETCHNTA", VEXM_SIMD_PREFETCH},
    {"PREFETCHT0", VEXM_SIMD_PREFETCH},
    {"PREFETCHT1", VEXM_SIMD_PREFETCH},
    {"PREFETCHT2", VEXM_SIMD_PREFETCH},
    {"PREFETCHW", VEXM_SIMD_PREFETCH},
};
// The 15 aliases count towards the total, which leaves 108 names for the operation list.
static_assert(sizeof kSimdNames / sizeof kSimdNames[0] + sizeof kSimdAliases / sizeof kSimdAliases[0] == 123,
              "the SIMD vocabulary has 123 names");

// The position of a name is its id, so the order must follow the numbering used by the evaluator.
// The aliases below depend on it as well: 20 is PFRSQRT and 21 is PFRCPIT1.
const char* const k3dnow[] = {
    "PFADD", "PFSUB", "PFSUBR", "PFMUL", "PFACC", "PFNACC", "PFPNACC", "PFMAX",
    "PFMIN", "PFCMPEQ", "PFCMPGE", "PFCMPGT", "PI2FD", "PF2ID", "PI2FW", "PF2IW",
    "PSWAPD", "PAVGUSB", "PMULHRW", "PFRCP", "PFRSQRT", "PFRCPIT1", "PFRCPIT2", "PFRSQIT1",
};
// Catches a missing or extra entry, but not two that are swapped.
static_assert(sizeof k3dnow / sizeof k3dnow[0] == VEXM_3DNOW_OP_COUNT);

// The decoder library's own spellings of two of them.
const SimdName k3dnowAliases[] = {{"PFSQRT", 20}, {"PFCPIT1", 21}};

// Indexed directly by the function number, so entries cannot be reordered on their own.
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

// Indexed by the status value: 0, 1 and 2 in this order.
const char* const kSimdStatus[] = {"ok", "memory fault", "named but not implemented"};

}  // namespace

extern "C" {

// The match is case sensitive, unlike the 3DNow! parser. It returns 1 when found, and on a miss it
// returns 0 and leaves *id alone; id may be null when just the answer matters.
int vexm_simd_parse(const char* mnemonic, int* id) {
  if (!mnemonic) return 0;
  for (const SimdName& entry : kSimdNames) {
    if (std::strcmp(entry.name, mnemonic) == 0) {
      if (id) *id = entry.id;
      return 1;
    }
  }
  for (const SimdName& entry : kSimdAliases) {
    if (std::strcmp(entry.name, mnemonic) == 0) {
      if (id) *id = entry.id;
      return 1;
    }
  }
  return 0;
}

// Searches the operations' own names and not the aliases, so parsing MOVUPS and naming the
// resulting id does not give MOVUPS back.
const char* vexm_simd_op_name(int id) {
  for (const SimdName& entry : kSimdNames)
    if (entry.id == id) return entry.name;
  return "?";
}

// Implemented operations are numbered first, so one bound separates them from those that merely
// have a name.
int vexm_simd_is_implemented(int id) { return id >= 0 && id < VEXM_SIMD_IMPLEMENTED_END; }

const char* vexm_simd_status_name(int status) {
  // The sign is tested before the cast, since -1 would turn into a very large unsigned index.
  return status < 0 ? "?" : vexmill::name_at(kSimdStatus, (unsigned)status, "?");
}

// Ignores case and tries the main table first, where the index is the id: "pfmul" gives 3. A miss
// leaves *id unchanged.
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
