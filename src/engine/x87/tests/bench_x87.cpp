// x87 helper time per operation with the guest control word equal to the
// host's (no control-word loads) against a different one (two loads per
// operation), printed as a ratio.
#include <algorithm>
#include <chrono>
#include <cstdio>

#include "vexmill/decode.h"
#include "vexmill/x87_ops.h"

namespace {

constexpr int kOps = 2000000;
constexpr int kRounds = 5;

uint16_t host_control() {
  uint16_t cw;
  asm volatile("fnstcw %0" : "=m"(cw));
  return cw;
}

// Best of kRounds, in nanoseconds per call of `op`.
template <class F>
double ns_per_op(uint16_t control, F op) {
  double best = 1e30;
  for (int r = 0; r < kRounds; r++) {
    VexmX87 x87;
    vexm_x87_reset(&x87);
    x87.control = control;
    vexm_x87_push(&x87, 1.0L);
    vexm_x87_push(&x87, 2.0L);
    const auto t0 = std::chrono::steady_clock::now();
    for (int k = 0; k < kOps; k++) op(&x87);
    const auto t1 = std::chrono::steady_clock::now();
    best = std::min(best, std::chrono::duration<double, std::nano>(t1 - t0).count() / kOps);
  }
  return best;
}

template <class F>
void row(const char* name, F op) {
  const uint16_t host = host_control();
  // The same rounding, another precision: the helper must load and restore.
  const uint16_t other = (uint16_t)((host & ~0x0300) | (((host >> 8) & 3) == 2 ? 0x0300 : 0x0200));
  const double same = ns_per_op(host, op);
  const double different = ns_per_op(other, op);
  std::printf("%-10s control equal %7.2f ns/op, different %7.2f ns/op, ratio %.2f\n", name, same,
              different, different / same);
}

}  // namespace

int main() {
  std::printf("x87 helpers, host control word %04X, %d operations, best of %d\n", host_control(),
              kOps, kRounds);
  row("fadd", [](VexmX87* x) { vexm_x87_arith(x, VEXM_X87_ADD, 0, 0, 1.0L); });
  row("fdiv", [](VexmX87* x) { vexm_x87_arith(x, VEXM_X87_DIV, 1, 1, 1.0L); });
  row("fst m32", [](VexmX87* x) {
    long double v;
    vexm_x87_get(x, 0, &v);
    volatile uint32_t sink = vexm_x87_to_f32(x, v);
    (void)sink;
  });
  row("fsqrt", [](VexmX87* x) { vexm_x87_apply_fn(x, VEXM_X87_FN_FSQRT); });
  return 0;
}
