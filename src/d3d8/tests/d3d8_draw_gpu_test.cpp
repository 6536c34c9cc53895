// The draw methods of the one device on lavapipe: what each answers, the
// inline-vertex and fan buffers that only grow, the index-range cache
// across an unlock, and the fan control's uncovered corners.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "d3d8_draw_internal.hpp"
#include "d3d8_log.hpp"
#include "d3d8_resource_internal.hpp"
#include "d3d8_vs_tokens.hpp"
#include "d3d8_world.hpp"
#include "tarn/d3d8/d3d8_vs.h"
#include "tarn/d3d8/d3d8_device.h"
#include "tarn/d3d8/d3d8_resource.h"
#include "tarn/gpu/gpu.h"
#include "tarn/native/boundary_diag.h"
#include "ziz_testing/lavapipe.hpp"

namespace {

using namespace tarn::d3d8;
using ziz::d3d8::call;
using ziz::d3d8::kData;
using ziz::testing::CaptureLog;

// Slot numbers handed to call(). kLock and kUnlock are used on buffers and the rest on the device,
// so a number means something only together with the kind of object it is called on.
enum : int {
  kBeginScene = 34,
  kSetRenderState = 50,
  kSetTexture = 61,
  kDrawPrimitive = 70,
  kDrawIndexedPrimitive = 71,
  kDrawPrimitiveUP = 72,
  kSetVertexShader = 76,
  kSetStreamSource = 83,
  kSetIndices = 85,
  kLock = 11,
  kUnlock = 12,
};

// Twenty bytes, laid out as FVF 0x44 asks: a position with rhw, then a diffuse colour. The inline
// strides of 20 and the expected sizes of 80 and 100 bytes rest on this, so a new field would
// break them.
struct Vertex {
  float x, y, z, rhw;
  std::uint32_t diffuse;
};

// The GPU device goes before the process exits: left to the exit, the
// driver's threads race the static destructors.
class GpuTeardown : public ::testing::Environment {
 public:
  void TearDown() override { gpu_device_destroy(); }
};
// googletest takes ownership of the environment and deletes it, so nothing here may. As a
// namespace-scope object it registers during static initialisation, before the tests start.
const ::testing::Environment* const kTeardown = ::testing::AddGlobalTestEnvironment(new GpuTeardown);

// The static local runs the bring-up once, for the first test that asks, and later tests get the
// same device. Bindings and counters therefore carry over between tests: SetUp clears the
// bindings, and the tests compare counters as differences.
D3D8Object* device() {
  static D3D8Object* made = [] {
    ziz::d3d8::bring_up();
    d3d8_device_install();
    d3d8_surface_install();
    d3d8_resource_install();
    D3D8Object* d = ziz::d3d8::small_device();
    gpu_device_headless(1, 0, 0);
    return d;
  }();
  return made;
}

// Lock writes the address of the buffer's storage into the guest word at kData + 0xF00, and the
// bytes go to the address read back from there. That word must stay clear of the inline vertices
// at kData and the shader tokens at 0x800 and 0x900. The size is not checked against the buffer,
// so the caller must keep within it. Returning the buffer lets a creation call be nested in the
// argument.
D3D8Object* filled_buffer(D3D8Object* buffer, const void* bytes, std::uint32_t size) {
  EXPECT_EQ(call(buffer, kLock, {0, 0, kData + 0xF00, 0}), D3D8_OK);
  guest_write_bytes(guest_read32(kData + 0xF00), bytes, size);
  EXPECT_EQ(call(buffer, kUnlock), D3D8_OK);
  return buffer;
}

// Each vertex is the same point, so the triangles have no area and the buffer serves only tests of
// answers and counts, not of pixels. The caller releases it.
D3D8Object* vertex_buffer(std::uint32_t vertices) {
  std::vector<Vertex> v(vertices, Vertex{1, 1, 0.5f, 1, 0xFFFF0000});
  D3D8Object* vb = d3d8_vertexbuffer_new(vertices * sizeof(Vertex), 0, 0x44, 1);
  return filled_buffer(vb, v.data(), vertices * sizeof(Vertex));
}

// Only the fourth device counter is wanted. It goes up for draws the backend accepted: a draw made
// outside a frame answers D3D8_OK and leaves it unchanged.
std::uint64_t draws() {
  std::uint64_t c[4];
  d3d8_device_counts(&c[0], &c[1], &c[2], &c[3]);
  return c[3];
}

class D3D8DrawGpu : public ::testing::Test {
 protected:
  // The lavapipe check comes before device(), because the first call to device() starts the GPU
  // backend. The three calls then put the shared device back to FVF 0x44 with no stream and no
  // indices, whatever the test before left bound. Textures are not reset here, so a test that
  // binds one must unbind it.
  void SetUp() override {
    ZIZ_USE_LAVAPIPE_OR_SKIP();
    dev_ = device();
    ASSERT_NE(dev_, nullptr);
    call(dev_, kSetVertexShader, {0x44});
    call(dev_, kSetStreamSource, {0, 0, 0});
    call(dev_, kSetIndices, {0, 0});
  }
  D3D8Object* dev_ = nullptr;
};

TEST_F(D3D8DrawGpu, EachDrawMethodAnswersItsBindings) {
  CaptureLog log;
  std::vector<Vertex> inline_vertices(5, Vertex{2, 2, 0.5f, 1, 0xFF00FF00});
  guest_write_bytes(kData, inline_vertices.data(), inline_vertices.size() * sizeof(Vertex));
  ASSERT_EQ(call(dev_, kBeginScene), D3D8_OK);

  EXPECT_EQ(call(dev_, kDrawPrimitive, {4, 0, 1}), D3D8_ERR_INVALIDCALL);
  EXPECT_TRUE(ziz::d3d8::logged(log, "d3d8: a draw with no vertex buffer on stream 0.\n"));
  std::uint64_t before = draws();
  // The inline buffer only grows, so the exact 80 below holds only while no earlier test in the
  // process has drawn more than 80 inline bytes.
  EXPECT_EQ(call(dev_, kDrawPrimitiveUP, {6, 2, kData, 20}), D3D8_OK);
  EXPECT_EQ(draws(), before + 1);
  std::uint32_t handle = 0, bytes = 0, first = 0;
  d3d8_draw_up_buffer(&first, &bytes);
  EXPECT_EQ(bytes, 80u);  // a fan of 2 is 4 vertices of 20 bytes
  EXPECT_EQ(call(dev_, kDrawPrimitiveUP, {4, 1, kData, 20}), D3D8_OK);
  d3d8_draw_up_buffer(&handle, &bytes);
  EXPECT_EQ(handle, first) << "60 bytes fit the 80 already there";
  EXPECT_EQ(bytes, 80u);
  // A strip of 3 is 5 vertices, or 100 bytes. That no longer fits in 80, and the buffer grows to
  // just what is needed, with no rounding up.
  EXPECT_EQ(call(dev_, kDrawPrimitiveUP, {5, 3, kData, 20}), D3D8_OK);
  d3d8_draw_up_buffer(&handle, &bytes);
  EXPECT_EQ(bytes, 100u);

  struct Refusal {
    const char* name;
    // The array behind each list lives as long as refusals, because the lists are
    // brace-initialised in place as members of an aggregate. A list copied out to something
    // longer-lived would dangle.
    std::initializer_list<std::uint32_t> args;
    const char* line;
  } refusals[] = {
      {"type 7", {7, 1, kData, 20}, "d3d8: DrawPrimitiveUP primitive type 7 is outside D3D8's 1..6 range.\n"},
      {"stride 0", {4, 1, kData, 0}, nullptr},
      {"no data", {4, 1, 0, 20}, "was given a NULL inline vertex data"},
      {"data past guest memory", {4, 1, 0xFFFFFFF0, 20}, "was given a inline vertex data at 0xfffffff0"},
      {"a vertex count past 32 bits", {5, 0xFFFFFFFE, kData, 20},
       "d3d8: DrawPrimitiveUP vertex count overflow for 4294967294 primitive(s) of type 5.\n"},
      {"bytes past 32 bits", {4, 0x10000000, kData, 20}, nullptr},
  };
  // The two overflow rows fail at different steps. A strip of 0xFFFFFFFE needs 2^32 vertices,
  // which already wraps a 32-bit count to 0. A list of 0x10000000 needs 0x30000000 vertices, which
  // fits, but at 20 bytes each that is 0x3C0000000 bytes, which does not. A row with a null line
  // checks only the answer.
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.name);
    log.clear();
    EXPECT_EQ(ziz::d3d8::call(dev_, kDrawPrimitiveUP, r.args), D3D8_ERR_INVALIDCALL);
    if (r.line) {
      EXPECT_TRUE(ziz::d3d8::logged(log, r.line)) << log.all();
    }
  }

  // Six vertices are exactly what the two-triangle lists below read, so those draws pass the range
  // check with nothing to spare.
  D3D8Object* vb = vertex_buffer(6);
  ASSERT_EQ(call(dev_, kSetStreamSource, {0, d3d8_object_guest(vb), sizeof(Vertex)}), D3D8_OK);
  log.clear();
  EXPECT_EQ(call(dev_, kDrawIndexedPrimitive, {4, 0, 6, 0, 1}), D3D8_ERR_INVALIDCALL);
  EXPECT_TRUE(ziz::d3d8::logged(log, "d3d8: DrawIndexedPrimitive with no index buffer bound.\n"));
  before = draws();
  EXPECT_EQ(call(dev_, kDrawPrimitive, {4, 0, 2}), D3D8_OK);
  EXPECT_EQ(draws(), before + 1);
  gpu_frame_end();
  // Outside a frame the backend refuses; the guest still hears D3D_OK.
  before = draws();
  EXPECT_EQ(call(dev_, kDrawPrimitive, {4, 0, 2}), D3D8_OK);
  EXPECT_EQ(draws(), before);

  // Any host object is accepted as a binding; one that is not a vertex
  // buffer has no stream to draw from.
  ASSERT_EQ(call(dev_, kSetStreamSource, {0, d3d8_object_guest(dev_), 20}), D3D8_OK);
  log.clear();
  EXPECT_EQ(call(dev_, kDrawPrimitive, {4, 0, 1}), D3D8_ERR_INVALIDCALL);
  EXPECT_TRUE(ziz::d3d8::logged(log, "d3d8: a draw with no stream source bound.\n"));
  call(dev_, kSetStreamSource, {0, 0, 0});
  d3d8_object_release(vb);
}

