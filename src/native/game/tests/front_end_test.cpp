// The front end and the campaign snapshot in the guest world: the game's
// getters and methods are small guest functions at the game's addresses
// that remove 4 bytes for their one argument (else none), so a wrong count
// in host code breaks the guest call's stack contract, and each logs what
// it was called with. Also the live readers on the registered executable.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstring>
#include <string>
#include <vector>

#include "guest_world.hpp"
#include "tarn/native/front_end.h"
#include "tarn/native/game_entities.h"
#include "tarn/native/guest_heap.h"
#include "tarn/native/guest_memory.h"
#include "tarn/native/menu_snapshot.h"

namespace {

using namespace ziz::host;
using tarn::retail::FrontEnd;

constexpr std::uint32_t kImage = kExeBase;

// Scratch: code, the log, result cells, objects and vtables, the popup.
constexpr std::uint32_t kCode = kScratch + 0x1000;
// The log area runs up to the result cells, 0x1FF0 bytes or 408 entries of 20 bytes, and nothing
// checks for overrun. Long loops have to clear the log as they go.
constexpr std::uint32_t kLogNext = kScratch + 0x4000, kLog = kScratch + 0x4010;
constexpr std::uint32_t kResults = kScratch + 0x6000;
constexpr std::uint32_t kFrontEnd = kScratch + 0x8000, kConsole = kScratch + 0x8100, kMenu = kScratch + 0x8200;
constexpr std::uint32_t kSave = kScratch + 0x8300;
// At 0x400 bytes a table has room for 256 slots, enough for the highest one used here, 132, at
// offset 0x210.
constexpr std::uint32_t kVtables = kScratch + 0x9000;  // 0x400 each
constexpr std::uint32_t kPopup = kScratch + 0x10000;

// The callees, in log order.
enum Callee : std::uint32_t {
  // Numbering starts at 1, so an entry of zeros matches no callee. The number also selects the
  // result cell.
  kFrontEndGetter = 1,
  kActiveMenu,
  kConsoleGetter,
  kQueue,
  kFindItem,
  kFocus,
  kPopupGetter,
  kChoose,
  kSaveGetter,
  kSerialise,
};

// The layout is fixed by the machine code in callee(), which stores at offsets 0, 4, 8, 12 and 16.
// A callee without an argument or a peek leaves the later fields as they were, so those hold stale
// data and should not be checked.
struct Entry {
  std::uint32_t callee, ecx, arg, peek0, peek1;
};

// The generated code loads its answer from this cell on each call, so a test can change a result
// without placing the callee again.
std::uint32_t result_cell(Callee c) { return kResults + 4 * c; }
void set_result(Callee c, std::uint32_t value) { guest_write32(result_cell(c), value); }

// A callee at `at`: logs itself, ECX, its argument and (for a string or
// the snapshot buffer) two words behind it; answers its result cell. The
// writer also stores a marker at its argument and moves the word it peeked
// at, as the game's serialiser moves its write position.
std::uint32_t callee(std::uint32_t at, Callee id, int args, std::uint32_t peek_offset = 0, bool peek = false,
                     bool writer = false) {
  // EDX holds the current log entry throughout, and only EAX, ECX and EDX are touched.
  Asm a(at);
  a.bytes({0x8B, 0x15}).imm32(kLogNext);        // mov edx, [next]
  a.bytes({0xC7, 0x02}).imm32(id);              // mov [edx], id
  // ECX, the object of a method call, has to be saved before the peeks below reuse the register.
  a.bytes({0x89, 0x4A, 0x04});                  // mov [edx+4], ecx
  if (args) {
    a.bytes({0x8B, 0x44, 0x24, 0x04});          // mov eax, [esp+4]
    a.bytes({0x89, 0x42, 0x08});                // mov [edx+8], eax
    if (peek) {
      a.bytes({0x8B, 0x88}).imm32(peek_offset);      // mov ecx, [eax+off]
      a.bytes({0x89, 0x4A, 0x0C});                   // mov [edx+12], ecx
      a.bytes({0x8B, 0x88}).imm32(peek_offset + 4);  // mov ecx, [eax+off+4]
      a.bytes({0x89, 0x4A, 0x10});                   // mov [edx+16], ecx
    }
    // The stores come after the peeks, so the log shows the buffer as the host code prepared it
    // and not as this callee left it.
    if (writer) {
      a.bytes({0xC7, 0x00}).imm32(0xC0DE);                            // mov [eax], 0xC0DE
      a.bytes({0xC7, 0x80}).imm32(peek_offset).imm32(0x5C5C5C5C);  // mov [eax+off], ...
    }
  }
  // The instruction takes a sign-extended byte, so an Entry of 128 bytes or more would move the
  // log pointer backwards.
  a.bytes({0x83, 0x05}).imm32(kLogNext).bytes({sizeof(Entry)});  // add [next], 20
  a.bytes({0xA1}).imm32(result_cell(id));        // mov eax, [result]
  if (args) {
    // The callee removes its own argument, and the return without a count suits the getters that
    // have none. Host code pushing the wrong number would find ESP off after the call.
    a.ret_n(4);
  } else {
    a.ret();
  }
  return a.place();
}

// Only the write pointer is rewound; old entries stay in memory but fall outside the count that
// log_entries() derives from that pointer.
void clear_log() { guest_write32(kLogNext, kLog); }
std::vector<Entry> log_entries() {
  std::vector<Entry> out((guest_read32(kLogNext) - kLog) / sizeof(Entry));
  if (!out.empty()) std::memcpy(out.data(), guest_host_ptr(kLog), out.size() * sizeof(Entry));
  return out;
}
std::vector<std::uint32_t> callees() {
  std::vector<std::uint32_t> out;
  for (const Entry& e : log_entries()) out.push_back(e.callee);
  return out;
}

// Maps the page around the address unless it can already be read, so addresses sharing a page and
// repeated calls are fine. A failed ASSERT returns from this helper only, and the caller carries
// on.
void map_page(std::uint32_t address) {
  std::uint32_t page = address & ~0xFFFu;
  if (!guest_memory_is_readable(page, 1)) {
    ASSERT_EQ(guest_memory_map_fixed(page, 0x1000, PROT_READ | PROT_WRITE), 0);
  }
}

// Fills in just the one slot; a call through another slot of the same table would use whatever the
// scratch memory holds.
void set_vtable(std::uint32_t object, std::uint32_t vtable, std::uint32_t slot, std::uint32_t method) {
  guest_write32(object, vtable);
  guest_write32(vtable + 4 * slot, method);
}

// The game's front end, console, popup and save code, placed once.
class FrontEndWorld : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    bring_up();
    start_heap();
    std::uint32_t code = kCode;
    // Hands out code addresses 0x100 apart, starting with kCode itself: it advances first and
    // returns the value from before.
    auto next = [&] { return (code += 0x100) - 0x100; };
    for (std::uint32_t offset : {0x1D8920u, 0x15C890u, 0x1ADC10u, 0x1EB300u, 0x6DCE0u}) map_page(kImage + offset);
    callee(kImage + 0x1D8920, kFrontEndGetter, 0);
    callee(kImage + 0x15C890, kConsoleGetter, 0);
    callee(kImage + 0x1ADC10, kFindItem, 1, 0, true);
    callee(kImage + 0x1EB300, kPopupGetter, 0);
    callee(kImage + 0x6DCE0, kSaveGetter, 0);
    set_vtable(kFrontEnd, kVtables, 132, callee(next(), kActiveMenu, 0));
    set_vtable(kConsole, kVtables + 0x400, 7, callee(next(), kQueue, 1, 0, true));
    set_vtable(kMenu, kVtables + 0x800, 1, callee(next(), kFocus, 1));
    set_vtable(kPopup, kVtables + 0xC00, 13, callee(next(), kChoose, 1));
    // The peek offset 0x2FC00 is where the snapshot buffer keeps its write position, so this
    // callee logs that word and the next one, then overwrites the first.
    set_vtable(kSave, kVtables + 0x1400, 130, callee(next(), kSerialise, 1, 0x2FC00, true, true));
    // The tenth byte is the terminating NUL, and the name sits inside the menu object, 12 bytes
    // in.
    guest_write_bytes(kMenu + 12, "main_menu", 10);
  }

  // Each test starts from a world where every lookup succeeds, then breaks the one link it is
  // about.
  void SetUp() override {
    clear_log();
    set_result(kFrontEndGetter, kFrontEnd);
    set_result(kActiveMenu, kMenu);
    set_result(kConsoleGetter, kConsole);
    set_result(kQueue, 1);
    set_result(kFindItem, 0x0BAD17E4);
    set_result(kPopupGetter, kPopup);
    set_result(kChoose, 1);
    set_result(kSaveGetter, kSave);
    set_result(kSerialise, 0);
    popup(0, 3, true, {"Yes", "No", ""});
    cpu = fresh_cpu();
    // Recognisable values in the registers make it show when a host call leaks a callee's result
    // or object into the caller's CPU; TearDown compares the whole structure with this copy.
    cpu.gpr[VEXM_EBX] = 0x5EB5EB;
    cpu.gpr[VEXM_ECX] = 0xC0C0C0C0;
    cpu.gpr[VEXM_EAX] = 0xA0A0A0A0;
    before = cpu;
  }
  void TearDown() override { EXPECT_EQ(std::memcmp(&cpu, &before, sizeof cpu), 0) << "the caller's CPU changed"; }

  // Popup page `page` with these options, the others blank.
  static void popup(std::uint32_t page_index, std::int8_t count, bool visible, std::vector<std::string> options) {
    // Clearing everything first removes the longer lists of earlier cases and provides the NUL
    // after each shorter option text, which is written without one.
    guest_fill_bytes(kPopup, 0, 0x8000);
    guest_write32(kPopup, kVtables + 0xC00);
    guest_write32(kPopup + 0x403C, page_index);
    // The raw index is stored above, but the texts go to the page the reader is expected to use: 3
    // or more falls back to page 0.
    std::uint32_t page = kPopup + (page_index >= 3 ? 0 : page_index) * 0x1560;
    guest_write_bytes(page + 0x1570, &count, 1);
    // Only bit 0 means visible. The hidden value has all the other bits set, so a reader that
    // merely tests for non-zero would fail the case with no popup visible.
    std::uint8_t flag = visible ? 0x01 : 0xFE;
    guest_write_bytes(page + 0x1575, &flag, 1);
    // Options lie 128 bytes apart. A list of 127 runs over the page's own count and flag and over
    // the page index at 0x403C, but one-letter texts land between those fields and leave them
    // intact.
    for (std::size_t j = 0; j < options.size(); ++j) {
      guest_write_bytes(page + 0x919 + 128 * static_cast<std::uint32_t>(j), options[j].data(),
                        static_cast<std::uint32_t>(options[j].size()));
    }
  }

  VexmCpu cpu, before;
};

