// C-runtime routines that take or return floating values on the guest's
// x87 stack, the control word row, and the executable's in-image copy of
// _ftol2.
#include "tarn/native/crt_x87.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "crt_internal.hpp"
#include "tarn/native/boundary_diag.h"
#include "tarn/native/leaves.h"
#include "tarn/native/overrides.h"
#include "tarn/native/win32_body.hpp"
#include "vexmill/x87_ops.h"

namespace tarn::native::crt {
namespace {

using win32::arg;

// Rounding toward zero: _ftol truncates whatever the guest's control word
// says.
constexpr std::uint16_t kTruncate = 0x0C00;
constexpr std::uint64_t kIntegerIndefinite = 0x8000000000000000ull;

// The runtime's abstract exception masks and their x87 control-word bits.
struct MaskBit {
  std::uint32_t abstract;
  std::uint16_t x87;
};
constexpr MaskBit kMasks[] = {
    {0x00000010, 0x0001},  // invalid
    {0x00080000, 0x0002},  // denormal
    {0x00000008, 0x0004},  // zero divide
    {0x00000004, 0x0008},  // overflow
    {0x00000002, 0x0010},  // underflow
    {0x00000001, 0x0020},  // inexact
};
constexpr std::uint32_t kMcwEm = 0x0008001F;
constexpr std::uint32_t kMcwRc = 0x00000300;
constexpr std::uint16_t kX87Masks = 0x003F;
constexpr std::uint16_t kX87Rounding = 0x0C00;
// The x87 precision field by the runtime's _PC_24, _PC_53 and _PC_64.
constexpr std::uint32_t kPrecisionAbstract[] = {0x20000, 0, 0x10000, 0};

[[maybe_unused]] const int g_in_image_overrides = crt_in_image_overrides_register();

std::uint32_t to_abstract(std::uint16_t cw) {
  std::uint32_t out = static_cast<std::uint32_t>(cw & kX87Rounding) >> 2;
  for (const MaskBit& m : kMasks) out |= cw & m.x87 ? m.abstract : 0;
  return out | kPrecisionAbstract[(cw >> 8) & 3];
}

// Only the masks and the rounding change; the precision field stays.
std::uint16_t to_x87(std::uint16_t cw, std::uint32_t abstract) {
  auto out = static_cast<std::uint16_t>(cw & ~(kX87Masks | kX87Rounding));
  out = static_cast<std::uint16_t>(out | ((abstract & kMcwRc) << 2));
  for (const MaskBit& m : kMasks) out = static_cast<std::uint16_t>(out | (abstract & m.abstract ? m.x87 : 0));
  return out;
}

long double pop_ci(VexmCpu* cpu) {
  long double v = 0;
  if (!vexm_x87_pop(&cpu->x87, &v)) x87_fault("x87 stack underflow entering a _CI* routine");
  return v;
}

// y = ST0, x = the old ST1: both popped, f(x, y) pushed.
template <long double (*f)(long double, long double)>
void ci_binary(VexmCpu* cpu) {
  long double y = pop_ci(cpu);
  long double x = pop_ci(cpu);
  x87_crt_push(cpu, f(x, y));
  cpu->gpr[VEXM_ESP] += 4;
}

template <long double (*f)(long double)>
void ci_unary(VexmCpu* cpu) {
  x87_crt_push(cpu, f(pop_ci(cpu)));
  cpu->gpr[VEXM_ESP] += 4;
}

// A double-returning row: f over the double arguments, pushed as ST0.
template <double (*f)(double)>
void double_row(VexmCpu* cpu) {
  x87_crt_push(cpu, f(crt_double_arg(cpu, 0)));
  cpu->gpr[VEXM_ESP] += 4;
}

template <double (*f)(double, double)>
void double_row2(VexmCpu* cpu) {
  x87_crt_push(cpu, f(crt_double_arg(cpu, 0), crt_double_arg(cpu, 2)));
  cpu->gpr[VEXM_ESP] += 4;
}

long double powl_(long double x, long double y) { return powl(x, y); }
long double fmodl_(long double x, long double y) { return fmodl(x, y); }
long double acosl_(long double x) { return acosl(x); }
long double asinl_(long double x) { return asinl(x); }
double atan2_(double y, double x) { return std::atan2(y, x); }
double pow_(double x, double y) { return std::pow(x, y); }
double exp_(double x) { return std::exp(x); }
double log_(double x) { return std::log(x); }
double sqrt_(double x) { return std::sqrt(x); }
double fabs_(double x) { return std::fabs(x); }
double ceil_(double x) { return std::ceil(x); }
double floor_(double x) { return std::floor(x); }

}  // namespace

void x87_crt_push(VexmCpu* cpu, long double value) {
  if (!vexm_x87_push(&cpu->x87, value)) x87_fault("x87 stack overflow returning from the CRT");
}

double crt_double_arg(const VexmCpu* cpu, int word) {
  std::uint32_t at = cpu->gpr[VEXM_ESP] + 4 + 4 * static_cast<std::uint32_t>(word);
  std::uint64_t bits = guest_read32(at) | static_cast<std::uint64_t>(guest_read32(at + 4)) << 32;
  double d;
  std::memcpy(&d, &bits, sizeof d);
  return d;
}

}  // namespace tarn::native::crt

