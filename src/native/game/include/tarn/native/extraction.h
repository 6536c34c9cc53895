// The game's extraction points and the revive there: a hero stepping onto a
// pad arms an autosave checkpoint and, as the player's setting says,
// revives the fallen party for free or offers a paid revive through the
// revive prompt. The control pump polls it at every keyboard read.
#pragma once

#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "tarn/native/game_entities.h"
#include "tarn/native/guest_view.h"
#include "vexmill/cpu.h"

namespace tarn::extraction {

// status: 0 nobody fallen, 1 not enough money, 2 affordable.
struct RevivePlan {
  std::uint32_t status;
  std::uint32_t fallen;
  std::uint32_t total;
  std::int32_t money;
};

// 2 x level x level, at least 200; a cost past INT32_MAX is INT32_MAX.
int revive_cost(int level);
// The fallen heroes' levels and the money there is. A total past INT32_MAX
// is INT32_MAX and never affordable.
RevivePlan plan_revive(std::span<const int> levels, int money);
// "Revive 2 fallen heroes: 488 (not enough money, you have 487)"; empty
// when nobody has fallen.
std::string offer_text(const RevivePlan& plan);

}  // namespace tarn::extraction

namespace tarn::native {

struct ExtractionPad {
  float x = 0, y = 0, z = 0;
};

// Every live entity whose definition begins "xtraction_point", in entity
// order; the first form reads the running game's tables.
std::vector<ExtractionPad> extraction_pad_positions(const GuestMemoryView& view);
std::vector<ExtractionPad> extraction_pad_positions(const GuestMemoryView& view, const EntityTables& tables);

class ExtractionRevive {
 public:
  // The guest thread's step at every keyboard read; now is the read's guest
  // time in seconds. Checks run at most every 0.25 s, except that a paid
  // revive the player accepted runs at the next poll.
  void poll(VexmCpu* cpu, double now);
  // The heroes a free revive stood up; their get-up ends at full health.
  void set_getting_up(std::uint32_t entity, bool getting_up);
  bool is_getting_up(std::uint32_t entity) const;
  void forget_getting_up();
  // The body of the game's get-up end.
  void get_up_end(VexmCpu* cpu);
  // Tests: as at start.
  void reset();

 private:
  double next_check_ = 0;
  bool on_pad_ = false;
  mutable std::mutex lock_;
  std::vector<std::uint32_t> getting_up_;
};

ExtractionRevive& extraction_revive();
void extraction_revive_poll(VexmCpu* cpu, double now);

}  // namespace tarn::native
