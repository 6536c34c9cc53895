// The device without a GPU: the vertex-shader store and its handles, the
// SetVertexShader census, bindings and their references, state blocks over
// bindings, gamma, live-resolution refusals, the counts before creation and
// the light log.
#include "tarn/d3d8/d3d8_device.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <initializer_list>
#include <sstream>
#include <string>
#include <vector>

#include "d3d8_device_internal.hpp"
#include "d3d8_internal.hpp"
#include "d3d8_log.hpp"
#include "d3d8_world.hpp"
#include "guest_world.hpp"
#include "tarn/config.h"
#include "tarn/d3d8/d3d8_resource.h"
#include "tarn/native/boundary_diag.h"
#include "tarn/native/dispatch.h"
#include "tarn/native/guest_memory.h"
#include "tarn/native/thunks.h"

namespace {

using namespace tarn::d3d8;
using ziz::d3d8::call;
using ziz::testing::CaptureLog;

// One page that ends where guest memory stops being readable.
constexpr std::uint32_t kEdgePage = 0x26600000;
// The two streams start 0x1000 bytes apart. The longest declaration used is 257 tokens, or 1028
// bytes, and does not reach the function. The longest function is 4097 dwords and runs past kData
// + 0x5000, over the addresses other tests use from +0x2000 on, so a test must write what it needs
// there after calling shader_of.
constexpr std::uint32_t kDecl = ziz::d3d8::kData;
constexpr std::uint32_t kFunc = ziz::d3d8::kData + 0x1000;

constexpr int kSetGammaRamp = 18, kSetStreamSource = 83, kSetIndices = 85, kSetTexture = 61;
constexpr int kApplyStateBlock = 54, kCreateStateBlock = 57, kSetVertexShader = 76;

void write_words(std::uint32_t at, const std::vector<std::uint32_t>& words) {
  for (std::size_t i = 0; i < words.size(); ++i) guest_write32(at + 4u * static_cast<std::uint32_t>(i), words[i]);
}

// A declaration of n tokens whose last is END, and a function of n dwords
// whose last is the end token.
void shader_of(std::uint32_t decl_tokens, std::uint32_t func_dwords) {
  // Both counts must be at least 1, since front and back are undefined on an empty vector. The
  // filler words are neither terminator, so a scan has to reach the last word to succeed.
  std::vector<std::uint32_t> decl(decl_tokens, 0x20000000), func(func_dwords, 0x00000001);
  decl.back() = 0xFFFFFFFF;
  // The version token of a 1.1 vertex shader. It is set before the end token, so a function of one
  // dword would hold just the end token.
  func.front() = 0xFFFE0101;
  func.back() = 0x0000FFFF;
  write_words(kDecl, decl);
  write_words(kFunc, func);
}

// Fixture for device methods without a created device. The guest world and the edge page are set
// up once, while the device state and shader store, which are shared by the process, are reset
// before each test so that no binding or handle from an earlier test counts.
class D3D8Device : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ziz::d3d8::bring_up();
    // The function-local static keeps the installs and the fixed mapping to one run per process,
    // even when the suite's set-up runs again, as under a repeated test run. A failed mapping is
    // remembered and fails the assertion.
    static bool once = [] {
      d3d8_device_install();
      d3d8_resource_install();
      return guest_memory_map_fixed(kEdgePage, 0x1000, PROT_READ | PROT_WRITE) == 0;
    }();
    ASSERT_TRUE(once);
  }
  void SetUp() override {
    d3d8_state_reset(d3d8_device_state());
    d3d8_vs_reset();
    // Made straight from the object table and not through device creation, so its methods can be
    // called while the process still counts as having no device.
    device_ = d3d8_object_new(D3D8_IDirect3DDevice8, nullptr);
  }
  D3D8Object* device_ = nullptr;
};

