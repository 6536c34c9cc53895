// The touch menu document on quire's recording render interface, drawing
// the runtime's touch menu: the fragment of every element, the parts left
// out, the label fitting, and frames that leave the tree alone.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "quire_test_support.hpp"
#include "tarn/native/touch_runtime.h"
#include "touch_menu_document.hpp"

namespace {

using namespace tarn::input;
using pellum::touch::Phase;
using quire::testing::RecordingRender;
using quire::testing::Session;
using tarn::ui::TouchMenuDocument;

// Builds the view the tests share, with one case of each kind: markup characters to escape, a row
// with a plain value, one with step buttons, fills outside 0 to 1, a fact without a label, more
// detail lines than the pane holds and a footer that holds. The tests change a copy or pass it
// unchanged.
TouchMenuView full_view() {
  TouchMenuView v;
  v.address = 0x4000;
  v.name = "options";
  v.title = "Options & <more>";
  v.tabs = {{"Sound", true, {}}, {"Video", false, {}}};
  // The list is 216 high and rows repeat every 84, so row 2 spans 168 to 240 and is emitted though
  // its end is cut, while row 3 would start at 252 and gets no element.
  const char* labels[] = {"Music \"loud\"", "Speed", "Bright", "Hidden below"};
  for (int i = 0; i < 4; ++i) {
    TouchMenuRow r;
    r.label = labels[i];
    r.slot = i;
    v.rows.push_back(r);
  }
  v.rows[0].value = "7";
  v.rows[0].focused = true;
  v.focused_row = 0;
  v.rows[1].steps = true;
  // Fills are clamped when drawn: 1.7 gives a bar of 100.0% and the -0.2 of row 2 gives 0.0%. The
  // bar also replaces the value text, so the string set below must not turn up in the fragment.
  v.rows[1].fill = 1.7f;
  v.rows[1].value = "not drawn beside a bar";
  v.rows[2].fill = -0.2f;
  v.facts = {{"Gold", "120", true}, {"", "Smith's", false}};
  // The pane ends at 412 + 176 = 588 and the lines below the facts start at 469, 32 apart. Three
  // fit, ending at 565; a fourth would end at 597, so "four" to "six" are dropped.
  v.detail = {"one", "two", "three", "four", "five", "six"};
  TouchMenuFooter back, details;
  back.label = "Back";
  details.label = "Details";
  details.pad_action = TouchAction::menu_left_trigger;
  details.hold = true;
  v.footers = {back, details};
  return v;
}

// Drives the document through the process-wide touch runtime, so the runtime is reset both before
// and after each test to keep a view or contact from leaking into the next one.
class TouchMenuDocumentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    touch_runtime_reset_for_test(nullptr);
    // The same size as the session's context, so one menu unit is one pixel and the numbers in the
    // fragment can be read as screen positions.
    menu().set_viewport({1280, 720});
    ASSERT_TRUE(doc.load(session.context));
    doc.permitted = true;
  }
  // The document lets go of its elements here, while the session's context still exists; the
  // members are destroyed only after this has run.
  void TearDown() override {
    doc.shutdown();
    touch_runtime_reset_for_test(nullptr);
  }
  static TouchMenu& menu() { return touch_runtime_menu_for_test(); }
  // One overlay frame in its order: the document writes its fragment, then the context resolves
  // styles and layout, then it renders. Computed font sizes and the compile count are read only
  // after this has run.
  void frame() {
    doc.update();
    session.context->Update();
    session.context->Render();
  }
  // Order matters: the session is given the address of render, so render must be built before it
  // and destroyed after it, and doc goes before both.
  RecordingRender render;
  Session session{&render, {1280, 720}, 1};
  TouchMenuDocument doc;
};

