/*
 * Turns fatal signals into a written report and ends the process with status 3; SIGTERM and SIGINT
 * lead to an interruption report and status 4. A fatal signal passes from on_fatal_signal, which
 * gathers the facts into a Fault, to fault_report, which prints them and consults the optional
 * hooks. install_handlers prepares the main thread and the process-wide handlers. Other threads
 * call thread_begin for themselves, because the alternate stack and the thread facts used in the
 * report are per thread.
 */
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

#include <cstdio>

#include "signal_text.hpp"
#include "tarn/diagnostics.h"
#include "tarn/fault.h"
#include "tarn/log.h"

namespace tarn::fault {

const char kInterruptedMessage[] =
    "\n*** tarnnative was INTERRUPTED -- it did not stop on its own.\n"
    "    Nothing below is a failure the run reported; this is where it\n"
    "    HAPPENED TO BE. A run that has to be killed is usually spinning:\n"
    "    read the ring below for a repeating pair of bodies.\n"
    "    (The ring is best-effort from a signal handler and may be cut\n"
    "    short; everything above this line is complete.)\n";
// Leaves out the terminating NUL, which write would otherwise send to the terminal.
const std::size_t kInterruptedMessageSize = sizeof kInterruptedMessage - 1;

namespace {

using diagnostics::fatal_log_line;
using diagnostics::detail::FixedText;
using Line = FixedText<1024>;

constexpr int kAnyCode = -1000;
constexpr int kFatalSignals[] = {SIGSEGV, SIGILL, SIGFPE, SIGBUS, SIGTRAP};
// Indexed by FaultKind in fault_name, so the order must follow the enumerators. kFatalSignals is
// merely iterated and may stand in any order.
constexpr const char* kNames[] = {"SIGSEGV", "SIGILL", "SIGFPE", "SIGBUS", "SIGTRAP"};

struct Meaning {
  int signo;
  int code;  // kAnyCode matches every code of the signal
  const char* text;
};

// First match wins; signal 0 matches every signal.
constexpr Meaning kMeanings[] = {
    {SIGILL, 1, "illegal OPCODE -- the instruction at this address is not an instruction"},
    {SIGILL, 2, "illegal operand"},
    {SIGILL, 3, "illegal addressing mode"},
    {SIGILL, 4, "illegal trap"},
    {SIGILL, 5, "privileged opcode"},
    {SIGILL, kAnyCode, "an illegal instruction"},
    {SIGTRAP, kAnyCode, "a trap instruction (INT3/INT1) executed with no debugger to take it"},
    {SIGBUS, 1, "misaligned address"},
    {SIGBUS, 2, "no such physical address"},
    {SIGBUS, 3, "object-specific hardware error"},
    {SIGBUS, kAnyCode, "a bus error"},
    {SIGFPE, 1, "integer divide by zero"},
    {SIGFPE, 2, "integer overflow"},
    {SIGFPE, 3, "floating-point divide by zero"},
    {SIGFPE, 7, "invalid floating-point operation"},
    {SIGFPE, kAnyCode, "an arithmetic fault"},
    {SIGSEGV, 1, "address not mapped"},
    {SIGSEGV, 2, "no permission for that access"},
    {SIGSEGV, kAnyCode, "a memory access fault"},
    {0, kAnyCode, "a fatal signal"},
};

constexpr const char kNotCode[] =
    "    For a guest body this usually means control reached something that is not code:\n"
    "    a jump through a stale or wrong function pointer, or a guest RET onto a corrupted stack.\n"
    "    The guest registers and the ring below say where the run was; the address is the host address it tried to "
    "execute.\n";

// Starts with every hook null, and each use tests its hook first, so reports work before set_hooks
// or with some hooks left out.
Hooks g_hooks{};
constexpr std::size_t kAltStackBytes = 65536;
// Alternate stack of the main thread. It is static and so needs no release, unlike those
// thread_begin maps.
alignas(16) char g_alt_stack[kAltStackBytes];
// A fault this far below a thread's host stack is taken as its overflow:
// one frame larger than the guard page still lands there.
constexpr std::uintptr_t kOverflowReach = 65536;

// What the report says of the thread it runs on. Plain data, so that the
// handler may read it at any moment.
struct ThreadFacts {
  char name[64];
  // Both stay zero when the bounds could not be found, which turns the overflow hint off.
  std::uintptr_t stack_low, stack_high;
};
thread_local ThreadFacts t_thread{};

// The alternate stack thread_begin mapped, given back when the thread ends
// however it ends (pthread_exit too).
struct OwnAltStack {
  void* base = nullptr;
  // The kernel must be told to drop the stack before the memory goes; in the other order a signal
  // could arrive on unmapped pages.
  ~OwnAltStack() {
    if (!base) return;
    stack_t off{};
    off.ss_flags = SS_DISABLE;
    sigaltstack(&off, nullptr);
    munmap(base, kAltStackBytes);
  }
};
thread_local OwnAltStack t_alt_stack;

// Collects name and stack bounds ahead of time, so that the signal handler has nothing to query. A
// name longer than 63 characters is cut.
void note_thread(const char* name) {
  std::snprintf(t_thread.name, sizeof t_thread.name, "%s", name);
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return;
  void* low = nullptr;
  std::size_t size = 0;
  if (pthread_attr_getstack(&attr, &low, &size) == 0) {
    t_thread.stack_low = reinterpret_cast<std::uintptr_t>(low);
    t_thread.stack_high = t_thread.stack_low + size;
  }
  pthread_attr_destroy(&attr);
}

bool use_alt_stack(void* base) {
  stack_t ss{};
  ss.ss_sp = base;
  ss.ss_size = kAltStackBytes;
  ss.ss_flags = 0;
  return sigaltstack(&ss, nullptr) == 0;
}

// With stack_low 0x7f0000100000 and a reach of 0x10000, addresses 0x7f00000f0000 up to
// 0x7f00000fffff count as overflow. The first test rejects unknown bounds and keeps the
// subtraction from wrapping.
bool below_own_stack(std::uint64_t address) {
  const ThreadFacts& t = t_thread;
  return t.stack_low > kOverflowReach && address < t.stack_low && address >= t.stack_low - kOverflowReach;
}

// printf's %p: "(nil)" for zero.
Line& pointer(Line& line, std::uint64_t p) { return p ? line.add("0x").hex(p) : line.add("(nil)"); }

void host_pc_report(std::uint64_t pc) {
  Line line;
  diagnostics::HostCodeLocation where{};
  if (pc == 0) {
    line.add("[HOST PC] unavailable for this CPU/context\n");
  } else if (diagnostics::host_code_location(pc, &where)) {
    // Prints the offset within the image, not the run-time address, so the line can be used as a
    // command even when the image was loaded at a random base.
    line.add("[HOST PC] addr2line -fCe ").add(where.image).add(" 0x").hex(where.offset).ch('\n');
  } else {
    line.add("[HOST PC] 0x").hex(pc).add(" (no loaded image holds it)\n");
  }
  fatal_log_line(line.c_str());
}

void reset_to_default(int signo) {
  struct sigaction sa{};
  sa.sa_handler = SIG_DFL;
  sigemptyset(&sa.sa_mask);
  sigaction(signo, &sa, nullptr);
}

void on_alarm(int) { _exit(4); }

void on_interrupt(int) {
  // A further SIGTERM or SIGINT then gets the default action and kills the process instead of
  // starting a second report.
  reset_to_default(SIGTERM);
  reset_to_default(SIGINT);
  ssize_t ignored = write(STDERR_FILENO, kInterruptedMessage, kInterruptedMessageSize);
  (void)ignored;
  // A report that hangs still ends the run as interrupted.
  struct sigaction sa{};
  sa.sa_handler = on_alarm;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGALRM, &sa, nullptr);
  // With a heartbeat running, the handler just sets the flag and returns to the interrupted code,
  // leaving the report to be made outside signal context. The alarm ends the process with status 4
  // if it is still alive ten seconds later.
  if (g_hooks.heartbeat_running && g_hooks.heartbeat_running() && g_hooks.report_now) {
    alarm(10);
    *g_hooks.report_now = 1;
    return;
  }
  // Without a heartbeat the dump runs right here in the handler, with five seconds to finish.
  alarm(5);
  if (g_hooks.diag_dump) g_hooks.diag_dump();
  _exit(4);
}

void on_fatal_signal(int signo, siginfo_t* info, void* context) {
  Fault f{};
  f.kind = fault_kind(signo);
  f.signo = signo;
  f.code = info ? info->si_code : 0;
  f.meaning = fault_meaning(signo, f.code);
  // A raised signal carries a sender, not a fault address.
  f.address = info && info->si_code > 0 ? reinterpret_cast<std::uintptr_t>(info->si_addr) : 0;
  // REG_RIP is the x86-64 instruction pointer. Zero stands for unknown, and host_pc_report prints
  // it as unavailable.
  f.pc = context ? static_cast<std::uint64_t>(static_cast<ucontext_t*>(context)->uc_mcontext.gregs[REG_RIP]) : 0;
  f.context = context;
  fault_report(&f);
}

}  // namespace

