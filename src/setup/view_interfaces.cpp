// The setup window's system and file interfaces, its escaping and its
// fallback fonts.
#include <SDL3/SDL_clipboard.h>
#include <SDL3/SDL_stdinc.h>
#include <SDL3/SDL_timer.h>

#include <cstring>

#include "tarn/setup/view.h"
#include "view_internal.hpp"

namespace setup_ui::detail {

// Slots of cursor kinds that were not used are still null.
SetupSystemInterface::~SetupSystemInterface() {
  for (SDL_Cursor* c : cursors) {
    if (c) SDL_DestroyCursor(c);
  }
}

// SDL counts milliseconds and the layer wants seconds: 1500 becomes 1.5.
double SetupSystemInterface::GetElapsedTime() { return SDL_GetTicks() / 1000.0; }

// Any name not in the table, the empty one included, gives the default cursor.
SDL_SystemCursor SetupSystemInterface::cursor_for(const Rml::String& name) {
  static constexpr struct {
    const char* name;
    SDL_SystemCursor cursor;
  } kCursors[] = {
      {"pointer", SDL_SYSTEM_CURSOR_POINTER},
      {"text", SDL_SYSTEM_CURSOR_TEXT},
      {"cross", SDL_SYSTEM_CURSOR_CROSSHAIR},
  };
  for (const auto& row : kCursors) {
    if (name == row.name) return row.cursor;
  }
  return SDL_SYSTEM_CURSOR_DEFAULT;
}

void SetupSystemInterface::SetMouseCursor(const Rml::String& name) {
  const SDL_SystemCursor kind = cursor_for(name);
  // A reference to the slot, so a cursor created below is kept and reused. If creation fails, the
  // slot stays null, the present cursor remains, and the next call tries again.
  SDL_Cursor*& cursor = cursors[kind];
  if (!cursor) cursor = SDL_CreateSystemCursor(kind);
  if (cursor) SDL_SetCursor(cursor);
}

void SetupSystemInterface::SetClipboardText(const Rml::String& text) { SDL_SetClipboardText(text.c_str()); }

void SetupSystemInterface::GetClipboardText(Rml::String& text) {
  char* raw = SDL_GetClipboardText();
  if (!raw) return;
  text = raw;
  // SDL allocated the text for the caller, so it is copied and then freed with SDL's own function.
  SDL_free(raw);
}

// Gives what is left when less than asked: with 10 bytes and position 8, a read of 4 answers 2,
// and at the end 0. Relies on position never passing the size, which Seek() ensures; otherwise the
// subtraction would wrap.
std::size_t SetupFileInterface::MemoryFile::Read(void* buffer, std::size_t size) {
  const std::size_t n = std::min(size, text.size() - position);
  std::memcpy(buffer, text.data() + position, n);
  position += n;
  return n;
}

bool SetupFileInterface::MemoryFile::Seek(long offset, int origin) {
  long base = 0;
  switch (origin) {
    case SEEK_SET: base = 0; break;
    case SEEK_CUR: base = static_cast<long>(position); break;
    case SEEK_END: base = static_cast<long>(text.size()); break;
    default: return false;
  }
  const long to = base + offset;
  // The end itself is a valid position: in 100 bytes, -10 from the end gives 90 and 0 gives 100,
  // but 1 past it is refused. A refused seek leaves the position as it was.
  if (to < 0 || to > static_cast<long>(text.size())) return false;
  position = static_cast<std::size_t>(to);
  return true;
}

std::size_t SetupFileInterface::FileFile::Read(void* buffer, std::size_t size) {
  in.read(static_cast<char*>(buffer), static_cast<std::streamsize>(size));
  // The count is short at the end of the file, and the stream is then in a failed state until
  // Seek() clears it.
  return static_cast<std::size_t>(in.gcount());
}

bool SetupFileInterface::FileFile::Seek(long offset, int origin) {
  // Without this, a seek after a read that reached the end would fail.
  in.clear();
  in.seekg(offset, origin == SEEK_CUR ? std::ios::cur : origin == SEEK_END ? std::ios::end : std::ios::beg);
  return !in.fail() && !in.bad();
}

std::size_t SetupFileInterface::FileFile::Tell() {
  const std::streamoff at = in.tellg();
  // tellg answers -1 on a failed stream, which must not turn into a huge unsigned value.
  return at < 0 ? 0 : static_cast<std::size_t>(at);
}

// The two built-in documents are matched by the name after the last slash or backslash, so
// "ui/setup.rcss" also gets the built-in sheet; other paths are read from disk. The handle is the
// slot's index plus one, because 0 tells the layer that opening failed.
Rml::FileHandle SetupFileInterface::Open(const Rml::String& path) {
  const std::size_t cut = path.find_last_of("/\\");
  const std::string name = cut == std::string::npos ? path : path.substr(cut + 1);
  std::unique_ptr<Base> file;
  if (name == "setup.rml") {
    file = std::make_unique<MemoryFile>(std::string(assets::kDocumentRml));
  } else if (name == "setup.rcss") {
    file = std::make_unique<MemoryFile>(std::string(assets::kDocumentRcss));
  } else {
    std::ifstream in(path, std::ios::binary);
    if (!in) return 0;
    file = std::make_unique<FileFile>(std::move(in));
  }
  files.push_back(std::move(file));
  return files.size();
}

// Null for 0, for a handle out of range and for a closed file, so the calls below answer 0 or
// false for these.
SetupFileInterface::Base* SetupFileInterface::find(Rml::FileHandle file) const {
  return file >= 1 && file <= files.size() ? files[file - 1].get() : nullptr;
}

void SetupFileInterface::Close(Rml::FileHandle file) {
  // The slot is emptied, not erased: erasing would shift the later files and break their handles.
  if (find(file)) files[file - 1].reset();
}

std::size_t SetupFileInterface::Read(void* buffer, std::size_t size, Rml::FileHandle file) {
  Base* f = find(file);
  return f ? f->Read(buffer, size) : 0;
}

bool SetupFileInterface::Seek(Rml::FileHandle file, long offset, int origin) {
  Base* f = find(file);
  return f && f->Seek(offset, origin);
}

std::size_t SetupFileInterface::Tell(Rml::FileHandle file) {
  Base* f = find(file);
  return f ? f->Tell() : 0;
}

// In order of preference, as the first one that opens is used. The list is returned by reference,
// so a caller's change to it lasts for the process.
std::vector<std::string>& fallback_fonts() {
  static std::vector<std::string> fonts = {
      "/system/fonts/Roboto-Regular.ttf",
      "/usr/share/fonts/dejavu/DejaVuSans.ttf",
      "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf",
      "/usr/share/fonts/TTF/DejaVuSans.ttf",
      "/usr/share/fonts/dejavu-sans-fonts/DejaVuSans.ttf",
      "/usr/share/fonts/liberation-sans-fonts/LiberationSans-Regular.ttf",
      "/usr/share/fonts/truetype/liberation/LiberationSans-Regular.ttf",
      "/usr/share/fonts/noto-sans/NotoSans-Regular.ttf",
      "/Library/Fonts/Arial.ttf",
      "/System/Library/Fonts/Helvetica.ttc",
  };
  return fonts;
}

}  // namespace setup_ui::detail
