// gpu_draw on lavapipe: what it refuses and how (one line, one count, the
// pass and the caches as they were), the draws it accepts and what they
// draw, the index range, bind elision, the caches' limits, and the stages'
// first pictures.
#include <cstring>
#include <functional>
#include <limits>

#include "gpu_selftest.hpp"
#include "gpu_test_support.hpp"
#include "ziz_testing/child.hpp"

namespace tarn::gpu::testing {
namespace {

using namespace gpu_scene;

// The pixel positions checked in the tests assume this size: (32, 32) is the middle, and the left
// and right triangles are sampled at x = 16 and x = 48.
constexpr std::uint32_t kSize = 64;

// The counters run on from test to test, so tests take them before a step and compare the
// difference.
struct Counts {
  std::uint64_t drawn = 0, refused = 0;
};

Counts counts() {
  Counts c;
  gpu_draw_counts(&c.drawn, &c.refused);
  return c;
}

class Draws : public GpuTest {
 protected:
  // A skip or fatal failure in the base setup only returns from that function, so it has to be
  // checked here before anything touches the device.
  void SetUp() override {
    GpuTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    Triangle red = usual(0, kRed);
    triangle_ = vertex_buffer(&red, sizeof red);
    ASSERT_NE(triangle_, 0u);
  }

  // The clear colour is opaque blue, so a blue pixel in these tests means that nothing was drawn
  // there.
  bool begin(std::uint32_t size = kSize) { return gpu_offscreen_begin(size, size, 0, 0, 1, 1) != 0; }

  // A texture of one pixel gives the same colour at every coordinate, so the pictures do not
  // depend on how the coordinates are interpolated.
  std::uint32_t texture(std::uint32_t pixel) {
    std::uint32_t t = gpu_texture_create(1, 1, GPU_FORMAT_BGRA8, 1);
    EXPECT_EQ(gpu_texture_upload(t, 0, &pixel, sizeof pixel), 1);
    return t;
  }

  // Each of the six faces gets its own upload of one white pixel, which leaves no face undefined.
  std::uint32_t cube() {
    std::uint32_t t = gpu_texture_create_cube(1, GPU_FORMAT_BGRA8, 1);
    for (std::uint32_t face = 0; face < 6; ++face) EXPECT_EQ(gpu_texture_upload_face(t, face, 0, &kWhite, 4), 1);
    return t;
  }

  // Indices are two bytes each, so {0, 1, 2} makes a buffer of 6 bytes. Draws reading it leave
  // index32 at 0.
  std::uint32_t index_buffer(const std::vector<std::uint16_t>& indices) {
    auto bytes = static_cast<std::uint32_t>(indices.size() * 2);
    std::uint32_t ib = gpu_buffer_create(GPU_BUFFER_INDEX, bytes);
    EXPECT_EQ(gpu_buffer_upload(ib, 0, indices.data(), bytes), 1);
    return ib;
  }