void set_hooks(const Hooks& hooks) { g_hooks = hooks; }

const char* fault_name(FaultKind kind) {
  return kind >= 0 && kind < static_cast<int>(sizeof kNames / sizeof kNames[0]) ? kNames[kind] : "signal";
}

// A signal without its own case is reported as SIGSEGV_FAULT.
FaultKind fault_kind(int signo) {
  switch (signo) {
    case SIGILL: return SIGILL_FAULT;
    case SIGTRAP: return SIGTRAP_FAULT;
    case SIGBUS: return SIGBUS_FAULT;
    case SIGFPE: return SIGFPE_FAULT;
    default: return SIGSEGV_FAULT;
  }
}

// Specific rows must precede their signal's wildcard row. SIGFPE with code 1 gives "integer divide
// by zero", while a raised SIGFPE has a negative code and falls to "an arithmetic fault". The last
// row matches everything, so the loop always returns.
const char* fault_meaning(int signo, int code) {
  for (const Meaning& m : kMeanings) {
    if ((m.signo == signo || m.signo == 0) && (m.code == code || m.code == kAnyCode)) return m.text;
  }
  return "a fatal signal";
}

// Does not return: each path ends in _exit(3), which skips atexit handlers and stdio flushing that
// could hang or fault again in a broken process.
void fault_report(const Fault* fault) {
  const char* name = fault_name(fault->kind);
  // Written before any hook is called, so the signal facts and host stack are already out if a
  // hook itself faults.
  diagnostics::CrashReport::begin(name, fault->signo, fault->code, fault->address, fault->pc);
  // The low 32 bits serve as the guest address unless the hook supplies another.
  std::uint32_t guest = static_cast<std::uint32_t>(fault->address);
  if (g_hooks.guest_address) g_hooks.guest_address(fault->address, &guest);

  Line line;
  if (fault->kind == SIGSEGV_FAULT) {
    const char* module = nullptr;
    const char* symbol = nullptr;
    // Import lookups apply to access faults alone. The thunk range is asked first, then the
    // unbound slots, and an address known to neither gets the plain SIGSEGV line.
    if (g_hooks.thunk_name && g_hooks.thunk_name(guest, &module, &symbol)) {
      line.add("\n*** the synthetic address 0x").hex8(guest).add(" was ACCESSED, not called: ");
      line.add(module).ch('!').add(symbol).ch('\n');
      line.add("    That range is deliberately unmapped, so any read, write or jump into it faults here.\n");
      line.add("    Either the guest wants this symbol's VALUE (an import that is data, not a function -- see\n");
      line.add("    x86_native_data_export), or a call reached it by a path that bypasses the dispatcher.\n");
    } else if (g_hooks.poison_name && g_hooks.poison_name(guest, &module, &symbol)) {
      line.add("\n*** unbound import used: ").add(module).ch('!').add(symbol).ch('\n');
      line.add("    The guest read or called import slot 0x").hex8(guest).add(", which nothing could resolve.\n");
      line.add("    That module is either not linked into this binary or does not export that symbol.\n");
      fatal_log_line(line.c_str());
      // An unbound import is explained by its name, so this path ends without the host PC line,
      // registers or dumps.
      _exit(3);
    } else {
      line.add("\n*** SIGSEGV at ");
      pointer(line, fault->address).add(" (not an import slot) -- ").add(fault->meaning).ch('\n');
    }
  } else {
    line.add("\n*** ").add(name).add(" at ");
    pointer(line, fault->address).add(" -- ").add(fault->meaning).ch('\n');
    if (fault->kind == SIGTRAP_FAULT || fault->kind == SIGILL_FAULT) line.add(kNotCode);
  }
  if (t_thread.name[0]) line.add("    on ").add(t_thread.name).ch('\n');
  if (below_own_stack(fault->address)) {
    line.add("    That address lies just below this thread's host stack (0x").hex(t_thread.stack_low).add("-0x");
    line.hex(t_thread.stack_high).add("): a host STACK OVERFLOW, most likely endless recursion through guest code ");
    line.add("that calls back into the host.\n");
  }
  // The explanation goes out before the remaining hooks, which read more state and may fault.
  fatal_log_line(line.c_str());
  host_pc_report(fault->pc);
  if (g_hooks.fault_state) g_hooks.fault_state(fault->pc, fault->context);
  if (g_hooks.regs_dump) g_hooks.regs_dump();
  if (g_hooks.diag_dump) g_hooks.diag_dump();
  _exit(3);
}

