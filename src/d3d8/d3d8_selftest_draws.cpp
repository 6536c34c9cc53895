// The battery's rasterising sub-tests: vertex buffers filled through their
// guest vtables, draws built from a device state by the real translation,
// drawn into a 64x64 off-screen target and read back.
#include <cstring>
#include <memory>
#include <vector>

#include "d3d8_internal.hpp"
#include "tarn/d3d8/d3d8_device.h"
#include "tarn/d3d8/d3d8_draw.h"
#include "tarn/d3d8/d3d8_resource.h"
#include "tarn/gpu/gpu.h"
#include "tarn/log.h"
#include "tarn/native/boundary_diag.h"
#include "tarn/native/guest_heap.h"
#include "tarn/native/guest_memory.h"

namespace tarn::d3d8::detail {

namespace {

constexpr std::uint32_t kSide = 64;
constexpr std::uint32_t kRed = 0xFFFF0000, kBlue = 0xFF0000FF;
constexpr int kLock = 11, kUnlock = 12;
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
constexpr Rgba kGreenClear = {0, 1, 0, 1}, kBlueClear = {0, 0, 1, 1};

// A device state, the buffers a sub-test made and a GPU device of its own.
class DrawRig {
 public:
  DrawRig() : gpu_(gpu_device_create() != 0), scratch_(tarn::native::guest_malloc(16)), state_(new D3D8State) {
    d3d8_surface_install();
    d3d8_resource_install();
    d3d8_state_reset(state_.get());
  }
  ~DrawRig() {
    for (D3D8Object* o : held_) d3d8_object_release(o);
    if (scratch_) tarn::native::guest_free(scratch_);
    if (gpu_) gpu_device_destroy();
  }
  DrawRig(const DrawRig&) = delete;
  DrawRig& operator=(const DrawRig&) = delete;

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
    const std::uint32_t lock[] = {0, 0, scratch_, 0};
    guest_write32(scratch_, 0);
    if (d3d8_selftest_call(vb, kLock, lock, 4) != D3D8_OK || !guest_read32(scratch_)) return false;
    guest_write_bytes(guest_read32(scratch_), bytes, size);
    d3d8_selftest_call(vb, kUnlock, nullptr, 0);
    return true;
  }
  D3D8DrawRequest request(D3D8Object* vb, std::uint32_t stride, std::uint32_t type, std::uint32_t count) const {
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

enum class Drawn { ok, no_target, refused, unread };

// The draws into one cleared target, read back as 0xAARRGGBB.
Drawn draw_into(Rgba clear, std::initializer_list<const GpuDraw*> draws, std::vector<std::uint32_t>* pixels,
                int* refused_at = nullptr) {
  if (!gpu_offscreen_begin(kSide, kSide, clear.r, clear.g, clear.b, clear.a)) return Drawn::no_target;
  int i = 0;
  for (const GpuDraw* d : draws) {
    ++i;
    if (!gpu_draw(d)) {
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

struct Pretransformed {
  float x, y, z, rhw;
  std::uint32_t diffuse;
};
struct ModelSpace {
  float x, y, z;
  std::uint32_t diffuse;
};

unsigned draw_checks(DrawRig& rig) {
  const Pretransformed tri[3] = {{32, 2, 0, 1, kRed}, {62, 62, 0, 1, kRed}, {2, 62, 0, 1, kRed}};
  D3D8Object* vb = rig.buffer(sizeof tri, 0x44);
  if (!vb) return fail("d3d8 draw selftest: FAILED -- no vertex buffer.\n");
  if (!rig.fill(vb, tri, sizeof tri)) return fail("d3d8 draw selftest: FAILED -- Lock returned no pointer.\n");
  rig.state()->vertex_shader = 0x44;
  D3D8DrawRequest r = rig.request(vb, sizeof(Pretransformed), kD3D8TriangleList, 1);
  GpuDraw d;
  if (!d3d8_build_draw(rig.state(), &r, &d)) {
    return fail("d3d8 draw selftest: FAILED -- the draw could not be built from the device state.\n");
  }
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
  rig.render(kRsZFunc, 4);
  rig.render(kRsCullMode, 1);
  GpuDraw d[2];
  for (int pass = 0; pass < 2; ++pass) {
    D3D8DrawRequest r = rig.request(vb, sizeof(Pretransformed), kD3D8TriangleStrip, 2);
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
  const Pretransformed fan[6] = {{h, h, 0.5f, 1, kRed}, {0, 0, 0.5f, 1, kRed}, {s, 0, 0.5f, 1, kRed},
                                 {s, s, 0.5f, 1, kRed}, {0, s, 0.5f, 1, kRed}, {0, 0, 0.5f, 1, kRed}};
  D3D8Object* vb = rig.buffer(sizeof fan, 0x44);
  if (!vb) return fail("d3d8 fan selftest: FAILED -- no vertex buffer.\n");
  if (!rig.fill(vb, fan, sizeof fan)) return fail("d3d8 fan selftest: FAILED -- Lock returned no pointer.\n");
  rig.state()->vertex_shader = 0x44;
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
  if (red_corners(px[1]) == 4) {
    return fail("d3d8 fan selftest: FAILED -- the CONTROL (the same six vertices as a triangle list) also covers all "
                "four corners, so covering them proves nothing about the fan expansion.\n");
  }
  return 0;
}

struct LitVertex {
  float x, y, z;
  float nx, ny, nz;
};

unsigned lighting_checks(DrawRig& rig) {
  LitVertex quads[2][4];
  const float corners[4][2] = {{-1, 1}, {1, 1}, {-1, -1}, {1, -1}};
  for (int q = 0; q < 2; ++q) {
    for (int i = 0; i < 4; ++i) quads[q][i] = {corners[i][0], corners[i][1], 0.5f, 0, 0, q ? 1.0f : -1.0f};
  }
  D3D8Object* vb = rig.buffer(sizeof quads, 0x12);
  if (!vb) return fail("d3d8 lighting selftest: FAILED -- no vertex buffer.\n");
  if (!rig.fill(vb, quads, sizeof quads)) return fail("d3d8 lighting selftest: FAILED -- Lock returned nothing.\n");
  D3D8State* s = rig.state();
  s->vertex_shader = 0x12;
  rig.render(kRsCullMode, 1);
  rig.render(kRsLighting, 1);
  rig.render(kRsAmbient, 0);
  s->material = {};
  s->material.diffuse = {1, 0, 0, 1};
  s->material_set = 1;
  d3d8_light_selftest_configure(s);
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

}  // namespace

unsigned lighting_selftest() {
  tarn_log_info("\n=== d3d8 lighting selftest: N.L, both ways ===\n");
  DrawRig rig;
  unsigned failures =
      rig.gpu() ? lighting_checks(rig)
                : fail("d3d8 lighting selftest: FAILED -- no GPU device, so NOTHING about lighting was checked.\n");
  return summary("lighting", failures, "PASSED -- lit toward the light, black away from it, from the same vertices");
}

unsigned draw_selftest() {
  tarn_log_info("\n=== d3d8 draw selftest: through the COM vtables ===\n");
  DrawRig rig;
  unsigned failures = rig.gpu() ? draw_checks(rig) : fail("d3d8 draw selftest: FAILED -- no GPU device.\n");
  return summary("draw", failures, "PASSED -- a vertex buffer locked and filled through the COM vtables was rasterised");
}

unsigned depth_selftest() {
  tarn_log_info("\n=== d3d8 depth selftest: the far draw must NOT win ===\n");
  DrawRig rig;
  unsigned failures =
      rig.gpu() ? depth_checks(rig)
                : fail("d3d8 depth selftest: FAILED -- no GPU device, so NOTHING about the depth test was checked.\n");
  return summary("depth", failures, "PASSED -- a far quad drawn AFTER a near one does not cover it");
}

unsigned fan_selftest() {
  tarn_log_info("\n=== d3d8 TRIANGLEFAN selftest: all four corners, not just one triangle's worth ===\n");
  DrawRig rig;
  unsigned failures =
      rig.gpu() ? fan_checks(rig)
                : fail("d3d8 fan selftest: FAILED -- no GPU device, so NOTHING about the fan expansion was checked.\n");
  return summary("fan", failures,
                 "PASSED -- a four-triangle fan covers all four corners and the same vertices as a list do not");
}

// Needs no GPU device: the draw is only built, never drawn, so any
// non-zero handle stands for its vertex buffer.
unsigned multistage_selftest() {
  tarn_log_info("\n=== d3d8 multi-stage counter selftest: it must be able to count ===\n");
  auto state = std::make_unique<D3D8State>();
  d3d8_state_reset(state.get());
  state->vertex_shader = 0x44;
  d3d8_state_set_stage(state.get(), 1, 1, 4);
  D3D8DrawRequest r = {};
  r.vertex_buffer = 1;
  r.vertex_bytes = 60;
  r.vertex_stride = 20;
  r.primitive_type = kD3D8TriangleList;
  r.primitive_count = 1;
  std::uint64_t before = 0, after = 0;
  int most = 0;
  d3d8_drawcall_multistage(&before, &most);
  GpuDraw d;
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
