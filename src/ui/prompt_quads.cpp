// The prompt quad queue: quads the prompt interception placed for one frame,
// each under the key of the engine vertex range the game wrote its
// character into, until the engine draws that range or the frame ends.
#include "tarn/log.h"
#include "tarn/ui/prompt_quads.h"

namespace tarn::native {

namespace {

struct Entry {
  PromptVertexKey key;
  PromptQuad quad;
};

// The first count entries are live, in the order they were put, and several may share one key. The
// counters outlast the frame; count and harvested_this_frame do not.
struct Queue {
  Entry entries[kPromptQuadCapacity];
  std::uint32_t count;
  bool harvested_this_frame;
  unsigned long harvested, frames_with_any, dropped, overwritten, placed, placing_draws, undrawn;
};
Queue g_queue;

bool same_key(const PromptVertexKey& a, const PromptVertexKey& b) { return a.array == b.array && a.start == b.start; }

// Keeps the entries keep() accepts, in order; the number removed.
template <typename Keep>
std::uint32_t compact(Keep keep) {
  // Works in place: kept never passes i, so no unread entry is overwritten. keep runs exactly once
  // per entry, in order, which lets a caller collect what it rejects.
  std::uint32_t kept = 0;
  for (std::uint32_t i = 0; i < g_queue.count; ++i) {
    if (keep(g_queue.entries[i])) g_queue.entries[kept++] = g_queue.entries[i];
  }
  std::uint32_t removed = g_queue.count - kept;
  g_queue.count = kept;
  return removed;
}

}  // namespace

// All or nothing: returns 1 when every quad is queued or n is 0, and 0 with the queue unchanged.
// An n of 0 does not clear the key's earlier quads.
int prompt_quads_put(PromptVertexKey key, const PromptQuad* quads, std::uint32_t n) {
  if (n == 0) return 1;
  std::uint32_t same = 0;
  // Quads under the same key are about to be replaced, so their slots count as room. With 3 slots
  // free and 2 held by this key, 5 quads fit and 6 are refused.
  for (std::uint32_t i = 0; i < g_queue.count; ++i) same += same_key(g_queue.entries[i].key, key);
  if (!quads || n > prompt_quads_available() + same) {
    g_queue.dropped += n;
    return 0;
  }
  g_queue.overwritten += compact([&](const Entry& e) { return !same_key(e.key, key); });
  for (std::uint32_t i = 0; i < n; ++i) g_queue.entries[g_queue.count++] = {key, quads[i]};
  g_queue.harvested += n;
  g_queue.harvested_this_frame = true;
  return 1;
}

// Moves matching quads to out in queue order and removes them, so a second draw of the range gets
// none. out needs room for every match, at most prompt_quads_pending().
std::uint32_t prompt_quads_take_range(std::uint32_t array, std::uint32_t start, std::uint32_t count, PromptQuad* out) {
  if (!out) return 0;
  std::uint32_t taken = 0;
  compact([&](const Entry& e) {
    // The unsigned subtraction tests both ends at once. For start 100 and count 6, key 105 gives 5
    // and is taken, while key 99 wraps to a huge value and stays. A count of 0 takes nothing.
    if (e.key.array != array || e.key.start - start >= count) return true;
    out[taken++] = e.quad;
    return false;
  });
  if (taken) {
    g_queue.placed += taken;
    ++g_queue.placing_draws;
  }
  return taken;
}

std::uint32_t prompt_quads_available() { return kPromptQuadCapacity - g_queue.count; }

std::uint32_t prompt_quads_pending() { return g_queue.count; }

void prompt_quads_reset() {
  // The flag is needed because draws may have emptied the queue by now, so count cannot tell
  // whether the frame had quads.
  if (g_queue.harvested_this_frame) ++g_queue.frames_with_any;
  g_queue.undrawn += g_queue.count;
  g_queue.count = 0;
  g_queue.harvested_this_frame = false;
}

void prompt_quads_report() {
  tarn_log_info("  Prompt quads: %lu harvested over %lu frame(s) that had any; %lu dropped past the %u cap",
                g_queue.harvested, g_queue.frames_with_any, g_queue.dropped, kPromptQuadCapacity);
  tarn_log_info(
      "        %lu placed by the %lu draw(s) whose vertex range held them, %lu replaced because the engine wrote "
      "over their vertices first, %lu never drawn before the frame ended",
      g_queue.placed, g_queue.placing_draws, g_queue.overwritten, g_queue.undrawn);
  if (!g_queue.harvested) {
    tarn_log_info(
        "        NONE harvested -- either no label was drawn or the emitter interception never fired; the port "
        "has nothing to draw either way.");
  }
  if (g_queue.dropped) {
    tarn_log_info(
        "        the preflight capacity contract was violated; native interception refuses to continue after "
        "this condition.");
  }
}

// Clears the running totals as well, which prompt_quads_reset keeps.
void prompt_quads_reset_for_test() { g_queue = Queue{}; }

}  // namespace tarn::native
