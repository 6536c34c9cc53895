// Guest setjmp and longjmp. The guest's jmp_buf is never rebuilt: a slot
// keeps a copy of the guest CPU and the host jump buffer of the run loop
// that reached _setjmp3, and a longjmp is a host longjmp back to that loop,
// which abandons every host frame above it.
#include <pthread.h>

#include <cstdlib>
#include <cstring>

#include "crt_internal.hpp"
#include "tarn/log.h"
#include "tarn/native/boundary_diag.h"
#include "tarn/native/dispatch.h"
#include "tarn/native/guest_heap.h"
#include "tarn/native/guest_memory.h"
#include "tarn/native/setjmp.h"
#include "tarn/native/thunks.h"
#include "tarn/native/win32_body.hpp"

namespace {

using namespace tarn::native;
using win32::arg;

constexpr std::uint32_t kMarker = 0x53544f50;  // "POTS"
constexpr int kFirstSlots = 16;
// Doubling from 16 reaches 4096 exactly, after eight steps, so jmp_slot_for can test for the limit
// with a plain equality. Changing either number must keep that property.
constexpr int kMaxSlots = 4096;
constexpr int kDumpSlots = 32;
constexpr std::uint32_t kThunkEnd = kThunkWindow + 0x8000;

// Slots are created by calloc and moved by realloc, so this must stay plain data, and a slot of
// all zero bytes must mean a free one.
struct Slot {
  // The guest address of the jmp_buf, which is the key that a longjmp searches for.
  std::uint32_t env;
  VexmCpu cpu;
  std::jmp_buf host_jump;
  std::uint32_t return_address;
  std::uint32_t live;
  // Set to 1 when a run loop asked for the host jump buffer and to 0 by the import body, whose
  // host_jump is never filled in. A longjmp goes only to slots holding 1.
  std::uint32_t resumable;
  pthread_t thread;  // the host thread whose run loop can resume it
};

Slot* g_slots = nullptr;
int g_nslots = 0;
// Index of the slot a longjmp is travelling through. It is set just before the host longjmp,
// consumed by x86_setjmp_done, and -1 the rest of the time.
int g_active = -1;
unsigned long g_recorded = 0, g_reclaimed = 0, g_resumed = 0;
bool g_grew_reported = false;
std::uint32_t g_thunks[2];
bool g_thunks_known = false;

[[noreturn]] void out_of_memory() {
  tarn_log_error("crt: out of memory\n");
  std::abort();
}

const char* name_or(std::uint32_t addr, const char* none) {
  const char* name = x86_native_name_at(addr);
  return name ? name : none;
}

void jmp_dump(const char* message, std::uint32_t env, std::uint32_t esp) {
  tarn_log_error("crt: %s. %d setjmp slot(s), all live; the guest ESP is now 0x%08x and the buffer being recorded is "
                 "at 0x%08x:\n",
                 message, g_nslots, esp, env);
  for (int i = 0; i < g_nslots && i < kDumpSlots; ++i) {
    const Slot& s = g_slots[i];
    // The x86 stack grows down, so a stack buffer below the current ESP belongs to a frame that
    // has already returned. The label rests on that address comparison alone.
    tarn_log_error("    [%2d] env 0x%08x  %-14s esp was 0x%08x  taken from 0x%08x %s%s\n", i, s.env,
                   s.env < esp ? "(popped stack)" : "(live or heap)", s.cpu.gpr[VEXM_ESP], s.return_address,
                   name_or(s.return_address, "(unnamed)"), s.resumable ? "" : "  [not resumable]");
  }
  if (g_nslots > kDumpSlots) tarn_log_error("    ... and %d more.\n", g_nslots - kDumpSlots);
}

// A live slot for the same buffer wins over a free one, even when the free one comes first, so a
// jmp_buf that is set again overwrites its old record. With slot 0 free and slot 3 live for env,
// the answer is 3. The result is -1 when there is neither.
int free_slot_for(std::uint32_t env) {
  int free_at = -1;
  for (int i = 0; i < g_nslots; ++i) {
    if (g_slots[i].live && g_slots[i].env == env) return i;
    if (!g_slots[i].live && free_at < 0) free_at = i;
  }
  return free_at;
}

int jmp_slot_for(std::uint32_t env, std::uint32_t esp) {
  if (!g_slots) {
    g_slots = static_cast<Slot*>(std::calloc(kFirstSlots, sizeof(Slot)));
    if (!g_slots) out_of_memory();
    g_nslots = kFirstSlots;
  }
  ++g_recorded;
  int i = free_slot_for(env);
  // Reclaiming queries the guest heap about the live slots, so it is tried only once the table is
  // full, and before the table grows.
  if (i < 0 && x86_setjmp_reclaim() > 0) i = free_slot_for(env);
  if (i >= 0) return i;
  if (g_nslots == kMaxSlots) {
    jmp_dump("the setjmp table is at its maximum and nothing in it could be reclaimed", env, esp);
    std::abort();
  }
  auto* grown = static_cast<Slot*>(std::realloc(g_slots, sizeof(Slot) * static_cast<std::size_t>(g_nslots) * 2));
  if (!grown) out_of_memory();
  // realloc leaves the new half uninitialised, and a stray nonzero live field there would pass for
  // a recorded buffer.
  std::memset(grown + g_nslots, 0, sizeof(Slot) * static_cast<std::size_t>(g_nslots));
  g_slots = grown;
  g_nslots *= 2;
  if (!g_grew_reported) {
    g_grew_reported = true;
    jmp_dump("every setjmp slot is still live, so the table is GROWING (reported once)", env, esp);
  }
  // The search now finds the first slot of the new half: after growing from 16 to 32 that is index
  // 16.
  i = free_slot_for(env);
  if (i < 0) {
    tarn_log_error("crt: the setjmp table could neither find, reclaim nor grow a slot. This is a bug in "
                   "jmp_slot_for.\n");
    std::abort();
  }
  return i;
}

// Fills the slot for the jmp_buf named by the guest's first argument. The reference is good only
// until the next recording, which may move the table.
Slot& record(VexmCpu* cpu, std::uint32_t resumable) {
  std::uint32_t env = arg(cpu, 0);
  // The table may be created or moved by the lookup.
  int i = jmp_slot_for(env, cpu->gpr[VEXM_ESP]);
  Slot& s = g_slots[i];
  s.env = env;
  // The copy is taken while ESP still points at the return word. x86_setjmp_done pops that word on
  // both the first and the resumed return, so the two leave the guest with the same ESP.
  s.cpu = *cpu;
  s.return_address = win32::return_address(cpu);
  s.live = 1;
  s.resumable = resumable;
  s.thread = pthread_self();
  // The marker goes into the guest's buffer only when there is one. The longjmp below finds its
  // slot by address and does not read this word.
  if (env) guest_write32(env, kMarker);
  return s;
}

void where_called(const char* what, std::uint32_t from) {
  const char* name = x86_native_name_at(from);
  tarn_log_error("    %s was called from 0x%08x%s%s\n", what, from,
                 name ? " -- " : " (in no guest body this host can name)", name ? name : "");
}

void cannot_resume(std::uint32_t env, std::uint32_t value, const char* why) {
  tarn_log_error("\n*** longjmp(0x%08x, %u) -- the guest is unwinding to a setjmp this host cannot resume.\n    That "
                 "buffer %s\n",
                 env, value, why);
}

}  // namespace