// Every element of the fragment at 1280x720, one to one: the held footer
// lit, row 0 focused and pressed.
const char* const kGolden =
    "<div id='tm-panel' style='left:148.0px;top:12.0px;width:984.0px;height:696.0px;'></div>"
    "<div id='tm-list' style='left:160.0px;top:184.0px;width:960.0px;height:216.0px;'>"
    "<div class='tm-button focused pressed' style='left:0.0px;top:0.0px;width:960.0px;height:72.0px;'>"
    "<span class='tm-label'>Music &quot;loud&quot;</span><span class='tm-value'>7</span></div>"
    "<div class='tm-button tm-step' style='left:0.0px;top:84.0px;width:96.0px;height:72.0px;'>"
    "<span class='tm-glyph'>&#8249;</span></div>"
    "<div class='tm-button' style='left:106.0px;top:84.0px;width:748.0px;height:72.0px;'>"
    "<span class='tm-label'>Speed</span><div class='tm-bar'><div class='tm-fill' style='width:100.0%;'></div></div>"
    "</div>"
    "<div class='tm-button tm-step' style='left:864.0px;top:84.0px;width:96.0px;height:72.0px;'>"
    "<span class='tm-glyph'>&#8250;</span></div>"
    "<div class='tm-button' style='left:0.0px;top:168.0px;width:960.0px;height:72.0px;'>"
    "<span class='tm-label'>Bright</span><div class='tm-bar'><div class='tm-fill' style='width:0.0%;'></div></div>"
    "</div></div>"
    "<div class='tm-cover' style='left:160.0px;top:18.0px;width:960.0px;height:166.0px;'></div>"
    "<div class='tm-cover' style='left:160.0px;top:400.0px;width:960.0px;height:302.0px;'></div>"
    "<div id='tm-title' style='left:160.0px;top:24.0px;width:960.0px;height:72.0px;'>"
    "<span>Options &amp; &lt;more&gt;</span></div>"
    "<div class='tm-button tm-tab lit' style='left:160.0px;top:108.0px;width:480.0px;height:64.0px;'>"
    "<span class='tm-label'>Sound</span></div>"
    "<div class='tm-button tm-tab' style='left:640.0px;top:108.0px;width:480.0px;height:64.0px;'>"
    "<span class='tm-label'>Video</span></div>"
    "<div id='tm-detail' style='left:160.0px;top:412.0px;width:960.0px;height:176.0px;'>"
    "<div class='tm-facts'><span class='tm-fact'><span class='tm-fact-label'>Gold</span>"
    "<span class='tm-fact-value warn'>120</span></span><span class='tm-fact'>"
    "<span class='tm-fact-value'>Smith's</span></span></div></div>"
    "<div class='tm-text' style='left:160.0px;top:469.0px;width:960.0px;height:32.0px;'>one</div>"
    "<div class='tm-text' style='left:160.0px;top:501.0px;width:960.0px;height:32.0px;'>two</div>"
    "<div class='tm-text' style='left:160.0px;top:533.0px;width:960.0px;height:32.0px;'>three</div>"
    "<div class='tm-button tm-footer' style='left:334.0px;top:614.0px;width:300.0px;height:68.0px;'>"
    "<span class='tm-label'>Back</span></div>"
    "<div class='tm-button tm-footer lit' style='left:646.0px;top:614.0px;width:300.0px;height:68.0px;'>"
    "<span class='tm-label'>Details</span></div>";

// Compares the whole fragment as a string, so a change to the order of elements, a class, an
// escape or the rounding to one decimal fails here and needs kGolden changed with it.
TEST_F(TouchMenuDocumentTest, TheFragmentOfEveryElement) {
  menu().set_view(full_view(), 0);
  // The two footers are 300 wide with a gap of 12, centred from 334 to 946, so x 790 falls in the
  // second one, 646 to 946. Ending the contact there leaves the footer held, which gives it the
  // "lit" class.
  menu().contact(1, {790, 648}, Phase::began, 0);
  menu().contact(1, {790, 648}, Phase::ended, 0);  // holds the details footer
  // Row 0 spans y 184 to 256 on screen, so y 220 is its middle. This contact stays down during the
  // frame, as "pressed" is drawn only while a finger is on the row.
  menu().contact(2, {640, 220}, Phase::began, 0);  // presses row 0
  ASSERT_EQ(touch_menu_state().held_footer, 1);
  ASSERT_EQ(touch_menu_state().pressed, 0);
  frame();
  EXPECT_TRUE(doc.shown);
  EXPECT_EQ(doc.rml, kGolden);
  EXPECT_EQ(doc.root->GetComputedValues().font_size(), 26) << "26 units";
  menu().contact(2, {640, 220}, Phase::cancelled, 0);
}

