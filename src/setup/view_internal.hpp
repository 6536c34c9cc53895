// The setup window's platform pieces for the document layer (clock, cursors
// and clipboard; the compiled-in document and sheet as files), its text
// escaping and the seam its tests choose the fallback fonts through.
#pragma once

#include <SDL3/SDL_mouse.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "quire/rml.hpp"

namespace setup_ui::detail {

class SetupSystemInterface : public Rml::SystemInterface {
 public:
  SetupSystemInterface() = default;
  ~SetupSystemInterface() override;
  SetupSystemInterface(const SetupSystemInterface&) = delete;
  SetupSystemInterface& operator=(const SetupSystemInterface&) = delete;

  double GetElapsedTime() override;
  // "pointer", "text" and "cross"; any other name is the default cursor.
  void SetMouseCursor(const Rml::String& cursor_name) override;
  void SetClipboardText(const Rml::String& text) override;
  void GetClipboardText(Rml::String& text) override;

  // Which system cursor a name asks for.
  static SDL_SystemCursor cursor_for(const Rml::String& cursor_name);

 private:
  // One cursor per kind, made on first use and kept until destruction.
  SDL_Cursor* cursors[SDL_SYSTEM_CURSOR_COUNT] = {};
};

class SetupFileInterface : public Rml::FileInterface {
 public:
  struct Base {
    virtual ~Base() = default;
    virtual std::size_t Read(void* buffer, std::size_t size) = 0;
    virtual bool Seek(long offset, int origin) = 0;
    virtual std::size_t Tell() = 0;
  };
  // A copy of a text and a position inside it.
  struct MemoryFile : Base {
    explicit MemoryFile(std::string text_) : text(std::move(text_)) {}
    std::size_t Read(void* buffer, std::size_t size) override;
    // Only to a position between 0 and the length; else nothing moves.
    bool Seek(long offset, int origin) override;
    std::size_t Tell() override { return position; }
    std::string text;
    std::size_t position = 0;
  };
  struct FileFile : Base {
    explicit FileFile(std::ifstream in_) : in(std::move(in_)) {}
    std::size_t Read(void* buffer, std::size_t size) override;
    bool Seek(long offset, int origin) override;
    std::size_t Tell() override;
    std::ifstream in;
  };

  // "setup.rml" and "setup.rcss" (after the last '/' or '\') are the
  // compiled-in texts; any other path is read from disk. The handle is a
  // 1-based position, never reused.
  Rml::FileHandle Open(const Rml::String& path) override;
  void Close(Rml::FileHandle file) override;
  std::size_t Read(void* buffer, std::size_t size, Rml::FileHandle file) override;
  bool Seek(Rml::FileHandle file, long offset, int origin) override;
  std::size_t Tell(Rml::FileHandle file) override;

 private:
  Base* find(Rml::FileHandle file) const;
  std::vector<std::unique_ptr<Base>> files;
};

// Appends its request to the view's queue on every click.
template <typename Request>
class ButtonListener : public Rml::EventListener {
 public:
  ButtonListener(std::vector<Request>* queue_, Request request_) : queue(queue_), request(request_) {}
  void ProcessEvent(Rml::Event& event) override {
    if (event.GetType() == "click") queue->push_back(request);
  }

 private:
  std::vector<Request>* queue;
  Request request;
};

// The fonts tried, in order, when the options name none.
std::vector<std::string>& fallback_fonts();

}  // namespace setup_ui::detail