int x86_setjmp3_thunk(std::uint32_t addr) {
  if (addr < kThunkWindow || addr >= kThunkEnd) return 0;
  if (!g_thunks_known) {
    std::uint32_t a = x86_native_thunk("MSVCR71.DLL", "_setjmp3");
    std::uint32_t b = x86_native_thunk("MSVCRT.DLL", "_setjmp3");
    // Before the tables are bound there is nothing to remember yet.
    if (a == 0 && b == 0) return 0;
    // Both answers are kept as soon as either is nonzero, and later calls reduce to two
    // comparisons.
    g_thunks[0] = a;
    g_thunks[1] = b;
    g_thunks_known = true;
  }
  return addr == g_thunks[0] || addr == g_thunks[1];
}

// The pointer reaches into the table, so the caller has to run its host setjmp on it before
// another recording can move the slots, and from a frame that still exists when the longjmp
// arrives. The result of that setjmp then goes to x86_setjmp_done.
std::jmp_buf* x86_setjmp_buf(VexmCpu* cpu) { return &record(cpu, 1).host_jump; }

// Completes the guest's _setjmp3 call for both kinds of return: rc is 0 straight after recording
// and nonzero when a longjmp came back. The restore must come first, because EAX and ESP are then
// adjusted on top of the restored registers.
void x86_setjmp_done(VexmCpu* cpu, int rc) {
  if (rc != 0) {
    if (g_active < 0) {
      tarn_log_error("crt: a setjmp resumed with rc=%d but no longjmp recorded which buffer it came through. The "
                     "guest register file cannot be restored.\n",
                     rc);
      std::abort();
    }
    // The return address is the recorded one: calls made since may have
    // reused its stack word.
    const Slot& s = g_slots[g_active];
    *cpu = s.cpu;
    cpu->eip = s.return_address;
    // Clearing the index lets the check above catch a later resume that no longjmp announced.
    g_active = -1;
    // The record of the last crossing may lie in an abandoned host frame.
    g_cpu_current = cpu;
    if (g_resumed++ == 0) {
      tarn_log_error("crt: longjmp RESUMED into a guest-call frame (rc=%d, guest esp restored to 0x%08x). Reported "
                     "once; the total is printed at exit.\n",
                     rc, cpu->gpr[VEXM_ESP] + 4);
    }
  }
  if (rc == 0) cpu->eip = guest_read32(cpu->gpr[VEXM_ESP]);
  cpu->gpr[VEXM_EAX] = static_cast<std::uint32_t>(rc);
  cpu->gpr[VEXM_ESP] += 4;
}

