// What the draw diagnostics cost a built draw, without a GPU device. Not a
// test: it prints ns per d3d8_build_draw of one XYZ triangle with both
// diagnostics off, with the frame table listing every draw (its rows sent to
// /dev/null), and with the selector probe enabled and matching every draw
// (evidence to /dev/null), as ratios against the first. The probe is
// decided at process start, so its figure comes from a child run of this
// program started with the probe's switches.
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "d3d8_frame_table.hpp"
#include "d3d8_selector_stand_ins.hpp"
#include "tarn/d3d8/d3d8_draw.h"
#include "tarn/d3d8/d3d8_selector_probe.h"
#include "tarn/gpu/gpu.h"
#include "tarn/native/boundary_diag.h"

namespace {

constexpr int kDraws = 200000;
constexpr std::uint32_t kVertices = ziz::d3d8::kData + 0x4000;
constexpr char kChild[] = "--probe-child";

double now_ns() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

std::uint64_t fixed_frame() { return 1; }
std::uint64_t many_draws() { return 1000; }

double ns_per_draw(const D3D8State* state) {
  D3D8DrawRequest r = {};
  r.vertex_buffer = 1;
  r.vertex_guest = kVertices;
  r.vertex_bytes = 36;
  r.vertex_stride = 12;
  r.primitive_type = kD3D8TriangleList;
  r.primitive_count = 1;
  GpuDraw d;
  for (int i = 0; i < kDraws / 10; ++i) d3d8_build_draw(state, &r, &d);
  double start = now_ns();
  for (int i = 0; i < kDraws; ++i) d3d8_build_draw(state, &r, &d);
  return (now_ns() - start) / kDraws;
}

// The log's lines (and so the rows) go to /dev/null while fn runs.
template <typename F>
double quietly(F fn) {
  std::fflush(stderr);
  int saved = dup(2), null = open("/dev/null", O_WRONLY);
  dup2(null, 2);
  double ns = fn();
  std::fflush(stderr);
  dup2(saved, 2);
  close(null);
  close(saved);
  return ns;
}

}  // namespace

int main(int argc, char** argv) {
  ziz::d3d8::bring_up_stand_ins({});
  float xyz[9] = {-1, 1, 0.5f, 0, 1, 0.5f, -1, 0, 0.5f};
  guest_write_bytes(kVertices, xyz, sizeof xyz);
  auto state = std::make_unique<D3D8State>();
  d3d8_state_reset(state.get());
  state->vertex_shader = 0x002;
  if (argc > 1 && std::strcmp(argv[1], kChild) == 0) {
    if (!tarn::d3d8::d3d8_selector_probe_enabled()) return 1;
    std::printf("%.3f\n", quietly([&] { return ns_per_draw(state.get()); }));
    return 0;
  }
  double off = quietly([&] { return ns_per_draw(state.get()); });
  tarn::d3d8::detail::frame_table_reset(fixed_frame, many_draws);
  double table = quietly([&] {
    d3d8_frame_table_arm();
    return ns_per_draw(state.get());
  });
  tarn::d3d8::detail::frame_table_reset(nullptr, nullptr);

  setenv("TARN_SELECTOR_PROBE", "/dev/null", 1);
  setenv("TARN_SELECTOR_TEXTURE", "untextured:1", 1);
  std::string command = "/proc/" + std::to_string(getpid()) + "/exe " + kChild + " 2>/dev/null";
  double probe = 0;
  std::FILE* child = popen(command.c_str(), "r");
  bool ok = child && std::fscanf(child, "%lf", &probe) == 1;
  if (child) ok = pclose(child) == 0 && ok;
  if (!ok) {
    std::fprintf(stderr, "d3d8_diag_bench: the probe's child run gave no figure\n");
    return 1;
  }
  std::printf("d3d8_diag_bench: %d built draws of one XYZ triangle, main-thread CPU time\n", kDraws);
  std::printf("  both diagnostics off            %9.1f ns/draw  1.00x\n", off);
  std::printf("  frame table listing every draw  %9.1f ns/draw  %.2fx\n", table, table / off);
  std::printf("  selector probe matching         %9.1f ns/draw  %.2fx\n", probe, probe / off);
  return 0;
}
