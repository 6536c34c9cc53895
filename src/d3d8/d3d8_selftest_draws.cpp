// The battery's rasterising sub-tests: vertex buffers filled through their
// guest vtables, draws built from a device state by the real translation,
// drawn into a 64x64 off-screen target and read back.
#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "d3d8_internal.hpp"
#include "tarn/d3d8/d3d8_device.h"
#include "tarn/d3d8/d3d8_draw.h"
#include "tarn/d3d8/d3d8_vs.h"
#include "d3d8_vs_tokens.hpp"
#include "tarn/d3d8/d3d8_resource.h"
#include "tarn/gpu/gpu.h"
#include "tarn/log.h"
#include "tarn/native/boundary_diag.h"
#include "tarn/native/guest_heap.h"
#include "tarn/native/guest_memory.h"

namespace tarn::d3d8::detail {

namespace {

// Checks rasterising by drawing small known scenes and looking at the pixels. A DrawRig holds the
// GPU device, a Direct3D state and the guest buffers; a check fills a buffer through the guest
// vtable, sets the state, lets d3d8_build_draw turn state and request into a GpuDraw, and passes
// that to draw_into, which clears a target, draws and reads it back. The state persists through a
// check, so it must be set before the build that depends on it. The entry points at the end wrap
// each check in a fresh rig through rig_selftest, except the multi-stage counter test, which
// builds a draw without a device.
constexpr std::uint32_t kSide = 64;
constexpr std::uint32_t kRed = 0xFFFF0000, kBlue = 0xFF0000FF;
// Vtable slots, counted from zero with the inherited methods first. A vertex buffer has 3 from
// IUnknown and 8 from the resource interface, so Lock is slot 11; a texture has 3 more
// base-texture methods and 2 of its own before LockRect at 16.
constexpr int kLock = 11, kUnlock = 12, kLockRect = 16, kUnlockRect = 17;
// Direct3D 8 render-state numbers, passed as they are to d3d8_state_set_render.
enum : std::uint32_t {
  kRsZEnable = 7,
  kRsZWriteEnable = 14,
  kRsCullMode = 22,
  kRsZFunc = 23,
  kRsLighting = 137,
  kRsAmbient = 139,
};

struct Rgba {
  float r, g, b, a;
};
// Each check clears to a colour its geometry does not use, so a pixel nobody drew can be told from
// a wrong one. The depth check draws in blue and therefore clears to green.
constexpr Rgba kGreenClear = {0, 1, 0, 1}, kBlueClear = {0, 0, 1, 1};

// A device state, the buffers a sub-test made and a GPU device of its own.
class DrawRig {
 public:
  DrawRig() : gpu_(gpu_device_create() != 0), scratch_(tarn::native::guest_malloc(16)), state_(new D3D8State) {
    d3d8_surface_install();
    d3d8_resource_install();
    d3d8_state_reset(state_.get());
  }
  // The held objects are released first, while the GPU device still exists, and the device goes
  // last. It is destroyed only if this rig managed to create it.
  ~DrawRig() {
    for (D3D8Object* o : held_) d3d8_object_release(o);
    if (scratch_) tarn::native::guest_free(scratch_);
    if (gpu_) gpu_device_destroy();
  }
  DrawRig(const DrawRig&) = delete;
  DrawRig& operator=(const DrawRig&) = delete;

  // Also false when the 16-byte guest scratch block could not be allocated, because fill and
  // texture need it to receive what Lock and LockRect return.
  bool gpu() const { return gpu_ && scratch_; }
  D3D8State* state() { return state_.get(); }
  void render(std::uint32_t which, std::uint32_t value) { d3d8_state_set_render(state(), which, value); }

