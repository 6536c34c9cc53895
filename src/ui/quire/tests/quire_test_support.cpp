/*
 * Brings the library up and down around one context and holds the documents that the layout and
 * paint tests load into it. A test builds a Session on its own render interface, loads one of the
 * strings through the context, and reads the resulting boxes with border_box once layout has run.
 * The strings are tied to the numbers in the tests: sizes in dp grow with the session's ratio,
 * percentages follow the context's size, and element ids are looked up by name. Changing a border,
 * padding, font size or media limit here therefore shifts expected values there.
 */
#include "quire_test_support.hpp"


namespace quire::testing {

// The render interface is set before Initialise, and the fonts are loaded after it, before any
// document asks for LatoLatin. A constructor cannot use gtest's ASSERT macros, which return from
// the function, so failures are recorded and the code runs on; hence the null check before the
// ratio is set. `render` is not owned and has to outlive the session.
Session::Session(Rml::RenderInterface* render, Rml::Vector2i size, float ratio) {
  Rml::SetRenderInterface(render);
  EXPECT_TRUE(Rml::Initialise());
  EXPECT_TRUE(Rml::LoadFontFace(resource("LatoLatin-Regular.ttf")));
  EXPECT_TRUE(Rml::LoadFontFace(resource("LatoLatin-Bold.ttf")));
  context = Rml::CreateContext("test", size);
  EXPECT_NE(context, nullptr);
  if (context) context->SetDensityIndependentPixelRatio(ratio);
}

// Shutdown takes the context and its documents with it, so element pointers taken from this
// session must not be used afterwards.
Session::~Session() { Rml::Shutdown(); }

// Position and size both refer to the border area, so padding and border count but margins do not:
// a 400 px wide content box with 10 px padding and 2 px borders measures 424. The negative size
// for null cannot be mistaken for a laid-out box.
BoxF border_box(Rml::Element* e) {
  if (!e) return {-1, -1, -1, -1};
  Rml::Vector2f at = e->GetAbsoluteOffset(Rml::BoxArea::Border);
  Rml::Vector2f size = e->GetBox().GetSize(Rml::BoxArea::Border);
  return {at.x, at.y, size.x, size.y};
}

std::string resource(const std::string& name) { return std::string(ZIZ_UI_RESOURCE_DIR) + "/" + name; }

// A macro rather than a constant, because the documents join it to their text as adjacent string
// literals. The body fills the context without margins, so percentages on the absolute boxes
// inside it are shares of the whole context.
#define QUIRE_NOTICE_BODY \
  "body { width: 100%; height: 100%; margin: 0; overflow: hidden; pointer-events: none; font-family: LatoLatin; }\n"

// Place and size are left to the caller, which sets left, top, width and height on #skip. The
// fill's 55% and the border's 80% alpha are what the pixel test's expected colours are worked out
// from.
const char* const kSkipDocument =
    "<rml><head><title>Skip</title><style>\n" QUIRE_NOTICE_BODY
    "#skip { position: absolute; display: flex; align-items: center; justify-content: center; box-sizing: border-box;"
    " border: 2dp rgba(220, 238, 255, 80%); border-radius: 512dp; background-color: rgba(10, 18, 29, 55%); }\n"
    "#skip.active { border-color: #FFFFFF; background-color: rgba(255, 255, 255, 30%); }\n"
    "#skip-label { color: rgba(244, 249, 255, 96%); font-size: 18dp; font-weight: bold; text-transform: uppercase;"
    " letter-spacing: 1dp; }\n"
    "</style></head><body><div id='skip'><span id='skip-label'>Skip &#187;</span></div></body></rml>";

// Label and hint start empty, and the box has no place or size of its own. With border-box sizing,
// the 2dp border and 4dp by 12dp padding are taken from the inside of whatever size is set.
const char* const kReviveDocument =
    "<rml><head><title>Revive</title><style>\n" QUIRE_NOTICE_BODY
    "#revive { position: absolute; display: flex; flex-direction: column; align-items: center; justify-content: center;"
    " box-sizing: border-box; border: 2dp rgba(220, 238, 255, 80%); border-radius: 18dp;"
    " background-color: rgba(10, 18, 29, 70%); padding: 4dp 12dp; }\n"
    "#revive.short { border-color: rgba(255, 150, 140, 90%); }\n"
    "#revive.short #revive-label { color: rgba(255, 190, 180, 98%); }\n"
    "#revive-label { color: rgba(244, 249, 255, 96%); font-size: 18dp; font-weight: bold; text-align: center; }\n"
    "#revive-hint { color: rgba(200, 220, 240, 85%); font-size: 13dp; text-align: center; }\n"
    "</style></head><body><div id='revive'><div id='revive-label'></div><div id='revive-hint'></div></div>"
    "</body></rml>";

// Unlike the other two notices, this one carries its own left, top and width and uses content-box
// sizing, so its border box is wider than 20% by 32dp. The height is left to the text.
const char* const kAutosaveDocument =
    "<rml><head><title>Autosave</title><style>\n" QUIRE_NOTICE_BODY
    "#autosave { position: absolute; left: 40%; width: 20%; top: 24%; text-align: center;"
    " border: 2dp rgba(220, 238, 255, 80%); border-radius: 14dp; background-color: rgba(10, 18, 29, 70%);"
    " padding: 4dp 14dp; color: rgba(244, 249, 255, 96%); font-size: 16dp; font-weight: bold; }\n"
    "</style></head><body><div id='autosave'></div></body></rml>";

// The link is relative, so the caller has to pass a source path in the directory that holds
// setup.rcss.
const char* const kSetupDocument =
    "<rml><head><title>Setup</title><link type='text/rcss' href='setup.rcss' /></head><body>"
    "<div id='screen'><h1 id='title'>Setup</h1><p id='message'>Choose your files to continue.</p>"
    "<div id='panel'><div id='rows'></div><div id='chooser'><button id='browse'>Choose files</button>"
    "<p id='hint'>or one archive</p></div><div id='progress'><div id='progress-fill'></div></div>"
    "<p id='status'></p><div id='actions'><button id='start'>Start</button>"
    "<button id='again'>Choose different files</button></div></div><p id='footer'></p></div></body></rml>";

// The media blocks come after the plain rules and use the same selectors, so where several match,
// the last one decides: the order of the blocks is part of the result. The 440dp block has to stay
// last for its 21dp title to win over 24 and 22. A property that a later block leaves out keeps
// the value of an earlier match: at 600 x 420 the message takes 15dp from the width block but its
// 2dp margin from the 560dp block. Body centres #screen, which max-width stops at 640dp.
const char* const kSetupSheet = R"(
div, p, h1 { display: block; }
body { display: flex; flex-direction: column; align-items: center; justify-content: center; font-family: setup;
  font-size: 19dp; color: #e8ecf4; background-color: #0b0e14; width: 100%; height: 100%; }
#screen { box-sizing: border-box; width: 100%; max-width: 640dp; padding: 3% 4%; }
#title { font-size: 32dp; color: #ffffff; }
#message { color: #8b93a7; margin-top: 6dp; }
#panel { background-color: #141926; border: 1dp #232b3e; padding: 3% 4%; margin-top: 18dp; }
#rows { display: flex; flex-direction: column; }
.row { display: flex; flex-direction: row; align-items: center; width: 100%; min-height: 44dp; padding: 6dp 0dp; }
.row .mark { display: block; width: 30dp; height: 30dp; margin-right: 16dp; background-color: #1b2233; border: 2dp #3a4560; }
.row.provided .mark { background-color: #4fc98a; border: 2dp #4fc98a; }
.row .label { color: #8b93a7; font-size: 20dp; }
.row.provided .label { color: #e8ecf4; }
#chooser { margin-top: 20dp; }
#browse { display: block; background-color: #1d2740; border: 1dp #2f3d5c; color: #e8ecf4; font-size: 20dp; padding: 16dp;
  text-align: center; tab-index: auto; }
#browse:hover { background-color: #253252; }
#hint { color: #8b93a7; font-size: 16dp; margin-top: 10dp; }
#progress { height: 10dp; background-color: #232b3e; margin-top: 18dp; visibility: hidden; }
#progress-fill { width: 0%; height: 10dp; background-color: #5aa2ff; }
#status { color: #8b93a7; font-size: 18dp; min-height: 26dp; margin-top: 16dp; }
#status.rejected { color: #ff6b6b; }
#status.accepted { color: #4fc98a; }
#actions { margin-top: 6dp; }
#start { display: block; background-color: #5aa2ff; border: 1dp #5aa2ff; color: #0b0e14; font-size: 20dp; padding: 16dp;
  text-align: center; }
#start:hover { background-color: #6fb0ff; }
#start.disabled { background-color: #2a3348; border: 1dp #2a3348; color: #66708a; }
#again { display: block; margin-top: 12dp; background-color: #141926; border: 1dp #2f3d5c; color: #8b93a7;
  font-size: 18dp; padding: 13dp; text-align: center; }
#footer { color: #66708a; font-size: 16dp; margin-top: 18dp; }
@media (max-height: 560dp) {
  #screen { padding: 2% 3%; }
  #title { font-size: 24dp; }
  #message { font-size: 17dp; margin-top: 2dp; }
  #panel { margin-top: 10dp; padding: 2% 3%; }
  .row { min-height: 30dp; padding: 1dp 0dp; }
  .row .mark { width: 22dp; height: 22dp; margin-right: 12dp; }
  .row .label { font-size: 17dp; }
  #footer { margin-top: 8dp; font-size: 14dp; }
}
@media (max-width: 640dp) {
  #screen { padding: 3% 3%; }
  #title { font-size: 22dp; }
  #message { font-size: 15dp; }
}
@media (max-height: 440dp) {
  #screen { padding: 1% 3%; }
  #title { font-size: 21dp; }
  #progress { height: 0dp; margin-top: 0dp; }
  #progress.running { height: 6dp; margin-top: 6dp; }
  #progress-fill { height: 100%; }
}
)";

}  // namespace quire::testing
