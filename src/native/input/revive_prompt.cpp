// The revive prompt. Shared between the guest thread and whatever reads its
// view, so every access holds its mutex.
#include "tarn/native/revive_prompt.h"

#include <SDL3/SDL_gamepad.h>
#include <SDL3/SDL_keycode.h>

namespace tarn::input {
namespace {

// The banner in normalised window coordinates, bounds included. SDL hands
// floats: compared as doubles, (float)0.13 lies below 0.13 and that edge
// would miss.
constexpr float kBannerLeft = 0.30f, kBannerRight = 0.70f, kBannerTop = 0.13f, kBannerBottom = 0.22f;

RevivePrompt prompt;

}  // namespace

RevivePrompt& revive_prompt() { return prompt; }
bool revive_prompt_event(const SDL_Event& event) { return prompt.handle_event(event); }

// A repeated offer replaces the text and the affordable flag but leaves requested_ alone, so a
// request already made stays pending until it is taken or withdrawn.
void RevivePrompt::offer(const std::string& text, bool affordable) {
  std::lock_guard lock(mutex_);
  offered_ = true;
  affordable_ = affordable;
  offer_text_ = text;
}

// Clears a pending request along with the offer, so take_request cannot answer true for an offer
// that is gone. The announcement and owner_ stay: a running announcement is still shown, and a
// finger that pressed the banner still has its release consumed.
void RevivePrompt::withdraw() {
  std::lock_guard lock(mutex_);
  offered_ = false;
  requested_ = false;
  offer_text_.clear();
}

void RevivePrompt::announce(const std::string& text) {
  std::lock_guard lock(mutex_);
  announcement_ = text;
  // The cast is required because a floating-point duration does not convert implicitly to the
  // clock's integer ticks.
  deadline_ = now_() +
              std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(display_time));
}

bool RevivePrompt::request() {
  std::lock_guard lock(mutex_);
  if (offered_) requested_ = true;
  return offered_;
}

// Reads and clears under one lock, so several presses before a take count as one request and are
// delivered once.
bool RevivePrompt::take_request() {
  std::lock_guard lock(mutex_);
  bool was = requested_;
  requested_ = false;
  return was;
}

RevivePromptView RevivePrompt::view() const {
  std::lock_guard lock(mutex_);
  RevivePromptView v{offered_, affordable_, offer_text_, {}};
  // Expiry is decided here at read time; the stored text is not erased when the deadline passes.
  if (now_() < deadline_) v.announcement = announcement_;
  return v;
}

// Answers true when the event was consumed by the prompt.
bool RevivePrompt::handle_event(const SDL_Event& e) {
  std::lock_guard lock(mutex_);
  switch (e.type) {
    case SDL_EVENT_KEY_DOWN:
    case SDL_EVENT_GAMEPAD_BUTTON_DOWN: {
      bool accept = e.type == SDL_EVENT_KEY_DOWN ? e.key.key == SDLK_F3 && !e.key.repeat
                                                 : e.gbutton.button == SDL_GAMEPAD_BUTTON_LEFT_SHOULDER;
      if (!accept || !offered_) return false;
      requested_ = true;
      return true;
    }
    case SDL_EVENT_FINGER_DOWN: {
      float x = e.tfinger.x, y = e.tfinger.y;
      if (!offered_ || x < kBannerLeft || x > kBannerRight || y < kBannerTop || y > kBannerBottom) return false;
      requested_ = true;
      // Remembering the finger lets its later motion and release be consumed even after it slides
      // off the banner or the offer is withdrawn.
      owner_ = static_cast<std::int64_t>(e.tfinger.fingerID);
      return true;
    }
    case SDL_EVENT_FINGER_UP:
    case SDL_EVENT_FINGER_MOTION:
    case SDL_EVENT_FINGER_CANCELED: {
      if (owner_ == -1 || static_cast<std::int64_t>(e.tfinger.fingerID) != owner_) return false;
      if (e.type != SDL_EVENT_FINGER_MOTION) owner_ = -1;
      return true;
    }
    default:
      return false;
  }
}

void RevivePrompt::set_clock_for_test(std::chrono::steady_clock::time_point (*now)()) {
  std::lock_guard lock(mutex_);
  // A null argument restores the real steady clock.
  now_ = now ? now : std::chrono::steady_clock::now;
}

void RevivePrompt::reset() {
  std::lock_guard lock(mutex_);
  offered_ = affordable_ = requested_ = false;
  offer_text_.clear();
  announcement_.clear();
  deadline_ = {};
  owner_ = -1;
}

}  // namespace tarn::input
