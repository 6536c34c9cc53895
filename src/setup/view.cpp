// The setup window: SDL window (or surface), SDL renderer, the document layer
// with the setup document, and the session's state put into it every frame.
#include "tarn/setup/view.h"

#include <SDL3/SDL.h>

#include <algorithm>
#include <cstdio>
#include <sstream>

#include "tarn/setup/sdl_rml_renderer.hpp"
#include "tarn/ui/ui.h"
#include "view_internal.hpp"

namespace setup_ui {

namespace {

// Floor for the size asked for in ViewOptions, in window units. The limit to the screen is applied
// later, so a very small screen can still give a smaller window.
constexpr int kMinWidth = 320, kMinHeight = 240;
using Listener = detail::ButtonListener<Request>;

// Copies the text at once, so the message survives the later SDL calls that fail() makes through
// close().
std::string sdl_error() { return SDL_GetError(); }

// The whole file, or empty when it cannot be opened or reads short.
std::vector<Rml::byte> read_whole(const std::string& path) {
  std::vector<Rml::byte> bytes;
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return bytes;
  Rml::byte chunk[65536];
  for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, f)) > 0;) bytes.insert(bytes.end(), chunk, chunk + n);
  // fread answers 0 both at the end of the file and on an error; only ferror tells them apart, and
  // a partly read font must not be passed on.
  if (std::ferror(f)) bytes.clear();
  std::fclose(f);
  return bytes;
}

// Tests only that the file opens, not that it holds a usable font.
bool readable(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f) std::fclose(f);
  return f != nullptr;
}

}  // namespace

// Everything behind View. open() builds in a fixed order: SDL video, target and renderer, the
// layer's interfaces, the font, the context, the document. close() takes it down again. Between
// them, each frame() turns SDL events into layer input or queued requests, copies the session's
// state into the elements, draws, and lets the session validate. The view does not act on a
// request itself; the owner collects them with poll().
struct View::Impl {
  Impl(Session& s, ViewOptions o) : session(s), options(std::move(o)) {}

  // Held by reference, so the session must outlive the view.
  Session& session;
  ViewOptions options;
  SDL_Window* window = nullptr;
  // Set only when offscreen; window is set only when not. Code that needs a size or density asks
  // which of the two exists.
  SDL_Surface* surface = nullptr;
  SDL_Renderer* renderer = nullptr;
  std::unique_ptr<SdlRmlRenderer> render;
  std::unique_ptr<detail::SetupSystemInterface> system;
  std::unique_ptr<detail::SetupFileInterface> files;
  Rml::Context* context = nullptr;
  Rml::ElementDocument* document = nullptr;
  // Borrowed from the document and null whenever it is not loaded. An id missing from the markup
  // also leaves null, so each use checks first.
  Rml::Element *title = nullptr, *message = nullptr, *hint = nullptr, *footer = nullptr, *browse = nullptr,
               *rows = nullptr, *status = nullptr, *start = nullptr, *again = nullptr, *chooser = nullptr,
               *progress = nullptr, *progress_fill = nullptr;
  // Filled by the button listeners and by handle(), emptied by poll(). close() leaves it alone, so
  // requests not yet polled are still there afterwards.
  std::vector<Request> queue;
  // The layer reads a face loaded from memory in place until it shuts down.
  std::vector<Rml::byte> font;
  // The elements hold plain pointers to these, so they are freed only after the layer has shut
  // down. Each sits in its own allocation, so growth of the vector does not move it.
  std::vector<std::unique_ptr<Listener>> listeners;
  std::string last_error;
  bool video_initialised = false;
  bool running = false;
  bool rml_initialised = false;

  // Records the reason, then releases whatever open() had built so far. close() leaves last_error
  // alone, so the owner can still read it. Always answers false, so callers can return it
  // directly.
  bool fail(const std::string& why) {
    last_error = why;
    close();
    return false;
  }

