// The load-game page: the game builds its ten-row list of manual saves;
// once it is built in loading mode the host keeps all rows (the manual ones
// copied from the page, one per readable autosave) and projects a window of
// ten of them into the page, moving it with the page's input, and starts an
// exact load when an autosave row is chosen.
#include "tarn/native/load_game_menu.h"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstring>
#include <limits>

#include "game_layout.hpp"
#include "guest_calls.hpp"
#include "tarn/log.h"
#include "tarn/native/dispatch.h"
#include "tarn/native/exact_save_load.h"
#include "tarn/native/guest_heap.h"
#include "tarn/native/guest_memory.h"
#include "tarn/native/modules.h"
#include "tarn/native/overrides.h"
#include "tarn/native/save_catalog.h"

namespace tarn::save {

namespace {
// The selection of an empty plan. Being the largest 64-bit value it is never below a plan's count,
// so the range checks on selected reject it without a special case.
constexpr std::uint64_t kNothing = std::numeric_limits<std::uint64_t>::max();
}  // namespace

// Manual slots come first in ascending order, then autosaves by their index. Mask 0b101 with two
// autosaves gives slot 0, slot 2, autosave 0, autosave 1. Row copying in page_built depends on
// this order.
void load_game_menu_plan(std::uint16_t manual_mask, std::uint32_t autosave_count, LoadGameMenuPlan* out) {
  if (!out) return;
  *out = {};
  // Mask bits 10 to 15 are ignored.
  for (std::uint32_t slot = 0; slot < 10; ++slot) {
    if (manual_mask & (1u << slot)) out->entries[out->count++] = {0, slot, -1};
  }
  // The cap keeps a larger count from writing more than kAutosaveSlots entries after the manual
  // ones.
  for (std::uint32_t k = 0; k < std::min<std::uint32_t>(autosave_count, kAutosaveSlots); ++k) {
    out->entries[out->count++] = {1, 0xFFFFFFFFu, static_cast<std::int32_t>(k)};
  }
}

void load_game_menu_window_init(const LoadGameMenuPlan* plan, LoadGameMenuWindow* window) {
  if (!plan || !window) return;
  *window = {0, plan->count ? 0 : kNothing};
}

std::size_t load_game_menu_window_count(const LoadGameMenuPlan* plan, const LoadGameMenuWindow* window) {
  // The test on first also keeps the unsigned subtraction below from wrapping.
  if (!plan || !window || window->first >= plan->count) return 0;
  return static_cast<std::size_t>(std::min<std::uint64_t>(plan->count - window->first, kLoadGameRowsShown));
}

// Moves the selection by step, clamped to the list's ends, and scrolls just far enough to keep it
// visible. With 15 entries, first 0 and selected 9, a step of 1 selects 10 and sets first to 10 -
// 9 = 1. False means nothing changed, as at either end of the list.
bool load_game_menu_window_move(const LoadGameMenuPlan* plan, LoadGameMenuWindow* window, int step) {
  if (!plan || !window || window->selected >= plan->count || step == 0) return false;
  // Signed arithmetic lets a step above the top go negative and be clamped to 0 instead of
  // wrapping.
  std::int64_t target = static_cast<std::int64_t>(window->selected) + step;
  auto to = static_cast<std::uint64_t>(std::clamp<std::int64_t>(target, 0, static_cast<std::int64_t>(plan->count) - 1));
  if (to == window->selected) return false;
  window->selected = to;
  if (to < window->first) window->first = to;
  if (to >= window->first + kLoadGameRowsShown) window->first = to - (kLoadGameRowsShown - 1);
  return true;
}

// Takes a row within the window, not a plan index, and never scrolls. The count is 0 for null
// arguments, so the first test rejects them before window is dereferenced.
bool load_game_menu_window_select(const LoadGameMenuPlan* plan, LoadGameMenuWindow* window, std::size_t row) {
  if (row >= load_game_menu_window_count(plan, window) || window->first + row == window->selected) return false;
  window->selected = window->first + row;
  return true;
}

// The selected entry's row within the window, or -1 when nothing is selected or the selection lies
// outside the window.
long load_game_menu_window_focus(const LoadGameMenuPlan* plan, const LoadGameMenuWindow* window) {
  std::size_t shown = load_game_menu_window_count(plan, window);
  if (shown == 0 || window->selected < window->first || window->selected - window->first >= shown) return -1;
  return static_cast<long>(window->selected - window->first);
}

bool load_game_menu_window_entry(const LoadGameMenuPlan* plan, const LoadGameMenuWindow* window, std::size_t row,
                                 LoadGameEntry* out) {
  if (row >= load_game_menu_window_count(plan, window) || !out) return false;
  *out = plan->entries[window->first + row];
  return true;
}

}  // namespace tarn::save

