// Whole runs of the host with --ziv-probe and --vk on the stand-in engine:
// exit codes, the lines each run must log in order, and the frame the
// substituted renderer presents.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "ziz_testing/host_run.hpp"
#include "ziz_testing/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

using ziz::testing::HostRun;
HostRun run_host(const char* installation, std::vector<std::string> options, std::vector<std::string> extra_env = {}) {
  return ziz::testing::run_host(ZIZ_PROGRAM, ZIZ_INSTALLATIONS, installation, std::move(options), extra_env);
}

// Empty when every line is found after the one before; else the first missing.
std::string missing_in_order(const std::string& log, const std::vector<std::string>& lines) {
  std::size_t at = 0;
  for (const std::string& line : lines) {
    std::size_t found = log.find(line, at);
    if (found == std::string::npos) return line;
    // Searching resumes after the match, so a line listed twice must occur twice. With the log "a
    // b a", the list b, a is found in full, while b, b returns the second b.
    at = found + line.size();
  }
  return "";
}

TEST(ZivProgram, TheProbeRegistersAHostClassAtTheFirstCreateInstanceOrFailsTheRun) {
  struct Case {
    const char* name;
    const char* installation;
    int exit_code;
    std::vector<std::string> lines;
  } cases[] = {
      {"passes",
       "ziv",
       0,
       {"probe: armed on ozMetaObject::createInstance 0x", "=== ZIV host-class probe (C008: is the mechanism EXERCISED?)",
        "  ok    meta object allocated            0x", "  ok    meta+0x48 instance size       0x10\n",
        "  ok    meta+0x1a isAbstract          0\n", "  ok    createInstance returned         0x",
        "  ok    object vptr == our vtable      0x", "  info  host vtable slots dispatched during construction: 0\n",
        "  PROBE PASSED -- zevIVUrud constructs a host-defined class\n", "run: returned eax=0x00000000"}},
      {"a game that never calls createInstance",
       "ziv-never",
       1,
       {"trigger NEVER FIRED: 0x", "(the engine's first createInstance -- proof that pools and ZIV are up",
        "ziv-probe: FAILED (rc=-1)\n"}},
      {"a zevIVUrud without the export",
       "ziv-noexport",
       1,
       {"probe: zevIVUrud does not export createInstance; cannot arm\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The expected lines that show an address stop at 0x, because the address itself is not part
    // of what the run promises.
    HostRun r = run_host(c.installation, {"--ziv-probe"});
    EXPECT_EQ(r.exit_code, c.exit_code) << r.log;
    EXPECT_EQ(missing_in_order(r.log, c.lines), "") << r.log;
  }
}

// The centre pixel of a binary PPM as RRGGBB; -1 when it cannot be read.
long ppm_centre(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::string magic;
  int w = 0, h = 0, max = 0;
  in >> magic >> w >> h >> max;
  // Takes the one whitespace byte that ends the header. Left in place, it would shift each channel
  // read below by one byte.
  in.get();
  // A header that fails to parse leaves a size at 0 or the maximum at something other than 255,
  // and is refused here. The maximum of 255 also guarantees one byte per channel, which the offset
  // below depends on.
  if (magic != "P6" || w <= 0 || h <= 0 || max != 255) return -1;
  // Skips the rows above the middle one, then half a row, at three bytes a pixel. In a 4x2 image
  // that is (1 * 4 + 2) * 3 = 18 bytes, the start of pixel 2 in row 1.
  in.seekg(static_cast<std::streamoff>((static_cast<long>(h) / 2 * w + w / 2) * 3), std::ios::cur);
  unsigned char px[3];
  if (!in.read(reinterpret_cast<char*>(px), 3)) return -1;
  return (px[0] << 16) | (px[1] << 8) | px[2];
}

// The lines before and after the one about ozDxVisualContext, which is where the two substitution
// tests differ. Each test puts its own version between this list and kConstructed.
const std::vector<std::string> kSubstituted = {
    "roVo: substitution armed on ozMetaObject::createInstance 0x",
    "=== roVoVisualContext: substituting the renderer ===\n",
    "  vtable seeded from ozDx8VisualContext 0x",
    ": 251 inherited, 98 device-touching slots removed, 83 still pure\n",
    "  ozVisualContext      -> roVoVisualContext\n"};
const std::vector<std::string> kConstructed = {
    "  ozDx8VisualContext   -> roVoVisualContext\n",
    "  ozVisualContext now resolves to roVoVisualContext.",
    "roVo: the constructed roVoVisualContext at 0x",
    "      2 of 12 are zero.",
    "gpu: 3 frame(s) presented"};

// Takes the first list by value, so appending to it leaves the shared constant unchanged for the
// next test.
std::vector<std::string> joined(std::vector<std::string> a, const std::string& middle, const std::vector<std::string>& b) {
  a.push_back(middle);
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(ZivProgram, TheSubstitutedRendererClearsAndPresentsThreeFrames) {
  ziz::testing::TempDir shots;
  fs::path shot = shots / "v.ppm";
  HostRun r = run_host("vk", {"--vk"}, {"TARN_SHOT=" + shot.string(), "TARN_SHOT_EVERY=1"});
  ASSERT_EQ(r.exit_code, 0) << "the guest's first failed check is its exit code\n" << r.log;
  EXPECT_EQ(missing_in_order(r.log, joined(kSubstituted, "  ozDxVisualContext    -> roVoVisualContext\n", kConstructed)),
            "")
      << r.log;
  // The guest's clear colour (0.25, 0.5, 0.75).
  long centre = ppm_centre(shot);
  // Must stop the test on -1: its shifted and masked channels would each read as 255 and hide that
  // the picture could not be read.
  ASSERT_GE(centre, 0) << r.log;
  // Each channel is the clear value times 255, rounded: 63.75, 127.5 and 191.25. The tolerance of
  // 2 allows for a different rounding in the renderer.
  int want[3] = {64, 128, 191};
  for (int c = 0; c < 3; ++c) {
    // Shifts by 16, 8 and 0 for red, green and blue, matching the packing in ppm_centre.
    EXPECT_NEAR((centre >> (16 - 8 * c)) & 0xFF, want[c], 2) << "channel " << c << "\n" << r.log;
  }
}

TEST(ZivProgram, TheSubstitutionWaitsForTheContextClassesAndHappensOnce) {
  HostRun r = run_host("vk-late", {"--vk"});
  ASSERT_EQ(r.exit_code, 0) << r.log;
  EXPECT_EQ(missing_in_order(r.log,
                             joined(kSubstituted, "  ozDxVisualContext    not registered yet -- NOT rebound\n", kConstructed)),
            "")
      << r.log;
  const std::string banner = "=== roVoVisualContext: substituting the renderer ===";
  // The banner is already known to be present from the ordered check, so equal first and last
  // positions prove a single substitution.
  EXPECT_EQ(r.log.find(banner), r.log.rfind(banner)) << r.log;
}

TEST(ZivProgram, ARemovedSlotStopsTheRunUnlessPermissiveModeWalksPastIt) {
  struct Case {
    const char* name;
    std::vector<std::string> options;
    int exit_code;
    int signal;
    std::vector<std::string> lines;
  } cases[] = {
      {"stops naming the slot",
       {"--vk"},
       -1,
       SIGABRT,
       {"*** roVoVisualContext: the engine dispatched vtable SLOT 72, which this host class does not implement."}},
      {"permissive answers 0, pops five and lists it",
       {"--vk", "--vk-permissive"},
       0,
       0,
       {"roVo: PERMISSIVE MODE -- unimplemented renderer slots will be IGNORED",
        "roVo: PERMISSIVE -- slot 72 (roVoVisualContext) ignored, returning 0 and popping 5 argument(s).\n",
        "ozVk: PERMISSIVE MODE ignored these slots", "        slot  72  x1\n", "      1 distinct slot(s), 1 call(s)."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HostRun r = run_host("vk-slot72", c.options);
    EXPECT_EQ(r.exit_code, c.exit_code) << r.log;
    EXPECT_EQ(r.signal, c.signal) << r.log;
    EXPECT_EQ(missing_in_order(r.log, c.lines), "") << r.log;
  }
}

TEST(ZivProgram, TwoRenderersAreRefused) {
  HostRun r = run_host("vk", {"--vk", "--d3d8"});
  // The exit code 2 sets a refused command line apart from the 1 of a failed probe.
  EXPECT_EQ(r.exit_code, 2) << r.log;
  EXPECT_NE(r.log.find("zizivorazu: --d3d8 and --vk are two different renderers for the same engine. Pick one"),
            std::string::npos)
      << r.log;
}

}  // namespace
