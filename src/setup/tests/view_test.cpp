// The setup window drawn offscreen and read back: its colours, rows and
// status from the session, keys and clicks turned into requests, literal
// texts, the smallest size, fonts, and its system and file interfaces.
#include <SDL3/SDL.h>
#include <gtest/gtest.h>

#include <functional>

#include "screen_test_support.hpp"
#include "tarn/setup/view.h"
#include "tarn/ui/ui.h"
#include "view_internal.hpp"

namespace {

using namespace ziz::setup;
using setup_ui::Request;
using setup_ui::Session;
using setup_ui::Status;
using setup_ui::View;
using setup_ui::ViewOptions;

// Colours as 0xRRGGBB. Shot::count adds the opaque alpha itself, but a direct comparison with at()
// has to add 0xff000000.
constexpr std::uint32_t kGround = 0x0b0e14, kPanel = 0x141926, kButton = 0x1d2740, kWhite = 0xffffff,
                        kProvided = 0x4fc98a, kDisabled = 0x2a3348, kStart = 0x5aa2ff;

// Names the build's own font so that the drawing does not depend on the fonts installed on the
// machine.
ViewOptions offscreen(int width = 960, int height = 540) {
  ViewOptions o;
  o.width = width;
  o.height = height;
  o.font_path = ui_font();
  o.offscreen = true;
  return o;
}

setup_ui::Config two_rows(const std::string& title = "Setup") {
  setup_ui::Config c;
  c.title = title;
  c.files = {{"a", "a.dat", "File A"}, {"b", "b.dat", "File B"}};
  return c;
}

// A named-file session over a temporary directory with a.dat and b.dat in
// it, whose validator answers `verdict`.
struct Files {
  // The directory and the verdict are declared before the session because its constructor uses the
  // directory and its validator reads the verdict through this object. They are also destroyed
  // after it.
  ziz::testing::TempDir dir;
  std::string verdict;
  Session session;
  explicit Files(setup_ui::Config config = two_rows())
      : session(std::move(config), {dir / "staging", 1 << 20},
                [this](const std::vector<setup_ui::StagedFile>&) { return verdict; }) {
    // Both names have five characters, so each file holds exactly its own name.
    for (const char* n : {"a.dat", "b.dat"}) ziz::testing::write_file(dir / n, {reinterpret_cast<const unsigned char*>(n), 5});
  }
  void add(const char* name) {
    std::string error;
    session.add_selected({dir / name}, error);
  }
};

// A failed ASSERT here leaves only this function; the test is marked as failed but goes on.
void push(SDL_Event e) { ASSERT_TRUE(SDL_PushEvent(&e)) << SDL_GetError(); }

void push_key(SDL_Keycode key) {
  SDL_Event e{};
  e.type = SDL_EVENT_KEY_DOWN;
  e.key.key = key;
  push(e);
}

// Press and release are both queued at the same point, because a click needs the pair on one
// element.
void push_click(int x, int y) {
  SDL_Event e{};
  e.type = SDL_EVENT_MOUSE_BUTTON_DOWN;
  e.button.x = float(x);
  e.button.y = float(y);
  e.button.button = SDL_BUTTON_LEFT;
  push(e);
  e.type = SDL_EVENT_MOUSE_BUTTON_UP;
  push(e);
}

// The frame takes the queued events and turns them into requests; poll() then hands those over.
// Polling without a frame would miss events just pushed.
std::vector<Request> after_frame(View& view) {
  view.frame();
  return view.poll();
}

TEST(SetupView, TheScreenShowsItsColoursAndTheSessionsRows) {
  Files f;
  View view(f.session, offscreen());
  ASSERT_TRUE(view.open()) << view.last_error();
  f.add("a.dat");
  view.frame();
  ASSERT_EQ(f.session.status(), Status::needed);
  Shot s = shoot(view);
  ASSERT_EQ(s.width, 960);
  ASSERT_EQ(s.height, 540);
  EXPECT_EQ(s.at(2, 2), 0xff000000u | kGround);
  const Box panel = box("panel"), browse = box("browse"), start = box("start");
  // The text and the buttons cover part of the panel, so a quarter of its area in the plain colour
  // is enough. The other area checks allow for letters and edges in the same way.
  EXPECT_GT(s.count(panel, kPanel), int(panel.w * panel.h / 4));
  EXPECT_GT(s.count(browse, kButton), int(browse.w * browse.h / 2));
  EXPECT_GT(s.count(box("title"), kWhite), 20) << "the title's letters";
  EXPECT_GT(s.count(start, kDisabled), int(start.w * start.h / 2)) << "Start is disabled while a row is missing";

  Rml::Element* rows = element("rows");
  ASSERT_EQ(rows->GetNumChildren(), 2);
  EXPECT_TRUE(rows->GetChild(0)->IsClassSet("provided"));
  EXPECT_FALSE(rows->GetChild(1)->IsClassSet("provided"));
  // The first child of a row is its mark, whose fill shows whether the file is there.
  const Box first = box(rows->GetChild(0)->GetFirstChild()), second = box(rows->GetChild(1)->GetFirstChild());
  EXPECT_GT(s.count(first, kProvided), int(first.w * first.h / 2)) << "the first mark is filled";
  EXPECT_EQ(s.count(second, kProvided), 0);
  EXPECT_FALSE(element("again")->IsVisible()) << "hidden while rows are needed";
  EXPECT_EQ(element("status")->GetInnerRML(), "Still needed: b.dat");
  EXPECT_FALSE(element("progress")->IsVisible());

  f.verdict = "those are not the files";
  f.add("b.dat");
  view.frame();  // validates at its end
  ASSERT_EQ(f.session.status(), Status::rejected);
  // The frame before drew the screen first and validated afterwards, so the rejection can be seen
  // only after another one.
  view.frame();
  EXPECT_TRUE(element("again")->IsVisible()) << "visible after a rejection";
  EXPECT_TRUE(element("status")->IsClassSet("rejected"));
  s = shoot(view);
  EXPECT_GT(s.count(box("status"), 0xff6b6b), 20) << "the reason in red";
  EXPECT_TRUE(element("start")->IsClassSet("disabled")) << "a rejected set cannot start";

  f.session.set_progress(0.25);
  view.frame();
  s = shoot(view);
  const Box bar = box("progress");
  EXPECT_TRUE(element("progress")->IsVisible());
  // One row through the middle of the bar is counted. At 0.25 a bar 400 pixels wide should have
  // about 100 in the filled colour, and 2 either way are allowed for rounding.
  EXPECT_NEAR(s.count_row(bar, bar.cy(), kStart), bar.w / 4, 2) << "a quarter of the bar";
}

TEST(SetupView, KeysAndClicksBecomeRequests) {
  Files f;
  View view(f.session, offscreen());
  ASSERT_TRUE(view.open()) << view.last_error();
  view.frame();
  // The cases share one view and one session, and none of them adds a file, so each starts with
  // the status still needed. The actions are functions because they look up element boxes when
  // they run, after the first frame has laid out the page.
  struct Case {
    const char* what;
    std::function<void()> act;
    std::vector<Request> want;
  } cases[] = {
      {"Return while needed", [] { push_key(SDLK_RETURN); }, {Request::browse}},
      {"Space and keypad Enter", [] { push_key(SDLK_SPACE); push_key(SDLK_KP_ENTER); }, {Request::browse, Request::browse}},
      {"Escape", [] { push_key(SDLK_ESCAPE); }, {Request::quit}},
      {"another key", [] { push_key(SDLK_A); }, {}},
      {"the close button",
       [] {
         SDL_Event e{};
         e.type = SDL_EVENT_WINDOW_CLOSE_REQUESTED;
         push(e);
       },
       {Request::quit}},
      {"a click on the choose button", [] { push_click(box("browse").cx(), box("browse").cy()); }, {Request::browse}},
      {"a click on the hidden again button", [] { push_click(box("again").cx(), box("again").cy()); }, {}},
      {"a click on the disabled Start", [] { push_click(box("start").cx(), box("start").cy()); }, {Request::start}},
      {"a finger on the choose button",
       [] {
         SDL_Event e{};
         e.type = SDL_EVENT_FINGER_DOWN;
         // SDL gives finger positions as fractions of the window from 0 to 1, so the pixel
         // position is divided by the window's size.
         e.tfinger.x = float(box("browse").cx()) / 960;
         e.tfinger.y = float(box("browse").cy()) / 540;
         push(e);
         e.type = SDL_EVENT_FINGER_UP;
         push(e);
       },
       {Request::browse}},
  };
  for (const Case& c : cases) {
    // Each act only queues events; the frame on the next line processes them. An exact match of
    // the list also catches a request reported twice.
    c.act();
    EXPECT_EQ(after_frame(view), c.want) << c.what;
    // Even Escape and the close button only produce a quit request. The view keeps running until
    // finish() is called.
    EXPECT_TRUE(view.running()) << c.what << ": the owner decides";
  }
  f.add("a.dat");
  f.add("b.dat");
  // Both rows are filled now, and this frame validates them. The verdict is empty, so the set is
  // accepted, and from here on Return means start instead of browse.
  view.frame();
  ASSERT_EQ(f.session.status(), Status::accepted);
  push_key(SDLK_RETURN);
  EXPECT_EQ(after_frame(view), std::vector<Request>{Request::start}) << "Return once the files are there";
  EXPECT_FALSE(element("chooser")->IsVisible());
  push_click(box("again").cx(), box("again").cy());
  EXPECT_EQ(after_frame(view), std::vector<Request>{Request::browse}) << "the again button once visible";
  view.finish();
  EXPECT_FALSE(view.running());
  // The event still goes into SDL's queue, but a finished view must not make a request of it.
  push_key(SDLK_RETURN);
  EXPECT_TRUE(after_frame(view).empty()) << "a finished view handles nothing";
}

// A title full of markup has to come out as text. If it were inserted unescaped, the page would
// hold a b element and the title would have several children.
TEST(SetupView, ConfigTextsAreShownLiterally) {
  const std::string title = "<b>x</b> & \"y\"";
  Files f(two_rows(title));
  View view(f.session, offscreen());
  ASSERT_TRUE(view.open()) << view.last_error();
  view.frame();
  Rml::Element* t = element("title");
  EXPECT_EQ(t->GetInnerRML(), "&lt;b&gt;x&lt;/b&gt; &amp; \"y\"") << "one text, as the layer writes it back";
  std::vector<Rml::Element*> bold;
  Rml::GetContext("setup")->GetDocument(0)->GetElementsByTagName(bold, "b");
  EXPECT_TRUE(bold.empty()) << "no tag was made";
  EXPECT_EQ(t->GetNumChildren(), 1);
  // Escaping is applied once to whatever is given, without looking for entities already there, so
  // &amp; becomes &amp;amp;. Quotes and the empty text pass unchanged.
  for (auto [text, want] : {std::pair{"it's", "it's"}, {"a<b>c", "a&lt;b&gt;c"}, {"", ""}, {"&amp;", "&amp;amp;"}}) {
    EXPECT_EQ(tarn::ui::escape_rml(text), want) << text;
  }
}

// Sizes under the minimum are raised for each side, so 100 x 50 becomes 320 x 240. The scale
// changes the density ratio and the font but not the pixel size asked for: at scale 2 the image
// stays 960 x 540.
TEST(SetupView, SizesAndScales) {
  Files f;
  struct Case {
    const char* what;
    int width, height;
    float scale;
    int want_width, want_height;
    float ratio;
  } cases[] = {
      {"the requested size", 960, 540, 0, 960, 540, 1},
      {"raised to 320 x 240", 100, 50, 0, 320, 240, 1},
      {"a scale under 1 counts as 1", 960, 540, 0.5f, 960, 540, 1},
      {"a scale of 2", 960, 540, 2, 960, 540, 2},
  };
  for (const Case& c : cases) {
    ViewOptions o = offscreen(c.width, c.height);
    o.display_scale = c.scale;
    View view(f.session, o);
    ASSERT_TRUE(view.open()) << c.what << ": " << view.last_error();
    view.frame();
    Shot s = shoot(view);
    EXPECT_EQ(s.width, c.want_width) << c.what;
    EXPECT_EQ(s.height, c.want_height) << c.what;
    EXPECT_EQ(Rml::GetContext("setup")->GetDensityIndependentPixelRatio(), c.ratio) << c.what;
    // The base font is 19 units high, so a ratio of 2 gives 38 pixels.
    EXPECT_FLOAT_EQ(Rml::GetContext("setup")->GetDocument(0)->GetComputedValues().font_size(), 19 * c.ratio) << c.what;
    // Only the smallest window is checked for this, since there the Start button is most likely to
    // be pushed past the lower edge.
    if (c.want_height == 240) {
      const Box start = box("start");
      EXPECT_GE(start.y, 0) << c.what;
      EXPECT_LE(start.y + start.h, 240) << c.what << ": Start stays reachable";
    }
    int windows = 0;
    // SDL returns an allocated array that the caller has to free; only the count is wanted here.
    SDL_free(SDL_GetWindows(&windows));
    EXPECT_EQ(windows, 0) << c.what << ": offscreen makes no window";
  }
}

TEST(SetupView, OpenCloseOpenDrawsTheSamePixels) {
  Files f;
  View view(f.session, offscreen());
  ASSERT_TRUE(view.open()) << view.last_error();
  view.frame();
  const Shot first = shoot(view);
  view.close();
  // Closing twice must do no harm.
  view.close();
  EXPECT_FALSE(view.running());
  // The vector starts with one pixel so that the failed capture can be seen to empty it.
  std::vector<std::uint32_t> pixels{1};
  int w = 1, h = 1;
  EXPECT_FALSE(view.capture(pixels, w, h)) << "closed";
  EXPECT_TRUE(pixels.empty());
  ASSERT_TRUE(view.open()) << view.last_error();
  view.frame();
  const Shot second = shoot(view);
  // Compared as a plain truth value, because EXPECT_EQ could print from both vectors on a failure,
  // and each holds 960 * 540 = 518400 pixels.
  EXPECT_TRUE(first.pixels == second.pixels);
  // The first view has to be closed before the next one opens, as both use the UI context named
  // setup.
  view.close();
  View other(f.session, offscreen());
  ASSERT_TRUE(other.open()) << "another view after the first closed: " << other.last_error();
  other.frame();
  EXPECT_TRUE(shoot(other).pixels == first.pixels);
}

TEST(SetupView, FontsAreNamedOrFoundInTheFallbackList) {
  Files f;
  // A reference to the list the view itself uses, so each round can replace it. The saved copy is
  // put back at the end; the checks in this test are all EXPECT, which do not return early and
  // skip that.
  std::vector<std::string>& fallbacks = setup_ui::detail::fallback_fonts();
  const std::vector<std::string> saved = fallbacks;
  ziz::testing::TempDir dir;
  ziz::testing::write_file(dir / "empty.ttf", {});
  ziz::testing::write_file(dir / "junk.ttf", {reinterpret_cast<const unsigned char*>("not a font"), 10});
  const std::string missing = (dir / "missing.ttf").string();
  // A named font is final: if it is missing or unusable, opening fails even when a fallback would
  // work. The fallback list is tried in order only when the name is empty, so a missing first
  // entry is passed over for the next one.
  struct Case {
    const char* what;
    std::string font_path;
    std::vector<std::string> fallbacks;
    std::string error;  // empty: opens
  } cases[] = {
      {"a named font", ui_font(), {}, ""},
      {"a named font that is missing", missing, {ui_font()}, "the UI font could not be read: " + missing},
      {"an empty named font", (dir / "empty.ttf").string(), {}, "the UI font could not be read: " + (dir / "empty.ttf").string()},
      {"a named file that is no font", (dir / "junk.ttf").string(), {},
       "the UI font could not be loaded: " + (dir / "junk.ttf").string()},
      {"the first fallback that opens", "", {missing, ui_font()}, ""},
      {"no fallback opens", "", {missing}, "no usable UI font was found; name one in ViewOptions::font_path"},
  };
  for (const Case& c : cases) {
    fallbacks = c.fallbacks;
    ViewOptions o = offscreen();
    o.font_path = c.font_path;
    View view(f.session, o);
    EXPECT_EQ(view.open(), c.error.empty()) << c.what;
    EXPECT_EQ(view.last_error(), c.error) << c.what;
    EXPECT_EQ(view.running(), c.error.empty()) << c.what;
    // A failed open must not leave its context behind, or the next round would find it still
    // there.
    EXPECT_EQ(Rml::GetContext("setup") != nullptr, c.error.empty()) << c.what << ": torn down after a failure";
    view.close();
  }
  fallbacks = saved;
}

TEST(SetupView, TheFileInterfaceServesTheCompiledTextsAndTheDisk) {
  using setup_ui::detail::SetupFileInterface;
  ziz::testing::TempDir dir;
  ziz::testing::write_file(dir / "disk.txt", {reinterpret_cast<const unsigned char*>("0123456789"), 10});
  SetupFileInterface files;
  const std::string rml(setup_ui::assets::kDocumentRml), rcss(setup_ui::assets::kDocumentRcss);
  // Handles count up from 1, and a failed open gives 0 without using up a number, so the last
  // entry gets 5. The compiled texts are picked by the last part of the path, with either slash as
  // separator; other names are read from disk.
  struct Open {
    std::string path;
    Rml::FileHandle handle;
    std::string text;  // what a whole read gives
  } opens[] = {
      {"setup.rml", 1, rml},
      {"any/dir/setup.rcss", 2, rcss},
      {"C:\\ui\\setup.rml", 3, rml},
      {(dir / "disk.txt").string(), 4, "0123456789"},
      {(dir / "missing.txt").string(), 0, ""},
      {(dir / "disk.txt").string(), 5, "0123456789"},
  };
  for (const Open& o : opens) {
    EXPECT_EQ(files.Open(o.path), o.handle) << o.path;
    if (!o.handle) continue;
    EXPECT_EQ(files.Length(o.handle), o.text.size()) << o.path;
    // Four bytes more than the file holds, to show that a read stops at the end and returns the
    // true count.
    std::string got(o.text.size() + 4, '\0');
    got.resize(files.Read(got.data(), got.size(), o.handle));
    EXPECT_EQ(got, o.text) << o.path;
  }
  files.Close(2);
  // Neither 0 nor 42 is an open handle; closing them must change nothing, as the later checks on
  // open handles show.
  files.Close(0);
  files.Close(42);
  char c = 0;
  EXPECT_EQ(files.Read(&c, 1, 2), 0u) << "closed";
  EXPECT_FALSE(files.Seek(2, 0, SEEK_SET));
  EXPECT_EQ(files.Tell(9), 0u) << "unknown";
  // Handle 2 is free again by now, yet the next number is given, so an old handle can never reach
  // a newer file.
  EXPECT_EQ(files.Open("setup.rml"), 6u) << "handles are never reused";

  // Seek rules: memory files (handle 1, rml) only land inside; disk files
  // (handle 4, ten bytes) as the stream allows.
  const long size = long(rml.size());
  // The seeks run in order and each starts where the last one ended. On handle 1, 3 and then 2
  // onward gives 5, and 6 back would be -1, so it is refused and the position stays 5. On the disk
  // file the refused -20 leaves the position at 0, not at the earlier 9. The unknown origin 7 is
  // refused in memory but accepted on disk.
  struct SeekCase {
    Rml::FileHandle handle;
    long offset;
    int origin;
    bool ok;
    std::size_t at;  // Tell afterwards
  } seeks[] = {
      {1, 3, SEEK_SET, true, 3},        {1, 2, SEEK_CUR, true, 5},          {1, -6, SEEK_CUR, false, 5},
      {1, 0, SEEK_END, true, rml.size()}, {1, 1, SEEK_END, false, rml.size()}, {1, -size, SEEK_END, true, 0},
      {1, size + 1, SEEK_SET, false, 0}, {1, 1, 7, false, 0},               {4, 4, SEEK_SET, true, 4},
      {4, -2, SEEK_CUR, true, 2},       {4, -1, SEEK_END, true, 9},         {4, -20, SEEK_SET, false, 0},
      {4, 3, 7, true, 3},
  };
  for (const SeekCase& s : seeks) {
    EXPECT_EQ(files.Seek(s.handle, s.offset, s.origin), s.ok) << s.handle << " " << s.offset << " " << s.origin;
    EXPECT_EQ(files.Tell(s.handle), s.at) << s.handle << " " << s.offset << " " << s.origin;
  }
  // Zeroed and longer than the three bytes expected, so the result is a terminated string that can
  // be compared as text.
  char rest[16] = {};
  // From position 7 of ten bytes only three remain, although sixteen are asked for.
  files.Seek(4, 7, SEEK_SET);
  EXPECT_EQ(files.Read(rest, sizeof rest, 4), 3u) << "a read stops at the end";
  EXPECT_STREQ(rest, "789");
}

TEST(SetupView, TheSystemInterfaceNamesCursorsAndKeepsTheClipboard) {
  using setup_ui::detail::SetupSystemInterface;
  struct Case {
    const char* name;
    SDL_SystemCursor want;
  } cases[] = {
      {"pointer", SDL_SYSTEM_CURSOR_POINTER}, {"text", SDL_SYSTEM_CURSOR_TEXT},
      {"cross", SDL_SYSTEM_CURSOR_CROSSHAIR}, {"", SDL_SYSTEM_CURSOR_DEFAULT},
      {"move", SDL_SYSTEM_CURSOR_DEFAULT},    {"Pointer", SDL_SYSTEM_CURSOR_DEFAULT},
  };
  // The names are case-sensitive, and an unknown or empty one gives the default cursor. cursor_for
  // is called without an object, so this part runs before SDL is started.
  for (const Case& c : cases) EXPECT_EQ(SetupSystemInterface::cursor_for(c.name), c.want) << c.name;

  // Cursors and the clipboard belong to SDL's video part, so it has to be running before the
  // interface is used.
  ASSERT_TRUE(SDL_Init(SDL_INIT_VIDEO)) << SDL_GetError();
  {
    // The inner block destroys the interface before SDL_Quit, so its clean-up happens while SDL is
    // still running.
    SetupSystemInterface system;
    system.SetMouseCursor("pointer");
    SDL_Cursor* first = SDL_GetCursor();
    system.SetMouseCursor("text");
    system.SetMouseCursor("pointer");
    // A video driver without a mouse may have no current cursor, and then there is nothing to
    // compare. Where there is one, going to text and back must give the same pointer, not a newly
    // made cursor.
    if (first) {
      EXPECT_EQ(SDL_GetCursor(), first) << "one cursor per kind";
    }
    system.SetClipboardText("copied text");
    Rml::String text = "before";
    system.GetClipboardText(text);
    EXPECT_EQ(text, "copied text");
    const double t0 = system.GetElapsedTime();
    SDL_Delay(20);
    // The time is in seconds; a little less than the 20 ms delay is accepted to allow for the
    // clock's resolution.
    EXPECT_GE(system.GetElapsedTime() - t0, 0.015);
  }
  SDL_Quit();
}

}  // namespace
