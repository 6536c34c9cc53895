// The two production vertex shaders against the CPU reference, to the
// float: each case is the first vertex of a triangle covering one row of a
// float target, drawn with the production SPIR-V and vertex input and with
// the uniform blocks the production push fills, and a test fragment shader
// that writes the six outputs, flat, one per column.
#include <cmath>
#include <cstring>
#include <functional>
#include <map>
#include <memory>

#include "gpu_selftest.hpp"
#include "gpu_test_support.hpp"
#include "vertex_reference.hpp"

namespace tarn::gpu::spirv {
// The SPIR-V of the fragment shader that SetUp builds. The array is declared without a bound, so
// sizeof cannot give its length here and the size has to come as a second symbol.
extern const unsigned char stage_outputs_frag_spv[];
extern const std::size_t stage_outputs_frag_spv_size;
}  // namespace tarn::gpu::spirv

namespace tarn::gpu::testing {
namespace {

// One column per stage output, so a pixel's x is the index into StageOutputs::out. It is also the
// width of the off-screen frame, which place needs to make pretransformed triangles cover the row.
constexpr std::uint32_t kColumns = kStageOutputs;
// Many expected outputs are zero, so a target cleared to zero would let a triangle that missed its
// row pass those comparisons. With this value a pixel that was not drawn fails and is easy to spot
// in the message.
constexpr float kUndrawn = -7777.0f;  // the target's clear value

struct Matrix {
  float m[16];
};

// Rows are the images of x, y, z and the translation (row vectors).
Matrix rows(std::initializer_list<float> values) {
  // A list shorter than 16 leaves the remaining elements zero. The copy below has no bound of its
  // own, so a list may hold at most 16 values.
  Matrix out{};
  std::copy(values.begin(), values.end(), out.m);
  return out;
}

// Copies 16 floats, so dst must point at a whole 4x4 matrix in the same row order that rows takes.
void set(float* dst, const Matrix& m) { std::memcpy(dst, m.m, sizeof m.m); }
void set4(float* dst, float x, float y, float z, float w) { dst[0] = x, dst[1] = y, dst[2] = z, dst[3] = w; }

// One case ready to draw: the draw, its shadow sample, its three vertices
// and what the reference expects of the first.
struct ConstantBlock {
  // Wrapping the array in a struct lets one unique_ptr own it, while c still decays to the float
  // (*)[4] that vs_constants and the reference take.
  float c[GPU_VS_CONSTANTS][4];
};

// A programmable draw holds raw pointers to the program and the constants. Both live on the heap
// so that those pointers stay valid when a Prepared is returned by value or moved within the
// vector of cases; held inline, they would be left pointing at the old object. The unique_ptrs
// also make the type move-only.
struct Prepared {
  std::string name;
  GpuDraw draw{};
  GpuShadowSample sample{};
  std::vector<std::uint8_t> vertices;
  // Set where the result must equal the reference with no tolerance, cleared where the shader and
  // the CPU may round differently.
  bool exact = false;
  std::unique_ptr<GpuVsProgram> program;
  std::unique_ptr<ConstantBlock> constants;
};

// Up to a magnitude of 1 the tolerance is an absolute 1e-5, above it a relative one: for 0.25 it
// is 0.00001, for 1007 about 0.01. A NaN from the shader against a finite expectation fails,
// because every comparison with NaN is false. Zero and minus zero count as equal.
bool same(float got, float want, bool exact) {
  if (std::isnan(want)) return std::isnan(got);
  // Infinities need ==, since subtracting one from another gives NaN and the tolerance test would
  // then reject a correct result. The sign still counts, which the RCP cases for 0 and -0 rely on.
  if (exact || std::isinf(want)) return got == want;
  return std::fabs(got - want) <= 1e-5f * std::max(1.0f, std::fabs(want));
}

class VertexStages : public GpuTest {
 protected:
  void SetUp() override {
    GpuTest::SetUp();
    // A skip or a failed assertion in the base SetUp only returns from that function, so this one
    // has to check before it asks for the device.
    if (IsSkipped() || HasFatalFailure()) return;
    SDL_GPUShaderCreateInfo info{};
    info.code = spirv::stage_outputs_frag_spv;
    info.code_size = spirv::stage_outputs_frag_spv_size;
    info.entrypoint = "main";
    info.format = SDL_GPU_SHADERFORMAT_SPIRV;
    info.stage = SDL_GPU_SHADERSTAGE_FRAGMENT;
    fragment_ = SDL_CreateGPUShader(detail::device(), &info);
    ASSERT_NE(fragment_, nullptr) << SDL_GetError();
  }

  void TearDown() override {
    SDL_GPUDevice* device = detail::device();
    // When SetUp stopped early the map is empty and fragment_ is null, so neither release is
    // called. Pipelines built during the test are released here because pipeline_for keeps them
    // for reuse.
    for (auto& [key, pipeline] : pipelines_) SDL_ReleaseGPUGraphicsPipeline(device, pipeline);
    if (fragment_) SDL_ReleaseGPUShader(device, fragment_);
    GpuTest::TearDown();
  }

