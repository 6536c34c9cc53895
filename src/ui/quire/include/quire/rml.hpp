// quire: the overlay's document layer. Documents are markup with style
// sheets, laid out in floats, painted through a render interface and driven
// by input calls. What it reads and draws is deliberately small; see the
// notes at each class for what a document can rely on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

namespace Rml {

using String = std::string;
using byte = unsigned char;
template <typename T>
using Span = std::span<T>;

template <typename T>
struct Vector2 {
  T x{}, y{};
  constexpr Vector2() = default;
  constexpr Vector2(T x_, T y_) : x(x_), y(y_) {}
  constexpr Vector2 operator+(Vector2 o) const { return {T(x + o.x), T(y + o.y)}; }
  constexpr Vector2 operator-(Vector2 o) const { return {T(x - o.x), T(y - o.y)}; }
  constexpr bool operator==(const Vector2&) const = default;
};
using Vector2i = Vector2<int>;
using Vector2f = Vector2<float>;

template <typename T>
struct Rectangle {
  Vector2<T> p0, p1;  // top-left and bottom-right corners
  static constexpr Rectangle FromPositionSize(Vector2<T> position, Vector2<T> size) {
    return {position, position + size};
  }
  constexpr T Left() const { return p0.x; }
  constexpr T Top() const { return p0.y; }
  constexpr T Right() const { return p1.x; }
  constexpr T Bottom() const { return p1.y; }
  constexpr T Width() const { return p1.x - p0.x; }
  constexpr T Height() const { return p1.y - p0.y; }
  constexpr bool operator==(const Rectangle&) const = default;
};
using Rectanglei = Rectangle<int>;
using Rectanglef = Rectangle<float>;

// Column-major 4x4 matrix: data()[column * 4 + row].
class Matrix4f {
 public:
  static Matrix4f Identity();
  static Matrix4f FromColumns(const float columns[16]);
  float* data() { return m_; }
  const float* data() const { return m_; }
  float& operator()(int row, int column) { return m_[column * 4 + row]; }
  float operator()(int row, int column) const { return m_[column * 4 + row]; }
  Matrix4f operator*(const Matrix4f& o) const;

