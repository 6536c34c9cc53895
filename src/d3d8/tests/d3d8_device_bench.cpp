// SetRenderState and SetTransform called from a synthetic guest loop as
// engine leaves, against the same loop through dispatch (a child run of
// this binary with jit.leaves=0) and against an empty guest stdcall
// function of the same frame, in main-thread CPU time. Not a test: it
// prints ratios.
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "d3d8_world.hpp"
#include "guest_world.hpp"
#include "pellum/log.hpp"
#include "tarn/d3d8/d3d8_device.h"
#include "tarn/d3d8/d3d8_resource.h"
#include "tarn/native/boundary_diag.h"
#include "tarn/native/engine.h"
#include "tarn/native/guest_heap.h"

namespace {

using namespace ziz::host;

// Starts this binary twice as a child, once with leaves on and once with them off, and compares
// the times each child prints. A separate process is used because the setting is handed to
// bring_up when the guest world is made. In a child, measure installs the device methods, times
// the two methods and an empty function through the same guest loop, and writes three numbers to
// stdout, which the parent reads through a pipe.
constexpr std::uint32_t kLoop = kScratch + 0x2000;
constexpr std::uint32_t kEmpty = kScratch + 0x2400;
constexpr std::uint32_t kEmptySlot = kScratch + 0x2500;
constexpr std::uint32_t kMatrix = kScratch + 0x2600;
constexpr std::uint32_t kCalls = 1000000;
constexpr int kRounds = 5;
constexpr int kSetTransform = 37, kSetRenderState = 50;

// The slot is the guest address of the word that holds the function pointer, not a slot number.
// SetRenderState is slot 50, so callers pass vtable + 200.
double ns_per_call(std::uint32_t slot, std::uint32_t self, std::uint32_t a0, std::uint32_t a1) {
  return ziz::d3d8::ns_per_vtable_call(kLoop, slot, self, a0, a1, kCalls, kRounds);
}

// The child's part: ns per SetRenderState and per SetTransform.
int measure(bool leaves) {
  if (leaves) {
    bring_up();
  } else {
    bring_up({"jit.leaves=0"});
  }
  bring_up_heap();
  using namespace tarn::d3d8;
  d3d8_device_install();
  d3d8_surface_install();
  d3d8_resource_install();
  d3d8_leaf_methods_install();
  D3D8Object* device = d3d8_object_new(D3D8_IDirect3DDevice8, nullptr);
  std::uint32_t self = d3d8_object_guest(device), vtable = guest_read32(self);
  // Writes an identity matrix: i % 5 is 0 for elements 0, 5, 10 and 15, the diagonal, and
  // 0x3F800000 is 1.0f.
  for (std::uint32_t i = 0; i < 16; ++i) guest_write32(kMatrix + 4 * i, i % 5 == 0 ? 0x3F800000 : 0);
  double rs = ns_per_call(vtable + 4 * kSetRenderState, self, 7, 1);
  double tf = ns_per_call(vtable + 4 * kSetTransform, self, 256, kMatrix);
  Asm empty(kEmpty);
  // Pops 12 bytes, which is this plus two arguments, the same frame as the two measured methods.
  empty.ret_n(12).place();
  // The loop calls through memory, so the empty function needs a pointer word of its own and costs
  // the same indirection.
  guest_write32(kEmptySlot, kEmpty);
  double none = ns_per_call(kEmptySlot, self, 7, 1);
  std::printf("%.3f %.3f %.3f\n", rs, tf, none);
  return 0;
}

bool child(const char* leaves, double* rs, double* tf, double* none) {
  char self[4096] = {};
  // readlink does not write a terminator. The zeroed buffer and the size less one leave a zero
  // byte at the end.
  if (readlink("/proc/self/exe", self, sizeof self - 1) <= 0) return false;
  // The quotes keep a path with spaces together as one shell word.
  std::string cmd = std::string("'") + self + "' --measure " + leaves;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return false;
  int got = std::fscanf(p, "%lf %lf %lf", rs, tf, none);
  // pclose comes first in the condition, so the pipe is closed and the child waited for even when
  // fewer than three numbers were read.
  return pclose(p) == 0 && got == 3;
}

}  // namespace

int main(int argc, char** argv) {
  // Log output is dropped in parent and child alike. The parent's scan expects the three numbers
  // first on the child's stdout, so a line before them would break it.
  pellum::set_sink([](pellum::Level, std::string_view) {});
  // Handled before any child is started, or each child would go on to start children of its own.
  if (argc == 3 && std::strcmp(argv[1], "--measure") == 0) return measure(std::strcmp(argv[2], "on") == 0);
  double rs = 0, tf = 0, none = 0, rs_d = 0, tf_d = 0, none_d = 0;
  if (!child("on", &rs, &tf, &none) || !child("off", &rs_d, &tf_d, &none_d)) {
    std::fprintf(stderr, "d3d8 device bench: a measurement run failed\n");
    return 1;
  }
  pellum::set_sink(nullptr);
  std::printf("main-thread CPU ns per call, best of %d rounds of %u calls:\n", kRounds, kCalls);
  // The first ratio is leaf time over dispatch time, so 0.25 means the leaf takes a quarter of the
  // time. The second is the leaf's cost as a multiple of the empty call.
  std::printf("SetRenderState as a leaf: %.1f ns; through dispatch (jit.leaves=0): %.1f ns; ratio %.2f; against an "
              "empty guest stdcall function (%.1f ns): %.2fx\n",
              rs, rs_d, rs / rs_d, none, rs / none);
  std::printf("SetTransform as a leaf: %.1f ns; through dispatch (jit.leaves=0): %.1f ns; ratio %.2f; against an "
              "empty guest stdcall function (%.1f ns): %.2fx\n",
              tf, tf_d, tf / tf_d, none, tf / none);
  return 0;
}
