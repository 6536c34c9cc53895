// Whole runs of the host on the stand-in game: /screenshot is the presented
// frame as a PNG, and a second shot replaces the first.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "control_host_run.hpp"
#include "ziz_testing/child.hpp"
#include "ziz_testing/http_client.hpp"

namespace {

using namespace ziz::testing;
using tarn::control_testing::HostRun;
using tarn::control_testing::read_file;

std::uint32_t be32(const std::string& s, std::size_t at) {
  auto b = [&](std::size_t i) { return std::uint32_t(std::uint8_t(s[at + i])); };
  return b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3);
}

// The RGB of pixel (x, y) of a stored-block PNG as the host writes it.
std::uint32_t pixel(const std::string& png, std::uint32_t x, std::uint32_t y) {
  std::size_t raw = std::size_t(y) * (3 * std::size_t(be32(png, 16)) + 1) + 1 + 3 * std::size_t(x);
  auto at = [&](std::size_t i) { return std::uint8_t(png[41 + 2 + 5 * (i / 65535 + 1) + i]); };
  return std::uint32_t(at(raw)) << 16 | at(raw + 1) << 8 | at(raw + 2);
}

TEST(ScreenshotRun, CurlSavesThePresentedFrame) {
  HostRun run("normal");
  ASSERT_TRUE(run.ready()) << run.log();
  const std::string path = testing::TempDir() + "s.png";
  for (int shot = 1; shot <= 2; ++shot) {
    SCOPED_TRACE(shot);
    ChildResult curl = run_program({"curl", "-s", "-o", path, "-w", "%{http_code} %{content_type}",
                                    "http://127.0.0.1:" + std::to_string(run.port()) + "/screenshot"});
    ASSERT_EQ(curl.out, "200 image/png") << run.log();
    std::string png = read_file(path);
    ASSERT_GT(png.size(), 57u);
    EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
    std::uint32_t w = be32(png, 16), h = be32(png, 20);
    EXPECT_EQ(w, std::uint32_t(run.status_number("presentation_width")));
    EXPECT_EQ(h, std::uint32_t(run.status_number("presentation_height")));
    const std::size_t raw = std::size_t(h) * (3 * std::size_t(w) + 1);
    ASSERT_EQ(png.size(), raw + 5 * ((raw + 65534) / 65535) + 63);
    // The stand-in clears to 0x204060 every frame.
    EXPECT_EQ(pixel(png, w / 2, h / 2), 0x204060u);
    EXPECT_EQ(run.status_number("screenshots"), shot);
  }
}

}  // namespace
