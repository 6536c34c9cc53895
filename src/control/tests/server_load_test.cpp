// The server's poll loop under crowds on loopback: slow and silent clients
// held for 10 s and a burst of 2,000 requests leave /status answered
// promptly, and every descriptor and the memory come back afterwards.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "tarn/config.h"
#include "tarn/control/control.h"
#include "ziz_testing/http_client.hpp"

namespace {

using namespace ziz::testing;
using Clock = std::chrono::steady_clock;

int g_port = 0;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

int open_descriptors() {
  int n = 0;
  DIR* d = opendir("/proc/self/fd");
  while (d && readdir(d)) ++n;
  if (d) closedir(d);
  return n;
}

long resident_bytes() {
  long pages = 0, resident = 0;
  FILE* f = std::fopen("/proc/self/statm", "r");
  if (f && std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
  if (f) std::fclose(f);
  return resident * sysconf(_SC_PAGESIZE);
}

// A socket connecting to the server without waiting for it to accept.
int connect_later() {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(g_port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (s >= 0 && connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno != EINPROGRESS) {
    close(s);
    return -1;
  }
  return s;
}

// True once the server has closed (or reset) the socket.
bool server_closed(int s) {
  char sink[512];
  ssize_t n = recv(s, sink, sizeof sink, MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != ENOTCONN);
}

struct Latencies {
  std::vector<double> ms;
  int unanswered = 0;
  double percentile(double p) const {
    if (ms.empty()) return 0;
    std::vector<double> sorted = ms;
    std::sort(sorted.begin(), sorted.end());
    return sorted[std::min(sorted.size() - 1, static_cast<std::size_t>(p * static_cast<double>(sorted.size())))];
  }
};

// /status every 100 ms for seconds.
Latencies poll_status(double seconds) {
  Latencies l;
  Clock::time_point end = Clock::now() + std::chrono::milliseconds(static_cast<long>(seconds * 1000));
  for (Clock::time_point next = Clock::now(); next < end; next += std::chrono::milliseconds(100)) {
    std::this_thread::sleep_until(next);
    Clock::time_point asked = Clock::now();
    HttpReply r = http_raw(g_port, "GET /status HTTP/1.1\r\n\r\n", 5.0);
    if (r.status == 200) {
      l.ms.push_back(ms_since(asked));
    } else {
      ++l.unanswered;
    }
  }
  return l;
}

class ServerLoad : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // 700 clients and the server's own connections in one process.
    rlimit files{};
    getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = std::min<rlim_t>(files.rlim_max, 4096);
    setrlimit(RLIMIT_NOFILE, &files);
    char name[] = "tarn_control_load_test";
    char* argv[] = {name, nullptr};
    tarn::config::runtime_config_init(1, argv);
    g_port = free_loopback_port();
    ASSERT_EQ(tarn::native::control_start(g_port), g_port);
    // Every connection place used once, and the client threads' stacks
    // made, before anything is measured.
    std::vector<int> warm;
    for (int i = 0; i < 80; ++i) {
      int s = connect_loopback(g_port);
      if (s >= 0) send(s, "G", 1, MSG_NOSIGNAL);
      warm.push_back(s);
    }
    for (int s : warm) close(s);
    burst(16, 4);
    std::thread([] {}).join();
    settle(open_descriptors());
  }

  void SetUp() override {
    descriptors_ = open_descriptors();
    resident_ = resident_bytes();
  }

  // The server's side closes within its drain and head deadlines.
  static bool settle(int descriptors) {
    Clock::time_point until = Clock::now() + std::chrono::seconds(5);
    while (open_descriptors() > descriptors && Clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return open_descriptors() <= descriptors;
  }

  void expect_back_to_start() {
    EXPECT_TRUE(settle(descriptors_)) << open_descriptors() << " descriptors open, " << descriptors_ << " at the start";
    EXPECT_LE(resident_bytes(), resident_ + (1l << 20)) << "resident " << resident_ << " at the start";
  }

  // clients each asking /status requests times in turn; the slowest
  // request's milliseconds, and how many were not answered 200.
  static std::pair<double, int> burst(int clients, int requests) {
    std::vector<std::thread> threads;
    std::vector<double> slowest(static_cast<std::size_t>(clients), 0);
    std::atomic<int> failed{0};
    for (int c = 0; c < clients; ++c) {
      threads.emplace_back([&, c] {
        for (int i = 0; i < requests; ++i) {
          Clock::time_point asked = Clock::now();
          if (http_get(g_port, "/status").status != 200) ++failed;
          slowest[static_cast<std::size_t>(c)] = std::max(slowest[static_cast<std::size_t>(c)], ms_since(asked));
        }
      });
    }
    for (std::thread& t : threads) t.join();
    return {*std::max_element(slowest.begin(), slowest.end()), failed.load()};
  }

  int descriptors_ = 0;
  long resident_ = 0;
};

// 200 clients sending a byte a second, reconnecting when closed, and 500
// connects that never send: every poll answered, p99 under 100 ms.
TEST_F(ServerLoad, SlowAndSilentClientsLeaveStatusPrompt) {
  std::atomic<bool> stop{false};
  std::thread crowd([&] {
    const std::string request = "GET /status HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(g_port) + "\r\n\r\n";
    std::vector<int> silent, slow(200, -1);
    std::vector<std::size_t> sent(slow.size(), 0);
    for (int i = 0; i < 500; ++i) silent.push_back(connect_later());
    for (Clock::time_point tick = Clock::now(); !stop; tick += std::chrono::seconds(1)) {
      for (std::size_t i = 0; i < slow.size(); ++i) {
        if (slow[i] >= 0 && server_closed(slow[i])) {
          close(slow[i]);
          slow[i] = -1;
        }
        if (slow[i] < 0) {
          slow[i] = connect_later();
          sent[i] = 0;
        }
        if (send(slow[i], request.data() + sent[i] % request.size(), 1, MSG_NOSIGNAL | MSG_DONTWAIT) == 1) ++sent[i];
      }
      while (!stop && Clock::now() < tick + std::chrono::seconds(1)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }
    for (int s : silent) close(s);
    for (int s : slow) close(s);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  Latencies status = poll_status(10.0);
  stop = true;
  crowd.join();
  EXPECT_EQ(status.unanswered, 0);
  EXPECT_EQ(status.ms.size(), 100u);
  EXPECT_LT(status.percentile(0.99), 100.0) << "p50 " << status.percentile(0.5) << " ms";
  expect_back_to_start();
}

// 2,000 requests from 16 clients: each served well inside the 1 s a
// dropped connect would wait to be tried again.
TEST_F(ServerLoad, ABurstIsServedWithoutRetriedConnects) {
  auto [slowest, failed] = burst(16, 125);
  EXPECT_EQ(failed, 0);
  EXPECT_LT(slowest, 200.0);
  expect_back_to_start();
}

}  // namespace
