// The server's poll loop under crowds on loopback: slow and silent clients
// held for 10 s and a burst of 2,000 requests leave /status answered
// promptly, and every descriptor and the memory come back afterwards.
#include <gtest/gtest.h>
#include <dirent.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "load_clients.hpp"
#include "tarn/config.h"
#include "tarn/control/control.h"
#include "ziz_testing/http_client.hpp"

namespace {

using namespace tarn::control_testing;
using Clock = std::chrono::steady_clock;

int g_port = 0;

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

// The server's side closes within its drain and head deadlines.
bool settle(int descriptors) {
  Clock::time_point until = Clock::now() + std::chrono::seconds(5);
  while (open_descriptors() > descriptors && Clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return open_descriptors() <= descriptors;
}

class ServerLoad : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // 700 clients and the server's own connections in one process.
    raise_descriptor_limit(4096);
    char name[] = "tarn_control_load_test";
    char* argv[] = {name, nullptr};
    tarn::config::runtime_config_init(1, argv);
    g_port = ziz::testing::free_loopback_port();
    ASSERT_EQ(tarn::native::control_start(g_port), g_port);
    // Every connection place used once, and the client threads' stacks
    // made, before anything is measured.
    std::vector<int> warm;
    for (int i = 0; i < 80; ++i) {
      int s = ziz::testing::connect_loopback(g_port);
      if (s >= 0) send(s, "G", 1, MSG_NOSIGNAL);
      warm.push_back(s);
    }
    for (int s : warm) close(s);
    burst(g_port, 16, 4);
    { Crowd crowd(g_port, 1, 1); }
    settle(open_descriptors());
  }

  void SetUp() override {
    descriptors_ = open_descriptors();
    resident_ = resident_bytes();
  }

  void expect_back_to_start() {
    EXPECT_TRUE(settle(descriptors_)) << open_descriptors() << " descriptors open, " << descriptors_ << " at the start";
    EXPECT_LE(resident_bytes(), resident_ + (1l << 20)) << "resident " << resident_ << " at the start";
  }

  int descriptors_ = 0;
  long resident_ = 0;
};

// 200 clients sending a byte a second, connecting again when closed, and
// 500 connects that never send: every poll answered, p99 under the second a
// loop held by one slow client would cost. The figures under load are the
// server benchmark's.
TEST_F(ServerLoad, SlowAndSilentClientsLeaveStatusPrompt) {
  Latencies status;
  {
    Crowd crowd(g_port, 200, 500);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    status = poll_status(g_port, 10.0, 100);
  }
  EXPECT_EQ(status.unanswered, 0);
  EXPECT_EQ(status.ms.size(), 100u);
  EXPECT_LT(status.percentile(0.99), 1000.0) << "p50 " << status.percentile(0.5) << " ms";
  expect_back_to_start();
}

// 2,000 requests from 16 clients: each served inside the 1 s a dropped
// connect would wait to be tried again.
TEST_F(ServerLoad, ABurstIsServedWithoutRetriedConnects) {
  Latencies all = burst(g_port, 16, 125);
  EXPECT_EQ(all.unanswered, 0);
  ASSERT_EQ(all.ms.size(), 2000u);
  EXPECT_LT(*std::max_element(all.ms.begin(), all.ms.end()), 1000.0);
  expect_back_to_start();
}

}  // namespace
