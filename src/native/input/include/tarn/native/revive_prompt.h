// The offer of a paid revive at an extraction point: put up and taken down
// by the extraction logic, shown by the overlay and the control server,
// accepted with F3, the pad's left shoulder or a tap on the banner.
#pragma once

#include <SDL3/SDL_events.h>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

namespace tarn::input {

struct RevivePromptView {
  bool offered = false;
  bool affordable = false;
  std::string offer_text;
  std::string announcement;  // empty once its time is up
};

class RevivePrompt {
 public:
  void offer(const std::string& text, bool affordable);
  void withdraw();
  void announce(const std::string& text);
  bool request();
  bool take_request();
  RevivePromptView view() const;
  bool handle_event(const SDL_Event& event);
  void reset();
  // The clock announcements are timed on; null puts the steady clock back.
  void set_clock_for_test(std::chrono::steady_clock::time_point (*now)());

  // How long an announcement stays visible, seconds.
  const double display_time = 4.0;

 private:
  mutable std::mutex mutex_;
  bool offered_ = false, affordable_ = false, requested_ = false;
  std::string offer_text_, announcement_;
  std::chrono::steady_clock::time_point deadline_{};
  std::int64_t owner_ = -1;
  std::chrono::steady_clock::time_point (*now_)() = std::chrono::steady_clock::now;
};

RevivePrompt& revive_prompt();
bool revive_prompt_event(const SDL_Event& event);

}  // namespace tarn::input