  // Makes the surface or window and the renderer on it. On failure fail() has already run, so
  // open() just returns.
  bool make_target(int width, int height) {
    if (options.offscreen) {
      surface = SDL_CreateSurface(width, height, SDL_PIXELFORMAT_ARGB8888);
      if (!surface) return fail("the offscreen setup surface could not be created: " + sdl_error());
      renderer = SDL_CreateSoftwareRenderer(surface);
      if (!renderer) return fail("the offscreen setup renderer could not be created: " + sdl_error());
      return true;
    }
    SDL_Rect usable{};
    // Only a real window is limited, each side by itself: 960 x 540 on a usable area of 800 x 600
    // becomes 800 x 540. If the bounds cannot be read, the size stays as asked.
    if (SDL_GetDisplayUsableBounds(SDL_GetPrimaryDisplay(), &usable)) {
      if (usable.w > 0) width = std::min(width, usable.w);
      if (usable.h > 0) height = std::min(height, usable.h);
    }
    // Hidden until its renderer exists: making one may recreate the window
    // for another graphics API, and a window shown before that would appear
    // and vanish once for each try.
    SDL_WindowFlags flags =
        SDL_WINDOW_HIDDEN | SDL_WINDOW_HIGH_PIXEL_DENSITY | (options.resizable ? SDL_WINDOW_RESIZABLE : 0);
    window = SDL_CreateWindow(options.title.c_str(), width, height, flags);
    if (!window) return fail("the setup window could not be created: " + sdl_error());
    // A missing icon is only logged; the setup works without it.
    if (options.icon && !SDL_SetWindowIcon(window, options.icon)) {
      SDL_Log("setup_ui: the window icon was not applied: %s", SDL_GetError());
    }
    // A null name lets SDL pick a driver. The software one is the second try, for machines where
    // no other starts.
    renderer = SDL_CreateRenderer(window, nullptr);
    if (!renderer) renderer = SDL_CreateRenderer(window, "software");
    if (!renderer) return fail("the setup renderer could not be created: " + sdl_error());
    if (!SDL_ShowWindow(window)) return fail("the setup window could not be shown: " + sdl_error());
    // Where it is refused the owner's loop paces itself.
    SDL_SetRenderVSync(renderer, 1);
    return true;
  }

  // A font named in the options is the only one tried. Without one, the first fallback that opens
  // is taken, and if that fails to load, the rest are not tried.
  bool load_font() {
    std::string path = options.font_path;
    if (path.empty()) {
      for (const std::string& candidate : detail::fallback_fonts()) {
        if (readable(candidate)) {
          path = candidate;
          break;
        }
      }
      if (path.empty()) return fail("no usable UI font was found; name one in ViewOptions::font_path");
    }
    font = read_whole(path);
    if (font.empty()) return fail("the UI font could not be read: " + path);
    // "setup" is the family name the face is registered under, and the last argument also makes it
    // the fallback face for characters other faces lack. The bytes must already be in the member,
    // not in a local, because the layer goes on reading them.
    if (!Rml::LoadFontFace(Rml::Span<const Rml::byte>(font.data(), font.size()), "setup", Rml::Style::FontStyle::Normal,
                           Rml::Style::FontWeight::Normal, true)) {
      return fail("the UI font could not be loaded: " + path);
    }
    return true;
  }

  // Brings the context's density ratio and size in line with the target. Runs once in open() and
  // again on every resize or scale event.
  void apply_scale() {
    if (!context) return;
    // A scale given in the options wins over the display's; offscreen without one it is 1. The
    // ratio is then raised to at least 1: a given 0.5 becomes 1, and so does the 0 SDL answers on
    // failure, while a display scaled by 2 gives 2.
    float ratio = options.display_scale > 0 ? options.display_scale : window ? SDL_GetWindowDisplayScale(window) : 1;
    context->SetDensityIndependentPixelRatio(std::max(ratio, 1.0f));
    int w = 0, h = 0;
    if (window) {
      // The context works in pixels, which on a dense display are more than the window's own
      // units.
      SDL_GetWindowSizeInPixels(window, &w, &h);
    } else if (surface) {
      w = surface->w;
      h = surface->h;
    }
    context->SetDimensions({w, h});
  }

