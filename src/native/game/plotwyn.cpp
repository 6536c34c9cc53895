// The game's Plotwyn script players, ported: the context runner walks a
// context's chain of script nodes calling the game's own handlers, and the
// player resumes the contexts of its small time-ordered queue. Both leave
// guest memory as the game's code would; the queue is proven before every
// step and never written when it does not validate.
#include <cmath>
#include <cstdlib>

#include "cutscene_internal.hpp"
#include "tarn/log.h"
#include "tarn/native/cutscene.h"
#include "tarn/native/dispatch.h"
#include "tarn/native/guest_memory.h"
#include "tarn/native/overrides.h"
#include "tarn/native/player_input.h"

namespace tarn::native {
namespace {

using cutscene::HeapEntry;
using cutscene::kBrum2;
using cutscene::kContexts;
using cutscene::kContextsAt;
using cutscene::kContextSize;

// These two entries are replaced by the overrides registered below; the addresses after them are
// guest functions reached through brum2_address.
constexpr std::uint32_t kRunVa = 0x004D8B30, kResumeVa = 0x004D9640;
constexpr std::uint32_t kSearchVa = 0x004D59E0, kLookupVa = 0x00456440, kPoolReleaseVa = 0x004D5FF0;
constexpr std::uint32_t kFinishVa = 0x004D8EA0, kContextReleaseVa = 0x004D7C10, kQueueIdReleaseVa = 0x004D5D00;
// The searches return this index for no match, and a context whose root index equals it has its
// arguments used as they stand.
constexpr std::uint32_t kNotFound = 0x3FFFFFFF;
// Seven words from ESP - 64 end exactly at ESP - 36 (64 - 4 * 7), where the count is stored, so an
// eighth would overwrite the count.
constexpr std::uint32_t kMaxArguments = 7;

// A script node.
constexpr std::uint32_t kNodeBinding = 0, kNodeBindingWord = 4, kNodeArguments = 8, kNodeCount = 36;
// The flags are two bytes: the first pauses the walk after this node, the second makes the node a
// branch.
constexpr std::uint32_t kNodeHandler = 40, kNodeNext = 44, kNodeAlternative = 48, kNodeFlags = 52;
// A context, its variable map (a search tree) and a script.
constexpr std::uint32_t kContextScript = 4, kContextMap = 8, kContextRoot = 12, kContextValues = 368;
// Tree node i has its fields at context + 16 * i plus these offsets, so the key of node 1 is at
// context + 48. The same index selects its value at 368 + 4 * i.
constexpr std::uint32_t kTreeLeft = 24, kTreeRight = 28, kTreeKey = 32, kTreeNodeSize = 16;
constexpr std::uint32_t kScriptNames = 4, kScriptNamesArgument = 8, kScriptKeys = 428, kScriptKeySize = 8;
// The result pool of the manager.
constexpr std::uint32_t kPoolAt = 23992, kPoolObjectSize = 12, kPoolBytes = 1556 * 12, kPoolBitsAt = 49100;
// The queue: the context of each id, the heap, its count.
constexpr std::uint32_t kQueueIds = 30, kQueueHeapAt = 268, kQueueCountAt = 512, kQueueSpan = 516;

// The game's runner keeps a 132-byte frame: its argument block at ESP - 64,
// the count at ESP - 36 and the binding pair at ESP - 40; its calls run below.
constexpr std::uint32_t kFrameBytes = 132, kBlockBelow = 64, kCountBelow = 36, kPairBelow = 40;
// This is the dword just below the binding pair, so writing it leaves the pair intact.
constexpr std::uint32_t kZeroKeyBelow = 44;  // the key word of a name that was not found

// A host copy of the queue, where entries[i] and context[i] belong together. Guest calls can
// change the real queue, so a copy must not be used to pick another entry after one has run.
struct ValidatedHeap {
  std::uint32_t p, q, count;
  HeapEntry entries[kQueueIds];
  std::uint32_t context[kQueueIds];
};

// Node 0 in the message means the failed read came before any node was reached.
[[noreturn]] void unreadable(std::uint32_t node, const char* what, std::uint32_t address) {
  tarn_log_error("PLOTWYN: node 0x%08x: the %s word at 0x%08x is unreadable; the game's runner would fault here, "
                 "so the run stops.\n",
                 node, what, address);
  std::abort();
}

// Stops the run on a failed read, so no caller ever goes on with a made-up zero.
std::uint32_t need(std::uint32_t address, std::uint32_t node, const char* what) {
  std::uint32_t v = 0;
  if (!guest_memory_try_read(address, &v, 4)) unreadable(node, what, address);
  return v;
}

// One walk of one context: calls run on copies of the frame's CPU.
struct Walk {
  // Its ESP lies 132 bytes below entry_esp, which keeps the stack use of every call clear of the
  // argument block and the binding pair.
  VexmCpu frame;
  std::uint32_t context, entry_esp;