TEST_F(D3D8Device, CountsAreZeroBeforeADeviceIsCreated) {
  // Starts at 1 so that a zero afterwards proves each output was written.
  std::uint64_t c[4] = {1, 1, 1, 1};
  EXPECT_EQ(d3d8_device_counts(&c[0], &c[1], &c[2], &c[3]), 0);
  EXPECT_EQ(c[0] + c[1] + c[2] + c[3], 0u);
  char msg[64];
  EXPECT_EQ(d3d8_live_resolution_apply(640, 480, msg, sizeof msg), 0);
  EXPECT_STREQ(msg, "no active D3D8 backbuffer");
}

TEST_F(D3D8Device, CreateStoresTerminatedStreamsAndRefusesTheRest) {
  struct Case {
    // The limits are tested on both sides. A declaration may have its END as the 256th token and a
    // function its end token at index 4095, which is 4096 dwords; one word more of either and the
    // scan gives up and returns handle 0.
    const char* name;
    std::uint32_t decl_tokens, func_dwords;
    bool with_function;
    bool made;
    const char* line;
  } cases[] = {
      {"END as token 256", 256, 2, true, true, nullptr},
      {"END past token 256", 257, 2, true, false, "scanned 256 declaration token(s) but found no D3DVSD_END"},
      {"end token at 4095", 3, 4096, true, true, nullptr},
      {"end token past 4095", 3, 4097, true, false, "scanned 4096 bytecode dword(s) but found no D3DSIO_END"},
      {"declaration only", 3, 2, false, true, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Empties the store so that no case depends on what the case before it created.
    d3d8_vs_reset();
    shader_of(c.decl_tokens, c.func_dwords);
    CaptureLog log;
    std::uint32_t h = d3d8_vs_create(kDecl, c.with_function ? kFunc : 0, 7);
    EXPECT_EQ(h != 0, c.made) << log.all();
    if (c.line) {
      EXPECT_TRUE(ziz::d3d8::logged(log, c.line)) << log.all();
    }
    // A refused stream has no handle, so there is nothing more to inspect.
    if (!h) continue;
    D3D8VertexShader* s = d3d8_vs_get(h, "test");
    ASSERT_NE(s, nullptr);
    std::uint32_t bytes = 0;
    d3d8_vs_declaration(s, &bytes);
    // The stored length is in bytes and includes the terminator: 256 tokens give 1024.
    EXPECT_EQ(bytes, 4 * c.decl_tokens);
    EXPECT_EQ(d3d8_vs_function(s, &bytes) != nullptr, c.with_function);
    // The variable still holds the declaration's length, so the declaration-only case also shows
    // that the call overwrites it with 0.
    EXPECT_EQ(bytes, c.with_function ? 4 * c.func_dwords : 0);
  }
}

TEST_F(D3D8Device, CreateScansStopAtAnUnreadablePage) {
  // Two readable words before the page ends, neither a terminator.
  std::uint32_t near_end = kEdgePage + 0x1000 - 8;
  // The words fill offsets 0xFF8 and 0xFFC of the page. A third read would be at 0x1000, outside
  // it, so the scan has to check readability as it goes and not only at the start.
  write_words(near_end, {0x20000000, 0x20000000});
  CaptureLog log;
  EXPECT_EQ(d3d8_vs_create(near_end, 0, 0), 0u);
  EXPECT_TRUE(ziz::d3d8::logged(log, "found no D3DVSD_END; refusing an unterminated stream."));
  // A valid declaration comes first, so the refusal that follows can only be due to the function
  // stream.
  shader_of(3, 2);
  write_words(near_end, {0xFFFE0101, 0x00000001});
  EXPECT_EQ(d3d8_vs_create(kDecl, near_end, 0), 0u);
  EXPECT_TRUE(ziz::d3d8::logged(log, "found no D3DSIO_END; refusing an unterminated program."));
}

TEST_F(D3D8Device, HandlesAreGenerationCheckedAndFvfValuesNeverLookedUp) {
  shader_of(3, 2);
  // A handle is 0xF0000000 plus the generation shifted left by 8, plus the slot, plus 1. Taking 1
  // from 0xF0000141 leaves 0x140 above the base: low byte 0x40 is slot 64 and the next bits are
  // generation 1. The added 1 keeps slot 0 of generation 0 apart from the plain value 0xF0000000,
  // which counts as an FVF.
  struct Case {
    const char* name;
    std::uint32_t value;
    const char* line;
  } cases[] = {
      {"0xF0000000 is an FVF", 0xF0000000, "received 0xf0000000, an FVF value rather than"},
      {"0xF0000001 is slot 0 generation 0", 0xF0000001, "names no live vertex shader (slot 0, generation 0)"},
      {"a slot past 63", 0xF0000141, "(slot 64, generation 1)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CaptureLog log;
    EXPECT_EQ(d3d8_vs_get(c.value, "test"), nullptr);
    EXPECT_TRUE(ziz::d3d8::logged(log, c.line)) << log.all();
  }
  std::vector<std::uint32_t> live;
  // Fills the store. The create after it must return 0 and leave the live shaders alone, as no
  // slot is reused before it is deleted or reset.
  for (int i = 0; i < kD3D8VsSlots; ++i) live.push_back(d3d8_vs_create(kDecl, kFunc, 0));
  for (std::uint32_t h : live) EXPECT_NE(h, 0u);
  CaptureLog log;
  EXPECT_EQ(d3d8_vs_create(kDecl, kFunc, 0), 0u);
  EXPECT_TRUE(ziz::d3d8::logged(log, "found all 64 shader slots live"));
  // A reset makes every earlier handle stale; the next create takes slot 0.
  d3d8_vs_reset();
  // The store is empty here, so the old handle must not resolve. It must not match the new shader
  // in slot 0 either, which is why the generation has to move on across a reset.
  EXPECT_EQ(d3d8_vs_get(live[0], "test"), nullptr);
  std::uint32_t again = d3d8_vs_create(kDecl, kFunc, 0);
  EXPECT_EQ((again - 1) & 0xFF, 0u);
  EXPECT_NE(again, live[0]);
}

TEST_F(D3D8Device, TheGenerationWrapsToOneNeverZero) {
  shader_of(3, 2);
  std::uint32_t h = d3d8_vs_create(kDecl, 0, 0);
  // Deleting and creating reuses the slot with the next generation. The generation has 16 bits, so
  // 0xFFFF is reached in fewer than 65536 passes; the limit of 70000 just keeps a generation that
  // does not advance from looping forever.
  for (int i = 0; i < 70000 && (((h - 1) >> 8) & 0xFFFF) != 0xFFFF; ++i) {
    ASSERT_EQ(d3d8_vs_delete(h), 1);
    h = d3d8_vs_create(kDecl, 0, 0);
  }
  // Tells the two loop exits apart: without it, running out of passes would look like reaching the
  // last generation.
  ASSERT_EQ(((h - 1) >> 8) & 0xFFFF, 0xFFFFu);
  ASSERT_EQ(d3d8_vs_delete(h), 1);
  std::uint32_t wrapped = d3d8_vs_create(kDecl, 0, 0);
  // After 0xFFFF comes 1. Generation 0 is skipped because the lookup treats it as naming no live
  // shader.
  EXPECT_EQ(((wrapped - 1) >> 8) & 0xFFFF, 1u);
  EXPECT_NE(d3d8_vs_get(wrapped, "test"), nullptr);
}

TEST_F(D3D8Device, TheSetVertexShaderCensusKeepsSixteenValuesAndCountsHandlesAboveTheBase) {
  shader_of(3, 2);
  // Slot 1's handle has bit 0 clear: only the rule above 0xF0000000 counts it.
  d3d8_vs_create(kDecl, 0, 0);
  std::uint32_t odd = d3d8_vs_create(kDecl, 0, 0);
  EXPECT_EQ(call(device_, kSetVertexShader, {odd}), D3D8_OK);
  // The handle already holds one of the 16 places, so the values 2 to 30 take the other 15 and the
  // last one, 32, finds the table full. That is the single further call the report mentions.
  for (std::uint32_t fvf = 1; fvf <= 16; ++fvf) EXPECT_EQ(call(device_, kSetVertexShader, {fvf * 2}), D3D8_OK);
  // A value already in the table is still counted when the table is full, which brings the handle
  // to x2.
  EXPECT_EQ(call(device_, kSetVertexShader, {odd}), D3D8_OK);
  char line[256];
  d3d8_vertex_shader_binding_line(line, sizeof line);
  EXPECT_NE(std::string(line).find("16 distinct SetVertexShader value(s), 1 of them SHADER handles:"),
            std::string::npos)
      << line;
  CaptureLog log;
  d3d8_vertex_shader_binding_report();
  EXPECT_TRUE(ziz::d3d8::logged(log, ", and 1 call(s) with further values this table could not hold"));
  EXPECT_TRUE(ziz::d3d8::logged(log, "x2         a SHADER HANDLE (above 0xF0000000)")) << log.all();
  // A refused handle keeps the mirror's value.
  EXPECT_EQ(call(device_, kSetVertexShader, {0xF0000001}), D3D8_ERR_INVALIDCALL);
  EXPECT_EQ(d3d8_device_state()->vertex_shader, odd);
}

TEST_F(D3D8Device, RefusedBindingsChangeNothing) {
  D3D8Object* buffer = d3d8_object_new(D3D8_IDirect3DIndexBuffer8, nullptr);
  std::uint32_t no_object = ziz::d3d8::kData + 0x2000;
  guest_write32(no_object, 0);
  // The buffer's count goes from 1 to 2 with the binding. The cases below must leave that count,
  // the bound buffer and the base index of 7 as they are.
  ASSERT_EQ(call(device_, kSetIndices, {d3d8_object_guest(buffer), 7}), D3D8_OK);
  struct Case {
    const char* name;
    int slot;
    std::vector<std::uint32_t> args;
  } cases[] = {
      {"stream 16", kSetStreamSource, {16, d3d8_object_guest(buffer), 16}},
      {"stage 8", kSetTexture, {8, d3d8_object_guest(buffer)}},
      {"indices that are no object", kSetIndices, {no_object, 9}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The argument count has to match the method's frame, so the list is spelled out separately
    // for two and for three arguments.
    std::uint32_t r = c.args.size() == 3 ? call(device_, c.slot, {c.args[0], c.args[1], c.args[2]})
                                         : call(device_, c.slot, {c.args[0], c.args[1]});
    EXPECT_EQ(r, D3D8_ERR_INVALIDCALL);
    EXPECT_EQ(d3d8_device_state()->index_buffer, d3d8_object_guest(buffer));
    EXPECT_EQ(d3d8_device_state()->base_vertex_index, 7u);
    EXPECT_EQ(d3d8_object_refs(buffer), 2);
  }
  // The same buffer with a new stride moves no reference.
  D3D8Object* vb = d3d8_object_new(D3D8_IDirect3DVertexBuffer8, nullptr);
  ASSERT_EQ(call(device_, kSetStreamSource, {0, d3d8_object_guest(vb), 12}), D3D8_OK);
  // The stride must change from 12 to 24 while the count stays at 2: one for the creator, one for
  // the binding.
  ASSERT_EQ(call(device_, kSetStreamSource, {0, d3d8_object_guest(vb), 24}), D3D8_OK);
  EXPECT_EQ(d3d8_device_state()->stream[0].stride, 24u);
  EXPECT_EQ(d3d8_object_refs(vb), 2);
  // Both bindings are undone here, so their references are given back before the next test resets
  // the state.
  call(device_, kSetStreamSource, {0, 0, 0});
  call(device_, kSetIndices, {0, 0});
}

TEST_F(D3D8Device, AStateBlockAppliedTwiceOrOverEqualBindingsMovesReferencesOnce) {
  D3D8Object* t = d3d8_object_new(D3D8_IDirect3DTexture8, nullptr);
  D3D8Object* u = d3d8_object_new(D3D8_IDirect3DTexture8, nullptr);
  std::uint32_t token_at = ziz::d3d8::kData + 0x2000;
  ASSERT_EQ(call(device_, kSetTexture, {0, d3d8_object_guest(t)}), D3D8_OK);
  ASSERT_EQ(call(device_, kCreateStateBlock, {1, token_at}), D3D8_OK);  // D3DSBT_ALL
  std::uint32_t token = guest_read32(token_at);
  // Over equal bindings: nothing moves.
  ASSERT_EQ(call(device_, kApplyStateBlock, {token}), D3D8_OK);
  // Still 2, one from creation and one from the binding. A block that added a reference without
  // dropping the old one would give 3.
  EXPECT_EQ(d3d8_object_refs(t), 2);
  ASSERT_EQ(call(device_, kSetTexture, {0, d3d8_object_guest(u)}), D3D8_OK);
  EXPECT_EQ(d3d8_object_refs(t), 1);
  // The first pass swaps u for t: t goes from 1 to 2 and u from 2 to 1. The second finds t already
  // bound, so the same counts must hold again.
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass);
    ASSERT_EQ(call(device_, kApplyStateBlock, {token}), D3D8_OK);
    EXPECT_EQ(d3d8_device_state()->texture[0], d3d8_object_guest(t));
    EXPECT_EQ(d3d8_object_refs(t), 2);
    EXPECT_EQ(d3d8_object_refs(u), 1);
  }
  call(device_, kSetTexture, {0, 0});
}

TEST_F(D3D8Device, ACurvedRampIsLoggedOncePerProcessAndIdentityNever) {
  std::uint32_t ramp = ziz::d3d8::kData + 0x3000;
  auto write_ramp = [&](int bent) {
    for (std::uint32_t c = 0; c < 3; ++c) {
      for (std::uint32_t i = 0; i < 256; ++i) {
        // Multiplying by 257 spreads 0 to 255 over the full 16 bits, since 255 * 257 = 65535, and
        // gives the identity ramp. A bent index raises that entry by one: for 200 it is 51401
        // instead of 51400. An argument of -1 bends nothing.
        std::uint16_t v = static_cast<std::uint16_t>(i * 257 + (bent >= 0 && i == static_cast<std::uint32_t>(bent)));
        // The three channels follow one another, 256 entries of two bytes each, so the second
        // starts at byte 512.
        guest_write_bytes(ramp + 2 * (c * 256 + i), &v, 2);
      }
    }
  };
  CaptureLog log;
  write_ramp(-1);
  EXPECT_EQ(call(device_, kSetGammaRamp, {0, ramp}), D3D8_OK);
  EXPECT_EQ(d3d8_device_gamma_curved(), 0);
  write_ramp(200);
  // The curved flag must be set after both calls, while the log line is counted once over the two.
  // This relies on no earlier test in the process having set a curved ramp.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(call(device_, kSetGammaRamp, {0, ramp}), D3D8_OK);
    EXPECT_EQ(d3d8_device_gamma_curved(), 1);
  }
  EXPECT_EQ(ziz::d3d8::occurrences(log, "SetGammaRamp was given a CURVED ramp"), 1);
}

