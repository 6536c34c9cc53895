// Whole runs of the host on the stand-in game: /screenshot is the presented
// frame as a PNG, a second shot replaces the first, a run that stops
// drawing answers 504 and serves again when it resumes, many shots keep
// the host's memory flat, only the token gets a shot, and a client that
// never reads is dropped without holding anything up.
#include <gtest/gtest.h>
#include <dirent.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>
#include <algorithm>

#include "control_host_run.hpp"
#include "png_reader.hpp"
#include "ziz_testing/child.hpp"
#include "ziz_testing/http_client.hpp"

namespace {

using namespace ziz::testing;
using tarn::control_testing::decode;
using tarn::control_testing::Decoded;
using tarn::control_testing::HostRun;
using tarn::control_testing::read_file;
using tarn::control_testing::rgb_at;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kClearColour = 0x204060;  // the stand-in clears to it every frame

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The PNG read back completely, sized as /status says, centre pixel the
// stand-in's clear colour.
void expect_presented_frame(HostRun& run, const std::string& png) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(png.data());
  Decoded d = decode(bytes, png.size());
  ASSERT_EQ(d.error, "");
  EXPECT_EQ(d.width, std::uint32_t(run.status_number("presentation_width")));
  EXPECT_EQ(d.height, std::uint32_t(run.status_number("presentation_height")));
  const std::size_t raw = std::size_t(d.height) * (3 * std::size_t(d.width) + 1);
  EXPECT_EQ(png.size(), raw + 5 * ((raw + 65534) / 65535) + 63);
  EXPECT_EQ(rgb_at(d, d.width / 2, d.height / 2), kClearColour);
}

// Waits until frames_presented holds still for a quarter second.
bool frames_stop(HostRun& run) {
  long last = run.frames();
  for (int i = 0; i < 40; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    long now = run.frames();
    if (now == last && now > 0) return true;
    last = now;
  }
  return false;
}

bool frames_advance(HostRun& run) {
  long from = run.frames();
  for (int i = 0; i < 100; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (run.frames() > from + 2) return true;
  }
  return false;
}

// VmRSS of the host process in bytes, -1 when unreadable.
long rss_bytes(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6)) * 1024;
  }
  return -1;
}

int open_descriptors(pid_t pid) {
  int n = 0;
  DIR* d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  while (d && readdir(d)) ++n;
  if (d) closedir(d);
  return n;
}

TEST(ScreenshotRun, CurlSavesThePresentedFrame) {
  HostRun run("normal");
  ASSERT_TRUE(run.ready()) << run.log();
  const std::string path = testing::TempDir() + "s." + std::to_string(getpid()) + ".png";
  for (int shot = 1; shot <= 2; ++shot) {
    SCOPED_TRACE(shot);
    ChildResult curl = run_program({"curl", "-s", "-o", path, "-w", "%{http_code} %{content_type}", "-H",
                                    "X-Tarn-Token: " + read_file(run.live() + "/control.token"),
                                    "http://127.0.0.1:" + std::to_string(run.port()) + "/screenshot"});
    ASSERT_EQ(curl.out, "200 image/png") << run.log();
    expect_presented_frame(run, read_file(path));
    EXPECT_EQ(run.status_number("screenshots"), shot);
  }
  std::remove(path.c_str());
}

// The stand-in stops drawing at a press of P: no frame ends, so the shot
// is withdrawn at 10 s; after the next press the frames resume and the
// next shot starts clean.
TEST(ScreenshotRun, NoFrameEndFor10sIs504AndResumingServesTheNext) {
  HostRun run("pausable");
  ASSERT_TRUE(run.ready()) << run.log();
  auto press_p = [&] { return http_get(run.port(), "/key?name=P", run.token_header()).status; };
  ASSERT_EQ(press_p(), 200);
  ASSERT_TRUE(frames_stop(run)) << "the stand-in kept drawing";
  const long stopped_at = run.frames();

  Clock::time_point asked = Clock::now();
  HttpReply late = http_get(run.port(), "/screenshot", run.token_header());
  double waited = seconds_since(asked);
  EXPECT_EQ(late.status, 504);
  EXPECT_EQ(late.body,
            "the renderer did not complete a capturable frame within 10s.\nThe run is stuck, still loading, or not "
            "presenting -- ask /status for its frame count.\n");
  EXPECT_GE(waited, 9.9);
  EXPECT_LT(waited, 14.0);
  EXPECT_EQ(run.frames(), stopped_at);
  EXPECT_EQ(run.status_number("screenshots"), 0);

  ASSERT_EQ(press_p(), 200);
  ASSERT_TRUE(frames_advance(run)) << run.log();
  HttpReply shot = http_get(run.port(), "/screenshot", run.token_header());
  ASSERT_EQ(shot.status, 200) << shot.body;
  expect_presented_frame(run, shot.body);
  EXPECT_EQ(run.status_number("screenshots"), 1);
}