  // A vertex buffer of bytes, or null.
  D3D8Object* buffer(std::uint32_t bytes, std::uint32_t fvf) {
    D3D8Object* vb = d3d8_vertexbuffer_new(bytes, 0, fvf, 1);
    if (!vb) return nullptr;
    d3d8_resource_attach_destructor(vb);
    held_.push_back(vb);
    return vb;
  }
  // Writes the bytes through Lock and Unlock; false when Lock gave no pointer.
  bool fill(D3D8Object* vb, const void* bytes, std::uint32_t size) {
    // Offset 0 and size 0 ask for the whole buffer, and the third argument is the guest address
    // where Lock stores its pointer. The caller must keep size within the bytes the buffer was
    // made with, since nothing here compares them.
    const std::uint32_t lock[] = {0, 0, scratch_, 0};
    // Clearing the slot first means that a Lock which reports success without storing a pointer is
    // still caught, instead of an old pointer being used again.
    guest_write32(scratch_, 0);
    if (d3d8_selftest_call(vb, kLock, lock, 4) != D3D8_OK || !guest_read32(scratch_)) return false;
    guest_write_bytes(guest_read32(scratch_), bytes, size);
    d3d8_selftest_call(vb, kUnlock, nullptr, 0);
    return true;
  }
  // A 4x4 A8R8G8B8 texture of the given texels, filled through LockRect.
  D3D8Object* texture(const std::uint32_t (&texels)[16]) {
    D3D8Object* t = d3d8_texture_new(4, 4, 1, 0, 21, 1);
    if (!t) return nullptr;
    d3d8_resource_attach_destructor(t);
    held_.push_back(t);
    const std::uint32_t lock[] = {0, scratch_, 0, 0};
    if (d3d8_selftest_call(t, kLockRect, lock, 4) != D3D8_OK) return nullptr;
    // LockRect fills a two-dword structure, the pitch first and then the address of the bits. The
    // texels go in row by row, 16 bytes each, because the pitch may be larger than a row.
    std::uint32_t pitch = guest_read32(scratch_), bits = guest_read32(scratch_ + 4);
    for (std::uint32_t y = 0; y < 4; ++y) guest_write_bytes(bits + y * pitch, texels + 4 * y, 16);
    const std::uint32_t unlock[] = {0};
    d3d8_selftest_call(t, kUnlockRect, unlock, 1);
    return t;
  }
  D3D8DrawRequest request(D3D8Object* vb, std::uint32_t stride, std::uint32_t type, std::uint32_t count) const {
    // Fields not set here stay zero, so the draw starts at vertex 0 and has no texture until the
    // caller sets start_vertex or texture0 on the returned request.
    D3D8DrawRequest r = {};
    r.vertex_buffer = d3d8_resource_buffer(vb);
    r.vertex_guest = d3d8_resource_guest_bytes(vb);
    r.vertex_bytes = d3d8_resource_bytes(vb);
    r.vertex_stride = stride;
    r.primitive_type = type;
    r.primitive_count = count;
    return r;
  }

