// The bone-matrix probe of the vertex-shader constants: read as a palette
// of 3- or 4-register bones, how many are rigid transforms. A skinned mesh
// whose palette is not rigid was uploaded wrong.
#include <cmath>
#include <initializer_list>

#include "tarn/d3d8/d3d8_vs.h"
#include "tarn/log.h"

namespace tarn::d3d8 {

namespace {

float g_work[256][4];

struct Reading {
  int rigid, bones, identities;
  double det0, row0;
};

double length3(const float* r) {
  return std::sqrt(static_cast<double>(r[0]) * r[0] + static_cast<double>(r[1]) * r[1] + static_cast<double>(r[2]) * r[2]);
}

// Triple product of the three rows: 1 for a rotation, -1 for a mirrored one. Each value is widened
// before it is multiplied, since 1e20 * 1e20 overflows a float but fits a double.
double det3(const float* a, const float* b, const float* c) {
  auto d = [](float v) { return static_cast<double>(v); };
  return d(a[0]) * (d(b[1]) * d(c[2]) - d(b[2]) * d(c[1])) - d(a[1]) * (d(b[0]) * d(c[2]) - d(b[2]) * d(c[0])) +
         d(a[2]) * (d(b[0]) * d(c[1]) - d(b[1]) * d(c[0]));
}

Reading read_palette(const float (*reg)[4], int first, int per_bone) {
  // Only whole bones count. With first = 10 there are 246 registers left, so 82 bones of 3 or 61
  // of 4, and the two registers left over in the second case are not read.
  Reading out = {0, (256 - first) / per_bone, 0, 0, 0};
  for (int b = 0; b < out.bones; ++b) {
    const float* r0 = reg[first + b * per_bone];
    const float* r1 = reg[first + b * per_bone + 1];
    const float* r2 = reg[first + b * per_bone + 2];
    double det = det3(r0, r1, r2);
    if (b == 0) {
      out.det0 = det;
      out.row0 = length3(r0);
    }
    // A unit determinant alone would accept rows scaled by 2, 0.5 and 1, so each row length is
    // tested too; given unit rows, a determinant near 1 in size also means near right angles. A
    // mirrored bone passes. A NaN in the 3x3 part makes these comparisons false, so its bone is
    // not rigid. The fourth column, the translation, is not looked at.
    bool rigid = std::fabs(std::fabs(det) - 1) <= 0.05 && std::fabs(length3(r0) - 1) <= 0.05 &&
                 std::fabs(length3(r1) - 1) <= 0.05 && std::fabs(length3(r2) - 1) <= 0.05;
    auto one = [](float v) { return std::fabs(v - 1.0f) <= 1e-6f; };
    auto zero = [](float v) { return std::fabs(v) < 1e-6f; };
    bool identity = one(r0[0]) && one(r1[1]) && one(r2[2]) && zero(r0[1]) && zero(r0[2]) && zero(r1[0]);
    out.rigid += rigid;
    out.identities += identity;
  }
  return out;
}

}  // namespace

std::uint32_t constants_probe(const float (*reg)[4], int first) {
  unsigned long nans = 0, infinite = 0;
  bool nonzero = false;
  for (int i = 0; i < 256; ++i) {
    for (int c = 0; c < 4; ++c) {
      float v = reg[i][c];
      if (std::isnan(v)) ++nans;
      // The limit sits just below the largest finite float, about 3.4e38, so a huge finite value
      // counts as well. A NaN fails this comparison but passes v != 0.
      if (std::fabs(v) > 3e38f) ++infinite;
      if (v != 0) nonzero = true;
    }
  }
  tarn_log_info("[VS CONSTANTS] c[%d..%d]: %lu NaN, %lu infinite, %s\n", first, 255, nans, infinite,
                nonzero ? "not all zero" : "ENTIRELY ZERO -- nothing was uploaded");
  int best = 0;
  for (int per_bone : {3, 4}) {
    Reading r = read_palette(reg, first, per_bone);
    tarn_log_info("[VS CONSTANTS]   read as %d register(s) per bone: %d of %d are rigid transforms, %d are the "
                  "IDENTITY; bone 0 det %.4f row0 |%.4f|\n",
                  per_bone, r.rigid, r.bones, r.identities, r.det0, r.row0);
    if (r.rigid > best) best = r.rigid;
  }
  for (int i = first; i < first + 9 && i < 256; ++i) {
    int k = i - first;
    tarn_log_info("[VS CONSTANTS]   c[%3d] %10.4f %10.4f %10.4f %10.4f%s\n", i, static_cast<double>(reg[i][0]),
                  static_cast<double>(reg[i][1]), static_cast<double>(reg[i][2]), static_cast<double>(reg[i][3]),
                  k % 3 == 0 ? "   <- bone row 0" : "");
  }
  return static_cast<std::uint32_t>(best);
}

int d3d8_constants_probe_selftest() {
  tarn_log_info("\n=== d3d8 bone-matrix probe: a rigid palette and a corrupt one ===\n");
  for (auto& r : g_work) r[0] = r[1] = r[2] = r[3] = 0;
  for (int k = 1; k <= 85; ++k) {
    double a = 0.7 * k;
    float c = static_cast<float>(std::cos(a)), s = static_cast<float>(std::sin(a));
    float* r0 = g_work[3 * (k - 1)];
    float* r1 = g_work[3 * (k - 1) + 1];
    float* r2 = g_work[3 * (k - 1) + 2];
    r0[0] = c, r0[1] = -s, r0[3] = 5;
    r1[0] = s, r1[1] = c;
    r2[2] = 1;
  }
  int rigid = static_cast<int>(constants_probe(g_work, 0));
  // These column scales multiply to -0.9945, so a 3-register bone still passes the determinant
  // test. It fails on length: its row (0, 0, 1) becomes (0, 0, -4.5). The 4-register reading also
  // meets such a row in each bone, so the expected score is 0.
  for (auto& r : g_work) {
    r[0] *= 17.0f;
    r[1] *= 0.013f;
    r[2] *= -4.5f;
  }
  int corrupt = static_cast<int>(constants_probe(g_work, 0));
  int result = 0;
  if (rigid == 0) {
    tarn_log_info("d3d8 bone-matrix probe: FAILED -- a RIGID palette scored %d rigid bones. The probe cannot recognise "
                  "a correct matrix, so any negative it reports means nothing.\n",
                  rigid);
    result = 2;
  }
  if (corrupt >= rigid) {
    tarn_log_info("d3d8 bone-matrix probe: FAILED -- a corrupt palette scored %d against the rigid palette's %d. The "
                  "probe does not discriminate.\n",
                  corrupt, rigid);
    // When rigid is 0 the test above holds too, so both messages are logged and the 2 is kept. 1
    // means the probe found rigid bones but scored the corrupt palette no lower.
    result = result ? 2 : 1;
  }
  if (!result) {
    tarn_log_info("d3d8 bone-matrix probe: PASSED -- rigid palette %d rigid bone(s), corrupt palette %d.\n", rigid,
                  corrupt);
  }
  return result;
}

}  // namespace tarn::d3d8
