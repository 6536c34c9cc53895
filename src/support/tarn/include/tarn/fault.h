// Fatal-signal reporting, the interrupt handler and the fault self-test.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tarn::fault {

enum FaultKind : int { SIGSEGV_FAULT = 0, SIGILL_FAULT = 1, SIGFPE_FAULT = 2, SIGBUS_FAULT = 3, SIGTRAP_FAULT = 4 };

struct Fault {
  FaultKind kind;
  const char* meaning;
  int signo;
  int code;
  std::uint64_t address;  // 0 for a raised signal
  std::uint64_t pc;       // 0 without a signal context
  const void* context;    // the signal's ucontext_t, or null
};

struct ChildResult {
  std::uint64_t bytes;
  bool exited;
  int status;  // exit status, or the signal number when it did not exit
};

// What the report asks of the guest side. The guest address space, the
// import tables, the engine dumps and the heartbeat register themselves here
// when they come up; a null member means that part is absent. Every member
// is called from a signal handler.
struct Hooks {
  // Offset of a host address inside the guest window; false outside it.
  bool (*guest_address)(std::uint64_t host, std::uint32_t* guest);
  // Module and symbol of the native thunk at a guest address.
  bool (*thunk_name)(std::uint32_t guest, const char** module, const char** symbol);
  // Module and import of an unbound-import slot.
  bool (*poison_name)(std::uint32_t guest, const char** module, const char** import);
  // The guest's state at a fault in its translated code, from the context.
  void (*fault_state)(std::uint64_t pc, const void* context);
  void (*regs_dump)();
  void (*diag_dump)();
  // Nonzero while the heartbeat thread runs; it then performs the stop once
  // *report_now is 1.
  int (*heartbeat_running)();
  volatile int* report_now;
};

void set_hooks(const Hooks& hooks);

const char* fault_name(FaultKind kind);
FaultKind fault_kind(int signo);
const char* fault_meaning(int signo, int code);

// Alternate stack, the five fatal handlers and the interrupt handler; true
// when all five fatal handlers were installed.
bool install_handlers();
bool install_fatal_handlers();
// For a thread the program starts: an alternate signal stack of its own,
// given back when the thread ends, so that a fault on it (a stack overflow
// above all) is reported as on the main thread, and the name the report
// calls it by. False, with a line, when it gets no such stack.
bool thread_begin(const char* name);

[[noreturn]] void fault_report(const Fault* fault);

// The interrupt banner, written in one piece.
extern const char kInterruptedMessage[];
extern const std::size_t kInterruptedMessageSize;

// --fault-selftest: 0 passed, 1 failed.
int fault_selftest();
// One self-test child: 2 for an index outside 0 to 5; otherwise it ends the
// process itself.
int selftest_child(int index);
void trigger(FaultKind kind, bool real);
bool run_child(int index, char* buffer, std::size_t size, ChildResult* out);

}  // namespace tarn::fault