  // Only EAX comes back; other register changes are lost with the copy. The last argument is the
  // bytes the callee pops: 8 for two words, 0 for a handler that leaves its argument to the
  // caller.
  std::uint32_t call(std::uint32_t target, std::uint32_t self, std::initializer_list<std::uint32_t> args,
                     std::uint32_t popped) const {
    return x86_guest_thiscall_copy(frame, target, self, args, popped).gpr[VEXM_EAX];
  }
  // Takes the guest address of the key, not the key itself, and the index of the tree node to
  // start from.
  std::uint32_t search(std::uint32_t key_at, std::uint32_t start) const {
    return call(brum2_address(kSearchVa), context + kContextMap, {key_at, start}, 8);
  }
  std::uint32_t value_of(std::uint32_t k, std::uint32_t node) const {
    return need(context + kContextValues + 4 * k, node, "context value");
  }
  std::uint32_t resolve(std::uint32_t node, std::uint32_t i, std::uint32_t root) const;
  std::uint32_t step(std::uint32_t node) const;
};

// Replaces argument i by its variable's value when the word is a key of the context's map. The
// root's key is compared here first, and only a different key starts a guest search, in the left
// subtree if it is smaller as an unsigned number, otherwise in the right.
std::uint32_t Walk::resolve(std::uint32_t node, std::uint32_t i, std::uint32_t root) const {
  std::uint32_t key_at = node + kNodeArguments + 4 * i, a = need(key_at, node, "node");
  if (root == kNotFound) return a;
  std::uint32_t tree = context + kTreeNodeSize * root;
  std::uint32_t root_key = need(tree + kTreeKey, node, "context tree");
  std::uint32_t k = root;
  if (a != root_key) k = search(key_at, need(tree + (a < root_key ? kTreeLeft : kTreeRight), node, "context tree"));
  if (k == kNotFound) return a;
  std::uint32_t v = value_of(k, node);
  // A variable whose value is zero counts as unset, and the handler then gets the raw word.
  return v ? v : a;
}

// Runs one node and returns the node to visit next, or 0 to end the walk. The handler's result is
// first stored, then tested for the branch, and released last because both earlier steps still use
// it.
std::uint32_t Walk::step(std::uint32_t node) const {
  std::uint32_t handler = need(node + kNodeHandler, node, "node");
  // A node without a handler only links to the next one; its flags and binding are not looked at.
  if (handler == 0) return need(node + kNodeNext, node, "node");
  std::uint32_t count = need(node + kNodeCount, node, "node");
  if (count > kMaxArguments) {
    tarn_log_error("PLOTWYN: node 0x%08x has %u arguments; retail 004d8b30 provides storage for at most %u\n", node,
                   count, kMaxArguments);
    x86_diag_dump();
    std::abort();
  }
  std::uint32_t root = need(context + kContextRoot, node, "context");
  std::uint32_t block = entry_esp - kBlockBelow, resolved[kMaxArguments];
  // All arguments are resolved into host memory first, so no guest search runs while the block is
  // half written.
  for (std::uint32_t i = 0; i < count; ++i) resolved[i] = resolve(node, i, root);
  for (std::uint32_t i = 0; i < count; ++i) guest_write32(block + 4 * i, resolved[i]);
  guest_write32(entry_esp - kCountBelow, count);
  std::uint32_t r = call(handler, 0, {block}, 0);

  // A null or empty binding text means the result is not assigned to a variable.
  std::uint32_t text = need(node + kNodeBinding, node, "node");
  std::uint8_t first = 0;
  if (text && !guest_memory_try_read(text, &first, 1)) unreadable(node, "binding text", text);
  if (first) {
    // The pair's second word falls on ESP - 36, where the count was, so the pair may be written
    // only once the handler has returned.
    std::uint32_t pair = entry_esp - kPairBelow, script = need(context + kContextScript, node, "context");
    guest_write32(pair, text);
    guest_write32(pair + 4, need(node + kNodeBindingWord, node, "node"));
    std::uint32_t names_argument = need(script + kScriptNamesArgument, node, "script");
    std::uint32_t index = call(brum2_address(kLookupVa), script + kScriptNames, {pair, names_argument}, 8);
    std::uint32_t key_at = script + kScriptKeys + kScriptKeySize * index;
    if (index == kNotFound) {
      // The search needs an address to read its key from, so the zero key is placed in the guest
      // frame.
      key_at = entry_esp - kZeroKeyBelow;
      guest_write32(key_at, 0);
    } else {
      // The value read is dropped: this only proves the key readable before the guest search reads
      // it.
      need(key_at, node, "script key");
    }
    // The root is read again because the handler may have changed the map since the arguments were
    // resolved.
    std::uint32_t k = search(key_at, need(context + kContextRoot, node, "context"));
    std::uint32_t object = k == kNotFound ? 0 : value_of(k, node);
    if (object) {
      // Byte offset 24 is the seventh entry of the object's vtable; it is called on the variable's
      // object with the result as its argument.
      std::uint32_t store = need(need(object, node, "variable object") + 24, node, "variable vtable");
      call(store, object, {r}, 4);
    }
  }

  // Read after the handler and the store, so a link they changed is the one followed.
  std::uint32_t next = need(node + kNodeNext, node, "node");
  std::uint8_t flags[2];
  if (!guest_memory_try_read(node + kNodeFlags, flags, 2)) unreadable(node, "node", node + kNodeFlags);
  if (flags[0] == 1) {
    // A pause leaves the next node in the context's first word, where plotwyn_context_run picks it
    // up. With no next node nothing is written, and the word stays as it was.
    if (next) guest_write32(context, next);
    next = 0;
  } else if (flags[1] == 1) {
    if (r == 0) unreadable(node, "branch result", 0);
    std::uint32_t truth = need(need(r, node, "result object") + 16, node, "result vtable");
    // Only an answer of exactly 1 keeps the normal next node; any other value takes the
    // alternative.
    if (call(truth, r, {}, 0) != 1) next = need(node + kNodeAlternative, node, "node");
  }
  if (r) {
    // The subtraction is unsigned, so a result below the pool wraps to a large d and fails the
    // range test. A result 420 bytes in gives i = 35, whose bit is bit 3 of the second word; only
    // an object with its bit set is released.
    std::uint32_t p = cutscene::plotwyn_manager(frame), d = r - (p + kPoolAt);
    if (d % kPoolObjectSize == 0 && d < kPoolBytes) {
      std::uint32_t i = d / kPoolObjectSize;
      if ((need(p + kPoolBitsAt + 4 * (i / 32), node, "result pool") >> (i % 32)) & 1) {
        call(brum2_address(kPoolReleaseVa), p + kPoolAt, {i}, 4);
      }
    }
  }
  return next;
}

// The queue at q (the manager's own when q is 0), proven: the ids unique,
// the times numbers, every context one of the manager's.
bool validate_queue(const VexmCpu& cpu, std::uint32_t q, ValidatedHeap* v) {
  std::uint32_t p = cutscene::plotwyn_manager(cpu);
  if (p == 0) return false;
  if (q == 0) q = p + cutscene::kQueueAt;
  // The end is computed in 64 bits because q + 516 could wrap in 32. Proving the whole span here
  // is what lets the plain reads below go unchecked.
  if (std::uint64_t{q} + kQueueSpan > (1ull << 32) || !guest_memory_is_writable(q, kQueueSpan)) return false;
  std::uint32_t n = guest_read32(q + kQueueCountAt), seen = 0;
  if (n > kQueueIds) return false;
  std::uint64_t first = std::uint64_t{p} + kContextsAt;
  for (std::uint32_t i = 0; i < n; ++i) {
    HeapEntry e{guest_read32(q + kQueueHeapAt + 8 * i), guest_read32(q + kQueueHeapAt + 8 * i + 4)};
    // The id is checked against 30 before it is used as a shift count. A NaN time is refused
    // because every ordered comparison with it is false.
    if (e.key >= kQueueIds || ((seen >> e.key) & 1) || std::isnan(e.time())) return false;
    seen |= 1u << e.key;
    std::uint32_t c = guest_read32(q + 4 * e.key);
    std::uint64_t offset = c - first;
    // The address must be the exact start of a context, which makes the index division in
    // resume_entry exact.
    if (c < first || offset > kContexts * kContextSize - 1 || offset % kContextSize != 0) return false;
    v->entries[i] = e;
    v->context[i] = c;
  }
  // p, q and count are set only on success; after a failure the copy may be partly filled and must
  // not be used.
  v->p = p;
  v->q = q;
  v->count = n;
  return true;
}

// Takes entry i off the heap before running its context, so guest code that runs meanwhile sees a
// queue without it. Returns 1 if the context paused, 2 if it ended and was released, and -1 if the
// manager changed while it was being finished.
int resume_entry(VexmCpu* cpu, const ValidatedHeap& v, std::uint32_t i) {
  std::uint32_t id = v.entries[i].key, c = v.context[i];
  cutscene::heap_remove(v.q + kQueueCountAt, v.q + kQueueHeapAt, v.entries, v.count, i);
  int result = 1;
  if (plotwyn_context_run(cpu, c) == 1) {
    x86_guest_thiscall_copy(*cpu, brum2_address(kFinishVa), c, {}, 0);
    // Finishing runs guest code; if the manager is now another one, the context array computed
    // from v.p no longer applies.
    if (cutscene::plotwyn_manager(*cpu) != v.p) {
      result = -1;
    } else {
      std::uint32_t contexts = v.p + kContextsAt;
      x86_guest_thiscall_copy(*cpu, brum2_address(kContextReleaseVa), contexts, {(c - contexts) / kContextSize}, 4);
      result = 2;
    }
  }
  // The id is given back only after the run, whether the context paused or ended.
  x86_guest_thiscall_copy(*cpu, brum2_address(kQueueIdReleaseVa), v.q, {id}, 4);
  return result;
}

void override_004D8B30(VexmCpu* cpu) {
  int ended = plotwyn_context_run(cpu, cpu->gpr[VEXM_ECX]);
  // Only AL carries the result and the upper 24 bits stay: 0x12345678 with ended = 1 becomes
  // 0x12345601.
  cpu->gpr[VEXM_EAX] = (cpu->gpr[VEXM_EAX] & ~0xFFu) | static_cast<std::uint32_t>(ended);
  cpu->gpr[VEXM_ESP] += 4;
}

void override_004D9640(VexmCpu* cpu) {
  std::uint32_t q = cpu->gpr[VEXM_ECX];
  float now = 0;
  if (!cutscene::time_argument(cpu, &now)) return;
  // The queue is validated anew on each turn, since the context just run may have changed it.
  for (;;) {
    ValidatedHeap v;
    if (!validate_queue(*cpu, q, &v)) {
      // The game resumes what is left itself, on the arguments as it passed them.
      cutscene::note_queue_fault();
      x86_guest_body(cpu, kBrum2, kResumeVa);
      return;
    }
    // An entry due exactly at now waits for a later call: time 2.0 runs at 2.1 but not at 2.0.
    if (v.count == 0 || !(now > v.entries[0].time())) break;
    int r = resume_entry(cpu, v, 0);
    if (r != 1 && r != 2) break;
  }
  // Drops the return address and the one stack argument, 4 bytes each.
  cpu->gpr[VEXM_ESP] += 8;
}

[[maybe_unused]] const int g_registered = x86_register_override(kBrum2, kRunVa, override_004D8B30) +
                                          x86_register_override(kBrum2, kResumeVa, override_004D9640);

}  // namespace

namespace cutscene {

// Returns 0 both when no context is running and when the word cannot be read.
std::uint32_t current_context() {
  std::uint32_t c = 0, at = brum2_address(kCurrentContextVa);
  return at && guest_memory_try_read(at, &c, 4) ? c : 0;
}

std::uint32_t plotwyn_manager(const VexmCpu& cpu) {
  return x86_guest_thiscall_copy(cpu, brum2_address(kManagerGetterVa), 0, {}, 0).gpr[VEXM_EAX];
}

}  // namespace cutscene

// Returns 1 when the context ran to its end and 0 when it paused or an argument was missing.
int plotwyn_context_run(VexmCpu* cpu, std::uint32_t context) {
  std::uint32_t global = brum2_address(cutscene::kCurrentContextVa);
  if (!cpu || !context || !global) return 0;
  // The previous context is put back afterwards, so a run started from inside another leaves the
  // outer one current again.
  std::uint32_t saved = need(global, 0, "current-context");
  guest_write32(global, context);
  Walk walk{*cpu, context, cpu->gpr[VEXM_ESP]};
  walk.frame.gpr[VEXM_ESP] = walk.entry_esp - kFrameBytes;
  std::uint32_t node = need(context, 0, "context");
  if (node) {
    // The resume word is cleared before the walk; it is nonzero afterwards only if something
    // stored a new place to resume, which the return value tests.
    guest_write32(context, 0);
  } else if (std::uint32_t script = need(context + kContextScript, 0, "context")) {
    node = need(script, 0, "script");
  }
  while (node) node = walk.step(node);
  guest_write32(global, saved);
  return need(context, 0, "context") == 0 ? 1 : 0;
}

// Runs the context whatever its time. Returns -1 if the queue does not validate, 0 if the context
// is not queued, otherwise the result of resume_entry.
int plotwyn_player_step_context(VexmCpu* cpu, std::uint32_t context) {
  ValidatedHeap v;
  if (!cpu || !validate_queue(*cpu, 0, &v)) return -1;
  for (std::uint32_t i = 0; i < v.count; ++i) {
    if (v.context[i] == context) return resume_entry(cpu, v, i);
  }
  return 0;
}

int plotwyn_player_next_owned(VexmCpu* cpu, PlotwynOwnedPredicate owned, void* data, std::uint32_t* context) {
  ValidatedHeap v;
  if (!cpu || !owned || !context || !validate_queue(*cpu, 0, &v)) return -1;
  const HeapEntry* best = nullptr;
  // Past its top a heap array is not sorted, so every entry is looked at. On equal times the
  // earlier array entry wins, and context is left untouched when nothing is owned.
  for (std::uint32_t i = 0; i < v.count; ++i) {
    if (owned(v.context[i], data) && (!best || v.entries[i].time() < best->time())) {
      best = &v.entries[i];
      *context = v.context[i];
    }
  }
  return best ? 1 : 0;
}

int plotwyn_player_step_owned(VexmCpu* cpu, PlotwynOwnedPredicate owned, void* data) {
  std::uint32_t context = 0;
  int next = plotwyn_player_next_owned(cpu, owned, data, &context);
  if (next <= 0) return next;
  return plotwyn_player_step_context(cpu, context);
}

}  // namespace tarn::native