 private:
  float m_[16] = {};
};

// Colour bytes with red, green and blue already multiplied by alpha.
struct ColourbPremultiplied {
  byte red = 0, green = 0, blue = 0, alpha = 0;
};

struct Vertex {
  Vector2f position;
  ColourbPremultiplied colour;
  Vector2f tex_coord;
};
static_assert(sizeof(Vertex) == 20, "the render interfaces upload vertices as they are");

using CompiledGeometryHandle = std::uintptr_t;
using TextureHandle = std::uintptr_t;
using LayerHandle = std::uintptr_t;
using CompiledFilterHandle = std::uintptr_t;
using CompiledShaderHandle = std::uintptr_t;
using FileHandle = std::uintptr_t;
using Dictionary = std::map<String, String>;

enum class ClipMaskOperation { Set, SetInverse, Intersect };
enum class BlendMode { Blend, Replace };

namespace Log {
enum Type { LT_ALWAYS = 0, LT_ERROR, LT_ASSERT, LT_WARNING, LT_INFO, LT_DEBUG, LT_MAX };
// Formats and hands the line to the system interface (pellum's "rml"
// channel by default).
void Message(Type type, const char* format, ...) __attribute__((format(printf, 2, 3)));
}  // namespace Log

namespace Style {
enum class FontWeight : std::uint16_t { Auto = 0, Normal = 400, Bold = 700 };
enum class FontStyle : std::uint8_t { Normal, Italic };
}  // namespace Style

namespace Input {
#define QUIRE_KEY_IDENTIFIERS(X)                                                                                 \
  X(KI_UNKNOWN) X(KI_SPACE) X(KI_0) X(KI_1) X(KI_2) X(KI_3) X(KI_4) X(KI_5) X(KI_6) X(KI_7) X(KI_8) X(KI_9)      \
  X(KI_A) X(KI_B) X(KI_C) X(KI_D) X(KI_E) X(KI_F) X(KI_G) X(KI_H) X(KI_I) X(KI_J) X(KI_K) X(KI_L) X(KI_M)        \
  X(KI_N) X(KI_O) X(KI_P) X(KI_Q) X(KI_R) X(KI_S) X(KI_T) X(KI_U) X(KI_V) X(KI_W) X(KI_X) X(KI_Y) X(KI_Z)        \
  X(KI_OEM_1) X(KI_OEM_PLUS) X(KI_OEM_COMMA) X(KI_OEM_MINUS) X(KI_OEM_PERIOD) X(KI_OEM_2) X(KI_OEM_3)            \
  X(KI_OEM_4) X(KI_OEM_5) X(KI_OEM_6) X(KI_OEM_7) X(KI_NUMPAD0) X(KI_NUMPAD1) X(KI_NUMPAD2) X(KI_NUMPAD3)         \
  X(KI_NUMPAD4) X(KI_NUMPAD5) X(KI_NUMPAD6) X(KI_NUMPAD7) X(KI_NUMPAD8) X(KI_NUMPAD9) X(KI_NUMPADENTER)          \
  X(KI_MULTIPLY) X(KI_ADD) X(KI_SUBTRACT) X(KI_DECIMAL) X(KI_DIVIDE) X(KI_OEM_NEC_EQUAL) X(KI_BACK) X(KI_TAB)     \
  X(KI_CLEAR) X(KI_RETURN) X(KI_PAUSE) X(KI_CAPITAL) X(KI_ESCAPE) X(KI_PRIOR) X(KI_NEXT) X(KI_END) X(KI_HOME)    \
  X(KI_LEFT) X(KI_UP) X(KI_RIGHT) X(KI_DOWN) X(KI_INSERT) X(KI_DELETE) X(KI_HELP) X(KI_LWIN) X(KI_RWIN)          \
  X(KI_F1) X(KI_F2) X(KI_F3) X(KI_F4) X(KI_F5) X(KI_F6) X(KI_F7) X(KI_F8) X(KI_F9) X(KI_F10) X(KI_F11)           \
  X(KI_F12) X(KI_F13) X(KI_F14) X(KI_F15) X(KI_NUMLOCK) X(KI_SCROLL) X(KI_LSHIFT) X(KI_RSHIFT) X(KI_LCONTROL)    \
  X(KI_RCONTROL) X(KI_LMENU) X(KI_RMENU)
enum KeyIdentifier : int {
#define QUIRE_KEY_ENUM(name) name,
  QUIRE_KEY_IDENTIFIERS(QUIRE_KEY_ENUM)
#undef QUIRE_KEY_ENUM
};
enum KeyModifier : int {
  KM_CTRL = 1 << 0,
  KM_SHIFT = 1 << 1,
  KM_ALT = 1 << 2,
  KM_META = 1 << 3,
  KM_CAPSLOCK = 1 << 4,
  KM_NUMLOCK = 1 << 5,
  KM_SCROLLLOCK = 1 << 6,
};
}  // namespace Input

using TouchId = std::uintptr_t;
struct Touch {
  TouchId identifier = 0;
  Vector2f position;
};
using TouchList = std::vector<Touch>;

class Element;
class ElementDocument;
class Context;

// The platform: time, log, paths, cursor, clipboard, on-screen keyboard.
class SystemInterface {
 public:
  virtual ~SystemInterface();
  virtual double GetElapsedTime();
  // Returns the number of substitutions; the default copies the input.
  virtual int TranslateString(String& translated, const String& input);
  // A path with a scheme (a colon before any slash) or an absolute path
  // stays as it is; any other is taken relative to the document's folder.
  virtual void JoinPath(String& translated_path, const String& document_path, const String& path);
  // The default writes to pellum's "rml" channel.
  virtual bool LogMessage(Log::Type type, const String& message);
  virtual void SetMouseCursor(const String& cursor_name);
  virtual void SetClipboardText(const String& text);
  virtual void GetClipboardText(String& text);
  virtual void ActivateKeyboard(Vector2f caret_position, float line_height);
  virtual void DeactivateKeyboard();
};

// Drawing. Handles are the interface's own; 0 means none. quire compiles
// and draws only inside Context::Render and uses only the slots up to
// SetScissorRegion; the rest keep their defaults.
class RenderInterface {
 public:
  virtual ~RenderInterface();
  virtual CompiledGeometryHandle CompileGeometry(Span<const Vertex> vertices, Span<const int> indices) = 0;
  virtual void RenderGeometry(CompiledGeometryHandle geometry, Vector2f translation, TextureHandle texture) = 0;
  virtual void ReleaseGeometry(CompiledGeometryHandle geometry) = 0;
  virtual TextureHandle LoadTexture(Vector2i& texture_dimensions, const String& source) = 0;
  virtual TextureHandle GenerateTexture(Span<const byte> source, Vector2i source_dimensions) = 0;
  virtual void ReleaseTexture(TextureHandle texture) = 0;
  virtual void EnableScissorRegion(bool enable) = 0;
  virtual void SetScissorRegion(Rectanglei region) = 0;
  virtual void EnableClipMask(bool enable);
  virtual void RenderToClipMask(ClipMaskOperation operation, CompiledGeometryHandle geometry, Vector2f translation);
  virtual void SetTransform(const Matrix4f* transform);
  virtual LayerHandle PushLayer();
  virtual void CompositeLayers(LayerHandle source, LayerHandle destination, BlendMode blend_mode,
                               Span<const CompiledFilterHandle> filters);
  virtual void PopLayer();
  virtual TextureHandle SaveLayerAsTexture();
  virtual CompiledFilterHandle SaveLayerAsMaskImage();
  virtual CompiledFilterHandle CompileFilter(const String& name, const Dictionary& parameters);
  virtual void ReleaseFilter(CompiledFilterHandle filter);
  virtual CompiledShaderHandle CompileShader(const String& name, const Dictionary& parameters);
  virtual void RenderShader(CompiledShaderHandle shader, CompiledGeometryHandle geometry, Vector2f translation,
                            TextureHandle texture);
  virtual void ReleaseShader(CompiledShaderHandle shader);
};

// Files: documents, style sheets and images are read through it. The
// default reads the disk. Handles are the interface's own; 0 fails.
class FileInterface {
 public:
  virtual ~FileInterface();
  virtual FileHandle Open(const String& path) = 0;
  virtual void Close(FileHandle file) = 0;
  virtual std::size_t Read(void* buffer, std::size_t size, FileHandle file) = 0;
  // origin: SEEK_SET, SEEK_CUR or SEEK_END.
  virtual bool Seek(FileHandle file, long offset, int origin) = 0;
  virtual std::size_t Tell(FileHandle file) = 0;
  virtual std::size_t Length(FileHandle file);
  virtual bool LoadFile(const String& path, String& out_data);
};

// One event on its way from the target up to the document.
class Event {
 public:
  struct Parameter {
    enum class Kind { Int, Float, Text } kind = Kind::Int;
    int i = 0;
    float f = 0;
    String text;
  };

