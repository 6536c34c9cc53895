// What quire's tests share: a render interface that records every call, a
// session that initialises quire with the overlay's fonts around one
// context, and the documents the overlay and the setup window load.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "quire/rml.hpp"
#include "ziz_testing/temp_dir.hpp"

namespace quire::testing {

class RecordingRender : public Rml::RenderInterface {
 public:
  struct Draw {
    Rml::CompiledGeometryHandle geometry;
    Rml::Vector2f at;
    Rml::TextureHandle texture;
    bool scissor;
    Rml::Rectanglei region;
  };
  struct Mesh {
    std::vector<Rml::Vertex> vertices;
    std::vector<int> indices;
  };

  Rml::CompiledGeometryHandle CompileGeometry(Rml::Span<const Rml::Vertex> v, Rml::Span<const int> i) override {
    ++compiles;
    live_geometry[next] = {{v.begin(), v.end()}, {i.begin(), i.end()}};
    return next++;
  }
  void RenderGeometry(Rml::CompiledGeometryHandle g, Rml::Vector2f at, Rml::TextureHandle t) override {
    draws.push_back({g, at, t, scissor, region});
  }
  void ReleaseGeometry(Rml::CompiledGeometryHandle g) override {
    ++releases;
    EXPECT_EQ(live_geometry.erase(g), 1u) << "geometry " << g << " released twice or never compiled";
  }
  Rml::TextureHandle LoadTexture(Rml::Vector2i& dims, const Rml::String& source) override {
    loaded.push_back(source);
    if (source.find("missing") != std::string::npos) return 0;
    dims = image_size;
    live_textures.insert(next);
    return next++;
  }
  Rml::TextureHandle GenerateTexture(Rml::Span<const Rml::byte>, Rml::Vector2i) override {
    ++generated;
    live_textures.insert(next);
    return next++;
  }
  void ReleaseTexture(Rml::TextureHandle t) override {
    EXPECT_EQ(live_textures.erase(t), 1u) << "texture " << t << " released twice or never made";
  }
  void EnableScissorRegion(bool enable) override { scissor = enable; }
  void SetScissorRegion(Rml::Rectanglei r) override { region = r; }

  std::map<Rml::CompiledGeometryHandle, Mesh> live_geometry;
  std::set<Rml::TextureHandle> live_textures;
  std::vector<Draw> draws;
  std::vector<std::string> loaded;
  Rml::Vector2i image_size{24, 24};
  int compiles = 0, releases = 0, generated = 0;
  bool scissor = false;
  Rml::Rectanglei region{};

 private:
  std::uintptr_t next = 1;
};

// quire initialised on `render` with both LatoLatin faces, and a context.
class Session {
 public:
  explicit Session(Rml::RenderInterface* render, Rml::Vector2i size = {1280, 720}, float ratio = 1);
  ~Session();
  Rml::Context* context = nullptr;
};

// Border box in context pixels.
struct BoxF {
  float x, y, w, h;
};
BoxF border_box(Rml::Element* e);

std::string resource(const std::string& name);
using ziz::testing::read_file;

// The skip, revive and autosave documents as the overlay writes them.
extern const char* const kSkipDocument;
extern const char* const kReviveDocument;
extern const char* const kAutosaveDocument;
// The setup window's document and style sheet.
extern const char* const kSetupDocument;
extern const char* const kSetupSheet;

}  // namespace quire::testing
