// SDL's GPU API on lavapipe: draws a triangle with build-time SPIR-V into an
// off-screen texture and checks the downloaded pixels one by one.
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstring>
#include <vector>

#include "sdl_support.hpp"
#include "ziz_testing/env.hpp"
#include "ziz_testing/lavapipe.hpp"

namespace ziz::smoke::spirv {
// The arrays have no bound here, so sizeof cannot be used on them and each one comes with its
// size.
extern const unsigned char triangle_vert_spv[];
extern const std::size_t triangle_vert_spv_size;
extern const unsigned char solid_frag_spv[];
extern const std::size_t solid_frag_spv_size;
}  // namespace ziz::smoke::spirv

namespace ziz::smoke {
namespace {

// Not square, so swapped rows and columns show.
constexpr Uint32 kWidth = 96;
constexpr Uint32 kHeight = 64;
// Pipeline and texture must agree on this format. Its four bytes per pixel in R, G, B, A order are
// also what lets the download be copied straight into Rgba8 values.
constexpr SDL_GPUTextureFormat kFormat = SDL_GPU_TEXTUREFORMAT_R8G8B8A8_UNORM;

// Two packed floats, matching the FLOAT2 attribute and the pitch in make_pipeline; kCorners is
// copied to the GPU byte for byte.
struct Vec2 {
  float x, y;
};

// Right angle at the lower left in normalised device coordinates (Y up), so
// an upside-down or mirrored image fails.
constexpr Vec2 kCorners[3] = {{-0.75f, -0.75f}, {0.5f, -0.75f}, {-0.75f, 0.5f}};

// Multiples of 0.2 land exactly on 8-bit values.
constexpr SDL_FColor kClear = {0.2f, 0.4f, 0.6f, 1.0f};
// In 8 bits this is (255,204,51,255) against a clear colour of (51,102,153,255), so the two differ
// in red, green and blue.
constexpr SDL_FColor kFill = {1.0f, 0.8f, 0.2f, 1.0f};

enum class Where { inside, outside, edge };

// Where the centre of pixel (x, y), row 0 at the top, lies against the
// triangle; within a pixel of an edge counts as edge.
Where classify(Uint32 x, Uint32 y) {
  Vec2 p[3];
  for (int i = 0; i < 3; ++i) {
    // Maps -1..1 to pixels and flips Y, because row 0 is at the top. The corners land at (12,56),
    // (72,56) and (12,16), an area of 60 * 40 / 2 = 1200 pixels.
    p[i] = {(kCorners[i].x + 1.0f) * 0.5f * kWidth, (1.0f - kCorners[i].y) * 0.5f * kHeight};
  }
  auto cross = [](Vec2 a, Vec2 b, double px, double py) {
    return (b.x - a.x) * (py - a.y) - (b.y - a.y) * (px - a.x);
  };
  // The sign of the third corner against the first edge gives the winding, here -2400 and so -1.
  // Multiplying by it makes distances positive inside, whichever way round the corners are listed.
  double orientation = cross(p[0], p[1], p[2].x, p[2].y) > 0 ? 1.0 : -1.0;
  double cx = x + 0.5, cy = y + 0.5;
  double nearest = INFINITY;
  for (int i = 0; i < 3; ++i) {
    Vec2 a = p[i], b = p[(i + 1) % 3];
    // The cross product divided by the edge length is the signed distance to that edge's line in
    // pixels. Pixel (20,50) has its centre at (20.5,50.5) and lies 5.5 from the bottom edge, 8.5
    // from the left and about 24 from the slope; the smallest, 5.5, makes it inside.
    double d = orientation * cross(a, b, cx, cy) / std::hypot(b.x - a.x, b.y - a.y);
    nearest = std::fmin(nearest, d);
  }
  if (nearest >= 1.0) return Where::inside;
  if (nearest <= -1.0) return Where::outside;
  return Where::edge;
}

SDL_GPUShader* make_shader(SDL_GPUDevice* device, const unsigned char* code, std::size_t size,
                           SDL_GPUShaderStage stage, Uint32 uniform_buffers) {
  SDL_GPUShaderCreateInfo info{};
  info.code = code;
  info.code_size = size;
  info.entrypoint = "main";
  info.format = SDL_GPU_SHADERFORMAT_SPIRV;
  info.stage = stage;
  // This must match what the shader declares: none for the vertex stage, one for the fragment
  // stage, which takes its colour from it. The other resource counts stay zero from the
  // initialiser.
  info.num_uniform_buffers = uniform_buffers;
  return SDL_CreateGPUShader(device, &info);
}

SDL_GPUGraphicsPipeline* make_pipeline(SDL_GPUDevice* device, SDL_GPUShader* vert, SDL_GPUShader* frag) {
  // `info` refers to these local descriptions by pointer, so they have to live until the create
  // call at the end.
  SDL_GPUVertexBufferDescription buffer{};
  buffer.slot = 0;
  buffer.pitch = sizeof(Vec2);
  buffer.input_rate = SDL_GPU_VERTEXINPUTRATE_VERTEX;
  SDL_GPUVertexAttribute position{};
  position.location = 0;
  position.buffer_slot = 0;
  position.format = SDL_GPU_VERTEXELEMENTFORMAT_FLOAT2;
  position.offset = 0;
  SDL_GPUColorTargetDescription target{};
  target.format = kFormat;

  SDL_GPUGraphicsPipelineCreateInfo info{};
  info.vertex_shader = vert;
  info.fragment_shader = frag;
  info.vertex_input_state.vertex_buffer_descriptions = &buffer;
  info.vertex_input_state.num_vertex_buffers = 1;
  info.vertex_input_state.vertex_attributes = &position;
  info.vertex_input_state.num_vertex_attributes = 1;
  info.primitive_type = SDL_GPU_PRIMITIVETYPE_TRIANGLELIST;
  info.rasterizer_state.fill_mode = SDL_GPU_FILLMODE_FILL;
  // Without culling, the winding of kCorners cannot make the triangle vanish.
  info.rasterizer_state.cull_mode = SDL_GPU_CULLMODE_NONE;
  info.target_info.color_target_descriptions = &target;
  info.target_info.num_color_targets = 1;
  return SDL_CreateGPUGraphicsPipeline(device, &info);
}

TEST(GpuSmoke, LavapipeDrawsTriangleIntoOffscreenTexture) {
  ZIZ_USE_LAVAPIPE_OR_SKIP();
  testing::ScopedEnv env;
  // The driver must be chosen before SdlVideo runs SDL_Init. The declaration order also matters on
  // the way out: GPU objects are released first, then the device, then SDL's video subsystem.
  env.set("SDL_VIDEODRIVER", "offscreen");
  SdlVideo video;
  ASSERT_TRUE(video.ok()) << video.error();
  GpuDevice gpu = create_gpu_device();
  ASSERT_TRUE(gpu) << SDL_GetError();
  SDL_GPUDevice* device = gpu.get();
  EXPECT_STREQ(SDL_GetGPUDeviceDriver(device), "vulkan");
  ASSERT_TRUE(SDL_GPUTextureSupportsFormat(device, kFormat, SDL_GPU_TEXTURETYPE_2D,
                                           SDL_GPU_TEXTUREUSAGE_COLOR_TARGET));

  GpuShader vert(device, make_shader(device, spirv::triangle_vert_spv, spirv::triangle_vert_spv_size,
                                     SDL_GPU_SHADERSTAGE_VERTEX, 0));
  ASSERT_TRUE(vert) << SDL_GetError();
  GpuShader frag(device, make_shader(device, spirv::solid_frag_spv, spirv::solid_frag_spv_size,
                                     SDL_GPU_SHADERSTAGE_FRAGMENT, 1));
  ASSERT_TRUE(frag) << SDL_GetError();
  GpuPipeline pipeline(device, make_pipeline(device, vert.get(), frag.get()));
  ASSERT_TRUE(pipeline) << SDL_GetError();

  SDL_GPUTextureCreateInfo tex_info{};
  tex_info.type = SDL_GPU_TEXTURETYPE_2D;
  tex_info.format = kFormat;
  tex_info.usage = SDL_GPU_TEXTUREUSAGE_COLOR_TARGET;
  tex_info.width = kWidth;
  tex_info.height = kHeight;
  tex_info.layer_count_or_depth = 1;
  tex_info.num_levels = 1;
  GpuTexture texture(device, SDL_CreateGPUTexture(device, &tex_info));
  ASSERT_TRUE(texture) << SDL_GetError();

  SDL_GPUBufferCreateInfo vb_info{};
  vb_info.usage = SDL_GPU_BUFFERUSAGE_VERTEX;
  vb_info.size = sizeof kCorners;
  GpuBuffer vertices(device, SDL_CreateGPUBuffer(device, &vb_info));
  ASSERT_TRUE(vertices) << SDL_GetError();

  // The vertex buffer is not written by the CPU directly; the data goes into this mappable buffer,
  // and a copy pass moves it across.
  SDL_GPUTransferBufferCreateInfo up_info{};
  up_info.usage = SDL_GPU_TRANSFERBUFFERUSAGE_UPLOAD;
  up_info.size = sizeof kCorners;
  GpuTransferBuffer upload(device, SDL_CreateGPUTransferBuffer(device, &up_info));
  ASSERT_TRUE(upload) << SDL_GetError();
  void* up = SDL_MapGPUTransferBuffer(device, upload.get(), false);
  ASSERT_NE(up, nullptr) << SDL_GetError();
  std::memcpy(up, kCorners, sizeof kCorners);
  SDL_UnmapGPUTransferBuffer(device, upload.get());

  const Uint32 image_bytes = kWidth * kHeight * 4;
  SDL_GPUTransferBufferCreateInfo down_info{};
  down_info.usage = SDL_GPU_TRANSFERBUFFERUSAGE_DOWNLOAD;
  down_info.size = image_bytes;
  GpuTransferBuffer download(device, SDL_CreateGPUTransferBuffer(device, &down_info));
  ASSERT_TRUE(download) << SDL_GetError();

  // Upload, draw and download are recorded in one command buffer in that order, so the draw sees
  // the vertices and the download sees the finished image. One pass has to end before the next
  // begins.
  SDL_GPUCommandBuffer* cmd = SDL_AcquireGPUCommandBuffer(device);
  ASSERT_NE(cmd, nullptr) << SDL_GetError();

  SDL_GPUCopyPass* copy = SDL_BeginGPUCopyPass(cmd);
  SDL_GPUTransferBufferLocation from{upload.get(), 0};
  SDL_GPUBufferRegion to{vertices.get(), 0, sizeof kCorners};
  SDL_UploadToGPUBuffer(copy, &from, &to, false);
  SDL_EndGPUCopyPass(copy);

  SDL_GPUColorTargetInfo target{};
  target.texture = texture.get();
  target.clear_color = kClear;
  target.load_op = SDL_GPU_LOADOP_CLEAR;
  // Storing keeps the rendered image after the pass ends; without it the later download could read
  // undefined contents.
  target.store_op = SDL_GPU_STOREOP_STORE;
  SDL_GPURenderPass* pass = SDL_BeginGPURenderPass(cmd, &target, 1, nullptr);
  SDL_BindGPUGraphicsPipeline(pass, pipeline.get());
  SDL_GPUBufferBinding binding{vertices.get(), 0};
  SDL_BindGPUVertexBuffers(pass, 0, &binding, 1);
  // Uniform data has to be pushed before the draw that uses it. Slot 0 is the single uniform
  // buffer declared for the fragment shader.
  SDL_PushGPUFragmentUniformData(cmd, 0, &kFill, sizeof kFill);
  SDL_DrawGPUPrimitives(pass, 3, 1, 0, 0);
  SDL_EndGPURenderPass(pass);

  copy = SDL_BeginGPUCopyPass(cmd);
  SDL_GPUTextureRegion region{};
  region.texture = texture.get();
  region.w = kWidth;
  region.h = kHeight;
  region.d = 1;
  SDL_GPUTextureTransferInfo dest{};
  dest.transfer_buffer = download.get();
  // Rows are packed without gaps, so pixel (x, y) is at index y * kWidth + x in the check below
  // and the image fills exactly 96 * 64 * 4 = 24576 bytes.
  dest.pixels_per_row = kWidth;
  dest.rows_per_layer = kHeight;
  SDL_DownloadFromGPUTexture(copy, &region, &dest);
  SDL_EndGPUCopyPass(copy);

  SDL_GPUFence* fence = SDL_SubmitGPUCommandBufferAndAcquireFence(cmd);
  ASSERT_NE(fence, nullptr) << SDL_GetError();
  // Submitting only queues the work. The download buffer holds the image once the fence has
  // signalled, so mapping it must wait until then.
  bool waited = SDL_WaitForGPUFences(device, true, &fence, 1);
  // Released before the assertion, so that a failed wait does not leak the fence.
  SDL_ReleaseGPUFence(device, fence);
  ASSERT_TRUE(waited) << SDL_GetError();

  std::vector<Rgba8> pixels(kWidth * kHeight);
  const void* mapped = SDL_MapGPUTransferBuffer(device, download.get(), false);
  ASSERT_NE(mapped, nullptr) << SDL_GetError();
  std::memcpy(pixels.data(), mapped, image_bytes);
  SDL_UnmapGPUTransferBuffer(device, download.get());

  const Rgba8 clear = to_rgba8(kClear), fill = to_rgba8(kFill);
  int inside = 0, outside = 0, wrong = 0;
  std::string first_wrong;
  for (Uint32 y = 0; y < kHeight; ++y) {
    for (Uint32 x = 0; x < kWidth; ++x) {
      Where where = classify(x, y);
      // Edge pixels are left out because rounding in the rasteriser may decide them either way.
      if (where == Where::edge) continue;
      Rgba8 want = where == Where::inside ? fill : clear;
      (where == Where::inside ? inside : outside)++;
      Rgba8 got = pixels[y * kWidth + x];
      if (got == want) continue;
      // All wrong pixels are counted, but only the first eight are described, which keeps the
      // failure message short.
      if (++wrong <= 8) {
        first_wrong += " (" + std::to_string(x) + "," + std::to_string(y) + ") is " + describe(got) +
                       " not " + describe(want) + ";";
      }
    }
  }
  EXPECT_EQ(wrong, 0) << "pixels differ:" << first_wrong;
  // The triangle covers about 1200 of the 6144 pixels.
  EXPECT_GT(inside, 900);
  // These lower bounds stop the test from passing emptily if classify called nearly everything an
  // edge. They leave room for the skipped band along the outline, which is about 172 pixels long.
  EXPECT_GT(outside, 4000);
}

}  // namespace
}  // namespace ziz::smoke