  Event(Element* target, String type, std::map<String, Parameter> parameters);
  const String& GetType() const { return type_; }
  Element* GetTargetElement() const { return target_; }
  Element* GetCurrentElement() const { return current_; }
  void StopPropagation() { stopped_ = true; }
  bool IsPropagating() const { return !stopped_; }

  template <typename T>
  T GetParameter(const String& name, const T& default_value) const {
    auto it = parameters_.find(name);
    if (it == parameters_.end()) return default_value;
    const Parameter& p = it->second;
    if constexpr (std::is_same_v<T, String>) {
      return p.kind == Parameter::Kind::Text ? p.text : default_value;
    } else if constexpr (std::is_arithmetic_v<T>) {
      if (p.kind == Parameter::Kind::Int) return static_cast<T>(p.i);
      if (p.kind == Parameter::Kind::Float) return static_cast<T>(p.f);
      return default_value;
    } else {
      return default_value;
    }
  }

  // The dispatcher's: which element's listeners run now.
  void SetCurrentElement(Element* element) { current_ = element; }

 private:
  Element* target_;
  Element* current_ = nullptr;
  String type_;
  std::map<String, Parameter> parameters_;
  bool stopped_ = false;
};

class EventListener {
 public:
  virtual ~EventListener();
  virtual void ProcessEvent(Event& event) = 0;
  virtual void OnAttach(Element* element);
  virtual void OnDetach(Element* element);
};

enum class BoxArea { Margin, Border, Padding, Content };
enum class BoxEdge { Top, Right, Bottom, Left };

// An element's box as the last layout left it.
class Box {
 public:
  Vector2f GetSize(BoxArea area = BoxArea::Content) const;
  float GetEdge(BoxArea area, BoxEdge edge) const;
  // The offset of an area's top-left corner from the border box's.
  Vector2f GetPosition(BoxArea area = BoxArea::Content) const;