  // The production vertex shader and vertex input for the draw.
  SDL_GPUGraphicsPipeline* pipeline_for(const GpuDraw& d) {
    PipeKey key = detail::pipe_key(d, false);
    // The key's raw bytes serve as the map key, which spares PipeKey an ordering. Padding bytes
    // count too, but a difference there would only build a second pipeline, not return a wrong
    // one.
    std::string bytes(reinterpret_cast<const char*>(&key), sizeof key);
    if (auto it = pipelines_.find(bytes); it != pipelines_.end()) return it->second;
    SDL_GPUVertexBufferDescription buffer{0, key.stride, SDL_GPU_VERTEXINPUTRATE_VERTEX, 0};
    SDL_GPUVertexAttribute attributes[GPU_VS_INPUTS];
    SDL_GPUColorTargetDescription colour{};
    // A 32-bit float target keeps negative values and values above 1 as the fragment shader wrote
    // them. Blending stays off because the rest of the description is zero, so the clear value
    // does not mix into the result.
    colour.format = SDL_GPU_TEXTUREFORMAT_R32G32B32A32_FLOAT;
    SDL_GPUGraphicsPipelineCreateInfo info{};
    // Whether the key has a program decides which of the two vertex shaders is under test for this
    // draw.
    info.vertex_shader = detail::vertex_shader(key.has_program);
    info.fragment_shader = fragment_;
    info.vertex_input_state.vertex_buffer_descriptions = &buffer;
    info.vertex_input_state.num_vertex_buffers = 1;
    info.vertex_input_state.vertex_attributes = attributes;
    // This call fills the attributes array and returns how many entries are valid. The pointer set
    // just above refers to the same array, which SDL reads only when the pipeline is created
    // below, so the order of these two lines does not matter.
    info.vertex_input_state.num_vertex_attributes = detail::vertex_attributes(key, attributes);
    info.primitive_type = SDL_GPU_PRIMITIVETYPE_TRIANGLELIST;
    info.rasterizer_state.fill_mode = SDL_GPU_FILLMODE_FILL;
    // The triangles reach the rasteriser by different routes, in clip space, in pixels or through
    // an MVP, and need not share a winding. With culling off none of them can vanish for facing
    // the wrong way.
    info.rasterizer_state.cull_mode = SDL_GPU_CULLMODE_NONE;
    info.multisample_state.sample_count = SDL_GPU_SAMPLECOUNT_1;
    info.target_info.color_target_descriptions = &colour;
    info.target_info.num_color_targets = 1;
    SDL_GPUGraphicsPipeline* pipeline = SDL_CreateGPUGraphicsPipeline(detail::device(), &info);
    EXPECT_NE(pipeline, nullptr) << SDL_GetError();
    pipelines_[bytes] = pipeline;
    return pipeline;
  }

  // Places each case's triangle over its row (rows follow the cases), draws
  // them all and compares every row with the reference.
  void draw_and_compare(std::vector<Prepared>& cases) {
    auto rows = static_cast<std::uint32_t>(cases.size());
    // The off-screen frame supplies the command buffer and the draw
    // target's size that pretransformed positions are mapped by.
    ASSERT_TRUE(gpu_offscreen_begin(kColumns, rows, 0, 0, 0, 1));
    std::vector<StageOutputs> expected;
    std::vector<std::uint8_t> bytes;
    std::vector<std::uint32_t> offsets;
    for (Prepared& c : cases) {
      // This has to come before the reference runs and before the bytes are copied: it rewrites
      // the positions and the MVP, and both sides must see the same values. It does not resize the
      // vertices, so the pointer taken next stays good.
      place(c, static_cast<float>(kColumns), static_cast<float>(rows));
      const std::uint8_t* first = c.vertices.data();
      // The presence of a program picks the reference, not the programmable flag. A case may set
      // that flag without a program and is then compared with the fixed-function stage.
      expected.push_back(c.draw.vs_program ? reference_programmable(c.draw, &c.sample, first)
                                           : reference_vertex_stage(c.draw, &c.sample, fetch_fixed(c.draw, first)));
      offsets.push_back(static_cast<std::uint32_t>(bytes.size()));
      bytes.insert(bytes.end(), c.vertices.begin(), c.vertices.end());
      // Rounds up to a multiple of 16 so that the next case's vertices start on a 16-byte
      // boundary. Three fixed vertices of 76 bytes take 228 and are padded to 240; three program
      // vertices take 192 and need no padding.
      bytes.resize((bytes.size() + 15) / 16 * 16);
    }
    std::uint32_t vb = gpu_scene::vertex_buffer(bytes.data(), static_cast<std::uint32_t>(bytes.size()));
    ASSERT_NE(vb, 0u);
    SDL_GPUBuffer* buffer = detail::resource_lookup(vb, "test", detail::ResourceKind::buffer)->buffer;
    SDL_GPUTexture* target = detail::create_texture_2d(detail::device(), SDL_GPU_TEXTUREFORMAT_R32G32B32A32_FLOAT,
                                                       SDL_GPU_TEXTUREUSAGE_COLOR_TARGET, kColumns, rows);
    ASSERT_NE(target, nullptr) << SDL_GetError();

    SDL_GPUCommandBuffer* cmd = detail::frame_command();
    SDL_GPUColorTargetInfo colour{};
    colour.texture = target;
    colour.clear_color = {kUndrawn, kUndrawn, kUndrawn, kUndrawn};
    colour.load_op = SDL_GPU_LOADOP_CLEAR;
    colour.store_op = SDL_GPU_STOREOP_STORE;
    SDL_GPURenderPass* pass = SDL_BeginGPURenderPass(cmd, &colour, 1, nullptr);
    ASSERT_NE(pass, nullptr) << SDL_GetError();
    for (std::uint32_t row = 0; row < rows; ++row) {
      Prepared& c = cases[row];
      SDL_BindGPUGraphicsPipeline(pass, pipeline_for(c.draw));
      SDL_GPUBufferBinding binding{buffer, offsets[row]};
      SDL_BindGPUVertexBuffers(pass, 0, &binding, 1);
      // The viewport maps the whole of clip space onto a single pixel row, so a triangle covering
      // clip space covers the row, whichever row it is. That lets all cases use the same clip
      // coordinates.
      SDL_GPUViewport viewport{0, static_cast<float>(row), kColumns, 1, 0, 1};
      SDL_SetGPUViewport(pass, &viewport);
      // The triangles extend past clip space, up to 3 in x and y. The scissor keeps each one from
      // touching the rows of its neighbours.
      SDL_Rect scissor{0, static_cast<int>(row), kColumns, 1};
      SDL_SetGPUScissor(pass, &scissor);
      // Pushed uniform data applies to the draws that follow it on the command buffer, so each
      // case pushes its own just before drawing.
      gpu_vertex_uniforms_push(cmd, &c.draw, &c.sample);
      // The binding offset already points at the case's first vertex, so the draw starts at vertex
      // 0. That vertex supplies the flat outputs, and the other two only give the triangle its
      // extent.
      SDL_DrawGPUPrimitives(pass, 3, 1, 0, 0);
    }
    // SDL requires a pass to be ended before its command buffer is submitted. The target is
    // downloaded only once the pass and then the frame have ended.
    SDL_EndGPURenderPass(pass);
    gpu_offscreen_end();
    std::vector<std::uint8_t> read = download_texture(target, kColumns, rows, 16);
    SDL_ReleaseGPUTexture(detail::device(), target);
    gpu_buffer_destroy(vb);
    // The loop below indexes the bytes without further checks, so a short download must stop the
    // test here. Each pixel takes 16 bytes, four floats.
    ASSERT_EQ(read.size(), std::size_t{kColumns} * rows * 16);

    for (std::uint32_t row = 0; row < rows; ++row) {
      for (std::uint32_t column = 0; column < kColumns; ++column) {
        float got[4];
        // Pixels are packed row by row: row 2, column 3 is pixel 2 * 6 + 3 = 15, at byte 240.
        // Copying the bytes out avoids reading floats through a pointer to a byte buffer.
        std::memcpy(got, read.data() + (std::size_t{row} * kColumns + column) * 16, sizeof got);
        const V4& want = expected[row].out[column];
        for (int i = 0; i < 4; ++i) {
          // EXPECT lets the comparison go on after a mismatch, so one run names every differing
          // lane of every case.
          EXPECT_TRUE(same(got[i], want[i], cases[row].exact))
              << cases[row].name << ": " << kStageOutputNames[column] << "[" << i << "] is " << got[i]
              << ", the reference says " << want[i];
        }
      }
    }
  }

