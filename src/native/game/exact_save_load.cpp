// The exact save load: the game's save manager is driven into its loading
// state for one slot with that slot's entry holding the chosen file's
// header, and when the game's file loader runs it gets the chosen leaf in
// place of the slot's own name.
#include "tarn/native/exact_save_load.h"

#include <cstring>

#include "game_layout.hpp"
#include "guest_calls.hpp"
#include "tarn/log.h"
#include "tarn/native/dispatch.h"
#include "tarn/native/guest_heap.h"
#include "tarn/native/guest_memory.h"
#include "tarn/native/overrides.h"

namespace tarn::native {
namespace {

using namespace game_calls;
using namespace game_layout;

constexpr char kExe[] = "Brum2.exe";
// An absolute address, as the override registration takes it, unlike the offsets below, which are
// added to the image base.
constexpr std::uint32_t kFileLoaderVa = 0x0055FF00;
// Offsets from the image base.
constexpr std::uint32_t kManagerGetter = 0xB2880, kSetMode = 0xAEB80, kBeginLoading = 0xAECE0, kChooseSlot = 0xAE850;
constexpr std::uint32_t kHeaderReaderGetter = 0x15E9A0, kReadHeader = 0x15F580, kLowerLoader = 0x15FCD0;
// In the manager: the slot entries.
constexpr std::uint32_t kEntries = 228;
constexpr std::uint32_t kLoadRequested = 0x1C;
constexpr std::size_t kLeafMax = 15;

// A nonzero image is the only sign that a load is pending, so clearing the record to zeros is what
// ends it.
struct Pending {
  std::uint32_t image;  // 0: none
  ExactSaveLoadOwner owner;
  void (*completion)(bool);
  char leaf[kLeafMax + 1];
};
Pending g_pending{};
// The leaf the game's reader and loader are handed; allocated on first use
// and kept.
std::uint32_t g_leaf = 0;

// The scan stops at 16 characters: a leaf of 15 passes, one of 16 or more fails, and null counts
// as empty and fails.
bool leaf_fits(const char* leaf) {
  std::size_t n = leaf ? strnlen(leaf, kLeafMax + 1) : 0;
  return n >= 1 && n <= kLeafMax;
}

// Expects a leaf that leaf_fits accepted, since the buffer holds 16 bytes with the terminator. The
// buffer is shared, so both callers refuse while a load is pending; writing then would rename that
// load.
bool put_leaf(const char* leaf) {
  if (!g_leaf) g_leaf = guest_malloc(kLeafMax + 1);
  if (!g_leaf) return false;
  guest_write_bytes(g_leaf, leaf, static_cast<std::uint32_t>(std::strlen(leaf) + 1));
  return true;
}

// Reads the file named by g_leaf, so put_leaf has to come first. The destination is zeroed before
// the read and is therefore changed even when the read fails.
bool read_header_into(const VexmCpu& cpu, std::uint32_t image, std::uint32_t destination) {
  std::uint32_t reader = call_getter(cpu, image + kHeaderReaderGetter);
  if (!reader || !code_at(image + kReadHeader) || destination == 0 ||
      !guest_memory_is_writable(destination, kSaveHeaderBytes)) {
    return false;
  }
  guest_fill_bytes(destination, 0, kSaveHeaderBytes);
  return (call_method(cpu, reader, image + kReadHeader, {0, g_leaf, destination}) & 0xFF) != 0;
}

// Holds the CPU by reference and must not outlive it. `call` does nothing where the image has no
// code at the offset, so callers check mode and state afterwards.
struct Manager {
  const VexmCpu& cpu;
  std::uint32_t image, object;

