// quire's render interface on the SDL GPU API: geometry uploads recorded at
// once in a copy pass of the frame's command buffer, everything that draws
// deferred into a list replayed in one render pass at the frame's end.
#pragma once

#include <SDL3/SDL_gpu.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "quire/rml.hpp"

class RenderInterface_SDL_GPU : public Rml::RenderInterface {
 public:
  // Without a window the pipelines draw into B8G8R8A8_UNORM targets.
  RenderInterface_SDL_GPU(SDL_GPUDevice* device, SDL_Window* window);
  ~RenderInterface_SDL_GPU() override;
  RenderInterface_SDL_GPU(const RenderInterface_SDL_GPU&) = delete;
  RenderInterface_SDL_GPU& operator=(const RenderInterface_SDL_GPU&) = delete;

  // Replays the queued releases, then frees the pools, sampler and pipelines.
  void Shutdown();
  void BeginFrame(SDL_GPUCommandBuffer* command_buffer, SDL_GPUTexture* target, Uint32 width, Uint32 height);
  // Replays the frame's commands in one render pass and forgets the
  // command buffer and target.
  void EndFrame();

  Rml::CompiledGeometryHandle CompileGeometry(Rml::Span<const Rml::Vertex> vertices, Rml::Span<const int> indices) override;
  void RenderGeometry(Rml::CompiledGeometryHandle geometry, Rml::Vector2f translation, Rml::TextureHandle texture) override;
  void ReleaseGeometry(Rml::CompiledGeometryHandle geometry) override;
  Rml::TextureHandle LoadTexture(Rml::Vector2i& texture_dimensions, const Rml::String& source) override;
  Rml::TextureHandle GenerateTexture(Rml::Span<const Rml::byte> source, Rml::Vector2i source_dimensions) override;
  void ReleaseTexture(Rml::TextureHandle texture) override;
  void EnableScissorRegion(bool enable) override;
  void SetScissorRegion(Rml::Rectanglei region) override;
  void SetTransform(const Rml::Matrix4f* transform) override;

  // Tests: the pooled buffers, and how many of them hold live geometry.
  std::size_t pooled_buffers() const { return buffers.size(); }
  std::size_t buffers_in_use() const;

  struct Buffer {
    SDL_GPUTransferBuffer* transfer = nullptr;
    SDL_GPUBuffer* buffer = nullptr;
    Uint32 usage = 0;
    Sint32 size = 0;
    bool in_use = false;
  };
  struct Geometry {
    Buffer* vertices;
    Buffer* indices;
    Sint32 index_count;
  };
  class Command {
   public:
    virtual ~Command() = default;
    virtual void Update(RenderInterface_SDL_GPU& ri) = 0;
    virtual bool releases() const { return false; }
  };

 private:
  friend class RenderGeometryCommand;
  friend class ReleaseGeometryCommand;
  friend class ReleaseTextureCommand;
  friend class EnableScissorRegionCommand;
  friend class SetScissorRegionCommand;
  friend class SetTransformCommand;

  Buffer* RequestBuffer(Sint32 size, Uint32 usage);
  void EndPasses();
  void Fail(const char* format, ...) __attribute__((format(printf, 2, 3)));

  SDL_GPUDevice* device;
  SDL_Window* window;
  SDL_GPUGraphicsPipeline* texture_pipeline = nullptr;
  SDL_GPUGraphicsPipeline* color_pipeline = nullptr;
  SDL_GPUSampler* sampler = nullptr;
  SDL_GPUCommandBuffer* command_buffer = nullptr;
  SDL_GPUTexture* target = nullptr;
  Uint32 width = 0, height = 0;
  SDL_GPURenderPass* render_pass = nullptr;
  SDL_GPUCopyPass* copy_pass = nullptr;
  SDL_Rect scissor{};
  Rml::Matrix4f transform = Rml::Matrix4f::Identity();
  Rml::Matrix4f projection = Rml::Matrix4f::Identity();
  std::vector<std::unique_ptr<Command>> commands;
  std::vector<std::unique_ptr<Buffer>> buffers;
  std::set<std::string> failures;  // each logged once
};