// Each shot frees the one before: 45 more 2.7 MB shots leave the host's
// resident size within one PNG of where it stood after 5.
TEST(ScreenshotRun, FiftyShotsKeepTheHostsMemoryFlat) {
  HostRun run("large");
  ASSERT_TRUE(run.ready()) << run.log();
  long after_five = -1;
  std::size_t png_size = 0;
  for (int shot = 1; shot <= 50; ++shot) {
    HttpReply r = http_get(run.port(), "/screenshot", run.token_header());
    ASSERT_EQ(r.status, 200) << "shot " << shot << ": " << r.body;
    png_size = r.body.size();
    if (shot == 1) expect_presented_frame(run, r.body);
    if (shot == 5) after_five = rss_bytes(run.pid());
  }
  long after_fifty = rss_bytes(run.pid());
  ASSERT_GT(after_five, 0);
  EXPECT_GT(png_size, 2000000u) << "the stand-in's large frame is 1280x720";
  EXPECT_LE(after_fifty, after_five + long(png_size)) << "RSS " << after_five << " after 5, " << after_fifty
                                                      << " after 50";
  EXPECT_EQ(run.status_number("screenshots"), 50);
}

// The player's screen is for the token's holder, and for no page of
// another site even with it.
TEST(ScreenshotRun, OnlyTheTokenGetsTheScreen) {
  HostRun run("normal");
  ASSERT_TRUE(run.ready()) << run.log();
  struct Case {
    const char* name;
    std::string headers;
    int status;
  } cases[] = {
      {"no token", "", 403},
      {"token", run.token_header(), 200},
      {"token, cross-site page", run.token_header() + "Sec-Fetch-Site: cross-site\r\n", 403},
      {"token, same-site page", run.token_header() + "Sec-Fetch-Site: same-site\r\n", 403},
  };
  for (const Case& c : cases) {
    HttpReply r = http_get(run.port(), "/screenshot", c.headers);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body.substr(0, 120);
  }
  EXPECT_EQ(run.status_number("screenshots"), 1);
}

// Readers of a 1920x1080 shot that take it whole, never read (the smallest
// receive buffer) or read a trickle: the last two are dropped at the send
// deadline, and none of them holds /status up meanwhile.
TEST(ScreenshotRun, ReadersThatDoNotKeepUpAreDroppedAndHoldNothingUp) {
  HostRun run("full");
  ASSERT_TRUE(run.ready()) << run.log();
  ASSERT_EQ(http_get(run.port(), "/screenshot", run.token_header()).status, 200);
  const long resident = rss_bytes(run.pid());
  const int descriptors = open_descriptors(run.pid());
  enum class Reader { kWhole, kNever, kTrickle };
  struct Case {
    const char* name;
    Reader reader;
    bool whole;
    double min_s, max_s;  // until the reply ended
  } cases[] = {
      {"whole", Reader::kWhole, true, 0, 5},
      {"never reads, then reads after 14 s", Reader::kNever, false, 14, 16},
      {"reads a trickle", Reader::kTrickle, false, 9.5, 13},
  };
  const std::string get = "GET /screenshot HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(run.port()) + "\r\n" +
                          run.token_header() + "\r\n";
  struct Outcome {
    double seconds = 0;
    std::size_t received = 0;
  } outcomes[3];
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i) {
    readers.emplace_back([&, i] {
      const Case& c = cases[i];
      int sock = connect_loopback(run.port(), c.reader == Reader::kWhole ? 0 : 1);  // raised to the minimum
      ASSERT_GE(sock, 0);
      ASSERT_EQ(send(sock, get.data(), get.size(), MSG_NOSIGNAL), ssize_t(get.size()));
      Clock::time_point asked = Clock::now();
      if (c.reader == Reader::kNever) std::this_thread::sleep_for(std::chrono::seconds(14));
      char chunk[1 << 16];
      for (;;) {
        ssize_t n = recv(sock, chunk, c.reader == Reader::kTrickle ? 1024 : sizeof chunk, 0);
        if (n < 1) break;
        outcomes[i].received += std::size_t(n);
        if (c.reader == Reader::kTrickle) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      outcomes[i].seconds = seconds_since(asked);
      close(sock);
    });
  }
  // /status every 100 ms while the readers wait.
  std::vector<double> status_ms;
  int unanswered = 0;
  for (int poll = 0; poll < 110; ++poll) {
    Clock::time_point asked = Clock::now();
    HttpReply status = http_get(run.port(), "/status");
    if (status.status == 200) {
      status_ms.push_back(seconds_since(asked) * 1000);
    } else {
      ++unanswered;
    }
    std::this_thread::sleep_until(asked + std::chrono::milliseconds(100));
  }
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(unanswered, 0);
  ASSERT_FALSE(status_ms.empty());
  // Under the second a loop held by a reader would cost; the latency
  // figures are the server benchmark's.
  EXPECT_LT(*std::max_element(status_ms.begin(), status_ms.end()), 1000.0);
  const std::size_t png = std::size_t(1080) * (3 * 1920 + 1);  // at least the raw rows
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(outcomes[i].received > png, cases[i].whole) << outcomes[i].received << " bytes";
    EXPECT_GE(outcomes[i].seconds, cases[i].min_s);
    EXPECT_LT(outcomes[i].seconds, cases[i].max_s);
  }
  EXPECT_EQ(run.status_number("screenshots"), 4);
  HttpReply next = http_get(run.port(), "/screenshot", run.token_header());
  ASSERT_EQ(next.status, 200);
  expect_presented_frame(run, next.body);
  // Every connection closed and every reply's memory given back, once the
  // renderer has let go of its last capture too.
  for (auto until = Clock::now() + std::chrono::seconds(20);
       Clock::now() < until &&
       (open_descriptors(run.pid()) > descriptors || rss_bytes(run.pid()) > resident + (1l << 20));) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_LE(open_descriptors(run.pid()), descriptors);
  EXPECT_LE(rss_bytes(run.pid()), resident + (1l << 20)) << "RSS " << resident << " at the start";
}

}  // namespace
