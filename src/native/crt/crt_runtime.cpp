// The C runtime's own start-up and end: argument block, _initterm, the
// cells, the environment, time, the fatal handlers, qsort over a guest
// comparator, dynamic_cast over the guest's type records, exit functions,
// exit, and threads.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include "crt_internal.hpp"
#include "pellum/cvar.h"
#include "tarn/config.h"
#include "tarn/log.h"
#include "tarn/native/boundary_diag.h"
#include "tarn/native/crt.h"
#include "tarn/native/dispatch.h"
#include "tarn/native/guest_heap.h"
#include "tarn/native/guest_memory.h"
#include "tarn/native/kernel32.h"
#include "tarn/native/threads.h"
#include "tarn/native/win32_body.hpp"

namespace tarn::native::crt {
namespace {

using win32::arg;

// The Win32 CREATE_SUSPENDED bit in the flags argument of _beginthreadex.
constexpr std::uint32_t kCreateSuspended = 4;
// Room between the caller's frame, the held-out element and the
// comparator's own frames.
constexpr std::uint32_t kQsortGap = 64;

// Guest addresses, not values: g_errno is where the guest's errno lives, not an error code. 0
// means not made yet. Once made they stay the same, so a guest may keep the pointer it was given.
// g_argv is the address of the pointer array and not the start of its block.
std::uint32_t g_errno = 0, g_commode = 0, g_fmode = 0, g_locale = 0, g_argv = 0;
std::vector<std::uint32_t> g_onexit;
// Totals for crt_rtti_report. The second counts null objects as well as pointer casts that found
// no base.
unsigned long g_casts_matched = 0, g_casts_null = 0;

// A zeroed guest cell made on first need; 0 when the heap cannot hold it.
std::uint32_t cell(std::uint32_t* at, std::uint32_t bytes) {
  // The address is stored only when the allocation succeeds, so after a failure the next call
  // tries again. The fill happens once, which keeps later calls from wiping what the guest has
  // stored.
  if (*at == 0 && (*at = guest_malloc(bytes)) != 0) guest_fill_bytes(*at, 0, bytes);
  return *at;
}

// The guest's argv: "Brum2.exe" and its terminating 0.
std::uint32_t argument_block() {
  if (g_argv) return g_argv;
  // Layout of the 24 bytes: the name in the first 16, argv[0] at 16, and at 20 the zero word that
  // ends the array. The zero fill below supplies that last word.
  std::uint32_t block = guest_malloc(16 + 8);
  if (!block) {
    tarn_log_error("crt: out of memory\n");
    std::abort();
  }
  guest_fill_bytes(block, 0, 24);
  guest_write_bytes(block, "Brum2.exe", 10);
  guest_write32(block + 16, block);
  g_argv = block + 16;
  return g_argv;
}

[[noreturn]] void exit_from(std::uint32_t esp, std::uint32_t status, const char* name) {
  // On entry to the body the top of the guest stack is the return address, which tells where the
  // guest called from.
  std::uint32_t from = guest_read32(esp);
  const char* module = nullptr;
  // Preset so that the log shows the raw address, with "unmapped", if the lookup finds no module
  // for it.
  std::uint32_t va = from;
  x86_guest_addr_of(from, &module, &va);
  tarn_log_error("\nmsvcr71: the guest called %s(%u) from 0x%08x (%s 0x%08x). It is QUITTING on purpose -- this is "
                 "not a crash.\n",
                 name, status, from, module ? module : "unmapped", va);
  if (tarn::config::config_override_get(tarn::config::TARN_EXIT_RING)) {
    x86_diag_dump();
  } else {
    tarn_log_error("  Set TARN_EXIT_RING=1 to dump the boundary ring here and see what led to it.\n");
  }
  process_exit(static_cast<int>(status));
}

// comparator(a, b) on a copy of the caller's CPU record whose stack starts
// at esp.
std::int32_t compare(const VexmCpu* cpu, std::uint32_t esp, std::uint32_t comparator, std::uint32_t a,
                     std::uint32_t b) {
  // Works on a copy, so the registers the comparator changes, ESP among them, are gone afterwards
  // and the caller's record stays as it was.
  VexmCpu call = *cpu;
  // Makes room for two arguments in cdecl order, the first at the lower address. They lie just
  // below esp, so neither they nor the comparator's frames touch the element stored at esp.
  call.gpr[VEXM_ESP] = esp - 8;
  guest_write32(call.gpr[VEXM_ESP], a);
  guest_write32(call.gpr[VEXM_ESP] + 4, b);
  x86_guest_call(&call, comparator);
  // Read as signed, since a comparator answers "less" with a negative number.
  return static_cast<std::int32_t>(call.gpr[VEXM_EAX]);
}

void move_bytes(std::uint32_t to, std::uint32_t from, std::uint32_t n) {
  crt_guest_watch("qsort", to, n);
  // Goes straight through host pointers, past the guest write functions, which is why the watch
  // calls before and after it are made by hand.
  std::memmove(guest_host_ptr(to), guest_host_ptr(from), n);
  crt_write_watch_dst(to, n);
}

// The name in an MSVC type record follows two 4-byte words, hence the 8. A null record gives an
// empty name instead of a read near address 0.
const char* type_name(std::uint32_t type) { return type ? static_cast<const char*>(guest_host_ptr(type + 8)) : ""; }

}  // namespace

// Aborts, so callers need no path for a refused feature and the guest never sees a made-up result.
[[noreturn]] void crt_unimpl(const char* row, const char* why) {
  tarn_log_error("crt: MSVCR71!%s is not implemented natively.\n  %s\n", row, why);
  std::abort();
}

}  // namespace tarn::native::crt

