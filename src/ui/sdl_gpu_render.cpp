// quire's render interface on the SDL GPU API. Uploads go into a copy pass
// of the frame's command buffer as geometry is compiled; draws and their
// state are queued and replayed in one render pass at the frame's end, so
// a copy pass and a render pass are never open together.
#include "tarn/ui/sdl_gpu_render.hpp"

#include <SDL3_image/SDL_image.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace tarn::ui::spirv {
// SPIR-V code defined elsewhere. The sizes are separate symbols because sizeof cannot be applied
// to an array of unknown bound.
extern const unsigned char overlay_vert_spv[];
extern const std::size_t overlay_vert_spv_size;
extern const unsigned char overlay_colour_frag_spv[];
extern const std::size_t overlay_colour_frag_spv_size;
extern const unsigned char overlay_texture_frag_spv[];
extern const std::size_t overlay_texture_frag_spv_size;
}  // namespace tarn::ui::spirv

using Geometry = RenderInterface_SDL_GPU::Geometry;

// Keeps a pointer to the geometry, not a copy. It stays valid until replay because ReleaseGeometry
// is queued too and so runs behind the draws that came before it.
class RenderGeometryCommand final : public RenderInterface_SDL_GPU::Command {
 public:
  RenderGeometryCommand(Geometry* g, Rml::Vector2f at, Rml::TextureHandle t) : geometry(g), translation(at), texture(t) {}
  void Update(RenderInterface_SDL_GPU& ri) override;

 private:
  Geometry* geometry;
  Rml::Vector2f translation;
  Rml::TextureHandle texture;
};

// Runs at replay, after the earlier draws have been recorded. It hands both buffers back to the
// pool and deletes only the Geometry; the Buffer objects stay owned by the interface.
class ReleaseGeometryCommand final : public RenderInterface_SDL_GPU::Command {
 public:
  explicit ReleaseGeometryCommand(Geometry* g) : geometry(g) {}
  void Update(RenderInterface_SDL_GPU&) override {
    geometry->vertices->in_use = false;
    geometry->indices->in_use = false;
    delete geometry;
  }
  // Marks the command as one that Shutdown must still run.
  bool releases() const override { return true; }

 private:
  Geometry* geometry;
};

// SDL frees the texture once the GPU has finished with it, so releasing right after recording a
// draw that uses it is allowed.
class ReleaseTextureCommand final : public RenderInterface_SDL_GPU::Command {
 public:
  explicit ReleaseTextureCommand(Rml::TextureHandle t) : texture(t) {}
  void Update(RenderInterface_SDL_GPU& ri) override {
    SDL_ReleaseGPUTexture(ri.device, reinterpret_cast<SDL_GPUTexture*>(texture));
  }
  bool releases() const override { return true; }

 private:
  Rml::TextureHandle texture;
};

class EnableScissorRegionCommand final : public RenderInterface_SDL_GPU::Command {
 public:
  explicit EnableScissorRegionCommand(bool on) : enable(on) {}
  void Update(RenderInterface_SDL_GPU& ri) override {
    // Switching off widens the scissor to the whole target. Switching on changes nothing by
    // itself: the region comes from a SetScissorRegion command.
    if (!enable) ri.scissor = {0, 0, int(ri.width), int(ri.height)};
  }

 private:
  bool enable;
};

class SetScissorRegionCommand final : public RenderInterface_SDL_GPU::Command {
 public:
  explicit SetScissorRegionCommand(Rml::Rectanglei r) : region(r) {}
  void Update(RenderInterface_SDL_GPU& ri) override {
    // Turns two corners into origin and size: (10, 20) to (110, 70) becomes 10, 20, 100, 50.
    // Clamping to the target is left to the draw.
    ri.scissor = {region.p0.x, region.p0.y, region.p1.x - region.p0.x, region.p1.y - region.p0.y};
  }

 private:
  Rml::Rectanglei region;
};

class SetTransformCommand final : public RenderInterface_SDL_GPU::Command {
 public:
  // Copies the matrix, since the caller's pointer may be gone by the time of replay. Null stands
  // for no extra transform.
  SetTransformCommand(const Rml::Matrix4f* m) : matrix(m ? *m : Rml::Matrix4f::Identity()), has_matrix(m != nullptr) {}
  void Update(RenderInterface_SDL_GPU& ri) override {
    // The projection is read at replay, so it is the one set by the latest BeginFrame.
    ri.transform = has_matrix ? ri.projection * matrix : ri.projection;
  }