// Clearing gpu_texture by hand makes a texture that is bound and alive but has no GPU handle. The
// draw must still answer D3D8_OK, count one unresolved stage and log it. The true handle is kept
// aside and put back before the release.
TEST_F(D3D8DrawGpu, AnUnresolvedTextureKeepsItsGuestAddressAndProvenance) {
  D3D8Object* t = d3d8_texture_new(4, 4, 1, 0, 21, 1);
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(call(dev_, kSetTexture, {0, d3d8_object_guest(t)}), D3D8_OK);
  auto* r = tarn::d3d8::detail::resource_of(t);
  std::uint32_t kept = r->gpu_texture;
  r->gpu_texture = 0;
  std::uint64_t unresolved = d3d8_texture_stage_unresolved();
  // The request is what the translation sees; the draw records it.
  D3D8DrawRequest seen = {};
  std::uint32_t guest = d3d8_object_guest(t);
  std::vector<Vertex> v(3, Vertex{1, 1, 0.5f, 1, 0xFFFFFFFF});
  guest_write_bytes(kData, v.data(), 60);
  ASSERT_EQ(call(dev_, kBeginScene), D3D8_OK);
  CaptureLog log;
  EXPECT_EQ(call(dev_, kDrawPrimitiveUP, {4, 1, kData, 20}), D3D8_OK);
  gpu_frame_end();
  EXPECT_EQ(d3d8_texture_stage_unresolved(), unresolved + 1);
  EXPECT_TRUE(ziz::d3d8::logged(log, "but it has no GPU texture; draws using it cannot sample that stage")) << log.all();
  // The same request built directly shows the fields.
  seen.texture0_guest = guest;
  seen.texture0 = d3d8_texture_stage_resolve(0, guest);
  // The provenance is read from the texture object and not through its GPU handle, so it stays
  // valid and gives the width of 4 even though the stage resolves to 0.
  d3d8_resource_texture_provenance(t, &seen.texture0_provenance);
  EXPECT_EQ(seen.texture0, 0u);
  EXPECT_EQ(seen.texture0_provenance.valid, 1u);
  EXPECT_EQ(seen.texture0_provenance.width, 4u);
  r->gpu_texture = kept;
  call(dev_, kSetTexture, {0, 0});
  d3d8_object_release(t);
}