  Rml::Vector2i pixel_size() const { return context ? context->GetDimensions() : Rml::Vector2i{}; }

  // SDL reports the mouse in window units and the context expects pixels: x = 100 at a density of
  // 2 becomes 200.
  void move_mouse(float x, float y) {
    const float density = window ? SDL_GetWindowPixelDensity(window) : 1;
    context->ProcessMouseMove(int(x * density), int(y * density), 0);
  }

  // Plays a touch as the left mouse button: 1 presses, -1 releases, 0 only moves. SDL gives touch
  // positions as fractions of the window, so 0.25 across a context 960 wide is pixel 240. The move
  // comes first, so that press and release land on the element under the finger.
  void finger(const SDL_TouchFingerEvent& f, int button) {
    Rml::Vector2i size = pixel_size();
    context->ProcessMouseMove(int(f.x * float(size.x)), int(f.y * float(size.y)), 0);
    if (button > 0) context->ProcessMouseButtonDown(0, 0);
    if (button < 0) context->ProcessMouseButtonUp(0, 0);
  }

  void handle(const SDL_Event& e) {
    switch (e.type) {
      case SDL_EVENT_QUIT:
      // Closing is only asked for; the window stays until the owner acts on the request.
      case SDL_EVENT_WINDOW_CLOSE_REQUESTED: queue.push_back(Request::quit); break;
      case SDL_EVENT_WINDOW_RESIZED:
      case SDL_EVENT_WINDOW_PIXEL_SIZE_CHANGED:
      case SDL_EVENT_WINDOW_DISPLAY_SCALE_CHANGED: apply_scale(); break;
      case SDL_EVENT_KEY_DOWN:
        // The confirm keys follow the state: start once the files are ready or accepted, otherwise
        // browse for them.
        if (e.key.key == SDLK_RETURN || e.key.key == SDLK_SPACE || e.key.key == SDLK_KP_ENTER) {
          const Status s = session.status();
          queue.push_back(s == Status::ready || s == Status::accepted ? Request::start : Request::browse);
        } else if (e.key.key == SDLK_ESCAPE) {
          queue.push_back(Request::quit);
        }
        break;
      case SDL_EVENT_MOUSE_MOTION: move_mouse(e.motion.x, e.motion.y); break;
      case SDL_EVENT_MOUSE_BUTTON_DOWN:
        // The press carries its own position, so the pointer is moved there first; without a
        // preceding motion event the click would hit the old place.
        move_mouse(e.button.x, e.button.y);
        context->ProcessMouseButtonDown(0, 0);
        break;
      case SDL_EVENT_MOUSE_BUTTON_UP: context->ProcessMouseButtonUp(0, 0); break;
      case SDL_EVENT_FINGER_DOWN: finger(e.tfinger, 1); break;
      case SDL_EVENT_FINGER_MOTION: finger(e.tfinger, 0); break;
      case SDL_EVENT_FINGER_UP: finger(e.tfinger, -1); break;
      default: break;
    }
  }

  // Escapes the text, so that characters such as < in a message or label show as written and are
  // not parsed as markup.
  static void set_text(Rml::Element* e, const std::string& text) {
    if (e) e->SetInnerRML(tarn::ui::escape_rml(text));
  }