 private:
  bool gpu_;
  std::uint32_t scratch_;
  std::unique_ptr<D3D8State> state_;
  std::vector<D3D8Object*> held_;
};

// Tells a missing target, a refused draw and a failed read-back apart, so that a check can report
// which step stopped it instead of judging pixels it never got.
enum class Drawn { ok, no_target, refused, unread };

// The draws into one cleared target, read back as 0xAARRGGBB.
Drawn draw_into(Rgba clear, std::initializer_list<const GpuDraw*> draws, std::vector<std::uint32_t>* pixels,
                int* refused_at = nullptr) {
  // The target is cleared once, before the first draw, so all draws of one call share its
  // contents. After a successful begin each way out calls gpu_offscreen_end.
  if (!gpu_offscreen_begin(kSide, kSide, clear.r, clear.g, clear.b, clear.a)) return Drawn::no_target;
  int i = 0;
  for (const GpuDraw* d : draws) {
    ++i;
    if (!gpu_draw(d)) {
      // The position counts from 1, which lets the depth check print it directly as the pass
      // number. The pixel vector is left untouched on this path.
      if (refused_at) *refused_at = i;
      gpu_offscreen_end();
      return Drawn::refused;
    }
  }
  pixels->assign(kSide * kSide, 0);
  bool read = gpu_offscreen_read(pixels->data(), kSide * kSide * 4) != 0;
  gpu_offscreen_end();
  return read ? Drawn::ok : Drawn::unread;
}

// Rows are stored top to bottom without padding, so the centre (32, 32) is element 32 * 64 + 32 =
// 2080. Both coordinates must be below 64.
std::uint32_t pixel(const std::vector<std::uint32_t>& px, std::uint32_t x, std::uint32_t y) { return px[y * kSide + x]; }

unsigned summary(const char* test, unsigned failures, const char* passed) {
  tarn_log_info("d3d8 %s selftest: %s\n", test, failures ? "FAILED" : passed);
  return failures;
}

// One line and one failure.
unsigned fail(const char* line) {
  tarn_log_info("%s", line);
  return 1;
}

// Matches FVF 0x44, a screen position with rhw followed by a diffuse colour: 16 bytes of floats,
// then the colour at offset 16, 20 bytes in all. A change in the layout needs a change of the FVF
// and of the offsets draw_checks expects.
struct Pretransformed {
  float x, y, z, rhw;
  std::uint32_t diffuse;
};
// Matches FVF 0x42, an untransformed position and a diffuse colour, 16 bytes in all.
struct ModelSpace {
  float x, y, z;
  std::uint32_t diffuse;
};

unsigned draw_checks(DrawRig& rig) {
  const Pretransformed tri[3] = {{32, 2, 0, 1, kRed}, {62, 62, 0, 1, kRed}, {2, 62, 0, 1, kRed}};
  D3D8Object* vb = rig.buffer(sizeof tri, 0x44);
  if (!vb) return fail("d3d8 draw selftest: FAILED -- no vertex buffer.\n");
  if (!rig.fill(vb, tri, sizeof tri)) return fail("d3d8 draw selftest: FAILED -- Lock returned no pointer.\n");
  // In Direct3D 8 the vertex-shader setting also carries a plain FVF code, which selects the
  // fixed-function path with that vertex layout.
  rig.state()->vertex_shader = 0x44;
  D3D8DrawRequest r = rig.request(vb, sizeof(Pretransformed), kD3D8TriangleList, 1);
  GpuDraw d;
  if (!d3d8_build_draw(rig.state(), &r, &d)) {
    return fail("d3d8 draw selftest: FAILED -- the draw could not be built from the device state.\n");
  }
  // The decoded layout is checked before drawing, so that a wrong offset is reported as such and
  // not as a puzzling picture.
  if (d.position_offset != 0 || d.diffuse_offset != 16 || d.pretransformed != 1) {
    tarn_log_info("d3d8 draw selftest: FAILED -- FVF 0x0044 decoded to pos=%d colour=%d pretransformed=%d; expected "
                  "0, 16, 1.\n",
                  d.position_offset, d.diffuse_offset, static_cast<int>(d.pretransformed));
    return 1;
  }
  std::vector<std::uint32_t> px;
  switch (draw_into(kGreenClear, {&d}, &px)) {
    case Drawn::no_target: return fail("d3d8 draw selftest: FAILED -- no off-screen target.\n");
    case Drawn::refused: return fail("d3d8 draw selftest: FAILED -- the draw was refused.\n");
    case Drawn::unread:
      return fail("d3d8 draw selftest: FAILED -- nothing could be read back, so nothing about the pixels is known.\n");
    case Drawn::ok: break;
  }
  unsigned failures = d3d8_screen_space_pixels_check(px.data(), kSide, kSide);

  // The control: a model-space triangle wound counter-clockwise on screen
  // survives D3DCULL_CW.
  const ModelSpace model[3] = {{0, 0.8f, 0.5f, kRed}, {-0.8f, -0.8f, 0.5f, kRed}, {0.8f, -0.8f, 0.5f, kRed}};
  D3D8Object* mvb = rig.buffer(sizeof model, 0x42);
  if (!mvb || !rig.fill(mvb, model, sizeof model)) {
    return failures + fail("d3d8 draw selftest: FAILED -- model-space cull control could not be populated.\n");
  }
  // The state still describes the pretransformed triangle, so the new layout and cull mode must be
  // set before the second build. Mode 2 removes clockwise triangles; if the winding were taken the
  // wrong way round, this one would vanish and leave the green clear at the centre.
  rig.state()->vertex_shader = 0x42;
  rig.render(kRsCullMode, 2);
  D3D8DrawRequest mr = rig.request(mvb, sizeof(ModelSpace), kD3D8TriangleList, 1);
  GpuDraw md;
  if (!d3d8_build_draw(rig.state(), &mr, &md) || draw_into(kGreenClear, {&md}, &px) != Drawn::ok) {
    return failures + fail("d3d8 draw selftest: FAILED -- model-space D3DCULL_CW control did not execute.\n");
  }
  if (std::uint32_t c = pixel(px, kSide / 2, kSide / 2); c != kRed) {
    tarn_log_info("d3d8 draw selftest: FAILED -- model-space D3DCULL_CW removed the front face (centre 0x%08x).\n", c);
    ++failures;
  }
  return failures;
}

// A pretransformed quad over the whole target at depth z, as a strip.
void quad(Pretransformed (&q)[4], float z, std::uint32_t colour) {
  const float s = static_cast<float>(kSide);
  // The corners run top left, top right, bottom left, bottom right, so the strip's triangles 0-1-2
  // and 1-2-3 share a diagonal and together cover the target.
  const float corners[4][2] = {{0, 0}, {s, 0}, {0, s}, {s, s}};
  for (int i = 0; i < 4; ++i) q[i] = {corners[i][0], corners[i][1], z, 1, colour};
}

unsigned depth_checks(DrawRig& rig) {
  Pretransformed quads[2][4];
  quad(quads[0], 0.25f, kRed);
  quad(quads[1], 0.75f, kBlue);
  D3D8Object* vb = rig.buffer(sizeof quads, 0x44);
  if (!vb) return fail("d3d8 depth selftest: FAILED -- no vertex buffer.\n");
  if (!rig.fill(vb, quads, sizeof quads)) return fail("d3d8 depth selftest: FAILED -- Lock returned no pointer.\n");
  rig.state()->vertex_shader = 0x44;
  rig.render(kRsZEnable, 1);
  rig.render(kRsZWriteEnable, 1);
  // Comparison 4 is less-or-equal. The near red quad at 0.25 is drawn first, then the blue one at
  // 0.75; 0.75 <= 0.25 is false, so blue must be rejected. In the opposite order red would win
  // even without a depth test.
  rig.render(kRsZFunc, 4);
  rig.render(kRsCullMode, 1);
  GpuDraw d[2];
  for (int pass = 0; pass < 2; ++pass) {
    D3D8DrawRequest r = rig.request(vb, sizeof(Pretransformed), kD3D8TriangleStrip, 2);
    // Both quads share one buffer: pass 0 reads vertices 0 to 3 and pass 1 reads vertices 4 to 7.
    r.start_vertex = 4u * static_cast<std::uint32_t>(pass);
    if (!d3d8_build_draw(rig.state(), &r, &d[pass])) {
      tarn_log_info("d3d8 depth selftest: FAILED -- pass %d was refused, so the comparison never happened.\n", pass + 1);
      return 1;
    }
    if (!d[pass].depth_test || !d[pass].depth_write) {
      tarn_log_info("d3d8 depth selftest: FAILED -- the state said ZENABLE and ZWRITEENABLE and the draw came out with "
                    "test=%d write=%d.\n",
                    static_cast<int>(d[pass].depth_test), static_cast<int>(d[pass].depth_write));
      return 1;
    }
  }
  std::vector<std::uint32_t> px;
  int refused = 0;
  // Both draws go into one call because the second must meet the depth left by the first; two
  // calls would each start from a newly cleared target.
  switch (draw_into(kGreenClear, {&d[0], &d[1]}, &px, &refused)) {
    case Drawn::no_target: return fail("d3d8 depth selftest: FAILED -- no off-screen target.\n");
    case Drawn::refused:
      tarn_log_info("d3d8 depth selftest: FAILED -- pass %d was refused, so the comparison never happened.\n", refused);
      return 1;
    case Drawn::unread: return fail("d3d8 depth selftest: FAILED -- nothing could be read back.\n");
    case Drawn::ok: break;
  }
  std::uint32_t c = pixel(px, kSide / 2, kSide / 2);
  if (c == kBlue) {
    return fail("d3d8 depth selftest: FAILED -- the centre is BLUE, so the far quad drawn second covered the near one. "
                "There is no working depth test, and every scene will paint back to front by submission order.\n");
  }
  if (c != kRed) {
    tarn_log_info("d3d8 depth selftest: FAILED -- the centre is 0x%08x, neither the near red quad (0xffff0000) nor the "
                  "far blue one.\n",
                  c);
    return 1;
  }
  return 0;
}

unsigned fan_checks(DrawRig& rig) {
  const float s = static_cast<float>(kSide), h = s / 2;
  // The centre, the four corners clockwise, and the first corner again to close the ring. As a fan
  // of 4 triangles this reads 4 + 2 = 6 vertices: 0-1-2, 0-2-3, 0-3-4 and 0-4-5. As a list the
  // same six give only 0-1-2 and 3-4-5, the top wedge and the lower-left half, which leaves the
  // right-hand wedge open.
  const Pretransformed fan[6] = {{h, h, 0.5f, 1, kRed}, {0, 0, 0.5f, 1, kRed}, {s, 0, 0.5f, 1, kRed},
                                 {s, s, 0.5f, 1, kRed}, {0, s, 0.5f, 1, kRed}, {0, 0, 0.5f, 1, kRed}};
  D3D8Object* vb = rig.buffer(sizeof fan, 0x44);
  if (!vb) return fail("d3d8 fan selftest: FAILED -- no vertex buffer.\n");
  if (!rig.fill(vb, fan, sizeof fan)) return fail("d3d8 fan selftest: FAILED -- Lock returned no pointer.\n");
  rig.state()->vertex_shader = 0x44;
  // Sample points four pixels in from each edge: 4 on one side and 63 - 4 = 59 on the other.
  constexpr std::uint32_t kCorners[4][2] = {{4, 4}, {59, 4}, {4, 59}, {59, 59}};
  auto red_corners = [&](const std::vector<std::uint32_t>& px) {
    int red = 0;
    for (const auto& c : kCorners) red += pixel(px, c[0], c[1]) == kRed;
    return red;
  };
  struct Pass {
    const char* name;
    std::uint32_t type, count;
  };
  const Pass passes[2] = {{"fan", kD3D8TriangleFan, 4}, {"control", kD3D8TriangleList, 2}};
  std::vector<std::uint32_t> px[2];
  for (int i = 0; i < 2; ++i) {
    D3D8DrawRequest r = rig.request(vb, sizeof(Pretransformed), passes[i].type, passes[i].count);
    GpuDraw d;
    if (!d3d8_build_draw(rig.state(), &r, &d)) {
      tarn_log_info("d3d8 fan selftest: FAILED -- the %s draw was refused, so nothing was compared.\n", passes[i].name);
      return 1;
    }
    // Only the fan is tested for this: it has to be expanded into separate triangles while the
    // draw is built, whereas the control is a list already.
    if (i == 0 && d.primitive != GPU_TRIANGLE_LIST) {
      tarn_log_info("d3d8 fan selftest: FAILED -- the fan did not come out as a triangle list (prim %d).\n",
                    static_cast<int>(d.primitive));
      return 1;
    }
    switch (draw_into(kBlueClear, {&d}, &px[i])) {
      case Drawn::no_target: return fail("d3d8 fan selftest: FAILED -- no off-screen target.\n");
      case Drawn::refused:
        tarn_log_info("d3d8 fan selftest: FAILED -- the %s draw was refused, so nothing was compared.\n",
                      passes[i].name);
        return 1;
      case Drawn::unread: return fail("d3d8 fan selftest: FAILED -- nothing could be read back.\n");
      case Drawn::ok: break;
    }
  }
  if (int red = red_corners(px[0]); red != 4) {
    tarn_log_info("d3d8 fan selftest: FAILED -- %d of 4 corners are red. A fan of four triangles covers the whole "
                  "target; a partial expansion covers a wedge of it, which reads as a modelling bug rather than a "
                  "missing primitive.\n",
                  red);
    for (const auto& c : kCorners) {
      tarn_log_info("    corner (%d,%d) = 0x%08x\n", static_cast<int>(c[0]), static_cast<int>(c[1]),
                    pixel(px[0], c[0], c[1]));
    }
    return 1;
  }
  // The control has to miss at least one corner. If it did not, four red corners would also come
  // from vertices drawn without any fan expansion.
  if (red_corners(px[1]) == 4) {
    return fail("d3d8 fan selftest: FAILED -- the CONTROL (the same six vertices as a triangle list) also covers all "
                "four corners, so covering them proves nothing about the fan expansion.\n");
  }
  return 0;
}

// Matches FVF 0x12, a position and a normal: 24 bytes with the normal at offset 12. There is no
// vertex colour, so the colour has to come from the material.
struct LitVertex {
  float x, y, z;
  float nx, ny, nz;
};

unsigned lighting_checks(DrawRig& rig) {
  LitVertex quads[2][4];
  const float corners[4][2] = {{-1, 1}, {1, 1}, {-1, -1}, {1, -1}};
  for (int q = 0; q < 2; ++q) {
    // Both quads have the same corners and differ only in the sign of the normal's z: -1 for the
    // first, 1 for the second. A difference between the two images can therefore come only from
    // the normal.
    for (int i = 0; i < 4; ++i) quads[q][i] = {corners[i][0], corners[i][1], 0.5f, 0, 0, q ? 1.0f : -1.0f};
  }
  D3D8Object* vb = rig.buffer(sizeof quads, 0x12);
  if (!vb) return fail("d3d8 lighting selftest: FAILED -- no vertex buffer.\n");
  if (!rig.fill(vb, quads, sizeof quads)) return fail("d3d8 lighting selftest: FAILED -- Lock returned nothing.\n");
  D3D8State* s = rig.state();
  s->vertex_shader = 0x12;
  rig.render(kRsCullMode, 1);
  rig.render(kRsLighting, 1);
  // With no ambient light, and the material zeroed except for its diffuse colour, nothing but the
  // diffuse term can brighten the quad, so the one turned away must be black.
  rig.render(kRsAmbient, 0);
  s->material = {};
  s->material.diffuse = {1, 0, 0, 1};
  s->material_set = 1;
  d3d8_light_selftest_configure(s);
  // Full light on the opaque red material gives 0xFFFF0000. With the normal reversed the diffuse
  // term is clamped to zero, leaving black with the alpha still at 255.
  const std::uint32_t want[2] = {kRed, 0xFF000000};
  for (int pass = 0; pass < 2; ++pass) {
    D3D8DrawRequest r = rig.request(vb, sizeof(LitVertex), kD3D8TriangleStrip, 2);
    r.start_vertex = 4u * static_cast<std::uint32_t>(pass);
    GpuDraw d;
    if (!d3d8_build_draw(s, &r, &d)) return fail("d3d8 lighting selftest: FAILED -- the draw could not be built.\n");
    if (d.normal_offset != 12) {
      tarn_log_info("d3d8 lighting selftest: FAILED -- XYZ|NORMAL decoded the normal at %d, not 12.\n", d.normal_offset);
      return 1;
    }
    if (!d.lighting || d.light_count != 1) {
      tarn_log_info("d3d8 lighting selftest: FAILED -- the state said LIGHTING with one light enabled and the draw came "
                    "out lighting=%d nlights=%d.\n",
                    static_cast<int>(d.lighting), d.light_count);
      return 1;
    }
    std::vector<std::uint32_t> px;
    if (draw_into(kBlueClear, {&d}, &px) != Drawn::ok) {
      tarn_log_info("d3d8 lighting selftest: FAILED -- pass %d did not rasterise.\n", pass + 1);
      return 1;
    }
    std::uint32_t c = pixel(px, kSide / 2, kSide / 2);
    if (c == want[pass]) continue;
    if (pass == 0) {
      tarn_log_info("d3d8 lighting selftest: FAILED -- a quad facing a white directional light with a red diffuse "
                    "material came back 0x%08x, not 0xffff0000.\n",
                    c);
    } else {
      tarn_log_info("d3d8 lighting selftest: FAILED -- the SAME quad with its normal reversed came back 0x%08x, not "
                    "black. %s\n",
                    c, c == kBlue ? "That is the clear colour: nothing was drawn at all." : "N.L is not being applied.");
    }
    return 1;
  }
  return 0;
}

// The declaration in comparison_shader reads these fields in this order: 12 bytes of position, 4
// of colour, 8 of texture coordinates and 4 index bytes, 28 together. The fields and the
// declaration must change together.
struct VsVertex {
  float x, y, z;
  std::uint32_t colour;
  float u, v;
  std::uint8_t index[4];
};
static_assert(sizeof(VsVertex) == 28);

// The program of the comparison, over v0 FLOAT3, v1 D3DCOLOR, v2 FLOAT2 and
// v3 UBYTE4, whose x picks c0..c3 or c4..c7 as the position's rows.
std::uint32_t comparison_shader() {
  using namespace vs_tokens;
  const std::vector<std::uint32_t> decl = {stream(0), reg(0, 2), reg(1, 4), reg(2, 1), reg(3, 5), kEnd};
  // Constant n plus the address register. The first instruction loads that register from v3.x, so
  // it has to stay ahead of the four dot products that use these rows.
  auto row = [](std::uint32_t n) { return src(kConst, n, kIdentity, false, true); };
  // The instructions are chosen to exercise address-relative constants, write masks and swizzles
  // together. The last two swap u and v, add c12.xy and subtract c12.zw. With c12 = (0.1, 0.2,
  // 0.1, 0.2) the offsets cancel, so u = 1, v = 0 comes out as (0, 1).
  const std::vector<std::uint32_t> func = function({
      {1, dst(kAddr, 0, 1), src(kInput, 3, replicate(0))},
      {9, dst(kRastOut, 0, 1), row(0), src(kInput, 0)},
      {9, dst(kRastOut, 0, 2), row(1), src(kInput, 0)},
      {9, dst(kRastOut, 0, 4), row(2), src(kInput, 0)},
      {9, dst(kRastOut, 0, 8), row(3), src(kInput, 0)},
      {8, dst(kAttrOut, 0, 8), src(kInput, 1), src(kConst, 11)},
      {5, dst(kTemp, 0), src(kInput, 1), src(kConst, 8)},
      {4, dst(kAttrOut, 0, 7), src(kTemp, 0), src(kConst, 9, replicate(0)), src(kConst, 10, kIdentity, true)},
      {2, dst(kTemp, 1, 3), src(kInput, 2, 1 | 0 << 2 | 2 << 4 | 3 << 6), src(kConst, 12)},
      {3, dst(kTexOut, 0, 3), src(kTemp, 1), src(kConst, 12, 2 | 3 << 2 | 2 << 4 | 3 << 6)},
  });
  return selftest_shader(decl, func);
}

unsigned vs_gpu_checks(DrawRig& rig) {
  // The first three vertices have index 0 and use the identity rows c0 to c3, covering the
  // lower-left half. The others have index 4 and use c4 to c7, which halve x and y and add 0.4:
  // (1, 0) lands at (0.9, 0.4), so the small triangle lies in the upper right, clear of the large
  // one.
  const VsVertex tri[6] = {
      {-1, -1, 0.5f, 0xFFFF2040, 0, 0, {0, 0, 0, 0}},   {1, -1, 0.5f, 0xFF30FF10, 1, 0, {0, 0, 0, 0}},
      {-1, 1, 0.5f, 0xFF1040FF, 0, 1, {0, 0, 0, 0}},    {0, 0, 0.5f, 0xFFFFFFFF, 0, 0, {4, 0, 0, 0}},
      {1, 0, 0.5f, 0xFF808000, 1, 0.5f, {4, 0, 0, 0}}, {0, 1, 0.5f, 0xFF00C0C0, 0.5f, 1, {4, 0, 0, 0}}};
  std::uint32_t texels[16];
  // Gives 16 different opaque texels. At i = 15 the channels are 240, 60 and 145, so none
  // overflows its byte into the next one.
  for (std::uint32_t i = 0; i < 16; ++i) texels[i] = 0xFF000000u | (i * 16) << 16 | (255 - i * 13) << 8 | (i * 7 + 40);
  // The FVF is 0 because the vertex layout comes from the shader's declaration.
  D3D8Object* vb = rig.buffer(sizeof tri, 0);
  D3D8Object* tex = rig.texture(texels);
  std::uint32_t shader = comparison_shader();
  if (!vb || !rig.fill(vb, tri, sizeof tri) || !shader || !tex) {
    tarn_log_info("d3d8 VS GPU selftest: FAILED -- setup: vertex bytes 0x%08x, shader 0x%08x, texture %u.\n",
                  vb ? d3d8_resource_guest_bytes(vb) : 0u, shader, tex ? d3d8_resource_texture(tex) : 0u);
    // The shader handle is not held by the rig, so this early return has to delete it, as the
    // common path does further down.
    if (shader) d3d8_vs_delete(shader);
    return 1;
  }
  D3D8State* s = rig.state();
  s->vertex_shader = shader;
  const float constants[13][4] = {{1, 0, 0, 0},       {0, 1, 0, 0},        {0, 0, 1, 0},     {0, 0, 0, 1},
                                  {0.5f, 0, 0, 0.4f}, {0, 0.5f, 0, 0.4f},  {0, 0, 1, 0},     {0, 0, 0, 1},
                                  {0.9f, 0.8f, 0.7f, 1}, {1, 0, 0, 0},     {0.05f, 0.1f, 0.0f, 0},
                                  {0.2f, 0.3f, 0.5f, 0}, {0.1f, 0.2f, 0.1f, 0.2f}};
  // Fills c0 to c12, four floats each, in the order the program indexes them. This must come
  // before the draws are built.
  std::memcpy(s->vs_constant, constants, sizeof constants);
  rig.render(kRsCullMode, 1);
  D3D8DrawRequest r = rig.request(vb, sizeof(VsVertex), kD3D8TriangleList, 2);
  r.texture0 = d3d8_resource_texture(tex);
  GpuDraw gpu_built, cpu_built;
  unsigned failures = 0;
  std::vector<std::uint32_t> px[2];
  if (!d3d8_build_draw(s, &r, &gpu_built)) {
    failures = fail("d3d8 VS GPU selftest: FAILED -- the draw was not built.\n");
  } else if (!gpu_built.vs_program || gpu_built.owns_vertex_buffer) {
    failures = fail("d3d8 VS GPU selftest: FAILED -- the program did not take the GPU path; the comparison would be the "
                    "executor with itself.\n");
    d3d8_release_draw(&gpu_built);
  } else if (cpu_built = gpu_built, !d3d8_vs_draw_source_on(s, &r, kD3D8VsCpu, &cpu_built)) {
    failures = fail("d3d8 VS GPU selftest: FAILED -- the CPU executor's draw could not be made.\n");
  } else {
    // An all-zero clear lets the count below treat any non-zero pixel as covered.
    const Rgba clear = {0, 0, 0, 0};
    if (draw_into(clear, {&gpu_built}, &px[0]) != Drawn::ok || draw_into(clear, {&cpu_built}, &px[1]) != Drawn::ok) {
      failures = fail("d3d8 VS GPU selftest: FAILED -- a draw was refused or could not be read back.\n");
    }
    d3d8_release_draw(&cpu_built);
  }
  d3d8_vs_delete(shader);
  if (failures) return failures;
  std::vector<std::uint32_t> seen;
  std::uint32_t covered = 0, differ = 0, first = 0;
  for (std::uint32_t i = 0; i < kSide * kSide; ++i) {
    std::uint32_t g = px[0][i];
    if (g) {
      ++covered;
      // The list stops at 64 colours, which keeps the linear search short and is still well above
      // the 32 the check asks for.
      if (seen.size() < 64 && std::find(seen.begin(), seen.end(), g) == seen.end()) seen.push_back(g);
    }
    // The post-increment is zero only at the first mismatch, so first keeps that index while
    // differ goes on counting. The comparison is exact, with no tolerance for rounding.
    if (g != px[1][i] && !differ++) first = i;
  }
  // Two blank or single-coloured images would agree as well, so the picture must cover at least a
  // quarter of the 4096 pixels and show at least 32 colours before agreement counts.
  if (covered < 1024 || seen.size() < 32) {
    tarn_log_info("d3d8 VS GPU selftest: FAILED -- the image covers %u of %u pixels with %u distinct value(s); "
                  "agreement on it would prove little.\n",
                  covered, kSide * kSide, static_cast<unsigned>(seen.size()));
    return 1;
  }
  if (differ) {
    tarn_log_info("d3d8 VS GPU selftest: FAILED -- %u of %u pixels differ; the first, (%u,%u), is 0x%08x on the GPU and "
                  "0x%08x from the CPU executor.\n",
                  differ, kSide * kSide, first % kSide, first / kSide, px[0][first], px[1][first]);
    return 1;
  }
  return 0;
}

}  // namespace

// One rasterising sub-test on its own device: its heading, its checks (or
// one failure without a GPU), its summary.
unsigned rig_selftest(const char* heading, const char* test, unsigned (*checks)(DrawRig&), const char* no_gpu,
                      const char* passed) {
  tarn_log_info("\n=== d3d8 %s ===\n", heading);
  DrawRig rig;
  // The checks run before the rig is destroyed at the return, so their buffers stay valid
  // throughout and are released here, also after an early failure.
  return summary(test, rig.gpu() ? checks(rig) : fail(no_gpu), passed);
}

unsigned vs_comparison_selftest() {
  return rig_selftest("VS GPU selftest: the GPU's program against the CPU executor", "VS GPU", vs_gpu_checks,
                      "d3d8 VS GPU selftest: FAILED -- no GPU device.\n",
                      "PASSED -- the GPU's program and the CPU executor drew the same pixels");
}

unsigned lighting_selftest() {
  return rig_selftest("lighting selftest: N.L, both ways", "lighting", lighting_checks,
                      "d3d8 lighting selftest: FAILED -- no GPU device, so NOTHING about lighting was checked.\n",
                      "PASSED -- lit toward the light, black away from it, from the same vertices");
}

unsigned draw_selftest() {
  return rig_selftest("draw selftest: through the COM vtables", "draw", draw_checks,
                      "d3d8 draw selftest: FAILED -- no GPU device.\n",
                      "PASSED -- a vertex buffer locked and filled through the COM vtables was rasterised");
}

unsigned depth_selftest() {
  return rig_selftest("depth selftest: the far draw must NOT win", "depth", depth_checks,
                      "d3d8 depth selftest: FAILED -- no GPU device, so NOTHING about the depth test was checked.\n",
                      "PASSED -- a far quad drawn AFTER a near one does not cover it");
}

unsigned fan_selftest() {
  return rig_selftest("TRIANGLEFAN selftest: all four corners, not just one triangle's worth", "fan", fan_checks,
                      "d3d8 fan selftest: FAILED -- no GPU device, so NOTHING about the fan expansion was checked.\n",
                      "PASSED -- a four-triangle fan covers all four corners and the same vertices as a list do not");
}

// Needs no GPU device: the draw is only built, never drawn, so any
// non-zero handle stands for its vertex buffer.
unsigned multistage_selftest() {
  tarn_log_info("\n=== d3d8 multi-stage counter selftest: it must be able to count ===\n");
  auto state = std::make_unique<D3D8State>();
  d3d8_state_reset(state.get());
  state->vertex_shader = 0x44;
  // Stage 1, state 1, value 4 sets that stage's colour operation to modulate, which is what makes
  // the draw use a second stage.
  d3d8_state_set_stage(state.get(), 1, 1, 4);
  D3D8DrawRequest r = {};
  r.vertex_buffer = 1;
  // Exactly one triangle: three vertices of 20 bytes, the size FVF 0x44 describes.
  r.vertex_bytes = 60;
  r.vertex_stride = 20;
  r.primitive_type = kD3D8TriangleList;
  r.primitive_count = 1;
  std::uint64_t before = 0, after = 0;
  int most = 0;
  d3d8_drawcall_multistage(&before, &most);
  GpuDraw d;
  // The result is not looked at, because only the counter's movement matters here. The counter may
  // already have counted other draws, so the check asks for before + 1 and not for 1.
  d3d8_build_draw(state.get(), &r, &d);
  d3d8_drawcall_multistage(&after, &most);
  unsigned failures = 0;
  if (after != before + 1 || most <= 0) {
    tarn_log_info("d3d8 multi-stage counter selftest: FAILED -- a draw with stage 1 enabled moved the count from %lu "
                  "to %lu (max extra %d). The zero this reports on the game would mean nothing.\n",
                  static_cast<unsigned long>(before), static_cast<unsigned long>(after), most);
    failures = 1;
  }
  return summary("multi-stage counter", failures,
                 "PASSED -- the counter moves when a draw enables stage 1, so its zero on the game is a measurement");
}

}  // namespace tarn::d3d8::detail

namespace tarn::d3d8 {
unsigned d3d8_vs_gpu_selftest() { return detail::vs_comparison_selftest(); }
}  // namespace tarn::d3d8
