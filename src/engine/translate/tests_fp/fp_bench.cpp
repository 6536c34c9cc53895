// Benchmark: an x87 kernel and an SSE kernel run natively and under the JIT
// engine, at the host's control word (inline fast paths) and at another one
// (x87 arithmetic through the slow paths); prints the engine's speed
// relative to native for each. The engine runs as the host runs it: guest
// memory at its own addresses over the whole 32-bit space, a run stop
// installed, so blocks chain.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "vexmill/jit.h"
#include "vexmill_internal/chain.h"
#include "ziz_native32/runner.hpp"

namespace {

namespace n32 = ziz::native32;

constexpr uint32_t kIterations = 1000000;
constexpr int kTrials = 7;

struct Kernel {
  const char* name;
  std::vector<uint8_t> code;
};

void put32(std::vector<uint8_t>& c, uint32_t v) {
  for (int k = 0; k < 4; ++k) c.push_back(static_cast<uint8_t>(v >> (8 * k)));
}
void mem(std::vector<uint8_t>& c, std::initializer_list<uint8_t> op, int reg, uint32_t addr) {
  c.insert(c.end(), op);
  c.push_back(static_cast<uint8_t>(reg << 3 | 5));
  put32(c, addr);
}
void loop_head(std::vector<uint8_t>& c) {
  c.push_back(0xB9);  // mov ecx, kIterations
  put32(c, kIterations);
}
void loop_tail(std::vector<uint8_t>& c, size_t head) {
  c.push_back(0x49);  // dec ecx
  c.push_back(0x0F);  // jnz head
  c.push_back(0x85);
  put32(c, static_cast<uint32_t>(static_cast<int64_t>(head) - static_cast<int64_t>(c.size() + 4)));
}

// A polynomial step per iteration: y = (y * a + b) * c - y, kept in memory.
Kernel x87_kernel(uint32_t data) {
  Kernel k{"x87 (FLD/FMUL/FADD/FSTP)", {}};
  auto& c = k.code;
  loop_head(c);
  const size_t head = c.size();
  mem(c, {0xDD}, 0, data);        // fld qword [y]
  mem(c, {0xDC}, 1, data + 8);    // fmul qword [a]
  mem(c, {0xDC}, 0, data + 16);   // fadd qword [b]
  mem(c, {0xD8}, 1, data + 32);   // fmul dword [c]
  mem(c, {0xDD}, 0, data);        // fld qword [y]
  c.insert(c.end(), {0xDE, 0xE9});  // fsubp st(1), st
  c.insert(c.end(), {0xD9, 0xC0});  // fld st(0)
  c.insert(c.end(), {0xDE, 0xC9});  // fmulp
  mem(c, {0xDD}, 3, data + 40);   // fstp qword [sq]
  mem(c, {0xDD}, 0, data + 16);   // fld qword [b]
  mem(c, {0xDD}, 3, data);        // fstp qword [y]
  loop_tail(c, head);
  return k;
}

Kernel sse_kernel(uint32_t data) {
  Kernel k{"SSE (MOVAPS/MULPS/ADDPS)", {}};
  auto& c = k.code;
  loop_head(c);
  const size_t head = c.size();
  mem(c, {0x0F, 0x28}, 0, data + 64);   // movaps xmm0, [x]
  mem(c, {0x0F, 0x59}, 0, data + 80);   // mulps xmm0, [m]
  mem(c, {0x0F, 0x58}, 0, data + 96);   // addps xmm0, [b]
  c.insert(c.end(), {0x0F, 0x28, 0xC8});  // movaps xmm1, xmm0
  c.insert(c.end(), {0x0F, 0x59, 0xC8});  // mulps xmm1, xmm0
  c.insert(c.end(), {0x0F, 0xC6, 0xC9, 0x1B});  // shufps xmm1, xmm1, 0x1B
  mem(c, {0x0F, 0x29}, 1, data + 112);  // movaps [out], xmm1
  mem(c, {0x0F, 0x29}, 0, data + 64);   // movaps [x], xmm0
  loop_tail(c, head);
  return k;
}

// The loop alone: what every iteration pays for leaving and re-entering its
// block while blocks are not chained.
Kernel empty_kernel() {
  Kernel k{"loop only (block dispatch)", {}};
  loop_head(k.code);
  loop_tail(k.code, k.code.size());
  return k;
}

void fill_data(uint8_t* p) {
  const double y = 0.5, a = 0.999, b = 0.25;
  const float cf = 1.0001f;
  std::memcpy(p, &y, 8);
  std::memcpy(p + 8, &a, 8);
  std::memcpy(p + 16, &b, 8);
  std::memcpy(p + 32, &cf, 4);
  const float x[4] = {0.5f, 0.25f, 0.125f, 1.0f}, m[4] = {0.999f, 0.998f, 0.997f, 0.996f},
              add[4] = {0.001f, 0.002f, 0.003f, 0.004f};
  std::memcpy(p + 64, x, 16);
  std::memcpy(p + 80, m, 16);
  std::memcpy(p + 96, add, 16);
}

int stop_at(const VexmCpu* cpu, void* user, void*) { return cpu->eip == *static_cast<uint32_t*>(user); }
uint32_t run_stop(void* frame) { return *static_cast<uint32_t*>(frame); }
int boundary_at(uint32_t eip, void* user) { return eip == *static_cast<uint32_t*>(user); }

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Best of kTrials: native and engine seconds (the machine may be shared), or
// false with the reason.
bool measure(n32::Runner& r, const Kernel& k, uint16_t cw, double* native, double* engine, std::string* why) {
  std::memcpy(r.host(r.code_address(), static_cast<uint32_t>(k.code.size())), k.code.data(), k.code.size());
  uint32_t end = r.code_address() + static_cast<uint32_t>(k.code.size());
  VexmMem m{};  // the runner's arena is identity-addressed
  m.size = 0xFFFFFFFFu;
  m.guard_bytes = 4096;
  char err[256] = "";
  VexmJitEngine* e = vexm_jit_engine_create(&m, 1u << 20, 1024, err, sizeof err);
  if (!e) {
    *why = err;
    return false;
  }
  vexm_jit_engine_set_intercept(e, stop_at, &end);
  vexm_jit_engine_set_boundary(e, boundary_at, &end);
  if (!vexm_jit_engine_set_run_stop(e, run_stop, err, sizeof err)) {
    *why = err;
    vexm_jit_engine_destroy(e);
    return false;
  }
  *native = *engine = 1e30;
  bool ok = true;
  for (int trial = 0; trial < kTrials && ok; ++trial) {
    fill_data(r.host(r.data_address(), 256));
    r.fx_in() = n32::FxImage::initial();
    r.fx_in().set_fcw(cw);
    n32::State in;
    in.gpr[n32::ESP] = r.stack_top() - 16;
    auto t0 = std::chrono::steady_clock::now();
    const n32::Result nr = r.run_bytes(k.code.data(), k.code.size(), in);
    *native = std::min(*native, seconds_since(t0));
    if (!nr.exited()) {
      *why = "native: " + n32::describe(nr);
      ok = false;
      break;
    }
    fill_data(r.host(r.data_address(), 256));
    VexmCpu cpu;
    vexm_cpu_reset(&cpu);
    cpu.x87.control = cw;
    cpu.gpr[VEXM_ESP] = r.stack_top() - 16;
    cpu.eip = r.code_address();
    t0 = std::chrono::steady_clock::now();
    const VexmRunStatus st = vexm_jit_engine_run(e, &cpu, &end, ~0ull, err, sizeof err);
    *engine = std::min(*engine, seconds_since(t0));
    if (st != VEXM_RUN_INTERCEPTED) {
      *why = std::string("engine: status ") + std::to_string(st) + " " + err;
      ok = false;
    }
  }
  vexm_jit_engine_destroy(e);
  return ok;
}

}  // namespace

