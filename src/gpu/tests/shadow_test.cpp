// Cascaded shadows through the production gpu_draw on lavapipe: a lit plane
// under casters with the light straight down, every pixel checked against
// what the frame's policy says it must read, and the shadow module's edges
// (configuration, policy, disabled frames, the atlas, the pipeline cache,
// failures and the report).
#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "gpu_selftest.hpp"
#include "gpu_test_support.hpp"

namespace tarn::gpu::testing {
namespace {

using namespace gpu_shadow_scene;

// Target edge in pixels. The panels of the first test split this square at column 64 and leave
// rows 60 to 67 between them, so changing it means laying them out again.
constexpr std::uint32_t kSize = 128;
// The casters hang halfway between the eye and the plane y = 0. With the light straight down a
// caster shadows the ground at its own x and z, so the expected shadow is the caster's rectangle
// unshifted.
constexpr float kEyeHeight = 2, kCasterHeight = 1;
const float kDown[3] = {0, -1, 0};

// The camera stands at (0, 2, 0) and looks along +z, so the camera depth of
// a point is its z.
void camera(float view_proj[16]) {
  // A 60 degree field of view (1.0471976 radians), aspect 1, near 1 and far 60. The report test
  // expects the same 1 and 60 in the log.
  const float eye[3] = {0, kEyeHeight, 0}, forward[3] = {0, 0, 1}, up[3] = {0, 1, 0};
  float v[16], p[16];
  view(eye, forward, up, v);
  perspective(1.0471976f, 1, 1, 60, p);
  // View comes first and projection second, because points are row vectors multiplied from the
  // left; in_box and Panel::mvp use the same layout, with the translation in elements 12 to 14.
  gpu_matrix_multiply(v, p, view_proj);
}

// A stretch of the plane y = 0 shown flat, seen from above, in a rectangle
// of the target; its pixels look the frame's shadows up at their world
// points like any receiver's.
struct Panel {
  const char* name;
  float x0, z0, x1, z1;          // world
  std::uint32_t px0, py0, px1, py1;  // target pixels, half-open
  std::uint32_t target = kSize;      // its square's edge

  // The cast comes before the division because both operands are unsigned; without it every column
  // short of the target's edge would divide to 0.
  float ndc_x(std::uint32_t px) const { return static_cast<float>(px) / target * 2 - 1; }
  float ndc_y(std::uint32_t py) const { return 1 - static_cast<float>(py) / target * 2; }

  // World x at ndc x and z at ndc y; the left and top pixel edges hold x0
  // and z1.
  void mvp(float m[16]) const {
    // An affine map with w fixed at 1. World y is dropped, and world z drives clip y through m[9].
    // For the panel with x -2 to 2 over pixels 0 to 64 of 128, ndc x runs from -1 to 0, so m[0] =
    // 1 / 4 = 0.25 and m[12] = -1 + 2 * 0.25 = -0.5; x = 2 then lands on 0.5 - 0.5 = 0.
    std::memset(m, 0, 16 * sizeof(float));
    m[0] = (ndc_x(px1) - ndc_x(px0)) / (x1 - x0);
    m[12] = ndc_x(px0) - x0 * m[0];
    m[9] = (ndc_y(py0) - ndc_y(py1)) / (z1 - z0);
    m[13] = ndc_y(py1) - z0 * m[9];
    // A constant depth in the middle of the clip range, so neither the near nor the far plane cuts
    // the panel.
    m[14] = 0.5f;
    m[15] = 1;
  }
  // World position of a pixel's centre, the inverse of mvp: over x -2 to 2 and pixels 0 to 64,
  // pixel 0 gives -2 + 0.5 / 64 * 4 = -1.96875. Rows count downwards while z grows upwards, so
  // world_z subtracts from z1.
  float world_x(std::uint32_t px) const { return x0 + (px + 0.5f - px0) / (px1 - px0) * (x1 - x0); }
  float world_z(std::uint32_t py) const { return z1 - (py + 0.5f - py0) / (py1 - py0) * (z1 - z0); }
};

struct Rect {
  // Bounds on the ground, with x0 < x1 and z0 < z1.
  float x0, z0, x1, z1;
  // How far (x, z) lies inside; negative outside.
  float inside(float x, float z) const { return std::min({x - x0, x1 - x, z - z0, z1 - z}); }
};

// What a pixel must show. A skip pixel may be lit, shadowed or in between, and fade belongs to the
// last cascade's blend band, where the shadow thins out with depth. The values index the
// four-entry counts array of the first test.
enum class Expect { skip, shadowed, lit, fade };

class Shadows : public GpuTest {
 protected:
  void SetUp() override {
    GpuTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // The shadow configuration outlives a test, so the one found here is saved for TearDown to put
    // back.
    detail::shadow_config(&enabled_, &resolution_);
  }
  void TearDown() override {
    // GoogleTest runs TearDown even after SetUp skipped or failed; the members' initial values,
    // enabled at 2048, are then what gets configured.
    gpu_shadow_configure(enabled_, resolution_);
    GpuTest::TearDown();
  }

