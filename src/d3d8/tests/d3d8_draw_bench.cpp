// The draw path's host cost on lavapipe, in main-thread CPU time. Not a
// test: it prints ratios.
//   1. DrawIndexedPrimitive of one culled triangle from a synthetic guest
//      loop, through the whole host path (leaf call, request, translation,
//      range check, gpu_draw), 10,000 per frame for 20 frames, against
//      gpu_draw of the same GpuDraw record.
//   2. The range check of a 64K-index draw on an unchanged index buffer
//      (answered by the cache) against one re-unlocked every frame.
#include <time.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "d3d8_world.hpp"
#include "guest_world.hpp"
#include "pellum/log.hpp"
#include "tarn/d3d8/d3d8_device.h"
#include "tarn/d3d8/d3d8_draw.h"
#include "tarn/d3d8/d3d8_resource.h"
#include "tarn/gpu/gpu.h"
#include "tarn/native/boundary_diag.h"
#include "tarn/native/engine.h"

namespace {

using namespace ziz::host;
using ziz::d3d8::call;

constexpr std::uint32_t kLoop = kScratch + 0x2000;
constexpr std::uint32_t kOut = kScratch + 0x3000;
constexpr std::uint32_t kDrawsPerFrame = 10000;
constexpr int kFrames = 20;
constexpr std::uint32_t kBigIndices = 65535;
enum : int {
  kPresent = 15,
  kBeginScene = 34,
  kDrawIndexedPrimitive = 71,
  kSetVertexShader = 76,
  kSetStreamSource = 83,
  kSetIndices = 85,
  kLock = 11,
  kUnlock = 12,
};

struct Vertex {
  float x, y, z, rhw;
  std::uint32_t diffuse;
};

D3D8Object* filled(D3D8Object* buffer, const void* bytes, std::uint32_t size) {
  call(buffer, kLock, {0, 0, kOut, 0});
  guest_write_bytes(guest_read32(kOut), bytes, size);
  call(buffer, kUnlock);
  return buffer;
}

}  // namespace

