// Loopback client crowds for the server's load test and benchmark.
#include "load_clients.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <string>

#include "ziz_testing/http_client.hpp"

namespace tarn::control_testing {
namespace {

using Clock = std::chrono::steady_clock;

// Puts load on a loopback server and measures how /status holds up. time_status makes one request
// and records either a latency or an unanswered count; poll_status repeats it on a fixed schedule
// and burst from several threads at once. Crowd holds its slow and silent sockets on a thread of
// its own, opened through connect_later, until its destructor stops and joins that thread.
double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// True once the server has closed (or reset) the socket.
bool server_closed(int s) {
  char sink[512];
  ssize_t n = recv(s, sink, sizeof sink, MSG_DONTWAIT);
  // 0 is an orderly close. ENOTCONN means the connect is still under way, so it does not count as
  // closed. Reply bytes are read and dropped, and a close behind them shows on a later call.
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != ENOTCONN);
}

}  // namespace

void raise_descriptor_limit(unsigned want) {
  rlimit files{};
  getrlimit(RLIMIT_NOFILE, &files);
  // Never lowers the soft limit or passes the hard one: soft 1024, hard 4096 and want 8192 give
  // 4096, while want 512 leaves 1024.
  files.rlim_cur = std::max(files.rlim_cur, std::min<rlim_t>(files.rlim_max, want));
  setrlimit(RLIMIT_NOFILE, &files);
}

void plain_loopback_server(int port) {
  int s = ziz::testing::listen_loopback(port);
  if (s < 0) return;
  std::thread([s] {
    static const char kReply[] = "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nConnection: close\r\n\r\n{}\n";
    char buf[1024];
    for (;;) {
      int c = accept(s, nullptr, nullptr);
      if (c < 0) continue;
      // MSG_NOSIGNAL keeps a client that has already gone from killing the process with SIGPIPE.
      // The - 1 leaves out the literal's NUL.
      if (recv(c, buf, sizeof buf, 0) > 0) send(c, kReply, sizeof kReply - 1, MSG_NOSIGNAL);
      close(c);
    }
  }).detach();
}

int connect_later(int port) {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // EINPROGRESS is the usual answer of a non-blocking connect, so the socket is kept.
  if (s >= 0 && connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno != EINPROGRESS) {
    close(s);
    return -1;
  }
  return s;
}

double Latencies::percentile(double p) const {
  if (ms.empty()) return 0;
  std::vector<double> sorted = ms;
  std::sort(sorted.begin(), sorted.end());
  // p is a fraction. Of 100 samples, 0.5 picks index 50, and 1.0 gives 100, which is capped to the
  // last index, 99.
  return sorted[std::min(sorted.size() - 1, static_cast<std::size_t>(p * static_cast<double>(sorted.size())))];
}

void time_status(int port, Latencies* l) {
  Clock::time_point asked = Clock::now();
  // A reply with a status other than 200 also counts as unanswered.
  if (ziz::testing::http_raw(port, "GET /status HTTP/1.1\r\n\r\n", 5.0).status == 200) {
    l->ms.push_back(ms_since(asked));
  } else {
    ++l->unanswered;
  }
}

Latencies poll_status(int port, double seconds, int period_ms) {
  Latencies l;
  Clock::time_point end = Clock::now() + std::chrono::milliseconds(static_cast<long>(seconds * 1000));
  // next advances from the planned time, not from the reply, so a slow answer does not shift the
  // schedule; overdue requests go out at once.
  for (Clock::time_point next = Clock::now(); next < end; next += std::chrono::milliseconds(period_ms)) {
    std::this_thread::sleep_until(next);
    time_status(port, &l);
  }
  return l;
}

Latencies burst(int port, int clients, int requests) {
  // One result per thread needs no lock. The vector is sized before the threads start and does not
  // grow, so their references stay valid.
  std::vector<Latencies> each(static_cast<std::size_t>(clients));
  std::vector<std::thread> threads;
  for (Latencies& l : each) {
    threads.emplace_back([&l, port, requests] {
      for (int i = 0; i < requests; ++i) time_status(port, &l);
    });
  }
  for (std::thread& t : threads) t.join();
  Latencies all;
  for (const Latencies& l : each) {
    all.ms.insert(all.ms.end(), l.ms.begin(), l.ms.end());
    all.unanswered += l.unanswered;
  }
  return all;
}

Crowd::Crowd(int port, int slow_count, int silent_count) {
  thread_ = std::thread([this, port, slow_count, silent_count] {
    const std::string request = "GET /status HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
    // Clients are independent: their seconds begin at different moments,
    // in steps of 1/20 s, and the silent connects come 50 at a step.
    constexpr int kSteps = 20, kSilentPerStep = 50;
    std::vector<int> silent, slow(static_cast<std::size_t>(slow_count), -1);
    std::vector<std::size_t> sent(slow.size(), 0);
    Clock::time_point next = Clock::now();
    // stop_ is read once a step, so the destructor waits about 50 ms at most for the sleep to end.
    for (int step = 0; !stop_; ++step, next += std::chrono::milliseconds(1000 / kSteps)) {
      std::this_thread::sleep_until(next);
      for (int i = 0; i < kSilentPerStep && static_cast<int>(silent.size()) < silent_count; ++i) {
        silent.push_back(connect_later(port));
      }
      // Client i is visited when step % 20 equals i % 20: client 23 at steps 3, 23, 43, once a
      // second.
      for (std::size_t i = static_cast<std::size_t>(step % kSteps); i < slow.size(); i += kSteps) {
        if (slow[i] >= 0 && server_closed(slow[i])) {
          close(slow[i]);
          slow[i] = -1;
        }
        if (slow[i] < 0) {
          slow[i] = connect_later(port);
          sent[i] = 0;
        }
        // Only a byte actually taken advances sent, so one refused during the connect is tried
        // again a second later. The modulo starts the request over after its last byte.
        if (send(slow[i], request.data() + sent[i] % request.size(), 1, MSG_NOSIGNAL | MSG_DONTWAIT) == 1) ++sent[i];
      }
    }
    for (int s : silent) close(s);
    for (int s : slow) close(s);
  });
}

Crowd::~Crowd() {
  stop_ = true;
  thread_.join();
}

}  // namespace tarn::control_testing