int main() {
  n32::exit_if_unavailable();
  std::string why;
  auto r = n32::Runner::open({}, &why);
  if (!r) {
    std::fprintf(stderr, "vexm_translate_fp_bench: %s\n", why.c_str());
    return 1;
  }
  // The bare loop first: its engine time is what block dispatch costs every
  // kernel while blocks are not chained.
  const Kernel kernels[] = {empty_kernel(), x87_kernel(r->data_address()), sse_kernel(r->data_address())};
  const uint16_t host_cw = static_cast<uint16_t>(vexm_jit_host_state());
  const uint16_t words[] = {host_cw, static_cast<uint16_t>((host_cw & ~0x0300) | 0x0200)};
  std::printf("%u iterations per kernel; ratio = native time / engine time (1.00 = native speed)\n", kIterations);
  for (const Kernel& k : kernels)
    for (uint16_t cw : words) {
      double native = 0, engine = 0;
      if (!measure(*r, k, cw, &native, &engine, &why)) {
        std::fprintf(stderr, "vexm_translate_fp_bench: %s at %04X: %s\n", k.name, cw, why.c_str());
        return 1;
      }
      std::printf("%-28s control %04X (%s): native %8.3f ms, engine %8.3f ms, ratio %.3f\n", k.name, cw,
                  cw == host_cw ? "equal to the host's" : "different", native * 1e3, engine * 1e3, native / engine);
    }
  return 0;
}