using namespace tarn::native;
using namespace tarn::native::crt;
using win32::arg;

// Gives the guest an argument count of 1. The environment pointer is argv + 4, the zero word that
// ends argv, so one word ends both arrays and the environment list is empty.
std::uint32_t crt_getmainargs(VexmCpu* cpu) {
  std::uint32_t argv = argument_block();
  guest_write32(arg(cpu, 0), 1);
  guest_write32(arg(cpu, 1), argv);
  guest_write32(arg(cpu, 2), argv + 4);
  return 0;
}

// The guest call frames of each call are popped by the call itself, so a
// longjmp out of one leaves nothing of this body behind.
std::uint32_t crt_initterm(VexmCpu* cpu) {
  for (std::uint32_t at = arg(cpu, 0), end = arg(cpu, 1); at < end; at += 4) {
    // Zero entries in the table are skipped. The end is excluded and was read before the first
    // call, so an empty range calls nothing.
    if (std::uint32_t fn = guest_read32(at)) x86_guest_call(cpu, fn);
  }
  return 0;
}

std::uint32_t crt_errno(VexmCpu*) { return cell(&g_errno, 4); }
std::uint32_t crt_p_commode(VexmCpu*) { return cell(&g_commode, 4); }
std::uint32_t crt_p_fmode(VexmCpu*) { return cell(&g_fmode, 4); }

// Ignores its arguments: whatever locale is asked for, the answer is the address of one shared "C"
// string.
std::uint32_t crt_setlocale(VexmCpu*) {
  if (g_locale == 0 && (g_locale = guest_malloc(2)) != 0) guest_write_bytes(g_locale, "C", 2);
  return g_locale;
}

std::uint32_t crt_getenv(VexmCpu* cpu) {
  const char* value = tarn::config::guest_environment_get(win32::text(arg(cpu, 0)));
  if (!value) return 0;
  auto n = static_cast<std::uint32_t>(std::strlen(value) + 1);
  // The value is a host string that the guest has no address for, so each call copies it to the
  // guest heap, terminator included. 0 means either that the variable is not set or that the heap
  // could not hold the copy.
  std::uint32_t copy = guest_malloc(n);
  if (copy) guest_write_bytes(copy, value, n);
  return copy;
}

// Cuts the host's number to 0 through 32767, the range of the Microsoft runtime, on which guest
// code may rely when it scales the result. The sequence is the host's, seeded through crt_srand.
std::uint32_t crt_rand(VexmCpu*) { return static_cast<std::uint32_t>(std::rand()) & 0x7fff; }

std::uint32_t crt_srand(VexmCpu* cpu) {
  std::srand(arg(cpu, 0));
  return 0;
}

// POSIX clock ticks are microseconds and the Microsoft runtime's are milliseconds: 2500000 becomes
// 2500.
std::uint32_t crt_clock(VexmCpu*) { return static_cast<std::uint32_t>(std::clock() / 1000); }

std::uint32_t crt_time(VexmCpu* cpu) {
  auto now = static_cast<std::uint32_t>(std::time(nullptr));
  // The pointer is optional; the guest gets the time as the return value either way.
  if (std::uint32_t t = arg(cpu, 0)) guest_write32(t, now);
  return now;
}

