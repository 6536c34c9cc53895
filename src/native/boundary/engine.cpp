// The process's one x86 engine and the guest calls host code makes through
// it, in bounded run slices with a preemption point after each.
#include "tarn/native/engine.h"

#include <sys/mman.h>
#include <ucontext.h>

#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "native_internal.hpp"
#include "pellum/cvar.h"
#include "tarn/log.h"
#include "tarn/native/boundary_diag.h"
#include "tarn/native/dispatch.h"
#include "tarn/native/engine_reports.h"
#include "tarn/native/guest_memory.h"
#include "tarn/native/guest_teb.h"
#include "tarn/native/leaves.h"
#include "tarn/native/probes.h"
#include "tarn/native/setjmp.h"
#include "tarn/native/threads.h"
#include "vexmill/x87_ops.h"

namespace {

using namespace tarn::native;

// Used when jit.code_mb or jit.blocks is unset, zero or negative: 0x20000000 is 512 MB of code
// space and 0x200000 is 2,097,152 blocks.
constexpr std::size_t kDefaultCodeBytes = 0x20000000;
constexpr std::size_t kDefaultBlocks = 0x200000;

// State of the whole process. The pool is given the address of mem and keeps that pointer, so mem
// has to stay in place as long as the pool does. The call, callout, setjmp and longjmp counters
// start again in engine_enter_service.
struct EngineState {
  VexmMem mem;
  X86EngineJitPool* pool;
  int active;
  int in_service;
  std::uint64_t calls;
  std::uint64_t callouts;
  // The one entry address that the slice cap in run_guest does not apply to.
  std::uint32_t program_entry;
  std::uint64_t setjmps;
  std::uint64_t longjmps;
};
EngineState g_engine{};
std::uint64_t g_slice_cap = kEngineSliceCap;

// One engine_resume call as run_guest sees it. It lives outside run_guest, so the slice count
// carries on when a setjmp stop makes run_guest return and be called again. entry_esp is the
// address of the slot holding the return address, not the stack after it.
struct EngineRun {
  VexmCpu* cpu;
  std::uint32_t entry;
  std::uint32_t entry_esp;
  std::uint32_t return_address;
  std::uint64_t slices;
  X86GuestCallFrame* frame;
};

// Converts a buffer length for engine functions that take an int: 0xFFFFFFFF would turn into -1,
// so it is held at 0x7FFFFFFF.
int bounded(unsigned errlen) { return static_cast<int>(std::min(errlen, 0x7FFFFFFFu)); }

// A loop inside one translated block counts no steps of a slice, so a slice
// spent in one would not reach its preemption point. This timer asks the
// engine to end a slice whose run loop has taken no step for a whole period.
constexpr long kSliceTimerNs = 1000000;
std::atomic<int> g_slices_running{0};
std::atomic<VexmJitEngine*> g_slice_engine{nullptr};  // the engine the slices run on
std::atomic<bool> g_slice_timer{false};  // running in this process (a forked child has none)
std::mutex g_slice_timer_start;

// Compares the step count at two wakes 1 ms apart. 500 steps and then 500 again with a slice
// running means the run loop is stuck inside a block, so the slice is asked to leave; 500 and then
// 501 is progress. A change of engine between wakes starts the comparison afresh, because counts
// of different engines say nothing about each other.
void* slice_timer(void*) {
  VexmJitEngine* watched = nullptr;
  std::uint64_t seen = 0;
  for (;;) {
    timespec period{0, kSliceTimerNs};
    nanosleep(&period, nullptr);
    VexmJitEngine* engine = g_slice_engine.load();
    const std::uint64_t steps = vexm_jit_engine_run_loop_steps(engine);
    if (engine == watched && steps == seen && g_slices_running.load() > 0) vexm_jit_engine_request_leave(engine);
    watched = engine;
    seen = steps;
  }
  return nullptr;
}

// Callers test the flag without the lock, so two threads can both arrive here; the second look
// under the lock keeps them from starting two timers.
void start_slice_timer() {
  std::lock_guard<std::mutex> hold(g_slice_timer_start);
  if (g_slice_timer.load()) return;
  static bool forks_watched = false;
  // A fork handler cannot be taken back and a child inherits it, as it does this static, so it is
  // registered once. In the child the handler clears the flag, and the next slice run there starts
  // a timer of its own.
  if (!forks_watched) {
    pthread_atfork(nullptr, nullptr, [] { g_slice_timer.store(false); });
    forks_watched = true;
  }
  pthread_t timer;
  if (pthread_create(&timer, nullptr, slice_timer, nullptr) != 0) {
    pellum_log_error("engine", "the slice timer could not be started; a loop inside one block would run unpreempted");
    std::abort();
  }
  pthread_detach(timer);
  g_slice_timer.store(true);
}

// Gives a printable string even for an address without a name, so the result can go straight to
// %s.
const char* named(std::uint32_t addr) {
  const char* name = x86_native_name_at(addr);
  return name ? name : "unnamed";
}

std::uint32_t& esp_of(VexmCpu* cpu) { return cpu->gpr[VEXM_ESP]; }

// Reports a call that cannot go on, then aborts. The guest stack is probed and copied through
// guest_memory_try_read because ESP itself may be the broken part; if it is unreadable the sixteen
// words print as zero with readable=0.
[[noreturn]] void refuse(std::uint32_t entry, VexmCpu* cpu, const char* reason) {
  std::uint32_t esp = esp_of(cpu);
  std::uint32_t w[16] = {};
  int readable = guest_memory_is_readable(esp, sizeof w);
  if (readable) guest_memory_try_read(esp, w, sizeof w);
  pellum_log_error("engine", "%s; entry point 0x%08x (%s), at 0x%08x (%s)", reason, entry, named(entry), cpu->eip,
                   named(cpu->eip));
  const std::uint32_t* r = cpu->gpr;
  pellum_log_error("engine", "guest registers: eax=%08x ecx=%08x edx=%08x ebx=%08x esp=%08x ebp=%08x esi=%08x edi=%08x",
                   r[VEXM_EAX], r[VEXM_ECX], r[VEXM_EDX], r[VEXM_EBX], r[VEXM_ESP], r[VEXM_EBP], r[VEXM_ESI],
                   r[VEXM_EDI]);
  pellum_log_error("engine",
                   "guest stack at %08x (readable=%d), 16 words: %08x %08x %08x %08x %08x %08x %08x %08x %08x %08x "
                   "%08x %08x %08x %08x %08x %08x",
                   esp, readable, w[0], w[1], w[2], w[3], w[4], w[5], w[6], w[7], w[8], w[9], w[10], w[11], w[12],
                   w[13], w[14], w[15]);
  x86_diag_dump();
  std::abort();
}

// 1 when a setjmp was reached, 0 when the call finished.
int run_guest(EngineRun* run) {
  VexmCpu* cpu = run->cpu;
  for (;;) {
    std::uint32_t eip = cpu->eip;
    // A setjmp has to be handed up to engine_resume before the host body check below, which would
    // otherwise run it as an ordinary thunk. A call whose own entry is that thunk is left to the
    // checks below.
    if (eip != run->entry && x86_setjmp3_thunk(eip)) return 1;
    // The address alone does not prove the call is over, since a recursive call can return to the
    // same place deeper in the stack. With entry_esp 0x1000, a plain return leaves ESP at 0x1004
    // and one that pops 8 argument bytes leaves 0x100C; both finish, while ESP 0x0FF0 runs on.
    if (eip == kEngineReturnAddress || (eip == run->return_address && esp_of(cpu) >= run->entry_esp + 4)) return 0;
    // Host bodies the engine did not dispatch itself run here, and the loop then looks at the new
    // EIP from the top. No slice is counted for them.
    if (x86_engine_host_body_at(eip, run->entry)) {
      x86_engine_run_host_at(cpu, run->frame);
      continue;
    }
    char msg[512] = "";
    VexmJitEngine* engine = x86_engine_jit_pool_current(g_engine.pool, msg, sizeof msg);
    if (!engine) refuse(run->entry, cpu, msg);
    // The thread's quantum can shorten a slice but not stretch it past kEngineSliceSteps.
    std::uint64_t budget = std::min(guest_quantum_size(), kEngineSliceSteps);
    // Stored before the timer is started, because the timer thread reads this pointer and asks
    // that engine for its step count.
    g_slice_engine.store(engine, std::memory_order_relaxed);
    if (!g_slice_timer.load(std::memory_order_relaxed)) start_slice_timer();
    g_slices_running.fetch_add(1, std::memory_order_relaxed);
    VexmRunStatus status = vexm_jit_engine_run(engine, cpu, run->frame, budget, msg, sizeof msg);
    g_slices_running.fetch_sub(1, std::memory_order_relaxed);
    x86_engine_jit_pool_publish_stats(g_engine.pool, engine);
    x86_engine_report_live_if_requested(g_engine.pool, g_engine.callouts);
    // A spent budget and an interception are the two normal ends of a slice; the loop decides from
    // EIP what comes next. Any other status ends the process, with the engine's message if it
    // wrote one and the status name if not.
    if (status != VEXM_RUN_BUDGET && status != VEXM_RUN_INTERCEPTED) {
      refuse(run->entry, cpu, msg[0] ? msg : vexm_jit_run_status_name(status));
    }
    // The preemption point: the engine has returned and no slice of this loop is in progress.
    guest_quantum();
    // The count is raised before the test, so a cap of 3 lets three slices pass and refuses after
    // the fourth. Time spent in host bodies run by this loop does not count.
    if (++run->slices > g_slice_cap && run->entry != g_engine.program_entry) {
      refuse(run->entry, cpu, "the call has not returned within the step cap -- it is not finishing");
    }
  }
}

// Outermost first, without allocating and without recursing: the crash
// report calls this from a signal handler on a small alternate stack, and a
// stack overflow leaves thousands of frames.
void log_frames_outermost_first(const X86GuestCallFrame* top) {
  // Links run only from inner to outer, so each depth is found by a new walk from the top: with
  // three frames the walks end at depth 1, then 2, then 3. That costs quadratic time but constant
  // memory.
  for (std::uint64_t depth = 1; top && depth <= top->depth; ++depth) {
    const X86GuestCallFrame* f = top;
    while (f && f->depth > depth) f = f->prev;
    // A depth with no frame in the chain is passed over, so a damaged chain still yields the
    // frames that can be found.
    if (!f || f->depth != depth) continue;
    if (f->cpu) {
      pellum_log_info("engine", "frame 0x%08x (%s), at 0x%08x (%s), esp 0x%08x", f->entry, named(f->entry),
                      f->cpu->eip, named(f->cpu->eip), f->cpu->gpr[VEXM_ESP]);
    } else {
      pellum_log_info("engine", "frame 0x%08x (%s), CPU state unavailable", f->entry, named(f->entry));
    }
  }
}

// Accepts a missing record, subsystem or text. A fatal diagnostic adds the full dump, but the sink
// itself returns to the engine in both cases.
void engine_diagnostic_sink(const VexmDiagnostic* d, void*) {
  const char* subsystem = d && d->subsystem ? d->subsystem : "library";
  const char* text = d && d->text ? d->text : "unspecified diagnostic";
  if (d && d->severity == VEXM_SEVERITY_FATAL) {
    tarn_log_error("vexmill[%s]: fatal: %s\n", subsystem, text);
    x86_diag_dump();
  } else {
    tarn_log_error("vexmill[%s]: %s\n", subsystem, text);
  }
}

}  // namespace