namespace tarn::native {
namespace {

using namespace game_calls;
using namespace game_layout;

constexpr char kExe[] = "Brum2.exe";
constexpr std::uint32_t kFileCountVa = 0x004B0800, kPageBuiltVa = 0x004B0D20, kPageInputVa = 0x005E9D30;
constexpr std::uint32_t kChooseFileVa = 0x0049F010;
// In the save manager: the file count, the selected slot, the slot entries
// and the byte that is 0 while an entry holds a save.
constexpr std::uint32_t kFileCount = 204, kManagerSelected = 221, kEntries = 228, kEntryEmpty = 164;
// Offsets from the image base.
constexpr std::uint32_t kPageRedraw = 0x1E9C90, kCommandArgument = 0xD5830;
constexpr std::uint32_t kInputRecordSlot = 126, kAcknowledgeSlot = 58, kArgumentValueSlot = 4;
// In a page (popup + index x page size + 24): the three text columns of the
// rows, the three row masks and the counters.
constexpr std::uint32_t kPageStart = 24;
// Each column is ten texts of 128 bytes, 0x500 in all, and the next one starts 0x501 further on,
// so the columns are not contiguous and must be addressed separately.
constexpr std::uint32_t kColumns[3] = {0x400, 0x901, 0xE02};
constexpr std::uint32_t kTextBytes = 128;
constexpr std::uint32_t kMasks = 0x1304;
constexpr std::uint32_t kRowsShown = 0x1558, kRowsPerPage = 0x1559, kCounterAfter = 0x155A, kFocusedRow = 0x155B;
// One past the last byte the projection writes; it bounds the writability check.
constexpr std::uint32_t kPageEnd = kFocusedRow + 1;
// Short enough for the label: "AUTOSAVE 5 - " takes 13 characters, and with 95 more the text still
// fits in kTextBytes with its NUL.
constexpr std::size_t kNameMax = 95;

// One list row kept on the host, so that it can return to the page after scrolling out. A nonzero
// flags[c] becomes the row's bit in the mask of column c.
struct HostRow {
  char text[3][kTextBytes];
  std::uint32_t flags[3];
};

// The state the overrides share. While active is set, rows runs parallel to plan.entries, and
// autosaves and headers are both indexed by an entry's autosave_index.
struct Page {
  bool active = false;
  std::uint32_t manager = 0, popup = 0, page = 0;
  save::LoadGameMenuPlan plan{};
  save::LoadGameMenuWindow window{};
  HostRow rows[save::kLoadGameEntries]{};
  save::SaveCandidate autosaves[save::kAutosaveSlots]{};
  std::uint32_t autosave_count = 0;
  std::uint32_t headers[save::kAutosaveSlots]{};  // 168 bytes each, kept for the run
  char leaf[32] = {};
  unsigned refreshes = 0, manual_choices = 0, autosave_choices = 0;
  int manager_selected = 0;
};
Page g;

// The address of the page the popup shows now, or 0 when its index cannot be read. An index out of
// range falls back to page 0.
std::uint32_t current_page(std::uint32_t popup) {
  std::uint32_t index = 0;
  if (!guest_memory_try_read(popup + kPopupPage, &index, 4)) return 0;
  return popup + (index >= kPopupPages ? 0 : index) * kPopupPageSize + kPageStart;
}

bool manager_loading(std::uint32_t manager) {
  return manager && word_at(manager + kSaveManagerMode) == kSaveManagerLoading;
}

std::uint8_t byte_at(std::uint32_t address) {
  std::uint8_t b = 0;
  return guest_memory_try_read(address, &b, 1) ? b : 0;
}

// Keeps the file name of the selected row for the runtime report: the catalogue's name for an
// autosave, a composed one for a manual save, so slot 3 gives "saveslot3.save".
void select_leaf() {
  save::LoadGameEntry e{};
  long row = save::load_game_menu_window_focus(&g.plan, &g.window);
  if (row < 0 || !save::load_game_menu_window_entry(&g.plan, &g.window, static_cast<std::size_t>(row), &e)) {
    g.leaf[0] = 0;
  } else if (e.kind == 1) {
    std::snprintf(g.leaf, sizeof g.leaf, "%s", g.autosaves[e.autosave_index].leaf);
  } else {
    std::snprintf(g.leaf, sizeof g.leaf, "saveslot%u.save", e.manual_slot);
  }
}

// The window's rows into the page; a window the page cannot hold, or a page
// that cannot be written, leaves the game's page and deactivates.
void refresh_projection() {
  if (!g.active || !g.page) return;
  std::size_t shown = save::load_game_menu_window_count(&g.plan, &g.window);
  long focus = save::load_game_menu_window_focus(&g.plan, &g.window);
  // The whole range is checked before the first write, so a page that fails the check is left
  // untouched rather than half replaced.
  if (shown > save::kLoadGameRowsShown || focus < 0 ||
      !guest_memory_is_writable(g.page + kColumns[0], kPageEnd - kColumns[0])) {
    g.active = false;
    return;
  }
  std::uint32_t masks[3] = {};
  for (std::uint32_t i = 0; i < save::kLoadGameRowsShown; ++i) {
    // Rows past the shown count get no source and are zeroed below, so texts from an earlier
    // window do not linger.
    const HostRow* row = i < shown ? &g.rows[g.window.first + i] : nullptr;
    for (std::uint32_t c = 0; c < 3; ++c) {
      std::uint32_t at = g.page + kColumns[c] + kTextBytes * i;
      if (row) {
        guest_write_bytes(at, row->text[c], kTextBytes);
        // Mask bits follow the row on the page, not the plan index: with first at 3, plan entry 3
        // sets bit 0.
        if (row->flags[c]) masks[c] |= 1u << i;
      } else {
        guest_fill_bytes(at, 0, kTextBytes);
      }
    }
  }
  for (std::uint32_t c = 0; c < 3; ++c) guest_write32(g.page + kMasks + 4 * c, masks[c]);
  const std::uint8_t counters[4] = {static_cast<std::uint8_t>(shown), save::kLoadGameRowsShown, 0,
                                    static_cast<std::uint8_t>(focus)};
  guest_write_bytes(g.page + kRowsShown, counters, sizeof counters);
  // The four counters go out as one block, so their offsets must stay consecutive and in this
  // order.
  static_assert(kRowsPerPage == kRowsShown + 1 && kCounterAfter == kRowsShown + 2 && kFocusedRow == kRowsShown + 3);
  ++g.refreshes;
  select_leaf();
}

// The game built its page for manager: take it over when it lists loads
// and an autosave reads.
void page_built(const VexmCpu& cpu, std::uint32_t manager) {
  // Cleared first, so that each early return below leaves the game's own page in charge.
  g.active = false;
  g.leaf[0] = 0;
  std::uint32_t image = x86_module_base(kExe);
  std::uint32_t popup = image ? word_at(image + kPopupManager) : 0;
  const char* folder = save::retail_save_directory();
  if (!manager_loading(manager) || !popup || !folder) return;
  std::uint32_t page = current_page(popup);
  save::SaveCandidate found[save::kAutosaveSlots];
  int listed = save::save_catalog_autosaves(folder, found);
  std::uint32_t kept = 0;
  // A failed scan returns -1 and skips the loop. kept advances only when a header reads, so a
  // failed candidate's buffer serves the next one: if the second of three fails, the first and
  // third end up at 0 and 1.
  for (int k = 0; k < listed; ++k) {
    if (!g.headers[kept]) g.headers[kept] = guest_malloc(kSaveHeaderBytes);
    if (g.headers[kept] && exact_save_load_read_header(&cpu, image, found[k].leaf, g.headers[kept])) {
      g.autosaves[kept++] = found[k];
    }
  }
  if (kept == 0 || !page) return;
  std::uint16_t mask = 0;
  for (std::uint32_t k = 0; k < kSaveManagerSlots; ++k) {
    std::uint8_t empty = 1;
    if (!guest_memory_try_read(manager + kEntries + kSaveHeaderBytes * k + kEntryEmpty, &empty, 1)) return;
    if (empty == 0) mask = static_cast<std::uint16_t>(mask | (1u << k));
  }
  std::uint32_t manual = static_cast<std::uint32_t>(std::popcount(mask));
  // The rows copied below are matched to slots by order alone, so a page showing another number of
  // rows than there are occupied slots cannot be paired and is left alone.
  if (manual && manual != byte_at(page + kRowsShown)) return;
  save::load_game_menu_plan(mask, kept, &g.plan);
  std::uint32_t page_masks[3] = {};
  if (!guest_memory_try_read(page + kMasks, page_masks, sizeof page_masks)) return;
  std::memset(g.rows, 0, sizeof g.rows);
  // The page packs its manual rows without gaps, as the plan does: with slots 0 and 2 in use, page
  // row 1 is slot 2 and plan entry 1.
  for (std::uint32_t j = 0; j < manual; ++j) {
    for (std::uint32_t c = 0; c < 3; ++c) {
      if (!guest_memory_try_read(page + kColumns[c] + kTextBytes * j, g.rows[j].text[c], kTextBytes)) return;
      g.rows[j].flags[c] = (page_masks[c] >> j) & 1;
    }
  }
  for (std::uint32_t k = 0; k < kept; ++k) {
    HostRow& row = g.rows[manual + k];
    // The save's name opens its header.
    char name[kNameMax + 1] = {};
    // The buffer starts zeroed and its last byte is never written, so the name is always
    // terminated.
    guest_memory_try_read(g.headers[k], name, kNameMax);
    if (name[0]) {
      // The number is the place among the readable autosaves, newest first, not the one in the
      // file name: AUTOSAVE 1 may well be autosave3.save.
      std::snprintf(row.text[0], kTextBytes, "AUTOSAVE %u - %s", k + 1, name);
    } else {
      std::snprintf(row.text[0], kTextBytes, "AUTOSAVE %u", k + 1);
    }
    // The second column holds the row's command. Its number is the base plus k, which
    // tarn_override_0049F010 turns back into an index into autosaves.
    std::snprintf(row.text[1], kTextBytes, "saveloadChooseFile(%u)", k + save::kLoadGameAutosaveCommandBase);
    row.flags[0] = 1;
    row.flags[2] = 1;
  }
  g.autosave_count = kept;
  save::load_game_menu_window_init(&g.plan, &g.window);
  g.manager = manager;
  g.popup = popup;
  g.page = page;
  // Must precede the refresh, which does nothing while inactive and clears the flag again if the
  // page cannot take the rows.
  g.active = true;
  refresh_projection();
}

// Adds the listed autosaves to the manager's file count before the game's code runs, so that code
// already sees them counted. This happens only in loading mode; a failed or empty scan leaves the
// count alone.
void tarn_override_004B0800(VexmCpu* cpu) {
  std::uint32_t manager = cpu->gpr[VEXM_ECX];
  const char* folder = save::retail_save_directory();
  if (folder && manager_loading(manager) && guest_memory_is_writable(manager + kFileCount, 4)) {
    save::SaveCandidate found[save::kAutosaveSlots];
    int listed = save::save_catalog_autosaves(folder, found);
    if (listed > 0) guest_write32(manager + kFileCount, guest_read32(manager + kFileCount) + listed);
  }
  x86_guest_body(cpu, kExe, kFileCountVa);
}

void tarn_override_004B0D20(VexmCpu* cpu) {
  // Taken before the guest body runs, since the body may overwrite the register.
  std::uint32_t manager = cpu->gpr[VEXM_ECX];
  // A page built after a load started means the game never opened it.
  exact_save_load_drop();
  // The game's body goes first because page_built copies the rows it has written.
  x86_guest_body(cpu, kExe, kPageBuiltVa);
  page_built(*cpu, manager);
}

// True when the page is the projected one and its input moved the window.
bool page_input(const VexmCpu& cpu, std::uint32_t popup) {
  if (!g.active || popup != g.popup || current_page(popup) != g.page || !manager_loading(g.manager)) return false;
  // Adopts a focus the game itself has put in the page since the last projection, so the step
  // below starts from the row the page marks.
  if (save::load_game_menu_window_select(&g.plan, &g.window, byte_at(g.page + kFocusedRow))) select_leaf();
  std::uint32_t image = x86_module_base(kExe);
  std::uint32_t front_end = call_getter(cpu, image + kFrontEndObject);
  std::uint32_t input = method(front_end, kInputRecordSlot);
  // From here on the result is true even if nothing moves, so the game's own input handler does
  // not run on the projected page.
  if (!input) return true;
  // The record lies on the guest stack below the caller's frame.
  VexmCpu call = cpu;
  // Lowering the stack pointer in a copy reserves 16 bytes for the record. The call then pushes
  // below them, and the real registers stay as they were.
  call.gpr[VEXM_ESP] -= 16;
  std::uint32_t record = call.gpr[VEXM_ESP];
  // Zeroed first, so a call that leaves the record alone reads as no step.
  guest_write32(record, 0);
  call_method(call, front_end, input, {record, 0});
  // The step is the record's second byte, taken as signed: 0xFF means one row up.
  auto step = static_cast<std::int8_t>(byte_at(record + 1));
  if (step == 0 || !save::load_game_menu_window_move(&g.plan, &g.window, step)) return true;
  // The page is rewritten before the redraw, so that the redraw finds the new rows. A step that
  // moved nothing has already returned, without redraw or acknowledgement.
  refresh_projection();
  if (code_at(image + kPageRedraw)) call_method(cpu, popup, image + kPageRedraw, {});
  if (std::uint32_t ack = method(front_end, kAcknowledgeSlot)) call_method(cpu, front_end, ack, {0});
  return true;
}

void tarn_override_005E9D30(VexmCpu* cpu) {
  if (!page_input(*cpu, cpu->gpr[VEXM_ECX])) {
    x86_guest_body(cpu, kExe, kPageInputVa);
    return;
  }
  // Stands in for the skipped body's return: a result of 0, with the return address and one 4-byte
  // argument taken off the stack.
  cpu->gpr[VEXM_EAX] = 0;
  cpu->gpr[VEXM_ESP] += 8;
}

// The choose-file command's integer argument; false when the game's
// accessor is not there.
bool command_argument(const VexmCpu& cpu, std::uint32_t image, std::uint32_t command, std::int32_t* out) {
  if (!command || !code_at(image + kCommandArgument)) return false;
  std::uint32_t argument = call_method(cpu, command, image + kCommandArgument, {0});
  std::uint32_t fn = method(argument, kArgumentValueSlot);
  if (!fn) return false;
  *out = static_cast<std::int32_t>(call_method(cpu, argument, fn, {}));
  return true;
}

void tarn_override_0049F010(VexmCpu* cpu) {
  std::uint32_t image = x86_module_base(kExe);
  std::int32_t n = 0;
  // The active test comes first, so without a projection no guest code is called to fetch the
  // argument. With two autosaves only the base and base + 1 are taken here; other numbers go to
  // the game's body.
  if (g.active && command_argument(*cpu, image, word_at(cpu->gpr[VEXM_ESP] + 4), &n) &&
      n >= static_cast<std::int32_t>(save::kLoadGameAutosaveCommandBase) &&
      n < static_cast<std::int32_t>(save::kLoadGameAutosaveCommandBase + g.autosave_count)) {
    const char* leaf = g.autosaves[n - save::kLoadGameAutosaveCommandBase].leaf;
    if (exact_save_load_start(cpu, image, leaf, 0, ExactSaveLoadOwner::load_page, nullptr)) {
      ++g.autosave_choices;
      g.manager_selected = byte_at(g.manager + kManagerSelected);
    } else {
      // A refused start still ends the command here, because the number is the host's own and is
      // not passed on to the game's handler.
      tarn_log_info("load-menu: exact autosave transaction refused; the retail manager state was not changed");
    }
    cpu->gpr[VEXM_EAX] = 0;
    cpu->gpr[VEXM_ESP] += 8;
    return;
  }
  // Sampled before the body, since a page built while it runs would change g.active.
  bool counted = g.active && g.manager;
  x86_guest_body(cpu, kExe, kChooseFileVa);
  if (counted) {
    ++g.manual_choices;
    g.manager_selected = byte_at(g.manager + kManagerSelected);
  }
}

// The initialiser exists for its side effect: the four overrides are registered during static
// initialisation, and the sum is not used.
[[maybe_unused]] const int g_registered = x86_register_override(kExe, kFileCountVa, tarn_override_004B0800) +
                                          x86_register_override(kExe, kPageBuiltVa, tarn_override_004B0D20) +
                                          x86_register_override(kExe, kPageInputVa, tarn_override_005E9D30) +
                                          x86_register_override(kExe, kChooseFileVa, tarn_override_0049F010);

}  // namespace

std::size_t load_game_menu_runtime_report(char* buffer, std::size_t size) {
  if (!buffer || size == 0) return 0;
  std::size_t logical = g.active ? static_cast<std::size_t>(g.plan.count) : 0;
  std::size_t resident = g.active ? save::load_game_menu_window_count(&g.plan, &g.window) : 0;
  std::size_t first = g.active ? static_cast<std::size_t>(g.window.first) : 0;
  // An inactive page or an empty plan reports -1.
  long selected = g.active && g.window.selected < g.plan.count ? static_cast<long>(g.window.selected) : -1;
  int n = std::snprintf(buffer, size,
                        "load-menu logical=%zu resident=%zu first=%zu selected=%ld leaf=%s manager-selected=%d "
                        "refresh=%u manual=%u autosave=%u\n",
                        logical, resident, first, selected, g.leaf[0] ? g.leaf : "none", g.manager_selected,
                        g.refreshes, g.manual_choices, g.autosave_choices);
  // A line that does not fit is dropped whole, so the caller never gets a truncated report.
  if (n < 0 || static_cast<std::size_t>(n) >= size) {
    buffer[0] = 0;
    return 0;
  }
  return static_cast<std::size_t>(n);
}

// Resets everything but the header buffers. They are guest allocations, and forgetting their
// addresses would make the next page build allocate new ones.
void load_game_menu_reset_for_test() {
  std::uint32_t headers[save::kAutosaveSlots];
  std::memcpy(headers, g.headers, sizeof headers);
  g = Page{};
  std::memcpy(g.headers, headers, sizeof headers);
}

}  // namespace tarn::native
