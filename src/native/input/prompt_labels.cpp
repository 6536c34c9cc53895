// Bracketed prompt labels rewritten after the game composed them: "[g]"
// with a glyph byte becomes that glyph, and "[Name]" a key-cap run when the
// name can be lettered. The game's label is read fault-free and bounded;
// a longer or unreadable one stays as the game made it.
#include <cstring>

#include "prompt_internal.hpp"
#include "tarn/log.h"
#include "tarn/native/boundary_diag.h"
#include "tarn/native/dispatch.h"
#include "tarn/native/guest_memory.h"
#include "tarn/native/overrides.h"
#include "tarn/native/prompt_glyphs.h"
#include "tarn/native/win32_body.hpp"
#include "tarn/ui/prompt_quads.h"

namespace tarn::native {

namespace {

constexpr std::uint32_t kLabelVa = 0x00619E30;
constexpr std::size_t kLabelRead = 127;  // 126 characters and the 0
// Bounds the name between the brackets and sizes the run array, which adds two caps.
constexpr std::size_t kLongestName = 31;
constexpr int kSites = 16;

struct Site {
  std::uint32_t return_address;
  unsigned long calls;
};
Site g_sites[kSites];
int g_nsites = 0;
unsigned long g_past_table = 0;
unsigned long g_keycaps = 0, g_pads = 0, g_unchanged = 0, g_alloc_failures = 0;

// Sites are found by a linear search on the return address. Once all 16 entries are used, listed
// sites still count and calls from new ones go to g_past_table.
void note_site(std::uint32_t ret) {
  for (int i = 0; i < g_nsites; ++i) {
    if (g_sites[i].return_address == ret) {
      ++g_sites[i].calls;
      return;
    }
  }
  if (g_nsites < kSites) {
    g_sites[g_nsites++] = {ret, 1};
  } else {
    ++g_past_table;
  }
}

// The label's bytes with their 0, at most 127 read; false when it is longer
// or not readable.
bool read_label(std::uint32_t addr, char* out) {
  // One byte at a time, so that nothing past the 0 is touched: a short label just before
  // unreadable memory is still accepted.
  std::size_t n = 0;
  for (; n < kLabelRead; ++n) {
    if (!guest_memory_try_read(addr + static_cast<std::uint32_t>(n), &out[n], 1)) return false;
    if (out[n] == 0) return true;
  }
  return false;
}

}  // namespace

// Returns 1 for a pad glyph, 2 for a key-cap run and 0 when the label should stay; out is written
// only in the first two cases.
int prompt_label_rewrite(const char* label, char* out, std::size_t size) {
  if (!label || !out || size == 0) return 0;
  std::size_t length = strnlen(label, kLabelRead);
  const auto* b = reinterpret_cast<const std::uint8_t*>(label);
  // Compared as unsigned bytes, because codes of 128 and up would be negative in a signed char. A
  // bracketed 148 becomes the single byte 148; if that glyph is unavailable the label stays, with
  // no try as a key cap.
  if (length == 3 && b[0] == '[' && b[2] == ']' && b[1] >= kGlyphFirst && b[1] <= 152) {
    if (size < 2 || !prompt_glyph_available(b[1])) return 0;
    out[0] = static_cast<char>(b[1]);
    out[1] = 0;
    return 1;
  }
  if (length < 3 || b[0] != '[' || b[length - 1] != ']') return 0;
  if (!prompt_glyph_available(kKeycapOpen) || !prompt_glyph_available(kKeycapClose)) return 0;
  std::size_t n = length - 2;
  if (n > kLongestName || (n == 3 && std::memcmp(label + 1, "???", 3) == 0)) return 0;
  std::uint16_t run[kLongestName + 2];
  run[0] = kKeycapOpen;
  for (std::size_t i = 0; i < n; ++i) run[1 + i] = b[1 + i];
  run[n + 1] = kKeycapClose;
  auto units = static_cast<std::uint32_t>(length);
  // Each bracket is swapped for one cap, so the run is as long as the label: "[Esc]" has n = 3 and
  // 5 units. The whole run must count as one key cap, or the label stays.
  if (keycap_run_length(run, units, 0) != units) return 0;
  if (!keycap_label_art(run + 1, static_cast<std::uint32_t>(n))) return 0;
  if (length >= size) return 0;
  out[0] = static_cast<char>(kKeycapOpen);
  std::memcpy(out + 1, label + 1, n);
  out[n + 1] = static_cast<char>(kKeycapClose);
  out[n + 2] = 0;
  return 2;
}

void override_00619e30(VexmCpu* cpu) {
  // Taken before the body runs, since the guest's return pops this address off the stack.
  note_site(win32::return_address(cpu));
  x86_guest_body(cpu, "Brum2.exe", kLabelVa);
  std::uint32_t label = cpu->gpr[VEXM_EAX];
  // From here each early return leaves EAX alone, so the caller gets the game's own label.
  if (!label || !prompt_glyphs_enabled()) {
    ++g_unchanged;
    return;
  }
  char text[kLabelRead], rewritten[kLabelRead];
  int kind = read_label(label, text) ? prompt_label_rewrite(text, rewritten, sizeof rewritten) : 0;
  if (kind == 0) {
    ++g_unchanged;
    return;
  }
  // One guest buffer serves all rewrites, so each rewrite replaces the text of the one before. At
  // most 33 characters and the 0 go into its 512 bytes.
  std::uint32_t buffer = prompt_label_buffer_take();
  if (!buffer) {
    ++g_alloc_failures;
    return;
  }
  guest_write_bytes(buffer, rewritten, static_cast<std::uint32_t>(std::strlen(rewritten) + 1));
  cpu->gpr[VEXM_EAX] = buffer;
  ++(kind == 1 ? g_pads : g_keycaps);
}

void prompt_labels_report() {
  tarn_log_info("  Prompt labels: %lu keycap, %lu pad, %lu unchanged; %lu guest buffer allocation failure(s)\n",
                g_keycaps, g_pads, g_unchanged, g_alloc_failures);
  if (g_nsites == 0) {
    tarn_log_info("        asked for by NOBODY in this run -- 0 call(s) reached FUN_00619e30, so nothing here is "
                  "evidence about where a label goes.\n");
    return;
  }
  tarn_log_info("        asked for from %u distinct call site(s)%s:\n", static_cast<unsigned>(g_nsites),
                g_past_table ? " (TABLE FULL -- later sites went unrecorded)" : "");
  for (int i = 0; i < g_nsites; ++i) {
    tarn_log_info("           return to 0x%08x  x%lu\n", g_sites[i].return_address, g_sites[i].calls);
  }
  if (g_past_table) tarn_log_info("           %lu call(s) from sites past the table\n", g_past_table);
}

void prompts::prompt_labels_reset() {
  // The entries need no clearing: note_site looks at the first g_nsites only and fills a new one
  // whole.
  g_nsites = 0;
  g_past_table = g_keycaps = g_pads = g_unchanged = g_alloc_failures = 0;
}

namespace {
[[maybe_unused]] const int g_registered = x86_register_override("Brum2.exe", kLabelVa, override_00619e30);
}  // namespace

}  // namespace tarn::native