  // Puts the session's whole visible state into the document every frame, so no change in the
  // session needs to be signalled to the view.
  void refresh() {
    const Status s = session.status();
    if (start) start->SetClass("disabled", s != Status::ready && s != Status::accepted);
    // Visibility, unlike display, keeps the hidden element's space, so the layout does not jump
    // when the state changes.
    if (again) again->SetProperty("visibility", s == Status::needed ? "hidden" : "visible");
    if (chooser) chooser->SetProperty("visibility", s == Status::accepted ? "hidden" : "visible");
    if (status) {
      status->SetClass("rejected", s == Status::rejected);
      status->SetClass("accepted", s == Status::accepted);
      set_text(status, session.message());
    }
    const double p = session.progress();
    if (progress_fill) {
      std::ostringstream width;
      // Progress runs as a fraction: 0.425 gives a width of "42.5%". At 0 the whole bar is hidden.
      width << p * 100 << "%";
      progress_fill->SetProperty("width", width.str());
    }
    if (progress) {
      progress->SetProperty("visibility", p > 0 ? "visible" : "hidden");
      progress->SetClass("running", p > 0);
    }
    if (rows) {
      // The rows are rebuilt from scratch, so any pointer to an element inside them is good only
      // until the next refresh.
      std::string rml;
      for (const Entry& entry : session.entries()) {
        rml += entry.provided ? "<div class=\"row provided\">" : "<div class=\"row\">";
        rml += "<span class=\"mark\"></span><span class=\"label\">" + tarn::ui::escape_rml(entry.spec.label) +
               "</span></div>";
      }
      rows->SetInnerRML(rml);
    }
  }

  // Update() must come before Render(), since it applies the changed properties and lays out the
  // document. Nothing is presented here, which lets capture() read the picture before it is handed
  // over.
  void draw() {
    context->Update();
    SDL_SetRenderDrawColor(renderer, 0, 0, 0, 255);
    SDL_RenderClear(renderer);
    context->Render();
  }

  bool open();
  void close();
};

bool View::Impl::open() {
  // Opening an open view starts over from nothing.
  close();
  last_error.clear();
  if (!SDL_InitSubSystem(SDL_INIT_VIDEO)) {
    last_error = "SDL video is unavailable: " + sdl_error();
    return false;
  }
  video_initialised = true;
  const int width = std::max(options.width, kMinWidth), height = std::max(options.height, kMinHeight);
  if (!make_target(width, height)) return false;

  render = std::make_unique<SdlRmlRenderer>(renderer);
  system = std::make_unique<detail::SetupSystemInterface>();
  files = std::make_unique<detail::SetupFileInterface>();
  // The layer takes its interfaces before it is initialised, and its startup already uses them.
  Rml::SetRenderInterface(render.get());
  Rml::SetSystemInterface(system.get());
  Rml::SetFileInterface(files.get());
  if (!Rml::Initialise()) return fail("RmlUi could not be initialised");
  rml_initialised = true;
  if (!load_font()) return false;

  context = Rml::CreateContext("setup", {width, height});
  if (!context) return fail("the setup context could not be created");
  // The context was made with the size asked for; this replaces it with the target's real pixel
  // size and sets the ratio before the document is loaded.
  apply_scale();
  document = context->LoadDocumentFromMemory(std::string(assets::kDocumentRml), "setup.rml");
  if (!document) return fail("the setup document could not be loaded");
  document->Show();

  const struct {
    Rml::Element** slot;
    const char* id;
  } kElements[] = {
      {&title, "title"},   {&message, "message"}, {&hint, "hint"},         {&footer, "footer"},
      {&browse, "browse"}, {&rows, "rows"},       {&status, "status"},     {&start, "start"},
      {&again, "again"},   {&chooser, "chooser"}, {&progress, "progress"}, {&progress_fill, "progress-fill"},
  };
  for (const auto& e : kElements) *e.slot = document->GetElementById(e.id);

  const struct {
    Rml::Element* element;
    // The "again" button makes the same request as "browse".
    Request request;
  } kButtons[] = {{browse, Request::browse}, {start, Request::start}, {again, Request::browse}};
  for (const auto& b : kButtons) {
    if (!b.element) continue;
    listeners.push_back(std::make_unique<Listener>(&queue, b.request));
    b.element->AddEventListener("click", listeners.back().get());
  }
  const Config& config = session.config();
  // These texts come from the configuration and are set once; what the session changes is left to
  // refresh().
  set_text(title, config.title);
  set_text(message, config.message);
  set_text(hint, config.hint);
  set_text(footer, config.footer);
  set_text(browse, config.choose_label);
  running = true;
  refresh();
  return true;
}

