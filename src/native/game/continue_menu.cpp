// The main menu's Continue and LAN Join rows written over the game's six
// shipped rows (texts and commands), the Continue command's handler, the
// save manager's update that acknowledges a Continue load, and the
// start-up Continue.
#include "tarn/native/continue_menu.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>

#include "continue_internal.hpp"
#include "game_layout.hpp"
#include "guest_calls.hpp"
#include "tarn/lan/lan.h"
#include "tarn/log.h"
#include "tarn/native/autosave.h"
#include "tarn/native/boot_mode_runtime.h"
#include "tarn/native/dispatch.h"
#include "tarn/native/exact_save_load.h"
#include "tarn/native/front_end.h"
#include "tarn/native/guest_memory.h"
#include "tarn/native/modules.h"
#include "tarn/native/overrides.h"
#include "tarn/native/save_catalog.h"
#include "tarn/native/save_trace.h"

namespace tarn::save {

// Turns the game's six main menu rows into a menu that can also offer Continue and LAN Join, and
// carries a Continue from the chosen row to the loaded save. Showing the menu runs the game's own
// body first, then looks for a save, plans six rows and writes them into the menu's items. The
// Continue handler starts the load only while those rows are in place, and the save manager's
// update then decides whether it succeeded. These steps share one state object, and its image base
// must be found before a game address is formed from it.
void continue_menu_plan(bool continue_row, bool join_row, ContinueMenuPlan* out) {
  if (!out) return;
  struct Row {
    std::uint32_t text, command;
  };
  // Two spare entries hold the added rows until the loop below trims the list back to six.
  Row rows[kMainMenuRows + 2];
  std::size_t n = 0;
  if (join_row) rows[n++] = {lan_join_label, kLanJoinCommand};
  if (continue_row) rows[n++] = {continue_text, kContinueCommand};
  for (std::uint32_t r = 0; r < kMainMenuRows; ++r) rows[n++] = {r + 1, r};
  // Rows go one at a time, command 5 before command 3, and only while the list is too long.
  // Continue alone makes seven rows and costs command 5; with LAN Join there are eight, both go,
  // and the commands left are join, continue, 0, 1, 2, 4.
  for (std::uint32_t dropped : {5u, 3u}) {
    if (n <= kMainMenuRows) break;
    Row* end = std::remove_if(rows, rows + n, [dropped](const Row& r) { return r.command == dropped; });
    n = static_cast<std::size_t>(end - rows);
  }
  *out = {};
  for (std::size_t i = 0; i < kMainMenuRows; ++i) {
    out->text[i] = rows[i].text;
    out->command[i] = rows[i].command;
    // i + 1 is the zero-based index of the row under this one. It would equal the row count if
    // this row were last, so apply_menu_plan clamps it.
    if (rows[i].text == trial_vault) out->trial_vault_row = static_cast<std::uint32_t>(i + 1);
  }
  out->armed = 1;
  // Command 5 ends the shipped order and is the first to be dropped, so another command in the
  // last place means that an added row pushed it out.
  out->last_row_replaced = out->command[kMainMenuRows - 1] != 5;
}

// An autosave leaf gives slot 0, and a name such as saveslot3.save gives slot 3. The length of 14
// is tested before leaf[8] is read, which keeps the indexing inside the string. On a refusal *slot
// is left untouched.
bool continue_leaf_slot(const char* leaf, std::uint32_t* slot) {
  if (!leaf) return false;
  std::uint32_t found = 0;
  if (autosave_leaf_slot(leaf, nullptr)) {
    found = 0;
  } else if (std::strlen(leaf) == 14 && std::strncmp(leaf, "saveslot", 8) == 0 && leaf[8] >= '0' &&
             leaf[8] <= '9' && std::strcmp(leaf + 9, ".save") == 0) {
    found = static_cast<std::uint32_t>(leaf[8] - '0');
  } else {
    return false;
  }
  if (slot) *slot = found;
  return true;
}

void continue_transaction_begin(ContinueTransaction* t) {
  if (t) t->begun = 1;
}

// A failed read cancels the transaction. A good one changes nothing, since success is judged later
// from the manager's mode and state.
void continue_transaction_reader_result(ContinueTransaction* t, bool ok) {
  if (t && !ok) t->begun = 0;
}

// begun is cleared whatever the outcome, so the first call after a start settles it: mode 3 with
// state 1 acknowledges the load once, and other values end the transaction without an
// acknowledgement.
bool continue_transaction_take_success_ack(ContinueTransaction* t, std::uint32_t mode, std::uint32_t state) {
  if (!t) return false;
  bool acked = t->begun && mode == 3 && state == 1;
  t->begun = 0;
  return acked;
}

}  // namespace tarn::save

