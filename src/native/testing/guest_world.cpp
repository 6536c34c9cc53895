#include "guest_world.hpp"

#include <sys/mman.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "tarn/config.h"
#include "tarn/native/boundary_diag.h"
#include "tarn/native/dispatch.h"
#include "tarn/native/engine.h"
#include "tarn/native/guest_teb.h"
#include "tarn/native/guest_heap.h"
#include "tarn/native/guest_memory.h"
#include "tarn/native/host_imports.h"
#include "tarn/native/modules.h"
#include "tarn/native/overrides.h"
#include "tarn/native/pe_image.h"

namespace ziz::host {
namespace {

// Each module record points at a variable with its mapped base and also carries its preferred
// base. Overrides are named by preferred address: kOwnBodyVa 0x10001000 lies at 0x26401000 in the
// mapped Hand.dll.
std::uint32_t g_hand_base = kHandBase;
std::uint32_t g_exe_base = kExeBase;
X86Module g_hand_module{kHand, &g_hand_base, kHandPreferred, kHandSize, nullptr};
X86Module g_exe_module{"Brum2.exe", &g_exe_base, kExeBase, kExeSize, nullptr};
std::uint32_t g_cri_base = kCriMovieBase;
X86Module g_cri_module{kCriMovie, &g_cri_base, kHandPreferred, kCriMovieSize, nullptr};
std::uint32_t g_math_base = kMathDllBase;
X86Module g_math_module{kMathDll, &g_math_base, kHandPreferred, kMathDllSize, nullptr};
std::uint32_t g_zev_base = kZevBase;
X86Module g_zev_module{kZev, &g_zev_base, kHandPreferred, kZevSize, nullptr};
std::uint32_t g_gfx_base = kGfxModuleBase;
X86Module g_gfx_module{kGfxModule, &g_gfx_base, kHandPreferred, kGfxModuleSize, nullptr};
std::uint32_t g_scene_base = kSceneDllBase;
X86Module g_scene_module{kSceneDll, &g_scene_base, kHandPreferred, kSceneDllSize, nullptr};

void own_body(VexmCpu* cpu) {
  ++g_own_body_calls;
  x86_guest_body(cpu, kHand, kOwnBodyVa);
}

// Pops the return address only; as cdecl, it leaves the arguments to the caller.
void counting(VexmCpu* cpu) {
  ++g_counting_calls;
  cpu->gpr[VEXM_EAX] = 0xDD;
  cpu->gpr[VEXM_ESP] += 4;
}

// Registered during static initialisation, so the overrides exist before start_engine resolves
// them. The sum only serves to run three calls in one initialiser. Two addresses share counting,
// so its counter does not tell them apart.
[[maybe_unused]] const int g_registered = x86_register_override(kHand, kOwnBodyVa, own_body) +
                                          x86_register_override(kHand, kCountingVa, counting) +
                                          x86_register_override(kHand, kTwiceVa, counting);

void map_or_fail(std::uint32_t addr, std::uint32_t size) {
  if (guest_memory_map_fixed(addr, size, PROT_READ | PROT_WRITE) != 0) {
    std::fprintf(stderr, "guest world: could not map guest 0x%08x\n", addr);
    std::abort();
  }
}

}  // namespace

int g_own_body_calls = 0;
int g_counting_calls = 0;

void bring_up_runtime(std::initializer_list<const char*> extra_sets) {
  static bool done = false;
  if (done) return;
  done = true;
  // No runtime file: every variable starts at its default.
  std::string home = (std::filesystem::temp_directory_path() / "ziz-guest-world-none").string();
  setenv("XDG_CONFIG_HOME", home.c_str(), 1);
  std::vector<std::string> args = {"guest_world"};
  for (const char* set : extra_sets) {
    args.push_back("--set");
    args.push_back(set);
  }
  // Pointers are taken only once args is complete, because a push_back that reallocates would move
  // the strings. One token T gives guest_world, --set, T.
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  tarn::config::runtime_config_init(static_cast<int>(argv.size()), argv.data());
  guest_memory_init();
  map_or_fail(kScratch, kScratchSize);
}

namespace {

// The modules, Brum2.exe mapped by the caller.
void bring_up_modules(std::initializer_list<const char*> extra_sets, const std::function<void()>& map_exe) {
  bring_up_runtime(extra_sets);
  map_or_fail(kHandBase, kHandSize);
  map_or_fail(kCriMovieBase, kCriMovieSize);
  map_or_fail(kMathDllBase, kMathDllSize);
  map_or_fail(kZevBase, kZevSize);
  map_or_fail(kGfxModuleBase, kGfxModuleSize);
  map_or_fail(kSceneDllBase, kSceneDllSize);
  // Runs before registration, so a caller that replaces g_exe_module.size does so before the
  // record is handed over.
  map_exe();
  x86_module_register(&g_hand_module);
  x86_module_register(&g_exe_module);
  x86_module_register(&g_cri_module);
  x86_module_register(&g_math_module);
  x86_module_register(&g_zev_module);
  x86_module_register(&g_gfx_module);
  x86_module_register(&g_scene_module);
}

}  // namespace

void bring_up_memory(std::initializer_list<const char*> extra_sets) {
  static bool done = false;
  if (done) return;
  done = true;
  bring_up_modules(extra_sets, [] {
    // Rounds the cookie's address down to its page: 0x006F38F8 gives 0x006F3000.
    map_or_fail(kGsCookie & ~0xFFFu, 0x1000);
    guest_write32(kGsCookie, kGsCookieValue);
  });
}

// Its once flag is separate from that of bring_up_memory, and both map the same module ranges, so
// a process should use one or the other.
void bring_up_memory_with_exe(const char* image, std::initializer_list<const char*> extra_sets) {
  static bool done = false;
  if (done) return;
  done = true;
  bring_up_modules(extra_sets, [image] {
    // The image must land exactly at kExeBase, because g_exe_base stays at that value.
    PeImage mapped{};
    if (pe_map(image, &mapped) != 0 || mapped.base != kExeBase) {
      std::fprintf(stderr, "guest world: %s did not map at 0x%08x\n", image, kExeBase);
      std::abort();
    }
    g_exe_module.size = mapped.size;
  });
}

void bring_up_with_exe(const char* image, std::initializer_list<const char*> extra_sets) {
  bring_up_memory_with_exe(image, extra_sets);
  start_engine(true);
}

std::uint32_t jmp_target(std::uint32_t entry) {
  if (*static_cast<const std::uint8_t*>(guest_host_ptr(entry)) != 0xE9) {
    std::fprintf(stderr, "guest world: no jmp at 0x%08x\n", entry);
    std::abort();
  }
  // The displacement counts from the end of the 5-byte jmp. Unsigned wrap-around covers backward
  // jumps: at 0x00402000, a displacement of 0xFFFFF000 leads to 0x00401005.
  return entry + 5 + guest_read32(entry + 1);
}

void bring_up(std::initializer_list<const char*> extra_sets) {
  static bool done = false;
  if (done) return;
  done = true;
  bring_up_memory(extra_sets);
  start_engine(true);
}

// The flag covers the override pass too: after start_engine(false), a later start_engine(true)
// returns at once and resolves nothing.
void start_engine(bool resolve_overrides) {
  static bool done = false;
  if (done) return;
  done = true;
  char err[256] = "";
  if (!tarn::native::engine_init(err, sizeof err)) {
    std::fprintf(stderr, "guest world: engine_init: %s\n", err);
    std::abort();
  }
  if (!resolve_overrides) return;
  x86_overrides_resolve();
  if (!tarn::native::engine_selftest()) std::abort();
  // Guest calls in service need a TEB; nothing here reads through FS.
  tarn::native::g_fsbase = 0x000A0000;
}

// For the plain world only. After bring_up_memory_with_exe, call start_heap instead, since
// bring_up_memory would still see its own flag unset and map the modules again.
void bring_up_heap() {
  bring_up_memory();
  start_heap();
}

void start_heap() {
  static bool done = false;
  if (done) return;
  done = true;
  if (tarn::native::guest_heap_init(tarn::native::kGuestHeapBase, tarn::native::kGuestHeapSize) != 0) {
    std::fprintf(stderr, "guest world: the guest heap could not be created\n");
    std::abort();
  }
}

void bring_up_kernel32() {
  static bool done = false;
  if (done) return;
  done = true;
  tarn::native::host_imports_register_kernel32();
}

void bring_up_crt() {
  static bool done = false;
  if (done) return;
  done = true;
  tarn::native::host_imports_register_crt();
}

double clock_ns(clockid_t clock) {
  timespec ts;
  clock_gettime(clock, &ts);
  return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

// The emitted call must preserve ECX, the loop counter, and calls must be at least 1: with 0, the
// first dec wraps to 0xFFFFFFFF. The time includes the loop's own dec and jnz.
double ns_per_loop_call(std::uint32_t at, const std::function<void(Asm&)>& call, std::uint32_t calls, int rounds,
                        VexmCpu* last, clockid_t clock) {
  Asm loop(at);
  loop.mov_ecx(calls);
  std::uint32_t top = loop.here();
  call(loop);
  // 0x49 is dec ecx, which sets the zero flag that jnz tests.
  loop.bytes({0x49}).jnz(top).ret().place();
  VexmCpu own;
  if (!last) last = &own;
  double best = 1e30;
  for (int round = 0; round < rounds; ++round) {
    *last = fresh_cpu();
    // The loop's final ret pops this word, so each round needs a new one along with its fresh CPU.
    push(*last, kScratch);
    double t0 = clock_ns(clock);
    tarn::native::engine_call(at, last);
    double ns = (clock_ns(clock) - t0) / calls;
    // A nonzero ECX means that the loop ended early or the call changed the counter, which would
    // make the division by calls wrong.
    if (last->gpr[VEXM_ECX] != 0) {
      std::fprintf(stderr, "guest world: the loop at 0x%08x did not run as written\n", at);
      std::exit(1);
    }
    if (ns < best) best = ns;
  }
  return best;
}

void map_pages(std::uint32_t addr, std::uint32_t size) { map_or_fail(addr, size); }

VexmCpu fresh_cpu(std::uint32_t esp) {
  VexmCpu cpu;
  vexm_cpu_reset(&cpu);
  cpu.gpr[VEXM_ESP] = esp;
  return cpu;
}

// ESP moves first, so it always points at the word pushed last.
void push(VexmCpu& cpu, std::uint32_t value) {
  cpu.gpr[VEXM_ESP] -= 4;
  guest_write32(cpu.gpr[VEXM_ESP], value);
}

// Pushes in reverse, so the first argument ends up nearest the return address. For {1, 2}, ESP
// starts at 0x2633FF00; 2 goes to 0x2633FEFC, 1 to 0x2633FEF8 and the return address to
// 0x2633FEF4. The body is called directly as a C++ function, not through the engine.
VexmCpu run_body(void (*body)(VexmCpu*), std::initializer_list<std::uint32_t> args) {
  VexmCpu cpu = fresh_cpu();
  std::vector<std::uint32_t> words(args);
  for (auto w = words.rbegin(); w != words.rend(); ++w) push(cpu, *w);
  push(cpu, kScratch);
  body(&cpu);
  return cpu;
}

std::uint32_t run_row(const char* dll, const char* name, std::initializer_list<std::uint32_t> args) {
  const tarn::native::HostImport* row = tarn::native::host_import_find(dll, name, 0, nullptr);
  if (!row) {
    std::fprintf(stderr, "guest world: %s!%s has no host row\n", dll, name);
    std::abort();
  }
  return run_body(row->fn, args).gpr[VEXM_EAX];
}

Asm& Asm::bytes(std::initializer_list<std::uint8_t> bytes) {
  b_.insert(b_.end(), bytes.begin(), bytes.end());
  return *this;
}

// Lowest byte first, as x86 reads it: 0x12345678 becomes 78 56 34 12.
Asm& Asm::imm32(std::uint32_t v) {
  return bytes({static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v >> 16),
                static_cast<std::uint8_t>(v >> 24)});
}

// The displacement counts from the next instruction. After the opcode, here() is the address of
// the 4-byte field, so 4 more reaches its end: a call at 0x1000 to 0x1010 stores 0x1010 - 0x1005 =
// 0xB.
Asm& Asm::rel32(std::uint8_t op, std::uint32_t target) {
  bytes({op});
  return imm32(target - (here() + 4));
}

std::uint32_t Asm::place() {
  guest_write_bytes(at_, b_.data(), static_cast<std::uint32_t>(b_.size()));
  // Comes after the write, so that a new translation is made from the new bytes.
  tarn::native::engine_invalidate_memory(at_, static_cast<std::uint32_t>(b_.size()));
  return at_;
}

}  // namespace ziz::host