  std::uint32_t buffer(const void* data, std::uint32_t bytes) {
    // A handle of 0 means failure. It is reported without stopping, since a helper that returns a
    // value cannot use the ASSERT macros.
    std::uint32_t h = gpu_scene::vertex_buffer(data, bytes);
    EXPECT_NE(h, 0u);
    return h;
  }

  // Renders the draws in the given order over a blue clear and reads the target back. Failures are
  // only recorded here, so callers check for an empty image before they index pixels.
  Image frame(const std::vector<const GpuDraw*>& draws, std::uint32_t size = kSize) {
    EXPECT_EQ(gpu_offscreen_begin(size, size, 0, 0, 1, 1), 1);
    for (const GpuDraw* d : draws) EXPECT_EQ(gpu_draw(d), 1);
    return read_offscreen(size, size);
  }

  int enabled_ = 1;
  unsigned resolution_ = 2048;
};

// Which cascade a camera depth selects and whether it blends into the next;
// -1 beyond the last split.
int cascade_of(const GpuShadowFramePolicy& p, float depth) {
  // The comparison is strict, so a depth exactly on a split belongs to the next cascade. Nothing
  // checks the near side: a depth before the first cascade also gives 0.
  for (int c = 0; c < kGpuShadowCascades; ++c) {
    if (p.cascades[c].far_depth > depth) return c;
  }
  return -1;
}

// Inside cascade c's light box, as the lookup decides it.
bool in_box(const GpuShadowCascade& k, float x, float y, float z) {
  const float* m = k.light_view_proj;
  // The light's projection is orthographic, so there is no division by w. Clip x and y become
  // texture coordinates in 0 to 1, with v flipped because texture rows run downwards.
  float sx = x * m[0] + y * m[4] + z * m[8] + m[12];
  float sy = x * m[1] + y * m[5] + z * m[9] + m[13];
  float sz = x * m[2] + y * m[6] + z * m[10] + m[14];
  float u = sx * 0.5f + 0.5f, v = 0.5f - sy * 0.5f;
  return u > 0 && u < 1 && v > 0 && v < 1 && sz > 0 && sz < 1;
}

TEST_F(Shadows, APlaneUnderCastersReadsWhatThePolicySays) {
  float view_proj[16];
  camera(view_proj);
  Quad ground = level_quad(-60, 0, 60, 100, 0);
  GpuDraw plane = lit_strip(buffer(&ground, sizeof ground), view_proj, kDown);
  GpuShadowFramePolicy policy{};
  // The policy takes the size of one cascade's tile, half the atlas edge: the four cascades share
  // the atlas two by two, so 2048 gives 1024.
  ASSERT_EQ(gpu_shadow_frame_policy(&plane, resolution_ / 2, &policy), 1);
  // The third panel ends at z = 4.5. Its deepest point must lie in cascade 0 and before the blend
  // band; otherwise cascade 1, with a box of its own, would take part in the lookup and could
  // shadow points outside cascade 0's box.
  ASSERT_EQ(cascade_of(policy, 4.5f), 0) << "the outside-the-box panel must stay in cascade 0";
  ASSERT_LT(4.5f, policy.cascades[0].blend_start);

  // Cascade 0's box ends at the x where the light's clip y reaches 1 or -1
  // (the light travels along -y, so x is one of its axes).
  const float* m0 = policy.cascades[0].light_view_proj;
  // Solves x * m0[1] + m0[13] = 1 and = -1 and keeps the larger x, which is right for either sign
  // of m0[1]: with m0[13] = 0, both 0.25 and -0.25 give the candidates 4 and -4, so 4.
  float box_edge = std::max((1 - m0[13]) / m0[1], (-1 - m0[13]) / m0[1]);

  // A long strip down the middle reaching past the far split, and a square
  // across the side of cascade 0's box.
  const Rect casters[] = {{-1, 0.5f, 1, 80}, {box_edge - 3, 1, box_edge + 3, 5}};
  // Each panel covers 64 by 60 pixels, 11520 in all. The third one lies wholly under the second
  // caster, 1 unit inside its x sides and 0.5 inside its z sides, so where its shadow stops is
  // decided by the box and not by the caster's edge.
  const Panel panels[] = {
      {"cascades 0 to 2", -2, 1.5f, 2, 30, 0, 0, 64, 60},
      {"cascade 3 and beyond", -2, 50, 2, 66, 64, 0, 128, 60},
      {"across cascade 0's box", box_edge - 2, 1.5f, box_edge + 2, 4.5f, 0, 68, 64, 128},
  };

  std::vector<Quad> caster_quads;
  std::vector<ClipQuad> clip_quads;
  for (const Rect& r : casters) {
    caster_quads.push_back(level_quad(r.x0, r.z0, r.x1, r.z1, kCasterHeight));
    // The same quad again, already transformed to the camera's clip space, for the vertex program
    // to pass on.
    clip_quads.push_back(clip_quad(caster_quads.back(), view_proj));
  }
  std::vector<GpuDraw> fixed, programmable;
  GpuVsProgram program = position_program();
  // The program and its constants go to the draws by address, so both stay in scope until the last
  // frame is drawn.
  std::vector<float> constants(GPU_VS_CONSTANTS * 4, 0.0f);
  for (std::size_t i = 0; i < caster_quads.size(); ++i) {
    fixed.push_back(lit_strip(buffer(&caster_quads[i], sizeof(Quad)), view_proj, kDown));
    programmable.push_back(programmable_strip(buffer(&clip_quads[i], sizeof(ClipQuad)), &program,
                                              reinterpret_cast<const float(*)[4]>(constants.data())));
  }
  Quad panel_quads[std::size(panels)];
  std::vector<GpuDraw> panel_draws;
  for (std::size_t i = 0; i < std::size(panels); ++i) {
    const Panel& p = panels[i];
    panel_quads[i] = level_quad(p.x0, p.z0, p.x1, p.z1, 0);
    float mvp[16];
    p.mvp(mvp);
    // The vertices stay in world space and only the matrix changes, so a panel is placed by its
    // own map while its shadow lookups still use world points.
    GpuDraw d = lit_strip(buffer(&panel_quads[i], sizeof(Quad)), mvp, kDown);
    d.depth_func = GPU_COMPARE_ALWAYS;  // over whatever the camera sees there
    panel_draws.push_back(d);
  }
  // The plane goes first because a frame takes its policy from the first directionally lit draw,
  // and that must be the camera's matrix, the one the expected policy was computed from. The
  // panels go last so that they overwrite the plane and the casters. The result points into the
  // vectors, which must not change while it is used.
  auto scene = [&](const std::vector<GpuDraw>& caster_draws) {
    std::vector<const GpuDraw*> draws{&plane};
    for (const GpuDraw& d : caster_draws) draws.push_back(&d);
    for (const GpuDraw& d : panel_draws) draws.push_back(&d);
    return draws;
  };

  // The reference is the same scene with shadows switched off, so a difference between the two
  // images can only come from the shadows.
  gpu_shadow_configure(0, resolution_);
  Image lit = frame(scene(fixed));
  gpu_shadow_configure(1, resolution_);
  Image shadowed = frame(scene(fixed));
  Image again = frame(scene(fixed));
  Image vs11 = frame(scene(programmable));
  ASSERT_FALSE(lit.bgra.empty() || shadowed.bgra.empty() || again.bgra.empty() || vs11.bgra.empty());
  EXPECT_TRUE(shadowed.bgra == again.bgra) << "two runs of one scene differ";

  // Filtered comparisons reach one texel around each of the nine taps, so
  // a point reads only its own side of a caster's edge when it lies that
  // far from it.
  auto margin = [&](int c) { return (1 + policy.cascades[c].filter_scale) * policy.cascades[c].texel; };
  // Pixels per Expect value, checked at the end so that a layout which skips nearly everything
  // cannot pass.
  int counts[4] = {};
  int vs11_differs = 0;
  for (const Panel& panel : panels) {
    std::vector<std::pair<float, int>> fade;  // depth, green, down the strip's middle
    for (std::uint32_t py = panel.py0; py < panel.py1; ++py) {
      for (std::uint32_t px = panel.px0; px < panel.px1; ++px) {
        float x = panel.world_x(px), z = panel.world_z(py);
        // Starts far outside and keeps the largest distance, so a point counts as covered when any
        // one caster covers it deeply enough.
        float inside = -1e9f;
        for (const Rect& r : casters) inside = std::max(inside, r.inside(x, z));
        // The camera looks along +z, so the world z serves directly as the depth. Past the last
        // split the result is -1 and the expectation stays lit, caster or not.
        int c = cascade_of(policy, z);
        Expect expect = Expect::lit;
        if (c >= 0 && in_box(policy.cascades[c], x, 0, z)) {
          bool blends = z > policy.cascades[c].blend_start;
          // In a blend band two cascades are read, so the point must clear the wider of the two
          // margins: 0.02 and 0.05 ask for 0.05. The c < 3 test keeps c + 1 within the four
          // cascades.
          float need = blends && c < 3 ? std::max(margin(c), margin(c + 1)) : margin(c);
          // Three zones around a caster's edge: at least need inside is dark, at least need
          // outside stays lit, and the strip between is skipped because the filter mixes both
          // sides there. In the last cascade's blend band the dark zone becomes a fade.
          if (inside >= need) {
            expect = blends && c == 3 ? Expect::fade : Expect::shadowed;
          } else if (inside > -need) {
            expect = Expect::skip;
          }
        } else if (c >= 0 && std::fabs(x - box_edge) < margin(c)) {
          expect = Expect::skip;  // beside the box's edge texels
        }
        std::uint32_t want = lit.at(px, py), got = shadowed.at(px, py);
        std::string where = std::string(panel.name) + " pixel (" + std::to_string(px) + "," + std::to_string(py) +
                            ") at x " + std::to_string(x) + " z " + std::to_string(z);
        // Blue, green and red of a BGRA pixel; alpha is left out.
        for (int shift : {0, 8, 16}) {
          int l = static_cast<int>(want >> shift & 0xFF), g = static_cast<int>(got >> shift & 0xFF);
          // Full shadow leaves 0.45 of the lit colour, channel by channel, with one step allowed
          // for rounding: a lit 200 gives 90, and 89 to 91 pass.
          int dark = static_cast<int>(std::lround(0.45 * l));
          // This floor holds for skipped and fading pixels too: filtering and blending may lighten
          // a shadow but not deepen it.
          EXPECT_GE(g, dark - 1) << where << " went below 0.45 of lit";
          if (expect == Expect::shadowed) {
            EXPECT_NEAR(g, dark, 1) << where << " is not shadowed";
          } else if (expect == Expect::lit) {
            EXPECT_EQ(g, l) << where << " is not lit";
          }
        }
        // The second panel's pixels are 4 / 64 = 0.0625 wide, so the limit of 0.05 keeps the two
        // columns centred at x = -0.03125 and 0.03125, well away from the strip's sides.
        if (expect == Expect::fade && std::fabs(x) < 0.05f) fade.emplace_back(z, static_cast<int>(got >> 8 & 0xFF));
        if (expect != Expect::skip && vs11.at(px, py) != got) ++vs11_differs;
        ++counts[static_cast<int>(expect)];
      }
    }
    // Rows were visited from far to near, so the samples are put in depth order first. The two
    // samples of one row share a depth and are then ordered by green, so a tie cannot look like a
    // darkening.
    std::sort(fade.begin(), fade.end());
    for (std::size_t i = 1; i < fade.size(); ++i) {
      EXPECT_GE(fade[i].second, fade[i - 1].second) << panel.name << ": darker again at depth " << fade[i].first;
    }
    // The first and third panels never reach the last cascade's band and have no samples. The
    // count of fade pixels below makes sure that some panel did.
    if (!fade.empty()) {
      EXPECT_GE(fade.back().second - fade.front().second, 60) << panel.name << ": the last blend band hardly fades";
    }
  }
  EXPECT_EQ(vs11_differs, 0) << "the VS 1.1 casters shadow other pixels than the fixed ones";
  EXPECT_GT(counts[static_cast<int>(Expect::shadowed)], 1000);
  EXPECT_GT(counts[static_cast<int>(Expect::lit)], 1000);
  EXPECT_GT(counts[static_cast<int>(Expect::fade)], 4);
}

// A lit ground under one caster quad, on a small target.
class ShadowEdges : public Shadows {
 protected:
  // A smaller target than the pixel-by-pixel test needs; these tests mostly look at counters, log
  // lines or whole images.
  static constexpr std::uint32_t kSmall = 32;

