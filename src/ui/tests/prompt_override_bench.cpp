// The cost of the prompt glyph overrides: ns per call of the unarmed glyph
// emitter (every character the game draws passes it) and per string draw
// of 24 units without a code point, with one glyph and with one key cap,
// each against overrides that only run x86_guest_body on the same
// stand-ins. Inside a string draw the emitter calls reach the emitter
// override either way; unarmed it adds one test to the plain body. Not a
// test: it prints ratios measured in the same run.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_timing.hpp"
#include "tarn/native/dispatch.h"
#include "tarn/native/guest_memory.h"
#include "tarn/ui/prompt_draw.h"
#include "ui_bench.hpp"

namespace {

using namespace ziz::ui;
using namespace tarn::native;
using ziz::host::best_ns_per_call;

constexpr int kCalls = 20000, kRounds = 7;

void plain_emitter(VexmCpu* cpu) { x86_guest_body(cpu, "Brum2.exe", 0x005EE400); }
void plain_string(VexmCpu* cpu) { x86_guest_body(cpu, "Brum2.exe", 0x005EE780); }

void put_string(const std::u16string& text) {
  std::u16string z = text + u'\0';
  guest_write_bytes(kPromptString, z.data(), static_cast<std::uint32_t>(2 * z.size()));
}

// The best of each, measured in turns so that neither gets the machine's
// quieter moment alone.
template <typename Measure>
void in_turns(Measure measure, void (*plain)(VexmCpu*), void (*ours)(VexmCpu*), double* plain_ns, double* ours_ns) {
  *plain_ns = *ours_ns = 1e30;
  for (int turn = 0; turn < 3; ++turn) {
    *plain_ns = std::min(*plain_ns, measure(plain));
    *ours_ns = std::min(*ours_ns, measure(ours));
  }
}

}  // namespace

int main() {
  bench_world_reset();
  for (std::uint32_t i = 0; i < 64; ++i) {
    const float c[4] = {10.0f * i, 5, 10.0f * i + 8, 23};
    guest_write_bytes(kPromptCorners + 16 * i, c, sizeof c);
  }
  guest_write32(kPromptSink, kPromptWriter);
  guest_write32(kPromptSink + 8, 0xFFFFFFFF);
  guest_write32(kPromptWriter, kTextBatchVtable);
  guest_write32(kPromptWriter + 16, 0);

  auto emitter = [](void (*body)(VexmCpu*)) {
    return best_ns_per_call(kCalls, kRounds, [&] {
      guest_write32(kPromptEmitCount, 0);  // the stand-in logs each call in a table of its own
      ui_call(body, kPromptSink, {0, 0, 0x41000000, 0x41900000});
    });
  };
  double emitter_plain, emitter_ours;
  in_turns(emitter, plain_emitter, tarn_override_005ee400, &emitter_plain, &emitter_ours);

  auto string = [](void (*body)(VexmCpu*)) {
    return best_ns_per_call(kCalls / 10, kRounds, [&] {
      prompt_quads_reset();
      guest_write32(kPromptEmitCount, 0);
      ui_call(body, 0, {kPromptString, kPromptSink});
    });
  };
  struct Text {
    const char* what;
    std::u16string text;
    double ours, plain;
  } texts[] = {
      {"string draw of 24 units, no code point", u"Press the button to jump", 0, 0},
      {"string draw of 24 units, one glyph", u"Press the \u0085 to jump now!", 0, 0},
      {"string draw of 24 units, one key cap", u"Press \u009AEsc\u009B to jump now!", 0, 0},
  };
  for (Text& t : texts) {
    if (t.text.size() != 24) {
      std::fprintf(stderr, "prompt_override_bench: \"%s\" is not 24 units\n", t.what);
      return 1;
    }
    put_string(t.text);
    in_turns(string, plain_string, tarn_override_005ee780, &t.plain, &t.ours);
  }
  if (prompt_quads_pending() == 0) {
    std::fprintf(stderr, "prompt_override_bench: the key cap string queued nothing\n");
    return 1;
  }

  line("unarmed glyph emitter", emitter_ours, emitter_plain);
  for (const Text& t : texts) line(t.what, t.ours, t.plain);
  std::printf("unarmed emitter limit 1.2x: %s\n", emitter_ours / emitter_plain <= 1.2 ? "within" : "EXCEEDED");
  std::printf("string without code points limit 1.5x: %s\n",
              texts[0].ours / texts[0].plain <= 1.5 ? "within" : "EXCEEDED");
  return 0;
}
