// The guest world the engine and boundary tests run in: runtime variables
// at their defaults, the guest address space, the engine, the modules the
// host's overrides bind to registered by hand, the override pass and the
// engine self-test; plus a small assembler for synthetic guest code in
// scratch pages.
#pragma once

#include <time.h>

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <vector>

#include "vexmill/cpu.h"

namespace ziz::host {

// Read-write scratch for code and data; the stack grows down from its top.
inline constexpr std::uint32_t kScratch = 0x26300000;
inline constexpr std::uint32_t kScratchSize = 0x40000;
inline constexpr std::uint32_t kStackTop = kScratch + kScratchSize;

// "Hand.dll": preferred base 0x10000000, mapped (relocated) at 0x26400000.
inline constexpr char kHand[] = "Hand.dll";
inline constexpr std::uint32_t kHandPreferred = 0x10000000;
inline constexpr std::uint32_t kHandBase = 0x26400000;
inline constexpr std::uint32_t kHandSize = 0x10000;
inline constexpr std::uint32_t hand(std::uint32_t va) { return va - kHandPreferred + kHandBase; }

// "libCriMovie.dll", where the movie overrides bind: preferred base
// 0x10000000, mapped (relocated) at 0x26A00000, code and data blank.
inline constexpr char kCriMovie[] = "libCriMovie.dll";
inline constexpr std::uint32_t kCriMovieBase = 0x26A00000;
inline constexpr std::uint32_t kCriMovieSize = 0x14B000;
inline constexpr std::uint32_t cri(std::uint32_t va) { return va - kHandPreferred + kCriMovieBase; }

// "dorUZOduv.dll", where the exact-math overrides bind: preferred base
// 0x10000000, mapped (relocated) at 0x26B50000, blank. A world that maps
// its own registers it afterwards, which finds that one first.
inline constexpr char kMathDll[] = "dorUZOduv.dll";
inline constexpr std::uint32_t kMathDllBase = 0x26B50000;
inline constexpr std::uint32_t kMathDllSize = 0x2A000;
// "zevIVUrud.dll", where the engine's search-path and report-box overrides
// bind: preferred base 0x10000000, mapped (relocated) at 0x26E00000, blank.
inline constexpr char kZev[] = "zevIVUrud.dll";
inline constexpr std::uint32_t kZevBase = 0x26E00000;
inline constexpr std::uint32_t kZevSize = 0x6A000;

// "libOZGfx.dll", where the engine's matrix computation and the vertex
// colour swizzle are overridden: preferred base 0x10000000, mapped
// (relocated) at 0x26F00000, blank.
inline constexpr char kGfxModule[] = "libOZGfx.dll";
inline constexpr std::uint32_t kGfxModuleBase = 0x26F00000;
inline constexpr std::uint32_t kGfxModuleSize = 0x47000;
// "devAZEz.dll", where the box test and the attribute-stack resets bind:
// preferred base 0x10000000, mapped (relocated) at 0x26800000, blank. A
// world that maps its own registers it afterwards, which finds that one
// first.
inline constexpr char kSceneDll[] = "devAZEz.dll";
inline constexpr std::uint32_t kSceneDllBase = 0x26800000;
inline constexpr std::uint32_t kSceneDllSize = 0x48000;
inline constexpr std::uint32_t gfx_module(std::uint32_t va) { return va - kHandPreferred + kGfxModuleBase; }

// "Brum2.exe" at its preferred base; only the page of its /GS cookie is mapped.
inline constexpr std::uint32_t kExeBase = 0x00400000;
inline constexpr std::uint32_t kExeSize = 0x2F9000;
inline constexpr std::uint32_t kGsCookie = 0x006F38F8;
inline constexpr std::uint32_t kGsCookieValue = 0xC0FFEE11;

// Runtime variables and the guest address space with the scratch pages
// only, for worlds that map their own images; once.
void bring_up_runtime(std::initializer_list<const char*> extra_sets = {});
// The engine over whatever is mapped by then; with the override pass and
// the engine self-test when asked (every override's module must be mapped
// then); once.
void start_engine(bool resolve_overrides);

// The guest world, once per process; extra_sets are --set tokens for the
// first call.
void bring_up(std::initializer_list<const char*> extra_sets = {});
// Runtime variables and the guest address space only, without an engine.
void bring_up_memory(std::initializer_list<const char*> extra_sets = {});
// The guest world with a stand-in Brum2.exe image mapped at its preferred
// base in place of the cookie page; once. Its overrides must resolve on it.
void bring_up_with_exe(const char* image, std::initializer_list<const char*> extra_sets = {});
// The same without the engine, for worlds that map more images first.
void bring_up_memory_with_exe(const char* image, std::initializer_list<const char*> extra_sets = {});
// Where the jmp at a stand-in's entry leads: its body past the interception.
// Stops the binary when no jmp is there.
std::uint32_t jmp_target(std::uint32_t entry);

// The guest heap at its start-up place, after bring_up_memory; once.
void bring_up_heap();
// The guest heap alone, over whatever is mapped by then; once.
void start_heap();
// KERNEL32's host import table, registered once.
void bring_up_kernel32();
// The C runtime's MSVCR71 and MSVCRT tables, registered once.
void bring_up_crt();

// Fresh read-write guest pages at a fixed place; stops the binary when they
// cannot be mapped.
void map_pages(std::uint32_t addr, std::uint32_t size);

// A reset CPU record with ESP at esp.
VexmCpu fresh_cpu(std::uint32_t esp = kStackTop - 0x100);
void push(VexmCpu& cpu, std::uint32_t value);
// Runs a host body on a fresh CPU whose stack holds the arguments (first
// first) under a return address; the CPU afterwards.
VexmCpu run_body(void (*body)(VexmCpu*), std::initializer_list<std::uint32_t> args);
// run_body of the host import row dll!name; EAX. Stops the binary when no
// table holds the row.
std::uint32_t run_row(const char* dll, const char* name, std::initializer_list<std::uint32_t> args);

// Guest code assembled at a fixed address; place() writes it and drops any
// translation of the old bytes.
class Asm {
 public:
  explicit Asm(std::uint32_t at) : at_(at) {}
  std::uint32_t here() const { return at_ + static_cast<std::uint32_t>(b_.size()); }
  Asm& bytes(std::initializer_list<std::uint8_t> bytes);
  Asm& imm32(std::uint32_t v);
  Asm& mov_eax(std::uint32_t v) { return bytes({0xB8}).imm32(v); }
  Asm& mov_ecx(std::uint32_t v) { return bytes({0xB9}).imm32(v); }
  Asm& push_imm(std::uint32_t v) { return bytes({0x68}).imm32(v); }
  Asm& call(std::uint32_t target) { return rel32(0xE8, target); }
  Asm& jmp(std::uint32_t target) { return rel32(0xE9, target); }
  Asm& jnz(std::uint32_t target) { return bytes({0x0F}).rel32(0x85, target); }
  Asm& call_mem(std::uint32_t slot) { return bytes({0xFF, 0x15}).imm32(slot); }
  Asm& fld_m64(std::uint32_t addr) { return bytes({0xDD, 0x05}).imm32(addr); }
  Asm& inc_mem(std::uint32_t addr) { return bytes({0xFF, 0x05}).imm32(addr); }
  Asm& ret() { return bytes({0xC3}); }
  Asm& ret_n(std::uint16_t n) { return bytes({0xC2, static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8)}); }
  std::uint32_t place();  // returns the start address

