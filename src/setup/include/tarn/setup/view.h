// setup_ui::View: a Session shown as one document in a window of its own (or
// drawn into a surface, offscreen), drawn with SDL's 2D renderer. The owner
// calls frame() in a loop and acts on the requests poll() returns; the view
// never waits. One thread: the one that made it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tarn/setup/session.h"

struct SDL_Surface;

namespace setup_ui {

struct ViewOptions {
  std::string title = "Setup";
  int width = 960;  // window coordinates; raised to at least 320 x 240
  int height = 540;
  bool resizable = true;
  std::string font_path;     // empty: the first fallback font that opens
  float display_scale = 0;   // 0 or less follows the window's display
  SDL_Surface* icon = nullptr;  // not owned
  bool offscreen = false;    // a software renderer on a surface, no window
};

enum class Request : std::uint8_t { browse = 0, start = 1, quit = 2 };

class View {
 public:
  View(Session& session, ViewOptions options);
  ~View();
  View(const View&) = delete;
  View& operator=(const View&) = delete;

  // Creates the window, renderer and document; false with last_error() set,
  // everything made so far torn down again.
  bool open();
  // Tears everything down; safe to call again.
  void close();
  bool running() const;
  // The requests queued since the last call, oldest first.
  std::vector<Request> poll();
  // Handles pending events, refreshes the document from the session,
  // renders and presents, then lets the session validate.
  void frame();
  void finish();
  const std::string& last_error() const;
  // The current document rendered (not presented) and read back as
  // ARGB8888, row after row; false without a renderer or when the read-back
  // fails.
  bool capture(std::vector<std::uint32_t>& pixels, int& width, int& height);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The document and its style sheet, compiled in.
namespace assets {
extern const std::string_view kDocumentRml;
extern const std::string_view kDocumentRcss;
}  // namespace assets

}  // namespace setup_ui
