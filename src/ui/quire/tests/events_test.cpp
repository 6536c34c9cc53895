// Input and lifetime: bubbling, clicks between press and release, hits
// through pointer-events none, Tab and Return, class changes, rebuilds in
// listeners, and what two Initialise/Shutdown cycles leave behind.
#include <functional>

#include "quire_test_support.hpp"

namespace quire::testing {
namespace {

// Can be attached to several elements at once; seen then shows the order in which an event reached
// them.
struct Recorder : Rml::EventListener {
  std::vector<std::string> seen;  // "type@current<-target"
  std::function<void(Rml::Event&)> also;
  void ProcessEvent(Rml::Event& e) override {
    // The ids are copied into the string before also runs, because that callback may rebuild the
    // tree and destroy the elements.
    seen.push_back(e.GetType() + "@" + e.GetCurrentElement()->GetId() + "<-" + e.GetTargetElement()->GetId());
    if (also) also(e);
  }
};

// Three 40px buttons stacked from the top: A covers y 0 to 40, B 40 to 80 and C 80 to 120, each
// 200px wide. The tests' click positions rely on this, and tab-index makes the three the tab
// stops.
const char* const kButtons =
    "<rml><head><style>body { width: 100%; height: 100%; font-family: LatoLatin; } div { display: block; }"
    ".b { display: block; height: 40px; width: 200px; tab-index: auto; }"
    "</style></head><body id='doc'><div id='panel'><div class='b' id='a'>A</div><div class='b' id='b'>B</div>"
    "<div class='b' id='c'>C</div></div></body></rml>";

// The move comes first so that press and release act on what is under the new position.
void click_at(Rml::Context* c, int x, int y) {
  c->ProcessMouseMove(x, y, 0);
  c->ProcessMouseButtonDown(0, 0);
  c->ProcessMouseButtonUp(0, 0);
}

// One recorder listens on a, b, panel and the document, so a click wrongly sent to b would show up
// too.
TEST(QuireEvents, ClicksBubbleToTheCommonAncestor) {
  RecordingRender render;
  Session s(&render);
  Rml::ElementDocument* doc = s.context->LoadDocumentFromMemory(kButtons);
  doc->Show();
  Recorder r;
  for (const char* id : {"a", "b", "panel"}) doc->GetElementById(id)->AddEventListener("click", &r);
  doc->AddEventListener("click", &r);
  click_at(s.context, 10, 10);
  EXPECT_EQ(r.seen, (std::vector<std::string>{"click@a<-a", "click@panel<-a", "click@doc<-a"}));
  r.seen.clear();
  s.context->ProcessMouseMove(10, 10, 0);
  s.context->ProcessMouseButtonDown(0, 0);
  // The press was at y 10, inside A, and y 50 is inside B. Neither saw both halves, so the click
  // starts at panel.
  s.context->ProcessMouseMove(10, 50, 0);
  s.context->ProcessMouseButtonUp(0, 0);
  EXPECT_EQ(r.seen, (std::vector<std::string>{"click@panel<-panel", "click@doc<-panel"}))
      << "down on A, up on B clicks their common ancestor";
  // Hover follows the pointer and not the press: B and its ancestor have it, A has lost it.
  EXPECT_TRUE(doc->GetElementById("b")->IsPseudoClassSet("hover"));
  EXPECT_TRUE(doc->GetElementById("panel")->IsPseudoClassSet("hover"));
  EXPECT_FALSE(doc->GetElementById("a")->IsPseudoClassSet("hover"));
}

TEST(QuireEvents, NoticesOverAButtonLeaveItHit) {
  RecordingRender render;
  Session s(&render);
  Rml::ElementDocument* buttons = s.context->LoadDocumentFromMemory(kButtons);
  Rml::ElementDocument* skip = s.context->LoadDocumentFromMemory(kSkipDocument);
  buttons->Show();
  skip->Show();
  Rml::Element* over = skip->GetElementById("skip");
  // Stretches the element from the top left corner over half the context each way, so the click at
  // (10, 10) falls under it.
  for (auto [p, v] : {std::pair{"left", "0%"}, {"top", "0%"}, {"width", "50%"}, {"height", "50%"}}) over->SetProperty(p, v);
  Recorder r;
  buttons->GetElementById("a")->AddEventListener("click", &r);
  click_at(s.context, 10, 10);
  EXPECT_EQ(r.seen, (std::vector<std::string>{"click@a<-a"})) << "pointer-events none lets the click through";
  EXPECT_EQ(s.context->GetHoverElement(), buttons->GetElementById("a"));
}

TEST(QuireEvents, TabThreeTimesThenReturn) {
  // own_keydown decides whether the button or the document listens for keydown, which is what
  // separates the two outcomes.
  struct Case {
    const char* what;
    bool own_keydown;
    std::vector<std::string> want;
  } cases[] = {
      {"a plain button gets one keydown and one click", false, {"keydown@a<-a", "click@a<-a"}},
      {"an element with its own keydown listener gets the keydown only", true, {"keydown@a<-a"}},
  };
  for (const Case& c : cases) {
    RecordingRender render;
    Session s(&render);
    Rml::ElementDocument* doc = s.context->LoadDocumentFromMemory(kButtons);
    doc->Show();
    Recorder on_a, on_doc;
    Rml::Element* a = doc->GetElementById("a");
    a->AddEventListener("click", &on_a);
    if (c.own_keydown) a->AddEventListener("keydown", &on_a);
    else doc->AddEventListener("keydown", &on_doc);
    // Nothing has focus at first, so three Tabs visit a, b and c.
    for (int i = 0; i < 3; ++i) s.context->ProcessKeyDown(Rml::Input::KI_TAB, 0);
    EXPECT_EQ(s.context->GetFocusElement(), doc->GetElementById("c")) << c.what;
    s.context->ProcessKeyDown(Rml::Input::KI_TAB, 0);
    EXPECT_EQ(s.context->GetFocusElement(), a) << c.what << ": Tab wraps";
    EXPECT_TRUE(a->IsPseudoClassSet("focus"));
    // Drops the keydowns of the Tab presses, leaving only what Return causes.
    on_doc.seen.clear();
    on_a.seen.clear();
    s.context->ProcessKeyDown(Rml::Input::KI_RETURN, 0);
    std::vector<std::string> got = on_a.seen;
    // The document's entry reads "keydown@doc<-a". It is cut at '@' and given the button's suffix,
    // then placed in front, so both cases can be compared in one form.
    for (const std::string& e : on_doc.seen) got.insert(got.begin(), e.substr(0, e.find('@')) + "@a<-a");
    EXPECT_EQ(got, c.want) << c.what;
    s.context->ProcessKeyDown(Rml::Input::KI_TAB, Rml::Input::KM_SHIFT);
    EXPECT_EQ(s.context->GetFocusElement(), doc->GetElementById("c")) << c.what << ": Shift-Tab wraps back";
  }
}

TEST(QuireEvents, ShortClassRecoloursTheLabel) {
  RecordingRender render;
  Session s(&render);
  Rml::ElementDocument* doc = s.context->LoadDocumentFromMemory(kReviveDocument);
  doc->Show();
  Rml::Element* label = doc->GetElementById("revive-label");
  label->SetInnerRML("Revive the party?");
  s.context->Render();
  // Taken after the first frame, which may compile; the second frame must leave it unchanged.
  int compiles = render.compiles;
  s.context->Render();
  EXPECT_EQ(render.compiles, compiles) << "an unchanged frame compiles nothing";
  // Searches the draws from the newest back for textured geometry that is still live and no higher
  // than the label's top, with 1px of slack, and takes its first vertex's colour. With no such
  // draw the result is a default colour.
  auto label_colour = [&] {
    Rml::Element* text = label->GetFirstChild();
    for (auto it = render.draws.rbegin(); it != render.draws.rend(); ++it) {
      if (it->texture && render.live_geometry.count(it->geometry) &&
          it->at.y >= label->GetAbsoluteOffset().y - 1 && text) {
        return render.live_geometry[it->geometry].vertices[0].colour;
      }
    }
    return Rml::ColourbPremultiplied{};
  };
  // Colours are premultiplied: 96% is an alpha of 245, and 244 * 245 / 255 gives 234.
  EXPECT_EQ(label_colour().red, Rml::byte(244 * 245 / 255 + 0)) << "rgba(244, 249, 255, 96%)";
  doc->GetElementById("revive")->SetClass("short", true);
  // Setting a class that is already set must do no harm, hence the repeat.
  doc->GetElementById("revive")->SetClass("short", true);
  // Without this the search could still find draws of the earlier frame.
  render.draws.clear();
  s.context->Render();
  Rml::ColourbPremultiplied now = label_colour();
  EXPECT_EQ(now.alpha, 250) << "rgba(255, 190, 180, 98%)";
  // 98% is an alpha of 250. 190 * 250 + 127 is 47627, and divided by 255 that gives 186.
  EXPECT_EQ(now.green, Rml::byte((190 * 250 + 127) / 255));
}

TEST(QuireEvents, RebuildInsideAListener) {
  RecordingRender render;
  Session s(&render);
  Rml::ElementDocument* doc = s.context->LoadDocumentFromMemory(kButtons);
  doc->Show();
  Rml::Element* panel = doc->GetElementById("panel");
  Recorder r;
  int rebuilds = 0;
  // Runs after each recorded event but acts only at panel, when the click on a has already bubbled
  // up. The rebuild thus removes the event's own target during dispatch.
  r.also = [&](Rml::Event& e) {
    if (e.GetCurrentElement() != panel) return;
    ++rebuilds;
    panel->SetInnerRML("<div class='b' id='a'>A again</div><div class='b' id='b'>B</div>");
    // The new a is a different element without listeners. Without this line the second click would
    // be recorded at panel only.
    panel->GetElementById("a")->AddEventListener("click", &r);
  };
  panel->AddEventListener("click", &r);
  doc->GetElementById("a")->AddEventListener("click", &r);
  // Focus is set on the old element, so the last check shows that it passes to its replacement by
  // id.
  doc->GetElementById("a")->Focus();
  click_at(s.context, 10, 10);
  click_at(s.context, 10, 10);
  EXPECT_EQ(rebuilds, 2);
  EXPECT_EQ(r.seen, (std::vector<std::string>{"click@a<-a", "click@panel<-a", "click@a<-a", "click@panel<-a"}));
  EXPECT_EQ(s.context->GetFocusElement(), panel->GetElementById("a")) << "the rebuilt element of that id keeps the focus";
  s.context->Render();
}

// The renderer outlives both sessions and counts what is live. The inner scope ends each session
// before the checks, and the second cycle shows that starting again after a shutdown works.
TEST(QuireEvents, TwoCyclesReleaseEverything) {
  RecordingRender render;
  for (int cycle = 0; cycle < 2; ++cycle) {
    {
      Session s(&render);
      Rml::ElementDocument* doc = s.context->LoadDocumentFromMemory(
          "<rml><head><style>body { font-family: LatoLatin; background-color: #102030; }</style></head>"
          "<body>Text <img src='icon.svg' /></body></rml>");
      doc->Show();
      s.context->Render();
      EXPECT_GT(render.live_geometry.size(), 0u);
      EXPECT_GT(render.live_textures.size(), 1u) << "an atlas and the image";
    }
    EXPECT_TRUE(render.live_geometry.empty()) << "cycle " << cycle;
    EXPECT_TRUE(render.live_textures.empty()) << "cycle " << cycle;
  }
}

TEST(QuireEvents, WheelAndTouchScroll) {
  RecordingRender render;
  Session s(&render, {400, 300}, 1);
  std::string rows;
  // 40 rows of 30px make 1200px of content in a 200px list, so the offset can reach 1000.
  for (int i = 0; i < 40; ++i) rows += "<div class='row' id='r" + std::to_string(i) + "'>Row</div>";
  Rml::ElementDocument* doc = s.context->LoadDocumentFromMemory(
      "<rml><head><style>body { width: 100%; height: 100%; font-family: LatoLatin; } div { display: block; }"
      "#list { height: 200px; overflow: auto; } .row { height: 30px; tab-index: auto; }</style></head>"
      "<body><div id='list'>" + rows + "</div></body></rml>");
  doc->Show();
  Rml::Element* list = doc->GetElementById("list");
  s.context->ProcessMouseMove(20, 20, 0);
  s.context->ProcessMouseWheel(1, 0);
  float line = list->GetComputedValues().line_height();
  // One wheel step moves three lines.
  EXPECT_FLOAT_EQ(list->GetScrollTop(), 3 * line);
  list->SetInnerRML(rows);
  s.context->Update();
  EXPECT_FLOAT_EQ(list->GetScrollTop(), 3 * line) << "a rebuild keeps the offset";
  list->SetScrollTop(0);
  Rml::Element* last = doc->GetElementById("r39");
  last->Focus();
  // The last row ends at 1200, and bringing that edge to the bottom of the list needs 1200 - 200 =
  // 1000.
  EXPECT_FLOAT_EQ(list->GetScrollTop(), 40 * 30 - 200) << "focus scrolls into view";
  list->SetScrollTop(0);
  s.context->ProcessTouchStart({{7, {50, 150}}}, 0);
  // 4px from the start point, still too little to become a drag.
  s.context->ProcessTouchMove({{7, {50, 146}}}, 0);
  EXPECT_FLOAT_EQ(list->GetScrollTop(), 0) << "under 8 dp is no drag";
  s.context->ProcessTouchMove({{7, {50, 100}}}, 0);
  // Measured from where the touch began, 150 to 100, so the first 4px are included once the drag
  // starts.
  EXPECT_FLOAT_EQ(list->GetScrollTop(), 50);
  Recorder r;
  // Attached while the drag is under way, so the recorder sees just what the release and the later
  // tap produce.
  list->AddEventListener("click", &r);
  s.context->ProcessTouchEnd({{7, {50, 100}}}, 0);
  EXPECT_TRUE(r.seen.empty()) << "a drag does not click";
  // A fresh touch with no move in between. The list is still scrolled by 50, so y 20 hits content
  // at 70, the row r2, and its click bubbles to the list.
  s.context->ProcessTouchStart({{8, {50, 20}}}, 0);
  s.context->ProcessTouchEnd({{8, {50, 20}}}, 0);
  EXPECT_EQ(r.seen.size(), 1u) << "a tap clicks";
}

}  // namespace
}  // namespace quire::testing
