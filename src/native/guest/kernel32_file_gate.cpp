// The scene gate. A library of its own, since the GPU backend asks it every
// frame and must not link the whole host.
#include <atomic>
#include <cctype>
#include <cstring>

#include "tarn/config.h"
#include "tarn/log.h"
#include "tarn/native/file_gate.h"

namespace {

// Set by the first matching open and not cleared again here; relaxed order is enough because the
// flag publishes no other data.
std::atomic<bool> g_file_gate_hit{false};

const char* gate_text() {
  const char* text = tarn::config::config_override_get(tarn::config::TARN_SHOT_AFTER_FILE);
  return text && *text ? text : nullptr;
}

// Tries each start in haystack; its NUL stops the inner loop, so a match running past the end
// fails. The last return makes an empty needle match even an empty haystack.
bool contains_ignoring_case(const char* haystack, const char* needle) {
  std::size_t n = std::strlen(needle);
  for (const char* h = haystack; *h; ++h) {
    std::size_t i = 0;
    while (i < n && h[i] &&
           std::tolower(static_cast<unsigned char>(h[i])) == std::tolower(static_cast<unsigned char>(needle[i]))) {
      ++i;
    }
    if (i == n) return true;
  }
  return n == 0;
}

}  // namespace

namespace tarn::native {

// Groups as (no text or hit) ? 1 : 0, so without a configured text the gate is open from the
// start.
int k32_file_gate_open() { return !gate_text() || g_file_gate_hit.load(std::memory_order_relaxed) ? 1 : 0; }

void k32_file_gate_note_open(const char* guest_name) {
  const char* text = gate_text();
  if (!text || !guest_name || g_file_gate_hit.load(std::memory_order_relaxed)) return;
  if (!contains_ignoring_case(guest_name, text)) return;
  g_file_gate_hit.store(true, std::memory_order_relaxed);
  tarn_log_error("[FILE] TARN_SHOT_AFTER_FILE=\"%s\" matched \"%s\" -- the scene gate is now OPEN.\n", text,
                 guest_name);
}

}  // namespace tarn::native
