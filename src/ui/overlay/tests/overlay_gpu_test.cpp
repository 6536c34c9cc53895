// The overlay frame on lavapipe under a private X server.
#include <gtest/gtest.h>

#include <optional>

#include "overlay_internal.hpp"
#include "overlay_target.hpp"
#include "tarn/ui/overlay.h"
#include "tarn/ui/ui.h"
#include "ziz_testing/lavapipe.hpp"
#include "ziz_testing/log_capture.hpp"
#include "ziz_testing/xvfb.hpp"

namespace {

using tarn::ui::testing::OverlayTarget;

class OverlayFrame : public ziz::testing::XvfbTest {
 protected:
  void SetUp() override {
    XvfbTest::SetUp();
    ZIZ_USE_LAVAPIPE_OR_SKIP();
    tarn::ui::ui_overlay_reset_for_test();
    std::string error;
    ASSERT_TRUE(target_.emplace().open(1280, 720, &error)) << error;
  }
  void TearDown() override {
    tarn::ui::ui_overlay_reset_for_test();
    target_.reset();
    XvfbTest::TearDown();
  }
  OverlayTarget& target() { return *target_; }
  std::optional<OverlayTarget> target_;
};

TEST_F(OverlayFrame, Look) {
  tarn::ui::settings_overlay_show();
  target().frame();
  target().dump("/tmp/o4_look.ppm");
  Rml::ElementDocument* d = tarn::ui::ui_overlay_context()->GetDocument(0);
  d->GetElementById("tab-video")->Click();
  target().frame();
  target().dump("/tmp/o4_video.ppm");
  d->GetElementById("tab-input")->Click();
  target().frame();
  target().frame();
  target().dump("/tmp/o4_input.ppm");
  Rml::Element* b = d->GetElementById("assign-kb-0-1");
  Rml::Element* img = b->GetFirstChild();
  Rml::ElementDocument* t = tarn::ui::ui_overlay_context()->LoadDocumentFromMemory("<rml><body><img src='assign_on.svg' style='width: 100px; height: 100px;' /></body></rml>", tarn::ui::ui_resource_path("x.rml"));
  t->Show();
  target().frame();
  target().dump("/tmp/o4_img.ppm");
  fprintf(stderr, "button %s img tag %s size %f %f offset %f %f\n", b->GetInnerRML().c_str(), img->GetTagName().c_str(), img->GetBox().GetSize().x, img->GetBox().GetSize().y, img->GetAbsoluteOffset().x, img->GetAbsoluteOffset().y);
}

}  // namespace