int main() {
  pellum::set_sink([](pellum::Level, std::string_view) {});
  bring_up();
  bring_up_heap();
  using namespace tarn::d3d8;
  d3d8_device_install();
  d3d8_surface_install();
  d3d8_resource_install();
  d3d8_leaf_methods_install();
  D3D8Object* dev = ziz::d3d8::small_device();
  if (!dev) {
    pellum::set_sink(nullptr);
    std::fprintf(stderr, "d3d8 draw bench: no device (is a Vulkan driver installed?)\n");
    return 1;
  }
  gpu_device_headless(1, 0, 0);

  // Counter-clockwise on screen, so the default cull drops it.
  const Vertex tri[3] = {{10, 10, 0.5f, 1, 0xFFFF0000}, {10, 50, 0.5f, 1, 0xFFFF0000}, {50, 10, 0.5f, 1, 0xFFFF0000}};
  const std::uint16_t idx[3] = {0, 1, 2};
  D3D8Object* vb = filled(d3d8_vertexbuffer_new(sizeof tri, 0, 0x44, 1), tri, sizeof tri);
  D3D8Object* ib = filled(d3d8_indexbuffer_new(sizeof idx, 0, 101, 1), idx, sizeof idx);
  call(dev, kSetVertexShader, {0x44});
  call(dev, kSetStreamSource, {0, d3d8_object_guest(vb), sizeof(Vertex)});
  call(dev, kSetIndices, {d3d8_object_guest(ib), 0});

  std::uint32_t self = d3d8_object_guest(dev), vtable = guest_read32(self);
  Asm loop(kLoop);
  loop.mov_ecx(kDrawsPerFrame);
  std::uint32_t top = loop.here();
  loop.push_imm(1).push_imm(0).push_imm(3).push_imm(0).push_imm(4).push_imm(self);
  loop.call_mem(vtable + 4 * kDrawIndexedPrimitive);
  loop.bytes({0x49}).jnz(top).ret().place();

  double host_ns = 0;
  std::uint64_t draws_before[4], draws_after[4];
  // Frame -1 warms the backend's command memory, which the first frames of
  // a run grow, so neither side pays for it.
  d3d8_device_counts(&draws_before[0], &draws_before[1], &draws_before[2], &draws_before[3]);
  for (int f = -1; f < kFrames; ++f) {
    call(dev, kBeginScene);
    VexmCpu cpu = fresh_cpu();
    push(cpu, kScratch);
    double t0 = thread_ns();
    tarn::native::engine_call(kLoop, &cpu);
    if (f >= 0) host_ns += thread_ns() - t0;
    call(dev, kPresent, {0, 0, 0, 0});
  }
  d3d8_device_counts(&draws_after[0], &draws_after[1], &draws_after[2], &draws_after[3]);

  D3D8DrawRequest r = {};
  r.vertex_buffer = d3d8_resource_buffer(vb);
  r.vertex_guest = d3d8_resource_guest_bytes(vb);
  r.vertex_bytes = sizeof tri;
  r.vertex_stride = sizeof(Vertex);
  r.index_buffer = d3d8_resource_buffer(ib);
  r.index_guest = d3d8_resource_guest_bytes(ib);
  r.index_bytes = sizeof idx;
  r.primitive_type = kD3D8TriangleList;
  r.primitive_count = 1;
  GpuDraw draw;
  if (!d3d8_build_draw(d3d8_device_state(), &r, &draw)) {
    pellum::set_sink(nullptr);
    std::fprintf(stderr, "d3d8 draw bench: the baseline draw was not built\n");
    return 1;
  }
  double gpu_ns = 0;
  for (int f = -1; f < kFrames; ++f) {
    call(dev, kBeginScene);
    double t0 = thread_ns();
    for (std::uint32_t i = 0; i < kDrawsPerFrame; ++i) gpu_draw(&draw);
    if (f >= 0) gpu_ns += thread_ns() - t0;
    call(dev, kPresent, {0, 0, 0, 0});
  }

  // The 64K-index draw: a strip of indices over a 65536-vertex stream.
  std::vector<std::uint16_t> big(kBigIndices);
  for (std::uint32_t i = 0; i < kBigIndices; ++i) big[i] = static_cast<std::uint16_t>(i);
  std::vector<Vertex> many(65536, tri[0]);
  D3D8Object* bvb = filled(d3d8_vertexbuffer_new(65536 * sizeof(Vertex), 0, 0x44, 1), many.data(),
                           65536 * sizeof(Vertex));
  D3D8Object* bib = d3d8_indexbuffer_new(kBigIndices * 2, 0, 101, 1);
  filled(bib, big.data(), kBigIndices * 2);
  D3D8DrawRequest br = r;
  br.vertex_buffer = d3d8_resource_buffer(bvb);
  br.vertex_bytes = 65536 * sizeof(Vertex);
  br.index_buffer = d3d8_resource_buffer(bib);
  br.index_guest = d3d8_resource_guest_bytes(bib);
  br.index_bytes = kBigIndices * 2;
  br.primitive_count = kBigIndices / 3;
  d3d8_draw_range_ok(&br, sizeof(Vertex));
  double cached_ns = 0, fresh_ns = 0;
  int passed = 0;
  // The cached answer is timed over many checks: one is far below the
  // clock's own cost.
  constexpr int kCachedRepeats = 10000;
  for (int f = 0; f < kFrames; ++f) {
    double t0 = thread_ns();
    for (int i = 0; i < kCachedRepeats; ++i) passed += d3d8_draw_range_ok(&br, sizeof(Vertex)) ? 0 : -1000000;
    cached_ns += (thread_ns() - t0) / kCachedRepeats;
    ++passed;
    filled(bib, big.data(), kBigIndices * 2);
    t0 = thread_ns();
    passed += d3d8_draw_range_ok(&br, sizeof(Vertex));
    fresh_ns += thread_ns() - t0;
  }
  pellum::set_sink(nullptr);
  double per_host = host_ns / (kFrames * kDrawsPerFrame), per_gpu = gpu_ns / (kFrames * kDrawsPerFrame);
  std::printf("DrawIndexedPrimitive of one culled triangle, %u per frame for %d frames after a warm-up frame (%lu "
              "accepted):\n",
              kDrawsPerFrame, kFrames, static_cast<unsigned long>(draws_after[3] - draws_before[3]));
  std::printf("  whole host path from a guest loop: %.1f ns per draw; gpu_draw of the same record: %.1f ns; ratio "
              "%.2f (target: the host path under 2000 ns)\n",
              per_host, per_gpu, per_host / per_gpu);
  std::printf("range check of a %u-index draw (%d of %d passed): unchanged buffer %.1f ns; re-unlocked every frame "
              "%.1f ns; ratio %.4f\n\n",
              kBigIndices, passed, 2 * kFrames, cached_ns / kFrames, fresh_ns / kFrames, cached_ns / fresh_ns);
  gpu_device_destroy();
  return 0;
}