TEST_F(FrontEndWorld, TheActiveMenuAndItsName) {
  EXPECT_EQ(FrontEnd::active_menu_object(cpu), kMenu);
  EXPECT_EQ(FrontEnd::active_menu(cpu), "main_menu");
  std::vector<Entry> log = log_entries();
  // Two calls for the object and two for the name: each question asks the game again, with nothing
  // kept from the first.
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(log[0].callee, kFrontEndGetter);
  EXPECT_EQ(log[1].callee, kActiveMenu);
  EXPECT_EQ(log[1].ecx, kFrontEnd);
  set_result(kActiveMenu, 0);
  EXPECT_EQ(FrontEnd::active_menu_object(cpu), 0u);
  EXPECT_EQ(FrontEnd::active_menu(cpu), "");
  // With no front end the method must not be called on a null object, so the getter is the only
  // callee logged.
  set_result(kFrontEndGetter, 0);
  clear_log();
  EXPECT_EQ(FrontEnd::active_menu_object(cpu), 0u);
  EXPECT_EQ(callees(), (std::vector<std::uint32_t>{kFrontEndGetter}));
}

// The game answers in a byte, so only the low eight bits of EAX count: 0x101 is a yes and 0x100 a
// no, although both are non-zero.
TEST_F(FrontEndWorld, Commands) {
  struct Case {
    const char* name;
    std::string command;
    std::uint32_t console, accepted;
    bool result;
    std::vector<std::uint32_t> callees;
  } cases[] = {
      {"accepted", "map town", kConsole, 0x101, true, {kConsoleGetter, kQueue}},  // a byte: 0x01
      {"refused", "map town", kConsole, 0x100, false, {kConsoleGetter, kQueue}},
      {"an empty command is one NUL", "", kConsole, 1, true, {kConsoleGetter, kQueue}},
      {"no console", "x", 0, 1, false, {kConsoleGetter}},
      {"a console whose method is not mapped", "x", kScratch + 0x8180, 1, false, {kConsoleGetter}},
  };
  // This console has a readable vtable, but its slot 7 points at an unmapped address. The command
  // has to be refused before the call is made.
  guest_write32(kScratch + 0x8180, kVtables + 0x1800);
  guest_write32(kVtables + 0x1800 + 4 * 7, 0x0BAD0000);
  for (const Case& c : cases) {
    clear_log();
    set_result(kConsoleGetter, c.console);
    set_result(kQueue, c.accepted);
    std::uint32_t used = 0, free_bytes = 0, blocks = 0, used_after = 0;
    // Comparing the bytes in use around the call shows that the guest copy of the command is
    // released on every path, including the refusals.
    tarn::native::guest_heap_stats(&used, &free_bytes, &blocks);
    EXPECT_EQ(FrontEnd::queue_command(cpu, c.command), c.result) << c.name;
    tarn::native::guest_heap_stats(&used_after, &free_bytes, &blocks);
    EXPECT_EQ(used_after, used) << c.name << ": the string is freed";
    EXPECT_EQ(callees(), c.callees) << c.name;
    std::vector<Entry> log = log_entries();
    // The cases that stop at the console getter have no second entry to look into.
    if (log.size() < 2) continue;
    EXPECT_EQ(log[1].ecx, kConsole) << c.name;
    char seen[9] = {};
    // The copy spans peek0 and the adjoining peek1, the first eight bytes of the command. The
    // ninth byte of seen stays zero and ends the text, which "map town" needs because it fills all
    // eight.
    std::memcpy(seen, &log[1].peek0, 8);
    EXPECT_EQ(std::string(seen), c.command.substr(0, 8)) << c.name;
  }
  // An empty text still needs an address of its own with a NUL behind it, or the game would be
  // handed a null string.
  tarn::guest::GuestText empty("");
  ASSERT_NE(empty.address(), 0u);
  EXPECT_EQ(guest_read32(empty.address()) & 0xFF, 0u);
}

