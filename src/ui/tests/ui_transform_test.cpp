// The engine's UI transform on the guest world: a stand-in matrix
// computation at libOZGfx.dll 0x1003EC10 stores the result's address, the
// override keeps world, view and projection of one visual context.
#include <gtest/gtest.h>

#include <cstring>

#include "tarn/native/boundary_diag.h"
#include "tarn/native/guest_memory.h"
#include "tarn/ui/guest_ui.h"
#include "ui_world.hpp"
#include "ziz_testing/log_capture.hpp"

namespace {

using namespace ziz::ui;
using namespace tarn::native;

constexpr std::uint32_t kContext = 0x0C0FFEE0, kOther = 0x0C0FFEF0;
// The three kinds the override keeps. The tests pass others, such as 2, 7, 13 and 15, to show that
// they leave the set alone.
enum : std::uint32_t { kProjection = 0, kWorld = 1, kView = 14 };

struct Matrix {
  float m[16];
};

Matrix identity() {
  Matrix r{};
  // Steps of five walk the diagonal of a 4 by 4 matrix: elements 0, 5, 10 and 15.
  for (int i = 0; i < 4; ++i) r.m[5 * i] = 1.0f;
  return r;
}
Matrix translation(float x, float y, float z) {
  Matrix r = identity();
  // The offset goes into the last row, as row vectors need.
  r.m[12] = x, r.m[13] = y, r.m[14] = z;
  return r;
}
Matrix scaling(float s) {
  Matrix r = identity();
  // Element 15 stays 1, so the scale does not touch w.
  for (int i = 0; i < 3; ++i) r.m[5 * i] = s;
  return r;
}

// One computation of kind for context, the engine producing m at `at`.
void compute(std::uint32_t context, std::uint32_t kind, const Matrix& m, std::uint32_t at = kMatrices) {
  guest_write_bytes(at, m.m, sizeof m.m);
  guest_write32(kMatrixAt, at);
  guest_write32(kMatrixWord, 0);
  VexmCpu cpu = ui_call(ui_transform_compute_matrix, context, {kind, kMatrixWord});
  EXPECT_EQ(cpu.gpr[VEXM_ESP], ziz::host::fresh_cpu().gpr[VEXM_ESP]) << "the engine's body popped its arguments";
}

class UiTransform : public ::testing::Test {
 protected:
  void SetUp() override { ui_world_reset(); }
  static void all_three(std::uint32_t context) {
    compute(context, kWorld, translation(1, 2, 3));
    compute(context, kView, scaling(2));
    compute(context, kProjection, translation(10, 0, 0));
  }
};

TEST_F(UiTransform, PublishesWorldTimesViewTimesProjection) {
  float out[16] = {};
  EXPECT_EQ(ui_transform_current(kContext, out), 0) << "nothing seen yet";
  compute(kContext, kWorld, translation(1, 2, 3));
  compute(kContext, kView, scaling(2));
  EXPECT_EQ(ui_transform_current(kContext, out), 0) << "no projection yet";
  compute(kContext, kProjection, translation(10, 0, 0));
  ASSERT_EQ(ui_transform_current(kContext, out), 1);
  // Row vectors: the origin goes through W, then V, then P.
  EXPECT_EQ(out[12], 12.0f);
  // The origin becomes 1,2,3, then 2,4,6, then 12,4,6. Multiplied in the opposite order it would
  // end at 21,2,3, so these values also fix the order.
  EXPECT_EQ(out[13], 4.0f);
  EXPECT_EQ(out[14], 6.0f);
  EXPECT_EQ(out[0], 2.0f);
  EXPECT_EQ(out[15], 1.0f);
}

TEST_F(UiTransform, ASecondContextEmptiesTheSetUntilAllThreeComeAgain) {
  all_three(kContext);
  float out[16];
  // A single matrix for kOther is enough to drop the full set of kContext, so for now neither
  // context has a transform.
  compute(kOther, kWorld, identity());
  EXPECT_EQ(ui_transform_current(kOther, out), 0);
  EXPECT_EQ(ui_transform_current(kContext, out), 0) << "another context";
  compute(kOther, kView, identity());
  compute(kOther, kProjection, identity());
  EXPECT_EQ(ui_transform_current(kOther, out), 1);
  // A recomputation clears its matrix until its result is read.
  guest_write32(kMatrixAt, 0x0DEAD000);
  ui_call(ui_transform_compute_matrix, kOther, {kView, kMatrixWord});
  EXPECT_EQ(ui_transform_current(kOther, out), 0) << "an unreadable result leaves the view out";
}

TEST_F(UiTransform, OtherKindsChangeNothing) {
  all_three(kContext);
  // These calls use kOther on purpose: if one of them were captured, it would empty the set of
  // kContext, and the check below would fail.
  for (std::uint32_t kind : {2u, 13u, 15u, 0xFFFFFFFFu}) compute(kOther, kind, scaling(5));
  float out[16];
  ASSERT_EQ(ui_transform_current(kContext, out), 1);
  EXPECT_EQ(out[12], 12.0f);
}

TEST_F(UiTransform, ReportsWhatItSaw) {
  // These three calls, the one of kind 7 and the unreadable one make the five in the report. The
  // request for kContext publishes the one snapshot, and the one for kOther is refused.
  all_three(kContext);
  float out[16];
  ui_transform_current(kContext, out);
  ui_transform_current(kOther, out);
  compute(kContext, 7, identity());
  guest_write32(kMatrixAt, 0x0DEAD000);
  // The world matrix is cleared before its result proves unreadable, which gives world=0 in the
  // last line of the report.
  ui_call(ui_transform_compute_matrix, kContext, {kWorld, kMatrixWord});
  ziz::testing::CaptureLog log;
  ui_transform_report();
  EXPECT_EQ(log.text(),
            "[tarn]   Engine UI transform: 5 computeMatrix_Dx call(s), 1 visual-context cache "
            "selection(s), 3 world/view/projection capture(s), 1 unreadable; 1 complete MVP snapshot(s) "
            "published and 1 cross-context request(s) refused\n"
            "[tarn]         incomplete matrix set (projection=1 world=0 view=1) -- native text-plane "
            "placement is refused\n");
}

}  // namespace
