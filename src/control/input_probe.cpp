// The input probe: one plain-text report of where a key or pad button stops
// having effect -- the host's pads, the game's DirectInput wrapper, its
// binding table for a controller, the action map and the game's reading of
// each action -- from the game's own tables and guest calls. Written on the
// guest thread at the keyboard poll.
#include <cmath>
#include <cstdio>
#include <initializer_list>

#include "tarn/control/control.h"
#include "tarn/gpu/gpu.h"
#include "tarn/native/boundary_diag.h"
#include "tarn/native/cutscene.h"
#include "tarn/native/dinput.h"
#include "tarn/native/dispatch.h"
#include "tarn/native/guest_clock.h"
#include "tarn/native/guest_memory.h"
#include "tarn/native/modules.h"
#include "tarn/native/player_input.h"

namespace tarn::native {
namespace {

// Builds one text report by passing a shared buffer and write position through a chain of section
// writers, so a buffer that fills up cuts the tail and nothing is written past its end. Tables are
// read with guest_memory_try_read, which can fail, and answers that the game's code has to compute
// come from guest calls whose results are taken from the returned CPU state. The binding table and
// then the CPU are checked first, and without either one the report ends with a refusal. Guest
// addresses come from fixed offsets added to the base that exe_base finds, so they fit one layout
// of the executable.
constexpr std::uint32_t kExePreferred = 0x00400000;
// Actions and pad codes share the count 52 but not the range: actions run from 0 to 51 and pad
// codes from 1 to 52.
constexpr unsigned kRows = tarn::input::kBindingRows, kSlots = 4, kActions = 52, kPadCodes = 52;
constexpr unsigned kControllers = tarn::input::kControllers;
constexpr std::uint32_t kStateSlot = 0x138;  // the input singleton's "is the action down" method

// Offsets from the executable's mapped base.
constexpr std::uint32_t kSingletonGetter = 0x1D8920;
constexpr std::uint32_t kPadCodeValue = 0x227650;
constexpr std::uint32_t kPadManagerGetter = 0x151ED0;
constexpr std::uint32_t kHandleResolver = 0x654B0;
// This cell holds a pointer to the wrapper, so it takes one more read before the wrapper offsets
// apply. The label offset below is where the text bytes themselves start.
constexpr std::uint32_t kWrapperCell = 0x66AAFC;
constexpr std::uint32_t kPromptLabel = 0x668C18;

// The game's DirectInput wrapper, from its base.
constexpr std::uint32_t kDeviceBlocks = 0x4F0, kDeviceButtons = 0x520, kDeviceStride = 0x110;
// One byte per DIK code, 256 in all, with the high bit set while the key is down.
constexpr std::uint32_t kKeyboardBytes = 0x25E4;
constexpr std::uint32_t kRegisteredCount = 0x129C8, kAnswerMask = 0x129CC, kRegistered = 0x129D0;
// kRegisteredShown limits the listing, because the registered count is read from guest memory and
// could be large.
constexpr unsigned kDevices = 10, kButtons = 32, kRegisteredShown = 16;

// offset leads from the executable's base to a 4-byte handle, which still has to go through the
// game's resolver to become an actor address.
struct HeroHandle {
  const char* label;
  std::uint32_t offset;
};
constexpr HeroHandle kHeroHandles[] = {
    {"player", 0x30B814}, {"player", 0x30B818}, {"player", 0x30B81C}, {"player", 0x30B820}, {"fallback", 0x32988C},
};

// Indexed by code - 1, so code 1 is "X+" and code 16 is "S1-".
constexpr const char* kAxisCodes[] = {"X+",  "X- ", "Y+",  "Y- ",  "Z+ LT", "Z- RT", "Rx+", "Rx-",
                                      "Ry+", "Ry-", "Rz+", "Rz-", "S0+",   "S0-",   "S1+", "S1-"};
constexpr const char* kPovCodes[] = {"POV X+", "POV X-", "POV Y+", "POV Y-"};
constexpr const char* kButtonCodes[] = {"A", "B", "X", "Y", "LB", "RB", "Back", "Start", "LS click", "RS click"};
// First code of each range: axes are 1 to 16, POV directions 17 to 20, named buttons 21 to 30, and
// codes from 31 up are numbered. The three name tables must keep 16, 4 and 10 entries to match.
constexpr std::uint32_t kFirstPov = 17, kFirstButton = 21, kFirstNumbered = 31;

// The mapped base of the first module that prefers the executable's base.
std::uint32_t exe_base() {
  // Matches on the preferred base and returns the mapped one, so a relocated executable is still
  // found. A module without a mapped base is passed over, and 0 means that none was found.
  for (X86Module* m = x86_modules(); m; m = m->next) {
    if (m->preferred == kExePreferred && m->base && *m->base) return *m->base;
  }
  return 0;
}

// A failed read and a stored zero both answer 0. A caller that has to tell them apart passes ok.
std::uint32_t read_u32(std::uint32_t addr, bool* ok = nullptr) {
  std::uint32_t value = 0;
  bool got = guest_memory_try_read(addr, &value, 4) != 0;
  if (ok) *ok = got;
  return got ? value : 0;
}

// DirectInput marks a pressed key or button with the high bit of its byte. A byte that cannot be
// read counts as up.
bool byte_down(std::uint32_t addr) {
  std::uint8_t b = 0;
  return guest_memory_try_read(addr, &b, 1) && (b & 0x80);
}

// A sub-report written at the position with all the room left.
template <typename Write>
void append(char* out, std::size_t size, std::size_t* at, Write write) {
  // Needs room for at least one character and the NUL. A writer that reports more than it had room
  // for is held to the last usable position: with size 100 and position 90, an answer of 12 moves
  // the position to 99.
  if (*at + 1 >= size) return;
  std::size_t n = write(out + *at, size - *at);
  *at += n < size - *at ? n : size - *at - 1;
}

// populated counts slots, the other two count rows. A row with both a pad and a keyboard binding
// adds one to both row counts.
struct Census {
  unsigned populated = 0, pad_rows = 0, keyboard_rows = 0;
};

Census census_of(std::uint32_t table) {
  Census c;
  for (unsigned row = 0; row < kRows; ++row) {
    bool pad = false, keyboard = false;
    for (unsigned slot = 0; slot < kSlots; ++slot) {
      std::uint32_t device = 0, code = 0;
      // A slot that cannot be read is left out, so in the totals it looks the same as an empty
      // one. slot_text shows it as "unread".
      if (!tarn::input::input_bindings_read(table, row, slot, &device, &code)) continue;
      if (device || code) ++c.populated;
      // Devices 3 to 12 are the ten pads and 1 is the keyboard. A mouse binding, device 2, counts
      // as populated but adds to neither row count.
      pad = pad || (device >= 3 && device <= 12);
      keyboard = keyboard || device == 1;
    }
    c.pad_rows += pad;
    c.keyboard_rows += keyboard;
  }
  return c;
}

void slot_text(std::uint32_t table, unsigned row, unsigned slot, char* text, std::size_t size) {
  std::uint32_t device = 0, code = 0;
  if (!tarn::input::input_bindings_read(table, row, slot, &device, &code)) {
    std::snprintf(text, size, "unread");
    return;
  }
  if (!device && !code) {
    std::snprintf(text, size, "--");
    return;
  }
  // The tests run upwards, so the last comparison covers 3 to 12. Device 3 with code 0x15 prints
  // "pad3:0x15", and a zero device that still has a code prints as "--0:" and the code.
  const char* prefix = device == 0 ? "--" : device == 1 ? "kb" : device == 2 ? "mouse" : device <= 12 ? "pad" : "?";
  std::snprintf(text, size, "%s%u:0x%02x", prefix, device, code);
}

// The game's reading of action through the singleton's method; false when
// it cannot be asked.
bool action_down(VexmCpu* cpu, std::uint32_t singleton, std::uint32_t action) {
  if (!singleton) return false;
  bool ok_vtable = false, ok_slot = false;
  // The object's first word is its vtable pointer, and the method's address is read kStateSlot
  // bytes into that table, which is entry 78. Both reads must succeed before the guest is asked to
  // call it.
  std::uint32_t vtable = read_u32(singleton, &ok_vtable);
  std::uint32_t method = ok_vtable ? read_u32(vtable + kStateSlot, &ok_slot) : 0;
  if (!ok_slot || !method) return false;
  // Just the low byte is tested: a bool comes back in AL, and the upper bits of EAX may hold
  // leftovers.
  return (x86_guest_thiscall_copy(*cpu, method, singleton, {action}, 4).gpr[VEXM_EAX] & 0xFF) != 0;
}

void binding_section(VexmCpu* cpu, std::uint32_t controller, std::uint32_t table, std::uint32_t singleton,
                     char* out, std::size_t size, std::size_t* at) {
  text_put(out, size, at, "controller %u binding table 0x%08x -- %u rows x %u slots%s\n\n", controller, table, kRows,
           kSlots, controller < 4 ? "  (a MASTER set: edited and persisted, copied into 4..7 and 12..15)" : "");
  text_put(out, size, at, "action  row  name              slot0     slot1     slot2/pad  slot3     state\n");
  // Covers the whole table, while the loop below lists just rows that an action resolves to. The
  // totals can therefore include bindings that have no line.
  Census census = census_of(table);
  unsigned resolved = 0, down = 0;
  for (std::uint32_t action = 0; action < kActions; ++action) {
    int row = tarn::input::input_binding_row_of_action(cpu, action);
    // An action without a valid row gets no line and is counted as resolving to none. The check
    // also keeps the row in range for the slot and key lookups below.
    if (row < 0 || row >= static_cast<int>(kRows)) continue;
    ++resolved;
    char slots[kSlots][32];
    for (unsigned s = 0; s < kSlots; ++s) slot_text(table, static_cast<unsigned>(row), s, slots[s], sizeof slots[s]);
    bool is_down = action_down(cpu, singleton, action);
    down += is_down;
    const char* key = tarn::input::input_binding_row_storage_key(static_cast<unsigned>(row));
    text_put(out, size, at, " 0x%02x   %2u  %-16s  %-9s %-9s %-10s %-9s %s\n", action, static_cast<unsigned>(row),
             key ? key : "(unnamed)", slots[0], slots[1], slots[2], slots[3], is_down ? "DOWN" : ".");
  }
  text_put(out, size, at, "\n%u of %u slots populated: %u row(s) carry a pad binding, %u carry a keyboard one.\n",
           census.populated, kRows * kSlots, census.pad_rows, census.keyboard_rows);
  text_put(out, size, at, "%u of %u actions resolve to a row; %u resolve to none.\n", resolved, kActions,
           kActions - resolved);
  // Without the singleton action_down answered false throughout, so a count of 0 down would look
  // like a reading. The other branch says that nothing was asked.
  if (singleton) {
    text_put(out, size, at, "%u of %u resolved actions read DOWN through input vtable +0x%x at this instant.\n", down,
             resolved, kStateSlot);
  } else {
    text_put(out, size, at,
             "the input singleton (FUN_005d8920) returned 0, so NO action was asked for its state -- the \"state\" "
             "column above is not a reading, it is an absence.\n");
  }
  text_put(out, size, at, "\n");
}

void wrapper_section(const VexmCpu* cpu, std::uint32_t base, char* out, std::size_t size, std::size_t* at) {
  // The preferred base stands in for a missing one just to give the message an address,
  // 0x00a6aafc. The cell is not read in that case.
  std::uint32_t cell = (base ? base : kExePreferred) + kWrapperCell;
  std::uint32_t w = base ? read_u32(cell) : 0;
  if (!w) {
    text_put(out, size, at, "the game's DirectInput wrapper ([0x%08x]) is not constructed, so NO device state was "
             "read.\n", cell);
    return;
  }
  std::uint32_t mask = read_u32(w + kAnswerMask);
  text_put(out, size, at, "game DirectInput wrapper 0x%08x: joystick answer mask 0x%08x\n", w, mask);
  // One mask bit per device: a mask of 0x5 lists devices 0 and 2, and bits above 9 are not looked
  // at.
  for (unsigned j = 0; j < kDevices; ++j) {
    if (!(mask >> j & 1)) continue;
    text_put(out, size, at, "  device %u block 0x%08x buttons down:", j, w + kDeviceBlocks + kDeviceStride * j);
    bool any = false;
    for (unsigned k = 0; k < kButtons; ++k) {
      // The button bytes start 0x30 into a device's block. For device 2 they begin at 0x520 + 2 *
      // 0x110, which is 0x740 from the wrapper.
      if (!byte_down(w + kDeviceButtons + kDeviceStride * j + k)) continue;
      // Shown both as the button's index and as the code a binding stores, so button 0 appears
      // with code 0x15.
      text_put(out, size, at, " %u(code 0x%02x)", k, k + kFirstButton);
      any = true;
    }
    text_put(out, size, at, "%s\n", any ? "" : " none of 32");
  }
  if (!mask) {
    text_put(out, size, at, "  NO joystick device answered this frame, so every pad binding reads 0 by "
             "construction.\n");
  }
  bool any_key = false;
  for (unsigned k = 0; k < 256; ++k) {
    if (!byte_down(w + kKeyboardBytes + k)) continue;
    // The heading waits for the first key found, so an idle keyboard prints just its "none" line.
    if (!any_key) text_put(out, size, at, "  keyboard DIK down:");
    text_put(out, size, at, " 0x%02x", k);
    any_key = true;
  }
  text_put(out, size, at, "%s\n", any_key ? "" : "  keyboard: none of 256 DIK bytes down");
  std::uint32_t registered = read_u32(w + kRegisteredCount);
  text_put(out, size, at, "  registered for binding evaluation: %u\n", registered);
  for (std::uint32_t i = 0; i < registered && i < kRegisteredShown; ++i) {
    std::uint32_t controller = read_u32(w + kRegistered + 4 * i);
    // The binding object lies 24 bytes inside the controller. A null controller shows 0 here and
    // not the meaningless address 24.
    text_put(out, size, at, "    [%u] controller 0x%08x -> binding object 0x%08x\n", i, controller,
             controller ? controller + 24 : 0);
  }
  if (!registered) text_put(out, size, at, "    NONE -- no binding object is evaluated at all this frame.\n");
  text_put(out, size, at,
           "  FUN_00627650(pad 0, code) over all %u codes -- the value a binding on that code resolves to:\n",
           kPadCodes);
  unsigned live = 0;
  for (std::uint32_t code = 1; code <= kPadCodes; ++code) {
    // One guest call per code, with the wrapper as this and pad 0. base cannot be 0 here, because
    // w is read just when there is a base.
    VexmCpu call = x86_guest_thiscall_copy(*cpu, base + kPadCodeValue, w, {0, code}, 8);
    // 32-bit x86 functions return floating-point values in the x87 register ST0, so the value is
    // taken from there and not from EAX.
    double value = static_cast<double>(x87_require_st0(&call, "0x00627650 returned no pad code value"));
    if (value == 0) continue;
    text_put(out, size, at, "    0x%02x %-14s %+.3f\n", code, pad_code_name(code), value);
    ++live;
  }
  text_put(out, size, at, "    %u of %u codes are non-zero%s\n", live, kPadCodes,
           live ? "" : " -- nothing on this pad is deflected or held");
}

constexpr const char* kNoPadManager =
    "current player: the pad manager is not constructed, so there is no index to read.\n";

void player_section(const VexmCpu* cpu, std::uint32_t base, char* out, std::size_t size, std::size_t* at) {
  if (!base) {
    text_put(out, size, at, "\n%s", kNoPadManager);
    return;
  }
  std::uint32_t label = base + kPromptLabel;
  // Filled one byte at a time, so a label that runs into unreadable memory still shows its
  // readable start. No NUL is stored, which is why the loops below go by n.
  std::uint8_t bytes[32];
  unsigned n = 0;
  while (n < sizeof bytes && guest_memory_try_read(label + n, &bytes[n], 1) && bytes[n]) ++n;
  text_put(out, size, at, "\nprompt label at 0x%08x: \"", label);
  // Bytes outside 0x20 to 0x7E print as dots, which keeps control characters out of the report.
  // The hex list after it gives their real values.
  for (unsigned i = 0; i < n; ++i) text_put(out, size, at, "%c", bytes[i] >= 0x20 && bytes[i] <= 0x7E ? bytes[i] : '.');
  text_put(out, size, at, "\"  bytes:");
  for (unsigned i = 0; i < n; ++i) text_put(out, size, at, " %02x", bytes[i]);
  text_put(out, size, at, "%s\n", n ? "" : " (empty -- nothing has composed a label)");

  std::uint32_t manager = x86_guest_thiscall_copy(*cpu, base + kPadManagerGetter, 0, {}, 0).gpr[VEXM_EAX];
  text_put(out, size, at, "\n");
  if (!manager) {
    text_put(out, size, at, "%s", kNoPadManager);
  } else {
    bool ok = false;
    std::uint32_t index = read_u32(manager + 0x34, &ok);
    if (ok) {
      // Printed signed but compared unsigned, so an index of -1 shows as -1 and still counts as
      // out of range.
      text_put(out, size, at, "current player index %d%s\n", static_cast<std::int32_t>(index),
               index >= 4 ? "  (out of 0..3, so the fallback handle is used)" : "");
    } else {
      text_put(out, size, at, "current player index unread: the pad manager 0x%08x is not readable\n", manager);
    }
  }

  unsigned read = 0, resolved = 0;
  for (const HeroHandle& h : kHeroHandles) {
    bool ok = false;
    std::uint32_t handle = read_u32(base + h.offset, &ok);
    // An unreadable handle is left out of both counts, so the closing line compares resolved
    // handles with those read.
    if (!ok) continue;
    ++read;
    // The resolver takes this = the handle's address: a copy on the stack.
    VexmCpu call = *cpu;
    // Moves ESP in the local copy alone. The call then starts from the lowered ESP, so its own
    // pushes land below the handle and do not overwrite it.
    call.gpr[VEXM_ESP] -= 4;
    guest_write32(call.gpr[VEXM_ESP], handle);
    std::uint32_t actor = x86_guest_thiscall_copy(call, base + kHandleResolver, call.gpr[VEXM_ESP], {}, 0).gpr[VEXM_EAX];
    resolved += actor != 0;
    text_put(out, size, at, "  %-8s handle 0x%08x -> actor 0x%08x%s\n", h.label, handle, actor,
             actor ? "" : "   UNRESOLVED");
  }
  text_put(out, size, at, "%u of %u hero handle(s) resolve to an actor.\n", resolved, read);
}

void controllers_section(std::uint32_t requested, char* out, std::size_t size, std::size_t* at) {
  text_put(out, size, at, "\ncontroller  object      slots  pad rows  keyboard rows\n");
  unsigned constructed = 0;
  for (std::uint32_t c = 0; c < kControllers; ++c) {
    // No reason buffer is passed, since a controller that is not constructed is simply left out of
    // the list.
    std::uint32_t table = tarn::input::input_bindings_object_at(c, nullptr, 0);
    if (!table) continue;
    ++constructed;
    Census census = census_of(table);
    text_put(out, size, at, "   %2u       0x%08x  %3u    %3u       %3u%s\n", c, table, census.populated,
             census.pad_rows, census.keyboard_rows, c == requested ? "   <- the table above" : "");
  }
  text_put(out, size, at, "%u of %u controller objects are constructed.\n", constructed, kControllers);
}

void host_pads_section(char* out, std::size_t size, std::size_t* at) {
  bool any = false;
  for (int pad = 0; pad < DINPUT_PAD_MAX; ++pad) {
    const char* name = dinput_pad_name(pad);
    // Goes on to the next pad number and does not stop, so an empty slot does not hide a pad after
    // it.
    if (!name || !*name) continue;
    any = true;
    int buttons = dinput_pad_button_count(pad);
    text_put(out, size, at, "host pad %d \"%s\": %d button(s), POV 0x%08x, down:", pad, name, buttons,
             static_cast<std::uint32_t>(dinput_pad_pov_uncounted(pad)));
    bool down = false;
    for (int b = 0; b < buttons; ++b) {
      if (!dinput_pad_button_uncounted(pad, b)) continue;
      text_put(out, size, at, " %d", b);
      down = true;
    }
    text_put(out, size, at, "%s\n", down ? "" : " none");
    std::int32_t axis[6];
    // The range asked for is the one the line prints, so the six values can be read as thousandths
    // of full deflection.
    for (int a = 0; a < 6; ++a) axis[a] = dinput_pad_axis_uncounted(pad, a, -1000, 1000);
    text_put(out, size, at, "host pad %d axes (game range -1000..1000): X %d Y %d Z %d RX %d RY %d RZ %d\n", pad,
             axis[0], axis[1], axis[2], axis[3], axis[4], axis[5]);
  }
  if (!any) {
    text_put(out, size, at, "host: no pad is connected, so every pad binding above is unreachable by construction.\n");
  }
}

}  // namespace

void text_vput(char* out, std::size_t size, std::size_t* position, const char* format, va_list args) {
  // Adding 1 to the position avoids subtracting from size, which would wrap for a size of 0. It
  // also leaves the text alone when just the NUL's place remains.
  if (!out || !position || *position + 1 >= size) return;
  int n = std::vsnprintf(out + *position, size - *position, format, args);
  if (n <= 0) return;
  // vsnprintf answers the length the whole text would have had, so it is held to the room left.
  // With size 64 and position 60, a 10-character text stores 3 and the position becomes 63.
  std::size_t room = size - *position - 1;
  *position += static_cast<std::size_t>(n) < room ? static_cast<std::size_t>(n) : room;
}

void text_put(char* out, std::size_t size, std::size_t* position, const char* format, ...) {
  va_list args;
  va_start(args, format);
  text_vput(out, size, position, format, args);
  va_end(args);
}

const char* pad_code_name(std::uint32_t code) {
  if (code >= 1 && code < kFirstPov) return kAxisCodes[code - 1];
  if (code >= kFirstPov && code < kFirstButton) return kPovCodes[code - kFirstPov];
  if (code >= kFirstButton && code < kFirstNumbered) return kButtonCodes[code - kFirstButton];
  if (code == 0) return "(none)";
  // One buffer per thread, so a numbered name lasts until the next numbered code on the same
  // thread. Two such names in one printf call would both show the later one.
  thread_local char numbered[24];  // room for any u32
  // Buttons count from 0 at code 21, so code 31 is "button 10".
  std::snprintf(numbered, sizeof numbered, "button %u", code - kFirstButton);
  return numbered;
}

std::size_t input_probe_report(VexmCpu* cpu, std::uint32_t controller, char* out, std::size_t size) {
  if (!out || size < 64) return 0;
  out[0] = 0;
  std::size_t at = 0;
  text_put(out, size, &at, "input probe -- frame %lu, guest %.2fs\n", static_cast<unsigned long>(gpu_frames_presented()),
           guest_clock_elapsed_s());
  // Written before the two checks that can refuse, so a refused report still carries this part.
  append(out, size, &at, tarn::input::input_probe_lifecycle_report);

  char reason[192];
  std::uint32_t table = tarn::input::input_bindings_object_at(controller, reason, sizeof reason);
  if (!table) {
    text_put(out, size, &at,
             "REFUSED: %s.\n0 of %u binding rows and 0 of %u actions could be read for controller %u. This is the "
             "probe saying it cannot see, not the game saying nothing is bound.\n",
             reason, kRows, kActions, controller);
    return at;
  }
  // Tested after the table, so the refusal can still give the table's address.
  if (!cpu) {
    text_put(out, size, &at,
             "REFUSED: no guest CPU at this call site, so neither the action map (FUN_00619c40) nor the action state "
             "(input vtable +0x%x) can be asked. The binding table alone is at 0x%08x.\n",
             kStateSlot, table);
    return at;
  }
  std::uint32_t base = exe_base();
  // Stays 0 when the executable's base was not found. The sections below accept that and report
  // what could not be asked.
  std::uint32_t singleton = base ? x86_guest_thiscall_copy(*cpu, base + kSingletonGetter, 0, {}, 0).gpr[VEXM_EAX] : 0;
  append(out, size, &at, [&](char* o, std::size_t s) {
    return cutscene_skip_probe_report(cpu, controller, singleton, o, s);
  });
  // The order matters to the wording: later sections speak of "the table above" and "every pad
  // binding above", meaning what this call prints.
  binding_section(cpu, controller, table, singleton, out, size, &at);
  wrapper_section(cpu, base, out, size, &at);
  append(out, size, &at, [&](char* o, std::size_t s) { return player_participation_probe_report(cpu, o, s); });
  player_section(cpu, base, out, size, &at);
  controllers_section(controller, out, size, &at);
  host_pads_section(out, size, &at);
  append(out, size, &at, dinput8_controller_slots_probe);
  return at;
}

}  // namespace tarn::native