  Vector2f content;   // content size
  float padding[4] = {}, border[4] = {}, margin[4] = {};  // top, right, bottom, left
};

// The computed values a document's code reads back.
class ComputedValues {
 public:
  float font_size() const { return font_size_; }
  float line_height() const { return line_height_; }
  void set(float font_size, float line_height) {
    font_size_ = font_size;
    line_height_ = line_height;
  }

 private:
  float font_size_ = 0, line_height_ = 0;
};

namespace detail {
struct Node;
}

// A tag with attributes, classes, pseudo-classes, inline properties,
// children and listeners. Text between tags is a child element of tag
// "#text". Pointers stay valid until the element leaves the tree; one
// removed while an event is dispatched lives until the dispatch ends.
class Element {
 public:
  virtual ~Element();
  Element(const Element&) = delete;
  Element& operator=(const Element&) = delete;

  const String& GetTagName() const;
  const String& GetId() const;
  void SetId(const String& id);
  String GetAttribute(const String& name, const String& default_value = String()) const;
  bool HasAttribute(const String& name) const;
  void SetAttribute(const String& name, const String& value);
  void RemoveAttribute(const String& name);

  void SetClass(const String& class_name, bool activate);
  bool IsClassSet(const String& class_name) const;
  void SetClassNames(const String& class_names);
  String GetClassNames() const;
  void SetPseudoClass(const String& pseudo_class, bool activate);
  bool IsPseudoClassSet(const String& pseudo_class) const;

  // Inline declarations, as in a style attribute; false for an unknown
  // name or a value the property does not take (nothing changes then).
  bool SetProperty(const String& name, const String& value);
  void RemoveProperty(const String& name);
  const ComputedValues& GetComputedValues() const;

  // Replaces the children with parsed markup.
  void SetInnerRML(const String& rml);
  String GetInnerRML() const;

  Element* GetParentNode() const;
  Element* GetFirstChild() const;
  Element* GetLastChild() const;
  Element* GetChild(int index) const;
  int GetNumChildren() const;
  Element* GetNextSibling() const;
  Element* GetPreviousSibling() const;
  Element* AppendChild(std::unique_ptr<Element> element);
  // The child leaves the tree; its memory is freed after the current
  // dispatch, or at once outside one.
  bool RemoveChild(Element* child);
  ElementDocument* GetOwnerDocument() const;
  Context* GetContext() const;

  Element* GetElementById(const String& id);
  void GetElementsByTagName(std::vector<Element*>& elements, const String& tag);
  void GetElementsByClassName(std::vector<Element*>& elements, const String& class_name);

  void AddEventListener(const String& event, EventListener* listener, bool in_capture_phase = false);
  void RemoveEventListener(const String& event, EventListener* listener, bool in_capture_phase = false);
  // Sends an event from this element up to its document; false when a
  // listener stopped it.
  bool DispatchEvent(const String& type, const std::map<String, Event::Parameter>& parameters = {});
  void Click();
  bool Focus();
  void Blur();

  const Box& GetBox() const;
  Vector2f GetAbsoluteOffset(BoxArea area = BoxArea::Border) const;
  float GetOffsetLeft() const;
  float GetOffsetTop() const;
  float GetOffsetWidth() const;
  float GetOffsetHeight() const;
  float GetClientWidth() const;
  float GetClientHeight() const;
  float GetScrollTop() const;
  void SetScrollTop(float scroll_top);
  float GetScrollHeight() const;
  void ScrollIntoView();
  // Displayed: no display none, no hidden document or visibility hidden up
  // the chain.
  bool IsVisible() const;

  detail::Node& node() { return *node_; }
  const detail::Node& node() const { return *node_; }

 protected:
  explicit Element(const String& tag);