TEST_F(FrontEndWorld, FocusAnItemByName) {
  EXPECT_TRUE(FrontEnd::focus(cpu, "options"));
  std::vector<Entry> log = log_entries();
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(log[2].callee, kFindItem);
  EXPECT_EQ(log[2].ecx, kMenu);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&log[2].peek0), 7), "options");
  EXPECT_EQ(log[3].callee, kFocus);
  EXPECT_EQ(log[3].ecx, kMenu);
  // The item the lookup answered is passed on unchanged as the argument of the focus method.
  EXPECT_EQ(log[3].arg, 0x0BAD17E4u);

  // No such item: the focus stays where it was.
  clear_log();
  set_result(kFindItem, 0);
  EXPECT_FALSE(FrontEnd::focus(cpu, "nothing"));
  EXPECT_EQ(callees(), (std::vector<std::uint32_t>{kFrontEndGetter, kActiveMenu, kFindItem}));
  // No active menu: nothing is looked up.
  clear_log();
  set_result(kActiveMenu, 0);
  EXPECT_FALSE(FrontEnd::focus(cpu, "options"));
  EXPECT_EQ(callees(), (std::vector<std::uint32_t>{kFrontEndGetter, kActiveMenu}));
}

// Matching is exact and covers the full 128 bytes of an option, which then has no NUL. A chosen
// index of -1 means the game must not be called, whereas the refused case does call it and reads
// 0x200 as a no, since its low byte is zero.
TEST_F(FrontEndWorld, PopupOptions) {
  struct Case {
    const char* name;
    std::uint32_t page;
    std::int8_t count;
    bool visible;
    std::vector<std::string> options;
    std::string option;
    std::uint32_t accepted;
    bool result;
    int chosen;  // -1: choose is not called
  } cases[] = {
      {"the second option", 0, 3, true, {"Yes", "No", ""}, "No", 1, true, 1},
      {"exactly: a prefix is not it", 0, 2, true, {"Yes", "Yesterday"}, "Yes", 1, true, 0},
      {"exactly: a longer text is not it", 0, 2, true, {"Yesterday", "Yes"}, "Yes", 1, true, 1},
      {"an empty text picks the first empty option", 0, 3, true, {"Yes", "", ""}, "", 1, true, 1},
      {"a full 128-byte option", 0, 1, true, {std::string(128, 'o')}, std::string(128, 'o'), 1, true, 0},
      {"longer than any option", 0, 1, true, {std::string(128, 'o')}, std::string(129, 'o'), 1, false, -1},
      {"refused by the game", 0, 2, true, {"Yes", "No"}, "No", 0x200, false, 1},
      {"page 2", 2, 2, true, {"A", "B"}, "B", 1, true, 1},
      {"page 3 is page 0", 3, 2, true, {"A", "B"}, "A", 1, true, 0},
      {"no popup visible", 0, 2, false, {"Yes", "No"}, "No", 1, false, -1},
      {"no options", 0, 0, true, {"Yes"}, "Yes", 1, false, -1},
      {"a negative count", 0, -1, true, {"Yes"}, "Yes", 1, false, -1},
      {"not among 127 options, read past the page", 1, 127, true, {"A"}, "Z", 1, false, -1},
      {"the last of 127", 1, 127, true,
       [] {
         // 126 options "Q" followed by one "P" put the match at index 126, the last that the
         // largest signed byte count allows.
         std::vector<std::string> v(127, "Q");
         v.back() = "P";
         return v;
       }(),
       "P", 1, true, 126},
  };
  for (const Case& c : cases) {
    clear_log();
    popup(c.page, c.count, c.visible, c.options);
    set_result(kChoose, c.accepted);
    EXPECT_EQ(FrontEnd::focus_popup_option(cpu, c.option), c.result) << c.name;
    std::vector<Entry> log = log_entries();
    ASSERT_GE(log.size(), 1u) << c.name;
    EXPECT_EQ(log[0].callee, kPopupGetter) << c.name;
    if (c.chosen < 0) {
      // One entry is the popup getter alone, so the search ended in host code.
      EXPECT_EQ(log.size(), 1u) << c.name << ": the game is not asked to choose";
      continue;
    }
    ASSERT_EQ(log.size(), 2u) << c.name;
    EXPECT_EQ(log[1].callee, kChoose) << c.name;
    EXPECT_EQ(log[1].ecx, kPopup) << c.name;
    EXPECT_EQ(log[1].arg, static_cast<std::uint32_t>(c.chosen)) << c.name;
  }
  clear_log();
  set_result(kPopupGetter, 0);
  EXPECT_FALSE(FrontEnd::focus_popup_option(cpu, "Yes"));
  EXPECT_EQ(callees(), (std::vector<std::uint32_t>{kPopupGetter}));
}

