// CPUID answers of the guest's processor, and its time-stamp counter.
#include <cstring>

#include "vexmill/semantics.h"

namespace {

// Read as EBX, EDX, ECX of leaf 0, little-endian: "vexmill CPU ".
constexpr uint32_t kVendorEbx = 0x6D786576, kVendorEdx = 0x206C6C69, kVendorEcx = 0x20555043;
constexpr uint32_t kSignature = 0x681;        // family 6, model 8, stepping 1
constexpr uint32_t kFeatures = 0x02808011;    // FPU, TSC, CMOV, MMX, SSE
constexpr char kBrand[48] = "vexmill dynamic recompiler";
constexpr uint64_t kTscStep = 1000;

}  // namespace

extern "C" {

void vexm_cpuid(uint32_t leaf, uint32_t, uint32_t out[4]) {
  if (!out) return;
  out[0] = out[1] = out[2] = out[3] = 0;
  switch (leaf) {
    case 0:
      out[0] = 1;
      out[1] = kVendorEbx;
      out[2] = kVendorEcx;
      out[3] = kVendorEdx;
      break;
    case 1:
      out[0] = kSignature;
      out[3] = kFeatures;
      break;
    case 0x80000000u: out[0] = 0x80000004u; break;
    case 0x80000002u:
    case 0x80000003u:
    case 0x80000004u: std::memcpy(out, kBrand + (leaf - 0x80000002u) * 16, 16); break;
    default: break;
  }
}

uint64_t vexm_rdtsc_next(uint64_t* tsc) {
  if (!tsc) return 0;
  *tsc += kTscStep;
  return *tsc;
}

}  // extern "C"
