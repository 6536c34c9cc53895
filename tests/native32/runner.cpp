#include "ziz_native32/runner.hpp"

#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "switch_layout.h"

extern "C" {
extern const unsigned char ziz_native32_blob[], ziz_native32_blob_end[];
extern const unsigned char ziz_native32_entry32[], ziz_native32_exit32[], ziz_native32_land64[];
extern const unsigned char ziz_native32_land64_imm[];
extern const uint32_t ziz_native32_relocs[], ziz_native32_relocs_end[];
void ziz_native32_switch(uint64_t entry32, void* host_save);
extern const unsigned char ziz_native32_resume[];
}

namespace ziz::native32 {
namespace {

constexpr uint32_t kPage = 0x1000;
// Arena: stubs, control page, guard, user area, guard.
constexpr uint32_t kStubsOffset = 0;
constexpr uint32_t kCtlOffset = kPage;
constexpr uint32_t kGuardOffset = 2 * kPage;
constexpr uint32_t kUserOffset = 3 * kPage;
constexpr uint32_t kDefaultBase = 0x20000000;
constexpr uint32_t kMinUserBytes = Runner::kCodeBytes + Runner::kStackBytes + 0x10000;

// Positions in the POPAD/PUSHAD frame: EDI first, EAX last.
constexpr int frame_slot(int reg) { return 7 - reg; }

struct Ctl {
  uint32_t launch_eflags;
  uint32_t launch_frame[8];
  uint32_t launch_esp;
  uint32_t entry_eip;
  uint32_t exit_frame[8];
  uint32_t exit_eflags;
  uint32_t exit_esp;
  uint32_t land64_offset;
  uint16_t land64_selector;
  uint8_t pad[N32_FX_IN - N32_LAND64_FAR - 6];
  FxImage fx_in;
  FxImage fx_out;
};
static_assert(offsetof(Ctl, launch_frame) == N32_LAUNCH + 4);
static_assert(offsetof(Ctl, launch_esp) == N32_LAUNCH_ESP);
static_assert(offsetof(Ctl, entry_eip) == N32_ENTRY_EIP);
static_assert(offsetof(Ctl, exit_frame) == N32_EXIT_FRAME);
static_assert(offsetof(Ctl, exit_eflags) == N32_EXIT_EFLAGS);
static_assert(offsetof(Ctl, exit_esp) == N32_EXIT_ESP);
static_assert(offsetof(Ctl, land64_offset) == N32_LAND64_FAR);
static_assert(offsetof(Ctl, fx_in) == N32_FX_IN);
static_assert(offsetof(Ctl, fx_out) == N32_FX_OUT);
static_assert(sizeof(Ctl) == N32_CTL_SIZE && sizeof(Ctl) <= kPage);

struct alignas(16) HostSave {
  uint64_t rsp;
  uint16_t ds;
  uint16_t es;
  uint8_t pad[4];
  uint8_t fx[512];
};
static_assert(offsetof(HostSave, rsp) == N32_HOST_RSP);
static_assert(offsetof(HostSave, ds) == N32_HOST_DS);
static_assert(offsetof(HostSave, es) == N32_HOST_ES);
static_assert(offsetof(HostSave, fx) == N32_HOST_FX);
static_assert(sizeof(HostSave) == N32_HOST_SIZE);

struct Fault {
  int signal;
  int si_code;
  int trapno;
  uint32_t eip;
  uint32_t addr;
  State state;
};

}  // namespace

struct Runner::Impl {
  HostSave host;  // first: the switch needs it 16-byte aligned
  uint8_t* arena = nullptr;
  size_t arena_len = 0;
  uint32_t user_base = 0;
  uint32_t user_size = 0;
  Ctl* ctl = nullptr;
  uint64_t stubs_lo = 0, stubs_hi = 0;
  uint32_t entry32 = 0, exit32 = 0;
  Fault fault{};