// A failed signal is logged and the loop goes on, so the others still get their handler; false
// means at least one is missing.
bool install_fatal_handlers() {
  bool all = true;
  for (int signo : kFatalSignals) {
    struct sigaction sa{};
    sa.sa_sigaction = on_fatal_signal;
    // SA_ONSTACK lets the handler run after a stack overflow, when the thread's own stack has no
    // room for its frame.
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&sa.sa_mask);
    if (sigaction(signo, &sa, nullptr) != 0) {
      tarn_log_error("zizivorazu: could not install the fault reporter for %s; a fault of that kind will die "
                     "silently\n",
                     fault_name(fault_kind(signo)));
      all = false;
    }
  }
  return all;
}

// Must run on the thread it describes. A repeated call refreshes the name and bounds but keeps the
// alternate stack already mapped. On false the thread can go on, though a stack overflow there
// goes unreported.
bool thread_begin(const char* name) {
  note_thread(name);
  if (t_alt_stack.base) return true;
  void* base = mmap(nullptr, kAltStackBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (base == MAP_FAILED || !use_alt_stack(base)) {
    if (base != MAP_FAILED) munmap(base, kAltStackBytes);
    tarn_log_error("zizivorazu: no alternate signal stack for %s; a stack overflow on it will die silently\n", name);
    return false;
  }
  // Recorded last, so the destructor releases only a stack that was really put in use.
  t_alt_stack.base = base;
  return true;
}

// The result speaks for the fatal handlers alone; a missing alternate stack is logged but does not
// make it false.
bool install_handlers() {
  note_thread("the main thread");
  if (!use_alt_stack(g_alt_stack)) {
    tarn_log_error("zizivorazu: no alternate signal stack; a stack overflow will die silently\n");
  }
  bool all = install_fatal_handlers();
  for (int signo : {SIGTERM, SIGINT}) {
    struct sigaction sa{};
    sa.sa_handler = on_interrupt;
    sa.sa_flags = 0;
    sigemptyset(&sa.sa_mask);
    sigaction(signo, &sa, nullptr);
  }
  return all;
}

}  // namespace tarn::fault