// A fan of n triangles becomes a list of 3n indices of 4 bytes. Ten need 120 bytes and get the
// 4096 minimum, 400 need 4800 and get exactly that, and the last ten keep the 4800, since the
// buffer does not shrink. The first figure assumes no larger fan was built earlier in the process.
TEST_F(D3D8DrawGpu, TheFanBufferGrowsToTheExactNeedPastItsMinimum) {
  auto state = std::make_unique<D3D8State>();
  d3d8_state_reset(state.get());
  state->vertex_shader = 0x44;
  // A fan of 400 reads 402 vertices. With fewer the range check would refuse the draw before the
  // buffer could grow.
  D3D8Object* vb = vertex_buffer(402);
  D3D8DrawRequest r = {};
  r.vertex_buffer = d3d8_resource_buffer(vb);
  r.vertex_bytes = d3d8_resource_bytes(vb);
  r.vertex_stride = sizeof(Vertex);
  r.primitive_type = kD3D8TriangleFan;
  GpuDraw d;
  std::uint32_t handle = 0, bytes = 0;
  for (auto [count, capacity] : {std::pair{10u, 4096u}, {400u, 4800u}, {10u, 4800u}}) {
    r.primitive_count = count;
    ASSERT_EQ(d3d8_build_draw(state.get(), &r, &d), 1);
    // The handle is read again after each build, because growing may replace the buffer and the
    // draw must name the current one.
    tarn::d3d8::detail::fan_buffer(&handle, &bytes);
    EXPECT_EQ(bytes, capacity) << count;
    EXPECT_EQ(d.index_buffer, handle);
    EXPECT_EQ(d.index32, 1u);
    EXPECT_EQ(d.primitive, GPU_TRIANGLE_LIST);
  }
  d3d8_object_release(vb);
}