std::uint32_t crt_amsg_exit(VexmCpu* cpu) {
  tarn_log_error("crt: the guest CRT called _amsg_exit(%u) -- a fatal runtime error inside the guest program\n",
                 arg(cpu, 0));
  process_exit(3);
}

std::uint32_t crt_purecall(VexmCpu*) {
  tarn_log_error("crt: pure virtual function called -- an object was used before its constructor ran, or after its "
                 "destructor\n");
  std::abort();
}

std::uint32_t crt_abort(VexmCpu*) {
  tarn_log_error("crt: the guest program called abort()\n");
  std::abort();
}

std::uint32_t crt_security_error(VexmCpu*) {
  // Names the body dispatched last, which is a hint to the place and not necessarily the function
  // whose stack was overrun.
  const char* name = x86_native_name_at(g_sample_ep);
  tarn_log_error("crt: the guest's stack-check handler fired -- a buffer overrun was detected inside guest code\n  "
                 "last dispatched body: 0x%08x %s%s\n",
                 g_sample_ep, name ? "" : "(unresolved)", name ? name : "");
  x86_diag_dump();
  std::abort();
}

// Shares exit_from with _exit and differs only in the name logged; neither calls the functions
// listed by _onexit.
std::uint32_t crt_exit(VexmCpu* cpu) { exit_from(cpu->gpr[VEXM_ESP], arg(cpu, 0), "exit"); }
std::uint32_t crt__exit(VexmCpu* cpu) { exit_from(cpu->gpr[VEXM_ESP], arg(cpu, 0), "_exit"); }

std::uint32_t crt_onexit(VexmCpu* cpu) {
  // Listed only: the host's exit runs no guest code.
  g_onexit.push_back(arg(cpu, 0));
  return arg(cpu, 0);
}

std::uint32_t crt_dllonexit(VexmCpu* cpu) {
  std::uint32_t fn = arg(cpu, 0), pbegin = arg(cpu, 1), pend = arg(cpu, 2);
  if (fn == 0) return 0;
  std::uint32_t begin = guest_read32(pbegin), end = guest_read32(pend);
  // Bytes in use, rounded down to whole 4-byte entries; a null begin counts as an empty table.
  std::uint32_t used = begin ? (end - begin) & ~3u : 0;
  // Grows the table by one entry. With begin 0x1000 and end 0x1008, 8 bytes are in use, 12 are
  // asked for, and fn goes at offset 8.
  std::uint32_t table = guest_realloc(begin, used + 4);
  if (table == 0) return 0;
  guest_write32(table + used, fn);
  // Both pointers are written back because the table may have moved. They change only after the
  // allocation succeeded, so a failure leaves the caller's table as it was.
  guest_write32(pbegin, table);
  guest_write32(pend, table + used + 4);
  return fn;
}

// A stable insertion sort: the comparator sees the earlier element first.
// The element being placed is held on the guest stack below the caller's
// frame, where the comparator can read it and where a longjmp out of the
// comparator leaves nothing behind.
std::uint32_t crt_qsort(VexmCpu* cpu) {
  std::uint32_t base = arg(cpu, 0), count = arg(cpu, 1), width = arg(cpu, 2), comparator = arg(cpu, 3);
  if (count < 2) return 0;
  // With ESP at 0x10000 and a width of 24 this gives 0xFFA8, aligned down to 0xFFA0. The element
  // ends at 0xFFB8, below the caller's frame, and the comparator's arguments start at 0xFF98,
  // below the element.
  std::uint32_t held = (cpu->gpr[VEXM_ESP] - width - kQsortGap) & ~15u;
  // A width too large for the subtraction wraps held round to an address at or above ESP, which
  // the first test catches. The second covers the element and the gap under it, where compare
  // writes its arguments.
  if (held >= cpu->gpr[VEXM_ESP] || !guest_memory_is_writable(held - kQsortGap, width + kQsortGap)) {
    tarn_log_error("crt: qsort could not get %u bytes of GUEST memory for the element it holds out; the comparator "
                   "has to be able to dereference it, so there is nothing to fall back to.\n",
                   width);
    return 0;
  }
  // Elements before h are already in order. For 3, 1, 2: 1 is held, 3 moves up and 1 goes first;
  // then 2 is held, 3 moves up again, 1 stays, and 2 lands between them.
  for (std::uint32_t h = 1; h < count; ++h) {
    move_bytes(held, base + h * width, width);
    std::uint32_t j = h;
    // Only a result above 0 moves an element, so equal ones keep their order; with >= they would
    // change places.
    while (j > 0 && compare(cpu, held, comparator, base + (j - 1) * width, held) > 0) {
      move_bytes(base + j * width, base + (j - 1) * width, width);
      --j;
    }
    move_bytes(base + j * width, held, width);
  }
  return 0;
}

