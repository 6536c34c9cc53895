// Contexts and their documents, the process-wide interfaces, Initialise and
// Shutdown, the texture cache and the interfaces' default slots.
#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <map>

#include "internal.hpp"
#include "pellum/log.h"

namespace Rml {

using namespace detail;

namespace {

// Fallback file interface over C stdio. A FileHandle is the FILE pointer itself, recast, so a
// failed fopen gives a null handle, and the other methods test for that before touching stdio.
class DiskFiles final : public FileInterface {
 public:
  FileHandle Open(const String& path) override {
    // Binary mode keeps byte counts exact on platforms that translate line ends in text mode.
    // LoadFile compares the bytes read with the measured length and would fail on a mismatch.
    std::FILE* f = std::fopen(path.c_str(), "rb");
    return reinterpret_cast<FileHandle>(f);
  }
  void Close(FileHandle file) override {
    if (file) std::fclose(reinterpret_cast<std::FILE*>(file));
  }
  std::size_t Read(void* buffer, std::size_t size, FileHandle file) override {
    // An item size of 1 makes fread count bytes, so a short read reports how much arrived.
    return file ? std::fread(buffer, 1, size, reinterpret_cast<std::FILE*>(file)) : 0;
  }
  bool Seek(FileHandle file, long offset, int origin) override {
    return file && std::fseek(reinterpret_cast<std::FILE*>(file), offset, origin) == 0;
  }
  std::size_t Tell(FileHandle file) override {
    // ftell signals failure with -1. A null handle takes the same path, and both come out as 0
    // because the return type is unsigned.
    long at = file ? std::ftell(reinterpret_cast<std::FILE*>(file)) : -1;
    return at < 0 ? 0 : static_cast<std::size_t>(at);
  }
};

class DefaultSystem final : public SystemInterface {};

// State shared by the whole process. The three interface pointers are borrowed and are not deleted
// here. A null system or files falls back to the built-in member, while render has no fallback.
struct Core {
  SystemInterface* system = nullptr;
  RenderInterface* render = nullptr;
  FileInterface* files = nullptr;
  DefaultSystem default_system;
  DiskFiles disk;
  bool initialised = false;
  std::vector<std::unique_ptr<Context>> contexts;
  // One loaded image, found by its source string. users counts the texture_acquire calls not yet
  // matched by a texture_release.
  struct CachedTexture {
    std::string source;
    TextureHandle handle = 0;
    Vector2i size;
    int users = 0;
  };
  std::vector<CachedTexture> textures;
};

// Built on first use, so the setters and logging work before Initialise.
Core& core() {
  static Core c;
  return c;
}

}  // namespace

// ------------------------------------------------------------------ globals

void SetSystemInterface(SystemInterface* system_interface) { core().system = system_interface; }
SystemInterface* GetSystemInterface() { return core().system ? core().system : &core().default_system; }
void SetRenderInterface(RenderInterface* render_interface) { core().render = render_interface; }
RenderInterface* GetRenderInterface() { return core().render; }
void SetFileInterface(FileInterface* file_interface) { core().files = file_interface; }
FileInterface* GetFileInterface() { return core().files ? core().files : &core().disk; }

// SetRenderInterface must come first, as rendering has no built-in default. Calling this again
// while initialised succeeds and changes nothing.
bool Initialise() {
  Core& c = core();
  if (c.initialised) return true;
  if (!c.render) {
    Log::Message(Log::LT_ERROR, "quire: Initialise needs a render interface.");
    return false;
  }
  c.initialised = true;
  return true;
}

void Shutdown() {
  Core& c = core();
  // Contexts go first: their elements hand back geometry and textures as they die, which needs the
  // render interface and the texture cache still in place.
  c.contexts.clear();
  // Releases entries that are still cached, whatever their user count says.
  for (Core::CachedTexture& t : c.textures) {
    if (t.handle && c.render) c.render->ReleaseTexture(t.handle);
  }
  c.textures.clear();
  fonts_shutdown(c.render);
  log_once_reset();
  c.initialised = false;
  // The interfaces are dropped last because the steps above use render. Starting again therefore
  // takes a new SetRenderInterface before Initialise.
  c.system = nullptr;
  c.render = nullptr;
  c.files = nullptr;
}

// Returns null, with a logged error, before Initialise, for a text input handler or for a name in
// use. The list owns the context; the returned pointer stays good until RemoveContext or Shutdown,
// even as the list grows, because the list holds pointers.
Context* CreateContext(const String& name, Vector2i dimensions, RenderInterface* render_interface, void* text_input_handler) {
  Core& c = core();
  if (!c.initialised) {
    Log::Message(Log::LT_ERROR, "quire: CreateContext before Initialise.");
    return nullptr;
  }
  if (text_input_handler) {
    Log::Message(Log::LT_ERROR, "quire: text input handlers are not supported.");
    return nullptr;
  }
  if (GetContext(name)) {
    Log::Message(Log::LT_ERROR, "quire: a context named '%s' exists already.", name.c_str());
    return nullptr;
  }
  auto context = std::make_unique<Context>(name);
  // Null is allowed here: Render and render_of then use the process-wide interface.
  context->impl().render = render_interface;
  context->SetDimensions(dimensions);
  c.contexts.push_back(std::move(context));
  return c.contexts.back().get();
}

bool RemoveContext(const String& name) {
  auto& list = core().contexts;
  auto it = std::find_if(list.begin(), list.end(), [&](const auto& x) { return x->GetName() == name; });
  if (it == list.end()) return false;
  list.erase(it);
  return true;
}

Context* GetContext(const String& name) {
  for (auto& x : core().contexts) {
    if (x->GetName() == name) return x.get();
  }
  return nullptr;
}

int GetNumContexts() { return static_cast<int>(core().contexts.size()); }

namespace detail {

// Looks the source up in the cache before loading. Each successful call adds one user and must be
// paired with one texture_release. Two elements showing the same image share a handle, with users
// at 2.
TextureHandle texture_acquire(const std::string& source, Vector2i* size) {
  Core& c = core();
  for (Core::CachedTexture& t : c.textures) {
    if (t.source == source && t.handle) {
      ++t.users;
      *size = t.size;
      return t.handle;
    }
  }
  if (!c.render) return 0;
  Vector2i dims;
  TextureHandle h = c.render->LoadTexture(dims, source);
  // A failed load is not cached, so the next request tries the file again, while log_once keeps
  // the warning from repeating.
  if (!h) {
    log_once(Log::LT_WARNING, "texture " + source, "quire: the image %s could not be loaded.", source.c_str());
    *size = {};
    return 0;
  }
  c.textures.push_back({source, h, dims, 1});
  *size = dims;
  return h;
}

void texture_release(TextureHandle texture) {
  Core& c = core();
  auto it = std::find_if(c.textures.begin(), c.textures.end(), [&](const auto& t) { return t.handle == texture; });
  // The decrement happens inside the test. From 2 users it leaves 1 and returns; from 1 it leaves
  // 0 and falls through to free the texture. An unknown handle is ignored.
  if (it == c.textures.end() || --it->users > 0) return;
  if (c.render) c.render->ReleaseTexture(it->handle);
  c.textures.erase(it);
}

}  // namespace detail

// ------------------------------------------------------------------ documents

ElementDocument::ElementDocument() : Element("body") { N(this).document_info = std::make_unique<DocumentData>(); }

// Runs before the Element destructor, while the node and its document_info still exist, so the
// style code can drop what it holds for this document.
ElementDocument::~ElementDocument() { style_forget_document(N(this).document_info.get()); }

void ElementDocument::Show(ModalFlag, FocusFlag) {
  DocumentData& d = document_data(this);
  if (d.shown) return;
  d.shown = true;
  mark_layout(this);
}

void ElementDocument::Hide() {
  DocumentData& d = document_data(this);
  if (!d.shown) return;
  d.shown = false;
  // Hover must be cleared on this document's elements before forget_in_context drops them from the
  // context, since the chain is what finds them.
  if (Context::Impl* c = context_of(N(this))) {
    for (Element* e : c->hover_chain) {
      if (e->GetOwnerDocument() == this) e->SetPseudoClass("hover", false);
    }
    forget_in_context(*c, this);
  }
}

// Outside event dispatch this destroys the document before returning, so the caller must not touch
// it afterwards. A document with no context is left alone.
void ElementDocument::Close() {
  if (Context* c = GetContext()) c->UnloadDocument(this);
}

const String& ElementDocument::GetTitle() const { return N(this).document_info->title; }
const String& ElementDocument::GetSourceURL() const { return N(this).document_info->source_url; }

// Updates the whole context, so its other documents are styled and laid out as well.
void ElementDocument::UpdateDocument() {
  if (Context* c = GetContext()) c->Update();
}

// ------------------------------------------------------------------ context

Context::Context(const String& name) : impl_(std::make_unique<Impl>()) { impl_->name = name; }

// Elements reach back into the context while they are destroyed, to find their render interface.
// Emptying both lists here lets that happen while Impl is still whole.
Context::~Context() {
  impl_->graveyard.clear();
  impl_->documents.clear();
}

const String& Context::GetName() const { return impl_->name; }

void Context::SetDimensions(Vector2i dimensions) {
  if (dimensions == impl_->dimensions) return;
  impl_->dimensions = dimensions;
  impl_->all_dirty = true;
}

Vector2i Context::GetDimensions() const { return impl_->dimensions; }

void Context::SetDensityIndependentPixelRatio(float dp_ratio) {
  // Written as a negated comparison so that NaN is refused along with zero and negative ratios.
  if (!(dp_ratio > 0) || dp_ratio == impl_->dp_ratio) return;
  impl_->dp_ratio = dp_ratio;
  impl_->all_dirty = true;
}

float Context::GetDensityIndependentPixelRatio() const { return impl_->dp_ratio; }

ElementDocument* Context::LoadDocument(const String& document_path) {
  String text;
  if (!GetFileInterface()->LoadFile(document_path, text)) {
    Log::Message(Log::LT_ERROR, "quire: the document %s could not be read.", document_path.c_str());
    return nullptr;
  }
  // The path doubles as the source URL, so relative style sheet links resolve against the
  // document's own folder.
  return LoadDocumentFromMemory(text, document_path);
}

ElementDocument* Context::LoadDocumentFromMemory(const String& document_rml, const String& source_url) {
  std::unique_ptr<ElementDocument> doc(new ElementDocument());
  Node& n = N(doc.get());
  // Set before parsing because AppendChild copies the parent's context into what it adds.
  n.context = this;
  DocumentHead head;
  parse_markup(document_rml, doc.get(), &head);
  // The document is not in the list yet, so returning here destroys it.
  if (!head.has_body) {
    Log::Message(Log::LT_ERROR, "quire: the document %s has no body.", source_url.c_str());
    return nullptr;
  }
  DocumentData& d = document_data(doc.get());
  d.title = head.title;
  d.source_url = source_url;
  // Linked sheets are stored ahead of the inline ones, whatever their order in the markup. A sheet
  // that cannot be read is skipped with a warning and the document still loads.
  for (const String& link : head.sheet_links) {
    // Starts as the raw link, which remains if a JoinPath override writes nothing.
    String path = link;
    GetSystemInterface()->JoinPath(path, source_url, link);
    String text;
    if (!GetFileInterface()->LoadFile(path, text)) {
      Log::Message(Log::LT_WARNING, "quire: the style sheet %s could not be read.", path.c_str());
      continue;
    }
    d.sheets.emplace_back();
    parse_sheet(text, path, d.sheets.back());
  }
  for (const String& text : head.sheet_texts) {
    d.sheets.emplace_back();
    parse_sheet(text, source_url, d.sheets.back());
  }
  impl_->documents.push_back(std::move(doc));
  return impl_->documents.back().get();
}

void Context::UnloadDocument(ElementDocument* document) {
  Impl& c = *impl_;
  auto it = std::find_if(c.documents.begin(), c.documents.end(), [&](const auto& d) { return d.get() == document; });
  if (it == c.documents.end()) return;
  // Focus, hover and the like must let go of the document while it is still alive.
  forget_in_context(c, document);
  std::unique_ptr<ElementDocument> owned = std::move(*it);
  c.documents.erase(it);
  // During dispatch, code further up the stack may still be using the document's elements, so it
  // is parked in the graveyard. Otherwise owned destroys it on return, when it has already left
  // the list.
  if (c.dispatch_depth > 0) c.graveyard.push_back(std::move(owned));
}

void Context::UnloadAllDocuments() {
  while (!impl_->documents.empty()) UnloadDocument(impl_->documents.back().get());
}

int Context::GetNumDocuments() const { return static_cast<int>(impl_->documents.size()); }

ElementDocument* Context::GetDocument(int index) {
  if (index < 0 || index >= GetNumDocuments()) return nullptr;
  return impl_->documents[static_cast<std::size_t>(index)].get();
}

Element* Context::GetHoverElement() { return impl_->hover_chain.empty() ? nullptr : impl_->hover_chain.front(); }
Element* Context::GetFocusElement() { return impl_->focus; }

bool Context::Update() {
  Impl& c = *impl_;
  // Every document is styled before any is laid out, and all_dirty is cleared after both passes so
  // that each document sees it.
  for (auto& d : c.documents) style_document(c, d.get());
  for (auto& d : c.documents) layout_document(c, d.get());
  c.all_dirty = false;
  return true;
}

bool Context::Render() {
  Impl& c = *impl_;
  // Comes before the interface check, so styles and layout are current even when nothing can be
  // drawn.
  Update();
  RenderInterface* render = c.render ? c.render : GetRenderInterface();
  if (!render) return false;
  fonts_upload(render);
  // Each frame starts without relying on the scissor state left by the last one.
  c.scissor_known = false;
  for (auto& d : c.documents) {
    if (document_data(d.get()).shown) paint_document(c, d.get());
  }
  return true;
}

// ------------------------------------------------------------------ the rest

Event::Event(Element* target, String type, std::map<String, Parameter> parameters)
    : target_(target), type_(std::move(type)), parameters_(std::move(parameters)) {}

EventListener::~EventListener() = default;
void EventListener::OnAttach(Element*) {}
void EventListener::OnDetach(Element*) {}

// Sets just the diagonal and relies on a new Matrix4f being zero elsewhere.
Matrix4f Matrix4f::Identity() {
  Matrix4f m;
  for (int i = 0; i < 4; ++i) m(i, i) = 1;
  return m;
}

Matrix4f Matrix4f::FromColumns(const float columns[16]) {
  Matrix4f m;
  std::copy(columns, columns + 16, m.m_);
  return m;
}

// Ordinary row-by-column product. Applied to a column vector, the right-hand matrix acts first.
Matrix4f Matrix4f::operator*(const Matrix4f& o) const {
  Matrix4f r;
  for (int row = 0; row < 4; ++row) {
    for (int col = 0; col < 4; ++col) {
      float s = 0;
      for (int k = 0; k < 4; ++k) s += (*this)(row, k) * o(k, col);
      r(row, col) = s;
    }
  }
  return r;
}

void Log::Message(Type type, const char* format, ...) {
  char line[1024];
  va_list args;
  va_start(args, format);
  // Bounded by the buffer: text beyond 1023 characters is cut off and the line still ends in a
  // null.
  std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  GetSystemInterface()->LogMessage(type, line);
}

SystemInterface::~SystemInterface() = default;

// Time stands still unless an implementation overrides this.
double SystemInterface::GetElapsedTime() { return 0; }

int SystemInterface::TranslateString(String& translated, const String& input) {
  translated = input;
  return 0;
}

// Resolves a path against the folder of the document that names it. From "ui/menu/main.rml",
// "a.css" becomes "ui/menu/a.css". Segments such as ".." are not folded.
void SystemInterface::JoinPath(String& translated_path, const String& document_path, const String& path) {
  std::size_t colon = path.find(':'), slash = path.find('/');
  if ((colon != String::npos && (slash == String::npos || colon < slash)) || (!path.empty() && path[0] == '/')) {
    translated_path = path;
    return;
  }
  std::size_t cut = document_path.find_last_of("/\\");
  translated_path = cut == String::npos ? path : document_path.substr(0, cut + 1) + path;
}

bool SystemInterface::LogMessage(Log::Type type, const String& message) {
  PellumLogLevel level = type == Log::LT_ERROR || type == Log::LT_ASSERT ? PELLUM_LOG_ERROR
                         : type == Log::LT_WARNING                      ? PELLUM_LOG_WARN
                         : type == Log::LT_DEBUG                        ? PELLUM_LOG_DEBUG
                                                                        : PELLUM_LOG_INFO;
  // Passed as an argument, not as the format, so percent signs in the message print as they are.
  pellum_log(level, "rml", "%s", message.c_str());
  return true;
}

void SystemInterface::SetMouseCursor(const String&) {}
void SystemInterface::SetClipboardText(const String&) {}
void SystemInterface::GetClipboardText(String& text) { text.clear(); }
void SystemInterface::ActivateKeyboard(Vector2f, float) {}
void SystemInterface::DeactivateKeyboard() {}

// The optional calls below do nothing or return a zero handle, so an implementation overrides just
// those it supports.
RenderInterface::~RenderInterface() = default;
void RenderInterface::EnableClipMask(bool) {}
void RenderInterface::RenderToClipMask(ClipMaskOperation, CompiledGeometryHandle, Vector2f) {}
void RenderInterface::SetTransform(const Matrix4f*) {}
LayerHandle RenderInterface::PushLayer() { return 0; }
void RenderInterface::CompositeLayers(LayerHandle, LayerHandle, BlendMode, Span<const CompiledFilterHandle>) {}
void RenderInterface::PopLayer() {}
TextureHandle RenderInterface::SaveLayerAsTexture() { return 0; }
CompiledFilterHandle RenderInterface::SaveLayerAsMaskImage() { return 0; }
CompiledFilterHandle RenderInterface::CompileFilter(const String&, const Dictionary&) { return 0; }
void RenderInterface::ReleaseFilter(CompiledFilterHandle) {}
CompiledShaderHandle RenderInterface::CompileShader(const String&, const Dictionary&) { return 0; }
void RenderInterface::RenderShader(CompiledShaderHandle, CompiledGeometryHandle, Vector2f, TextureHandle) {}
void RenderInterface::ReleaseShader(CompiledShaderHandle) {}

FileInterface::~FileInterface() = default;

// Measures by seeking to the end, then restores the old position, so LoadFile can read on from the
// start.
std::size_t FileInterface::Length(FileHandle file) {
  std::size_t at = Tell(file);
  Seek(file, 0, SEEK_END);
  std::size_t length = Tell(file);
  Seek(file, static_cast<long>(at), SEEK_SET);
  return length;
}

bool FileInterface::LoadFile(const String& path, String& out_data) {
  FileHandle f = Open(path);
  if (!f) return false;
  std::size_t length = Length(f);
  out_data.resize(length);
  std::size_t got = length ? Read(out_data.data(), length, f) : 0;
  Close(f);
  // Trims the buffer to what was read. A short read returns false but leaves the partial data in
  // out_data; an empty file succeeds with an empty string.
  out_data.resize(got);
  return got == length;
}

// Measures with the style from the last Update. A null element or a missing font gives 0.
int ElementUtilities::GetStringWidth(Element* element, const String& string) {
  if (!element) return 0;
  const Node& n = N(element);
  FontSize* font = font_for(n.style[Prop::font_family].atom, int(n.style[Prop::font_weight].number),
                            int(std::lround(n.style.font_px)));
  if (!font) return 0;
  // Letter spacing uses the unrounded font size, although the font itself was picked at a whole
  // pixel size.
  float spacing = resolve_length(n.style[Prop::letter_spacing], 0, n.style.font_px,
                                 n.context ? n.context->GetDensityIndependentPixelRatio() : 1);
  return int(std::lround(font_text_width(font, decode_utf8(string), spacing)));
}

}  // namespace Rml