 private:
  friend struct detail::Node;
  std::unique_ptr<detail::Node> node_;
};

enum class ModalFlag { None, Modal, Keep };
enum class FocusFlag { None, Document, Keep, Auto };

// A loaded document: its body element, its style sheets and its title.
class ElementDocument : public Element {
 public:
  ~ElementDocument() override;
  void Show(ModalFlag modal = ModalFlag::None, FocusFlag focus = FocusFlag::Auto);
  void Hide();
  // Unloads the document from its context (after the current dispatch).
  void Close();
  const String& GetTitle() const;
  const String& GetSourceURL() const;
  // Styles and lays out now, so that boxes can be read.
  void UpdateDocument();

 private:
  friend class Context;
  ElementDocument();
};

// A surface with its own documents, dimensions, density and input.
class Context {
 public:
  explicit Context(const String& name);
  virtual ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  const String& GetName() const;
  virtual void SetDimensions(Vector2i dimensions);
  virtual Vector2i GetDimensions() const;
  virtual void SetDensityIndependentPixelRatio(float dp_ratio);
  virtual float GetDensityIndependentPixelRatio() const;

  // Null (after a log line) when the markup has no body.
  ElementDocument* LoadDocument(const String& document_path);
  ElementDocument* LoadDocumentFromMemory(const String& document_rml, const String& source_url = "[document from memory]");
  void UnloadDocument(ElementDocument* document);
  void UnloadAllDocuments();
  int GetNumDocuments() const;
  ElementDocument* GetDocument(int index);
  Element* GetHoverElement();
  Element* GetFocusElement();

  // Styles and lays out whatever changed.
  bool Update();
  // Draws every shown document, compiling what changed.
  bool Render();

  // Input. Each returns true while the event was not consumed (nothing was
  // under the pointer, nothing focused took the key).
  virtual bool ProcessMouseMove(int x, int y, int key_modifier_state);
  virtual bool ProcessMouseButtonDown(int button_index, int key_modifier_state);
  virtual bool ProcessMouseButtonUp(int button_index, int key_modifier_state);
  virtual bool ProcessMouseWheel(float wheel_delta, int key_modifier_state);
  virtual bool ProcessMouseLeave();
  virtual bool ProcessKeyDown(Input::KeyIdentifier key_identifier, int key_modifier_state);
  virtual bool ProcessKeyUp(Input::KeyIdentifier key_identifier, int key_modifier_state);
  virtual bool ProcessTextInput(const String& text);
  virtual bool ProcessTextInput(char32_t character);
  virtual bool ProcessTouchStart(const TouchList& touches, int key_modifier_state);
  virtual bool ProcessTouchMove(const TouchList& touches, int key_modifier_state);
  virtual bool ProcessTouchEnd(const TouchList& touches, int key_modifier_state);

  struct Impl;
  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

void SetSystemInterface(SystemInterface* system_interface);
SystemInterface* GetSystemInterface();
void SetRenderInterface(RenderInterface* render_interface);
RenderInterface* GetRenderInterface();
void SetFileInterface(FileInterface* file_interface);
FileInterface* GetFileInterface();

// Needs a render interface; false (after a log line) without one.
bool Initialise();
// Destroys every context and releases every geometry and texture.
void Shutdown();

// A face from a file: its family is the face's own name and the file name
// up to its first '-' (both answer). Auto weight reads the face.
bool LoadFontFace(const String& file_path, bool fallback_face = false,
                  Style::FontWeight weight = Style::FontWeight::Auto);
// A face from bytes that stay the caller's until Shutdown.
bool LoadFontFace(Span<const byte> data, const String& family, Style::FontStyle style,
                  Style::FontWeight weight = Style::FontWeight::Auto, bool fallback_face = false);

// The render interface argument may be null (the global one is used); text
// input handlers are not supported, so the last argument must be null.
Context* CreateContext(const String& name, Vector2i dimensions, RenderInterface* render_interface = nullptr,
                       void* text_input_handler = nullptr);
bool RemoveContext(const String& name);
Context* GetContext(const String& name);
int GetNumContexts();

namespace ElementUtilities {
// Width in pixels of the text in the element's font, as laid out.
int GetStringWidth(Element* element, const String& string);
}

}  // namespace Rml
