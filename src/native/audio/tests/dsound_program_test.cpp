// DirectSound guests under the whole host: the bytes a one-shot tone leaves
// in SDL's disk driver, and the play cursor's rate on the timed silent
// device and on SDL's dummy driver.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "ziz_testing/child.hpp"
#include "ziz_testing/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

// err holds the child's stdout followed by its stderr, as run joins them, so a search in it finds
// a line whichever stream the host or guest wrote it to.
struct HostRun {
  int exit_code;
  std::string err;
};

class DsoundProgram : public ::testing::Test {
 protected:
  // The fixed environment goes first and the test's own entries after it; ZIZ_PROGRAM is put in
  // front of the arguments. The child works in home_, and its config directory lies there too.
  // gtest builds a new fixture for each test, so tests don't share a home, but two runs inside one
  // test do.
  HostRun run(std::vector<std::string> args, std::vector<std::string> env) {
    std::vector<std::string> all = {"HOME=" + home_.string(), "XDG_CONFIG_HOME=" + (home_ / "cfg").string(),
                                    "PATH=/usr/bin:/bin", "TARN_LAN_PRESENCE=0", "SDL_VIDEODRIVER=offscreen"};
    all.insert(all.end(), env.begin(), env.end());
    args.insert(args.begin(), ZIZ_PROGRAM);
    ziz::testing::ChildResult c = ziz::testing::run_program_in(args, all, home_.string());
    return {c.exit_code, c.out + c.err};
  }
  ziz::testing::TempDir home_;
};

std::string installation(const char* name) { return std::string(ZIZ_INSTALLATIONS) + "/" + name; }

TEST_F(DsoundProgram, ToneLeavesExactlyItsFramesInTheDiskDriver) {
  std::string raw = (home_ / "a.raw").string();
  // The timescale shortens the delay the disk driver puts between its writes, so the tone reaches
  // the file faster than real time.
  HostRun r = run({"--run", installation("ds-tone")},
              {"SDL_AUDIODRIVER=disk", "SDL_AUDIO_DISK_OUTPUT_FILE=" + raw, "SDL_AUDIO_DISK_TIMESCALE=0.1"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.err.find("[guest] tone played"), std::string::npos) << r.err;
  std::ifstream in(raw, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Integer division drops a trailing partial float, and the copy below then takes whole floats
  // only. Copying also avoids reading a char buffer through a float pointer.
  std::vector<float> samples(bytes.size() / sizeof(float));
  std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));
  // The tone is expected panned fully right: the left side is cut by 10^(-10000/2000) = 1e-5,
  // giving 0.5 * 1e-5 = 5e-6. The loop compares with ==, so this must stay in float arithmetic
  // that rounds as the mixer's does.
  const float right = 0.5f, left = 0.5f * std::pow(10.0f, -10000.0f / 2000.0f);
  std::size_t tone = 0, silent = 0, other = 0;
  // Samples are interleaved left, right. The i + 1 bound keeps an odd last sample from being read
  // as half a frame.
  for (std::size_t i = 0; i + 1 < samples.size(); i += 2) {
    if (samples[i] == left && samples[i + 1] == right) {
      ++tone;
    } else if (samples[i] == 0.0f && samples[i + 1] == 0.0f) {
      ++silent;
    } else {
      ++other;
    }
  }
  // The tone count is exact, so one lost or repeated frame fails. The silence around the tone is
  // only reported, since its length isn't fixed here. A frame that is neither, such as an
  // interpolated or clipped one, lands in other.
  EXPECT_EQ(tone, 88200u) << silent << " silent frames";
  EXPECT_EQ(other, 0u);
}

TEST_F(DsoundProgram, CursorAdvancesAtTheMixerRateSilentOrOnTheDummyDriver) {
  struct Case {
    const char* driver;
    const char* guest;
    const char* says;
  } cases[] = {
      {"SDL_AUDIODRIVER=", "ds-cursor", "using the timed SILENT device"},
      {"SDL_AUDIODRIVER=dummy", "ds-cursor-dummy",
       "DSOUND: SDL3 playback opened at 22050 Hz, stereo F32; the game supplies PCM through DirectSound buffers. "
       "Hidden run on SDL's dummy driver: cursors advance on SDL's audio thread at the real device cadence, so "
       "playback timing matches a player while staying silent.\n"},
  };
  // This side checks the exit code, the guest's own line and the host's report of the device it
  // chose; the polling happens in the guest.
  for (const Case& c : cases) {
    HostRun r = run({"--run", "--no-window", installation(c.guest)}, {c.driver});
    EXPECT_EQ(r.exit_code, 0) << c.driver << "\n" << r.err;
    EXPECT_NE(r.err.find("[guest] cursor polled"), std::string::npos) << c.driver << "\n" << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << c.driver << "\n" << r.err;
  }
}