// Takes down whatever exists, so it serves a full open, one that failed halfway, and a repeated
// call. The order matters: the document and context go first, then the layer, then what the layer
// was reading (listeners, font, interfaces), and last the SDL objects beneath them.
void View::Impl::close() {
  if (document) document->Close();
  if (context) Rml::RemoveContext("setup");
  document = nullptr;
  context = nullptr;
  for (Rml::Element** e : {&title, &message, &hint, &footer, &browse, &rows, &status, &start, &again, &chooser,
                           &progress, &progress_fill}) {
    *e = nullptr;
  }
  if (rml_initialised) {
    Rml::Shutdown();
    rml_initialised = false;
  }
  // The layer keeps the interfaces it was given; none of these may outlive
  // this view there.
  if (render) {
    Rml::SetRenderInterface(nullptr);
    Rml::SetSystemInterface(nullptr);
    Rml::SetFileInterface(nullptr);
  }
  listeners.clear();
  font.clear();
  render.reset();
  system.reset();
  files.reset();
  // The renderer goes before the window or surface it draws on.
  if (renderer) SDL_DestroyRenderer(renderer);
  if (window) SDL_DestroyWindow(window);
  if (surface) SDL_DestroySurface(surface);
  renderer = nullptr;
  window = nullptr;
  surface = nullptr;
  // SDL counts the users of a subsystem, so the quit must match one successful init; otherwise it
  // would take video away from another user.
  if (video_initialised) {
    SDL_QuitSubSystem(SDL_INIT_VIDEO);
    video_initialised = false;
  }
  running = false;
}

View::View(Session& session, ViewOptions options) : impl_(std::make_unique<Impl>(session, std::move(options))) {}

// The SDL handles in Impl are plain pointers that its own destructor would not release.
View::~View() { impl_->close(); }

bool View::open() { return impl_->open(); }
void View::close() { impl_->close(); }
bool View::running() const { return impl_->running; }

// The swap hands over each request once, in order, and leaves the queue empty.
std::vector<Request> View::poll() {
  std::vector<Request> out;
  out.swap(impl_->queue);
  return out;
}

void View::frame() {
  Impl& v = *impl_;
  if (!v.running) return;
  for (SDL_Event e; SDL_PollEvent(&e);) v.handle(e);
  v.refresh();
  v.draw();
  SDL_RenderPresent(v.renderer);
  // Comes after the present, so the state just drawn is on the screen before the session
  // validates; the outcome shows in the next frame.
  v.session.validate_if_ready();
}

// Stops frame() from doing anything more but leaves the window and its last picture up until
// close().
void View::finish() { impl_->running = false; }

const std::string& View::last_error() const { return impl_->last_error; }

// Draws the current state afresh instead of reading after a present, when the back buffer's
// content is undefined. Needs only a renderer and a context, so it also works after finish(). On
// failure the pixels are empty and both sizes 0.
bool View::capture(std::vector<std::uint32_t>& pixels, int& width, int& height) {
  Impl& v = *impl_;
  pixels.clear();
  width = height = 0;
  if (!v.renderer || !v.context) return false;
  v.draw();
  SDL_Surface* read = SDL_RenderReadPixels(v.renderer, nullptr);
  if (!read) return false;
  SDL_Surface* argb = SDL_ConvertSurface(read, SDL_PIXELFORMAT_ARGB8888);
  SDL_DestroySurface(read);
  if (!argb) return false;
  width = argb->w;
  height = argb->h;
  pixels.resize(std::size_t(width) * std::size_t(height));
  for (int y = 0; y < height; ++y) {
    // Copied row by row because a surface row may be padded: pitch can exceed width * 4, while the
    // output is packed.
    SDL_memcpy(&pixels[std::size_t(y) * std::size_t(width)], static_cast<const char*>(argb->pixels) + y * argb->pitch,
               std::size_t(width) * 4);
  }
  SDL_DestroySurface(argb);
  return true;
}

}  // namespace setup_ui