TEST_F(D3D8DrawGpu, AnIndexRangeIsCachedUntilTheBufferIsUnlockedAgain) {
  D3D8Object* vb = vertex_buffer(8);
  // The largest index, 7, is the last vertex of the eight in the stream, so the range just fits.
  // One more, from the data or from the base, puts it outside.
  const std::uint16_t indices[6] = {0, 1, 2, 2, 1, 7};
  D3D8Object* ib = filled_buffer(d3d8_indexbuffer_new(sizeof indices, 0, 101, 1), indices, sizeof indices);
  ASSERT_EQ(call(dev_, kSetStreamSource, {0, d3d8_object_guest(vb), sizeof(Vertex)}), D3D8_OK);
  ASSERT_EQ(call(dev_, kSetIndices, {d3d8_object_guest(ib), 0}), D3D8_OK);
  ASSERT_EQ(call(dev_, kBeginScene), D3D8_OK);
  D3D8RangeCounts c0, c1, c2, c3;
  d3d8_draw_range_counts(&c0);
  EXPECT_EQ(call(dev_, kDrawIndexedPrimitive, {4, 0, 8, 0, 2}), D3D8_OK);
  d3d8_draw_range_counts(&c1);
  EXPECT_EQ(call(dev_, kDrawIndexedPrimitive, {4, 0, 8, 0, 2}), D3D8_OK);
  d3d8_draw_range_counts(&c2);
  EXPECT_EQ(c1.scans, c0.scans + 1);
  EXPECT_EQ(c2.hits, c1.hits + 1);
  EXPECT_EQ(c2.scans, c1.scans);
  // Rewritten to index past the stream: scanned afresh, and refused.
  const std::uint16_t past[6] = {0, 1, 2, 2, 1, 8};
  // The unlock inside filled_buffer is what makes the cached range stale. Without it the next draw
  // would use the old maximum of 7 and let index 8 through.
  filled_buffer(ib, past, sizeof past);
  EXPECT_EQ(call(dev_, kDrawIndexedPrimitive, {4, 0, 8, 0, 2}), D3D8_ERR_INVALIDCALL);
  d3d8_draw_range_counts(&c3);
  EXPECT_EQ(c3.scans, c2.scans + 1);
  EXPECT_EQ(c3.outside, c2.outside + 1);
  // BaseVertexIndex moves every index.
  filled_buffer(ib, indices, sizeof indices);
  // With a base of 1 the largest index becomes 7 + 1 = 8 in a stream of 8, so the same draw is now
  // refused although the index data is good again.
  ASSERT_EQ(call(dev_, kSetIndices, {d3d8_object_guest(ib), 1}), D3D8_OK);
  EXPECT_EQ(call(dev_, kDrawIndexedPrimitive, {4, 0, 8, 0, 2}), D3D8_ERR_INVALIDCALL);
  ASSERT_EQ(call(dev_, kSetIndices, {d3d8_object_guest(ib), 0}), D3D8_OK);
  // An indexed fan past its buffer is refused before any index is read.
  CaptureLog log;
  // A fan of 3 reads 5 indices. Starting at 2 it needs 7, and the buffer holds 6.
  EXPECT_EQ(call(dev_, kDrawIndexedPrimitive, {6, 0, 8, 2, 3}), D3D8_ERR_INVALIDCALL);
  EXPECT_TRUE(ziz::d3d8::logged(log, "d3d8: an indexed draw's range cannot be checked")) << log.all();
  gpu_frame_end();
  call(dev_, kSetIndices, {0, 0});
  call(dev_, kSetStreamSource, {0, 0, 0});
  d3d8_object_release(ib);
  d3d8_object_release(vb);
}

