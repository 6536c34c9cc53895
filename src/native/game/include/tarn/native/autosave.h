// The autosave notice: the short outcome text of an autosave ("Autosaved"
// or "Autosave failed") that the overlay shows for 3 s.
#pragma once

#include <chrono>
#include <mutex>
#include <string>

namespace tarn::save {

// The short outcome text the overlay shows; any thread.
class AutosaveNotice {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr double kDisplaySeconds = 3.0;

  explicit AutosaveNotice(Clock::time_point (*now)() = Clock::now) : now_(now) {}
  void show(const char* text);
  void saved() { show("Autosaved"); }
  void failed() { show("Autosave failed"); }
  // The text until its display time has passed, then empty.
  std::string text() const;

 private:
  Clock::time_point (*now_)();
  mutable std::mutex lock_;
  std::string text_;
  Clock::time_point deadline_{};
};

AutosaveNotice& autosave_notice();

}  // namespace tarn::save
