// Crowds of loopback clients for the server's load test and benchmark: slow
// clients that send a byte a second, connects that never send, bursts of
// /status, and the latency figures they leave.
#pragma once

#include <atomic>
#include <thread>
#include <vector>

namespace tarn::control_testing {

// Raises this process's open-file limit toward want (as far as the hard
// limit lets it): hundreds of clients and the server share it.
void raise_descriptor_limit(unsigned want);

// Serves 127.0.0.1:port on a detached thread the plainest way: accept, read
// once, answer a fixed reply, close. The floor any loopback HTTP server
// pays per connection.
void plain_loopback_server(int port);

// A socket connecting to 127.0.0.1:port without waiting for it to be
// accepted, -1 on failure.
int connect_later(int port);

struct Latencies {
  std::vector<double> ms;  // of each answered request
  int unanswered = 0;
  double percentile(double p) const;
};

// One GET /status on a new connection, timed into l.
void time_status(int port, Latencies* l);
// /status every period_ms for seconds.
Latencies poll_status(int port, double seconds, int period_ms);
// clients each asking /status requests times in turn.
Latencies burst(int port, int clients, int requests);

// slow clients, each sending a byte of a request a second and connecting
// again when the server closes it, and silent connects that never send
// (opened over the first second), until the crowd is destroyed.
class Crowd {
 public:
  Crowd(int port, int slow, int silent);
  ~Crowd();
  Crowd(const Crowd&) = delete;
  Crowd& operator=(const Crowd&) = delete;

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace tarn::control_testing