  // Programmable positions are clip space and pretransformed ones pixels:
  // the triangle starts at the row's corner and covers it. Other positions
  // keep their first vertex, and the draw's MVP maps the triangle over the
  // row.
  static void place(Prepared& c, float width, float height) {
    GpuDraw& d = c.draw;
    // Returns a pointer into the case's own bytes. Program cases leave position_offset at zero,
    // which is where their v0 lies.
    auto position = [&](int vertex) {
      return reinterpret_cast<float*>(c.vertices.data() + vertex * d.stride + d.position_offset);
    };
    if (d.programmable || d.pretransformed) {
      // One triangle covers the whole square: the edge from (3, -1) to (-1, 3) is the line x + y =
      // 2, which passes through the corner (1, 1). The pixel version does the same with twice the
      // width and height, its edge passing through (width, height).
      const float clip[3][2] = {{-1, -1}, {3, -1}, {-1, 3}};
      const float pixels[3][2] = {{0, 0}, {2 * width, 0}, {0, 2 * height}};
      // Only x and y are overwritten; z and w keep what the case chose. When both flags are set
      // the clip coordinates are used.
      for (int v = 0; v < 3; ++v) std::memcpy(position(v), d.programmable ? clip[v] : pixels[v], 2 * sizeof(float));
      return;
    }
    // The first vertex is left alone because lighting, generated coordinates and the shadow
    // position depend on it. The MVP below maps x to 4 * (x - p0.x) - 1, so the first vertex lands
    // on -1 and one a unit further on 3. For x = 0.25 that is 1 - 2 = -1, and for 1.25 it is 5 - 2
    // = 3. Depth is a constant 0.5 and w is 1.
    const float* p0 = position(0);
    for (int v = 1; v < 3; ++v) {
      float* p = position(v);
      // The comparisons add 0 or 1: vertex 1 moves one unit along x, vertex 2 one unit along y.
      p[0] = p0[0] + (v == 1);
      p[1] = p0[1] + (v == 2);
      p[2] = p0[2];
    }
    set(d.mvp, rows({4, 0, 0, 0, 0, 4, 0, 0, 0, 0, 0, 0, -1 - 4 * p0[0], -1 - 4 * p0[1], 0.5f, 1}));
  }