namespace tarn::native {

namespace detail {

// Calls already running are affected too, as run_guest compares against the current cap after each
// slice.
void engine_set_slice_cap(std::uint64_t slices) { g_slice_cap = slices; }

X86EngineJitPool* engine_pool() { return g_engine.pool; }

}  // namespace detail

int engine_init(char* err, unsigned errlen) {
  // Installed first so that diagnostics raised by the setup steps below already reach the log.
  x86_engine_diagnostic_install();
  if (!vexm_jit_available()) {
    std::snprintf(err, errlen,
                  "the product requires vexmill guest execution on this host; no supported JIT backend is available");
    return 0;
  }
  if (guest_memory_map_fixed(kEngineReturnAddress, kGuestPageSize, PROT_READ | PROT_WRITE) != 0) {
    std::snprintf(err, errlen,
                  "the engine's return page at 0x%08x is already mapped -- something else claimed a range this "
                  "dispatcher owns",
                  kEngineReturnAddress);
    return 0;
  }
  // 0xCC is the one-byte INT3 instruction, so running into this page would trap at once. Normally
  // a return here is recognised by its address before any byte of the page is executed.
  std::memset(guest_host_ptr(kEngineReturnAddress), 0xCC, kGuestPageSize);
  // Remaps reported before the pool exists are harmless: engine_invalidate_memory returns early,
  // as nothing has been translated yet.
  guest_memory_set_remap_observer(engine_invalidate_memory);
  GuestMemoryWindow w = guest_memory_window();
  // Filled in before the pool is created, because the engine is built from this description of
  // guest memory.
  g_engine.mem = {w.host_base, 0, w.size, nullptr, w.page_perms, static_cast<std::uint8_t>(w.page_shift),
                  w.guard_bytes};
  g_engine.pool = x86_engine_jit_pool_create(&g_engine.mem, err, errlen);
  if (!g_engine.pool) return 0;
  // Set only after every step that can fail; until then engine_resume answers 0 and runs nothing.
  g_engine.active = 1;
  const char* arena = w.page_perms ? "a window with its own page permissions"
                      : w.host_base == nullptr ? "at the host's own addresses"
                                               : "relocated";
  const char* checks = w.guard_bytes ? "accesses unchecked under a guard page at 4 GB" : "every access bounds-checked";
  pellum_log_info("engine", "runtime JIT ready; guest arena %s, %s, return trampoline at 0x%08x", arena, checks,
                  kEngineReturnAddress);
  return 1;
}

// Drops translations of a guest range whose mapping changed. Failure aborts, since code translated
// from the old bytes could otherwise still run.
void engine_invalidate_memory(std::uint32_t addr, std::uint32_t size) {
  if (!g_engine.pool || size == 0) return;
  char err[160] = "";
  if (!x86_engine_jit_pool_invalidate(g_engine.pool, addr, size, err, sizeof err)) {
    tarn_log_error("engine: failed to invalidate guest mapping: %s\n", err);
    std::abort();
  }
}

void engine_detach_thread() {
  if (g_engine.pool) x86_engine_jit_pool_detach_current(g_engine.pool);
}

int engine_active() { return g_engine.active; }

const char* engine_name() { return "jit"; }

void engine_program_entry(std::uint32_t addr) { g_engine.program_entry = addr; }

// Counted by run_body_at_eip just before it dispatches; an import answered by the fast path
// returns earlier and is not included.
void engine_note_callout() { ++g_engine.callouts; }

// ESP must already point at the return address, as it does right after a guest CALL or the push in
// guest_call_checked.
int engine_call(std::uint32_t addr, VexmCpu* cpu) { return engine_resume(addr, cpu, esp_of(cpu)); }

// Runs guest code at addr until it returns through the address stored at esp. That slot is passed
// separately because ESP in cpu may already be elsewhere when a body is resumed; cpu's own ESP is
// not changed here. Returns 0 without touching guest state if the engine is not active, and 1 once
// the call has finished.
int engine_resume(std::uint32_t addr, VexmCpu* cpu, std::uint32_t esp) {
  x86_override_leaf_forbid("called guest code");
  if (!g_engine.active) return 0;
  x86_engine_x87_census_attach(cpu);
  x86_engine_x87_precision_attach(cpu);
  if (g_engine.in_service && g_fsbase == 0) {
    pellum_log_error("engine",
                     "call at 0x%08x (%s) is on a thread with no TEB (g_fsbase is 0), so every FS-relative access "
                     "would read low memory instead",
                     addr, named(addr));
    x86_diag_dump();
    std::abort();
  }
  ++g_engine.calls;
  cpu->fs_base = g_fsbase;
  cpu->gs_base = g_gsbase;
  // Read before any guest code runs, while the slot still holds the address; the callee is free to
  // overwrite it later.
  std::uint32_t r = guest_read32(esp);
  cpu->eip = addr;
  X86GuestCallFrame frame{};
  x86_guest_call_push(&frame, cpu, addr, r, esp);
  EngineRun run{cpu, addr, esp, r, 0, &frame};
  if (g_hotep_cap) x86_probe_span_push();
  // Each stop at _setjmp3 is recorded with this frame's host jump buffer;
  // a guest longjmp through it lands back here, above every host frame it
  // abandoned.
  while (run_guest(&run)) {
    // setjmp has to be called in this function and not in run_guest: a jump buffer is valid only
    // while the function that filled it has not returned, and run_guest returns at each stop.
    int rc = setjmp(*x86_setjmp_buf(cpu));
    x86_setjmp_done(cpu, rc);
    if (rc == 0) {
      ++g_engine.setjmps;
    } else {
      ++g_engine.longjmps;
      // The longjmp skipped the pops of the calls it abandoned, so the thread's top may still be
      // one of their frames. Without this reset the pop below would find the wrong innermost frame
      // and abort.
      x86_guest_call_restore(&frame);
    }
  }
  // run_guest accepts kEngineReturnAddress without looking at ESP, so the lower bound is checked
  // here for both ways out. A return must pop at least its own address: entry at 0x1000 needs
  // 0x1004 or more.
  if (esp_of(cpu) < esp + 4) {
    pellum_log_error("engine",
                     "call at 0x%08x (%s) returned with the guest stack below its own return address: entry esp "
                     "0x%08x, return esp 0x%08x",
                     addr, named(addr), esp, esp_of(cpu));
    std::abort();
  }
  x86_guest_call_pop(&frame);
  if (g_hotep_cap) x86_probe_guest_body_end(addr);
  return 1;
}

void engine_where() {
  if (!g_engine.active) return;
  const X86GuestCallFrame* top = x86_guest_call_top();
  if (!top) {
    pellum_log_info("engine", "no translated guest call is on the stack; the runtime was not executing");
  } else {
    pellum_log_info("engine", "%lu translated guest call(s) on the stack, innermost last",
                    static_cast<unsigned long>(top->depth));
    log_frames_outermost_first(top);
  }
  std::uint32_t last = vexm_jit_engine_last_block_entry(x86_engine_jit_pool_primary(g_engine.pool));
  pellum_log_info("engine", "the main thread's engine last entered block 0x%08x (%s)", last, named(last));
}

// Rebuilds the guest registers at a fault from the host registers in the signal context and logs
// them. It gives up silently when there is no context, engine or guest frame, or when the engine
// cannot map pc to guest state.
void engine_fault_state_report(std::uint64_t pc, const void* context) {
  const X86GuestCallFrame* top = x86_guest_call_top();
  VexmJitEngine* engine = x86_engine_jit_pool_primary(g_engine.pool);
  if (!context || !engine || !top || !top->cpu) return;
  const auto* uc = static_cast<const ucontext_t*>(context);
  const greg_t* g = uc->uc_mcontext.gregs;
  // x86-64 register order, RAX first, from the signal context's own.
  const std::uint64_t host[16] = {
      static_cast<std::uint64_t>(g[REG_RAX]), static_cast<std::uint64_t>(g[REG_RCX]),
      static_cast<std::uint64_t>(g[REG_RDX]), static_cast<std::uint64_t>(g[REG_RBX]),
      static_cast<std::uint64_t>(g[REG_RSP]), static_cast<std::uint64_t>(g[REG_RBP]),
      static_cast<std::uint64_t>(g[REG_RSI]), static_cast<std::uint64_t>(g[REG_RDI]),
      static_cast<std::uint64_t>(g[REG_R8]),  static_cast<std::uint64_t>(g[REG_R9]),
      static_cast<std::uint64_t>(g[REG_R10]), static_cast<std::uint64_t>(g[REG_R11]),
      static_cast<std::uint64_t>(g[REG_R12]), static_cast<std::uint64_t>(g[REG_R13]),
      static_cast<std::uint64_t>(g[REG_R14]), static_cast<std::uint64_t>(g[REG_R15])};
  // Works on a copy, so the frame's own CPU record stays as the fault left it.
  VexmCpu cpu = *top->cpu;
  if (!vexm_jit_engine_fault_state(engine, pc, host, static_cast<std::uint64_t>(g[REG_EFL]), &cpu)) return;
  vexm_jit_engine_fault_fp_state(engine, pc, uc->uc_mcontext.fpregs, &cpu);
  const char* module = nullptr;
  // Stays the plain EIP if no module claims the address.
  std::uint32_t va = cpu.eip;
  x86_guest_addr_of(cpu.eip, &module, &va);
  const std::uint32_t* r = cpu.gpr;
  long double st0 = 0;
  bool have_st0 = vexm_x87_get(&cpu.x87, 0, &st0) != 0;
  char st0_text[48] = "empty";
  if (have_st0) std::snprintf(st0_text, sizeof st0_text, "%.17Lg", st0);
  std::uint32_t xmm0[4];
  // Printed from the highest word to the lowest, so a scalar 1.0f shows as 00000000 00000000
  // 00000000 3f800000.
  std::memcpy(xmm0, cpu.xmm[0], sizeof xmm0);
  tarn_log_error("[FAULT] in translated guest code at eip 0x%08x (%s 0x%08x), rebuilt from the signal context:\n"
                 "[FAULT] eax %08x  ecx %08x  edx %08x  ebx %08x  esp %08x  ebp %08x  esi %08x  edi %08x\n"
                 "[FAULT] x87 top %u, st0 %s; xmm0 %08x %08x %08x %08x\n",
                 cpu.eip, module ? module : "in no module", va, r[VEXM_EAX], r[VEXM_ECX], r[VEXM_EDX], r[VEXM_EBX],
                 r[VEXM_ESP], r[VEXM_EBP], r[VEXM_ESI], r[VEXM_EDI], static_cast<unsigned>(cpu.x87.top), st0_text,
                 xmm0[3], xmm0[2], xmm0[1], xmm0[0]);
}

void engine_report() {
  if (!g_engine.active) {
    pellum_log_warn("engine", "runtime JIT was not initialized");
    return;
  }
  pellum_log_info("engine",
                  "runtime JIT: %lu call(s) entered, %lu handed back to the dispatcher, deepest nesting %lu, %lu "
                  "setjmp(s), %lu longjmp(s); zero calls means the runtime boundary was not reached",
                  static_cast<unsigned long>(g_engine.calls), static_cast<unsigned long>(g_engine.callouts),
                  static_cast<unsigned long>(x86_guest_call_deepest()), static_cast<unsigned long>(g_engine.setjmps),
                  static_cast<unsigned long>(g_engine.longjmps));
  x86_engine_report_jit_totals(g_engine.pool);
}

// Marks the end of startup: the counters then describe service only, and from here a guest call on
// a thread with no FS base aborts in engine_resume.
void engine_enter_service() {
  g_engine.in_service = 1;
  g_engine.calls = 0;
  g_engine.callouts = 0;
  g_engine.setjmps = 0;
  g_engine.longjmps = 0;
  x86_guest_call_reset_deepest();
}

void x86_engine_diagnostic_install() { vexm_diagnostic_set_sink(engine_diagnostic_sink, nullptr); }

// Builds the pool with one thread record and one engine. On failure it releases whatever it had
// made, leaves the reason in err and returns null. The pool stores mem as a pointer, so the caller
// must keep it alive.
X86EngineJitPool* x86_engine_jit_pool_create(const VexmMem* mem, char* err, unsigned errlen) {
  auto* pool = static_cast<X86EngineJitPool*>(std::calloc(1, sizeof(X86EngineJitPool)));
  if (!pool) {
    std::snprintf(err, errlen, "out of memory creating the JIT pool");
    return nullptr;
  }
  auto* thread = static_cast<X86EngineJitThread*>(std::calloc(1, sizeof(X86EngineJitThread)));
  if (!thread) {
    std::free(pool);
    std::snprintf(err, errlen, "out of memory creating a JIT thread record");
    return nullptr;
  }
  long mb = pellum_cvar_number("jit.code_mb", 0);
  long blocks = pellum_cvar_number("jit.blocks", 0);
  // Megabytes become bytes by the shift: 64 gives 67,108,864.
  std::size_t code_bytes = mb > 0 ? static_cast<std::size_t>(mb) << 20 : kDefaultCodeBytes;
  std::size_t block_count = blocks > 0 ? static_cast<std::size_t>(blocks) : kDefaultBlocks;
  VexmJitEngine* engine = vexm_jit_engine_create(mem, code_bytes, block_count, err, errlen);
  if (engine) {
    vexm_jit_engine_set_intercept(engine, x86_engine_jit_intercept, nullptr);
    // Without a dispatch callback every interception ends the slice and
    // the slice loop runs the host body itself.
    if (pellum_cvar_flag("jit.inline_dispatch", 1)) {
      vexm_jit_engine_set_dispatch(engine, x86_engine_jit_dispatch, nullptr);
    }
    vexm_jit_engine_set_boundary(engine, x86_engine_jit_boundary, nullptr);
    // The steps run left to right and stop at the first failure. Clearing engine after destroying
    // it sends this case through the same cleanup as a failed creation.
    if (!vexm_jit_engine_set_run_stop(engine, x86_engine_jit_run_stop, err, bounded(errlen)) ||
        !x86_engine_jit_diag_configure(engine, err, errlen) || !x86_override_leaves_install(engine, err, errlen)) {
      vexm_jit_engine_destroy(engine);
      engine = nullptr;
    }
  }
  if (!engine) {
    std::free(thread);
    std::free(pool);
    return nullptr;
  }
  pool->mem = mem;
  thread->engine = engine;
  pool->primary = thread;
  pool->threads = thread;
  return pool;
}

VexmJitEngine* x86_engine_jit_pool_current(X86EngineJitPool* pool, char* err, unsigned errlen) {
  if (!pool || !pool->primary) {
    std::snprintf(err, errlen, "no JIT engine exists to run guest code on");
    return nullptr;
  }
  return pool->primary->engine;
}

// The quiet form for reports: a missing pool or engine gives null and no message.
VexmJitEngine* x86_engine_jit_pool_primary(const X86EngineJitPool* pool) {
  return pool && pool->primary ? pool->primary->engine : nullptr;
}

// Every thread shares the primary engine, so there is nothing to publish or
// detach.
void x86_engine_jit_pool_publish_stats(X86EngineJitPool*, VexmJitEngine*) {}

void x86_engine_jit_pool_detach_current(X86EngineJitPool*) {}

int x86_engine_jit_pool_invalidate(X86EngineJitPool* pool, std::uint32_t addr, std::uint32_t size, char* err,
                                   unsigned errlen) {
  if (!pool || size == 0) return 1;
  // Added in 64 bits because the exclusive end may not fit in 32: 0xFFFFF000 plus 0x1000 would
  // wrap to 0 and describe no valid range. A range reaching the top of the address space therefore
  // drops every translation.
  bool whole = static_cast<std::uint64_t>(addr) + size >= (1ull << 32);
  for (X86EngineJitThread* t = pool->threads; t; t = t->next) {
    if (whole) {
      if (!vexm_jit_engine_invalidate_all(t->engine, err, bounded(errlen))) return 0;
    } else {
      vexm_jit_engine_invalidate(t->engine, addr, addr + size);
    }
  }
  return 1;
}

// Starts from the pool's retired totals and adds each engine on the list; a null pool gives all
// zeros.
void x86_engine_jit_pool_stats(const X86EngineJitPool* pool, VexmJitEngineStats* out) {
  *out = {};
  if (!pool) return;
  *out = pool->retired;
  for (const X86EngineJitThread* t = pool->threads; t; t = t->next) {
    VexmJitEngineStats s{};
    vexm_jit_engine_stats(t->engine, &s);
    vexm_jit_engine_stats_add(out, &s);
  }
}

}  // namespace tarn::native

// Aborts instead of returning, so guest code cannot carry on with a value read from the wrong
// place.
void x86_seg_unset(const char* segment) {
  tarn_log_error("x86_seg_unset: guest code read %s-relative memory before the native host set a %s base. On Windows "
                 "this is the TIB; here it has to be modelled, and it has not been yet.\n",
                 segment, segment);
  std::abort();
}
