// The report of the guest engine's own thread manager in zevIVUrud.dll, read
// with fault-free peeks: it names what the manager holds without trusting
// any of it.
#include <strings.h>

#include <cstdint>
#include <string>

#include "tarn/log.h"
#include "tarn/native/guest_heap.h"
#include "tarn/native/guest_memory.h"
#include "tarn/native/kernel32.h"
#include "tarn/native/modules.h"
#include "tarn/native/threads.h"

namespace {

constexpr char kEngineModule[] = "zevIVUrud.dll";
// This address and the next hold for the module at its preferred base; guest_engine_thread_report
// shifts both to where it was really loaded.
constexpr std::uint32_t kManagerSlot = 0x1015F438;
constexpr std::uint32_t kTlsKeySlot = 0x1015F4D8;
// Refuses null and also small offsets from null, such as a field at 64 in a null object.
constexpr std::uint32_t kNoFollowBelow = 4096;
// A larger count is taken for garbage, which also bounds the walk over the entries.
constexpr std::uint32_t kCredibleThreads = 64;

// The word at addr; false for an address below 4096 or memory that is not readable.
bool peek(std::uint32_t addr, std::uint32_t* out) {
  return addr >= kNoFollowBelow && guest_memory_try_read(addr, out, 4);
}

// Finds the engine in the module list by name, ignoring case; a module without a name is passed
// over. Null means it is not linked.
X86Module* engine_module() {
  for (X86Module* m = x86_modules(); m; m = m->next) {
    if (m->name && strcasecmp(m->name, kEngineModule) == 0) return m;
  }
  return nullptr;
}

void list_ranges() {
  tarn_log_info("          the ranges checked were the guest heap and these modules:\n");
  for (X86Module* m = x86_modules(); m; m = m->next) {
    // The base field points to the word holding the load address, which is 0 while the module is
    // unmapped.
    tarn_log_info("            %-20s base 0x%08x size 0x%08x%s\n", m->name ? m->name : "(unnamed)", *m->base, m->size,
                  *m->base ? "" : "   <- never mapped, so nothing lands in it");
  }
}

// Walks from the array header to its entries: the count is at offset 8 and the address of the
// elements at 16. Each word is peeked before it is used, so a bad pointer ends in a log line
// instead of a fault.
void report_threads(std::uint32_t manager, std::uint32_t array) {
  if (array == 0) {
    tarn_log_info("  engine threads: the manager at 0x%08x holds a NULL thread array, so getCallingThread cannot match "
                  "ANYTHING.\n",
                  manager);
    return;
  }
  std::uint32_t count = 0, elements = 0;
  if (!peek(array + 8, &count) || !peek(array + 16, &elements)) {
    tarn_log_info("  engine threads: manager 0x%08x names a thread array at 0x%08x, which is not readable guest memory. "
                  "Not followed.\n",
                  manager, array);
    return;
  }
  tarn_log_info("  engine threads: ozThreadManager 0x%08x, array 0x%08x, %u thread(s) registered%s\n", manager, array,
                count, count == 0 ? " -- EMPTY, which is one of issue #61's two candidates" : ":");
  if (count > kCredibleThreads) {
    tarn_log_info("          count %u is not credible; refusing to walk it.\n", count);
    return;
  }
  std::uint32_t first = 0;
  // Probing the first element gives one message for an unreadable array instead of one for each
  // entry. An empty array skips the probe, as its element address need not be valid.
  if (count > 0 && !peek(elements, &first)) {
    tarn_log_info("          the element array at 0x%08x is not readable; the count above stands but the entries cannot "
                  "be listed.\n",
                  elements);
    return;
  }
  for (std::uint32_t i = 0; i < count; ++i) {
    std::uint32_t thread = 0, id = 0, refs = 0;
    // The entry is read first, since the id at offset 64 and the reference count at 4 are found
    // through it. One bad entry is reported and the walk goes on to the next.
    if (peek(elements + 4 * i, &thread) && peek(thread + 64, &id) && peek(thread + 4, &refs)) {
      tarn_log_info("          [%u] thread 0x%08x  id 0x%08x  refcount %u\n", i, thread, id, refs);
    } else {
      tarn_log_info("          [%u] thread 0x%08x -- not readable, not followed\n", i, thread);
    }
  }
}

void report_tls_handles(std::uint32_t key_slot) {
  std::uint32_t cell = 0, key = 0;
  // The key is two steps away: the slot holds the address of a cell, and the cell holds the TLS
  // index. A slot still at 0 fails the second peek because of the lower address limit.
  if (!peek(key_slot, &cell) || !peek(cell, &key)) {
    tarn_log_info("          pthread TLS key: not allocated yet (slot 0x%08x), so no coroutine has a pthread handle to "
                  "compare.\n",
                  key_slot);
    return;
  }
  tarn_log_info("          pthread handles by guest-thread slot (TLS index %u, the value getCallingThread compares):\n",
                key);
  bool any = false;
  int slots = tarn::native::k32_tls_slot_count();
  for (int s = 0; s < slots; ++s) {
    std::uint32_t v = tarn::native::k32_tls_peek(s, key);
    // Zero counts as no handle, so such slots are left out of the list.
    if (!v) continue;
    any = true;
    tarn_log_info("            slot %-2d handle 0x%08x\n", s, v);
  }
  if (!any) {
    tarn_log_info("            NONE of the %d slots holds a handle -- every coroutine would allocate a fresh one on its "
                  "next pthread_self(), and none of them can match a thread registered earlier.\n",
                  slots);
  }
}

}  // namespace

