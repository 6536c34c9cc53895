// The cutscene skip boundary as the input probe reports it: whether the
// host's overlay holds the input, how the game maps its two skip actions,
// whether the pause row of each binding bank carries Escape and Start, the
// actions' masks as the game reads them now, and the skip's own counters.
#include "guest_calls.hpp"
#include "tarn/control/control.h"
#include "tarn/native/cutscene.h"
#include "tarn/native/player_input.h"
#include "tarn/ui/ui.h"

namespace tarn::native {
namespace {

// The report's text spells out actions 19 and 20 and row 17 in its format strings, so changing a
// value here means changing that wording too.
constexpr std::uint32_t kFmvAction = 19, kCinematicAction = 20, kPauseRow = tarn::input::kStartRow;
// A binding is a device and code pair. Escape is exactly (1, 1); Start is code 28 on any device
// from 3 to 12, both ends included, so (12, 28) counts and (13, 28) does not.
constexpr std::uint32_t kEscapeDevice = 1, kEscapeCode = 1, kFirstPad = 3, kLastPad = 12, kStartCode = 28;
constexpr std::uint32_t kBanks = 3;
// Runs parallel to kBankOffsets: the name at index i labels the controller at offset i, so both
// tables must keep one order.
constexpr const char* kBankNames[kBanks] = {"master", "working", "menu"};
constexpr std::uint32_t kBankOffsets[kBanks] = {0, 4, 12};  // controller p + offset

// The input object's slots that answer the two actions' masks.
struct Mask {
  const char* name;
  // The slot is an index, not a byte offset: 75 is printed as vtable +0x12c. The action number is
  // only for the printed line, while `bit` decides DOWN or up.
  std::uint32_t slot, bit, action;
};
// Each bit is 1 shifted left by its action number: 1 << 19 is 0x80000 and 1 << 20 is 0x100000.
constexpr Mask kMasks[] = {{"FMV mask", 75, 0x80000, kFmvAction}, {"cinematic mask", 80, 0x100000, kCinematicAction}};

// With no binding table the bank stays all zero, so it counts as unreadable. Otherwise four
// entries of the pause row are searched, and one match anywhere is enough for each flag.
CutsceneSkipPublicationBank read_bank(std::uint32_t controller) {
  CutsceneSkipPublicationBank bank{0, 0, 0};
  std::uint32_t table = tarn::input::input_bindings_object_at(controller, nullptr, 0);
  if (!table) return bank;
  bank.readable = 1;
  for (std::uint32_t entry = 0; entry < 4; ++entry) {
    std::uint32_t device = 0, code = 0;
    if (!tarn::input::input_bindings_read(table, kPauseRow, entry, &device, &code)) {
      // One failed entry marks the whole bank unreadable, but the search goes on: the bank's own
      // line can still show a key that was found, while the classification leaves the bank out.
      bank.readable = 0;
      continue;
    }
    if (device == kEscapeDevice && code == kEscapeCode) bank.escape = 1;
    if (device >= kFirstPad && device <= kLastPad && code == kStartCode) bank.start = 1;
  }
  return bank;
}

// A null CPU takes the same path as a missing method, since no guest code can be run without one.
// `at` is the write position shared by the whole report.
void mask_line(char* out, std::size_t size, std::size_t* at, VexmCpu* cpu, std::uint32_t input, const Mask& m) {
  std::uint32_t fn = cpu ? game_calls::method(input, m.slot) : 0;
  if (!fn) {
    text_put(out, size, at, "  %s: UNREADABLE at input vtable +0x%x\n", m.name, 4 * m.slot);
    return;
  }
  // Runs the game's own method with the input object as `this`, so the mask is what the game
  // answers now and not a stored copy.
  std::uint32_t mask = tarn::guest::GuestCall::thiscall(*cpu, fn, input, {});
  text_put(out, size, at, "  %-14s 0x%08x: action %u %s\n", m.name, mask, m.action, (mask & m.bit) ? "DOWN" : "up");
}

// Gives the 64-bit counters the type that %lu expects on every host; where unsigned long has 32
// bits, the high half is dropped.
unsigned long u(std::uint64_t v) { return static_cast<unsigned long>(v); }

}  // namespace

// A null pointer gives all zeros; any other must point to kBanks entries. If two banks are
// readable, both with Escape and one with Start, and the third is unreadable, the counts are
// Escape 2, Start 1, readable 2.
CutsceneSkipPublication cutscene_skip_publication_classify(const CutsceneSkipPublicationBank* banks) {
  CutsceneSkipPublication p{0, 0, 0};
  for (std::uint32_t i = 0; banks && i < kBanks; ++i) {
    if (!banks[i].readable) continue;
    ++p.readable;
    p.escape += banks[i].escape ? 1 : 0;
    p.start += banks[i].start ? 1 : 0;
  }
  return p;
}

std::size_t cutscene_skip_probe_report(VexmCpu* cpu, std::uint32_t player, std::uint32_t input, char* out,
                                       std::size_t size) {
  if (!out || size == 0) return 0;
  // Leaves a valid empty string before the first line is added.
  out[0] = 0;
  std::size_t at = 0;
  // Wraps the player into 0 to 3, so 5 becomes 1 and is shown as player 2. Its three controllers
  // are then 1, 5 and 13.
  std::uint32_t p = player & 3;
  text_put(out, size, &at, "cutscene skip input boundary -- player %u\n", p + 1);
  bool captured = tarn::ui::ui_captures_input() != 0;
  text_put(out, size, &at, "  host modal UI capture: %s%s\n", captured ? "yes" : "no",
           captured ? " (game DirectInput is intentionally zeroed; Escape closes the settings UI, not the cutscene)"
                    : "");
  int fmv = tarn::input::input_binding_row_of_action(cpu, kFmvAction);
  int cinematic = tarn::input::input_binding_row_of_action(cpu, kCinematicAction);
  bool pause = fmv == static_cast<int>(kPauseRow) && cinematic == static_cast<int>(kPauseRow);
  text_put(out, size, &at, "  retail map: FMV action 19 -> row %d; scripted cinematic action 20 -> row %d%s\n", fmv,
           cinematic, pause ? "  (both Pause)" : "  (UNEXPECTED RETAIL MAP)");

  CutsceneSkipPublicationBank banks[kBanks];
  for (std::uint32_t i = 0; i < kBanks; ++i) {
    std::uint32_t controller = p + kBankOffsets[i];
    banks[i] = read_bank(controller);
    text_put(out, size, &at, "  %-7s controller %u row 17: Escape %s, Start %s%s\n", kBankNames[i], controller,
             banks[i].escape ? "yes" : "no", banks[i].start ? "yes" : "no", banks[i].readable ? "" : "  (UNREADABLE)");
  }
  // The totals cover readable banks only, so a single unreadable bank is enough to turn both keys
  // from complete to MISSING.
  CutsceneSkipPublication pub = cutscene_skip_publication_classify(banks);
  text_put(out, size, &at, "  publication: Escape %u/%u banks%s; Start %u/%u banks%s; %u/%u readable\n", pub.escape,
           kBanks, pub.escape == kBanks ? " (complete)" : " (MISSING)", pub.start, kBanks,
           pub.start == kBanks ? " (complete)" : " (MISSING)", pub.readable, kBanks);
  for (const Mask& m : kMasks) mask_line(out, size, &at, cpu, input, m);

  // Zeroed first, so a field the snapshot call does not fill prints as 0 and not as stack
  // contents.
  CutscenePlayerSnapshot s{};
  cutscene_player_snapshot(cpu, &s);
  text_put(out, size, &at, "Cutscene player: active %u sequence %u; %u owned Plotwyn context(s)\n", s.active,
           s.sequence, s.owned_contexts);
  text_put(out, size, &at,
           "  input: %lu poll(s), %lu skip edge(s); policy: %u request(s), %u invocation(s), %u completion(s)\n",
           u(s.polls), u(s.skip_edges), s.requests, s.invocations, s.completed);
  text_put(out, size, &at,
           "  work: %lu authored step(s) (%lu Plotwyn, %lu event), %lu conversation payload(s); contexts: %lu "
           "allocation(s), %lu inherited, %lu freed\n",
           u(s.fiber_steps), u(s.plotwyn_steps), u(s.event_steps), u(s.conversations), u(s.context_creations),
           u(s.contexts_inherited), u(s.contexts_freed));
  text_put(out, size, &at, "  timed events: window %s owner 0x%08x, refused %u, %lu insertion fault(s)\n",
           s.window_active ? "active" : "inactive", s.window_owner, s.ownership_lost, u(s.insertion_faults));
  text_put(out, size, &at, "                last event target 0x%08x descriptor 0x%08x\n", s.last_event_target,
           s.last_event_descriptor);
  text_put(out, size, &at, "  control release: %lu authored, %lu consumed on the private cutscene timeline\n",
           u(s.releases_authored), u(s.releases_consumed));
  // The six outcomes are printed by index in the order of the label, from completed at 0 to error
  // at 5; the array's order and this text must change together.
  text_put(out, size, &at,
           "  one-step invariant: %lu same-frame, %lu same-guest-time; results "
           "completed/inactive/choice/no-progress/runaway/error %lu/%lu/%lu/%lu/%lu/%lu\n",
           u(s.same_frame_skips), u(s.same_guest_time_skips), u(s.outcomes[0]), u(s.outcomes[1]), u(s.outcomes[2]),
           u(s.outcomes[3]), u(s.outcomes[4]), u(s.outcomes[5]));

  CutsceneDialogueSnapshot d{};
  cutscene_dialogue_snapshot(&d);
  text_put(out, size, &at,
           "  dialogue presentation: %lu ordinary response, %lu ordinary line start(s); skip stopped %lu active "
           "voice(s), suppressed %lu response and %lu line start(s), leaked %lu; last line presenter 0x%08x\n",
           u(d.ordinary_responses), u(d.ordinary_line_starts), u(d.voices_stopped), u(d.suppressed_responses),
           u(d.suppressed_line_starts), u(d.leaked_voices), d.last_line_presenter);
  text_put(out, size, &at, "                         manager 0x%08x, last stopped handle 0x%08x\n",
           d.last_conversation, d.last_stopped_voice);
  CutsceneScriptAudioSnapshot a{};
  cutscene_script_audio_snapshot(&a);
  text_put(out, size, &at, "  script sound commands: %lu ordinary, %lu silent; last context 0x%08x\n", u(a.ordinary),
           u(a.silent), a.last_context);
  text_put(out, size, &at, "  boundary: controls %s; conversation payload %s\n",
           cutscene_control_clock_name(static_cast<int>(s.control_state)),
           conversation_player_state_name(conversation_player_state(cpu)));
  text_put(out, size, &at,
           "  boundary rule: an action 20 edge asks the ported cutscene player to finish its control-lock epoch. It "
           "drains only causally owned timed events and Plotwyn fibers; deterministic conversation records are "
           "subordinate payloads and a branch refuses completion.\n\n");
  return at;
}

}  // namespace tarn::native
