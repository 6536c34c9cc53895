// What the event queue, the Plotwyn player and the cutscene player share:
// the game's addresses, the binary heap both queues keep in guest memory,
// and the few calls between them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "tarn/native/cutscene.h"
#include "vexmill/cpu.h"

namespace tarn::native::cutscene {

inline constexpr char kBrum2[] = "Brum2.exe";
inline constexpr std::uint32_t kCurrentContextVa = 0x00787730;  // the Plotwyn context being run
inline constexpr std::uint32_t kManagerGetterVa = 0x004D8770;
inline constexpr std::uint32_t kContextsAt = 193268, kContextSize = 1476, kContexts = 30;
inline constexpr std::uint32_t kQueueAt = 237696;

inline float bits_float(std::uint32_t bits) {
  float f;
  std::memcpy(&f, &bits, 4);
  return f;
}

// The f32 at address; false when it cannot be read.
bool read_float(std::uint32_t address, float* out);
// The time a game call passed as its one stack argument; when it cannot be
// read the call returns at once (its return address and argument popped).
bool time_argument(VexmCpu* cpu, float* now);

// names[index], "invalid" past the list.
template <std::size_t N>
const char* name_in(const char* const (&names)[N], int index) {
  return index >= 0 && index < static_cast<int>(N) ? names[index] : "invalid";
}

// One heap entry as both queues store it: the time, then a slot or queue id.
struct HeapEntry {
  std::uint32_t time_bits, key;
  float time() const { return bits_float(time_bits); }
};

// Removes entry i of the n entries at entries (a validated copy in copy)
// the way the game does: the count first, the last entry into i and the
// removed one past the end, then sift up and down.
void heap_remove(std::uint32_t count_at, std::uint32_t entries, const HeapEntry* copy, std::uint32_t n,
                 std::uint32_t i);

// The current Plotwyn context, 0 when it cannot be read.
std::uint32_t current_context();
// The Plotwyn manager from the game's getter, on a copy of cpu.
std::uint32_t plotwyn_manager(const VexmCpu& cpu);

// window_claim_new then next_owned on one proof of the queue (nothing runs
// between them): -1 when the queue does not validate, else next_owned's.
int claim_and_next_owned(CutsceneEventOwnershipWindow* window, std::uint32_t* slot);

// step_owned_slot, whose claim after the step also finds the next owned
// event on the same proof: *next as next_owned answers (-1 when the claim
// failed or nothing was stepped).
int step_owned_slot_then_next(VexmCpu* cpu, CutsceneEventOwnershipWindow* window, std::uint32_t slot, int* next,
                              std::uint32_t* next_slot);

// A queue the host cannot prove was met by a game call: counted as an
// insertion fault, and the watched window goes inactive.
void note_queue_fault();
// Forget the event queue's module state.
void events_reset();
// Forget the dialogue's depths and counters and the script audio's.
void dialogue_reset();

}  // namespace tarn::native::cutscene