// The buffer is allocated by the first capture, so until then the address is 0.
TEST_F(FrontEndWorld, TheCampaignSnapshot) {
  tarn::native::CampaignSnapshot* snapshot = tarn::native::campaign_snapshot_create();
  EXPECT_EQ(tarn::native::campaign_snapshot_address(snapshot), 0u);
  ASSERT_TRUE(tarn::native::campaign_snapshot_capture(snapshot, &cpu));
  std::uint32_t buffer = tarn::native::campaign_snapshot_address(snapshot);
  ASSERT_NE(buffer, 0u);
  EXPECT_EQ(tarn::native::guest_heap_block_size(buffer) >= tarn::save::CampaignSnapshot::kBufferSize, true);
  std::vector<Entry> log = log_entries();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[1].callee, kSerialise);
  EXPECT_EQ(log[1].ecx, kSave);
  EXPECT_EQ(log[1].arg, buffer);
  // peek0 is the word at 0x2FC00: it must already point at the start of the buffer when the game's
  // serialiser is called, and the word after it must be zero.
  EXPECT_EQ(log[1].peek0, buffer) << "the write position before the game writes";
  EXPECT_EQ(log[1].peek1, 0u);
  // The game wrote and moved the position; capture sets it again.
  EXPECT_EQ(guest_read32(buffer), 0xC0DEu);
  EXPECT_EQ(guest_read32(buffer + 0x2FC00), buffer);

  // The next capture zeroes the payload and reuses the buffer.
  guest_write32(buffer + 100, 0xFEEDFACE);
  // One marker lies in the payload and one beyond the write position, to show that the clearing
  // reaches past 0x2FC00.
  guest_write32(buffer + 0x2FC44, 0xFEEDFACE);
  ASSERT_TRUE(tarn::native::campaign_snapshot_capture(snapshot, &cpu));
  EXPECT_EQ(tarn::native::campaign_snapshot_address(snapshot), buffer);
  EXPECT_EQ(guest_read32(buffer + 100), 0u);
  EXPECT_EQ(guest_read32(buffer + 0x2FC44), 0u);

  // A failed capture keeps the buffer but gives no address.
  set_result(kSaveGetter, 0);
  EXPECT_FALSE(tarn::native::campaign_snapshot_capture(snapshot, &cpu));
  EXPECT_EQ(tarn::native::campaign_snapshot_address(snapshot), 0u);
  // The buffer stays owned by the snapshot for the next attempt; only the public address is
  // withheld, so a reader cannot take a failed capture for a good one.
  EXPECT_EQ(snapshot->buffer(), buffer);
  EXPECT_FALSE(tarn::native::campaign_snapshot_capture(nullptr, &cpu));
  EXPECT_FALSE(tarn::native::campaign_snapshot_capture(snapshot, nullptr));
  EXPECT_EQ(tarn::native::campaign_snapshot_address(nullptr), 0u);
  delete snapshot;
}

