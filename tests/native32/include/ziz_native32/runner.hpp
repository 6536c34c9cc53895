// Runs x86-32 machine code natively, for tests that check the engine against
// the real processor.
//
// The runner maps a small arena below 4 GiB (identity-addressed: the guest
// address of a byte is its host address), far-jumps into the 32-bit user code
// segment with the given registers and EFLAGS, and comes back when the code
// jumps to exit_address(), or when it faults: SIGSEGV, SIGBUS, SIGFPE, SIGILL
// and SIGTRAP raised by the code are caught and reported with the registers
// at the fault. open() puts the runner's handler in front of whatever is
// installed; every signal that is not the runner's is passed on.
//
// The host's x87/SSE state, DS, ES and flags are restored after every run;
// FS and GS are never touched. A runner belongs to the thread that runs it;
// several runners may exist side by side.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace ziz::native32 {

// Register numbers, the x86 encoding order (also the order of State::gpr).
enum Reg : int { EAX = 0, ECX, EDX, EBX, ESP, EBP, ESI, EDI };

// EFLAGS bits a run accepts as input: CF PF AF ZF SF DF OF. Others (TF, AC,
// ...) are dropped so that the code under test cannot trap on entry.
constexpr uint32_t kInputFlags = 0xCD5;
constexpr uint32_t kArithFlags = 0x8D5;
constexpr uint32_t kFlagDF = 0x400;

// Exit code a non-GoogleTest program uses to report a skip to CTest.
constexpr int kSkipExitCode = 77;

struct State {
  uint32_t gpr[8] = {};
  uint32_t eflags = 0x202;
};

// One FXSAVE image in its 32-bit layout.
struct alignas(16) FxImage {
  uint8_t bytes[512];
  uint16_t fcw() const;
  uint16_t fsw() const;
  uint32_t mxcsr() const;
  void set_fcw(uint16_t v);
  void set_mxcsr(uint32_t v);
  // FNINIT state: control word 0x037F, all registers empty, MXCSR 0x1F80.
  static FxImage initial();
};

enum class Outcome : uint8_t {
  exited,   // the code reached exit_address()
  fault,    // the code raised a signal; state holds the registers at the fault
  refused,  // nothing ran; `reason` says why
};

struct Result {
  Outcome outcome = Outcome::refused;
  State state;
  int signal = 0;           // fault: SIGSEGV, SIGFPE, ...
  int si_code = 0;          // fault: the kernel's code for it (FPE_INTDIV, SEGV_ACCERR, ...)
  int trapno = 0;           // fault: the processor's exception vector
  uint32_t fault_eip = 0;   // fault: EIP of the faulting instruction (after it for traps)
  uint32_t fault_addr = 0;  // fault: the address the signal names (SIGSEGV, SIGBUS)
  const char* reason = "";  // refused: one-line reason
  bool exited() const { return outcome == Outcome::exited; }
};

// Whether 32-bit code can run in this process. Checked once, in a forked
// child so that a machine without 32-bit support cannot crash the caller;
// ZIZ_NATIVE32=off in the environment reports it unavailable. `reason`
// receives a one-line explanation when it is not.
bool available(std::string* reason = nullptr);

// Prints the reason and exits with kSkipExitCode when 32-bit code cannot run.
void exit_if_unavailable();

struct Options {
  uint32_t base = 0;        // first address of the user area; 0 picks one
  uint32_t size = 1u << 20; // bytes of the user area, a multiple of 4 KiB, >= 192 KiB
};

class Runner {
 public:
  // Maps the arena. Returns nullptr with a one-line reason in `error` when
  // 32-bit code cannot run here (see available()), the options are unusable
  // or the address range is taken.
  static std::unique_ptr<Runner> open(const Options& options = {}, std::string* error = nullptr);
  ~Runner();
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;

  // The user area: readable, writable and executable, free for the test.
  // By convention the first 64 KiB hold code (run_bytes writes there), the
  // last 64 KiB the stack, and the rest is data.
  uint32_t base() const;
  uint32_t size() const;
  uint32_t end() const { return base() + size(); }
  uint32_t code_address() const { return base(); }
  uint32_t data_address() const { return base() + kCodeBytes; }
  uint32_t data_size() const { return size() - kCodeBytes - kStackBytes; }
  uint32_t stack_top() const { return end(); }
  // Jumping here ends a run.
  uint32_t exit_address() const;
  // A page that is never accessible: touching it faults with SIGSEGV.
  uint32_t guard_address() const;

  // Host pointer to [addr, addr + len) when it lies in the user area, else nullptr.
  uint8_t* host(uint32_t addr, uint32_t len = 1) const;

  // Changes the access of the whole pages of [addr, addr + len) in the user
  // area (kRead | kWrite | kExec; 0 makes them inaccessible). False when the
  // range is not page-aligned or leaves the user area.
  bool protect(uint32_t addr, uint32_t len, int access);
  static constexpr int kRead = 1, kWrite = 2, kExec = 4;

  // x87/SSE state the code starts with (FxImage::initial() until changed),
  // and the state it left (after an exited run only).
  FxImage& fx_in();
  const FxImage& fx_out() const;

  // Runs from `entry` (in the user area, else refused); the code must end by
  // jumping to exit_address().
  Result run(uint32_t entry, const State& in);
  // Places `code` at code_address(), followed by a jump to the exit, and runs it.
  Result run_bytes(const void* code, size_t len, const State& in);
  // Writes a 5-byte JMP to the exit at `addr`; false when it does not fit the user area.
  bool place_exit_jump(uint32_t addr);

  static constexpr uint32_t kCodeBytes = 0x10000;
  static constexpr uint32_t kStackBytes = 0x10000;

  struct Impl;

 private:
  explicit Runner(std::unique_ptr<Impl> impl);
  friend bool available(std::string* reason);
  static std::unique_ptr<Runner> open_unchecked(const Options& options, std::string* error);
  std::unique_ptr<Impl> impl_;
};

// "EAX=00000000 ECX=... EDI=... EFLAGS=00000202"
std::string describe(const State& s);
// The state plus, for a fault, the signal, its address and EIP; for a refusal the reason.
std::string describe(const Result& r);
// "b8 01 00 00 00"
std::string hex_bytes(const void* bytes, size_t len);

}  // namespace ziz::native32
