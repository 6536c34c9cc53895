// Guest threads and their waits against single-threaded baselines measured
// in the same run: a semaphore producer/consumer pair across two guest
// threads against the same items in one thread, an uncontended critical
// section pair against a direct guest call, and leaf-called imports against
// the dispatch path (a child run of this binary with jit.leaves=0). Not a
// test: it prints ratios.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "guest_threads.hpp"
#include "pellum/log.hpp"
#include "tarn/native/boundary_diag.h"
#include "tarn/native/engine.h"
#include "tarn/native/host_imports.h"
#include "tarn/native/threads.h"

namespace {

using namespace ziz::host;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kItems = 200000;
constexpr std::uint32_t kCalls = 1000000;
constexpr int kRounds = 5;

std::uint32_t row(const char* name, std::initializer_list<std::uint32_t> args) {
  return run_row("KERNEL32.dll", name, args);
}

std::uint32_t k32(const char* name) { return import_thunk("KERNEL32.dll", name); }

// A guest loop of n items whose body `item` emits; ECX is kept around it.
std::uint32_t item_loop(std::uint32_t n, const std::function<void(Asm&)>& item, std::uint32_t result = 0) {
  return thread_fn([&](Asm& a) {
    a.mov_ecx(n);
    std::uint32_t top = a.here();
    a.bytes({0x51});
    item(a);
    a.bytes({0x59, 0x49}).jnz(top);
  }, result);
}

double run_ns(std::uint32_t fn) {
  VexmCpu cpu = fresh_cpu();
  push(cpu, 0);
  push(cpu, kScratch);
  auto t0 = Clock::now();
  tarn::native::engine_call(fn, &cpu);
  return std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
}

void produce(Asm& a, std::uint32_t space, std::uint32_t filled) {
  emit_call(a, k32("WaitForSingleObject"), {space, tarn::native::kInfiniteMs});
  emit_call(a, k32("ReleaseSemaphore"), {filled, 1, 0});
}

// Per item, in ns: two threads handing items through a ring of 64, then one
// thread doing the same waits and releases itself.
void producer_consumer(double* two, double* one) {
  std::uint32_t filled = row("CreateSemaphoreA", {0, 0, 64, 0});
  std::uint32_t space = row("CreateSemaphoreA", {0, 64, 64, 0});
  std::uint32_t producer = item_loop(kItems, [&](Asm& a) { produce(a, space, filled); });
  std::uint32_t consumer = item_loop(kItems, [&](Asm& a) { produce(a, filled, space); });
  std::uint32_t alone = item_loop(kItems, [&](Asm& a) {
    produce(a, space, filled);
    produce(a, filled, space);
  });
  *two = *one = 1e30;
  for (int round = 0; round < kRounds; ++round) {
    std::uint32_t h = guest_thread_create(producer, 0, 0, nullptr);
    *two = std::min(*two, run_ns(consumer) / kItems);
    guest_thread_join(h, tarn::native::kInfiniteMs);
    row("CloseHandle", {h});
    *one = std::min(*one, run_ns(alone) / kItems);
  }
}

double ns_per(const std::function<void(Asm&)>& call) {
  VexmCpu cpu;
  return ns_per_loop_call(scratch_alloc(128), call, kCalls, kRounds, &cpu);
}

void critical_section(double* pair, double* direct) {
  std::uint32_t cs = scratch_alloc(24);
  row("InitializeCriticalSection", {cs});
  std::uint32_t enter = k32("EnterCriticalSection"), leave = k32("LeaveCriticalSection");
  std::uint32_t guest_fn = Asm(scratch_alloc(16)).mov_eax(0).ret_n(4).place();
  *pair = ns_per([&](Asm& a) {
    emit_call(a, enter, {cs});
    emit_call(a, leave, {cs});
  });
  *direct = ns_per([&](Asm& a) { emit_call(a, guest_fn, {cs}); });
}

// The child's part: ns per QueryPerformanceFrequency and TlsGetValue call.
int measure_imports() {
  std::uint32_t out = scratch_alloc(8);
  std::uint32_t index = row("TlsAlloc", {});
  double qpf = ns_per([&](Asm& a) { emit_call(a, k32("QueryPerformanceFrequency"), {out}); });
  double tls = ns_per([&](Asm& a) { emit_call(a, k32("TlsGetValue"), {index}); });
  std::printf("%.3f %.3f\n", qpf, tls);
  return 0;
}

bool child_imports(const char* leaves, double* qpf, double* tls) {
  char self[4096] = {};
  if (readlink("/proc/self/exe", self, sizeof self - 1) <= 0) return false;
  std::string cmd = std::string("'") + self + "' --imports " + leaves;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return false;
  int got = std::fscanf(p, "%lf %lf", qpf, tls);
  return pclose(p) == 0 && got == 2;
}

}  // namespace

int main(int argc, char** argv) {
  pellum::set_sink([](pellum::Level, std::string_view) {});
  if (argc == 3 && std::strcmp(argv[1], "--imports") == 0) {
    if (std::strcmp(argv[2], "off") == 0) {
      bring_up_threads({"jit.leaves=0"});
    } else {
      bring_up_threads();
    }
    return measure_imports();
  }
  bring_up_threads();
  double two = 0, one = 0, pair = 0, direct = 0;
  producer_consumer(&two, &one);
  critical_section(&pair, &direct);
  double qpf_leaf = 0, tls_leaf = 0, qpf_dispatch = 0, tls_dispatch = 0;
  if (!child_imports("on", &qpf_leaf, &tls_leaf) || !child_imports("off", &qpf_dispatch, &tls_dispatch)) {
    std::fprintf(stderr, "threads bench: the import measurements did not run\n");
    return 1;
  }
  pellum::set_sink(nullptr);
  std::printf("semaphore producer/consumer across two guest threads: %.1f ns per item; the same waits and releases in "
              "one thread: %.1f ns per item; ratio %.2f\n",
              two, one, two / one);
  std::printf("uncontended Enter/LeaveCriticalSection pair: %.1f ns; direct guest call: %.1f ns; ratio %.2f\n", pair,
              direct, pair / direct);
  std::printf("QueryPerformanceFrequency as a leaf: %.1f ns per call; through dispatch (jit.leaves=0): %.1f ns; ratio "
              "%.2f\n",
              qpf_leaf, qpf_dispatch, qpf_leaf / qpf_dispatch);
  std::printf("TlsGetValue as a leaf: %.1f ns per call; through dispatch (jit.leaves=0): %.1f ns; ratio %.2f\n",
              tls_leaf, tls_dispatch, tls_leaf / tls_dispatch);
  return 0;
}
