// The autosave notice: one process-wide text with its deadline.
#include "tarn/native/autosave.h"

namespace tarn::save {

void AutosaveNotice::show(const char* text) {
  auto deadline = now_() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(kDisplaySeconds));
  std::lock_guard<std::mutex> hold(lock_);
  text_ = text ? text : "";
  deadline_ = deadline;
}

std::string AutosaveNotice::text() const {
  auto now = now_();
  std::lock_guard<std::mutex> hold(lock_);
  return now < deadline_ ? text_ : std::string();
}

namespace {
AutosaveNotice g_notice;
}

AutosaveNotice& autosave_notice() { return g_notice; }

}  // namespace tarn::save