// The decoders and the poll at the game's addresses: natively, under both
// verify modes against the stand-in's own bodies, and against a wrong body.
TEST_F(DsoundProgram, AudioOverridesAgainstTheGuestBodies) {
  struct Case {
    const char* name;
    const char* installation;
    // Flag and value pairs, spliced in before the installation so that the path stays the last
    // argument.
    std::vector<std::string> sets;
    int code;
    const char* says;
  } cases[] = {
      {"native", "audio-bodies", {}, 0, "[guest] audio bodies called"},
      {"verified", "audio-bodies", {"--set", "audio.adpcm_verify=true", "--set", "audio.channel_poll_verify=true"}, 0,
       "audio.channel_poll_verify: run 1, 3 channel(s) awaiting completion, native poll matches the guest body\n"},
      {"guest bodies only", "audio-bodies", {"--set", "audio.channel_poll=false"}, 0, "[guest] audio bodies called"},
      {"wrong body", "audio-bodies-wrong", {"--set", "audio.adpcm_verify=true"}, -1,
       "audio.adpcm_verify: native decode of Brum2.exe 0x00616770 disagrees with the guest body (16000 output "
       "byte(s), 1 channel(s)). The native ADPCM decoder is wrong; not continuing.\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"--run", "--no-window"};
    args.insert(args.end(), c.sets.begin(), c.sets.end());
    args.push_back(installation(c.installation));
    HostRun r = run(args, {"SDL_AUDIODRIVER="});
    // The wrong body must end the run with a nonzero code, where the verified row has both checks
    // switched on and still exits with 0.
    EXPECT_EQ(r.exit_code, c.code) << c.name << "\n" << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << c.name << "\n" << r.err;
    EXPECT_EQ(r.err.find("[guest] FAILED"), std::string::npos) << c.name << "\n" << r.err;
  }
}

// Brum2.exe plays movies/t.sfd through the movie library's entry points:
// natively its 440 Hz tone reaches the disk driver for the movie's 4 s;
// switched off, the stand-in library's own bodies answer.
TEST_F(DsoundProgram, MovieOverridesPlayTheSfdThroughTheWholeHost) {
  std::string raw = (home_ / "m.raw").string();
  HostRun r = run({"--run", installation("movie")}, {"SDL_AUDIODRIVER=disk", "SDL_AUDIO_DISK_OUTPUT_FILE=" + raw});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // 120 decoded frames over the 4 s movie are 30 frames a second.
  for (const char* line : {"movie: native FFmpeg SFD playback", "movie: loaded native MPEG-1/ADX SFD 'movies/t.sfd' "
                                                                  "at 320x240, 44100 Hz",
                           "native FMV: 120 video decoded", "[guest] movie played"}) {
    EXPECT_NE(r.err.find(line), std::string::npos) << line << "\n" << r.err;
  }
  std::ifstream in(raw, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<float> samples(bytes.size() / sizeof(float));
  std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));
  // The left channel from its first sound to its last.
  std::size_t first = samples.size(), last = 0;
  for (std::size_t i = 0; i < samples.size(); i += 2) {
    if (std::fabs(samples[i]) > 1e-3f) {
      first = std::min(first, i / 2);
      last = i / 2;
    }
  }
  ASSERT_LT(first, last) << samples.size() << " samples";
  double seconds = static_cast<double>(last - first) / 44100;
  EXPECT_NEAR(seconds, 4.0, 0.05);
  std::size_t crossings = 0;
  // Counts sign changes between neighbouring left samples: 2 * f - 2 is the frame before 2 * f. A
  // sine crosses zero twice a period, so 440 Hz for 4 s gives about 3520 crossings, and 3520 / 2 /
  // 4 = 440. The tolerance of 4.4 is one percent.
  for (std::size_t f = first + 1; f <= last; ++f) crossings += (samples[2 * f - 2] < 0) != (samples[2 * f] < 0);
  EXPECT_NEAR(crossings / 2.0 / seconds, 440.0, 4.4);

  // The second run checks just the exit code and the text, not the sound, so it needs no disk
  // file.
  HostRun guest = run({"--run", "--no-window", installation("movie")}, {"SDL_AUDIODRIVER=", "TARN_NATIVE_FMV=0"});
  EXPECT_EQ(guest.exit_code, 0) << guest.err;
  EXPECT_NE(guest.err.find("movie: guest SFD playback"), std::string::npos) << guest.err;
  EXPECT_NE(guest.err.find("[guest] movie played"), std::string::npos) << guest.err;
}

}  // namespace
