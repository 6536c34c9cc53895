// Cost of one native run (switch in, one ALU instruction, switch out) against
// one trivial system call, measured in the same process.
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>

#include "ziz_native32/runner.hpp"

namespace n32 = ziz::native32;

int main() {
  n32::exit_if_unavailable();
  std::string error;
  auto runner = n32::Runner::open({}, &error);
  if (!runner) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  const uint8_t code[] = {0x01, 0xD8};  // add eax, ebx
  constexpr int kRuns = 1000000;
  using clock = std::chrono::steady_clock;

  n32::State in;
  in.gpr[n32::ESP] = runner->stack_top();
  uint32_t sink = 0;
  auto t0 = clock::now();
  for (int i = 0; i < kRuns; ++i) {
    in.gpr[n32::EBX] = static_cast<uint32_t>(i);
    sink += runner->run_bytes(code, sizeof code, in).state.gpr[n32::EAX];
  }
  auto t1 = clock::now();
  for (int i = 0; i < kRuns; ++i) sink += static_cast<uint32_t>(syscall(SYS_getppid));
  auto t2 = clock::now();

  double run_ns = std::chrono::duration<double, std::nano>(t1 - t0).count() / kRuns;
  double call_ns = std::chrono::duration<double, std::nano>(t2 - t1).count() / kRuns;
  std::printf("native run: %.1f ns (%.0f runs/s); getppid: %.1f ns; ratio %.2f (checksum %u)\n", run_ns,
              1e9 / run_ns, call_ns, run_ns / call_ns, sink);
  return 0;
}