// The six points would make a full square as a fan around (32,32). Drawn as a list they give only
// two triangles: the wedge along the top, and the half below the diagonal from (0,0) to (64,64).
// The right-hand wedge stays bare, which tells a list from a fan.
TEST_F(D3D8DrawGpu, TheFanControlLeavesTheEdgeCornersUncovered) {
  auto state = std::make_unique<D3D8State>();
  d3d8_state_reset(state.get());
  state->vertex_shader = 0x44;
  const std::uint32_t red = 0xFFFF0000;
  const Vertex fan[6] = {{32, 32, 0.5f, 1, red}, {0, 0, 0.5f, 1, red},  {64, 0, 0.5f, 1, red},
                         {64, 64, 0.5f, 1, red}, {0, 64, 0.5f, 1, red}, {0, 0, 0.5f, 1, red}};
  D3D8Object* vb = filled_buffer(d3d8_vertexbuffer_new(sizeof fan, 0, 0x44, 1), fan, sizeof fan);
  D3D8DrawRequest r = {};
  r.vertex_buffer = d3d8_resource_buffer(vb);
  r.vertex_bytes = sizeof fan;
  r.vertex_stride = sizeof(Vertex);
  r.primitive_type = kD3D8TriangleList;
  r.primitive_count = 2;
  GpuDraw d;
  ASSERT_EQ(d3d8_build_draw(state.get(), &r, &d), 1);
  ASSERT_EQ(gpu_offscreen_begin(64, 64, 0, 0, 1, 1), 1);
  ASSERT_EQ(gpu_draw(&d), 1);
  std::vector<std::uint32_t> px(64 * 64);
  ASSERT_EQ(gpu_offscreen_read(px.data(), 64 * 64 * 4), 1);
  gpu_offscreen_end();
  // Pixels are indexed as y * 64 + x. The checked points sit close to the edges: a sample at
  // (59.5, 4.5) would lie right on the first triangle's side, where x + y = 64, so moving a vertex
  // or a checked pixel by one can change the answer.
  EXPECT_EQ(px[4 * 64 + 4], red);
  EXPECT_EQ(px[59 * 64 + 4], red);
  EXPECT_NE(px[4 * 64 + 59], red) << "(59,4)";
  EXPECT_NE(px[59 * 64 + 59], red) << "(59,59)";
  d3d8_object_release(vb);
}

}  // namespace