std::uint32_t crt_rtdynamiccast(VexmCpu* cpu) {
  std::uint32_t object = arg(cpu, 0), vfptr = arg(cpu, 1), target = arg(cpu, 3), by_reference = arg(cpu, 4);
  if (object == 0) {
    ++g_casts_null;
    return 0;
  }
  std::uint32_t vftable = guest_read32(object + vfptr);
  // MSVC keeps the address of the locator in the word just before the vftable.
  std::uint32_t locator = guest_read32(vftable - 4);
  if (locator == 0) {
    tarn_log_error("crt: __RTDynamicCast on an object at 0x%08x whose vftable 0x%08x has no complete-object locator. "
                   "That is not an RTTI-bearing object, and there is no answer to give.\n",
                   object, vftable);
    std::abort();
  }
  std::uint32_t complete = object - guest_read32(locator + 4) - guest_read32(locator + 8);
  std::uint32_t hierarchy = guest_read32(locator + 16);
  // The hierarchy record holds the number of base entries and the address of an array of pointers
  // to them. The class itself is among the entries, so a cast to the object's own type matches as
  // well.
  std::uint32_t bases = guest_read32(hierarchy + 8), array = guest_read32(hierarchy + 12);
  for (std::uint32_t i = 0; i < bases; ++i) {
    std::uint32_t base = guest_read32(array + 4 * i);
    if (base == 0) continue;
    std::uint32_t type = guest_read32(base);
    // Equal addresses settle most cases cheaply; the names are compared because two modules can
    // each carry a record of the same type.
    bool match = type == target || (type && target && std::strcmp(type_name(type), type_name(target)) == 0);
    if (!match) continue;
    std::uint32_t answer = complete + guest_read32(base + 8);
    auto vbase = static_cast<std::int32_t>(guest_read32(base + 12));
    // A negative value marks a base at a fixed offset. Otherwise it locates the vbtable pointer in
    // the complete object, and the table supplies the rest: with offsets 0, 4 and 4 and a table
    // entry of 16, the answer is complete + 20.
    if (vbase >= 0) {
      std::uint32_t vbtable = guest_read32(complete + static_cast<std::uint32_t>(vbase));
      answer += static_cast<std::uint32_t>(vbase) + guest_read32(vbtable + guest_read32(base + 16));
    }
    ++g_casts_matched;
    return answer;
  }
  if (by_reference) {
    tarn_log_error("crt: __RTDynamicCast failed on a REFERENCE cast to %s, which must throw std::bad_cast -- and the "
                   "host's C runtime has no unwinder to throw through. Returning NULL would be dereferenced by the caller.\n",
                   type_name(target));
    std::abort();
  }
  ++g_casts_null;
  return 0;
}

void crt_rtti_report() {
  // Logs nothing when the guest made no casts.
  if (g_casts_matched || g_casts_null) {
    tarn_log_info("  crt: %lu dynamic_cast(s) matched a base, %lu answered NULL\n", g_casts_matched, g_casts_null);
  }
}

namespace tarn::native {

void crt_guest_watch_from_config() {
  const char* text = pellum_cvar_text("guest_watch");
  // Base 0 lets the text choose its own notation: "0x1000" is 4096, "4096" is the same, and a
  // leading 0 means octal.
  crt_guest_watch_arm(text ? static_cast<std::uint32_t>(std::strtoul(text, nullptr, 0)) : 0);
}

}  // namespace tarn::native

// (security, stack size, start, argument, flags, thread id pointer)
std::uint32_t crt_beginthreadex(VexmCpu* cpu) {
  std::uint32_t tid = 0;
  // The argument order changes here: start, argument and stack size are the guest's third, fourth
  // and second. The security argument is not used.
  std::uint32_t handle = guest_thread_create_ex(arg(cpu, 2), arg(cpu, 3), arg(cpu, 1),
                                                (arg(cpu, 4) & kCreateSuspended) != 0, &tid);
  std::uint32_t tid_out = arg(cpu, 5);
  // The id is stored only for a thread that was created, and only when the guest passed a pointer
  // for it.
  if (handle && tid_out) guest_write32(tid_out, tid);
  return handle;
}

std::uint32_t crt_endthreadex(VexmCpu* cpu) {
  guest_thread_exit(arg(cpu, 0));
  return 0;
}
