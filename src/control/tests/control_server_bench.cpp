// Benchmark: /status latency percentiles with the server idle, under 200
// slow clients and inside a 2,000-request burst from 16 clients, against
// one connect-send-receive with a plain loopback server in the same run.
// Required: p99 under load at most 10x the idle p99.
#include <algorithm>
#include <cstdio>

#include "load_clients.hpp"
#include "tarn/config.h"
#include "tarn/control/control.h"
#include "ziz_testing/http_client.hpp"

namespace {

using tarn::control_testing::Latencies;

// The next request starts only after the last one has returned, so this measures latency without
// any load of its own.
Latencies sequential(int port, int n) {
  Latencies l;
  for (int i = 0; i < n; ++i) tarn::control_testing::time_status(port, &l);
  return l;
}

// The columns follow the heading printed in main. The 1.0 percentile is the maximum.
void row(const char* name, const Latencies& l) {
  std::printf("  %-28s %8.3f %8.3f %8.3f %6zu %5d\n", name, l.percentile(0.5), l.percentile(0.99),
              l.percentile(1.0), l.ms.size(), l.unanswered);
}

}  // namespace

int main() {
  // The crowd alone holds 200 sockets open, and both ends of them live in this process.
  tarn::control_testing::raise_descriptor_limit(4096);
  char name[] = "control_server_bench";
  char* argv[] = {name, nullptr};
  tarn::config::runtime_config_init(1, argv);
  int ours = ziz::testing::free_loopback_port();
  if (tarn::native::control_start(ours) != ours) return 1;
  int plain = ziz::testing::free_loopback_port();
  tarn::control_testing::plain_loopback_server(plain);
  // Warm-up whose results are thrown away.
  sequential(ours, 200);
  sequential(plain, 200);

  Latencies floor = sequential(plain, 2000);
  Latencies idle = sequential(ours, 2000);
  Latencies slow;
  {
    // The block ends the crowd's lifetime, so its clients do not weigh on the burst below.
    tarn::control_testing::Crowd crowd(ours, 200, 0);
    slow = tarn::control_testing::poll_status(ours, 10.0, 5);
  }
  // 16 clients with 125 requests each make 2,000, as many as the sequential runs.
  Latencies burst = tarn::control_testing::burst(ours, 16, 125);

  std::printf("/status latency, ms             p50      p99      max  count unanswered\n");
  row("plain loopback exchange", floor);
  row("idle", idle);
  row("under 200 slow clients", slow);
  row("inside a 16-client burst", burst);
  double base = idle.percentile(0.99);
  // The worse of the two loads decides, so both have to stay within the limit.
  double worst = std::max(slow.percentile(0.99), burst.percentile(0.99));
  // With an idle p99 of 0.2 ms the limit is 2 ms. An unanswered request fails the benchmark
  // however good the percentiles are, and an idle p99 of zero fails it too, as there would be
  // nothing to compare with.
  bool ok = base > 0 && worst <= 10 * base && slow.unanswered == 0 && burst.unanswered == 0;
  std::printf("idle p99 %.2fx the plain exchange's; p99 under load %.2fx idle (slow %.2fx, burst %.2fx; required "
              "<= 10x): %s\n",
              floor.percentile(0.99) > 0 ? base / floor.percentile(0.99) : 0, base > 0 ? worst / base : 0,
              base > 0 ? slow.percentile(0.99) / base : 0, base > 0 ? burst.percentile(0.99) / base : 0,
              ok ? "ok" : "FAILS");
  return ok ? 0 : 1;
}