// Follows the chain from module to load base, manager slot, manager and thread array. Each broken
// link gets its own message and ends the report, so the log shows how far the chain held.
void guest_engine_thread_report() {
  X86Module* m = engine_module();
  if (!m) {
    std::string names;
    int linked = 0;
    for (X86Module* i = x86_modules(); i; i = i->next, ++linked) {
      names += " ";
      names += i->name ? i->name : "(unnamed)";
    }
    tarn_log_info("  engine threads: no module named zevIVUrud.dll among the %d linked, so the engine's thread manager "
                  "could not be read AT ALL. The names present are:%s\n",
                  linked, names.c_str());
    return;
  }
  std::uint32_t base = *m->base;
  if (!base) {
    tarn_log_info("  engine threads: zevIVUrud.dll is registered but has no image base, so the host never mapped it. "
                  "NOTHING was read.\n");
    return;
  }
  // The distance the module was moved. Loaded at 0x20000000 instead of 0x10000000, for example,
  // the manager slot would be read at 0x2015F438. Unsigned wrap-around gives the right address for
  // a move downwards too.
  std::uint32_t shift = base - m->preferred;
  std::uint32_t slot = kManagerSlot + shift;
  std::uint32_t manager = 0;
  if (!peek(slot, &manager)) {
    tarn_log_info("  engine threads: the singleton slot computes to 0x%08x, which is not readable guest memory "
                  "(zevIVUrud.dll at 0x%08x, linked for 0x%08x). NOTHING was read.\n",
                  slot, base, m->preferred);
    return;
  }
  // Handled before the manager is followed, because peeking near address 0 would fail and be
  // logged as a bad pointer.
  if (manager == 0) {
    tarn_log_info("  engine threads: the ozThreadManager singleton is NULL (slot 0x%08x). Either it was never "
                  "registered, or userUnregister already cleared it -- it writes 0 there on its way out.\n",
                  slot);
    return;
  }
  std::uint32_t first = 0, array = 0;
  // The first word is read just to prove that the manager is readable; the thread array's address
  // is at offset 8.
  if (!peek(manager, &first) || !peek(manager + 8, &array)) {
    tarn_log_info("  engine threads: the singleton at slot 0x%08x holds 0x%08x, which is in NEITHER the guest heap NOR "
                  "any mapped module. Not followed. Either the manager is not what this diagnostic thinks it is, or "
                  "the run caught it mid-teardown.\n",
                  slot, manager);
    list_ranges();
    return;
  }
  report_threads(manager, array);
  // Runs even when report_threads stopped early, because the TLS key is reached through its own
  // slot.
  report_tls_handles(kTlsKeySlot + shift);
}
