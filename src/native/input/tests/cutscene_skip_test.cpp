// The cutscene skip mailbox: what each call answers and counts, and the
// race between a withdrawal and a request made at the same time.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "tarn/native/cutscene.h"

namespace {

struct Counts {
  std::uint64_t accepted, refused, taken;
};
Counts counts() {
  TarnCutsceneSkipCounts c = tarn_cutscene_skip_counts();
  return {c.accepted, c.refused, c.taken};
}
bool operator==(const Counts& a, const Counts& b) {
  return a.accepted == b.accepted && a.refused == b.refused && a.taken == b.taken;
}

TEST(CutsceneMailbox, EachCallAnswersAndCountsItsPart) {
  // One frame of the cutscene update offers, then takes.
  struct Step {
    const char* what;
    int (*call)();
    int answer;
  } steps[] = {
      {"a request with nothing offered is refused", tarn_cutscene_skip_request, 0},
      {"nothing to take", tarn_cutscene_skip_take_request, 0},
      {"offered for the first time", [] { return tarn_cutscene_skip_offer(1); }, 0},
      {"offered again answers the standing offer", [] { return tarn_cutscene_skip_offer(1); }, 1},
      {"available", tarn_cutscene_skip_available, 1},
      {"a request", tarn_cutscene_skip_request, 1},
      {"a second request before the frame", tarn_cutscene_skip_request, 1},
      {"taken once", tarn_cutscene_skip_take_request, 1},
      {"and only once", tarn_cutscene_skip_take_request, 0},
      {"a request just before the withdrawal", tarn_cutscene_skip_request, 1},
      {"the withdrawal answers the request it cleared", [] { return tarn_cutscene_skip_offer(0); }, 1},
      {"never taken", tarn_cutscene_skip_take_request, 0},
      {"withdrawn", tarn_cutscene_skip_available, 0},
      {"a withdrawal with no request", [] { return tarn_cutscene_skip_offer(0); }, 0},
      {"a request after the withdrawal is refused", tarn_cutscene_skip_request, 0},
  };
  tarn_cutscene_skip_reset();
  for (const Step& s : steps) EXPECT_EQ(s.call(), s.answer) << s.what;
  EXPECT_TRUE(counts() == (Counts{3, 2, 1}));
  tarn_cutscene_skip_offer(1);
  tarn_cutscene_skip_request();
  tarn_cutscene_skip_reset();
  EXPECT_EQ(tarn_cutscene_skip_available(), 0);
  EXPECT_EQ(tarn_cutscene_skip_take_request(), 0);
  EXPECT_TRUE(counts() == (Counts{0, 0, 0}));
}

// A request that saw the offer and then lost it to a withdrawal must not
// survive it: right after each withdrawal nothing can be taken.
TEST(CutsceneMailbox, NoRequestOutlivesTheWithdrawalItRacedWith) {
  tarn_cutscene_skip_reset();
  std::atomic<bool> done{false};
  std::thread asker([&] {
    while (!done.load(std::memory_order_relaxed)) tarn_cutscene_skip_request();
  });
  int leaked = 0;
  for (int i = 0; i < 1000000; ++i) {
    tarn_cutscene_skip_offer(1);
    tarn_cutscene_skip_offer(0);
    leaked += tarn_cutscene_skip_take_request();
  }
  done.store(true);
  asker.join();
  EXPECT_EQ(leaked, 0);
  EXPECT_EQ(tarn_cutscene_skip_counts().taken, 0u);
  tarn_cutscene_skip_reset();
}

}  // namespace
