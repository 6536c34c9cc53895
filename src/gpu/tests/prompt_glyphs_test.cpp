// Prompt glyph batches on lavapipe: what is refused and how it is counted,
// the draws a batch becomes, the label sheet's uploads, opacity, resource
// creation and its retry, and the report.
#include <cstring>
#include <vector>

#include "gpu_selftest.hpp"
#include "gpu_test_support.hpp"
#include "tarn/ui/prompt_quads.h"

namespace tarn::gpu::testing {
namespace {

using tarn::native::PromptQuad;

// Edge of the square offscreen target in pixels. The transform below is built for the same size,
// so quad corners can be read directly as pixel positions.
constexpr std::uint32_t kSize = 64;

const std::array<float, 16> kPixelTransform = gpu_scene::pixel_transform(kSize, kSize);
// Points into kPixelTransform and so has to stay below it, because objects in one source file are
// initialised in order of definition.
const float* const kPixels = kPixelTransform.data();

constexpr std::uint32_t kOpaqueWhite = 0xFFFFFFFF;

// The red glyph.
PromptQuad glyph(float x0, float y0, float x1, float y1, std::uint32_t colour = kOpaqueWhite) {
  return gpu_scene::atlas_quad(0x81, x0, y0, x1, y1, colour);
}

// A label quad over the whole sheet.
PromptQuad label(float x0, float y0, float x1, float y1, std::uint32_t colour) {
  // Texture coordinates 0 to 1 cover the entire sheet. Once the sheet has been whitened the quad
  // shows as a flat square of its colour.
  return {x0, y0, x1, y1, 0, 0, 1, 1, colour, 0x9A, 1, 0};
}

// The counts come from the shared draw path and are not reset here, so tests compare a value taken
// before a batch with one taken after it.
std::uint64_t draws_so_far() {
  std::uint64_t drawn = 0, refused = 0;
  gpu_draw_counts(&drawn, &refused);
  return drawn;
}

// Starts each test with fresh counters and one frame begin already done, so the GPU resources
// exist and ready_frames stands at 1. Resource 1 is the label sheet and resource 2 the vertex
// buffer.
class PromptGlyphs : public GpuTest {
 protected:
  void SetUp() override {
    GpuTest::SetUp();
    // A skip or fatal failure inside the base SetUp returns from that function alone, so it has to
    // be checked here before the GPU is used.
    if (IsSkipped() || HasFatalFailure()) return;
    // The reset comes before the frame begin so that this begin is counted. The report test relies
    // on it when it expects resources ready at 1 frame begin.
    detail::prompt_glyph_counters_reset();
    gpu_prompt_glyphs_frame_begin();
    ASSERT_NE(detail::prompt_glyph_resource(2), 0u) << "the resources exist after a frame begin";
  }

  // Opens the offscreen frame cleared to opaque blue, the background that the pixel checks compare
  // against.
  bool begin() { return gpu_offscreen_begin(kSize, kSize, 0, 0, 1, 1) != 0; }