  ~Impl() {
    if (arena) munmap(arena, arena_len);
  }
};

namespace {

// The runner whose code this thread is running, for the fault handler.
__attribute__((tls_model("initial-exec"))) thread_local Runner::Impl* t_active = nullptr;
__attribute__((tls_model("initial-exec"))) thread_local bool t_altstack_ready = false;

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP};
struct sigaction g_previous[NSIG];
std::mutex g_install_mutex;

__attribute__((tls_model("initial-exec"))) thread_local bool t_chaining = false;

// A signal that is not ours goes where it would have gone without us.
void chain(int sig, siginfo_t* info, void* ctx) {
  const struct sigaction& old = g_previous[sig];
  // A handler installed after ours that passes the signal back would loop.
  if ((old.sa_flags & SA_SIGINFO) && old.sa_sigaction && !t_chaining) {
    t_chaining = true;
    old.sa_sigaction(sig, info, ctx);
    t_chaining = false;
    return;
  }
  if (old.sa_handler == SIG_IGN && info->si_code <= 0) return;
  if (old.sa_handler == SIG_DFL || old.sa_handler == SIG_IGN || t_chaining) {
    signal(sig, SIG_DFL);
    // A fault recurs when the instruction restarts; a sent signal must be raised again.
    if (info->si_code <= 0) raise(sig);
    return;
  }
  t_chaining = true;
  old.sa_handler(sig);
  t_chaining = false;
}

void on_signal(int sig, siginfo_t* info, void* ctx) {
  auto* uc = static_cast<ucontext_t*>(ctx);
  greg_t* g = uc->uc_mcontext.gregs;
  Runner::Impl* r = t_active;
  uint64_t rip = static_cast<uint64_t>(g[REG_RIP]);
  uint16_t cs = static_cast<uint16_t>(g[REG_CSGSFS] & 0xFFFF);
  if (!r || !(cs == N32_USER_CS || (rip >= r->stubs_lo && rip < r->stubs_hi))) {
    chain(sig, info, ctx);
    return;
  }
  Fault& f = r->fault;
  f.signal = sig;
  f.si_code = info->si_code;
  f.trapno = static_cast<int>(g[REG_TRAPNO]);
  f.eip = static_cast<uint32_t>(rip);
  f.addr = (sig == SIGSEGV || sig == SIGBUS)
               ? static_cast<uint32_t>(reinterpret_cast<uintptr_t>(info->si_addr))
               : 0;
  const int regs[8] = {REG_RAX, REG_RCX, REG_RDX, REG_RBX, REG_RSP, REG_RBP, REG_RSI, REG_RDI};
  for (int i = 0; i < 8; ++i) f.state.gpr[i] = static_cast<uint32_t>(g[regs[i]]);
  f.state.eflags = static_cast<uint32_t>(g[REG_EFL]);
  // Resume in 64-bit mode as if the exit stub had landed.
  g[REG_RIP] = reinterpret_cast<greg_t>(ziz_native32_resume);
  g[REG_RSP] = static_cast<greg_t>(r->host.rsp + 8);
  g[REG_CSGSFS] = (g[REG_CSGSFS] & ~greg_t{0xFFFF}) | N32_HOST_CS;
  g[REG_EFL] = 0x202;
}

// Installs the fault handler, again when someone replaced it since.
void install_handlers() {
  std::lock_guard<std::mutex> lock(g_install_mutex);
  for (int sig : kSignals) {
    struct sigaction cur;
    sigaction(sig, nullptr, &cur);
    if ((cur.sa_flags & SA_SIGINFO) && cur.sa_sigaction == on_signal) continue;
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_sigaction = on_signal;
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&sa.sa_mask);
    sigaction(sig, &sa, &g_previous[sig]);
  }
}

// The code under test may leave ESP anywhere; faults are taken on a stack of our own.
void ensure_altstack() {
  if (t_altstack_ready) return;
  stack_t cur;
  if (sigaltstack(nullptr, &cur) == 0 && (cur.ss_flags & SS_DISABLE)) {
    constexpr size_t kBytes = 256 * 1024;
    void* mem = mmap(nullptr, kBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mem != MAP_FAILED) {
      stack_t ss;
      ss.ss_sp = mem;
      ss.ss_size = kBytes;
      ss.ss_flags = 0;
      sigaltstack(&ss, nullptr);  // kept for the thread's life
    }
  }
  t_altstack_ready = true;
}