 private:
  Rml::Matrix4f matrix;
  bool has_matrix;
};

namespace {

// The sampler and uniform counts must agree with what the shader code declares. Returns null on
// failure, with the reason in SDL_GetError.
SDL_GPUShader* make_shader(SDL_GPUDevice* device, const unsigned char* code, std::size_t size, SDL_GPUShaderStage stage,
                           Uint32 samplers, Uint32 uniforms) {
  SDL_GPUShaderCreateInfo info{};
  info.code = code;
  info.code_size = size;
  info.entrypoint = "main";
  info.format = SDL_GPU_SHADERFORMAT_SPIRV;
  info.stage = stage;
  info.num_samplers = samplers;
  info.num_uniform_buffers = uniforms;
  return SDL_CreateGPUShader(device, &info);
}

}  // namespace

// Logs each distinct message once for this object, so a failure repeated every frame does not
// flood the log. After 256 distinct messages it stays silent.
void RenderInterface_SDL_GPU::Fail(const char* format, ...) {
  char line[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  if (failures.size() < 256 && failures.insert(line).second) Rml::Log::Message(Rml::Log::LT_ERROR, "%s", line);
}

// Builds both pipelines and the sampler. A step that fails is logged and the others still go
// ahead, so if only the textured shader fails, untextured geometry can still be drawn.
RenderInterface_SDL_GPU::RenderInterface_SDL_GPU(SDL_GPUDevice* device_, SDL_Window* window_)
    : device(device_), window(window_) {
  using namespace tarn::ui::spirv;
  if (!device) return;
  if (!(SDL_GetGPUShaderFormats(device) & SDL_GPU_SHADERFORMAT_SPIRV)) {
    Fail("Failed to create shader: the device takes no SPIR-V");
    return;
  }
  // The two uniform buffers are the transform and the translation, pushed to slots 0 and 1 for
  // each draw.
  SDL_GPUShader* vertex = make_shader(device, overlay_vert_spv, overlay_vert_spv_size, SDL_GPU_SHADERSTAGE_VERTEX, 0, 2);
  SDL_GPUShader* colour =
      make_shader(device, overlay_colour_frag_spv, overlay_colour_frag_spv_size, SDL_GPU_SHADERSTAGE_FRAGMENT, 0, 0);
  SDL_GPUShader* textured =
      make_shader(device, overlay_texture_frag_spv, overlay_texture_frag_spv_size, SDL_GPU_SHADERSTAGE_FRAGMENT, 1, 0);
  if (!vertex || !colour || !textured) Fail("Failed to create shader: %s", SDL_GetError());

  // The attributes must match the layout of Rml::Vertex: two floats at 0, four colour bytes at 8,
  // two floats at 12. UBYTE4_NORM turns a byte of 255 into 1.0 for the shader.
  SDL_GPUVertexBufferDescription buffer{0, sizeof(Rml::Vertex), SDL_GPU_VERTEXINPUTRATE_VERTEX, 0};
  SDL_GPUVertexAttribute attributes[3] = {
      {0, 0, SDL_GPU_VERTEXELEMENTFORMAT_FLOAT2, 0},
      {1, 0, SDL_GPU_VERTEXELEMENTFORMAT_UBYTE4_NORM, 8},
      {2, 0, SDL_GPU_VERTEXELEMENTFORMAT_FLOAT2, 12},
  };
  SDL_GPUColorTargetDescription target_description{};
  // A pipeline is tied to its target format, so the texture given to BeginFrame must have this
  // one. Without a window a fixed format is used.
  target_description.format = window ? SDL_GetGPUSwapchainTextureFormat(device, window) : SDL_GPU_TEXTUREFORMAT_B8G8R8A8_UNORM;
  SDL_GPUColorTargetBlendState& blend = target_description.blend_state;
  blend.enable_blend = true;
  // Blending for colours already multiplied by their alpha: the source is added as it is and the
  // target is scaled by one minus alpha. That is why LoadTexture multiplies its pixels beforehand.
  blend.src_color_blendfactor = blend.src_alpha_blendfactor = SDL_GPU_BLENDFACTOR_ONE;
  blend.dst_color_blendfactor = blend.dst_alpha_blendfactor = SDL_GPU_BLENDFACTOR_ONE_MINUS_SRC_ALPHA;
  blend.color_blend_op = blend.alpha_blend_op = SDL_GPU_BLENDOP_ADD;

  SDL_GPUGraphicsPipelineCreateInfo info{};
  info.vertex_shader = vertex;
  info.vertex_input_state = {&buffer, 1, attributes, 3};
  info.primitive_type = SDL_GPU_PRIMITIVETYPE_TRIANGLELIST;
  // With culling off, the winding of the triangles does not matter, even when a transform mirrors
  // them.
  info.rasterizer_state.cull_mode = SDL_GPU_CULLMODE_NONE;
  info.target_info.color_target_descriptions = &target_description;
  info.target_info.num_color_targets = 1;
  // One description serves both pipelines; only the fragment shader is swapped between them.
  if (vertex && colour) {
    info.fragment_shader = colour;
    color_pipeline = SDL_CreateGPUGraphicsPipeline(device, &info);
    if (!color_pipeline) Fail("Failed to create color pipeline: %s", SDL_GetError());
  }
  if (vertex && textured) {
    info.fragment_shader = textured;
    texture_pipeline = SDL_CreateGPUGraphicsPipeline(device, &info);
    if (!texture_pipeline) Fail("Failed to create texture pipeline: %s", SDL_GetError());
  }
  // The shaders are needed only while pipelines are created, so they can go now. Any that failed
  // are null and skipped.
  for (SDL_GPUShader* s : {vertex, colour, textured}) {
    if (s) SDL_ReleaseGPUShader(device, s);
  }

  SDL_GPUSamplerCreateInfo s{};
  s.min_filter = s.mag_filter = SDL_GPU_FILTER_LINEAR;
  s.mipmap_mode = SDL_GPU_SAMPLERMIPMAPMODE_LINEAR;
  // Repeating lets texture coordinates outside 0..1 tile the image.
  s.address_mode_u = s.address_mode_v = s.address_mode_w = SDL_GPU_SAMPLERADDRESSMODE_REPEAT;
  sampler = SDL_CreateGPUSampler(device, &s);
  if (!sampler) Fail("Failed to create sampler: %s", SDL_GetError());
}

// Releases no GPU objects. Shutdown does that, and has to be called while the device still exists.
RenderInterface_SDL_GPU::~RenderInterface_SDL_GPU() = default;

// Each compiled geometry holds two buffers, and they count until its queued release has been
// replayed.
std::size_t RenderInterface_SDL_GPU::buffers_in_use() const {
  return std::size_t(std::count_if(buffers.begin(), buffers.end(), [](const auto& b) { return b->in_use; }));
}

void RenderInterface_SDL_GPU::Shutdown() {
  // Only releases: draws and state queued after the last frame have no
  // frame to draw into.
  for (auto& c : commands) {
    if (c->releases()) c->Update(*this);
  }
  commands.clear();
  if (!device) return;
  // The buffers go after the queue has run, because a geometry release writes to the buffers it
  // gives back.
  for (auto& b : buffers) {
    SDL_ReleaseGPUTransferBuffer(device, b->transfer);
    SDL_ReleaseGPUBuffer(device, b->buffer);
  }
  buffers.clear();
  if (sampler) SDL_ReleaseGPUSampler(device, sampler);
  if (texture_pipeline) SDL_ReleaseGPUGraphicsPipeline(device, texture_pipeline);
  if (color_pipeline) SDL_ReleaseGPUGraphicsPipeline(device, color_pipeline);
  // With the members cleared, a second Shutdown finds nothing to release.
  sampler = nullptr;
  texture_pipeline = color_pipeline = nullptr;
}

// Must come before any CompileGeometry of the frame, which records into this command buffer.
// Commands queued since the last frame stay in the queue, ahead of this frame's own.
void RenderInterface_SDL_GPU::BeginFrame(SDL_GPUCommandBuffer* cmd, SDL_GPUTexture* target_, Uint32 width_,
                                         Uint32 height_) {
  command_buffer = cmd;
  target = target_;
  width = width_;
  height = height_;
  // Column by column, maps pixels with the origin at the top left to clip space. At width 800, x =
  // 400 gives 400 * 2 / 800 - 1 = 0; at height 600, y = 600 gives -2 + 1 = -1, the bottom edge.
  // Width and height are divisors and must not be zero.
  const float columns[16] = {2.0f / float(width), 0, 0, 0, 0, -2.0f / float(height), 0, 0, 0, 0, 0.0001f, 0, -1, 1, -0.0f, 1};
  projection = Rml::Matrix4f::FromColumns(columns);
  // Queued first, these two keep the last frame's transform and scissor from leaking into this
  // one.
  SetTransform(nullptr);
  EnableScissorRegion(false);
}

void RenderInterface_SDL_GPU::EndPasses() {
  if (copy_pass) SDL_EndGPUCopyPass(copy_pass);
  if (render_pass) SDL_EndGPURenderPass(render_pass);
  copy_pass = nullptr;
  render_pass = nullptr;
}

// Replays the queue in order. The first visible draw closes the copy pass, so the frame's uploads
// come before its draws. The command buffer is not submitted here; that stays with the caller.
void RenderInterface_SDL_GPU::EndFrame() {
  for (auto& c : commands) c->Update(*this);
  commands.clear();
  EndPasses();
  // From here on CompileGeometry refuses until the next BeginFrame.
  command_buffer = nullptr;
  target = nullptr;
}

// The pool is sorted by size, so the search starts at the smallest buffer that is big enough and
// takes the first free one with the same usage. With sizes 100, 200 and 400, a request for 150
// starts at 200. The result is not yet marked as in use; CompileGeometry does that.
RenderInterface_SDL_GPU::Buffer* RenderInterface_SDL_GPU::RequestBuffer(Sint32 size, Uint32 usage) {
  auto at = std::lower_bound(buffers.begin(), buffers.end(), size, [](const auto& b, Sint32 s) { return b->size < s; });
  for (auto it = at; it != buffers.end(); ++it) {
    if (!(*it)->in_use && (*it)->usage == usage) return it->get();
  }
  auto b = std::make_unique<Buffer>();
  SDL_GPUTransferBufferCreateInfo t{};
  t.usage = SDL_GPU_TRANSFERBUFFERUSAGE_UPLOAD;
  t.size = Uint32(size);
  b->transfer = SDL_CreateGPUTransferBuffer(device, &t);
  SDL_GPUBufferCreateInfo g{};
  g.usage = usage;
  g.size = Uint32(size);
  b->buffer = SDL_CreateGPUBuffer(device, &g);
  if (!b->transfer || !b->buffer) {
    Fail("Failed to create buffer(s): %s", SDL_GetError());
    // Only one of the pair may have failed, so whichever exists is released.
    if (b->transfer) SDL_ReleaseGPUTransferBuffer(device, b->transfer);
    if (b->buffer) SDL_ReleaseGPUBuffer(device, b->buffer);
    return nullptr;
  }
  b->usage = usage;
  b->size = size;
  // Inserting at the searched position keeps the pool sorted. Only the owning pointers move, so
  // Buffer pointers held by geometries stay valid.
  return buffers.insert(at, std::move(b))->get();
}

// Returns 0 on any failure, and RenderGeometry and ReleaseGeometry both ignore a 0 handle, so
// callers need no special case.
Rml::CompiledGeometryHandle RenderInterface_SDL_GPU::CompileGeometry(Rml::Span<const Rml::Vertex> vertices,
                                                                     Rml::Span<const int> indices) {
  if (vertices.empty() || indices.empty() || !device) return 0;
  if (!command_buffer) {
    Fail("Failed to compile geometry: no frame is open");
    return 0;
  }
  if (!copy_pass) {
    // SDL allows one pass at a time on a command buffer. A later draw opens a new render pass,
    // which loads what is already in the target.
    if (render_pass) SDL_EndGPURenderPass(render_pass);
    render_pass = nullptr;
    copy_pass = SDL_BeginGPUCopyPass(command_buffer);
    if (!copy_pass) {
      Fail("Failed to begin copy pass: %s", SDL_GetError());
      return 0;
    }
  }
  Sint32 vertex_bytes = Sint32(sizeof(Rml::Vertex) * vertices.size()), index_bytes = Sint32(sizeof(int) * indices.size());
  Buffer* vb = RequestBuffer(vertex_bytes, SDL_GPU_BUFFERUSAGE_VERTEX);
  // The vertex buffer is not marked as in use yet, but this request cannot return it because the
  // usage differs.
  Buffer* ib = vb ? RequestBuffer(index_bytes, SDL_GPU_BUFFERUSAGE_INDEX) : nullptr;
  if (!vb || !ib) {
    Fail("Failed to request buffer(s)");
    return 0;
  }
  // The last argument lets SDL switch to fresh memory if the GPU is still reading this transfer
  // buffer from an earlier frame.
  void* vmap = SDL_MapGPUTransferBuffer(device, vb->transfer, true);
  void* imap = vmap ? SDL_MapGPUTransferBuffer(device, ib->transfer, true) : nullptr;
  if (!vmap || !imap) {
    if (vmap) SDL_UnmapGPUTransferBuffer(device, vb->transfer);
    Fail("Failed to map transfer buffer(s): %s", SDL_GetError());
    return 0;
  }
  std::memcpy(vmap, vertices.data(), std::size_t(vertex_bytes));
  std::memcpy(imap, indices.data(), std::size_t(index_bytes));
  SDL_UnmapGPUTransferBuffer(device, vb->transfer);
  SDL_UnmapGPUTransferBuffer(device, ib->transfer);
  SDL_GPUTransferBufferLocation vsrc{vb->transfer, 0}, isrc{ib->transfer, 0};
  SDL_GPUBufferRegion vdst{vb->buffer, 0, Uint32(vertex_bytes)}, idst{ib->buffer, 0, Uint32(index_bytes)};
  // No cycling is asked for here. Buffers return to the pool only at replay, so an upload cannot
  // overwrite data that another draw of the same frame needs.
  SDL_UploadToGPUBuffer(copy_pass, &vsrc, &vdst, false);
  SDL_UploadToGPUBuffer(copy_pass, &isrc, &idst, false);
  // Marked only once both uploads are recorded, so the failure paths above have nothing to undo.
  vb->in_use = ib->in_use = true;
  // The handle is the Geometry pointer itself, deleted by ReleaseGeometryCommand. The index count
  // is stored because a pooled buffer may be larger than the data in it.
  return reinterpret_cast<Rml::CompiledGeometryHandle>(new Geometry{vb, ib, Sint32(indices.size())});
}

void RenderGeometryCommand::Update(RenderInterface_SDL_GPU& ri) {
  // The scissor as the target allows; nothing left means nothing to draw.
  int x0 = std::max(ri.scissor.x, 0), y0 = std::max(ri.scissor.y, 0);
  // A scissor at x = -10 with width 50 ends up as 0 to 40.
  int x1 = std::min(ri.scissor.x + ri.scissor.w, int(ri.width)), y1 = std::min(ri.scissor.y + ri.scissor.h, int(ri.height));
  if (x1 <= x0 || y1 <= y0 || !ri.command_buffer || !ri.target) return;
  // A texture handle of 0 selects the plain colour pipeline.
  SDL_GPUGraphicsPipeline* pipeline = texture ? ri.texture_pipeline : ri.color_pipeline;
  if (!pipeline || (texture && !ri.sampler)) return;
  // The pass is opened by the first draw that has something to show, then shared by the draws
  // after it.
  if (!ri.render_pass) {
    if (ri.copy_pass) SDL_EndGPUCopyPass(ri.copy_pass);
    ri.copy_pass = nullptr;
    SDL_GPUColorTargetInfo colour{};
    colour.texture = ri.target;
    // Loading keeps what the target already holds, so the overlay lands on top of it; clearing
    // would wipe it.
    colour.load_op = SDL_GPU_LOADOP_LOAD;
    colour.store_op = SDL_GPU_STOREOP_STORE;
    ri.render_pass = SDL_BeginGPURenderPass(ri.command_buffer, &colour, 1, nullptr);
    if (!ri.render_pass) {
      ri.Fail("Failed to begin render pass: %s", SDL_GetError());
      return;
    }
  }
  SDL_BindGPUGraphicsPipeline(ri.render_pass, pipeline);
  if (texture) {
    SDL_GPUTextureSamplerBinding binding{reinterpret_cast<SDL_GPUTexture*>(texture), ri.sampler};
    SDL_BindGPUFragmentSamplers(ri.render_pass, 0, &binding, 1);
  }
  SDL_GPUBufferBinding vb{geometry->vertices->buffer, 0}, ib{geometry->indices->buffer, 0};
  SDL_BindGPUVertexBuffers(ri.render_pass, 0, &vb, 1);
  // The indices are uploaded as int, hence 32 bits each.
  SDL_BindGPUIndexBuffer(ri.render_pass, &ib, SDL_GPU_INDEXELEMENTSIZE_32BIT);
  SDL_Rect clamped{x0, y0, x1 - x0, y1 - y0};
  SDL_SetGPUScissor(ri.render_pass, &clamped);
  // 64 bytes are the 16 floats of the matrix, and the 8 below are the two floats of the
  // translation. Both must be pushed before the draw that reads them.
  SDL_PushGPUVertexUniformData(ri.command_buffer, 0, ri.transform.data(), 64);
  SDL_PushGPUVertexUniformData(ri.command_buffer, 1, &translation, 8);
  SDL_DrawGPUIndexedPrimitives(ri.render_pass, Uint32(geometry->index_count), 1, 0, 0, 0);
}

void RenderInterface_SDL_GPU::RenderGeometry(Rml::CompiledGeometryHandle geometry, Rml::Vector2f translation,
                                             Rml::TextureHandle texture) {
  if (!geometry) return;
  commands.push_back(std::make_unique<RenderGeometryCommand>(reinterpret_cast<Geometry*>(geometry), translation, texture));
}

// Queued, not done at once, because draws already in the queue may still point to this geometry.
void RenderInterface_SDL_GPU::ReleaseGeometry(Rml::CompiledGeometryHandle geometry) {
  if (!geometry) return;
  commands.push_back(std::make_unique<ReleaseGeometryCommand>(reinterpret_cast<Geometry*>(geometry)));
}

// Queued for the same reason: earlier draws in the queue may still use the texture.
void RenderInterface_SDL_GPU::ReleaseTexture(Rml::TextureHandle texture) {
  if (!texture) return;
  commands.push_back(std::make_unique<ReleaseTextureCommand>(texture));
}

// State changes share the queue with the draws, so each one affects just the draws queued after
// it.
void RenderInterface_SDL_GPU::EnableScissorRegion(bool enable) {
  commands.push_back(std::make_unique<EnableScissorRegionCommand>(enable));
}

void RenderInterface_SDL_GPU::SetScissorRegion(Rml::Rectanglei region) {
  commands.push_back(std::make_unique<SetScissorRegionCommand>(region));
}

void RenderInterface_SDL_GPU::SetTransform(const Rml::Matrix4f* matrix) {
  commands.push_back(std::make_unique<SetTransformCommand>(matrix));
}

// Reads the file through the library's file interface, decodes it, brings it to RGBA bytes
// multiplied by alpha, and passes it to GenerateTexture. Returns 0 on failure.
Rml::TextureHandle RenderInterface_SDL_GPU::LoadTexture(Rml::Vector2i& dimensions, const Rml::String& source) {
  Rml::FileInterface* files = Rml::GetFileInterface();
  Rml::String bytes;
  if (!files || !files->LoadFile(source, bytes) || bytes.empty()) {
    Fail("Failed to open texture %s", source.c_str());
    return 0;
  }
  std::size_t dot = source.find_last_of('.');
  // The extension tells the decoder which format to expect; a name without a dot gives an empty
  // type.
  std::string type = dot == std::string::npos ? std::string() : source.substr(dot + 1);
  // The stream reads straight from `bytes`, which must outlive it. The `true` below makes the
  // loader close the stream even if decoding fails.
  SDL_IOStream* io = SDL_IOFromConstMem(bytes.data(), bytes.size());
  SDL_Surface* surface = io ? IMG_LoadTyped_IO(io, true, type.c_str()) : nullptr;
  if (!surface) {
    Fail("Failed to load texture %s: %s", source.c_str(), SDL_GetError());
    return 0;
  }
  // The name describes a packed 32-bit value: on a little-endian machine the bytes lie in memory
  // as R, G, B, A, which is what the texture format expects.
  if (surface->format != SDL_PIXELFORMAT_ABGR8888) {
    SDL_Surface* converted = SDL_ConvertSurface(surface, SDL_PIXELFORMAT_ABGR8888);
    SDL_DestroySurface(surface);
    surface = converted;
    if (!surface) {
      Fail("Failed to convert texture %s: %s", source.c_str(), SDL_GetError());
      return 0;
    }
  }
  std::vector<Rml::byte> pixels(std::size_t(surface->w) * surface->h * 4);
  for (int y = 0; y < surface->h; ++y) {
    // A surface row may be padded, so it is stepped by pitch, while the output rows are packed at
    // four bytes per pixel.
    const Rml::byte* row = static_cast<const Rml::byte*>(surface->pixels) + std::size_t(y) * surface->pitch;
    Rml::byte* out = pixels.data() + std::size_t(y) * surface->w * 4;
    for (int x = 0; x < surface->w; ++x) {
      unsigned a = row[x * 4 + 3];
      // Whole-number division rounds down: a value of 200 at alpha 128 becomes 100. Alpha itself
      // is stored unchanged.
      for (int c = 0; c < 3; ++c) out[x * 4 + c] = Rml::byte(row[x * 4 + c] * a / 255);
      out[x * 4 + 3] = Rml::byte(a);
    }
  }
  // The size must be read before the surface is destroyed.
  dimensions = {surface->w, surface->h};
  SDL_DestroySurface(surface);
  return GenerateTexture(pixels, dimensions);
}

// Expects tightly packed RGBA already multiplied by alpha; empty sizes or too few bytes give 0. It
// records into a command buffer of its own and submits that at once, so it works with no frame
// open and leaves the frame's passes alone.
Rml::TextureHandle RenderInterface_SDL_GPU::GenerateTexture(Rml::Span<const Rml::byte> rgba, Rml::Vector2i dims) {
  if (!device || dims.x <= 0 || dims.y <= 0 || rgba.size() < std::size_t(dims.x) * dims.y * 4) return 0;
  Uint32 size = Uint32(dims.x) * Uint32(dims.y) * 4;
  SDL_GPUTransferBufferCreateInfo t{};
  t.usage = SDL_GPU_TRANSFERBUFFERUSAGE_UPLOAD;
  t.size = size;
  SDL_GPUTransferBuffer* transfer = SDL_CreateGPUTransferBuffer(device, &t);
  if (!transfer) {
    Fail("Failed to create transfer buffer: %s", SDL_GetError());
    return 0;
  }
  void* map = SDL_MapGPUTransferBuffer(device, transfer, false);
  if (!map) {
    SDL_Log("Failed to map transfer buffer: %s", SDL_GetError());
    SDL_ReleaseGPUTransferBuffer(device, transfer);
    return 0;
  }
  std::memcpy(map, rgba.data(), size);
  SDL_UnmapGPUTransferBuffer(device, transfer);
  SDL_GPUTextureCreateInfo info{};
  info.type = SDL_GPU_TEXTURETYPE_2D;
  info.format = SDL_GPU_TEXTUREFORMAT_R8G8B8A8_UNORM;
  info.usage = SDL_GPU_TEXTUREUSAGE_SAMPLER;
  info.width = Uint32(dims.x);
  info.height = Uint32(dims.y);
  info.layer_count_or_depth = 1;
  info.num_levels = 1;
  SDL_GPUTexture* texture = SDL_CreateGPUTexture(device, &info);
  if (!texture) {
    Fail("Failed to create texture: %s", SDL_GetError());
    SDL_ReleaseGPUTransferBuffer(device, transfer);
    return 0;
  }
  SDL_GPUCommandBuffer* cmd = SDL_AcquireGPUCommandBuffer(device);
  SDL_GPUCopyPass* pass = cmd ? SDL_BeginGPUCopyPass(cmd) : nullptr;
  if (!pass) {
    Fail(cmd ? "Failed to begin copy pass: %s" : "Failed to acquire command buffer: %s", SDL_GetError());
    // A command buffer that was acquired must be submitted or cancelled, and nothing has been
    // recorded in this one.
    if (cmd) SDL_CancelGPUCommandBuffer(cmd);
    SDL_ReleaseGPUTransferBuffer(device, transfer);
    SDL_ReleaseGPUTexture(device, texture);
    return 0;
  }
  // Zero for the row length and row count means the pixels are packed to the region's own size.
  SDL_GPUTextureTransferInfo src{transfer, 0, 0, 0};
  SDL_GPUTextureRegion dst{};
  dst.texture = texture;
  dst.w = Uint32(dims.x);
  dst.h = Uint32(dims.y);
  dst.d = 1;
  SDL_UploadToGPUTexture(pass, &src, &dst, false);
  SDL_EndGPUCopyPass(pass);
  // SDL holds on to the buffer until the recorded upload is done with it, so it can be released
  // before the submit.
  SDL_ReleaseGPUTransferBuffer(device, transfer);
  SDL_SubmitGPUCommandBuffer(cmd);
  return reinterpret_cast<Rml::TextureHandle>(texture);
}