namespace tarn::native {
namespace {

using namespace game_calls;
using namespace game_layout;
using save::ContinueMenuPlan;

constexpr char kExe[] = "Brum2.exe";
constexpr std::uint32_t kPreferredBase = 0x00400000;
// These are full addresses at the preferred base and need rebased(), while the constants below are
// offsets that are added to g.image directly.
constexpr std::uint32_t kMainMenuShowVa = 0x005C9260, kContinueHandlerVa = 0x005F2B70, kManagerUpdateVa = 0x004B1280;
// Offsets from the image base: the six items' names (rows 1 to 6), the
// Continue command's text, the game's functions and globals.
constexpr std::uint32_t kRowNames[save::kMainMenuRows] = {0x2A135C, 0x2A134C, 0x2A1290, 0x2A12D8, 0x2A133C, 0x2A1280};
constexpr std::uint32_t kContinueText = 0x2A385C, kContinueTextBytes = 9;
constexpr std::uint32_t kInternerObject = 0x202200, kIntern = 0x1A460;
constexpr std::uint32_t kTextLookup = 0x229BF0, kFindItem = 0x1ADC10, kSetLabel = 0x1ADCF0, kEnableItem = 0x1ADE70;
constexpr std::uint32_t kOnlineSwitch = 0x3298A8, kOnlineOff = 2;
// The first two are words holding the address of a row's name. kLastRowReplaced is itself the
// place whose address goes into the last-row word when command 5 is gone.
constexpr std::uint32_t kRowBelowVault = 0x2E6628, kLastRow = 0x2E662C, kLastRowReplaced = 0x281968;
constexpr std::uint32_t kAfterLoad = 0x9F140, kBeforeContinue = 0x1BB920;
constexpr std::uint32_t kPadManager = 0x151ED0, kSelectPrimarySlot = 26, kSelectedPlayer = 52;
// In an item: its command's text id.
constexpr std::uint32_t kItemCommand = 36;
constexpr char kJoinCommand[] = "port_lan_join";
constexpr const char* kTexts[save::kContinueMenuFixedTexts] = {
#define TARN_CONTINUE_MENU_TEXT_STRING(id, text) text,
    TARN_CONTINUE_MENU_TEXTS(TARN_CONTINUE_MENU_TEXT_STRING)
#undef TARN_CONTINUE_MENU_TEXT_STRING
};

// The texts' guest copies, each made once (the join label's again when it
// changes).
struct GuestTexts {
  std::optional<guest::GuestText> fixed[save::kContinueMenuFixedTexts];
  std::optional<guest::GuestText> join_label;
  // The host's copy of the label last sent to the guest, kept so that a changed label can be
  // noticed by comparison.
  std::string join_label_text;
};
GuestTexts g_texts;

struct Runtime {
  std::uint32_t image = 0;
  // Holds saveslot0.save, 14 characters and the terminator, with one byte to spare; a longer leaf
  // would be cut by snprintf.
  char latest[16] = {};
  bool latest_valid = false;
  // Zero means not interned yet, and the next menu rewrite tries again.
  std::uint32_t continue_id = 0, join_id = 0;
  // The items' own command ids, read before the first rewrite. After that the items hold planned
  // ids, so reading them again would lose the shipped ones.
  std::uint32_t shipped[save::kMainMenuRows] = {};
  bool shipped_known = false;
  bool armed = false;  // the main menu carries the host's rows
  save::ContinueTransaction transaction{};
  // Set when the load was started by the boot path instead of by the player; the acknowledged load
  // then selects the primary player again.
  bool boot_load_pending = false;
};
Runtime g;

// With the image at 0x10000000, 0x005F2B70 becomes 0x101F2B70.
std::uint32_t rebased(std::uint32_t va) { return va - kPreferredBase + g.image; }

bool find_image() {
  g.image = x86_module_base(kExe);
  return g.image != 0;
}

// The boot-time Continue's save while one is pending, else the folder's
// newest.
bool find_latest() {
  // Cleared first, so that a failed search cannot leave an earlier leaf to be loaded.
  g.latest_valid = false;
  const char* leaf = boot_mode_runtime_continue_leaf();
  // Declared outside the branch because leaf may point into it until the copy into g.latest is
  // made.
  save::SaveCandidate newest{};
  if (!leaf) {
    const char* folder = save::retail_save_directory();
    int found = folder ? save::save_catalog_latest(folder, &newest) : -1;
    // A negative result means that the folder could not be used and is logged; a folder without a
    // save returns false quietly.
    if (found < 0) tarn_log_error("continue: retail save directory is unavailable; showing the no-save menu");
    if (found != 1) return false;
    leaf = newest.leaf;
  }
  std::snprintf(g.latest, sizeof g.latest, "%s", leaf);
  g.latest_valid = true;
  return true;
}

bool prepare_texts() {
  for (std::uint32_t i = 0; i < save::kContinueMenuFixedTexts; ++i) {
    std::optional<guest::GuestText>& text = g_texts.fixed[i];
    // A copy whose allocation failed earlier is tried again here; one that has an address is kept.
    if (!text || !text->address()) text.emplace(kTexts[i]);
    if (!text->address()) {
      tarn_log_error("continue: guest string allocation failed; preserving the shipped main menu");
      return false;
    }
  }
  return true;
}

// Returns 0 when the interner, the text or the function is missing, which callers treat as no id.
// The byte count passed for the join command includes its terminator.
std::uint32_t intern(const VexmCpu& cpu, std::uint32_t text, std::uint32_t bytes) {
  std::uint32_t interner = call_getter(cpu, g.image + kInternerObject);
  if (!interner || !text || !code_at(g.image + kIntern)) return 0;
  return call_method(cpu, interner, g.image + kIntern, {text, bytes, 2});
}

// The join label's guest copy, made again only when the label changed;
// false when the row cannot be offered.
bool prepare_join(const VexmCpu& cpu, const char* label) {
  if (!g.join_id) {
    // The guest copy is needed only during the call and goes at the end of this block; the id is
    // what is kept.
    guest::GuestText command(kJoinCommand);
    g.join_id = intern(cpu, command.address(), sizeof kJoinCommand);
  }
  // Without a label there is no session row to offer, so this is not logged as a failure.
  if (!label) return false;
  std::optional<guest::GuestText>& copy = g_texts.join_label;
  if (!copy || !copy->address() || g_texts.join_label_text != label) {
    copy.emplace(label);
    g_texts.join_label_text = label;
  }
  if (g.join_id && copy->address()) return true;
  tarn_log_error("main menu: the LAN Join row could not be prepared; leaving it out");
  return false;
}

std::uint32_t command_id(std::uint32_t source) {
  if (source == save::kContinueCommand) return g.continue_id;
  if (source == save::kLanJoinCommand) return g.join_id;
  // Here source must be a shipped command from 0 to 5, which is what continue_menu_plan puts in
  // the remaining rows.
  return g.shipped[source];
}

std::uint32_t text_address(std::uint32_t index) {
  // The join label's copy is dereferenced unchecked: the plan contains that row only when
  // prepare_join returned true.
  return index == save::lan_join_label ? g_texts.join_label->address() : g_texts.fixed[index]->address();
}

bool writable_word(std::uint32_t address) { return address && guest_memory_is_writable(address, 4); }

void apply_menu_plan(const VexmCpu& cpu, std::uint32_t menu, bool want_continue) {
  const char* label = lan_session_join_label();
  // Stays false through the checks below, so an early return leaves the Continue handler running
  // the game's own body.
  g.armed = false;
  if (!prepare_texts()) return;
  if (!g.continue_id) g.continue_id = intern(cpu, g.image + kContinueText, kContinueTextBytes);
  bool join = prepare_join(cpu, label);
  const std::uint32_t image = g.image;
  // Every function and place is there before the first change.
  for (std::uint32_t fn : {kFindItem, kTextLookup, kSetLabel, kEnableItem}) {
    if (!code_at(image + fn)) return;
  }
  if (!menu || !writable_word(image + kRowBelowVault) || !writable_word(image + kLastRow)) return;
  std::uint32_t items[save::kMainMenuRows];
  for (std::size_t i = 0; i < save::kMainMenuRows; ++i) {
    items[i] = call_method(cpu, menu, image + kFindItem, {image + kRowNames[i]});
    // A missing item is passed as address 0, which writable_word refuses; adding the field offset
    // first would hide the null. All six are checked before one is changed.
    if (!writable_word(items[i] ? items[i] + kItemCommand : 0)) return;
  }
  if (!g.shipped_known) {
    for (std::size_t i = 0; i < save::kMainMenuRows; ++i) g.shipped[i] = guest_read32(items[i] + kItemCommand);
    g.shipped_known = true;
  }
  ContinueMenuPlan plan;
  save::continue_menu_plan(want_continue && g.continue_id, join, &plan);
  g.armed = true;
  for (std::size_t i = 0; i < save::kMainMenuRows; ++i) {
    guest_write32(items[i] + kItemCommand, command_id(plan.command[i]));
    std::uint32_t text = text_address(plan.text[i]);
    // If the lookup returns nothing, the label is set from the text itself, so the row is not left
    // with its old name.
    std::uint32_t shown = call_function(cpu, image + kTextLookup, {text});
    call_function(cpu, image + kSetLabel, {menu, image + kRowNames[i], shown ? shown : text});
  }
  // Row 6 greys out with the online switch only while it is Play Online.
  std::uint32_t enabled = plan.last_row_replaced || word_at(image + kOnlineSwitch) != kOnlineOff;
  call_method(cpu, menu, image + kEnableItem, {image + kRowNames[save::kMainMenuRows - 1], enabled});
  // The plan's index already names the row below, so it is used without adding one; the clamp
  // keeps it at the last name.
  guest_write32(image + kRowBelowVault,
                image + kRowNames[std::min<std::uint32_t>(plan.trial_vault_row, save::kMainMenuRows - 1)]);
  guest_write32(image + kLastRow,
                image + (plan.last_row_replaced ? kLastRowReplaced : kRowNames[save::kMainMenuRows - 1]));
}

void reader_result(bool ok) { save::continue_transaction_reader_result(&g.transaction, ok); }

bool start_continue(VexmCpu* cpu) {
  std::uint32_t slot = 0;
  // The order matters: continue_leaf_slot fills slot before the load call uses it. The transaction
  // begins only after that call has accepted the load.
  if (!g.latest_valid || !prepare_texts() || !save::continue_leaf_slot(g.latest, &slot) ||
      !exact_save_load_start(cpu, g.image, g.latest, slot, ExactSaveLoadOwner::continue_load, reader_result)) {
    return false;
  }
  save::continue_transaction_begin(&g.transaction);
  boot_mode_runtime_continue_started();
  return true;
}

void tarn_override_005C9260(VexmCpu* cpu) {
  // The menu pointer and the pending boot leaf are taken before the game's body runs, since the
  // body may change the registers.
  std::uint32_t menu = cpu->gpr[VEXM_ECX];
  bool boot_pending = boot_mode_runtime_continue_leaf() != nullptr;
  // Opening the menu abandons a Continue still in progress, both its transaction and its pending
  // load.
  g.transaction = {};
  exact_save_load_drop();
  autosave_runtime_menu_show();
  save::save_trace_menu_open();
  bool selected = boot_pending && boot_player_select_primary(cpu, 0);
  x86_guest_body(cpu, kExe, kMainMenuShowVa);
  if (!find_image()) return;
  bool save = find_latest();
  apply_menu_plan(*cpu, menu, save);
  // The boot Continue goes on only if the player was selected, a save was found and the command
  // has an id; otherwise the menu simply stays open.
  if (!selected || !save || !g.continue_id) return;
  if (code_at(g.image + kBeforeContinue)) call_method(*cpu, menu, g.image + kBeforeContinue, {});
  g.boot_load_pending = true;
  // Through the handler's address, which the override below answers.
  x86_guest_call_copy(*cpu, rebased(kContinueHandlerVa), {0}, 4);
}

void tarn_override_005F2B70(VexmCpu* cpu) {
  if (!g.armed) {
    x86_guest_body(cpu, kExe, kContinueHandlerVa);
    return;
  }
  start_continue(cpu);
  // The handler returns 0 whether or not the load started, and pops the return address and its one
  // argument, eight bytes together.
  cpu->gpr[VEXM_EAX] = 0;
  cpu->gpr[VEXM_ESP] += 8;
}

void tarn_override_004B1280(VexmCpu* cpu) {
  std::uint32_t manager = cpu->gpr[VEXM_ECX];
  x86_guest_body(cpu, kExe, kManagerUpdateVa);
  std::uint32_t mode = 0, state = 0;
  // A failed read must not look like mode 0, which would drop the pending load, so the drop below
  // also requires read.
  bool read = manager && guest_memory_try_read(manager + kSaveManagerMode, &mode, 4) &&
              guest_memory_try_read(manager + kSaveManagerState, &state, 4);
  // An idle manager will not open a load that is still pending.
  if (read && mode == 0) exact_save_load_drop();
  if (!save::continue_transaction_take_success_ack(&g.transaction, mode, state)) return;
  if (g.boot_load_pending) {
    g.boot_load_pending = false;
    boot_player_select_primary(cpu, 0);
  }
  if (find_image() && code_at(g.image + kAfterLoad)) call_function(*cpu, g.image + kAfterLoad, {});
}

[[maybe_unused]] const int g_registered =
    x86_register_override(kExe, kMainMenuShowVa, tarn_override_005C9260) +
    x86_register_override(kExe, kContinueHandlerVa, tarn_override_005F2B70) +
    x86_register_override(kExe, kManagerUpdateVa, tarn_override_004B1280);

}  // namespace

bool boot_player_select_primary(VexmCpu* cpu, unsigned player) {
  // Players are numbered 0 to 3 here and shown as 1 to 4 in the log.
  if (!cpu || player >= 4 || !find_image()) return false;
  std::uint32_t pads = call_getter(*cpu, g.image + kPadManager);
  std::uint32_t fn = method(pads, kSelectPrimarySlot);
  if (!fn) return false;
  call_method(*cpu, pads, fn, {player});
  // The setter's result is not relied on; the manager's selected player is read back and must
  // equal the one asked for.
  bool selected = word_at(pads + kSelectedPlayer) == player;
  if (selected) {
    tarn_log_error("BOOT PLAYER: title/menu presentation was bypassed; CPadManager selected primary local player %u "
                   "through its retail setter.",
                   player + 1);
  } else {
    tarn_log_error("BOOT PLAYER: CPadManager rejected primary local player %u.", player + 1);
  }
  return selected;
}

void continue_menu_apply(VexmCpu* cpu, std::uint32_t menu, bool want_continue) {
  if (cpu && find_image()) apply_menu_plan(*cpu, menu, want_continue);
}

void main_menu_refresh(VexmCpu* cpu, std::uint32_t menu) {
  if (!cpu || !find_image()) return;
  apply_menu_plan(*cpu, menu, find_latest());
}

bool continue_boot_dispatch(VexmCpu* cpu) {
  if (!cpu || !find_image() || !find_latest() || !start_continue(cpu)) return false;
  // Set only after the load has started. This path needs no menu, so it uses neither the rows nor
  // their command ids.
  g.boot_load_pending = true;
  return true;
}

void continue_menu_reset_for_test() {
  // Clearing the state also forgets the image base, the interned ids and the shipped commands, so
  // the next rewrite gathers them afresh.
  g = Runtime{};
  for (std::optional<guest::GuestText>& text : g_texts.fixed) text.reset();
  g_texts.join_label.reset();
  g_texts.join_label_text.clear();
}

}  // namespace tarn::native