  // Uploads the label sheet once through a batch, then fills its texture
  // opaque white, which batches of the same generation keep.
  void whiten_label_sheet() {
    ASSERT_TRUE(begin());
    // Colour 0 is fully transparent. The quad is there to make the batch upload the current sheet,
    // so that a later batch finds it up to date and does not write over the white texels.
    PromptQuad q = label(0, 0, 1, 1, 0);
    ASSERT_EQ(gpu_prompt_glyphs_render(&q, 1, kPixels), 1);
    gpu_offscreen_end();
    // The sheet has four bytes a texel, so its byte count divided by 4 gives the number of white
    // words.
    std::vector<std::uint32_t> white(tarn::native::kKeycapSheetBytes / 4, kOpaqueWhite);
    ASSERT_EQ(gpu_texture_upload(detail::prompt_glyph_resource(1), 0, white.data(), tarn::native::kKeycapSheetBytes),
              1);
  }
};

TEST_F(PromptGlyphs, RefusedBatchesCountEveryQuadAndDrawNothing) {
  // One shared array, one quad longer than a batch may be. The other cases pass it with a smaller
  // count.
  std::vector<PromptQuad> quads(513, glyph(4, 4, 20, 20));
  // Each row differs in what the call is given and whether a frame is open. The row without a
  // transform expects no log line, because the row before it already logged the same cause. A
  // count of 0 succeeds even with null pointers and no frame.
  struct Case {
    const char* name;
    bool in_frame;
    const PromptQuad* quads;
    unsigned count;
    const float* transform;
    int result;
    const char* line;
    int lines;  // a cause is logged the first time only
  } cases[] = {
      {"513 quads, one past the vertex buffer", true, quads.data(), 513, kPixels, 0, "it holds more than 512 quads", 1},
      {"no quads", true, nullptr, 3, kPixels, 0, "it came without its quads or its transform", 1},
      {"no transform, the same cause again", true, quads.data(), 2, nullptr, 0, "it came without its quads", 0},
      {"outside a frame", false, quads.data(), 4, kPixels, 0, "no frame is open", 1},
      {"a count of 0, even with nothing given", false, nullptr, 0, nullptr, 1, "prompt GPU:", 0},
  };
  for (const Case& c : cases) {
    if (c.in_frame) {
      ASSERT_TRUE(begin()) << c.name;
    }
    // A new capture per case keeps a line logged by an earlier case out of this count. The memory
    // of which causes were logged stays with the renderer and carries over from case to case.
    tarn::testing::CaptureLog log;
    detail::PromptGlyphCounters before = detail::prompt_glyph_counters();
    std::uint64_t drawn = draws_so_far();
    EXPECT_EQ(gpu_prompt_glyphs_render(c.quads, c.count, c.transform), c.result) << c.name;
    detail::PromptGlyphCounters after = detail::prompt_glyph_counters();
    EXPECT_EQ(after.calls, before.calls + 1) << c.name;
    // A refusal adds the number of quads asked for, not one per batch. The first case adds 513,
    // and the row with null quads still adds 3.
    EXPECT_EQ(after.refused, before.refused + (c.result ? 0 : c.count)) << c.name;
    EXPECT_EQ(after.drawn, before.drawn) << c.name;
    EXPECT_EQ(draws_so_far(), drawn) << c.name;
    EXPECT_EQ(count(log, c.line), c.lines) << c.name << "\n" << log.all();
    gpu_offscreen_end();
  }
}

// The label sheet is white, so a label draw that started at the wrong
// vertex would paint the atlas quads' corners and leave its own blue.
TEST_F(PromptGlyphs, ABatchDrawsAtlasGlyphsThenLabelsFromTheirOwnVertices) {
  whiten_label_sheet();
  // A batch takes one draw per texture, not one per quad. The mixed case has two labels with a
  // glyph between them and still needs two draws, one for the atlas and one for the label sheet.
  struct Case {
    const char* name;
    std::vector<PromptQuad> quads;
    std::uint64_t draws;
  } cases[] = {
      {"labels only", {label(36, 36, 60, 60, kGreen)}, 1},
      {"mixed, labels given first",
       {label(36, 36, 60, 60, kGreen), glyph(2, 2, 30, 30), label(36, 2, 60, 30, kGreen)},
       2},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(begin());
    std::uint64_t drawn = draws_so_far();
    ASSERT_EQ(gpu_prompt_glyphs_render(c.quads.data(), static_cast<unsigned>(c.quads.size()), kPixels), 1) << c.name;
    EXPECT_EQ(draws_so_far(), drawn + c.draws) << c.name;
    Image image = read_offscreen(kSize, kSize);
    ASSERT_FALSE(image.bgra.empty());
    EXPECT_EQ(hex(image.at(48, 48)), hex(kGreen)) << c.name << ": the label's own square";
    bool mixed = c.draws == 2;
    // Pixel (48, 16) lies inside the second label, which spans x 36 to 60 and y 2 to 30. The
    // labels-only case has no such quad, so blue remains there.
    EXPECT_EQ(hex(image.at(48, 16)), hex(mixed ? kGreen : kBlue)) << c.name;
    EXPECT_EQ(hex(image.at(3, 3)), hex(kBlue)) << c.name << ": the glyph's transparent corner";
    if (mixed) {
      EXPECT_GT(gpu_check::red_fill(image, 2, 2, 30, 30), 100u) << c.name << ": the red glyph";
    }
  }
  // The vertex buffer holds the atlas quad first, then the labels in order.
  std::vector<std::uint8_t> bytes = download_handle(detail::prompt_glyph_resource(2));
  // A quad takes 6 vertices of 24 bytes, or 144 bytes, and the mixed case, which ran last, has
  // three quads.
  ASSERT_GE(bytes.size(), 3u * 144);
  // Reads the x position, the first float of a vertex. The copy through memcpy avoids treating a
  // byte array as floats.
  auto x_of = [&](int vertex) {
    float x;
    std::memcpy(&x, bytes.data() + vertex * 24, 4);
    return x;
  };
  // The glyph was given second with x0 = 2, yet it has vertices 0 to 5. The labels, with x0 = 36,
  // start at vertices 6 and 12.
  EXPECT_EQ(x_of(0), 2.0f);
  EXPECT_EQ(x_of(6), 36.0f);
  EXPECT_EQ(x_of(12), 36.0f);
}

TEST_F(PromptGlyphs, TwoBatchesInOneFrameUploadTheSheetOnceAndEachDrawsItsOwnQuads) {
  ASSERT_TRUE(begin());
  // Both batches carry a small label, so both need the sheet, and a single upload has to serve
  // them. The labels sit in the top left corner, outside the rectangles checked for red.
  PromptQuad first[2] = {glyph(2, 16, 30, 44), label(0, 0, 4, 4, kOpaqueWhite)};
  PromptQuad second[2] = {glyph(34, 16, 62, 44), label(0, 0, 4, 4, kOpaqueWhite)};
  ASSERT_EQ(gpu_prompt_glyphs_render(first, 2, kPixels), 1);
  ASSERT_EQ(gpu_prompt_glyphs_render(second, 2, kPixels), 1);
  EXPECT_EQ(detail::prompt_glyph_counters().sheet_uploads, 1u);
  // This counter is in quads, two from each batch, not in draw calls.
  EXPECT_EQ(detail::prompt_glyph_counters().drawn, 4u);
  Image image = read_offscreen(kSize, kSize);
  ASSERT_FALSE(image.bgra.empty());
  // Both batches go through the same vertex buffer in one frame. If the second replaced the first
  // one's vertices before they were drawn, this rectangle would hold no red.
  EXPECT_GT(gpu_check::red_fill(image, 2, 16, 30, 44), 100u) << "the first batch kept its vertices";
  EXPECT_GT(gpu_check::red_fill(image, 34, 16, 62, 44), 100u) << "the second batch drew its own";
}

// The directional pad's up glyph has its white arrow in the upper arm: a
// quad whose rows were turned over would show it below the centre.
TEST_F(PromptGlyphs, GlyphsAreDrawnUpright) {
  ASSERT_TRUE(begin());
  PromptQuad q = gpu_scene::atlas_quad(0x90, 0, 0, 64, 64, kOpaqueWhite);
  ASSERT_EQ(gpu_prompt_glyphs_render(&q, 1, kPixels), 1);
  Image image = read_offscreen(kSize, kSize);
  ASSERT_FALSE(image.bgra.empty());
  std::uint32_t above = 0, below = 0;
  for (std::uint32_t y = 0; y < kSize; ++y) {
    for (std::uint32_t x = 0; x < kSize; ++x) {
      // The conditional picks which counter to increment. Pixels that are exactly opaque white
      // count, so blended edges of the arrow are ignored.
      if (image.at(x, y) == kOpaqueWhite) ++(y < kSize / 2 ? above : below);
    }
  }
  EXPECT_GT(above, 20u);
  EXPECT_EQ(below, 0u);
}

TEST_F(PromptGlyphs, HalfAlphaDrawsAtHalfOpacity) {
  whiten_label_sheet();
  ASSERT_TRUE(begin());
  // Alpha 0x80 is 128 / 255, or about 0.502. White over blue then gives red and green near 128,
  // while blue gets 128 + 127 = 255. The tolerance of 2 covers rounding in the blend.
  PromptQuad q = label(8, 8, 56, 56, 0x80FFFFFF);
  ASSERT_EQ(gpu_prompt_glyphs_render(&q, 1, kPixels), 1);
  Image image = read_offscreen(kSize, kSize);
  ASSERT_FALSE(image.bgra.empty());
  std::uint32_t p = image.at(32, 32);
  EXPECT_NEAR(static_cast<int>(p >> 16 & 0xFF), 128, 2) << hex(p) << ": white over blue at half opacity";
  EXPECT_NEAR(static_cast<int>(p >> 8 & 0xFF), 128, 2) << hex(p);
  EXPECT_EQ(p & 0xFF, 0xFFu) << hex(p);
}

TEST_F(PromptGlyphs, ACreationFailureIsLoggedRefusesBatchesAndIsRetriedAtTheNextFrameBegin) {
  // Gives up the prompt resources first, so that the loop below takes their places in the resource
  // table as well.
  gpu_prompt_glyphs_shutdown();
  std::vector<std::uint32_t> filler;
  // Creates small buffers until a create returns 0, which means the table is full. The handles are
  // kept so that places can be freed one at a time.
  for (std::uint32_t h; (h = gpu_buffer_create(GPU_BUFFER_VERTEX, 16)) != 0;) filler.push_back(h);
  ASSERT_FALSE(filler.empty());
  gpu_buffer_destroy(filler.back());  // room for the atlas alone
  filler.pop_back();
  {
    tarn::testing::CaptureLog log;
    gpu_prompt_glyphs_frame_begin();
    EXPECT_EQ(count(log,
                    "prompt GPU: atlas, label sheet or vertex-buffer creation failed; native prompt batches will "
                    "be refused."),
              1)
        << log.all();
    // One free place is not enough for the three resources. Handle 0 for each of them shows that a
    // partly finished creation keeps nothing.
    for (int which = 0; which < 3; ++which) EXPECT_EQ(detail::prompt_glyph_resource(which), 0u) << which;
  }
  // Read after the failed begin, so the comparison below measures the retry alone.
  std::uint64_t ready = detail::prompt_glyph_counters().ready_frames;
  ASSERT_TRUE(begin());
  PromptQuad q = glyph(2, 2, 30, 30);
  EXPECT_EQ(gpu_prompt_glyphs_render(&q, 1, kPixels), 0);
  gpu_offscreen_end();
  // Frees three more places, enough for the atlas, the label sheet and the vertex buffer to be
  // created at the next frame begin.
  for (int i = 0; i < 3; ++i) {
    gpu_buffer_destroy(filler.back());
    filler.pop_back();
  }
  gpu_prompt_glyphs_frame_begin();
  EXPECT_EQ(detail::prompt_glyph_counters().ready_frames, ready + 1);
  ASSERT_TRUE(begin());
  EXPECT_EQ(gpu_prompt_glyphs_render(&q, 1, kPixels), 1);
  gpu_offscreen_end();
  // Returns the remaining buffers, so the table is not left full.
  for (std::uint32_t h : filler) gpu_buffer_destroy(h);
}

TEST_F(PromptGlyphs, FrameBeginsCountTheReadyFramesAndTheReportSaysWhatRan) {
  {
    // The fixture has done one frame begin and no batch has run, so the report shows zeros, one
    // ready frame and the extra line about zero calls.
    tarn::testing::CaptureLog log;
    gpu_prompt_glyphs_report();
    EXPECT_EQ(count(log,
                    "  Prompt GPU: 0 text-boundary call(s), 0 glyph quad(s) submitted, 0 refused; resources ready "
                    "at 1 frame begin(s)"),
              1)
        << log.all();
    EXPECT_EQ(count(log,
                    "ZERO text-boundary calls -- the engine override never ran; this says nothing about atlas "
                    "pixels."),
              1);
  }
  // Headless mode allows a frame without a window. gpu_frame_begin then runs the prompt renderer's
  // own frame begin, which is why the report below counts 2 without a direct call here.
  gpu_device_headless(1, kSize, kSize);
  ASSERT_TRUE(gpu_frame_begin());
  PromptQuad q[2] = {glyph(2, 2, 30, 30), glyph(34, 2, 62, 30)};
  EXPECT_EQ(gpu_prompt_glyphs_render(q, 2, kPixels), 1);
  gpu_frame_end();
  // The call is refused but still counted. Together with the earlier batch that makes 2 calls, 2
  // quads submitted and 2 refused.
  EXPECT_EQ(gpu_prompt_glyphs_render(q, 2, kPixels), 0) << "the frame has ended";
  gpu_device_headless(0, 0, 0);
  tarn::testing::CaptureLog log;
  gpu_prompt_glyphs_report();
  EXPECT_EQ(count(log,
                  "  Prompt GPU: 2 text-boundary call(s), 2 glyph quad(s) submitted, 2 refused; resources ready "
                  "at 2 frame begin(s)"),
            1)
      << log.all();
  // The zero-call line depends on the number of calls, so it has to disappear once a batch has
  // been tried, refused or not.
  EXPECT_EQ(count(log, "ZERO"), 0);
}

TEST_F(PromptGlyphs, ANewKeyLabelIsUploadedAtTheNextFrameBegin) {
  // Labels live outside the renderer and could remain from another test. Clearing them makes the
  // next frame begin find nothing to upload.
  tarn::native::keycap_labels_reset_for_test();
  auto uploads = [] { return detail::prompt_glyph_counters().sheet_uploads; };
  const std::uint64_t before = uploads();
  gpu_prompt_glyphs_frame_begin();
  EXPECT_EQ(uploads(), before) << "no label lettered yet";
  const std::uint16_t esc[] = {'E', 's', 'c'};
  // Lettering a label that is not on the sheet yet changes the sheet's generation. The renderer
  // compares generations at a frame begin, so the upload follows there and not here.
  const tarn::native::tarn_keycap_art* art = tarn::native::keycap_label_art(esc, 3);
  ASSERT_NE(art, nullptr);
  gpu_prompt_glyphs_frame_begin();
  EXPECT_EQ(uploads(), before + 1);
  gpu_prompt_glyphs_frame_begin();
  EXPECT_EQ(uploads(), before + 1) << "the same generation stays";
  // The label drawn over the frame shows its dark ink over the blue.
  ASSERT_TRUE(begin());
  // Stretches the label's own part of the sheet over the entire target, so its ink covers enough
  // pixels to be counted.
  PromptQuad q{0, 0, float(kSize), float(kSize), art->u0, art->v0, art->u1, art->v1, kOpaqueWhite, 0, 1, 0};
  ASSERT_EQ(gpu_prompt_glyphs_render(&q, 1, kPixels), 1);
  EXPECT_EQ(uploads(), before + 1) << "the batch found the sheet current";
  Image image = read_offscreen(kSize, kSize);
  ASSERT_FALSE(image.bgra.empty());
  int ink = 0;
  for (std::uint32_t y = 0; y < kSize; ++y) {
    // Alpha is masked off and the rest compared with the label's ink colour 0x101014, so blended
    // edge pixels do not count.
    for (std::uint32_t x = 0; x < kSize; ++x) ink += (image.at(x, y) & 0xFFFFFF) == 0x101014;
  }
  EXPECT_GT(ink, 50);
  tarn::native::keycap_labels_reset_for_test();
}

}  // namespace
}  // namespace tarn::gpu::testing