 private:
  Asm& rel32(std::uint8_t op, std::uint32_t target);
  std::uint32_t at_;
  std::vector<std::uint8_t> b_;
};

// For benchmarks: nanoseconds on `clock` now.
double clock_ns(clockid_t clock);
inline double thread_ns() { return clock_ns(CLOCK_THREAD_CPUTIME_ID); }

// For benchmarks: the best nanoseconds per iteration on `clock`, over
// `rounds` runs, of the loop assembled at `at`
//   mov ecx, calls; L: <call>; dec ecx; jnz L; ret
// with the call emitted by `call`; the CPU of the last run in *last (when
// given). Stops the binary when a run does not end with ECX 0.
double ns_per_loop_call(std::uint32_t at, const std::function<void(Asm&)>& call, std::uint32_t calls, int rounds,
                        VexmCpu* last, clockid_t clock = CLOCK_MONOTONIC);

// Host bodies the test binary registers as overrides on Hand.dll.
inline constexpr std::uint32_t kOwnBodyVa = 0x10001000;   // runs its guest body
inline constexpr std::uint32_t kCountingVa = 0x10002000;  // cdecl, EAX = 0xDD
inline constexpr std::uint32_t kTwiceVa = 0x10005000;     // re-registered by a test
extern int g_own_body_calls;
extern int g_counting_calls;

}  // namespace ziz::host