// Releases slots whose buffer is null or lies in a heap block that has since been freed. A buffer
// outside the guest heap, such as one on the guest stack, keeps its slot until the same address is
// recorded again.
int x86_setjmp_reclaim() {
  int freed = 0;
  for (int i = 0; i < g_nslots; ++i) {
    Slot& s = g_slots[i];
    if (!s.live) continue;
    std::uint32_t base = 0, size = 0;
    bool in_freed_heap = guest_heap_contains(s.env, &base, &size) && !guest_heap_addr_is_live(s.env);
    if (s.env == 0 || in_freed_heap) {
      s.live = 0;
      ++freed;
    }
  }
  g_reclaimed += static_cast<unsigned long>(freed);
  return freed;
}

int x86_setjmp_live() {
  int n = 0;
  for (int i = 0; i < g_nslots; ++i) n += g_slots[i].live ? 1 : 0;
  return n;
}

void x86_setjmp_report() {
  if (g_resumed) tarn_log_error("crt: %lu longjmp(s) resumed into a guest-call frame.\n", g_resumed);
  if (g_recorded) {
    tarn_log_error("crt: %lu setjmp buffer(s) recorded, %lu slot(s) reclaimed, %d slot(s) in the table.\n", g_recorded,
                   g_reclaimed, g_nslots);
  }
}

// The import body: reached only when no run loop stopped at the thunk, so
// no host frame exists to resume.
std::uint32_t imp_MSVCR71__setjmp3(VexmCpu* cpu) {
  // Recording the call even though it cannot be resumed lets a later longjmp report where the
  // setjmp was made.
  record(cpu, 0);
  return 0;
}

std::uint32_t imp_MSVCR71_longjmp(VexmCpu* cpu) {
  std::uint32_t env = arg(cpu, 0), value = arg(cpu, 1);
  std::uint32_t from = win32::return_address(cpu);
  int i = 0;
  while (i < g_nslots && !(g_slots[i].live && g_slots[i].env == env)) ++i;
  if (i == g_nslots) {
    cannot_resume(env, value, "was NEVER recorded, so the guest may be unwinding to a frame that never ran.");
    where_called("longjmp", from);
  } else if (!g_slots[i].resumable) {
    cannot_resume(env, value,
                  "was recorded by the IMPORT STUB, not by the title call loop, so no host frame was captured with "
                  "it.\n    That means the call reached _setjmp3 indirectly, or the call did not cross the inline "
                  "setjmp boundary\n    that owns the live host frame.");
    where_called("longjmp", from);
    where_called("the setjmp it unwinds to", g_slots[i].return_address);
  } else if (!pthread_equal(g_slots[i].thread, pthread_self())) {
    tarn_log_error("crt: longjmp(0x%08x, %u) from 0x%08x targets a setjmp recorded on another guest thread, and a "
                   "host frame cannot be resumed across threads.\n",
                   env, value, from);
    std::abort();
  } else {
    // A host longjmp carries only an int, so the slot index has to travel in g_active.
    g_active = i;
    // setjmp returns 0 only for the direct call, so a guest value of 0 becomes 1, while 7 arrives
    // in the guest's EAX as 7.
    std::longjmp(g_slots[i].host_jump, value ? static_cast<int>(value) : 1);
  }
  x86_diag_dump();
  tarn::native::crt::crt_unimpl("longjmp",
                                "no resumable host frame was captured for that jmp_buf; see the comment in crt");
}