  std::uint32_t triangle_ = 0;  // the usual red triangle, 60 bytes
};

// No pass has been begun here, and the record is otherwise valid, so the missing frame is the only
// ground for refusal.
TEST_F(Draws, WithNoFrameOpenADrawIsRefused) {
  tarn::testing::CaptureLog log;
  Counts before = counts();
  GpuDraw d = triangles(triangle_, 0, 1);
  EXPECT_EQ(gpu_draw(&d), 0);
  EXPECT_EQ(count(log, "gpu: draw REFUSED -- no frame is open"), 1);
  EXPECT_EQ(counts().refused, before.refused + 1);
  EXPECT_EQ(counts().drawn, before.drawn);
}

// Each refusal logs its one line, counts once, and leaves the open pass,
// what it has bound and the caches as they were.
TEST_F(Draws, EveryRefusalHasItsLineAndOneCount) {
  std::uint32_t tex = texture(kWhite);
  std::uint32_t cube_tex = cube();
  std::uint32_t ib = index_buffer({0, 1, 2});
  // Destroyed last: the next creation would take their entries again.
  std::uint32_t dead = gpu_buffer_create(GPU_BUFFER_VERTEX, 60);
  std::uint32_t dead_tex = texture(kWhite);
  gpu_buffer_destroy(dead);
  gpu_texture_destroy(dead_tex);
  // The program itself may be all zeros, since its case leaves the constants null and is refused
  // for that.
  tarn::gpu::GpuVsProgram program{};
  // Each case changes a valid record in one respect. The range cases work against 60 bytes, or 3
  // vertices of 20: a strip of 2 primitives needs 4 vertices and so 80 bytes, and starting at
  // vertex 1 also ends at byte 80. The wrapping case asks for almost 3 * 2^63 bytes, more than 64
  // bits can hold, so a plain product could come out too small.
  struct Case {
    std::string name;
    std::function<void(GpuDraw&)> change;
    std::string line;
  } cases[] = {
      {"vertex handle 0", [](GpuDraw& d) { d.vertex_buffer = 0; },
       "gpu: draw given handle 0, which was never created."},
      {"a destroyed vertex buffer", [&](GpuDraw& d) { d.vertex_buffer = dead; },
       "gpu: draw given handle " + std::to_string(dead) + ", which has been destroyed."},
      {"a texture as vertex buffer", [&](GpuDraw& d) { d.vertex_buffer = tex; },
       "gpu: draw given handle " + std::to_string(tex) + ", which is a texture."},
      {"an index buffer as vertex buffer", [&](GpuDraw& d) { d.vertex_buffer = ib; },
       "gpu: draw REFUSED -- the vertex buffer handle names an index buffer"},
      {"stride 0", [](GpuDraw& d) { d.stride = 0; }, "gpu: draw REFUSED -- a vertex stride of zero"},
      {"no position", [](GpuDraw& d) { d.position_offset = -1; },
       "gpu: draw REFUSED -- no position in the vertex format"},
      {"a program without constants", [&](GpuDraw& d) { d.vs_program = &program; },
       "gpu: draw REFUSED -- a vertex program without its constants"},
      {"primitive 4", [](GpuDraw& d) { d.primitive = 4; },
       "gpu: draw REFUSED -- a primitive type this backend does not have"},
      {"a line list of 0", [](GpuDraw& d) { d.primitive = GPU_LINE_LIST, d.primitive_count = 0; },
       "gpu: draw REFUSED -- a primitive type this backend does not have"},
      {"4 vertices from a 3-vertex buffer", [](GpuDraw& d) { d.primitive = GPU_TRIANGLE_STRIP, d.primitive_count = 2; },
       "gpu: draw REFUSED -- the vertex range runs off the end of the vertex buffer"},
      {"3 vertices from vertex 1 of 3", [](GpuDraw& d) { d.first_vertex = 1; },
       "gpu: draw REFUSED -- the vertex range runs off the end of the vertex buffer"},
      {"a count whose bytes would wrap", [](GpuDraw& d) { d.primitive_count = 0xFFFFFFFF, d.stride = 0x80000000; },
       "gpu: draw REFUSED -- the vertex range runs off the end of the vertex buffer"},
      {"a texture as index buffer", [&](GpuDraw& d) { d.index_buffer = tex; },
       "gpu: draw given handle " + std::to_string(tex) + ", which is a texture."},
      {"a vertex buffer as index buffer", [&](GpuDraw& d) { d.index_buffer = triangle_; },
       "gpu: draw REFUSED -- the index buffer handle names a vertex buffer"},
      {"a destroyed stage-0 texture", [&](GpuDraw& d) { d.texture_op = 1, d.texture0 = dead_tex; },
       "gpu: draw given handle " + std::to_string(dead_tex) + ", which has been destroyed."},
      {"a buffer as stage-0 texture", [&](GpuDraw& d) { d.texture_op = 1, d.texture0 = triangle_; },
       "gpu: draw given handle " + std::to_string(triangle_) + ", which is a buffer."},
      {"a stage-1 texture never made", [](GpuDraw& d) { d.stage1_color_op = 1, d.texture1 = 4000; },
       "gpu: draw stage 1 given handle 4000, which was never created."},
      {"a stage-1 cube", [&](GpuDraw& d) { d.stage1_color_op = 1, d.texture1 = cube_tex; },
       "gpu: draw REFUSED -- texture stage 1 binds a cube; only 2D is evidenced"},
      {"source blend 0", [](GpuDraw& d) { d.blend = 1, d.src_blend = 0, d.dst_blend = GPU_BLEND_ONE; },
       "gpu: draw REFUSED -- a blend factor this backend does not have"},
      {"destination blend 11", [](GpuDraw& d) { d.blend = 1, d.src_blend = GPU_BLEND_ONE, d.dst_blend = 11; },
       "gpu: draw REFUSED -- a blend factor this backend does not have"},
      {"depth comparison 0 with the test on", [](GpuDraw& d) { d.depth_func = 0; },
       "gpu: draw REFUSED -- a depth comparison this backend does not have"},
      {"depth comparison 9 with the test on", [](GpuDraw& d) { d.depth_func = 9; },
       "gpu: draw REFUSED -- a depth comparison this backend does not have"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(begin()) << c.name;
    GpuDraw good = triangles(triangle_, 0, 1);
    // An accepted draw comes first, so the pass has a pipeline, buffers and samplers bound that a
    // refusal could disturb.
    ASSERT_EQ(gpu_draw(&good), 1) << c.name;
    SDL_GPURenderPass* pass = detail::frame_pass();
    // The binds are copied because the function returns a pointer to the live state, which would
    // otherwise be compared with itself.
    GpuPassBinds binds = *gpu_pass_binds();
    int pipelines = gpu_pipelines_cached(), samplers = detail::samplers_cached();
    Counts before = counts();

    tarn::testing::CaptureLog log;
    // The record starts again from the accepted one, so the refusal can only come from the case's
    // change.
    GpuDraw d = good;
    c.change(d);
    EXPECT_EQ(gpu_draw(&d), 0) << c.name;
    EXPECT_EQ(count(log, c.line), 1) << c.name << "\n" << log.all();
    // The total is checked as well as the expected line, so a refusal that also logs a second,
    // different message fails.
    EXPECT_EQ(log.lines().size(), 1u) << c.name << "\n" << log.all();
    EXPECT_EQ(counts().refused, before.refused + 1) << c.name;
    EXPECT_EQ(counts().drawn, before.drawn) << c.name;
    EXPECT_EQ(detail::frame_pass(), pass) << c.name;
    // The whole structure is compared, including the counts of kept binds, so a draw must be
    // refused before it binds anything or reuses a bind.
    EXPECT_EQ(std::memcmp(gpu_pass_binds(), &binds, sizeof binds), 0) << c.name;
    // An unchanged count shows that a refused record does not use up one of the limited cache
    // entries.
    EXPECT_EQ(gpu_pipelines_cached(), pipelines) << c.name;
    EXPECT_EQ(detail::samplers_cached(), samplers) << c.name;
    gpu_offscreen_end();
  }
}

TEST_F(Draws, DrawsTheRecordLeavesToDefaults) {
  std::uint32_t dead_tex = texture(kWhite);
  gpu_texture_destroy(dead_tex);
  // These records hold values that would be refused if they were used. Validation has to follow
  // the switches: a blend factor of 0 matters only with blending on, a comparison of 0 only with
  // the depth test on, and a destroyed stage-0 texture only with that stage on.
  struct Case {
    const char* name;
    std::function<void(GpuDraw&)> change;
    std::uint32_t centre;
  } cases[] = {
      {"3 vertices from a 3-vertex buffer", [](GpuDraw&) {}, kRed},
      {"a strip of one primitive draws 3 vertices",
       [](GpuDraw& d) { d.primitive = GPU_TRIANGLE_STRIP, d.primitive_count = 1; }, kRed},
      {"cull 0 culls nothing", [](GpuDraw& d) { d.cull = 0; }, kRed},
      {"blend off with factor 0", [](GpuDraw& d) { d.blend = 0, d.src_blend = 0, d.dst_blend = 0; }, kRed},
      {"depth comparison 0 with the test off", [](GpuDraw& d) { d.depth_test = 0, d.depth_func = 0; }, kRed},
      {"stage 0 off with a destroyed texture", [&](GpuDraw& d) { d.texture_op = 0, d.texture0 = dead_tex; }, kRed},
      // The white placeholder fills its slot.
      {"stage 1 on without a texture",
       [](GpuDraw& d) { d.stage1_color_op = GPU_OP_MODULATE, d.stage1_color_arg1 = GPU_ARG_TEXTURE; }, kRed},
      {"no diffuse colour is opaque white", [](GpuDraw& d) { d.diffuse_offset = -1; }, kWhite},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(begin()) << c.name;
    GpuDraw d = triangles(triangle_, 0, 1);
    c.change(d);
    EXPECT_EQ(gpu_draw(&d), 1) << c.name;
    // The pass is still open here; reading the picture takes the place of gpu_offscreen_end.
    Image image = read_offscreen(kSize, kSize);
    EXPECT_EQ(hex(image.at(32, 32)), hex(c.centre)) << c.name;
    // The corner lies outside the triangle, so a default that let the draw spill over the whole
    // target would be caught.
    EXPECT_EQ(hex(image.at(1, 1)), hex(kBlue)) << c.name;
  }
}

// Pixel (0, 0) is the target's top left corner and (width, height) its
// bottom right, with no half-pixel offset: triangles with a corner there
// cover the corner pixels and stop where their edges say.
TEST_F(Draws, PretransformedPixelsSpanTheTarget) {
  const float e = static_cast<float>(kSize);
  // Each triangle has legs of 4 pixels along two target edges. Pixels are sampled at their
  // centres, so (2, 0) lies at 2.5 + 0.5 = 3, inside the edge x + y = 4, and (4, 0) at 5, outside
  // it. The second triangle mirrors this from the far corner.
  Triangle corners[2] = {triangle(0, 0, 4, 0, 0, 4, 0, kRed), triangle(e, e, e - 4, e, e, e - 4, 0, kGreen)};
  std::uint32_t vb = vertex_buffer(corners, sizeof corners);
  ASSERT_TRUE(begin());
  GpuDraw d = triangles(vb, 0, 2);
  ASSERT_EQ(gpu_draw(&d), 1);
  Image image = read_offscreen(kSize, kSize);
  struct Check {
    std::uint32_t x, y, want;
  } checks[] = {{0, 0, kRed},  {2, 0, kRed},     {0, 2, kRed},     {1, 1, kRed},     {4, 0, kBlue},   {0, 4, kBlue},
                {3, 3, kBlue}, {63, 63, kGreen}, {61, 63, kGreen}, {63, 61, kGreen}, {59, 63, kBlue}, {60, 60, kBlue}};
  // Pixels such as (3, 0), whose centre lies exactly on the slanted edge, are left out, because
  // there the fill rule decides.
  for (const Check& c : checks) EXPECT_EQ(hex(image.at(c.x, c.y)), hex(c.want)) << c.x << ", " << c.y;
}

TEST_F(Draws, TheIndexRangeEndsAtTheBuffersEnd) {
  Triangle both[2] = {left(kRed), right(kGreen)};
  std::uint32_t vb = vertex_buffer(both, sizeof both);
  std::uint32_t ib = index_buffer({0, 1, 2, 3, 4, 5});
  ASSERT_TRUE(begin());
  GpuDraw d = triangles(vb, 0, 1);
  d.index_buffer = ib;
  // Indices 3 to 5 end at byte 12, exactly the size of the buffer, so this is the last start that
  // fits.
  d.first_index = 3;  // the last three indices
  tarn::testing::CaptureLog log;
  EXPECT_EQ(gpu_draw(&d), 1) << log.all();
  Counts before = counts();
  // One further on, the draw needs (4 + 3) * 2 = 14 bytes of 12.
  d.first_index = 4;
  // Five attempts go one past the limit on logged lines: four are written and the fifth is only
  // counted.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(gpu_draw(&d), 0);
  EXPECT_EQ(counts().refused, before.refused + 5);
  // The logger writes the message's line breaks as blanks.
  const std::string message =
      "gpu: draw REFUSED -- the index range runs off the end of the bound index buffer.   3 index/indices of 2 "
      "byte(s) from index 4 needs 14 byte(s); the buffer is 12.   gpu handle " +
      std::to_string(ib) +
      ".   primitive 1, 1 primitive(s), base vertex 0. Either the engine bound the wrong buffer or this layer sized "
      "it wrong.";
  // The fourth line is this same text with a suffix, so it is among the four found here.
  EXPECT_EQ(count(log, message), 4) << log.all();
  EXPECT_EQ(count(log, message + " (further ones are counted only)"), 1) << "the fourth says so; the fifth is silent";
  Image image = read_offscreen(kSize, kSize);
  // Only the green triangle's indices were drawn. The left side stays blue, which shows that the
  // refused draws did not fall back to the start of the buffer.
  EXPECT_EQ(hex(image.at(48, 32)), hex(kGreen));
  EXPECT_EQ(hex(image.at(16, 32)), hex(kBlue));

  tarn::testing::CaptureLog report;
  gpu_draw_report();
  // The report counts refused calls and not logged lines, so the silent fifth is included.
  EXPECT_EQ(count(report,
                  "        5 of those ran off the end of their index buffer; each said which numbers did not "
                  "fit."),
            1)
      << report.all();
}

TEST_F(Draws, ThirtyTwoBitIndicesAndABaseVertex) {
  Triangle both[2] = {left(kRed), right(kGreen)};
  std::uint32_t vb = vertex_buffer(both, sizeof both);
  const std::uint32_t indices[3] = {0, 1, 2};
  std::uint32_t ib = gpu_buffer_create(GPU_BUFFER_INDEX, sizeof indices);
  ASSERT_EQ(gpu_buffer_upload(ib, 0, indices, sizeof indices), 1);
  ASSERT_TRUE(begin());
  GpuDraw d = triangles(vb, 0, 1);
  d.index_buffer = ib;
  // The same 12 bytes read as 16-bit indices would begin 0, 0, 1 and give a triangle without area,
  // so a green pixel proves the width.
  d.index32 = 1;
  // Base vertex 3 turns indices 0, 1, 2 into vertices 3, 4, 5.
  d.base_vertex = 3;  // the green one
  EXPECT_EQ(gpu_draw(&d), 1);
  Image image = read_offscreen(kSize, kSize);
  EXPECT_EQ(hex(image.at(48, 32)), hex(kGreen));
  EXPECT_EQ(hex(image.at(16, 32)), hex(kBlue));
}

TEST_F(Draws, EqualDrawsInOnePassBindOnce) {
  std::uint32_t ib = index_buffer({0, 1, 2});
  ASSERT_TRUE(begin());
  GpuDraw d = triangles(triangle_, 0, 1);
  d.index_buffer = ib;
  ASSERT_EQ(gpu_draw(&d), 1);
  // This is taken after the first draw, which had to bind everything. The equal second draw then
  // raises each count of kept binds by one.
  GpuPassBinds before = *gpu_pass_binds();
  ASSERT_EQ(gpu_draw(&d), 1);
  const GpuPassBinds& after = *gpu_pass_binds();
  EXPECT_EQ(after.kept_pipeline, before.kept_pipeline + 1);
  EXPECT_EQ(after.kept_vertex, before.kept_vertex + 1);
  EXPECT_EQ(after.kept_index, before.kept_index + 1);
  EXPECT_EQ(after.kept_samplers, before.kept_samplers + 1);

  // A new upload changes the vertex buffer's serial, so it is bound again.
  Triangle green = usual(0, kGreen);
  // The handle stays the same while its contents change, so comparing handles alone would keep the
  // old binding; the serial tells the two apart.
  ASSERT_EQ(gpu_buffer_upload(triangle_, 0, &green, sizeof green), 1);
  GpuPassBinds uploaded = *gpu_pass_binds();
  ASSERT_EQ(gpu_draw(&d), 1);
  // An unchanged count means that the vertex buffer was bound again, while the pipeline below is
  // still kept.
  EXPECT_EQ(gpu_pass_binds()->kept_vertex, uploaded.kept_vertex);
  EXPECT_EQ(gpu_pass_binds()->vertex_serial, gpu_buffer_serial(triangle_));
  EXPECT_EQ(gpu_pass_binds()->kept_pipeline, uploaded.kept_pipeline + 1);
  EXPECT_EQ(hex(read_offscreen(kSize, kSize).at(32, 32)), hex(kGreen));

  // A new pass starts with nothing bound.
  ASSERT_TRUE(begin());
  // The counts are copied after the new pass begins, so the comparison covers just the first draw
  // in it.
  GpuPassBinds fresh = *gpu_pass_binds();
  ASSERT_EQ(gpu_draw(&d), 1);
  EXPECT_EQ(gpu_pass_binds()->kept_pipeline, fresh.kept_pipeline);

  tarn::testing::CaptureLog report;
  gpu_draw_report();
  char line[256];
  // The expected line is built from the live counters, so the report has to print the same four
  // numbers in this order.
  const GpuPassBinds& b = *gpu_pass_binds();
  std::snprintf(line, sizeof line,
                "        of those draws, %lu kept the pass's pipeline, %lu its vertex buffer, %lu its index buffer and "
                "%lu its samplers, none bound again",
                b.kept_pipeline, b.kept_vertex, b.kept_index, b.kept_samplers);
  EXPECT_EQ(count(report, line), 1) << report.all();
  gpu_offscreen_end();
}

TEST_F(Draws, ACubeWithoutAGeneratorIsRefusedAndReportedOncePerTexture) {
  Quad white = quad(kWhite);
  std::uint32_t vb = vertex_buffer(&white, sizeof white);
  std::uint32_t first = cube(), second = cube();
  ASSERT_TRUE(begin());
  tarn::testing::CaptureLog log;
  Counts before = counts();
  GpuDraw d = textured_quad(vb, first, GPU_OP_MODULATE);
  // Three draws with one cube give three refusals but one line, because the message is remembered
  // per texture.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(gpu_draw(&d), 0);
  // A different handle gets a line of its own, and the refusals now add up to 3 + 1 = 4.
  d.texture0 = second;
  EXPECT_EQ(gpu_draw(&d), 0);
  EXPECT_EQ(counts().refused, before.refused + 4);
  EXPECT_EQ(count(log, "gpu: a CUBE texture (handle " + std::to_string(first) +
                           ", 1x1) was bound with NO texture-coordinate generator"),
            1);
  EXPECT_EQ(count(log, "gpu: a CUBE texture (handle " + std::to_string(second) + ", 1x1)"), 1);
  // The cube message stands in for the general refusal line, so a single cause is not reported
  // twice.
  EXPECT_EQ(count(log, "REFUSED"), 0);

  // With a generator the cube goes to slot 1 and slot 0 holds the white
  // placeholder.
  d.texgen = GPU_TEXGEN_CAMERA_NORMAL;
  EXPECT_EQ(gpu_draw(&d), 1);
  // The pass records SDL's texture pointers, so the handle is looked up to have something to
  // compare them with.
  SDL_GPUTexture* sdl_cube = detail::resource_lookup(second, "test", detail::ResourceKind::texture)->texture;
  const GpuPassBinds& b = *gpu_pass_binds();
  // All four slots are bound though the draw has only one texture; placeholders take the others.
  EXPECT_EQ(b.sampler_count, 4u);
  EXPECT_EQ(b.samplers[1].texture, sdl_cube);
  EXPECT_NE(b.samplers[0].texture, sdl_cube);
  EXPECT_EQ(b.samplers[0].texture, b.samplers[2].texture) << "both the 2D placeholder";
  // The uniforms filled from the same record must agree with the bindings that the cube is in use.
  EXPECT_EQ(gpu_pixel_uniforms_fill(&d, nullptr).is_cube, 1u);
  gpu_offscreen_end();
}

TEST_F(Draws, TheCachesHoldAFixedNumberOfStates) {
  // The largest stride used below is 20 + 4 * 128 = 532 bytes, so three vertices take at most 1596
  // and the vertex range never causes a refusal.
  std::uint32_t big = gpu_buffer_create(GPU_BUFFER_VERTEX, 4096);
  ASSERT_TRUE(begin());
  std::uint64_t built = gpu_pipelines_built();
  GpuDraw d = triangles(big, 0, 1);
  // The pipeline layout includes the stride, so each step adds one state: 20 for i = 0, 24 for i =
  // 1, up to 528 for i = 127. The build count checked afterwards comes out only if the cache was
  // empty at the start.
  for (int i = gpu_pipelines_cached(); i < kGpuMaxPipelines; ++i) {
    d.stride = 20 + 4 * static_cast<std::uint32_t>(i);  // a state of its own
    ASSERT_EQ(gpu_draw(&d), 1) << "pipeline " << i + 1;
  }
  EXPECT_EQ(gpu_pipelines_cached(), kGpuMaxPipelines);
  EXPECT_EQ(gpu_pipelines_built(), built + kGpuMaxPipelines);
  tarn::testing::CaptureLog log;
  Counts before = counts();
  // A stride of 532 was not used in the loop, so it asks for a 129th state.
  d.stride = 20 + 4 * kGpuMaxPipelines;
  EXPECT_EQ(gpu_draw(&d), 0);
  EXPECT_EQ(count(log, "gpu: more than 128 distinct pipeline states."), 1);
  EXPECT_EQ(count(log, "REFUSED"), 0);
  EXPECT_EQ(counts().refused, before.refused + 1);
  // This is the stride of the first state. That it still draws shows that a full cache turns new
  // states away and does not evict old ones.
  d.stride = 20;
  EXPECT_EQ(gpu_draw(&d), 1) << "cached states keep working";

  // Every bias differs from the others, so each draw takes a new sampler entry, while the pipeline
  // stays the one already cached.
  for (int i = detail::samplers_cached(); i < kGpuMaxSamplers; ++i) {
    d.sampler0.lod_bias = 0.5f + static_cast<float>(i);
    ASSERT_EQ(gpu_draw(&d), 1) << "sampler " << i + 1;
  }
  // The loop used positive biases only, so this one cannot match a cached entry.
  d.sampler0.lod_bias = -1;
  EXPECT_EQ(gpu_draw(&d), 0);
  EXPECT_EQ(count(log, "gpu: more than 64 distinct sampler states."), 1);
  EXPECT_EQ(counts().refused, before.refused + 2);
  gpu_offscreen_end();
}

TEST_F(Draws, SamplerStatesThatMeanTheSameShareASampler) {
  SDL_GPUSampler* one = gpu_sampler_for(0, 0, 3, 0, 0, 1);
  EXPECT_NE(one, nullptr);
  EXPECT_EQ(gpu_sampler_for(0, 0, 3, 0, 0, 0), one) << "anisotropy 0 and 1";
  EXPECT_NE(gpu_sampler_for(0, 0, 3, 0, 0, 2), one);
  EXPECT_NE(gpu_sampler_for(1, 0, 3, 0, 0, 1), one);
  // NaN is not equal to itself, so a cache key holding one would never match, and each lookup
  // would use up another of the 64 entries.
  float nan = std::numeric_limits<float>::quiet_NaN();
  SDL_GPUSampler* unbiased = gpu_sampler_for(0, 0, 2, 2, 0, 0);
  EXPECT_EQ(gpu_sampler_for(0, 0, 2, 2, nan, 0), unbiased) << "a NaN bias is no bias";
  int cached = detail::samplers_cached();
  gpu_sampler_for(0, 0, 2, 2, nan, 0);
  // A repeated lookup with NaN leaves the count alone, which the equal pointers above do not prove
  // by themselves.
  EXPECT_EQ(detail::samplers_cached(), cached);
}

// SDL may hand the next texture the destroyed one's pointer; the elided bind
// would then sample the destroyed image.
TEST_F(Draws, ATextureMadeAfterOneWasDestroyedIsSampled) {
  // Both quads share one buffer, moved 14 pixels left and right, so the second draw differs only
  // in its texture and first vertex. The bindings of the two textures are then what the picture
  // tests.
  TexturedVertex halves[8];
  Quad q = quad(kWhite);
  for (int i = 0; i < 4; ++i) {
    halves[i] = halves[i + 4] = q.v[i];
    halves[i].x = q.v[i].x - 14;      // left half
    halves[i + 4].x = q.v[i].x + 14;  // right half
  }
  std::uint32_t vb = vertex_buffer(halves, sizeof halves);
  std::uint32_t red = texture(kRed);
  ASSERT_TRUE(begin());
  GpuDraw d = textured_quad(vb, red, GPU_OP_SELECT_ARG1);
  ASSERT_EQ(gpu_draw(&d), 1);
  // The texture is destroyed while the pass that uses it is still open.
  gpu_texture_destroy(red);
  EXPECT_EQ(gpu_pass_binds()->sampler_count, 0u) << "the pass forgot the destroyed texture's bindings";
  // This creation may get the old pointer back. Had the pass kept its record of the bindings, the
  // draw below would look like a repeat and skip the bind.
  std::uint32_t green = texture(kGreen);
  d.texture0 = green;
  d.first_vertex = 4;
  ASSERT_EQ(gpu_draw(&d), 1);
  Image image = read_offscreen(kSize, kSize);
  // The draw already recorded keeps its red, although its texture was destroyed before the pass
  // was finished.
  EXPECT_EQ(hex(image.at(10, 32)), hex(kRed));
  EXPECT_EQ(hex(image.at(54, 32)), hex(kGreen));
}

TEST_F(Draws, APartialRewriteBetweenDrawsKeepsBothPicturesAndTheUntouchedTriangle) {
  // Triangle 0 is drawn, then rewritten; triangle 1 is never written again.
  Triangle start[2] = {left(kRed), right(kWhite)};
  Triangle middle = triangle(32, 4, 40, 16, 24, 16, 0, kGreen);
  std::uint32_t vb = vertex_buffer(start, sizeof start);
  ASSERT_TRUE(begin());
  GpuDraw first = triangles(vb, 0, 1);
  ASSERT_EQ(gpu_draw(&first), 1);
  // The upload replaces bytes 0 to 59 of 120 while a recorded draw still needs the old ones, so it
  // cannot simply write over them.
  ASSERT_EQ(gpu_buffer_upload(vb, 0, &middle, sizeof middle), 1);
  GpuDraw both = triangles(vb, 0, 2);
  ASSERT_EQ(gpu_draw(&both), 1);
  Image image = read_offscreen(kSize, kSize);
  // An upload in place would have turned triangle 0 green in both draws and left this pixel blue.
  EXPECT_EQ(hex(image.at(16, 32)), hex(kRed)) << "the first draw read the first generation";
  EXPECT_EQ(hex(image.at(32, 12)), hex(kGreen)) << "the second read the rewrite";
  // Triangle 1 was in no upload after the first, so its bytes 60 to 119 must have been carried
  // over into the new contents.
  EXPECT_EQ(hex(image.at(48, 32)), hex(kWhite)) << "and the bytes it did not rewrite";
}

TEST_F(Draws, APassWithoutItsDepthTargetRefusesDraws) {
  // The failure is requested for one creation, so the next pass can make its depth target.
  detail::present_fail_depth_targets(1);
  ASSERT_TRUE(begin(48));  // a size the depth target is not made for yet
  tarn::testing::CaptureLog log;
  Counts before = counts();
  GpuDraw d = triangles(triangle_, 0, 1);
  // Beginning the pass succeeded without a depth target, so the draw has to notice that it is
  // missing.
  EXPECT_EQ(gpu_draw(&d), 0);
  EXPECT_EQ(count(log, "gpu: draw REFUSED -- the render pass has no depth target"), 1) << log.all();
  EXPECT_EQ(counts().refused, before.refused + 1);
  ASSERT_TRUE(begin(48));
  EXPECT_EQ(gpu_draw(&d), 1) << "the next pass has one again";
  gpu_offscreen_end();
}

// Diffuse red, a green texture and a blue texture factor, through stage 0.
TEST_F(Draws, StageZeroCombinesItsArguments) {
  // The three sources are red, green and blue, so the centre's colour tells which arguments an
  // operation used. Modulating red with green gives black, and adding them gives yellow.
  Quad red = quad(kRed);
  std::uint32_t vb = vertex_buffer(&red, sizeof red);
  std::uint32_t green = texture(kGreen);
  struct Case {
    const char* name;
    std::uint32_t op, arg1, arg2;
    std::uint32_t alpha_op, alpha_arg1, alpha_arg2;
    std::uint32_t centre;
  } cases[] = {
      {"stage off: the vertex colour", 0, GPU_ARG_TEXTURE, 0, 0, 0, 0, kRed},
      {"modulate diffuse and texture", GPU_OP_MODULATE, GPU_ARG_DIFFUSE, GPU_ARG_TEXTURE, 0, 0, 0, kBlack},
      {"select the texture (arguments left 0)", GPU_OP_SELECT_ARG1, 0, 0, 0, 0, 0, kGreen},
      {"select the factor", GPU_OP_SELECT_ARG1, GPU_ARG_TFACTOR, 0, 0, 0, 0, kBlue},
      {"select argument 2, diffuse by default", GPU_OP_SELECT_ARG2, GPU_ARG_TEXTURE, 0, 0, 0, 0, kRed},
      {"current is the vertex colour at stage 0", GPU_OP_SELECT_ARG1, GPU_ARG_CURRENT, 0, 0, 0, 0, kRed},
      {"add diffuse and texture", GPU_OP_ADD, GPU_ARG_DIFFUSE, GPU_ARG_TEXTURE, 0, 0, 0, 0xFFFFFF00},
      // The factor's alpha is 0.25; adding alphas keeps the first.
      {"add alphas keeps the first", GPU_OP_SELECT_ARG1, GPU_ARG_DIFFUSE, 0, GPU_OP_ADD, GPU_ARG_TFACTOR,
       GPU_ARG_DIFFUSE, 0x40FF0000},
      {"modulate alphas", GPU_OP_SELECT_ARG1, GPU_ARG_DIFFUSE, 0, GPU_OP_MODULATE, GPU_ARG_TFACTOR, GPU_ARG_TEXTURE,
       0x40FF0000},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(begin()) << c.name;
    GpuDraw d = textured_quad(vb, green, c.op);
    // Arguments left at 0 mean the stage's defaults, which the cases show to be the texture for
    // argument 1 and the diffuse colour for argument 2.
    d.color_arg1 = c.arg1;
    d.color_arg2 = c.arg2;
    d.alpha_op = c.alpha_op;
    d.alpha_arg1 = c.alpha_arg1;
    d.alpha_arg2 = c.alpha_arg2;
    // The factor is in R, G, B, A order. Its alpha of 0.25 is stored as 0x40, since 0.25 * 255 =
    // 63.75 rounds to 64. With an opaque diffuse, a real sum of the alphas would saturate to 0xFF,
    // so 0x40 shows that the first was kept.
    const float factor[4] = {0, 0, 1, 0.25f};
    std::memcpy(d.tfactor, factor, sizeof factor);
    ASSERT_EQ(gpu_draw(&d), 1) << c.name;
    EXPECT_EQ(hex(read_offscreen(kSize, kSize).at(32, 32)), hex(c.centre)) << c.name;
  }
}

TEST_F(Draws, TheAlphaTestKeepsAlphaAtTheReferenceAndDiscardsBelowIt) {
  struct Case {
    float alpha;
    std::uint32_t centre;
  } cases[] = {{0.5f, 0x80FF0000}, {0.49f, kBlue}, {1.0f, kRed}};
  for (const Case& c : cases) {
    ASSERT_TRUE(begin());
    GpuDraw d = triangles(triangle_, 0, 1);
    d.texture_op = GPU_OP_SELECT_ARG1;
    d.color_arg1 = GPU_ARG_DIFFUSE;
    // Colour comes from the red vertices and alpha from the factor, so each case changes alpha
    // alone.
    d.alpha_arg1 = GPU_ARG_TFACTOR;
    d.tfactor[3] = c.alpha;
    d.alpha_test = 1;
    d.alpha_ref = 0.5f;
    // A draw whose pixels are all discarded still answers 1; the alpha test shows only in the
    // picture.
    ASSERT_EQ(gpu_draw(&d), 1);
    // An alpha of 0.5 equals the reference and is kept, stored as 0x80. At 0.49 the pixel is
    // discarded and the blue clear colour remains.
    EXPECT_EQ(hex(read_offscreen(kSize, kSize).at(32, 32)), hex(c.centre)) << c.alpha;
  }
}

// What the CPU executor leaves: clip positions and float colours in R, G,
// B, A order.
struct ClipVertex {
  // One vertex takes 32 bytes, and its colour is four floats where the other vertices here have a
  // packed 32-bit value.
  float x, y, z, w;
  float r, g, b, a;
};
// With w = 1 the clip positions are already normalised: the apex is at the top centre and the base
// runs along the bottom edge.
const ClipVertex kClipTriangle[3] = {
    {0, 1, 0.5f, 1, 0, 1, 0, 1}, {1, -1, 0.5f, 1, 0, 1, 0, 1}, {-1, -1, 0.5f, 1, 0, 1, 0, 1}};

// The buffer must hold ClipVertex data, because the stride of the usual triangle is replaced by 32
// bytes here.
GpuDraw programmable_draw(std::uint32_t buffer) {
  GpuDraw p = triangles(buffer, 0, 1);
  p.pretransformed = 0;
  p.programmable = 1;
  p.stride = sizeof(ClipVertex);
  return p;
}

// Positions through the MVP, and programmable ones already in clip space.
TEST_F(Draws, MvpAndProgrammablePositions) {
  struct ObjectVertex {
    float x, y, z;
    std::uint32_t colour;
  } object[3] = {{0, 2, 0.5f, kRed}, {2, -2, 0.5f, kRed}, {-2, -2, 0.5f, kRed}};
  std::uint32_t pvb = vertex_buffer(kClipTriangle, sizeof kClipTriangle);
  std::uint32_t ovb = vertex_buffer(object, sizeof object);

  GpuDraw p = programmable_draw(pvb);
  GpuDraw m = triangles(ovb, 0, 1);
  m.pretransformed = 0;
  m.stride = sizeof(ObjectVertex);
  // The packed colour follows three 4-byte floats.
  m.diffuse_offset = 12;
  // The scale of 0.5 takes (0, 2) to (0, 1) and (2, -2) to (1, -1), so the object triangle lands
  // on the same pixels as the clip-space one and one set of checks serves both.
  m.mvp[0] = m.mvp[5] = 0.5f;  // object units twice as large as clip ones
  m.mvp[10] = m.mvp[15] = 1;
  for (const GpuDraw* d : {&p, &m}) {
    ASSERT_TRUE(begin());
    ASSERT_EQ(gpu_draw(d), 1);
    Image image = read_offscreen(kSize, kSize);
    std::uint32_t colour = d == &p ? kGreen : kRed;
    EXPECT_EQ(hex(image.at(32, 32)), hex(colour));
    EXPECT_EQ(hex(image.at(5, 60)), hex(colour)) << "the base is at the bottom";
    // Clip space has y pointing up and pixel rows run down, so a flipped image would colour this
    // corner.
    EXPECT_EQ(hex(image.at(5, 5)), hex(kBlue));
  }
}

// MOV oPos, v0 then MOV oD0 from constant `colour`, or nothing at all.
tarn::gpu::GpuVsProgram colour_program(std::uint32_t colour, std::uint32_t instructions = 2) {
  tarn::gpu::GpuVsProgram p{};
  // Input 0 is read as four floats from the start of each vertex, so the position needs no
  // conversion.
  EXPECT_EQ(tarn::gpu::gpu_vs_program_set_input(&p, 0, tarn::gpu::GPU_VS_INPUT_FLOAT4, 0), 1);
  auto mov = [&](std::uint32_t k, std::uint32_t dst, std::uint32_t src) {
    // Two bits select each component, and 0xE4 is 11 10 01 00 in binary, which from the lowest
    // pair up gives 0, 1, 2, 3.
    std::uint32_t swizzle = 0xE4 << tarn::gpu::GPU_VS_SWIZZLE_SHIFT;  // x, y, z, w
    p.instructions[k][0] =
        tarn::gpu::GPU_VS_MOV | 0xF << tarn::gpu::GPU_VS_MASK_SHIFT | dst << tarn::gpu::GPU_VS_DEST_SHIFT;
    // All three source words get the same operand, so no slot is left naming a register by
    // accident.
    p.instructions[k][1] = p.instructions[k][2] = p.instructions[k][3] = src | swizzle;
  };
  mov(0, tarn::gpu::GPU_VS_REG_OPOS, tarn::gpu::GPU_VS_REG_V0);
  mov(1, tarn::gpu::GPU_VS_REG_OD0, tarn::gpu::GPU_VS_REG_C0 + colour);
  // Both instructions are always written, and this count decides how many are run. With 0 the
  // program is empty despite them.
  p.info[0] = instructions;
  return p;
}

// Two programs with one input layout draw with one pipeline: changing the
// program between draws only pushes it. A program of no instructions leaves
// every position at zero and draws nothing.
TEST_F(Draws, ProgramsWithOneLayoutShareAPipeline) {
  // The four floats not given in each row are zero and only keep the stride at 32 bytes; the
  // colour comes from the constants. The triangles leave the middle free, so a third draw would
  // show there.
  const float left[3][8] = {{-0.5f, 0.8f, 0.5f, 1}, {-0.1f, -0.8f, 0.5f, 1}, {-0.9f, -0.8f, 0.5f, 1}};
  const float right[3][8] = {{0.5f, 0.8f, 0.5f, 1}, {0.9f, -0.8f, 0.5f, 1}, {0.1f, -0.8f, 0.5f, 1}};
  std::uint32_t lvb = vertex_buffer(left, sizeof left), rvb = vertex_buffer(right, sizeof right);
  // Row 0 is red and row 1 green, which the programs pick by index. The remaining rows are zero.
  float constants[tarn::gpu::GPU_VS_CONSTANTS][4] = {{1, 0, 0, 1}, {0, 1, 0, 1}};
  tarn::gpu::GpuVsProgram red = colour_program(0), green = colour_program(1), empty = colour_program(1, 0);
  ASSERT_TRUE(begin());
  GpuDraw d = programmable_draw(lvb);
  d.diffuse_offset = 0;
  d.vs_program = &red;
  d.vs_constants = constants;
  ASSERT_EQ(gpu_draw(&d), 1);
  // The first draw may build a pipeline, so the count is taken after it; the two program changes
  // must not add to it.
  std::uint64_t built = gpu_pipelines_built();
  GpuPassBinds before = *gpu_pass_binds();
  d.vertex_buffer = rvb;
  d.vs_program = &green;
  ASSERT_EQ(gpu_draw(&d), 1);
  EXPECT_EQ(gpu_pipelines_built(), built);
  EXPECT_EQ(gpu_pass_binds()->kept_pipeline, before.kept_pipeline + 1);
  d.vs_program = &empty;
  // The empty program is accepted like any other and answers 1, even though no pixel comes of it.
  ASSERT_EQ(gpu_draw(&d), 1);
  EXPECT_EQ(gpu_pipelines_built(), built);
  Image image = read_offscreen(kSize, kSize);
  EXPECT_EQ(hex(image.at(16, 40)), hex(kRed));
  EXPECT_EQ(hex(image.at(48, 40)), hex(kGreen));
  EXPECT_EQ(hex(image.at(32, 32)), hex(kBlue));
}

TEST_F(Draws, AProgrammableDrawMarksTheFrameThatEndedLast) {
  // Real frames are needed here, not the offscreen pass, so the headless target is switched on for
  // the test and off again at its end.
  gpu_device_headless(1, kSize, kSize);
  GpuDraw d = triangles(triangle_, 0, 1);
  GpuDraw programmable = programmable_draw(vertex_buffer(kClipTriangle, sizeof kClipTriangle));
  ASSERT_EQ(gpu_frame_begin(), 1);
  ASSERT_EQ(gpu_draw(&programmable), 1);
  EXPECT_EQ(gpu_frame_had_programmable(), 0) << "the frame has not ended";
  gpu_frame_end();
  EXPECT_EQ(gpu_frame_had_programmable(), 1);
  ASSERT_EQ(gpu_frame_begin(), 1);
  // This frame has ordinary draws only, so when it ends it must clear the mark left by the one
  // before.
  ASSERT_EQ(gpu_draw(&d), 1);
  // The count starts again with the frame, so the programmable draw of the previous one is not in
  // it.
  EXPECT_EQ(gpu_frame_draws_so_far(), 1u);
  ASSERT_EQ(gpu_draw(&d), 1);
  EXPECT_EQ(gpu_frame_draws_so_far(), 2u);
  gpu_frame_end();
  EXPECT_EQ(gpu_frame_had_programmable(), 0);
  gpu_device_headless(0, 0, 0);
}

TEST_F(Draws, HeadlessFramesDrawIntoTheHeadlessTarget) {
  gpu_device_headless(1, kSize, kSize);
  ASSERT_EQ(gpu_frame_begin(), 1);
  gpu_frame_clear(GPU_CLEAR_COLOR, 0, 0, 1, 1, 1, 0);
  GpuDraw d = triangles(triangle_, 0, 1);
  ASSERT_EQ(gpu_draw(&d), 1);
  gpu_frame_end();
  // The buffer is sized for 64 * 64 pixels of 4 bytes, and its size goes along with the read.
  Image image{kSize, kSize, std::vector<std::uint8_t>(kSize * kSize * 4)};
  ASSERT_EQ(
      gpu_device_headless_read(image.bgra.data(), static_cast<std::uint32_t>(image.bgra.size()), nullptr, nullptr), 1);
  EXPECT_EQ(hex(image.at(32, 32)), hex(kRed));
  EXPECT_EQ(hex(image.at(1, 1)), hex(kBlue));
  gpu_device_headless(0, 0, 0);
}

TEST_F(Draws, TheDiagnosticSwitchTurnsTheDepthTestOff) {
  tarn::testing::CaptureLog log;
  gpu_draw_diagnostic_disable_depth(1);
  EXPECT_EQ(count(log, "gpu: DEBUG depth comparison is disabled. This run cannot establish correct occlusion."), 1);
  ASSERT_TRUE(begin());
  GpuDraw d = triangles(triangle_, 0, 1);
  d.depth_func = 0;  // no test, so no comparison to refuse
  EXPECT_EQ(gpu_draw(&d), 1);
  // The switch is read at every draw and not fixed when the pass begins, so the same record is
  // refused at once, its comparison of 0 being in use again.
  gpu_draw_diagnostic_disable_depth(0);
  EXPECT_EQ(gpu_draw(&d), 0);
  gpu_offscreen_end();
}

// A draw outside TARN_DRAW_RANGE is skipped, not refused: it answers 1,
// counts among the frame's draws and leaves no pixel.
TEST_F(Draws, ADrawOutsideTheRangeAnswersDrawnAndDrawsNothing) {
  // The variable is given to a child process, so the range does not affect other tests.
  ziz::testing::ChildResult r = ziz::testing::run_child(
      [this] {
        Triangle both[2] = {left(kRed), right(kGreen)};
        std::uint32_t vb = vertex_buffer(both, sizeof both);
        if (!vb || !begin()) return 10;
        std::uint64_t drawn = counts().drawn;
        // The draws are counted from 1, so the range of 2 lets only the green triangle on the
        // right through.
        GpuDraw first = triangles(vb, 0, 1), second = triangles(vb, 3, 1), third = triangles(triangle_, 0, 1);
        if (gpu_draw(&first) != 1 || gpu_draw(&second) != 1 || gpu_draw(&third) != 1) return 11;
        if (gpu_frame_draws_so_far() != 3) return 12;
        // Only the second draw reached the pass, so the total rises by one although three calls
        // answered 1. The refusal count stays at zero because skipping is not an error.
        if (counts().drawn != drawn + 1 || counts().refused != 0) return 13;
        Image image = read_offscreen(kSize, kSize);
        if (image.bgra.empty()) return 14;
        // The left and middle pixels belong to the first and third draws and must still show the
        // clear colour.
        bool pixels = image.at(16, 32) == kBlue && image.at(48, 32) == kGreen && image.at(32, 32) == kBlue;
        gpu_buffer_destroy(vb);
        return pixels ? 0 : 15;
      },
      {"TARN_DRAW_RANGE=2"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
}

}  // namespace
}  // namespace tarn::gpu::testing
