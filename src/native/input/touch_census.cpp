// The touch census: what happened to every contact, and the report that
// says in plain words why touch did or did not reach the game. Counted on
// the guest thread, reported from the heartbeat too: relaxed atomics.
#include <atomic>

#include "pellum/log.h"
#include "tarn/native/guest_clock.h"
#include "tarn/native/touch_runtime.h"
#include "touch_internal.hpp"

namespace tarn::input {
namespace {

// The counts are plain integers; the functions below reach them through counter(), which makes
// each access atomic.
TouchCensus g_census;

// The index is not checked, so the argument has to be a real counter below TouchCount::count.
std::atomic_ref<std::uint64_t> counter(TouchCount which) {
  return std::atomic_ref<std::uint64_t>(g_census.counts[static_cast<int>(which)]);
}

// The position is the setting's number: 0 is OFF, 1 is AUTO, 2 is ALWAYS.
constexpr const char* kSettingNames[3] = {"OFF", "AUTO", "ALWAYS"};

// A number outside the table, such as -1 or 3, prints as INVALID instead of indexing past the
// names.
const char* setting_name(int s) { return s >= 0 && s < 3 ? kSettingNames[s] : "INVALID"; }

}  // namespace

TouchCensus* touch_census() { return &g_census; }

// Each counter is loaded on its own, so the copy is not one instant: a contact counted during the
// loop may show in a later counter and be absent from an earlier one. A null target is ignored.
void touch_census_read(TouchCensus* out) {
  if (!out) return;
  for (int i = 0; i < static_cast<int>(TouchCount::count); ++i) out->counts[i] = touch_census_get(TouchCount(i));
}

// fetch_add keeps counts from two threads from overwriting each other. Relaxed order is enough
// because no other data is published through these numbers.
void touch_census_add(TouchCount which, std::uint64_t n) { counter(which).fetch_add(n, std::memory_order_relaxed); }
std::uint64_t touch_census_get(TouchCount which) { return counter(which).load(std::memory_order_relaxed); }

// Zeroes one counter after another; an add that lands during the loop survives if its counter was
// already cleared.
void touch_census_reset() {
  for (int i = 0; i < static_cast<int>(TouchCount::count); ++i) counter(TouchCount(i)).store(0, std::memory_order_relaxed);
}

// The heading is printed straight before the text with no separator, so it has to bring its own
// trailing space. Null counts as no heading.
void touch_census_report(const char* heading, int window_present, int host_devices, int host_capable) {
  const char* h = heading ? heading : "";
  // The lines below draw on this one copy, so a count that appears in two of them agrees even
  // while the guest thread goes on counting.
  TouchCensus c;
  touch_census_read(&c);
  auto n = [&c](TouchCount which) { return static_cast<unsigned long>(c.counts[static_cast<int>(which)]); };
  // Setting, source and gate are read now, at the report, and may differ from what held when the
  // contacts were counted.
  const char* setting = setting_name(touch_setting_seen());
  const char* source = touch_source_is_touch() ? "touch" : "not touch";
  const char* gate = tarn_gameplay_control_name(tarn_gameplay_control_state(native::guest_clock_now_s()));
  // Events, not fingers: one tap that goes down, moves twice and lifts adds 4.
  unsigned long total = n(TouchCount::finger_down) + n(TouchCount::finger_moved) + n(TouchCount::finger_up) +
                        n(TouchCount::finger_canceled);
  // With no contacts the routing lines would explain nothing, so a single line gives the likely
  // causes and the report ends.
  if (total == 0) {
    pellum_log_info("touch",
                    "%sno contact reached the port this run -- touch_controls=%s, source says %s, gate %s, %s, and this "
                    "host reports %d touch device(s) and %s produce touch. Nothing was dropped; nothing arrived",
                    h, setting, source, gate, window_present ? "a window was present" : "there was NO window",
                    host_devices, host_capable ? "CAN" : "cannot");
    return;
  }
  pellum_log_info("touch", "%s%lu contact event(s): %lu down, %lu moved, %lu up, %lu canceled", h, total,
                  n(TouchCount::finger_down), n(TouchCount::finger_moved), n(TouchCount::finger_up),
                  n(TouchCount::finger_canceled));
  unsigned long dropped = n(TouchCount::dropped_no_window);
  // The reason is chosen in order. With 5 dropped and a window present, the line says that a
  // missing window does not explain them; the window is blamed just when the caller reports none.
  pellum_log_info("touch", "%s%lu of %lu contact(s) were dropped before routing: %s (touch_controls=%s, source says %s, "
                  "gate %s)",
                  h, dropped, total,
                  dropped == 0      ? "nothing was dropped"
                  : window_present ? "a window was present, so the no-window cause does not explain them"
                                   : "there was no window to route them into",
                  setting, source, gate);
  pellum_log_info("touch", "%s%lu contact(s) became the retail GUI pointer because no control was drawn (gate %s); %lu "
                  "refused, held by another finger",
                  h, n(TouchCount::pointer_contacts), gate, n(TouchCount::pointer_refused));
  pellum_log_info("touch", "%s%lu contact event(s) went to the touch menu; it delivered %lu retail click(s) and %lu menu "
                  "pad tap(s)",
                  h, n(TouchCount::touch_menu_events), n(TouchCount::retail_clicks), n(TouchCount::menu_pad_taps));
  // The four causes are printed next to their sum: 2 hidden, 1 window, 0 source and 3 host read as
  // 6 times.
  unsigned long cancels = n(TouchCount::cancel_overlay_hidden) + n(TouchCount::cancel_window) +
                          n(TouchCount::cancel_source) + n(TouchCount::cancel_host);
  pellum_log_info("touch", "%s%lu zone action(s) routed; held zones let go %lu time(s): %lu with the overlay hidden, %lu "
                  "with the window hidden, minimised or unfocused, %lu because the input source stopped being touch, "
                  "%lu on a window or layout change or another host request",
                  h, n(TouchCount::zone_actions), cancels, n(TouchCount::cancel_overlay_hidden),
                  n(TouchCount::cancel_window), n(TouchCount::cancel_source), n(TouchCount::cancel_host));
  // A missing pad is reported first, even if another request did get one. When a pad was attached
  // and none was missing, neither line is printed.
  if (n(TouchCount::pad_missing)) {
    pellum_log_info("touch", "%sTHERE IS NO PAD: the overlay asked for a synthetic gamepad %lu time(s) and did not get "
                    "one, so every press below reached nothing",
                    h, n(TouchCount::pad_missing));
  } else if (!n(TouchCount::pad_attached)) {
    pellum_log_info("touch", "%sthe overlay has not asked for a pad yet -- nothing has been routed to one", h);
  }
  pellum_log_info("touch", "%spublished to the pad: %lu button change(s) (%lu refused), %lu axis change(s) (%lu "
                  "refused)",
                  h, n(TouchCount::button_changes), n(TouchCount::button_refused), n(TouchCount::axis_changes),
                  n(TouchCount::axis_refused));
  // One explanation is printed, the first that applies, so the order is a ranking: a claim
  // outcome, then a controller chosen in this run, a stored reservation, and a missing slot. If a
  // claim was both refused and granted, it reads as claimed.
  if (n(TouchCount::claimed) || n(TouchCount::claim_refused)) {
    pellum_log_info("touch", "%sthe touch pad was %s for player one", h,
                    n(TouchCount::claimed) ? "claimed" : "REFUSED -- touch cannot reach gameplay in this run");
  } else if (n(TouchCount::claim_run_assignment)) {
    pellum_log_info("touch", "%sa controller chosen in this run already holds player one (%lu time(s) asked), so the "
                    "touch pad was not claimed for it -- if nothing moves, THAT controller is what the guest is "
                    "reading",
                    h, n(TouchCount::claim_run_assignment));
  } else if (n(TouchCount::claim_reservation)) {
    pellum_log_info("touch", "%sa stored controller reservation holds player one (%lu time(s) asked), so the touch pad "
                    "was not claimed for it -- clear it in the settings to play by touch",
                    h, n(TouchCount::claim_reservation));
  } else if (n(TouchCount::claim_no_slot)) {
    pellum_log_info("touch", "%sthe touch pad had no inventory slot when player one was asked for (%lu time(s)), so "
                    "nothing was claimed and touch cannot reach gameplay",
                    h, n(TouchCount::claim_no_slot));
  } else {
    // Reached when all five claim counters are zero.
    pellum_log_info("touch", "%splayer one was never asked for -- no contact reached the publish path, so this says "
                    "nothing about who owns the player",
                    h);
  }
}

}  // namespace tarn::input
