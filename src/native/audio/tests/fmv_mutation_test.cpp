// The player on damaged copies of the first second of t.sfd, built with the
// address sanitizer around the player's own sources: every copy is opened
// and played to its end or its refusal, and nothing may crash or overrun.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "tarn/native/fmv_player.h"

namespace {

using namespace tarn::media;

TEST(FmvPlayer, FiveHundredMutatedCopiesNeverCrash) {
  std::ifstream in(std::string(ZIZ_MOVIE_DIR) + "/t.sfd", std::ios::binary);
  std::vector<char> whole((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_GT(whole.size(), 4096u);
  std::vector<char> base(whole.begin(), whole.begin() + whole.size() / 4);
  std::string path =
      (std::filesystem::temp_directory_path() / ("ziz-fmv-mutant-" + std::to_string(getpid()) + ".sfd")).string();
  std::mt19937 rng(0x5FD);
  int opened = 0, ended = 0;
  for (int copy = 0; copy < 500; ++copy) {
    std::vector<char> bytes = base;
    int edits = 1 + static_cast<int>(rng() % 24);
    for (int e = 0; e < edits; ++e) {
      std::size_t at = rng() % bytes.size();
      switch (rng() % 4) {
        case 0:
          bytes[at] = static_cast<char>(rng());
          break;
        case 1:
          bytes[at] ^= static_cast<char>(1u << (rng() % 8));
          break;
        case 2:
          bytes[at] = static_cast<char>(rng() % 2 ? 0x00 : 0xFF);
          break;
        default:
          bytes.resize(at > 16 ? at : 16);
          break;
      }
    }
    {
      std::ofstream out(path, std::ios::binary | std::ios::trunc);
      out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    char err[256];
    FmvPlayer* p = fmv_open(path.c_str(), nullptr, err, sizeof err);
    if (!p) {
      EXPECT_NE(err[0], '\0') << "copy " << copy;
      continue;
    }
    ++opened;
    fmv_play(p);
    std::vector<std::uint8_t> image(static_cast<std::size_t>(fmv_width(p)) * fmv_height(p) * 4 + 64);
    for (int n = 0; n < 600 && fmv_state(p) < 3; ++n) {
      if (fmv_update(p, n / 30.0) == 1)
        fmv_copy_bgra(p, image.data(), image.size(), static_cast<std::size_t>(fmv_width(p)) * 4);
    }
    ended += fmv_state(p) >= 3;
    fmv_close(p);
  }
  std::remove(path.c_str());
  std::printf("%d of 500 copies opened, %d of them played to an end\n", opened, ended);
  // A damaged timestamp may put a picture beyond the 20 s played here, so
  // not every copy ends; none may crash.
  EXPECT_GT(opened, 0);
  EXPECT_GT(ended, opened / 2);
}

}  // namespace