namespace {

// A shader over v0 FLOAT3 at stride 40 whose SHORT2 v1 sends it to the CPU.
std::uint32_t cpu_shader() {
  using namespace tarn::d3d8::vs_tokens;
  // The declaration takes three tokens, 12 bytes, so it ends well before the function at 0x900.
  // The function is a single move of v0 to the position output. The caller must delete the handle.
  const std::vector<std::uint32_t> decl = {reg(0, 2), reg(1, 6), kEnd};
  const std::vector<std::uint32_t> func = function({{1, dst(kRastOut, 0), src(kInput, 0)}});
  guest_write_bytes(kData + 0x800, decl.data(), 4u * static_cast<std::uint32_t>(decl.size()));
  guest_write_bytes(kData + 0x900, func.data(), 4u * static_cast<std::uint32_t>(func.size()));
  return d3d8_vs_create(kData + 0x800, kData + 0x900, 0);
}

// The handle the next buffer creation gets: unchanged while nothing leaks.
std::uint32_t next_handle() {
  std::uint32_t h = gpu_buffer_create(GPU_BUFFER_VERTEX, 16);
  gpu_buffer_destroy(h);
  return h;
}

TEST_F(D3D8DrawGpu, CpuShadedDrawsOwnOneBufferEachAndLeaveNone) {
  std::uint32_t shader = cpu_shader();
  ASSERT_NE(shader, 0u);
  auto state = std::make_unique<D3D8State>();
  d3d8_state_reset(state.get());
  state->vertex_shader = shader;
  D3D8DrawRequest r = {};
  // Any nonzero handle will do, as zero would be refused as a missing stream. The CPU path reads
  // its vertices from vertex_guest, and their values do not matter, since only the layout and the
  // counts are checked.
  r.vertex_buffer = 1;
  r.vertex_guest = kData;
  r.vertex_bytes = 100;
  r.vertex_stride = 40;
  r.primitive_type = kD3D8LineList;
  r.primitive_count = 1;
  std::uint32_t before = next_handle();
  std::uint64_t runs = 0, shaded = 0, runs_after = 0, shaded_after = 0;
  d3d8_vs_execution_counts(&runs, &shaded);
  GpuDraw d;
  for (int i = 0; i < 100; ++i) {
    ASSERT_EQ(d3d8_build_draw(state.get(), &r, &d), 1);
    EXPECT_EQ(d.owns_vertex_buffer, 1u);
    EXPECT_EQ(d.stride, 40u);
    EXPECT_EQ(d.vs_program, nullptr);
    EXPECT_EQ(d.uv_offset, 32);
    // Each build made a buffer that the draw owns, and this gives it back. Without it the
    // next_handle() check after the loop would see a different handle.
    d3d8_release_draw(&d);
  }
  EXPECT_EQ(next_handle(), before);
  d3d8_vs_execution_counts(&runs_after, &shaded_after);
  EXPECT_EQ(runs_after - runs, 100u);
  EXPECT_EQ(shaded_after - shaded, 200u) << "100 bytes at stride 40 are two vertices";
  // Two vertices of 40 bytes come from 100 at stride 40, so a third is
  // past the shaded buffer's end as it was past the guest's.
  r.primitive_type = kD3D8TriangleList;
  EXPECT_EQ(d3d8_build_draw(state.get(), &r, &d), 0);
  // A CPU draw refused after shading releases its buffer.
  r.primitive_type = kD3D8LineList;
  // An enabled stage 2 is refused, but only after the vertices have been shaded into a new buffer.
  // The failed build must free that buffer and zero the field itself, so no d3d8_release_draw
  // follows.
  d3d8_state_set_stage(state.get(), 2, 1, 4);
  EXPECT_EQ(d3d8_build_draw(state.get(), &r, &d), 0);
  EXPECT_EQ(d.vertex_buffer, 0u);
  EXPECT_EQ(next_handle(), before);
  d3d8_vs_delete(shader);
}

}  // namespace

namespace {

TEST_F(D3D8DrawGpu, TheSurveySaysWhereItIsEveryPeriodOfFrames) {
  setenv("TARN_LIGHT_SURVEY", "1", 1);
  setenv("TARN_LIGHT_SURVEY_EVERY", "2", 1);
  setenv("TARN_LIGHT_DUMP_MIN", "0", 1);
  auto state = std::make_unique<D3D8State>();
  d3d8_state_reset(state.get());
  // FVF 0x52 is position, normal and diffuse: 12 + 12 + 4 = 28 bytes. The request leaves its
  // stride at 0, so this size is used, and three vertices fill the stream exactly. Render state
  // 137 is lighting.
  state->vertex_shader = 0x52;
  d3d8_state_set_render(state.get(), 137, 1);
  D3D8DrawRequest r = {};
  r.vertex_buffer = 1;
  r.vertex_bytes = 3 * 28;
  r.primitive_type = kD3D8TriangleList;
  r.primitive_count = 1;
  CaptureLog log;
  GpuDraw d;
  // Slot 34 begins a scene and slot 15 presents it, which ends the frame for the survey. With a
  // period of 2 it speaks on the first frame and then on 2 and 4, so five frames give three lines.
  for (int frame = 0; frame < 5; ++frame) {
    ASSERT_EQ(call(dev_, 34), D3D8_OK);
    for (int i = 0; i < 2; ++i) ASSERT_EQ(d3d8_build_draw(state.get(), &r, &d), 1);
    call(dev_, 15, {0, 0, 0, 0});
  }
  // Gameplay frames 1, 2 and 4 of the five say where the survey stands.
  EXPECT_EQ(ziz::d3d8::occurrences(log, "[SURVEY] frame "), 3) << log.all();
  EXPECT_EQ(ziz::d3d8::occurrences(log, "[SURVEY] gameplay reached at presented frame"), 1);
}

}  // namespace