TEST_F(TouchMenuDocumentTest, PartsLeftOutAndTheScale) {
  TouchMenuView v = full_view();
  v.title.clear();
  v.facts.clear();
  menu().set_view(v, 0);
  frame();
  EXPECT_EQ(doc.rml.find("tm-title"), std::string::npos);
  EXPECT_EQ(doc.rml.find("tm-facts"), std::string::npos);
  // The detail lines alone keep the pane, although its facts are gone.
  EXPECT_NE(doc.rml.find("tm-detail"), std::string::npos);

  v.detail.clear();
  menu().set_view(v, 0);
  frame();
  EXPECT_EQ(doc.rml.find("tm-detail"), std::string::npos) << "a detail pane of zero height";
  EXPECT_EQ(doc.rml.find("tm-text"), std::string::npos);

  // A context twice the viewport: every box and the text twice as large.
  session.context->SetDimensions({2560, 1440});
  // The menu's viewport stays at 1280x720, so the scale is 2: the list's left edge goes from 160
  // to 320 and the text from 26 to 52. The search stops before the top value, which depends on the
  // title left out above.
  frame();
  EXPECT_NE(doc.rml.find("<div id='tm-list' style='left:320.0px;top:"), std::string::npos) << doc.rml;
  EXPECT_EQ(doc.root->GetComputedValues().font_size(), 52);
}

TEST_F(TouchMenuDocumentTest, AnUnchangedStateTouchesNoElement) {
  menu().set_view(full_view(), 0);
  frame();
  std::vector<Rml::Element*> before;
  doc.document->GetElementsByClassName(before, "tm-button");
  // Row 1 counts three times, for its two step buttons and the part between them; rows 0 and 2
  // count once each, and row 3 lies below the list.
  ASSERT_EQ(before.size(), 9u) << "five row parts, two tabs, two footers";
  // Taken after the first frame, so the compiles needed to build the menu are not counted against
  // the idle frames.
  const int compiles = render.compiles;
  for (int i = 0; i < 3; ++i) frame();
  std::vector<Rml::Element*> after;
  doc.document->GetElementsByClassName(after, "tm-button");
  EXPECT_EQ(after, before) << "the same elements";
  EXPECT_EQ(render.compiles, compiles) << "nothing compiled again";

  menu().set_view(full_view(), 10);  // the same view again: the same fragment
  frame();
  EXPECT_EQ(render.compiles, compiles);
  // The contact lands on row 0 and adds the "pressed" class, proof that the count does move when
  // the fragment differs.
  menu().contact(1, {640, 220}, Phase::began, 20);
  frame();
  EXPECT_GT(render.compiles, compiles) << "a press changes the fragment";
  menu().contact(1, {640, 220}, Phase::cancelled, 20);
}

TEST_F(TouchMenuDocumentTest, HiddenWhileNotPermittedAndRebuiltAfter) {
  menu().set_view(full_view(), 0);
  frame();
  ASSERT_TRUE(doc.shown);
  std::vector<Rml::Element*> first;
  doc.document->GetElementsByClassName(first, "tm-button");
  // The mark is set on the element itself and is not part of the fragment, so only an element that
  // survived would still carry it. Comparing pointers would prove less, since a new element may
  // get a freed address.
  first[0]->SetAttribute("data-old", "1");
  doc.permitted = false;  // the settings window opened
  frame();
  EXPECT_FALSE(doc.shown);
  EXPECT_TRUE(doc.rml.empty());
  EXPECT_FALSE(doc.document->IsVisible());
  // The view was not touched while hidden, so the menu must come back from the permission alone.
  doc.permitted = true;
  frame();
  EXPECT_TRUE(doc.shown);
  EXPECT_FALSE(doc.rml.empty());
  std::vector<Rml::Element*> again;
  doc.document->GetElementsByClassName(again, "tm-button");
  ASSERT_EQ(again.size(), first.size());
  EXPECT_FALSE(again[0]->HasAttribute("data-old")) << "rebuilt from scratch";

  // Here the document is still permitted; the missing view alone must hide it.
  menu().set_view(std::nullopt, 0);
  frame();
  EXPECT_FALSE(doc.shown) << "no menu";
  EXPECT_TRUE(doc.rml.empty());
  EXPECT_FALSE(TouchMenuDocument::wanted());
}