  std::uint32_t mode() const { return word_at(object + kSaveManagerMode); }
  std::uint32_t state() const { return word_at(object + kSaveManagerState); }
  void call(std::uint32_t offset, std::uint32_t arg) const {
    if (code_at(image + offset)) call_method(cpu, object, image + offset, {arg});
  }
};

void tarn_override_0055FF00(VexmCpu* cpu) {
  if (!g_pending.image) {
    x86_guest_body(cpu, kExe, kFileLoaderVa);
    return;
  }
  Pending p = g_pending;
  // Cleared before the loader and the completion run: the substitution happens once, and the
  // completion may start another load.
  g_pending = {};
  // At entry ESP points to the return address and ESP + 4 to the first argument, so this replaces
  // the second.
  guest_write32(cpu->gpr[VEXM_ESP] + 8, g_leaf);
  // The lower loader is the body of this call, through whatever watches it.
  x86_dispatch(cpu, p.image + kLowerLoader);
  if (p.completion) p.completion((cpu->gpr[VEXM_EAX] & 0xFF) != 0);
}

[[maybe_unused]] const int g_registered = x86_register_override(kExe, kFileLoaderVa, tarn_override_0055FF00);

}  // namespace

bool exact_save_load_read_header(const VexmCpu* cpu, std::uint32_t image_base, const char* leaf,
                                 std::uint32_t destination) {
  if (!cpu || image_base == 0 || !leaf_fits(leaf) || g_pending.image || !put_leaf(leaf)) return false;
  return read_header_into(*cpu, image_base, destination);
}

// True means only that the load is pending; the completion comes later, from the loader override
// or from a drop. False never calls it. A continue load must find the manager in mode 0, a load
// page one already in the loading mode.
bool exact_save_load_start(const VexmCpu* cpu, std::uint32_t image_base, const char* leaf, std::uint32_t slot,
                           ExactSaveLoadOwner owner, void (*completion)(bool loaded)) {
  bool continue_load = owner == ExactSaveLoadOwner::continue_load;
  if (!cpu || image_base == 0 || slot >= kSaveManagerSlots ||
      (!continue_load && owner != ExactSaveLoadOwner::load_page) || !leaf_fits(leaf) || g_pending.image ||
      !put_leaf(leaf)) {
    return false;
  }
  Manager m{*cpu, image_base, call_getter(*cpu, image_base + kManagerGetter)};
  std::uint32_t entry = m.object + kEntries + kSaveHeaderBytes * slot;
  std::uint8_t saved[kSaveHeaderBytes];
  if (!m.object || !guest_memory_is_readable(m.object + kSaveManagerMode, 8) ||
      !guest_memory_try_read(entry, saved, sizeof saved) || !guest_memory_is_writable(entry, sizeof saved)) {
    return false;
  }
  if (m.mode() != (continue_load ? 0 : kSaveManagerLoading)) return false;
  // Only a continue load changed the mode, so only that one sets it back.
  auto back_to_idle = [&] {
    if (continue_load) m.call(kSetMode, 0);
  };
  if (continue_load) {
    m.call(kSetMode, kSaveManagerLoading);
    if (m.mode() != kSaveManagerLoading) {
      back_to_idle();
      return false;
    }
  }
  if (!read_header_into(*cpu, image_base, entry)) {
    // The failed read has already zeroed the entry, so the slot's own header is put back.
    guest_write_bytes(entry, saved, sizeof saved);
    back_to_idle();
    return false;
  }
  m.call(kBeginLoading, 0);
  m.call(kChooseSlot, slot);
  std::uint32_t mode = m.mode(), state = m.state();
  if (mode != kSaveManagerLoading || state != kLoadRequested) {
    tarn_log_info("exact-save-load: retail manager refused mode3/state1c dispatch (mode=%u state=%u)", mode, state);
    back_to_idle();
    guest_write_bytes(entry, saved, sizeof saved);
    return false;
  }
  // Set only after the manager has accepted, so a file loader call made during the steps above
  // still runs the game's own body.
  g_pending = {image_base, owner, completion, {}};
  std::strcpy(g_pending.leaf, leaf);
  return true;
}

void exact_save_load_drop() {
  if (!g_pending.image) return;
  Pending p = g_pending;
  g_pending = {};
  tarn_log_info("exact-save-load: dropped the pending load of %s; the game never opened it", p.leaf);
  if (p.completion) p.completion(false);
}

bool exact_save_load_pending() { return g_pending.image != 0; }

// Forgets the load without calling its completion.
void exact_save_load_reset_for_test() { g_pending = {}; }

}  // namespace tarn::native