using namespace tarn::native::crt;

void x87_crt_ftol(VexmCpu* cpu) {
  VexmX87Reg value;
  if (!vexm_x87_pop_raw(&cpu->x87, &value)) x87_fault("x87 stack underflow entering _ftol");
  std::uint64_t result = 0;
  if (!vexm_x87_reg_to_int(kTruncate, 8, &result, value)) result = kIntegerIndefinite;
  cpu->gpr[VEXM_EAX] = static_cast<std::uint32_t>(result);
  cpu->gpr[VEXM_EDX] = static_cast<std::uint32_t>(result >> 32);
  cpu->gpr[VEXM_ESP] += 4;
}

void x87_crt_cipow(VexmCpu* cpu) { ci_binary<powl_>(cpu); }
void x87_crt_cifmod(VexmCpu* cpu) { ci_binary<fmodl_>(cpu); }
void x87_crt_ciacos(VexmCpu* cpu) { ci_unary<acosl_>(cpu); }
void x87_crt_ciasin(VexmCpu* cpu) { ci_unary<asinl_>(cpu); }
void x87_crt_ceil(VexmCpu* cpu) { double_row<ceil_>(cpu); }
void x87_crt_floor(VexmCpu* cpu) { double_row<floor_>(cpu); }
void crt_exp(VexmCpu* cpu) { double_row<exp_>(cpu); }
void crt_log(VexmCpu* cpu) { double_row<log_>(cpu); }
void crt_sqrt(VexmCpu* cpu) { double_row<sqrt_>(cpu); }
void crt_fabs(VexmCpu* cpu) { double_row<fabs_>(cpu); }
void crt_atan2(VexmCpu* cpu) { double_row2<atan2_>(cpu); }
void crt_pow(VexmCpu* cpu) { double_row2<pow_>(cpu); }

void x87_crt_finite(VexmCpu* cpu) {
  std::uint32_t high = tarn::native::win32::arg(cpu, 1);
  cpu->gpr[VEXM_EAX] = (high & 0x7FF00000u) != 0x7FF00000u ? 1 : 0;
  cpu->gpr[VEXM_ESP] += 4;
}

long double x87_crt_pop(VexmCpu* cpu) { return pop_ci(cpu); }

void x87_crt_atof(VexmCpu* cpu) { crt_atof(cpu); }

void crt_atof(VexmCpu* cpu) {
  x87_crt_push(cpu, std::strtod(tarn::native::win32::text(tarn::native::win32::arg(cpu, 0)), nullptr));
  cpu->gpr[VEXM_ESP] += 4;
}

void crt_strtod(VexmCpu* cpu) {
  std::uint32_t s = tarn::native::win32::arg(cpu, 0), endptr = tarn::native::win32::arg(cpu, 1);
  const char* text = tarn::native::win32::text(s);
  char* end = nullptr;
  double d = std::strtod(text, &end);
  if (endptr) guest_write32(endptr, s + static_cast<std::uint32_t>(end - text));
  x87_crt_push(cpu, d);
  cpu->gpr[VEXM_ESP] += 4;
}

// (new, mask) in the runtime's abstract bits; the answer in them too.
std::uint32_t crt_controlfp(VexmCpu* cpu) {
  std::uint32_t mask = tarn::native::win32::arg(cpu, 1) & (kMcwEm | kMcwRc);
  std::uint32_t now = to_abstract(cpu->x87.control);
  std::uint32_t want = (now & ~mask) | (tarn::native::win32::arg(cpu, 0) & mask);
  cpu->x87.control = to_x87(cpu->x87.control, want);
  return to_abstract(cpu->x87.control);
}

void crt_ftol2(VexmCpu* cpu) { x87_crt_ftol(cpu); }

// Converts in place, so a translated call to the routine never leaves its block.
int crt_ftol2_leaf(VexmCpu* cpu) {
  x87_crt_ftol(cpu);
  return 1;
}

int crt_in_image_overrides_register() {
  return x86_register_override("Brum2.exe", 0x0067217C, crt_ftol2) +
         x86_register_override_leaf("Brum2.exe", 0x0067217C, crt_ftol2_leaf);
}