// Checks that the labels of one class share one font size, set by the widest of them, and that
// classes are fitted apart from each other.
TEST_F(TouchMenuDocumentTest, LabelsAreFittedAsARow) {
  // Footer labels that fit keep their size.
  menu().set_view(full_view(), 0);
  frame();
  std::vector<Rml::Element*> footers;
  doc.document->GetElementsByClassName(footers, "tm-footer");
  ASSERT_EQ(footers.size(), 2u);
  const float natural = footers[0]->GetFirstChild()->GetComputedValues().font_size();
  EXPECT_FLOAT_EQ(footers[1]->GetFirstChild()->GetComputedValues().font_size(), natural);

  // Three footers whose widest upper-case label is 1.5 times its button's
  // content width: all three at two thirds.
  Rml::ElementDocument* d = session.context->LoadDocumentFromMemory(
      "<rml><head><style>body { font-family: LatoLatin; font-size: 30px; } div { display: block; }"
      ".b { position: absolute; height: 40px; } span { white-space: nowrap; }</style></head><body></body></rml>");
  ASSERT_NE(d, nullptr);
  d->Show();
  d->SetInnerRML("<div class='b'><span>x</span></div>");
  // The probe span needs its font resolved before a string can be measured with it. It is gone
  // once the body is replaced further down, so the width is taken first.
  d->UpdateDocument();
  const std::vector<std::string> labels = {"Back", "Accept all", "Ok"};
  Rml::Element* probe = d->GetFirstChild()->GetFirstChild();
  // Measured in upper case although the markup holds "Accept all": the fitting has to allow for
  // the width of the upper-case text.
  const float widest = static_cast<float>(Rml::ElementUtilities::GetStringWidth(probe, "ACCEPT ALL"));
  std::string rml;
  for (std::size_t i = 0; i < labels.size(); ++i) {
    char style[96];
    // The boxes have no padding, so this width is the content width. With the widest label at 1.5
    // times that, the size must become 30 / 1.5 = 20 for all three, the short "Ok" included.
    std::snprintf(style, sizeof style, "left:%zupx;width:%.3fpx;", i * 400, widest / 1.5f);
    rml += std::string("<div class='b tm-footer' style='") + style + "'><span>" + labels[i] + "</span></div>";
  }
  rml += "<div class='b tm-tab' style='width:500px;'><span>Tab</span></div>";
  d->SetInnerRML(rml);
  // Called straight after the markup is replaced, with no update of the document in between.
  tarn::ui::fit_button_labels(d, "tm-footer", labels);
  tarn::ui::fit_button_labels(d, "tm-tab", {"Tab"});
  d->UpdateDocument();
  std::vector<Rml::Element*> fitted;
  d->GetElementsByClassName(fitted, "tm-footer");
  ASSERT_EQ(fitted.size(), 3u);
  for (Rml::Element* f : fitted) EXPECT_NEAR(f->GetFirstChild()->GetComputedValues().font_size(), 20, 0.01);
  std::vector<Rml::Element*> tabs;
  d->GetElementsByClassName(tabs, "tm-tab");
  ASSERT_EQ(tabs.size(), 1u);
  EXPECT_FLOAT_EQ(tabs[0]->GetFirstChild()->GetComputedValues().font_size(), 30) << "a tab that fits";
  // No element has this class, so there is a label without a button; the call must simply return.
  tarn::ui::fit_button_labels(d, "missing", {"x"});
}

}  // namespace
