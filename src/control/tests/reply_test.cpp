// A reply has 10 s in all to go out: a reader that takes it whole gets every
// byte at once, and one that never reads or reads a trickle is given up at
// that deadline, so one client cannot hold the server.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tarn/control/control.h"

namespace {

using Clock = std::chrono::steady_clock;

enum class Reader { kWhole, kNever, kTrickle };

struct Case {
  const char* name;
  Reader reader;
  bool all_arrive;
  double min_s, max_s;  // how long the reply took to give up or finish
};

struct Outcome {
  double seconds = 0;
  std::size_t received = 0;
};

TEST(ReplySendDeadline, OneDeadlineForTheWholeReply) {
  // More than a trickle of 4 KiB per 5 ms moves in 10 s.
  const std::vector<char> body(32u << 20, 'x');
  const std::string head =
      "HTTP/1.1 200 OK\r\nContent-Type: image/png\r\nContent-Length: 33554432\r\nConnection: close\r\n\r\n";
  const Case cases[] = {
      {"whole", Reader::kWhole, true, 0, 5},
      {"never reads", Reader::kNever, false, 9.5, 12},
      {"reads a trickle", Reader::kTrickle, false, 9.5, 12},
  };
  Outcome outcomes[3];
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) {
    threads.emplace_back([&, i] {
      int pair[2];
      ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
      std::atomic<bool> sent{false};
      std::thread reader([&] {
        char chunk[1 << 16];
        if (cases[i].reader == Reader::kNever) {
          while (!sent) std::this_thread::sleep_for(std::chrono::milliseconds(20));
          return;
        }
        bool trickle = cases[i].reader == Reader::kTrickle;
        for (;;) {
          ssize_t n = recv(pair[1], chunk, trickle ? 4096 : sizeof chunk, 0);
          if (n < 1) return;
          outcomes[i].received += std::size_t(n);
          if (trickle) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
      });
      Clock::time_point start = Clock::now();
      tarn::native::control_reply_bytes(pair[0], 200, "OK", "image/png", body.data(), body.size());
      outcomes[i].seconds = std::chrono::duration<double>(Clock::now() - start).count();
      sent = true;
      close(pair[0]);
      reader.join();
      close(pair[1]);
    });
  }
  for (std::thread& t : threads) t.join();
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_GE(outcomes[i].seconds, cases[i].min_s);
    EXPECT_LT(outcomes[i].seconds, cases[i].max_s);
    if (cases[i].all_arrive) {
      EXPECT_EQ(outcomes[i].received, head.size() + body.size());
    } else {
      EXPECT_LT(outcomes[i].received, body.size());
    }
  }
}

}  // namespace