TEST_F(D3D8Device, LiveResolutionRefusesWithoutChangingAnything) {
  D3D8PresentParameters params{};
  params.back_buffer_width = 64;
  params.back_buffer_height = 48;
  D3D8Surface bb{}, depth{}, texture_level{};
  // Pitch is 64 pixels times 4 bytes, or 256, and size is pitch times 48 rows.
  bb = {D3D8_SURFACE_BACK_BUFFER, 64, 48, 22, 1, 0, 4, nullptr, 0, 256, 256 * 48, 0, nullptr, 0};
  depth = {D3D8_SURFACE_DEPTH, 64, 48, 75, 2, 0, 4, nullptr, 0, 256, 256 * 48, 0, nullptr, 0};
  // Same size and layout as the back buffer with a different kind, so the kind alone is what gets
  // it refused.
  texture_level = bb;
  texture_level.kind = D3D8_SURFACE_TEXTURE_LEVEL;
  D3D8State* state = d3d8_device_state();
  // Each case is valid in all respects but one. The last has a good size and good surfaces and
  // gets as far as asking the GPU, which shows that a late refusal leaves the sizes untouched too.
  struct Case {
    const char* name;
    D3D8Surface* back;
    std::uint32_t w, h;
    const char* reason;
  } cases[] = {
      {"16385 wide", &bb, 16385, 100, "resolution is outside the supported range"},
      {"0 wide", &bb, 0, 100, "resolution is outside the supported range"},
      {"a back buffer of another kind", &texture_level, 128, 96, "active D3D8 surfaces are inconsistent"},
      // No GPU device in this process takes the size.
      {"the GPU refuses", &bb, 128, 96, "host GPU refused the logical backbuffer size"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Bound again for each case because the back surface differs.
    d3d8_live_resolution_bind(&params, c.back, &depth, state);
    char msg[96] = "";
    EXPECT_EQ(d3d8_live_resolution_apply(c.w, c.h, msg, sizeof msg), 0);
    EXPECT_STREQ(msg, c.reason);
    EXPECT_EQ(params.back_buffer_width, 64u);
    EXPECT_EQ(bb.width, 64u);
    EXPECT_EQ(depth.size, 256u * 48);
    EXPECT_EQ(state->viewport_set, 0u);
  }
  // The binding points at locals of this test and has to be dropped before they go out of scope.
  d3d8_live_resolution_unbind();
}

TEST_F(D3D8Device, LiveResolutionResizesSurfacesAndViewportOutsideAFrameOnly) {
  // Static so that the lambdas below can use them without capturing.
  static int in_frame = 0;
  static std::uint32_t asked_w = 0, asked_h = 0;
  auto& gpu = tarn::d3d8::detail::resize_gpu();
  auto saved = gpu;
  gpu.frame_in_progress = [] { return in_frame; };
  gpu.set_backbuffer_size = [](std::uint32_t w, std::uint32_t h) {
    // Records the request, so the test can tell a refusal before the GPU was asked from one after
    // it. During an open frame the recorded width must stay 0.
    asked_w = w;
    asked_h = h;
    return 1;
  };
  D3D8PresentParameters params{};
  params.back_buffer_width = 64;
  params.back_buffer_height = 48;
  D3D8Surface bb = {D3D8_SURFACE_BACK_BUFFER, 64, 48, 22, 1, 0, 4, nullptr, 0, 256, 256 * 48, 0, nullptr, 0};
  D3D8Surface depth = {D3D8_SURFACE_DEPTH, 64, 48, 80, 2, 0, 2, nullptr, 0, 128, 128 * 48, 0, nullptr, 0};
  D3D8State* state = d3d8_device_state();
  d3d8_live_resolution_bind(&params, &bb, &depth, state);
  char msg[96];
  in_frame = 1;
  EXPECT_EQ(d3d8_live_resolution_apply(800, 600, msg, sizeof msg), 0);
  EXPECT_STREQ(msg, "cannot resize during an open D3D8 frame");
  EXPECT_EQ(asked_w, 0u);
  EXPECT_EQ(bb.width, 64u);
  in_frame = 0;
  // The largest side accepted, since 16385 is refused above. The back buffer's pitch becomes 16384
  // * 4 = 65536 and its size 65536 * 16384 = 1073741824, which still fits in 32 bits. Depth has 2
  // bytes per pixel, so its pitch is 32768.
  EXPECT_EQ(d3d8_live_resolution_apply(16384, 16384, msg, sizeof msg), 1);
  EXPECT_STREQ(msg, "game backbuffer is now 16384x16384");
  EXPECT_EQ(asked_w, 16384u);
  EXPECT_EQ(asked_h, 16384u);
  EXPECT_EQ(params.back_buffer_width, 16384u);
  EXPECT_EQ(bb.pitch, 16384u * 4);
  EXPECT_EQ(bb.size, 16384u * 4 * 16384);
  EXPECT_EQ(depth.pitch, 16384u * 2);
  EXPECT_EQ(depth.height, 16384u);
  // The state was reset with no viewport set, so the resize itself must have set one that covers
  // the new buffer.
  EXPECT_EQ(state->viewport_set, 1u);
  EXPECT_EQ(state->viewport.width, 16384u);
  EXPECT_EQ(state->viewport.max_z, 1.0f);
  d3d8_live_resolution_unbind();
  gpu = saved;
}

// Hand.dll as a PE image exporting Alpha at rva 0x2000 and Beta at 0x3000.
void hand_exports() {
  using ziz::host::kHandBase;
  auto w16 = [](std::uint32_t at, std::uint16_t v) { guest_write_bytes(at, &v, 2); };
  auto text = [](std::uint32_t at, const char* s) { guest_write_bytes(at, s, static_cast<std::uint32_t>(std::strlen(s) + 1)); };
  // The optional header starts 24 bytes after the signature: 4 for the signature and 20 for the
  // file header. Offsets written into the image are relative to its base, so the directory at
  // kHandBase + 0x8000 is entered as 0x8000.
  const std::uint32_t pe = kHandBase + 0x80, opt = pe + 24, dir = kHandBase + 0x8000;
  w16(kHandBase, 0x5A4D);
  guest_write32(kHandBase + 0x3C, 0x80);
  guest_write32(pe, 0x00004550);
  w16(pe + 4, 0x14C);
  w16(pe + 20, 0xE0);
  w16(pe + 22, 0x2102);
  w16(opt, 0x10B);
  guest_write32(opt + 28, ziz::host::kHandPreferred);
  guest_write32(opt + 32, 0x1000);
  guest_write32(opt + 36, 0x200);
  guest_write32(opt + 56, ziz::host::kHandSize);
  guest_write32(opt + 60, 0x400);
  guest_write32(opt + 92, 16);
  guest_write32(opt + 96, 0x8000);
  guest_write32(opt + 100, 0x100);
  // The export directory: the module name at 0x8090, ordinal base 1, two functions and two names,
  // then the tables of function addresses, name addresses and name ordinals.
  write_words(dir, {0, 0, 0, 0x8090, 1, 2, 2, 0x8040, 0x8050, 0x8060});
  write_words(kHandBase + 0x8040, {0x2000, 0x3000});
  write_words(kHandBase + 0x8050, {0x8070, 0x8080});
  // Entries of this table are 16-bit indices into the function table, so Alpha maps to entry 0 and
  // Beta to entry 1.
  w16(kHandBase + 0x8060, 0);
  w16(kHandBase + 0x8062, 1);
  text(kHandBase + 0x8070, "Alpha");
  text(kHandBase + 0x8080, "Beta");
  text(kHandBase + 0x8090, "Hand.dll");
}

TEST_F(D3D8Device, TheConstantCensusScansTheStackOncePerSiteForModuleExports) {
  hand_exports();
  const char* name = nullptr;
  // Address 0x3010 lies inside Beta, which starts at 0x3000, and must resolve to that start.
  // Checking it first separates a bad image from a fault in the stack scan.
  ASSERT_EQ(x86_native_entry_containing(ziz::host::hand(0x10003010), &name), ziz::host::hand(0x10003000));
  ASSERT_STREQ(name, "Beta");
  std::uint32_t data = ziz::d3d8::kData + 0x4000;
  // Above the call: Beta twice (one caller), then Alpha nearest the frame.
  ziz::host::Asm code(ziz::d3d8::kCallCode);
  code.push_imm(ziz::host::hand(0x10003010)).push_imm(ziz::host::hand(0x10003020)).push_imm(ziz::host::hand(0x10002008));
  // Arguments go on in reverse order: count 2, the data address, first register 4, and this last.
  code.push_imm(2).push_imm(data).push_imm(4).push_imm(d3d8_object_guest(device_));
  code.call_mem(d3d8_iface_vtable(D3D8_IDirect3DDevice8) + 4 * 79);
  // The method pops its own four words. These bytes drop the three planted addresses, 12 bytes, so
  // that the return finds its own address on top of the stack.
  code.bytes({0x83, 0xC4, 0x0C}).ret().place();
  // Both passes run the same call instruction, so the census must show 2 calls but a single site.
  for (int i = 0; i < 2; ++i) {
    VexmCpu cpu = ziz::host::fresh_cpu();
    x86_guest_call(&cpu, ziz::d3d8::kCallCode);
    EXPECT_EQ(cpu.gpr[VEXM_EAX], D3D8_OK);
  }
  char line[192];
  d3d8_vsconst_caller_line(line, sizeof line);
  EXPECT_STREQ(line, "SetVertexShaderConstant: 2 call(s) from 1 distinct site(s)");
  CaptureLog log;
  d3d8_vsconst_caller_report();
  std::string all = ziz::d3d8::texts(log);
  // The end of the range is exclusive: first register 4 with a count of 2 prints as 4..6.
  EXPECT_NE(all.find("         2 call(s)  c[4..6]  +0x"), std::string::npos) << all;
  // The scan reports where the containing export starts, so the planted 0x2008 appears as 0x2000.
  // Beta was planted twice and is listed once.
  EXPECT_NE(all.find("      above [0] Hand.dll+0x2000  Alpha\n      above [1] Hand.dll+0x3000  Beta\n      ^ a STACK SCAN"),
            std::string::npos)
      << all;
}

// The light log opens once per process, so each case runs in a child.
TEST_F(D3D8Device, TheLightLogIsOffUnsetRefusedUnopenableAndTimestamped) {
  std::string dir = ::testing::TempDir();
  // The process id keeps test runs side by side from sharing a file.
  std::string path = dir + "/ziz-lightlog." + std::to_string(getpid()) + ".txt";
  // A leftover file would make the first case fail, as it takes the file's absence as proof that
  // nothing was written.
  std::remove(path.c_str());
  EXPECT_EXIT(
      {
        tarn::config::config_override_unset(tarn::config::TARN_LIGHTLOG);
        d3d8_lightlog("SETRENDERSTATE", "LIGHTING=%lu", 1ul);
        std::exit(std::ifstream(path) ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "");
  // An unopenable path is reported on stderr, and the process carries on through a second log call
  // to a normal exit.
  EXPECT_EXIT(
      {
        tarn::config::config_override_set(tarn::config::TARN_LIGHTLOG, "/nonexistent-dir/x.txt", 1);
        d3d8_lightlog("SETRENDERSTATE", "LIGHTING=%lu", 1ul);
        d3d8_lightlog("SETRENDERSTATE", "LIGHTING=%lu", 0ul);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "TARN_LIGHTLOG=/nonexistent-dir/x.txt could NOT be opened");
  // Two of these three states are logged, LIGHTING and AMBIENT. The third is there to show that
  // other states leave no line.
  EXPECT_EXIT(
      {
        tarn::config::config_override_set(tarn::config::TARN_LIGHTLOG, path.c_str(), 1);
        call(device_, 50, {137, 1});
        call(device_, 50, {139, 0x00404040});
        call(device_, 50, {7, 1});
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "TARN_LIGHTLOG is writing");
  // The child has exited by now, so the parent reads back the finished file.
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  std::string all = text.str();
  // Searching backwards from position 0 can match only at the very start, so this tests that the
  // file begins with the tag.
  EXPECT_EQ(all.rfind("SETRENDERSTATE t=", 0), 0u) << all;
  EXPECT_NE(all.find(" LIGHTING=1\nSETRENDERSTATE t="), std::string::npos) << all;
  EXPECT_NE(all.find(" AMBIENT=00404040\n"), std::string::npos) << all;
  // Two newlines for three calls: the write to state 7 added nothing.
  EXPECT_EQ(std::count(all.begin(), all.end(), '\n'), 2) << all;
  std::remove(path.c_str());
}

}  // namespace
