// Boxes as documents lay out: the notice documents, the setup window at its
// sizes and scales, a touch-menu fragment and absolute percentages.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "quire_test_support.hpp"

namespace quire::testing {
namespace {

// Allows 0.01 px on each value, so products such as 720 * 0.09 = 64.8 may carry float rounding. A
// null element arrives from border_box as a box of -1s and fails on its numbers instead of
// crashing; `what` tells which box and case failed.
void expect_box(Rml::Element* e, BoxF want, const std::string& what) {
  BoxF got = border_box(e);
  EXPECT_NEAR(got.x, want.x, 0.01) << what << " x";
  EXPECT_NEAR(got.y, want.y, 0.01) << what << " y";
  EXPECT_NEAR(got.w, want.w, 0.01) << what << " width";
  EXPECT_NEAR(got.h, want.h, 0.01) << what << " height";
}

// The banner's box comes from percentages of 1280 x 720 alone: 30% and 40% of 1280 give 384 and
// 512, 13% and 9% of 720 give 93.6 and 64.8. Its sheet uses border-box sizing, so dp borders and
// padding stay inside and the ratio changes nothing. The autosave notice sets no box-sizing, so
// its dp edges add to the 20% width: 256 + 2 * (2 + 14) = 288 at ratio 1, and 256 + 48 = 304 at
// 1.5.
TEST(QuireLayout, NoticeDocumentsAtTheirRatios) {
  struct Case {
    float ratio;
    BoxF banner;
    float autosave_x, autosave_w;
  } cases[] = {
      {1.0f, {384, 93.6f, 512, 64.8f}, 512, 288},
      {1.5f, {384, 93.6f, 512, 64.8f}, 512, 304},
  };
  for (const Case& c : cases) {
    // Declared before the session and so destroyed after it, because Rml::Shutdown in ~Session may
    // still hand geometry and textures back to the render interface.
    RecordingRender render;
    Session s(&render, {1280, 720}, c.ratio);
    Rml::ElementDocument* revive = s.context->LoadDocumentFromMemory(kReviveDocument);
    Rml::ElementDocument* autosave = s.context->LoadDocumentFromMemory(kAutosaveDocument);
    ASSERT_TRUE(revive && autosave);
    Rml::Element* banner = revive->GetElementById("revive");
    // The revive sheet gives neither place nor size, so both are set inline here, as percentages
    // of the body.
    banner->SetProperty("left", "30%");
    banner->SetProperty("top", "13%");
    banner->SetProperty("width", "40%");
    banner->SetProperty("height", "9%");
    autosave->GetElementById("autosave")->SetInnerRML("Autosaved");
    revive->Show();
    autosave->Show();
    s.context->Update();
    std::string what = "ratio " + std::to_string(c.ratio);
    expect_box(banner, c.banner, what + " banner");
    BoxF a = border_box(autosave->GetElementById("autosave"));
    EXPECT_NEAR(a.x, c.autosave_x, 0.01) << what;
    EXPECT_NEAR(a.w, c.autosave_w, 0.01) << what;
    EXPECT_NEAR(a.y, 720 * 0.24f, 0.01) << what;
    // Without text the notice would be only its edges, 2 * (2 + 4) = 12dp high, so a height above
    // 16dp shows that a line was laid out.
    EXPECT_GT(a.h, 16 * c.ratio) << what << ": the notice holds a line of text";
  }
}

TEST(QuireLayout, SetupWindowFollowsItsMediaBlocks) {
  // The process id in the name keeps test processes that run side by side from sharing a sheet.
  std::filesystem::path dir = std::filesystem::temp_directory_path() / ("quire-setup-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before a document links to it.
  std::ofstream(dir / "setup.rcss") << kSetupSheet;
  // The media limits are in dp, so the size counts after division by the ratio: 1920 x 1200 at 2
  // is 960 x 600 dp, matches no block, and gives the first case's numbers doubled. Centring a
  // 640dp screen leaves (960 - 640) / 2 = 160 on its left. At 600 x 420 all three blocks match,
  // setting the title to 24, then 22, then 21dp, and the screen fills the width, so its x is 0.
  struct Case {
    const char* what;
    Rml::Vector2i size;
    float ratio;
    float screen_x, title_px, body_px;
  } cases[] = {
      {"960x600 keeps the full sizes", {960, 600}, 1, 160, 32, 19},
      {"960x540 is a phone in landscape", {960, 540}, 1, 160, 24, 19},
      {"600x420: the later block wins", {600, 420}, 1, 0, 21, 19},
      {"a display scaled by 2", {1920, 1200}, 2, 320, 64, 38},
  };
  std::string font = read_file(resource("LatoLatin-Regular.ttf"));
  for (const Case& c : cases) {
    RecordingRender render;
    Session s(&render, c.size, c.ratio);
    // Each pass shuts the library down with its session, so the face is loaded again every time.
    // `font` lives outside the loop and its bytes outlive the sessions that get a span over them.
    // The family name has to match the font-family in kSetupSheet.
    ASSERT_TRUE(Rml::LoadFontFace(Rml::Span<const Rml::byte>(reinterpret_cast<const Rml::byte*>(font.data()), font.size()),
                                  "setup", Rml::Style::FontStyle::Normal, Rml::Style::FontWeight::Normal, true));
    // No setup.rml is written; its path only serves as the base against which the relative link to
    // setup.rcss resolves.
    Rml::ElementDocument* doc = s.context->LoadDocumentFromMemory(kSetupDocument, (dir / "setup.rml").string());
    ASSERT_NE(doc, nullptr);
    doc->Show();
    s.context->Update();
    EXPECT_NEAR(border_box(doc->GetElementById("screen")).x, c.screen_x, 0.01) << c.what;
    EXPECT_FLOAT_EQ(doc->GetElementById("title")->GetComputedValues().font_size(), c.title_px) << c.what;
    EXPECT_FLOAT_EQ(doc->GetComputedValues().font_size(), c.body_px) << c.what;
    BoxF title = border_box(doc->GetElementById("title")), message = border_box(doc->GetElementById("message"));
    EXPECT_GT(title.h, 0) << c.what;
    EXPECT_GE(message.y, title.y + title.h) << c.what << ": blocks stack";
  }
  std::filesystem::remove_all(dir);
}

TEST(QuireLayout, TouchMenuFragmentPlacesItsBoxes) {
  RecordingRender render;
  Session s(&render, {1280, 720}, 1);
  Rml::ElementDocument* doc = s.context->LoadDocumentFromMemory(
      "<rml><head><style>"
      "body { width: 100%; height: 100%; font-family: LatoLatin; }"
      "#tm-panel, #tm-list, #tm-title, .tm-button, .tm-cover { position: absolute; }"
      ".tm-button { display: flex; align-items: center; overflow: hidden; }"
      ".tm-label { font-size: 1em; white-space: nowrap; }"
      "</style></head><body id='tm-root'></body></rml>");
  ASSERT_NE(doc, nullptr);
  doc->Show();
  // The labels' 1em resolves against this inherited size, which gives the 26 expected below.
  doc->SetProperty("font-size", "26.0px");
  doc->SetInnerRML(
      "<div id='tm-panel' style='left:100.0px;top:50.0px;width:600.0px;height:400.0px;'></div>"
      "<div id='tm-list' style='left:112.0px;top:120.0px;width:576.0px;height:240.0px;'>"
      "<div class='tm-button focused' style='left:0.0px;top:0.0px;width:576.0px;height:60.0px;'>"
      "<span class='tm-label'>Resume &amp; save</span></div>"
      "<div class='tm-button' style='left:0.0px;top:60.0px;width:576.0px;height:60.0px;'>"
      "<span class='tm-label'>Options</span></div></div>"
      "<div class='tm-cover' style='left:112.0px;top:44.0px;width:576.0px;height:76.0px;'></div>"
      "<div id='tm-title' style='left:112.0px;top:62.0px;width:576.0px;height:40.0px;'><span>Menu</span></div>");
  s.context->Update();
  expect_box(doc->GetElementById("tm-panel"), {100, 50, 600, 400}, "panel");
  expect_box(doc->GetElementById("tm-list"), {112, 120, 576, 240}, "list");
  std::vector<Rml::Element*> buttons;
  doc->GetElementsByClassName(buttons, "tm-button");
  ASSERT_EQ(buttons.size(), 2u);
  // The second row has top 60 in a list at y 120, hence 180; measured from the body it would be
  // 60.
  expect_box(buttons[1], {112, 180, 576, 60}, "a row is placed from the list's corner");
  Rml::Element* label = buttons[0]->GetFirstChild();
  EXPECT_FLOAT_EQ(label->GetComputedValues().font_size(), 26);
  BoxF l = border_box(label);
  EXPECT_NEAR(l.y + l.h / 2, 120 + 30, 1.0) << "the label is centred in its row";
  // The whole string is measured against its two parts, with 2 px of slack for spacing that
  // depends on the neighbouring glyph at the join, such as kerning.
  EXPECT_NEAR(Rml::ElementUtilities::GetStringWidth(label, "RESUME & SAVE"),
              Rml::ElementUtilities::GetStringWidth(label, "RESUME") + Rml::ElementUtilities::GetStringWidth(label, " & SAVE"), 2);
}

TEST(QuireLayout, AbsolutePercentagesTakeTheNearestPositionedBox) {
  RecordingRender render;
  // At ratio 2 the frame's 5dp padding is 10 px a side, while lengths in px stay as written. The
  // plain div between frame and zone is not positioned, so the zone's percentages pass over it to
  // the frame: 10% and 25% of 420 are 42 and 105, 50% and 10% of 220 are 110 and 22.
  Session s(&render, {1000, 500}, 2);
  Rml::ElementDocument* doc = s.context->LoadDocumentFromMemory(
      "<rml><head><style>body { width: 100%; height: 100%; } div { display: block; }"
      "#frame { position: relative; margin-left: 100px; width: 400px; height: 200px; padding: 5dp; border: 1dp #000000; }"
      ".zone { position: absolute; left: 10%; top: 50%; width: 25%; height: 10%; }"
      "#loose { position: absolute; left: 50%; top: 50%; width: 10%; height: 10%; }"
      "#right { position: absolute; right: 10px; bottom: 0px; width: 20px; height: 20px; }"
      "</style></head><body><div id='frame'><div><div class='zone' id='inner'></div></div></div>"
      "<div id='loose'></div><div id='right'></div></body></rml>");
  ASSERT_NE(doc, nullptr);
  doc->Show();
  s.context->Update();
  // The frame's padding box is 420 x 220 at (102, 2): its border is 2 px.
  expect_box(doc->GetElementById("inner"), {102 + 42, 2 + 110, 105, 22}, "% of the positioned ancestor");
  expect_box(doc->GetElementById("loose"), {500, 250, 100, 50}, "% of the body");
  // Placed from the far edges of the 1000 x 500 body: 1000 - 10 - 20 = 970 and 500 - 0 - 20 = 480.
  expect_box(doc->GetElementById("right"), {970, 480, 20, 20}, "right and bottom");
  // Moving a zone lays out that zone alone.
  Rml::Element* inner = doc->GetElementById("inner");
  inner->SetProperty("left", "0%");
  s.context->Update();
  expect_box(inner, {102, 112, 105, 22}, "moved");
}

// An image's source is loaded and drawn whatever sizes its box: the
// image's own size, a width alone (the height keeps its ratio), or both.
TEST(QuireLayout, ImagesLoadWhateverSizesTheirBox) {
  RecordingRender render;
  // A 2:1 image tells width from height in the results: a width of 48 alone must give 48 * 12 / 24
  // = 24, while the 30 x 30 box overrides the ratio.
  render.image_size = {24, 12};
  Session s(&render, {400, 300}, 1);
  Rml::ElementDocument* doc = s.context->LoadDocumentFromMemory(
      "<rml><head><style>div { display: block; } #w { width: 48px; } #wh { width: 30px; height: 30px; }</style>"
      "</head><body><div><img id='own' src='own.svg' /></div><div><img id='w' src='w.svg' /></div>"
      "<div><img id='wh' src='wh.svg' /></div></body></rml>");
  ASSERT_NE(doc, nullptr);
  doc->Show();
  // No Update call comes first, so Render itself has to bring the layout up to date for the boxes
  // checked below.
  s.context->Render();
  EXPECT_EQ(render.loaded, (std::vector<std::string>{"own.svg", "w.svg", "wh.svg"}));
  struct Case {
    const char* id;
    float w, h;
  } cases[] = {{"own", 24, 12}, {"w", 48, 24}, {"wh", 30, 30}};
  for (const Case& c : cases) {
    BoxF b = border_box(doc->GetElementById(c.id));
    EXPECT_FLOAT_EQ(b.w, c.w) << c.id;
    EXPECT_FLOAT_EQ(b.h, c.h) << c.id;
  }
  // The document holds no text, so glyph textures cannot add to the count. The recorder hands out
  // handles from 1, which leaves 0 to mean untextured.
  std::size_t textured = std::count_if(render.draws.begin(), render.draws.end(),
                                       [](const RecordingRender::Draw& d) { return d.texture != 0; });
  EXPECT_EQ(textured, 3u) << "each image draws with its texture";
}

}  // namespace
}  // namespace quire::testing