void set_error(std::string* error, const char* text) {
  if (error) *error = text;
}

uint8_t* map_arena(uint32_t want, size_t len, std::string* error) {
  int prot = PROT_READ | PROT_WRITE;
  int flags = MAP_PRIVATE | MAP_ANONYMOUS;
  void* hint = reinterpret_cast<void*>(static_cast<uintptr_t>(want));
  void* p = mmap(hint, len, prot, flags | MAP_FIXED_NOREPLACE, -1, 0);
  if (p != MAP_FAILED && p != hint) {  // a kernel without MAP_FIXED_NOREPLACE
    munmap(p, len);
    p = MAP_FAILED;
  }
  if (p == MAP_FAILED) {
    set_error(error, "the arena's address range below 4 GiB is already in use");
    return nullptr;
  }
  return static_cast<uint8_t*>(p);
}

uint8_t* map_arena_anywhere(size_t len, std::string* error) {
  void* p = mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
  if (p == MAP_FAILED) {
    set_error(error, "no room for the arena below 4 GiB");
    return nullptr;
  }
  return static_cast<uint8_t*>(p);
}

uint32_t low_address(const void* p) {
  return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p));
}

}  // namespace

uint16_t FxImage::fcw() const { uint16_t v; std::memcpy(&v, bytes + 0, 2); return v; }
uint16_t FxImage::fsw() const { uint16_t v; std::memcpy(&v, bytes + 2, 2); return v; }
uint32_t FxImage::mxcsr() const { uint32_t v; std::memcpy(&v, bytes + 24, 4); return v; }
void FxImage::set_fcw(uint16_t v) { std::memcpy(bytes + 0, &v, 2); }
void FxImage::set_mxcsr(uint32_t v) { std::memcpy(bytes + 24, &v, 4); }

FxImage FxImage::initial() {
  FxImage fx;
  std::memset(fx.bytes, 0, sizeof fx.bytes);
  fx.set_fcw(0x037F);
  fx.set_mxcsr(0x1F80);
  return fx;
}