  SDL_GPUShader* fragment_ = nullptr;
  // Cases whose keys match share a pipeline within one test; TearDown releases them all.
  std::map<std::string, SDL_GPUGraphicsPipeline*> pipelines_;
};

// ---------------------------------------------------------------------------
// The fixed-function stage.

struct FixedVertex {
  // The vertex carries its colours twice, packed and as floats, so a case can change format by
  // moving an offset, without another layout or stride.
  float position[4];
  std::uint32_t diffuse, specular;  // 0xAARRGGBB: bytes B, G, R, A
  float uv[2];
  float normal[3];
  float diffuse_f[4], specular_f[4];  // what the CPU executor leaves
};

// The direction is stored as given, not normalised; most callers pass one that is not of unit
// length.
GpuDrawLight directional(float x, float y, float z) {
  GpuDrawLight l{};
  l.type = 3;
  set4(l.diffuse, 0.8f, 0.6f, 0.4f, 1);
  set4(l.ambient, 0.1f, 0.2f, 0.3f, 1);
  l.direction[0] = x, l.direction[1] = y, l.direction[2] = z;
  return l;
}

// Only the constant attenuation term is set, so brightness does not fall off with distance until a
// case fills in the other two.
GpuDrawLight point(float x, float y, float z, float range) {
  GpuDrawLight l{};
  l.type = 1;
  set4(l.diffuse, 0.5f, 0.7f, 0.9f, 1);
  set4(l.ambient, 0.15f, 0.05f, 0.25f, 1);
  l.position[0] = x, l.position[1] = y, l.position[2] = z;
  l.range = range;
  l.attenuation[0] = 1;
  return l;
}

// A rotation of a quarter turn about z and a translation: exact floats.
const Matrix kWorld = rows({0, 1, 0, 0, -1, 0, 0, 0, 0, 0, 1, 0, 1, 2, 3, 1});
// A rotation about y built from 0.6 and 0.8, so it keeps lengths up to rounding. It takes the case
// vertex (0.25, -0.5, 0.5) to (1.05, -1.5, 4.1), far from its world position, so a stage that used
// the wrong space would not match.
const Matrix kWorldView = rows({0.6f, 0, -0.8f, 0, 0, 1, 0, 0, 0.8f, 0, 0.6f, 0, 0.5f, -1, 4, 1});
// No element is zero, so a skipped or transposed one tends to show. The case coordinates entering
// as (0.375, -1.25, 0, 1) come out as (1.5625, -1.90625, 1.3125, 1.875), which gives the projected
// cases divisors other than 1.
const Matrix kTextureMatrix = rows({0.5f, 0.25f, 2, 0.5f, -1, 2, 0.75f, 0.25f, 3, -2, 1, 4, 0.125f, 0.5f, 1.5f, 2});

// Starts from a draw with every element present and lets setup change what the case is about. A
// plain function pointer is enough because the table's lambdas capture nothing.
Prepared fixed_case(const char* name, void (*setup)(GpuDraw&, FixedVertex&, GpuShadowSample&), bool exact) {
  Prepared c;
  c.name = name;
  c.exact = exact;
  GpuDraw& d = c.draw;
  d.stride = sizeof(FixedVertex);
  d.primitive = GPU_TRIANGLE_LIST;
  d.primitive_count = 1;
  d.position_offset = offsetof(FixedVertex, position);
  d.diffuse_offset = offsetof(FixedVertex, diffuse);
  d.specular_offset = offsetof(FixedVertex, specular);
  d.uv_offset = offsetof(FixedVertex, uv);
  d.normal_offset = offsetof(FixedVertex, normal);
  set(d.world, kWorld);
  set(d.worldview, kWorldView);
  set(d.texture_matrix, kTextureMatrix);
  set(d.texture_matrix1, rows({2, 0.5f, 0, 0, 0.25f, -1, 0, 0, 1, 1, 1, 0, 0.5f, 0.75f, 0, 1}));
  set4(d.global_ambient, 0.3f, 0.2f, 0.1f, 1);
  set4(d.mat_diffuse, 0.6f, 0.5f, 0.4f, 0.7f);
  set4(d.mat_ambient, 0.2f, 0.3f, 0.1f, 0.9f);
  set4(d.mat_emissive, 0.05f, 0.1f, 0.15f, 0.5f);
  FixedVertex v{};
  set4(v.position, 0.25f, -0.5f, 0.5f, 1);
  // On a little-endian machine the bytes lie in memory as 99 66 33 C0, and the swizzle turns them
  // into 33 66 99 C0. All four differ, so a wrong order is visible.
  v.diffuse = 0xC0336699;
  v.specular = 0x40AA5511;
  v.uv[0] = 0.375f, v.uv[1] = -1.25f;
  v.normal[0] = 0.3f, v.normal[1] = -0.4f, v.normal[2] = 0.5f;
  set4(v.diffuse_f, 0.1f, 0.2f, 0.3f, 0.4f);
  set4(v.specular_f, 0.9f, 0.8f, 0.7f, 0.6f);
  // Runs after the defaults, so it can override them, and before the vertex is copied three times,
  // so its changes to the vertex reach all three.
  setup(d, v, c.sample);
  c.vertices.resize(3 * sizeof v);
  for (int i = 0; i < 3; ++i) std::memcpy(c.vertices.data() + i * sizeof v, &v, sizeof v);
  return c;
}

void lit(GpuDraw& d) { d.lighting = 1; }

// For a programmable first vertex at clip (-1, -1, 0.5, 1) this matrix gives (2, -2, 0.5, 1.5).
// Since w is not 1, leaving out the division by it would change the result.
void receiver(GpuShadowSample& s) {
  s.enabled = 1;
  set(s.unproject, rows({1, 0, 0, 0, 0, 2, 0, 0.5f, 0, 0, 1, 0, 3, 0, 0, 2}));
}

TEST_F(VertexStages, FixedFunctionStageMatchesTheReference) {
  using V = FixedVertex;
  using S = GpuShadowSample;
  struct Case {
    const char* name;
    void (*setup)(GpuDraw&, V&, S&);
    bool exact;
  } table[] = {
      // Colours.
      {"an unlit draw without a diffuse colour is opaque white", [](GpuDraw& d, V&, S&) { d.diffuse_offset = -1; },
       true},
      {"an unlit diffuse colour is swizzled to R, G, B, A; coordinates pass through", [](GpuDraw&, V&, S&) {}, true},
      {"a pretransformed draw is not lit", [](GpuDraw& d, V&, S&) { d.pretransformed = 1, lit(d); }, true},
      {"programmable colours are floats and not swizzled",
       [](GpuDraw& d, V&, S&) {
         // No program is attached, so this case still goes to reference_vertex_stage, while place
         // gives it clip-space positions. The offsets move to the float copies of the colours.
         d.programmable = 1;
         d.diffuse_offset = offsetof(V, diffuse_f);
         d.specular_offset = offsetof(V, specular_f);
       },
       true},
      // Lighting.
      {"no lights: emissive plus ambient times the global ambient", [](GpuDraw& d, V&, S&) { lit(d); }, false},
      {"a directional light",
       [](GpuDraw& d, V&, S&) { lit(d), d.light_count = 1, d.lights[0] = directional(-0.2f, 0.5f, -1); }, false},
      {"twelve lights light with the first eight",
       [](GpuDraw& d, V&, S&) {
         lit(d);
         d.light_count = 12;
         for (int i = 0; i < 8; ++i) d.lights[i] = directional(0.1f * static_cast<float>(i) - 0.3f, 0.5f, -1);
         // Weak colours keep the sum of eight lights below the clamp at 1, where a light too many
         // or too few would go unnoticed.
         for (GpuDrawLight& l : d.lights) set4(l.diffuse, 0.05f, 0.04f, 0.03f, 1), set4(l.ambient, 0.01f, 0, 0, 1);
       },
       false},
      {"a negative light count lights nothing",
       [](GpuDraw& d, V&, S&) { lit(d), d.light_count = -3, d.lights[0] = directional(0, 0, -1); }, false},
      {"a point light with attenuation",
       [](GpuDraw& d, V&, S&) {
         lit(d), d.light_count = 1, d.lights[0] = point(3, 2, 6, 100);
         d.lights[0].attenuation[1] = 0.25f, d.lights[0].attenuation[2] = 0.0625f;
       },
       false},
      {"a point light out of range adds neither ambient nor diffuse",
       [](GpuDraw& d, V&, S&) {
         // The vertex is at (1.5, 2.25, 3.5) in the world, about 28.6 from the first light and so
         // beyond its range of 10. The second light is in range and shows that the loop goes on
         // after skipping one.
         lit(d), d.light_count = 2, d.lights[0] = point(30, 2, 6, 10), d.lights[1] = point(3, 2, 6, 100);
       },
       false},
      {"a spot light lights as a point light without a cone",
       [](GpuDraw& d, V&, S&) {
         lit(d), d.light_count = 1, d.lights[0] = point(3, 2, 6, 100);
         d.lights[0].type = 2, d.lights[0].direction[2] = 1;  // pointing away from the vertex
       },
       false},
      {"a point light at the vertex lights along +z",
       // The vertex (0.25, -0.5, 0.5) is (1.5, 2.25, 3.5) in the world.
       [](GpuDraw& d, V&, S&) { lit(d), d.light_count = 1, d.lights[0] = point(1.5f, 2.25f, 3.5f, 100); }, false},
      {"a zero attenuation sum leaves a point light unattenuated",
       [](GpuDraw& d, V&, S&) {
         lit(d), d.light_count = 1, d.lights[0] = point(3, 2, 6, 100);
         // point leaves the other two terms at zero, so the sum is now 0 at any distance and an
         // unguarded division would give infinity.
         d.lights[0].attenuation[0] = 0;
       },
       false},
      {"a lit vertex without a normal gets the emissive and ambient terms only",
       [](GpuDraw& d, V&, S&) {
         lit(d), d.normal_offset = -1, d.light_count = 2;
         d.lights[0] = directional(0, 0, -1), d.lights[1] = point(3, 2, 6, 100);
       },
       false},
      {"a colour sum above 1 is clamped; the alpha is the diffuse material's",
       [](GpuDraw& d, V&, S&) {
         lit(d), d.light_count = 1, d.lights[0] = directional(-0.2f, 0.5f, -1);
         set4(d.lights[0].diffuse, 9, 0.1f, 9, 1);
         // Blue passes 1 by its emissive term alone and red through the light, while green stays
         // below, so the clamp is seen to work per channel. The emissive alpha of 0.25 differs
         // from the diffuse material's 0.7, which tells the two apart.
         set4(d.mat_emissive, 0.5f, 0.1f, 2, 0.25f);
       },
       false},
      // Material sources.
      {"material sources: vertex diffuse for the diffuse, vertex specular for the ambient",
       [](GpuDraw& d, V&, S&) {
         lit(d), d.light_count = 1, d.lights[0] = directional(-0.2f, 0.5f, -1);
         // Source 1 is the vertex diffuse and 2 the vertex specular. The next case sets the same
         // sources but leaves color_vertex at 0, so the pair isolates that switch.
         d.color_vertex = 1, d.diffuse_source = 1, d.ambient_source = 2, d.emissive_source = 1;
       },
       false},
      {"without color_vertex the material sources are ignored",
       [](GpuDraw& d, V&, S&) {
         lit(d), d.light_count = 1, d.lights[0] = directional(-0.2f, 0.5f, -1);
         d.diffuse_source = 1, d.ambient_source = 2, d.emissive_source = 1;
       },
       false},
      {"a source the vertex lacks falls back to the material",
       [](GpuDraw& d, V&, S&) {
         lit(d), d.light_count = 1, d.lights[0] = directional(-0.2f, 0.5f, -1);
         d.color_vertex = 1, d.diffuse_source = 2, d.ambient_source = 2, d.specular_offset = -1;
       },
       false},
      {"a scaled world's normal, normalised",
       [](GpuDraw& d, V&, S&) {
         lit(d), d.light_count = 1, d.lights[0] = directional(-0.2f, 0.5f, -1);
         // The scaled world turns the normal (0.3, -0.4, 0.5) into (1.2, 0.9, 1.5), three times
         // its original length. The dim light keeps the unnormalised result of the next case below
         // the clamp, which could otherwise hide the difference between the two.
         set4(d.lights[0].diffuse, 0.2f, 0.15f, 0.1f, 1);
         set(d.world, rows({0, 3, 0, 0, -3, 0, 0, 0, 0, 0, 3, 0, 1, 2, 3, 1}));
         d.normalize_normals = 1;
       },
       false},
      {"a scaled world's normal, not normalised",
       [](GpuDraw& d, V&, S&) {
         lit(d), d.light_count = 1, d.lights[0] = directional(-0.2f, 0.5f, -1);
         set4(d.lights[0].diffuse, 0.2f, 0.15f, 0.1f, 1);
         set(d.world, rows({0, 3, 0, 0, -3, 0, 0, 0, 0, 0, 3, 0, 1, 2, 3, 1}));
       },
       false},
      // Stage 0 coordinates.
      {"texgen 1: the camera-space reflection vector", [](GpuDraw& d, V&, S&) { d.texgen = 1; }, false},
      {"texgen 2: the camera-space normal", [](GpuDraw& d, V&, S&) { d.texgen = 2; }, false},
      {"texgen 3: the camera-space position", [](GpuDraw& d, V&, S&) { d.texgen = 3; }, false},
      {"two coordinates enter a COUNT2 matrix as (u, v, 0, 1)", [](GpuDraw& d, V&, S&) { d.texture_transform = 2; },
       false},
      {"a generated direction through a COUNT3 matrix",
       [](GpuDraw& d, V&, S&) { d.texgen = 2, d.texture_transform = 3; }, false},
      {"a projected COUNT3 transform divides by z", [](GpuDraw& d, V&, S&) { d.texture_transform = 3 | 256; }, false},
      {"a projected COUNT3 transform with z = 0 is left undivided",
       [](GpuDraw& d, V&, S&) {
         d.texture_transform = 3 | 256;
         // These four elements are the column that produces z, so z is 0 for whatever coordinates
         // enter, and the other outputs keep their values.
         d.texture_matrix[2] = d.texture_matrix[6] = d.texture_matrix[10] = d.texture_matrix[14] = 0;
       },
       false},
      {"a projected COUNT4 transform divides by w", [](GpuDraw& d, V&, S&) { d.texture_transform = 4 | 256; }, false},
      {"a projected COUNT2 transform is left undivided", [](GpuDraw& d, V&, S&) { d.texture_transform = 2 | 256; },
       false},
      // Stage 1 coordinates.
      {"stage 1 without a generator passes the coordinates through, matrix or not",
       [](GpuDraw& d, V&, S&) { d.texture_transform1 = 2; }, true},
      {"stage 1 generation 2: the camera-space normal through its matrix",
       [](GpuDraw& d, V&, S&) { d.texgen1 = 2, d.texture_transform1 = 2; }, false},
      {"stage 1 generation 3: the camera-space position, transform 1 applying no matrix",
       [](GpuDraw& d, V&, S&) { d.texgen1 = 3, d.texture_transform1 = 1; }, false},
      {"stage 1 generation 1: the vertex coordinates through its matrix",
       [](GpuDraw& d, V&, S&) { d.texgen1 = 1, d.texture_transform1 = 2; }, false},
      // Shadow outputs.
      {"a receiver's world position and world normal", [](GpuDraw& d, V&, S& s) { lit(d), receiver(s); }, false},
      {"a receiver without a normal has no shadow normal",
       [](GpuDraw& d, V&, S& s) { lit(d), receiver(s), d.normal_offset = -1; }, false},
      {"a disabled sample leaves both shadow outputs zero",
       [](GpuDraw& d, V&, S& s) { lit(d), receiver(s), s.enabled = 0; }, true},
      {"a programmable receiver's clip position is unprojected",
       [](GpuDraw& d, V&, S& s) { d.programmable = 1, d.diffuse_offset = offsetof(V, diffuse_f), receiver(s); }, false},
      {"a programmable receiver whose unprojected w is below 1e-7 has no shadow position",
       [](GpuDraw& d, V&, S& s) {
         d.programmable = 1, d.diffuse_offset = offsetof(V, diffuse_f), receiver(s);
         // w = -2.5e-8 (x + y) = 5e-8 at the first vertex (-1, -1).
         s.unproject[3] = s.unproject[7] = -2.5e-8f, s.unproject[11] = s.unproject[15] = 0;
       },
       true},
  };
  std::vector<Prepared> cases;
  for (const Case& c : table) cases.push_back(fixed_case(c.name, c.setup, c.exact));
  draw_and_compare(cases);
}

// ---------------------------------------------------------------------------
// The vs.1.1 interpreter.

// Every input kind at once; v7 is declared unused, the rest not at all.
struct ProgramVertex {
  float v0[4];         // FLOAT4: the clip position
  float v1[4];         // FLOAT4
  std::uint8_t v2[4];  // D3DCOLOR
  std::uint8_t v3[4];  // UBYTE4
  float v4;            // FLOAT1
  float v5[2];         // FLOAT2
  float v6[3];         // FLOAT3
};
// program_case writes the element offsets as plain numbers, which hold only while the struct has
// no padding. A changed field has to be matched there.
static_assert(sizeof(ProgramVertex) == 64);

constexpr std::uint32_t r(std::uint32_t n) { return GPU_VS_REG_R0 + n; }
constexpr std::uint32_t v(std::uint32_t n) { return GPU_VS_REG_V0 + n; }
constexpr std::uint32_t c(std::uint32_t n) { return GPU_VS_REG_C0 + n; }
constexpr std::uint32_t kA0 = GPU_VS_REG_A0, kOPos = GPU_VS_REG_OPOS, kOD0 = GPU_VS_REG_OD0, kOT0 = GPU_VS_REG_OT0;
// Bit n of a mask stands for lane n, so kX | kZ is 5 and writes lanes 0 and 2.
constexpr std::uint32_t kXYZW = 0xF, kX = 1, kY = 2, kZ = 4, kW = 8;

// A source word: the register, a swizzle such as "wzyx" (lane x first),
// negation and relative addressing.
std::uint32_t src(std::uint32_t reg, const char* swizzle = "xyzw", bool negate = false, bool relative = false) {
  std::uint32_t s = 0;
  for (int i = 0; i < 4; ++i) {
    const char* lanes = "xyzw";
    // Each lane takes two bits, lane x lowest. "wzyx" packs as 3 + (2 << 2) + (1 << 4) + 0 = 27,
    // and the default "xyzw" as 228. The string must hold four characters from x, y, z and w,
    // because strchr finds nothing for others.
    s |= static_cast<std::uint32_t>(std::strchr(lanes, swizzle[i]) - lanes) << (2 * i);
  }
  return reg | s << GPU_VS_SWIZZLE_SHIFT | (negate ? GPU_VS_NEGATE : 0u) | (relative ? GPU_VS_RELATIVE : 0u);
}
std::uint32_t neg(std::uint32_t reg, const char* swizzle = "xyzw") { return src(reg, swizzle, true); }
// Takes the bare constant number, not a c(n) register: with a0.x at 5, rel(250) reaches c255.
std::uint32_t rel(std::uint32_t constant) { return src(constant, "xyzw", false, true); }

struct Insn {
  std::uint32_t op, dst, mask;
  // Sources are complete words as src builds them. Leaving b or c at ~0u makes pack repeat source
  // a, so no instruction word is left unset for opcodes with fewer operands.
  std::uint32_t a, b = ~0u, c = ~0u;  // ~0: source a's word again
};

// Constant n is (n, n + 0.5, -n, 1000 + n) unless the case says otherwise.
using Constants = float[GPU_VS_CONSTANTS][4];

struct ProgramCase {
  const char* name;
  std::vector<Insn> program;  // after MOV oPos, v0
  bool exact;
  std::function<void(Constants&, ProgramVertex&, GpuDraw&, GpuShadowSample&, GpuVsProgram&)> adjust = {};
};

Prepared program_case(const ProgramCase& pc) {
  Prepared p;
  p.name = pc.name;
  p.exact = pc.exact;
  p.program = std::make_unique<GpuVsProgram>();
  p.constants = std::make_unique<ConstantBlock>();
  GpuVsProgram& prog = *p.program;
  prog = {};
  const std::uint8_t types[8] = {GPU_VS_INPUT_FLOAT4, GPU_VS_INPUT_FLOAT4, GPU_VS_INPUT_D3DCOLOR, GPU_VS_INPUT_UBYTE4,
                                 GPU_VS_INPUT_FLOAT1, GPU_VS_INPUT_FLOAT2, GPU_VS_INPUT_FLOAT3,   GPU_VS_INPUT_UNUSED};
  // The declared but unused v7 sits at offset 60, on top of the last float of v6, which is 8. An
  // interpreter that fetched it anyway would therefore show 8 instead of the expected zero.
  const std::uint16_t offsets[8] = {0, 16, 32, 36, 40, 44, 52, 60};
  for (std::uint32_t n = 0; n < 8; ++n) EXPECT_EQ(gpu_vs_program_set_input(&prog, n, types[n], offsets[n]), 1);
  auto pack = [&](const Insn& i, std::uint32_t k) {
    std::uint32_t b = i.b == ~0u ? i.a : i.b, c3 = i.c == ~0u ? i.a : i.c;
    std::uint32_t* w = prog.instructions[k];
    w[0] = i.op | i.mask << GPU_VS_MASK_SHIFT | i.dst << GPU_VS_DEST_SHIFT;
    w[1] = i.a, w[2] = b, w[3] = c3;
  };
  // Each program begins by writing its position, because without it the triangle would not cover
  // the row. The case's own instructions follow from slot 1, and the count in info[0] includes
  // this one.
  pack({GPU_VS_MOV, kOPos, kXYZW, src(v(0))}, 0);
  for (std::size_t k = 0; k < pc.program.size(); ++k) pack(pc.program[k], static_cast<std::uint32_t>(k + 1));
  prog.info[0] = static_cast<std::uint32_t>(pc.program.size() + 1);

  Constants& constants = p.constants->c;
  for (std::uint32_t n = 0; n < GPU_VS_CONSTANTS; ++n) {
    float f = static_cast<float>(n);
    set4(constants[n], f, f + 0.5f, -f, 1000 + f);
  }
  ProgramVertex vertex{
      {-1, -1, 0.5f, 1}, {1.5f, -2, 3.25f, 0.5f}, {0x10, 0x20, 0x30, 0x40}, {0, 7, 128, 255}, -6.5f, {0.75f, -0.125f},
      {2, 4, 8}};
  // The packer's draw: inputs from the layout, positions in clip space.
  GpuDraw& d = p.draw;
  d.stride = sizeof vertex;
  d.primitive = GPU_TRIANGLE_LIST;
  d.primitive_count = 1;
  d.programmable = 1;
  // Offsets of 0 mark the colour and the coordinates as present; their values come from oD0 and
  // oT0. Setting diffuse_offset to -1 is how a case makes the vertex white.
  d.diffuse_offset = 0;
  d.specular_offset = -1;
  d.uv_offset = 0;
  d.normal_offset = -1;
  // Called once program, constants, vertex and draw have their defaults, including the instruction
  // count, so a case can override any of them. The vertex copies are made afterwards and carry its
  // changes.
  if (pc.adjust) pc.adjust(constants, vertex, d, p.sample, prog);
  d.vs_program = p.program.get();
  d.vs_constants = p.constants->c;
  p.vertices.resize(3 * sizeof vertex);
  for (int i = 0; i < 3; ++i) std::memcpy(p.vertices.data() + i * sizeof vertex, &vertex, sizeof vertex);
  return p;
}

using Cs = Constants;
using PV = ProgramVertex;
using GP = GpuVsProgram;

void set_constant(Cs& k, int n, float x, float y, float z, float w) { set4(k[n], x, y, z, w); }

TEST_F(VertexStages, InterpreterMatchesTheReference) {
  // RCP and RSQ read their source's w lane, so the swizzle's last letter picks the operand: "wwwx"
  // on c0 reads x, which is 0. In the out-of-range case a0.x is -10, so rel(4) names -6 and
  // rel(270) names 260, one on each side of the 256 constants.
  const ProgramCase table[] = {
      {"oD0 starts white and oT0 at zero", {}, true},
      {"MOV", {{GPU_VS_MOV, kOD0, kXYZW, src(v(1))}, {GPU_VS_MOV, kOT0, kXYZW, src(c(3))}}, true},
      {"ADD", {{GPU_VS_ADD, kOD0, kXYZW, src(v(1)), src(c(2))}, {GPU_VS_ADD, kOT0, kXYZW, src(c(7)), src(v(5))}}, true},
      {"SUB", {{GPU_VS_SUB, kOD0, kXYZW, src(v(1)), src(c(2))}, {GPU_VS_SUB, kOT0, kXYZW, src(v(5)), src(c(7))}}, true},
      {"MUL", {{GPU_VS_MUL, kOD0, kXYZW, src(v(1)), src(c(2))}, {GPU_VS_MUL, kOT0, kXYZW, src(v(5)), src(c(7))}}, true},
      {"MAD", {{GPU_VS_MAD, kOD0, kXYZW, src(v(1)), src(c(2)), src(c(5))}}, false},
      {"RCP", {{GPU_VS_RCP, kOD0, kXYZW, src(v(1))}, {GPU_VS_RCP, kOT0, kXYZW, src(c(3))}}, false},
      {"RCP of 0 is infinity in every lane, of -0 minus infinity",
       {{GPU_VS_RCP, kOD0, kXYZW, src(c(0), "wwwx")}, {GPU_VS_RCP, kOT0, kXYZW, neg(c(0), "xxxx")}},
       true},
      {"RCP of 1 is exactly 1",
       {{GPU_VS_RCP, kOD0, kXYZW, src(c(1), "wwwz", true)}},
       true,
       [](Cs& k, PV&, GpuDraw&, GpuShadowSample&, GP&) { set_constant(k, 1, 0, 0, -1, 3); }},
      {"RSQ reads |w|", {{GPU_VS_RSQ, kOD0, kXYZW, src(v(1), "xyzy")}, {GPU_VS_RSQ, kOT0, kXYZW, src(c(7))}}, false},
      {"RSQ of 1 is exactly 1", {{GPU_VS_RSQ, kOD0, kXYZW, src(c(1), "zzzx")}}, true},
      {"DP3", {{GPU_VS_DP3, kOD0, kXYZW, src(v(1)), src(c(6))}}, false},
      {"DP4", {{GPU_VS_DP4, kOD0, kXYZW, src(v(1)), src(c(6))}}, false},
      {"MIN", {{GPU_VS_MIN, kOD0, kXYZW, src(v(1)), src(c(2))}}, true},
      {"MAX", {{GPU_VS_MAX, kOD0, kXYZW, src(v(1)), src(c(2))}}, true},
      {"DST", {{GPU_VS_DST, kOD0, kXYZW, src(v(1)), src(c(6))}}, true},
      {"an opcode outside the table computes DST", {{99, kOD0, kXYZW, src(v(1)), src(c(6))}}, true},
      {"LIT is outside the table too", {{16, kOD0, kXYZW, src(c(9)), src(v(1))}}, true},
      // Write masks, swizzles and negation.
      {"a write mask keeps the other lanes", {{GPU_VS_MOV, kOD0, kX | kZ, src(v(1))}}, true},
      {"mask 0 changes nothing", {{GPU_VS_MOV, kOD0, 0, src(v(1))}, {GPU_VS_MOV, kOT0, 0, src(c(9))}}, true},
      {"swizzle with negate",
       {{GPU_VS_MOV, kOD0, kXYZW, neg(v(1), "wzyx")},
        {GPU_VS_ADD, kOT0, kY | kW, neg(c(5), "zzxy"), src(v(1), "yxwz")}},
       true},
      {"a replicate swizzle picks the lane RCP reads", {{GPU_VS_RCP, kOD0, kXYZW, src(v(1), "zzzz")}}, false},
      {"temporaries carry results",
       {{GPU_VS_MUL, r(3), kXYZW, src(v(1)), src(c(2))},
        {GPU_VS_ADD, r(3), kY, src(r(3)), src(r(3))},
        {GPU_VS_MOV, kOD0, kXYZW, src(r(3))},
        {GPU_VS_MOV, kOT0, kXYZW, src(r(11), "xyzw")}},
       true},
      // Relative addressing.
      {"a0.x of 2.5 addresses c[register + 3]",
       {{GPU_VS_MOV, kA0, kX, src(c(1))}, {GPU_VS_MOV, kOD0, kXYZW, rel(4)}},
       true,
       [](Cs& k, PV&, GpuDraw&, GpuShadowSample&, GP&) { set_constant(k, 1, 2.5f, 0, 0, 0); }},
      {"a0.x of -0.6 addresses c[register - 1]",
       {{GPU_VS_MOV, kA0, kX, src(c(1))}, {GPU_VS_MOV, kOD0, kXYZW, rel(4)}},
       true,
       [](Cs& k, PV&, GpuDraw&, GpuShadowSample&, GP&) { set_constant(k, 1, -0.6f, 0, 0, 0); }},
      {"a0.x of 1e6 addresses nothing and reads zero",
       {{GPU_VS_MOV, kA0, kX, src(c(1))}, {GPU_VS_MOV, kOD0, kXYZW, rel(4)}},
       true,
       [](Cs& k, PV&, GpuDraw&, GpuShadowSample&, GP&) { set_constant(k, 1, 1e6f, 0, 0, 0); }},
      {"a relative index below 0 or above 255 reads zero",
       {{GPU_VS_MOV, kA0, kX, src(c(1))}, {GPU_VS_MOV, kOD0, kXYZW, rel(4)}, {GPU_VS_MOV, kOT0, kXYZW, rel(270)}},
       true,
       [](Cs& k, PV&, GpuDraw&, GpuShadowSample&, GP&) { set_constant(k, 1, -10, 0, 0, 0); }},
      {"a relative index reaches c255",
       {{GPU_VS_MOV, kA0, kX, src(c(1))}, {GPU_VS_MOV, kOD0, kXYZW, rel(250)}},
       true,
       [](Cs& k, PV&, GpuDraw&, GpuShadowSample&, GP&) { set_constant(k, 1, 5, 0, 0, 0); }},
      // The guards.
      {"a destination past oT7 is ignored",
       {{GPU_VS_MOV, kOD0, kXYZW, src(v(1))},
        {GPU_VS_MOV, 43, kXYZW, src(c(9))},
        {GPU_VS_MOV, 0xFFFF, kXYZW, src(c(9))}},
       true},
      {"a constant register of 256 or more reads zero",
       {{GPU_VS_MOV, kOD0, kXYZW, src(c(256))}, {GPU_VS_MOV, kOT0, kXYZW, src(GPU_VS_REGISTER_MASK)}},
       true},
      {"at most 128 instructions run whatever the count says",
       {},
       true,
       [](Cs&, PV&, GpuDraw&, GpuShadowSample&, GP& p) {
         // Fills slots 1 to 126 with r0 = r0 + c1, keeping the position write in slot 0. One
         // addition fewer changes the result by a whole c1, and the sums stay small enough for
         // floats to hold exactly.
         for (std::uint32_t k = 1; k < GPU_VS_MAX_INSTRUCTIONS - 1; ++k) {
           std::uint32_t* w = p.instructions[k];
           w[0] = GPU_VS_ADD | kXYZW << GPU_VS_MASK_SHIFT | r(0) << GPU_VS_DEST_SHIFT;
           w[1] = src(r(0)), w[2] = w[3] = src(c(1));
         }
         std::uint32_t* last = p.instructions[GPU_VS_MAX_INSTRUCTIONS - 1];
         // The last permitted slot is the only one that writes oD0. If the run stopped early, the
         // colour would stay white.
         last[0] = GPU_VS_MOV | kXYZW << GPU_VS_MASK_SHIFT | kOD0 << GPU_VS_DEST_SHIFT;
         last[1] = last[2] = last[3] = src(r(0));
         p.info[0] = 100000;
       }},
      // Inputs.
      {"inputs of each type",
       {{GPU_VS_MOV, kOD0, kXYZW, src(v(2))}, {GPU_VS_MOV, kOT0, kXYZW, src(v(3), "wzyx")}},
       true},
      {"FLOAT1, FLOAT2 and FLOAT3 inputs are filled with 0 and w = 1",
       {{GPU_VS_MOV, kOD0, kXYZW, src(v(4))}, {GPU_VS_ADD, kOT0, kXYZW, src(v(5), "zwxy"), src(v(6), "wzyx")}},
       true},
      {"an unused input reads zero although it is declared",
       {{GPU_VS_MOV, kOD0, kXYZW, src(v(7))}, {GPU_VS_MOV, kOT0, kXYZW, src(v(15), "wwww")}},
       true},
      {"v16 is never loaded", {{GPU_VS_MOV, kOD0, kXYZW, src(GPU_VS_REG_V16)}}, true},
      // The outputs through the vertex stage.
      {"oT0 goes through the stage-0 texture matrix",
       {{GPU_VS_MOV, kOT0, kXYZW, src(v(1))}},
       false,
       [](Cs&, PV&, GpuDraw& d, GpuShadowSample&, GP&) {
         // program_case leaves the texture matrix at zero, so a case that turns the transform on
         // has to supply one too.
         d.texture_transform = 2;
         set(d.texture_matrix, kTextureMatrix);
       }},
      {"without a diffuse colour the vertex is white",
       {{GPU_VS_MOV, kOD0, kXYZW, src(v(1))}},
       true,
       [](Cs&, PV&, GpuDraw& d, GpuShadowSample&, GP&) { d.diffuse_offset = -1; }},
      {"a receiver's oPos is unprojected", {}, false, [](Cs&, PV&, GpuDraw&, GpuShadowSample& s, GP&) { receiver(s); }},
      {"a receiver whose unprojected w is below 1e-7 has no shadow position",
       {},
       true,
       [](Cs&, PV&, GpuDraw&, GpuShadowSample& s, GP&) {
         receiver(s);
         // Must follow receiver, which writes the whole matrix and would undo these elements.
         s.unproject[3] = s.unproject[7] = -2.5e-8f, s.unproject[11] = s.unproject[15] = 0;
       }},
  };
  std::vector<Prepared> cases;
  for (const ProgramCase& pc : table) cases.push_back(program_case(pc));
  draw_and_compare(cases);
}

}  // namespace
}  // namespace tarn::gpu::testing