  void SetUp() override {
    Shadows::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    camera(view_proj_);
    ground_ = level_quad(-60, 0, 60, 100, 0);
    // Over x -1 to 1 and z 2 to 10. The quads are kept as members because some tests rebuild them
    // in other vertex layouts.
    caster_ = level_quad(-1, 2, 1, 10, kCasterHeight);
    ground_vb_ = buffer(&ground_, sizeof ground_);
    caster_vb_ = buffer(&caster_, sizeof caster_);
  }

  // Returns a fresh draw on each call, so a test can change its copy without touching another.
  GpuDraw receiver() const { return lit_strip(ground_vb_, view_proj_, kDown); }
  GpuDraw caster() const { return lit_strip(caster_vb_, view_proj_, kDown); }
  bool begin() { return gpu_offscreen_begin(kSmall, kSmall, 0, 0, 1, 1) != 0; }
  Image end() { return read_offscreen(kSmall, kSmall); }

  float view_proj_[16];
  Quad ground_, caster_;
  std::uint32_t ground_vb_ = 0, caster_vb_ = 0;
};

TEST_F(ShadowEdges, OnlyADirectionalLightGivesTheFrameItsPolicy) {
  GpuDraw point = receiver();
  point.lights[0].type = 1;
  point.lights[0].range = 1000;
  GpuDraw directional = receiver(), above = caster();
  ASSERT_TRUE(begin());
  // The counters run on across frames, so the tests compare differences from a snapshot taken once
  // the frame has begun.
  detail::ShadowState before = detail::shadow_state();
  // The point light is drawn while the frame has no policy yet, so it shows that this light
  // neither creates one nor is recorded as a caster.
  ASSERT_EQ(gpu_draw(&point), 1);
  EXPECT_EQ(detail::shadow_frame_policy(), nullptr);
  EXPECT_EQ(detail::shadow_state().casters, before.casters) << "a caster before the policy records nothing";
  ASSERT_EQ(gpu_draw(&directional), 1);
  ASSERT_EQ(gpu_draw(&above), 1);
  detail::ShadowState after = detail::shadow_state();
  EXPECT_NE(detail::shadow_frame_policy(), nullptr);
  EXPECT_EQ(after.lit_frames, before.lit_frames + 1);
  // Both the ground and the quad above it cast and receive, hence two of each, while the frame
  // itself counts as lit once.
  EXPECT_EQ(after.casters, before.casters + 2);
  EXPECT_EQ(after.receivers, before.receivers + 2);
  EXPECT_FALSE(end().bgra.empty());
}

TEST_F(ShadowEdges, WhileDisabledNothingRecordsAndNoDrawReceives) {
  // Set before begin, because a frame keeps the switch it began with.
  gpu_shadow_configure(0, resolution_);
  GpuDraw ground = receiver(), above = caster();
  ASSERT_TRUE(begin());
  detail::ShadowState before = detail::shadow_state();
  EXPECT_FALSE(before.command_buffer);
  ASSERT_EQ(gpu_draw(&ground), 1);
  ASSERT_EQ(gpu_draw(&above), 1);
  for (const GpuDraw* d : {&ground, &above}) {
    GpuShadowSample sample;
    // Filled with a nonzero pattern so that the comparison with zero proves the call cleared the
    // sample and did not merely leave it alone.
    std::memset(&sample, 0x5A, sizeof sample);
    EXPECT_EQ(gpu_shadow_sample(d, &sample), 0);
    const GpuShadowSample zero{};
    EXPECT_EQ(std::memcmp(&sample, &zero, sizeof sample), 0) << "the sample is zeroed";
  }
  detail::ShadowState after = detail::shadow_state();
  EXPECT_EQ(after.casters, before.casters);
  EXPECT_EQ(after.receivers, before.receivers);
  EXPECT_EQ(after.lit_frames, before.lit_frames);
  EXPECT_FALSE(end().bgra.empty());
}

// The resolution, like the switch, is the one the frame began with: a
// change mid-frame waits for the next frame's first caster.
TEST_F(ShadowEdges, ANewResolutionRemakesTheAtlasAtTheNextFramesFirstCaster) {
  gpu_shadow_configure(1, 2048);
  GpuDraw ground = receiver(), above = caster();
  tarn::testing::CaptureLog log;
  ASSERT_TRUE(begin());
  // The ground is a caster too, so this draw already makes the atlas; the quad after it meets an
  // open pass.
  ASSERT_EQ(gpu_draw(&ground), 1);
  EXPECT_EQ(detail::shadow_state().atlas_resolution, 2048u);
  gpu_shadow_configure(1, 1024);
  ASSERT_EQ(gpu_draw(&above), 1);
  EXPECT_EQ(detail::shadow_state().atlas_resolution, 2048u) << "the open pass keeps its atlas";
  end();
  ASSERT_TRUE(begin());
  EXPECT_EQ(detail::shadow_state().atlas_resolution, 2048u) << "released only at a caster";
  ASSERT_EQ(gpu_draw(&ground), 1);
  EXPECT_EQ(detail::shadow_state().atlas_resolution, 1024u);
  end();
  const char* line =
      "gpu shadow: enabled, 4 cascades of %ux%u in a sampleable depth atlas; solid world packet policy, first title "
      "directional light.";
  char made[256];
  // The log names the tile, half the atlas edge: 1024 for the first frame's 2048 and 512 for the
  // second frame's 1024. One line each shows that the other draws did not remake the atlas.
  for (unsigned tile : {1024u, 512u}) {
    std::snprintf(made, sizeof made, line, tile, tile);
    EXPECT_EQ(count(log, made), 1) << made;
  }
}

TEST_F(ShadowEdges, AFrameWithAPolicyAndNoCasterCancelsItsCommandBuffer) {
  GpuDraw blended = receiver(), above = caster();
  blended.blend = 1;  // lit, so it makes the policy, but neither casts nor receives
  blended.src_blend = GPU_BLEND_SRC_ALPHA;
  blended.dst_blend = GPU_BLEND_INV_SRC_ALPHA;
  struct Case {
    const char* name;
    std::vector<const GpuDraw*> draws;
    // By how much the submitted counter must grow. Both cases open a command buffer along with the
    // policy, but only a recorded caster makes it worth submitting.
    std::uint64_t submitted;
  } cases[] = {{"no caster", {&blended}, 0}, {"a caster", {&blended, &above}, 1}};
  for (const Case& c : cases) {
    ASSERT_TRUE(begin()) << c.name;
    std::uint64_t before = detail::shadow_state().submitted;
    for (const GpuDraw* d : c.draws) ASSERT_EQ(gpu_draw(d), 1) << c.name;
    EXPECT_NE(detail::shadow_frame_policy(), nullptr) << c.name;
    EXPECT_TRUE(detail::shadow_state().command_buffer) << c.name;
    end();
    EXPECT_FALSE(detail::shadow_state().command_buffer) << c.name;
    EXPECT_EQ(detail::shadow_state().submitted, before + c.submitted) << c.name;
  }
}

TEST_F(ShadowEdges, EveryKindOfCasterShadowsThePixelsTheStripDoes) {
  struct UvVertex {
    Vertex v;
    float u, w;
  };
  UvVertex textured[4];
  for (int i = 0; i < 4; ++i) textured[i] = {caster_.v[i], 0.5f, 0.5f};
  // Two filler vertices in front, so base vertex 2 turns indices 0 to 3 into the caster's own
  // corners at 2 to 5. Without the base the first triangle would use the same corner twice and
  // vanish.
  Vertex shifted[6] = {caster_.v[3], caster_.v[3], caster_.v[0], caster_.v[1], caster_.v[2], caster_.v[3]};
  ClipQuad clip = clip_quad(caster_, view_proj_);
  // The first three entries are filler, skipped by first_index = 3. The rest are the strip's two
  // triangles, 0 1 2 and 2 1 3.
  const std::uint16_t list16[] = {9, 9, 9, 0, 1, 2, 2, 1, 3};
  const std::uint32_t list32[] = {0, 1, 2, 2, 1, 3};
  // Both texels are white and differ only in alpha, the top byte, which falls on either side of
  // the 0.5 reference.
  std::uint32_t opaque = 0xFFFFFFFF, clear = 0x00FFFFFF;
  std::uint32_t opaque_t = gpu_texture_create(1, 1, GPU_FORMAT_BGRA8, 1);
  std::uint32_t clear_t = gpu_texture_create(1, 1, GPU_FORMAT_BGRA8, 1);
  ASSERT_EQ(gpu_texture_upload(opaque_t, 0, &opaque, 4), 1);
  ASSERT_EQ(gpu_texture_upload(clear_t, 0, &clear, 4), 1);
  auto index_buffer = [](const void* data, std::uint32_t bytes) {
    std::uint32_t ib = gpu_buffer_create(GPU_BUFFER_INDEX, bytes);
    EXPECT_EQ(gpu_buffer_upload(ib, 0, data, bytes), 1);
    return ib;
  };
  std::uint32_t textured_vb = buffer(textured, sizeof textured), shifted_vb = buffer(shifted, sizeof shifted);
  std::uint32_t clip_vb = buffer(&clip, sizeof clip);
  std::uint32_t ib16 = index_buffer(list16, sizeof list16), ib32 = index_buffer(list32, sizeof list32);

  auto indexed = [&](std::uint32_t vb, std::uint32_t ib) {
    GpuDraw d = caster();
    d.vertex_buffer = vb;
    d.index_buffer = ib;
    d.primitive = GPU_TRIANGLE_LIST;
    return d;
  };
  auto alpha_tested = [&](std::uint32_t texture) {
    GpuDraw d = caster();
    d.vertex_buffer = textured_vb;
    d.stride = sizeof(UvVertex);
    d.uv_offset = offsetof(UvVertex, u);
    d.texture0 = texture;
    d.texture_op = GPU_OP_SELECT_ARG1;
    d.alpha_test = 1;
    d.alpha_ref = 0.5f;
    return d;
  };
  GpuDraw sixteen = indexed(caster_vb_, ib16);
  sixteen.first_index = 3;
  GpuDraw thirty_two = indexed(shifted_vb, ib32);
  thirty_two.index32 = 1;
  thirty_two.base_vertex = 2;
  // No program and no constants: the buffer already holds the camera clip-space positions.
  GpuDraw cpu_run = programmable_strip(clip_vb, nullptr, nullptr);

  // The ground under the caster seen from above, over the whole target.
  const Panel panel_below{"below the caster", -2, 2, 2, 10, 0, 0, kSmall, kSmall, kSmall};
  float below[16];
  panel_below.mvp(below);
  GpuDraw ground = receiver(), panel = receiver();
  // Only the matrix is replaced. The vertices are still those of the whole ground, and clipping
  // cuts them down to the panel's area, which fills the target and hides the caster itself.
  std::memcpy(panel.mvp, below, sizeof below);
  panel.depth_func = GPU_COMPARE_ALWAYS;
  auto picture = [&](const GpuDraw* caster_draw) {
    std::vector<const GpuDraw*> draws{&ground};
    if (caster_draw) draws.push_back(caster_draw);
    draws.push_back(&panel);
    return frame(draws, kSmall);
  };
  GpuDraw strip = caster();
  Image nothing = picture(nullptr), reference = picture(&strip);
  // The caster covers x -1 to 1 of a view 4 units wide, 16 of 32 columns over all rows, so about
  // 512 pixels should darken. Without this check two unshadowed images would satisfy every
  // comparison below.
  int darker = 0;
  for (std::size_t i = 0; i < nothing.bgra.size(); i += 4) darker += reference.bgra[i + 1] < nothing.bgra[i + 1];
  EXPECT_GT(darker, 100) << "the strip's shadow";

  struct Case {
    const char* name;
    GpuDraw draw;
    // The picture that must come out: the strip's shadow, or no shadow at all where the alpha test
    // discards every texel of the caster.
    const Image* want;
  } cases[] = {
      {"16-bit indices from index 3", sixteen, &reference},
      {"32-bit indices with a base vertex", thirty_two, &reference},
      {"camera clip-space vertices the CPU ran", cpu_run, &reference},
      {"alpha test over opaque texels", alpha_tested(opaque_t), &reference},
      {"alpha test over transparent texels", alpha_tested(clear_t), &nothing},
  };
  for (const Case& c : cases) {
    Image got = picture(&c.draw);
    int differ = 0;
    // All four channels must match exactly, with no tolerance: another way of submitting the same
    // shape may not move a single shadow edge.
    for (std::size_t i = 0; i < got.bgra.size(); i += 4) differ += std::memcmp(&got.bgra[i], &c.want->bgra[i], 4) != 0;
    EXPECT_EQ(differ, 0) << c.name;
  }
}

// A pixel of the ground, below the horizon and clear of the caster.
constexpr std::uint32_t kGroundX = 4, kGroundY = 28;

TEST_F(ShadowEdges, TheFortyNinthDepthPipelineIsRefusedAndItsDrawStillRenders) {
  // Distinct strides make distinct depth pipelines.
  std::vector<std::uint32_t> buffers;
  std::vector<GpuDraw> draws;
  // The bound is inclusive, which makes one draw more than the cache holds.
  for (int k = 0; k <= detail::kShadowPipelines; ++k) {
    std::uint32_t stride = sizeof(Vertex) + 4 * static_cast<std::uint32_t>(k);
    std::vector<std::uint8_t> bytes(4 * stride, 0);
    // The vertex sits at the start of each stride and the rest is zero padding, so every draw
    // shows the same ground.
    for (int v = 0; v < 4; ++v) std::memcpy(&bytes[v * stride], &ground_.v[v], sizeof(Vertex));
    buffers.push_back(buffer(bytes.data(), static_cast<std::uint32_t>(bytes.size())));
    GpuDraw d = receiver();
    d.vertex_buffer = buffers.back();
    d.stride = stride;
    draws.push_back(d);
  }
  tarn::testing::CaptureLog log;
  ASSERT_TRUE(begin());
  detail::ShadowState before = detail::shadow_state();
  for (const GpuDraw& d : draws) EXPECT_EQ(gpu_draw(&d), 1);
  end();
  detail::ShadowState after = detail::shadow_state();
  EXPECT_EQ(after.pipelines, detail::kShadowPipelines);
  // The draws that fit are all recorded; the last one adds a failure and no caster.
  EXPECT_EQ(after.casters, before.casters + detail::kShadowPipelines);
  EXPECT_EQ(after.failures, before.failures + 1);
  EXPECT_EQ(count(log, "gpu shadow: depth pipeline cache is full."), 1);

  ASSERT_TRUE(begin());
  // The refused stride comes back in a new frame. The full cache evicts nothing, so it is refused
  // again: the failure count grows while the log stays at one line.
  EXPECT_EQ(gpu_draw(&draws.back()), 1);
  Image alone = end();
  EXPECT_NE(hex(alone.at(kGroundX, kGroundY)), hex(kBlue)) << "the refused caster's own draw";
  EXPECT_EQ(count(log, "gpu shadow: depth pipeline cache is full."), 1) << "logged once, then counted";
  EXPECT_EQ(detail::shadow_state().failures, after.failures + 1);
}

TEST_F(ShadowEdges, AnAtlasThatCannotBeMadeCostsOnlyTheShadows) {
  gpu_shadow_configure(0, 2048);
  GpuDraw ground = receiver(), above = caster();
  ASSERT_TRUE(begin());
  ASSERT_EQ(gpu_draw(&ground), 1);
  ASSERT_EQ(gpu_draw(&above), 1);
  Image plain = end();

  gpu_shadow_configure(1, 2048);
  // Makes atlas creation fail until it is switched off again below, before the results are
  // checked.
  detail::shadow_fail_atlas(true);
  tarn::testing::CaptureLog log;
  ASSERT_TRUE(begin());
  detail::ShadowState before = detail::shadow_state();
  // The ground is drawn twice to give a third caster. Its second draw lies at the same depth with
  // the same colour, so the image can still equal the plain one, which drew it once.
  for (const GpuDraw* d : {&ground, &above, &ground}) EXPECT_EQ(gpu_draw(d), 1);
  Image failed = end();
  detail::shadow_fail_atlas(false);
  detail::ShadowState after = detail::shadow_state();
  EXPECT_EQ(count(log, "gpu shadow: 2048x2048 depth atlas failed: "), 1);
  // The failure does not disable shadows for the frame: each caster counts one, while the log
  // carries the message once.
  EXPECT_EQ(after.failures, before.failures + 3) << "one for each caster";
  EXPECT_EQ(after.casters, before.casters);
  EXPECT_EQ(after.submitted, before.submitted);
  EXPECT_NE(hex(failed.at(kGroundX, kGroundY)), hex(kBlue));
  EXPECT_TRUE(failed.bgra == plain.bgra) << "every draw renders, unshadowed";
}

TEST_F(ShadowEdges, TheShadowPassForgetsADestroyedTexture) {
  std::uint32_t white = 0xFFFFFFFF;
  std::uint32_t t = gpu_texture_create(1, 1, GPU_FORMAT_BGRA8, 1);
  ASSERT_EQ(gpu_texture_upload(t, 0, &white, sizeof white), 1);
  // Taken before the texture is destroyed, to check that the pass has bound exactly this one.
  SDL_GPUTexture* sdl = detail::resource_lookup(t, "test", detail::ResourceKind::texture)->texture;
  GpuDraw ground = receiver(), textured = caster();
  textured.texture0 = t;
  textured.texture_op = GPU_OP_MODULATE;
  ASSERT_TRUE(begin());
  ASSERT_EQ(gpu_draw(&ground), 1);
  ASSERT_EQ(gpu_draw(&textured), 1);
  const GpuPassBinds* binds = detail::shadow_pass_binds();
  ASSERT_EQ(binds->sampler_count, 1u);
  EXPECT_EQ(binds->samplers[0].texture, sdl);
  // Destroyed while the shadow pass is still open. The remembered binding must go with it, or a
  // later texture at the same address could be mistaken for the one already bound.
  gpu_texture_destroy(t);
  EXPECT_EQ(binds->sampler_count, 0u);
  end();
}

TEST_F(ShadowEdges, TheReportGivesTheCountersAndTheLastMapsCascades) {
  gpu_shadow_configure(1, 2048);
  GpuDraw ground = receiver(), above = caster();
  ASSERT_TRUE(begin());
  // The repeated quad changes nothing between two draws, which lets the pass keep what is already
  // bound and gives the kept counters something to show.
  for (const GpuDraw* d : {&ground, &above, &above}) ASSERT_EQ(gpu_draw(d), 1);
  end();
  // Read after the frame has ended, so that its submission is included, and with no draw before
  // the report that could move the counters.
  detail::ShadowState s = detail::shadow_state();
  const GpuPassBinds* b = detail::shadow_pass_binds();
  EXPECT_GE(b->kept_pipeline, 1u) << "the caster drawn twice keeps its pipeline";
  char counters[512];
  std::snprintf(counters, sizeof counters,
                "  gpu shadow: enabled, 2048x2048; %lu/%lu frames selected a title directional light, %lu submitted; "
                "%lu caster (%lu programmable) and %lu receiver (%lu programmable) draw(s), %lu resource/pass "
                "failure(s); %lu caster(s) kept the pipeline, %lu the vertex buffer, %lu the index buffer and %lu the "
                "sampler",
                s.lit_frames, s.frames, s.submitted, s.casters, s.programmable_casters, s.receivers,
                s.programmable_receivers, s.failures, b->kept_pipeline, b->kept_vertex, b->kept_index,
                b->kept_samplers);
  tarn::testing::CaptureLog log;
  gpu_shadow_report();
  EXPECT_EQ(count(log, counters), 1) << log.all();
  // Cascade 0 starts at the camera's near plane, 1. The split depths and texel sizes are not
  // pinned, only that each cascade is listed.
  EXPECT_EQ(count(log, "  gpu shadow: last map spans [0] depth 1.."), 1) << log.all();
  for (const char* part : {"; [1] depth ", "; [2] depth ", "; [3] depth ", " world units (", " per texel)",
                           "; camera view 1..60 deep"}) {
    EXPECT_EQ(count(log, part), 1) << part << "\n" << log.all();
  }
  // No frame begins after this, so the report must show the configured values at once, without
  // waiting for a frame as the atlas does.
  gpu_shadow_configure(0, 1024);
  tarn::testing::CaptureLog disabled;
  gpu_shadow_report();
  EXPECT_EQ(count(disabled, "  gpu shadow: disabled, 1024x1024; "), 1) << disabled.all();
}

}  // namespace
}  // namespace tarn::gpu::testing