Runner::Runner(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Runner::~Runner() = default;

std::unique_ptr<Runner> Runner::open(const Options& options, std::string* error) {
  // Without a 32-bit code segment the first switch would kill the process.
  std::string why;
  if (!available(&why)) {
    if (error) *error = why;
    return nullptr;
  }
  return open_unchecked(options, error);
}

std::unique_ptr<Runner> Runner::open_unchecked(const Options& options, std::string* error) {
  if (options.size < kMinUserBytes || options.size % kPage != 0) {
    set_error(error, "the user area must be a multiple of 4 KiB and at least 192 KiB");
    return nullptr;
  }
  uint64_t len = uint64_t{kUserOffset} + options.size + kPage;
  if (options.base != 0) {
    uint64_t last = uint64_t{options.base} + options.size + kPage;
    if (options.base % kPage != 0 || options.base < kUserOffset + 0x10000 || last > (uint64_t{1} << 32)) {
      set_error(error, "the user area must be page-aligned, above 64 KiB and end below 4 GiB");
      return nullptr;
    }
  }

  auto impl = std::make_unique<Impl>();
  uint8_t* arena = nullptr;
  if (options.base != 0) {
    arena = map_arena(options.base - kUserOffset, len, error);
  } else {
    arena = map_arena(kDefaultBase - kUserOffset, len, nullptr);
    if (!arena) arena = map_arena_anywhere(len, error);
  }
  if (!arena) return nullptr;
  impl->arena = arena;
  impl->arena_len = len;
  uint32_t arena_addr = low_address(arena);
  impl->user_base = arena_addr + kUserOffset;
  impl->user_size = options.size;

  // Stubs, with their control-page references resolved.
  uint8_t* stubs = arena + kStubsOffset;
  size_t blob_len = static_cast<size_t>(ziz_native32_blob_end - ziz_native32_blob);
  std::memcpy(stubs, ziz_native32_blob, blob_len);
  uint32_t ctl_addr = arena_addr + kCtlOffset;
  for (const uint32_t* r = ziz_native32_relocs; r < ziz_native32_relocs_end; ++r) {
    uint32_t field;
    std::memcpy(&field, stubs + *r, 4);
    field += ctl_addr;
    std::memcpy(stubs + *r, &field, 4);
  }
  uint64_t host_addr = reinterpret_cast<uintptr_t>(&impl->host);
  std::memcpy(stubs + (ziz_native32_land64_imm - ziz_native32_blob), &host_addr, 8);
  impl->entry32 = arena_addr + static_cast<uint32_t>(ziz_native32_entry32 - ziz_native32_blob);
  impl->exit32 = arena_addr + static_cast<uint32_t>(ziz_native32_exit32 - ziz_native32_blob);
  impl->stubs_lo = arena_addr;
  impl->stubs_hi = arena_addr + kPage;

  impl->ctl = reinterpret_cast<Ctl*>(arena + kCtlOffset);
  impl->ctl->land64_offset = arena_addr + static_cast<uint32_t>(ziz_native32_land64 - ziz_native32_blob);
  impl->ctl->land64_selector = N32_HOST_CS;
  impl->ctl->fx_in = FxImage::initial();

  if (mprotect(stubs, kPage, PROT_READ | PROT_EXEC) != 0 ||
      mprotect(arena + kGuardOffset, kPage, PROT_NONE) != 0 ||
      mprotect(arena + kUserOffset, options.size, PROT_READ | PROT_WRITE | PROT_EXEC) != 0 ||
      mprotect(arena + kUserOffset + options.size, kPage, PROT_NONE) != 0) {
    set_error(error, "the arena's page protections could not be set");
    return nullptr;
  }
  install_handlers();
  return std::unique_ptr<Runner>(new Runner(std::move(impl)));
}

uint32_t Runner::base() const { return impl_->user_base; }
uint32_t Runner::size() const { return impl_->user_size; }
uint32_t Runner::exit_address() const { return impl_->exit32; }
uint32_t Runner::guard_address() const { return impl_->user_base - kUserOffset + kGuardOffset; }

uint8_t* Runner::host(uint32_t addr, uint32_t len) const {
  if (addr < impl_->user_base || uint64_t{addr} + len > uint64_t{impl_->user_base} + impl_->user_size)
    return nullptr;
  return reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(addr));
}

bool Runner::protect(uint32_t addr, uint32_t len, int access) {
  if (addr % kPage != 0 || len % kPage != 0 || len == 0 || !host(addr, len)) return false;
  int prot = (access & kRead ? PROT_READ : 0) | (access & kWrite ? PROT_WRITE : 0) |
             (access & kExec ? PROT_EXEC : 0);
  return mprotect(host(addr, len), len, prot) == 0;
}

FxImage& Runner::fx_in() { return impl_->ctl->fx_in; }
const FxImage& Runner::fx_out() const { return impl_->ctl->fx_out; }

bool Runner::place_exit_jump(uint32_t addr) {
  uint8_t* p = host(addr, 5);
  if (!p) return false;
  uint32_t rel = impl_->exit32 - (addr + 5);
  p[0] = 0xE9;
  std::memcpy(p + 1, &rel, 4);
  return true;
}

Result Runner::run(uint32_t entry, const State& in) {
  Impl& m = *impl_;
  if (!host(entry)) {
    Result r;
    r.reason = "the entry point lies outside the user area";
    return r;
  }
  Ctl* c = m.ctl;
  c->launch_eflags = (in.eflags & kInputFlags) | 0x202;
  for (int reg = 0; reg < 8; ++reg) c->launch_frame[frame_slot(reg)] = in.gpr[reg];
  c->launch_esp = in.gpr[ESP];
  c->entry_eip = entry;
  m.fault.signal = 0;
  ensure_altstack();

  t_active = &m;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  ziz_native32_switch(m.entry32, &m.host);
  std::atomic_signal_fence(std::memory_order_seq_cst);
  t_active = nullptr;

  Result r;
  if (m.fault.signal != 0) {
    r.outcome = Outcome::fault;
    r.state = m.fault.state;
    r.signal = m.fault.signal;
    r.si_code = m.fault.si_code;
    r.trapno = m.fault.trapno;
    r.fault_eip = m.fault.eip;
    r.fault_addr = m.fault.addr;
    return r;
  }
  r.outcome = Outcome::exited;
  for (int reg = 0; reg < 8; ++reg) r.state.gpr[reg] = c->exit_frame[frame_slot(reg)];
  r.state.gpr[ESP] = c->exit_esp;
  r.state.eflags = c->exit_eflags;
  return r;
}