TEST_F(FrontEndWorld, WithTheHeapExhaustedNothingLeaks) {
  std::vector<std::uint32_t> held;
  // Halving the size from 128 MiB down to 1 byte, and repeating each size until it is refused,
  // leaves no room even for the shortest string.
  for (std::uint32_t size = 1u << 27; size; size >>= 1) {
    while (std::uint32_t p = tarn::native::guest_malloc(size)) held.push_back(p);
  }
  std::uint32_t used = 0, free_bytes = 0, blocks = 0;
  tarn::native::guest_heap_stats(&used, &free_bytes, &blocks);
  int answered = 0;
  // Many rounds let even a small leak per call show in the totals. The log is cleared in each,
  // since a thousand rounds would overrun its area.
  for (int i = 0; i < 1000; ++i) {
    clear_log();
    answered += FrontEnd::focus(cpu, "options");
    answered += FrontEnd::queue_command(cpu, "map town");
  }
  EXPECT_EQ(answered, 0);
  tarn::save::CampaignSnapshot snapshot;
  EXPECT_FALSE(snapshot.capture(cpu));
  std::uint32_t used_after = 0, free_after = 0, blocks_after = 0;
  tarn::native::guest_heap_stats(&used_after, &free_after, &blocks_after);
  EXPECT_EQ(used_after, used);
  EXPECT_EQ(free_after, free_bytes);
  EXPECT_EQ(blocks_after, blocks);
  // The heap is shared by the suite, so the blocks go back for the tests that follow.
  for (std::uint32_t p : held) tarn::native::guest_free(p);
}

TEST_F(FrontEndWorld, TheLiveReadersOnTheRegisteredExecutable) {
  tarn::native::EntityTables tables = tarn::native::live_entity_tables();
  EXPECT_EQ(tables.slots, kImage + 0x378B70);
  EXPECT_EQ(tables.text_pool, kImage + 0x62C440);
  // The executable's pages are not mapped here: the popup pointer is the
  // first thing the menu read cannot read.
  tarn::menu::MenuSnapshot snapshot;
  std::uint32_t failed = 0;
  EXPECT_EQ(tarn::menu::read_live_menu(&snapshot, &failed), tarn::menu::ReadStatus::unreadable);
  EXPECT_EQ(failed, kImage + 0x4B13EC);
  // Once both pages are mapped, their zeros read as null pointers, which turns the failure into
  // the ordinary state of having no menu manager and resets the failed address to 0.
  map_page(kImage + 0x4B13EC);
  map_page(kImage + 0x4AFF18);
  EXPECT_EQ(tarn::menu::read_live_menu(&snapshot, &failed), tarn::menu::ReadStatus::no_manager);
  EXPECT_EQ(failed, 0u);
}

}  // namespace
