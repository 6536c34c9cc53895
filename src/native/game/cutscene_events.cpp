// The game's timed-event queue taken over: its insert runs inspected before
// and after, its run of due events is a native loop, and an ownership
// window records which queued events the watched cutscene inserted. Every
// read of the queue proves the whole structure first; one that does not
// validate is never written, and a game call on it is handed to the game's
// own body and counted.
#include <atomic>

#include "cutscene_internal.hpp"
#include "tarn/native/cutscene.h"
#include "tarn/native/dispatch.h"
#include "tarn/native/guest_memory.h"
#include "tarn/native/overrides.h"
#include "tarn/native/player_input.h"

namespace tarn::native {
namespace {

using cutscene::HeapEntry;
using cutscene::kBrum2;

constexpr std::uint32_t kInsertVa = 0x004B2B40, kRunDueVa = 0x004B2D70;
constexpr std::uint32_t kExecuteVa = 0x004199F0, kReleaseVa = 0x004B2EA0;

// kNoSlot equals kSlots, one past the last valid slot, so a single test against kSlots rejects
// both "none" and any out-of-range number.
constexpr std::uint32_t kSlots = kCutsceneEventSlots, kNoSlot = kSlots, kWords = kCutsceneEventBitmapWords;
constexpr std::uint32_t kRecordSize = 24;
// Offsets count from the start of the queue object, where the slot records themselves begin. kSpan
// ends right after the four-byte count, 40812 + 4 = 40816, so one range check over kSpan covers
// every field read here.
constexpr std::uint32_t kBitmapAt = 27000, kBitmapCopyAt = 31660, kInUseAt = 31804, kHeapAt = 31808;
constexpr std::uint32_t kCountAt = 40812, kSpan = 40816;

// One proof of a queue: it lives on the caller's stack.
struct ValidatedEvents {
  std::uint32_t owner, count;
  HeapEntry entries[kSlots];
  std::uint32_t bitmap[kWords];  // the allocation the heap and the in-flight slot account for
};

// The window belongs to the caller and only its pointer is kept, so it must stay alive until it is
// unwatched. Window and callback are set and cleared together.
struct Watch {
  CutsceneEventOwnershipWindow* window;
  CutsceneInsertionPredicate callback;
  void* opaque;
};

// The queue object last seen by a validated insert or run of due events, 0 before that. A window
// is usable only while its owner equals this value.
std::uint32_t g_captured = 0;
std::atomic<std::uint64_t> g_faults{0};
Watch g_watch{};
// The slot whose event executes, saved and restored around nested runs.
std::uint32_t g_causal_depth = 0, g_inflight = kNoSlot, g_owned_depth = 0;

bool has(const std::uint32_t* bits, std::uint32_t slot) { return (bits[slot / 32] >> (slot % 32)) & 1; }
void set(std::uint32_t* bits, std::uint32_t slot) { bits[slot / 32] |= 1u << (slot % 32); }
void clear(std::uint32_t* bits, std::uint32_t slot) { bits[slot / 32] &= ~(1u << (slot % 32)); }

// Copying through memcpy avoids any alignment or aliasing assumption about the host pointer.
std::uint32_t load(const std::uint8_t* at) {
  std::uint32_t v;
  std::memcpy(&v, at, 4);
  return v;
}

// An event executing inside a call leaves its slot allocated but not queued.
std::uint32_t inflight() { return g_causal_depth ? g_inflight : kNoSlot; }

// Counts set bits by summing neighbouring pairs, then fours, then bytes, and the multiply adds the
// four byte sums into the top byte. For x = 0b1011 the first step gives 0b0110 (a 1 and a 2), and
// the second gives 3.
std::uint32_t bit_count(std::uint32_t x) {
  x -= (x >> 1) & 0x55555555u;
  x = (x & 0x33333333u) + ((x >> 2) & 0x33333333u);
  return (((x + (x >> 4)) & 0x0F0F0F0Fu) * 0x01010101u) >> 24;
}

// Copies the heap out and checks it against the game's own bookkeeping: count, heap order, unique
// slots, in-use number and both bitmaps. Owner and count are written only on success, so after
// false the contents of v must not be used.
bool validate(std::uint32_t a, ValidatedEvents* v) {
  // One check of the whole object covers every slot record too.
  if (a == 0 || std::uint64_t{a} + kSpan > (1ull << 32) || !guest_memory_is_writable(a, kSpan)) return false;
  const auto* base = static_cast<const std::uint8_t*>(guest_host_ptr(a));
  // The count is bounded before the copy because entries has room for exactly kSlots. A corrupt
  // count would otherwise overrun the caller's stack.
  std::uint32_t n = load(base + kCountAt);
  if (n > kSlots) return false;
  std::memcpy(v->entries, base + kHeapAt, n * sizeof(HeapEntry));
  // A byte per slot, packed into the bitmap afterwards: a duplicate shows as
  // fewer slots than entries.
  std::uint8_t seen[kWords * 32] = {};
  const HeapEntry* e = v->entries;
  for (std::uint32_t i = 0; i < n; ++i) {
    // With the sign bit masked off, anything above 0x7F800000 is a NaN, such as 0x7FC00000, while
    // infinities pass. A NaN must be refused here because the order test below compares false with
    // it and would let it through.
    if (e[i].key >= kSlots || (e[i].time_bits & 0x7FFFFFFF) > 0x7F800000) return false;
    // The earliest time sits at the root: entry 5 is compared with entry 2, entry 2 with entry 0.
    // Equal times are allowed.
    if (i > 0 && e[i].time() < e[(i - 1) / 2].time()) return false;
    seen[e[i].key] = 1;
  }
  std::uint32_t f = inflight(), in_use = load(base + kInUseAt), total = 0;
  // The in-use number counts the queued slots plus the one whose event is executing, if there is
  // one.
  if (in_use != n + (f < kSlots ? 1 : 0)) return false;
  for (std::uint32_t w = 0; w < kWords; ++w) {
    std::uint32_t word = 0;
    for (std::uint32_t k = 0; k < 4; ++k) {
      std::uint64_t bytes;  // eight 0/1 bytes, gathered into eight bits by one multiply
      std::memcpy(&bytes, seen + 32 * w + 8 * k, 8);
      // The factor moves byte i of the group to bit 56 + i. Slot 43 is byte 3 of group 1 in word
      // 1: its bit 24 times 2^35 lands on bit 59, the shift leaves bit 3, and the group offset
      // makes it bit 11, which is 43 % 32.
      word |= static_cast<std::uint32_t>((bytes * 0x0102040810204080ull) >> 56) << (8 * k);
    }
    v->bitmap[w] = word;
    total += bit_count(word);
  }
  // Three entries that name only two different slots give total 2 against n 3, and are refused.
  if (total != n) return false;
  if (f < kSlots) {
    // The executing event left the heap before it ran, so finding its slot queued as well means
    // the structure is inconsistent.
    if (has(v->bitmap, f)) return false;
    set(v->bitmap, f);
    ++total;
  }
  // Both of the game's bitmaps must match the rebuilt one exactly. A slot marked allocated that
  // neither the heap nor the executing event explains fails here.
  for (std::uint32_t w = 0; w < kWords; ++w) {
    if (load(base + kBitmapAt + 4 * w) != v->bitmap[w] || load(base + kBitmapCopyAt + 4 * w) != v->bitmap[w]) {
      return false;
    }
  }
  if (total != in_use) return false;
  v->owner = a;
  v->count = n;
  return true;
}

// Every slot allocated at this moment, including one in flight, counts as foreign. Only later
// inserts can become owned.
void begin_on(CutsceneEventOwnershipWindow* w, const ValidatedEvents& v) {
  w->owner = v.owner;
  std::memcpy(w->foreign, v.bitmap, sizeof w->foreign);
  std::memset(w->owned, 0, sizeof w->owned);
  std::memset(w->claimed, 0, sizeof w->claimed);
  w->active = true;
}

// The window's queue, proven: the window must be active on the captured owner.
bool validate_window(const CutsceneEventOwnershipWindow* w, ValidatedEvents* v) {
  return w && w->active && w->owner == g_captured && validate(w->owner, v);
}

// Brings the window in line with a proven queue and returns how many owned slots had not been
// claimed before. With bitmap 0b1110, owned 0b0110 and claimed 0b0010 it returns 1, claimed
// becomes 0b0110 and foreign 0b1000.
int claim_new(CutsceneEventOwnershipWindow* w, const ValidatedEvents& v) {
  int fresh = 0;
  for (std::uint32_t i = 0; i < kWords; ++i) {
    w->owned[i] &= v.bitmap[i];
    fresh += static_cast<int>(bit_count(w->owned[i] & ~w->claimed[i]));
    w->claimed[i] = (w->claimed[i] & v.bitmap[i]) | w->owned[i];
    // Owned was just cut down to slots in the bitmap, so the exclusive or is a plain difference:
    // what is allocated but not owned.
    w->foreign[i] = v.bitmap[i] ^ w->owned[i];
  }
  return fresh;
}

// The owned entry with the smallest time; the first in heap order on ties.
bool earliest_owned(const CutsceneEventOwnershipWindow* w, const ValidatedEvents& v, std::uint32_t* slot) {
  const HeapEntry* best = nullptr;
  for (std::uint32_t i = 0; i < v.count; ++i) {
    const HeapEntry& e = v.entries[i];
    if (has(w->owned, e.key) && (!best || e.time() < best->time())) best = &e;
  }
  // The output is left untouched when nothing owned is queued, so callers must look at the result
  // first.
  if (best) *slot = best->key;
  return best != nullptr;
}

// The insert the game completed may be kept only when exactly one new entry
// and one new slot appeared and nothing queued before moved or vanished.
bool one_insert(const ValidatedEvents& before, const ValidatedEvents& after, std::uint32_t* slot) {
  if (after.count != before.count + 1) return false;
  int added = 0;
  for (std::uint32_t w = 0; w < kWords; ++w) {
    // A slot allocated before the insert and missing afterwards means the call did more than
    // insert.
    if (before.bitmap[w] & ~after.bitmap[w]) return false;
    std::uint32_t fresh = after.bitmap[w] & ~before.bitmap[w];
    added += static_cast<int>(bit_count(fresh));
    // The trailing-zero count is undefined for 0, hence the test. If several slots are fresh this
    // keeps only the last word's, but the added check below then refuses the whole insert.
    if (fresh) *slot = 32 * w + static_cast<std::uint32_t>(__builtin_ctz(fresh));
  }
  if (added != 1 || *slot >= kSlots) return false;
  // Slots are unique in a valid heap, so each entry is found by its slot.
  std::uint32_t time_of[kSlots];
  // time_of is not initialised, so the queued bits tell which of its elements may be read.
  std::uint32_t queued[kWords] = {};
  for (std::uint32_t i = 0; i < after.count; ++i) {
    time_of[after.entries[i].key] = after.entries[i].time_bits;
    set(queued, after.entries[i].key);
  }
  for (std::uint32_t i = 0; i < before.count; ++i) {
    const HeapEntry& e = before.entries[i];
    // Position in the heap is ignored, since sifting may move entries. The slot must still be
    // queued with the same time, bit for bit.
    if (!has(queued, e.key) || time_of[e.key] != e.time_bits) return false;
  }
  return true;
}

// Removes entry i, runs its event and then releases its slot, in that order. The entry must leave
// the heap first so that queue calls made by the event itself see it as in flight and still
// validate. The index is only good while v matches guest memory.
void execute_entry(VexmCpu* cpu, const ValidatedEvents& v, std::uint32_t i) {
  std::uint32_t a = v.owner, s = v.entries[i].key;
  const CutsceneEventOwnershipWindow* w = g_watch.window;
  // Decided once, before the event runs, because the event can deactivate the window or replace
  // the watch. Using the same answer for both depth changes keeps g_owned_depth balanced.
  bool owned = w && w->active && w->owner == a && has(w->owned, s);
  cutscene::heap_remove(a + kCountAt, a + kHeapAt, v.entries, v.count, i);
  std::uint32_t saved = g_inflight;
  g_inflight = s;
  ++g_causal_depth;
  if (owned) ++g_owned_depth;
  x86_guest_thiscall_copy(*cpu, brum2_address(kExecuteVa), a + kRecordSize * s, {}, 0);
  if (owned) --g_owned_depth;
  --g_causal_depth;
  g_inflight = saved;
  x86_guest_thiscall_copy(*cpu, brum2_address(kReleaseVa), a, {s}, 4);
}

void override_004B2B40(VexmCpu* cpu) {
  std::uint32_t owner = cpu->gpr[VEXM_ECX];
  ValidatedEvents before;
  if (!validate(owner, &before)) {
    // Dropping the game's insert would lose the event and stall its script.
    cutscene::note_queue_fault();
    x86_guest_body(cpu, kBrum2, kInsertVa);
    return;
  }
  g_captured = owner;
  bool owned = false;
  // The predicate is asked before the game's insert runs, but its answer is applied only once the
  // new slot is known. An inactive window is begun from the state before the insert, so the new
  // event is not counted among the foreign ones.
  if (CutsceneEventOwnershipWindow* w = g_watch.callback ? g_watch.window : nullptr) {
    if (!w->active) begin_on(w, before);
    if (w->owner != owner) {
      cutscene::note_queue_fault();
    } else {
      owned = g_watch.callback(cpu, g_watch.opaque) != 0;
    }
  }
  x86_guest_body(cpu, kBrum2, kInsertVa);
  ValidatedEvents after;
  std::uint32_t slot = kNoSlot;
  // The game's insert has already happened and stays; only the ownership record is given up.
  if (!validate(owner, &after) || !one_insert(before, after, &slot)) {
    cutscene::note_queue_fault();
    return;
  }
  // The watch is read again because the callback or a fault may have changed it or made its window
  // inactive.
  CutsceneEventOwnershipWindow* w = g_watch.window;
  if (!w || !w->active || w->owner != owner) return;
  if (owned) {
    set(w->owned, slot);
    clear(w->foreign, slot);
  } else {
    set(w->foreign, slot);
  }
}

void override_004B2D70(VexmCpu* cpu) {
  std::uint32_t owner = cpu->gpr[VEXM_ECX];
  float now = 0;
  if (!cutscene::time_argument(cpu, &now)) return;
  bool first = true;
  ValidatedEvents v;
  // The queue is proven again on every pass, since the event just run may have inserted or removed
  // others.
  for (;;) {
    if (!validate(owner, &v)) {
      // The game runs what is left itself, on the arguments as it passed them.
      cutscene::note_queue_fault();
      x86_guest_body(cpu, kBrum2, kRunDueVa);
      return;
    }
    if (first) g_captured = owner;
    first = false;
    // The comparison is strict: with now at 10.0 an event at 9.5 runs and one at exactly 10.0
    // waits. A NaN time compares false and ends the loop.
    if (v.count == 0 || !(now > v.entries[0].time())) break;
    execute_entry(cpu, v, 0);
  }
  // Does the game's return by hand, popping the return address and the one argument. The fallback
  // above must not do this, because the game's body returns by itself.
  cpu->gpr[VEXM_ESP] += 8;
}

[[maybe_unused]] const int g_registered = x86_register_override(kBrum2, kInsertVa, override_004B2B40) +
                                          x86_register_override(kBrum2, kRunDueVa, override_004B2D70);

}  // namespace

namespace cutscene {

std::uint32_t time_bits_at(std::uint32_t entries, std::uint32_t i) { return guest_read32(entries + 8 * i); }

bool later(std::uint32_t entries, std::uint32_t a, std::uint32_t b) {
  return bits_float(time_bits_at(entries, a)) > bits_float(time_bits_at(entries, b));
}

// Both entries are read in full before either is written.
void swap(std::uint32_t entries, std::uint32_t a, std::uint32_t b) {
  std::uint32_t ea[2] = {guest_read32(entries + 8 * a), guest_read32(entries + 8 * a + 4)};
  std::uint32_t eb[2] = {guest_read32(entries + 8 * b), guest_read32(entries + 8 * b + 4)};
  guest_write32(entries + 8 * a, eb[0]);
  guest_write32(entries + 8 * a + 4, eb[1]);
  guest_write32(entries + 8 * b, ea[0]);
  guest_write32(entries + 8 * b + 4, ea[1]);
}

void heap_remove(std::uint32_t count_at, std::uint32_t entries, const HeapEntry* copy, std::uint32_t n,
                 std::uint32_t i) {
  guest_write32(count_at, n - 1);
  if (i == n - 1) return;
  guest_write32(entries + 8 * i, copy[n - 1].time_bits);
  guest_write32(entries + 8 * i + 4, copy[n - 1].key);
  // The removed entry is parked just past the shortened heap, where the sifting below, limited to
  // m entries, does not touch it.
  guest_write32(entries + 8 * (n - 1), copy[i].time_bits);
  guest_write32(entries + 8 * (n - 1) + 4, copy[i].key);
  std::uint32_t m = n - 1, at = i;
  // Sifting up matters when i is not the root. Removing index 3 from times 1, 10, 2, 11, 12, 3, 4
  // puts 4 under 10, and it has to move up to index 1.
  while (at > 0 && later(entries, (at - 1) / 2, at)) {
    swap(entries, (at - 1) / 2, at);
    at = (at - 1) / 2;
  }
  for (;;) {
    std::uint32_t child = 2 * at + 1;
    if (child >= m) break;
    // On equal times the right child is taken, so this tie rule decides the resulting layout.
    if (child + 1 < m && !later(entries, child + 1, child)) ++child;
    if (!later(entries, at, child)) break;
    swap(entries, at, child);
    at = child;
  }
}

int claim_and_next_owned(CutsceneEventOwnershipWindow* window, std::uint32_t* slot) {
  ValidatedEvents v;
  if (!validate_window(window, &v)) return -1;
  claim_new(window, v);
  return earliest_owned(window, v, slot) ? 1 : 0;
}

// Returns 1 when the event ran and the queue still proves, 2 when it ran but the queue or window
// no longer does, 0 when the slot is owned but not queued, and -1 when nothing was run. The next
// slot is written only when *next is 1.
int step_owned_slot_then_next(VexmCpu* cpu, CutsceneEventOwnershipWindow* window, std::uint32_t slot, int* next,
                              std::uint32_t* next_slot) {
  *next = -1;
  if (!cpu || !window || window->owner == 0 || slot >= kSlots || !has(window->owned, slot)) return -1;
  ValidatedEvents v;
  if (!validate_window(window, &v)) return -1;
  for (std::uint32_t i = 0; i < v.count; ++i) {
    if (v.entries[i].key != slot) continue;
    execute_entry(cpu, v, i);
    *next = claim_and_next_owned(window, next_slot);
    if (*next >= 0) return 1;
    window->active = false;
    return 2;
  }
  return 0;
}

bool read_float(std::uint32_t address, float* out) {
  std::uint32_t bits = 0;
  if (!guest_memory_try_read(address, &bits, 4)) return false;
  *out = bits_float(bits);
  return true;
}

bool time_argument(VexmCpu* cpu, float* now) {
  if (read_float(cpu->gpr[VEXM_ESP] + 4, now)) return true;
  cpu->gpr[VEXM_ESP] += 8;
  return false;
}

void note_queue_fault() {
  g_faults.fetch_add(1, std::memory_order_relaxed);
  if (g_watch.window) g_watch.window->active = false;
}

void events_reset() {
  g_captured = 0;
  g_faults.store(0);
  g_watch = {};
  g_causal_depth = g_owned_depth = 0;
  g_inflight = kNoSlot;
}

}  // namespace cutscene

// Returns 0 while no queue has been captured, -1 when the captured one does not validate, and 1
// once begun. Beginning again discards whatever the window owned.
int cutscene_event_player_window_begin(CutsceneEventOwnershipWindow* window) {
  if (!window) return -1;
  if (g_captured == 0) return 0;
  ValidatedEvents v;
  if (!validate(g_captured, &v)) return -1;
  begin_on(window, v);
  return 1;
}

int cutscene_event_player_window_claim_new(CutsceneEventOwnershipWindow* window) {
  ValidatedEvents v;
  if (!validate_window(window, &v)) return -1;
  return claim_new(window, v);
}

int cutscene_event_player_watch_insertions(CutsceneEventOwnershipWindow* window, CutsceneInsertionPredicate callback,
                                           void* opaque) {
  if (!window || !callback) return -1;
  ValidatedEvents v;
  // An active window keeps its ownership record, but only if it still proves and does not belong
  // to a queue other than the captured one. With no queue captured yet, an inactive window is
  // cleared and gets begun by the first watched insert.
  if (window->active) {
    if (window->owner == 0 || (g_captured != 0 && window->owner != g_captured) || !validate(window->owner, &v)) {
      return -1;
    }
  } else if (g_captured != 0) {
    if (cutscene_event_player_window_begin(window) < 0) return -1;
  } else {
    *window = {};
  }
  // There is one watch at a time, so this replaces any earlier one.
  g_watch = {window, callback, opaque};
  return 1;
}

void cutscene_event_player_unwatch_insertions(const CutsceneEventOwnershipWindow* window) {
  // A caller whose watch has since been replaced cannot remove the newer one.
  if (g_watch.window == window) g_watch = {};
}

int cutscene_event_player_next_owned(const CutsceneEventOwnershipWindow* window, std::uint32_t* slot) {
  ValidatedEvents v;
  if (!slot || !validate_window(window, &v)) return -1;
  return earliest_owned(window, v, slot) ? 1 : 0;
}

int cutscene_event_player_step_owned_slot(VexmCpu* cpu, CutsceneEventOwnershipWindow* window, std::uint32_t slot) {
  int next = 0;
  std::uint32_t next_slot = 0;
  return cutscene::step_owned_slot_then_next(cpu, window, slot, &next, &next_slot);
}

// Returns next_owned's answer unchanged when it is 0 or -1, so 0 can mean that no owned event is
// queued.
int cutscene_event_player_step_owned(VexmCpu* cpu, CutsceneEventOwnershipWindow* window) {
  std::uint32_t slot = 0;
  int next = cutscene_event_player_next_owned(window, &slot);
  if (next <= 0) return next;
  return cutscene_event_player_step_owned_slot(cpu, window, slot);
}

std::uint64_t cutscene_event_player_insertion_faults() { return g_faults.load(std::memory_order_relaxed); }

int cutscene_event_player_executing_owned() { return g_owned_depth > 0 ? 1 : 0; }

std::uint32_t cutscene_event_player_captured_owner() { return g_captured; }

}  // namespace tarn::native