Result Runner::run_bytes(const void* code, size_t len, const State& in) {
  if (len > kCodeBytes - 5) {
    Result r;
    r.reason = "the code does not fit the 64 KiB code area";
    return r;
  }
  std::memcpy(host(code_address(), static_cast<uint32_t>(len) + 5), code, len);
  place_exit_jump(code_address() + static_cast<uint32_t>(len));
  return run(code_address(), in);
}

bool available(std::string* reason) {
  static std::once_flag once;
  static bool ok = false;
  static std::string why;
  std::call_once(once, [] {
    const char* env = std::getenv("ZIZ_NATIVE32");
    if (env && std::strcmp(env, "off") == 0) {
      why = "32-bit native runs are switched off (ZIZ_NATIVE32=off)";
      return;
    }
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0) {
      why = "could not fork the 32-bit probe";
      return;
    }
    if (pid == 0) {
      auto runner = Runner::open_unchecked({}, nullptr);
      if (!runner) _exit(2);
      const uint8_t code[] = {0xB8, 0xFE, 0xCA, 0x0D, 0x60};  // mov eax, 0x600DCAFE
      Result r = runner->run_bytes(code, sizeof code, State{});
      _exit(r.exited() && r.state.gpr[EAX] == 0x600DCAFE ? 0 : 3);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
      if (errno != EINTR) {
        why = "lost the 32-bit probe";
        return;
      }
    }
    char text[160];
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
      ok = true;
      return;
    } else if (WIFSIGNALED(status)) {
      std::snprintf(text, sizeof text, "32-bit code cannot run here: the probe died of signal %d (%s)",
                    WTERMSIG(status), strsignal(WTERMSIG(status)));
    } else if (WIFEXITED(status) && WEXITSTATUS(status) == 2) {
      std::snprintf(text, sizeof text, "32-bit code cannot run here: no arena below 4 GiB");
    } else {
      std::snprintf(text, sizeof text, "32-bit code cannot run here: the probe gave a wrong result");
    }
    why = text;
  });
  if (!ok && reason) *reason = why;
  return ok;
}

void exit_if_unavailable() {
  std::string why;
  if (available(&why)) return;
  std::fprintf(stderr, "skipped: %s\n", why.c_str());
  std::exit(kSkipExitCode);
}

std::string describe(const State& s) {
  static const char* const names[8] = {"EAX", "ECX", "EDX", "EBX", "ESP", "EBP", "ESI", "EDI"};
  std::string out;
  char buf[24];
  for (int i = 0; i < 8; ++i) {
    std::snprintf(buf, sizeof buf, "%s=%08X ", names[i], s.gpr[i]);
    out += buf;
  }
  std::snprintf(buf, sizeof buf, "EFLAGS=%08X", s.eflags);
  return out + buf;
}

std::string describe(const Result& r) {
  char buf[160];
  switch (r.outcome) {
    case Outcome::exited:
      return describe(r.state);
    case Outcome::fault:
      std::snprintf(buf, sizeof buf, "signal %d (%s) at EIP %08X, address %08X, vector %d; ", r.signal,
                    strsignal(r.signal), r.fault_eip, r.fault_addr, r.trapno);
      return buf + describe(r.state);
    case Outcome::refused:
      break;
  }
  return std::string("refused: ") + r.reason;
}

std::string hex_bytes(const void* bytes, size_t len) {
  std::string out;
  char buf[4];
  const auto* p = static_cast<const uint8_t*>(bytes);
  for (size_t i = 0; i < len; ++i) {
    std::snprintf(buf, sizeof buf, i ? " %02x" : "%02x", p[i]);
    out += buf;
  }
  return out;
}

}  // namespace ziz::native32
