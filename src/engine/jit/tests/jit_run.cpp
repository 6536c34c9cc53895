// Test-only command: runs raw guest bytes through the JIT engine and prints
// the run status, its message and the registers.
//
//   vexmill_jit_run [--at ADDR] [--esp ADDR] [--ret ADDR] [--budget N]
//                   [--reg NAME=VALUE]... FILE|-
//
// The bytes are placed at ADDR (default 00070000) in a 16 MiB guest window,
// the return address (default 00080000) is stored at [ESP] (default ADDR +
// 7FC), and reaching it stops the run as an interception point.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "vexmill/jit.h"
#include "vexmill_internal/chain.h"

namespace {

// The window covers 00010000 up to, but not including, 01000000. An address below its base is as
// much outside as one past its end.
constexpr uint32_t kGuestBase = 0x00010000;
constexpr uint32_t kGuestSize = 0x01000000 - kGuestBase;

struct Options {
  uint32_t at = 0x00070000;
  uint32_t esp = 0;
  // Kept apart from the value so that --esp 0 counts as given and is not replaced by the default.
  bool esp_given = false;
  uint32_t ret = 0x00080000;
  uint64_t budget = 1000000;
  uint32_t regs[8] = {};
  const char* input = nullptr;
};

// Returns the exit status for a bad command line, 2. A failure in reading, placing or engine
// creation gives 1, and a finished run gives 0 whatever its status.
int usage(const char* why) {
  std::fprintf(stderr,
               "vexmill_jit_run: %s\nusage: vexmill_jit_run [--at ADDR] [--esp ADDR] [--ret ADDR] [--budget N] "
               "[--reg NAME=VALUE]... FILE|-\n",
               why);
  return 2;
}

// Takes the number only if the whole text is consumed. A null text, which is what an option at the
// end of the line passes, is refused here. On overflow strtoull yields the largest 64-bit value,
// so the callers' check against FFFFFFFF also catches addresses that are too long.
bool parse_number(const char* text, uint64_t* out, int base) {
  if (!text || !*text) return false;
  char* end = nullptr;
  *out = std::strtoull(text, &end, base);
  return end && *end == '\0';
}

// Splits at the first '=' and compares the name exactly with the engine's own 32-bit register
// names, so the index found is also the index into the register array. The value is hexadecimal:
// NAME=10 stores 16.
bool parse_reg(const char* text, uint32_t regs[8]) {
  const char* eq = std::strchr(text, '=');
  if (!eq) return false;
  const std::string name(text, eq);
  for (int r = 0; r < 8; ++r) {
    if (name != vexm_reg_name(r, 4)) continue;
    uint64_t v = 0;
    if (!parse_number(eq + 1, &v, 16) || v > 0xFFFFFFFFu) return false;
    regs[r] = static_cast<uint32_t>(v);
    return true;
  }
  return false;
}

bool read_all(const char* path, std::vector<uint8_t>* out) {
  FILE* f = std::strcmp(path, "-") == 0 ? stdin : std::fopen(path, "rb");
  if (!f) return false;
  uint8_t chunk[4096];
  size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) out->insert(out->end(), chunk, chunk + n);
  // The error state has to be read before fclose, after which the stream may not be used. A read
  // that fails midway returns false even though some bytes were already appended.
  const bool ok = !std::ferror(f);
  if (f != stdin) std::fclose(f);
  return ok;
}

// The user pointer is the return address registered in main; the run is intercepted once EIP
// equals it.
int intercept_at_return(const VexmCpu* cpu, void* user, void*) {
  return cpu->eip == *static_cast<const uint32_t*>(user);
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
    uint64_t v = 0;
    if (arg == "--at" || arg == "--esp" || arg == "--ret") {
      if (!parse_number(value, &v, 16) || v > 0xFFFFFFFFu) return usage(("bad address for " + arg).c_str());
      (arg == "--at" ? o.at : arg == "--esp" ? o.esp : o.ret) = static_cast<uint32_t>(v);
      if (arg == "--esp") o.esp_given = true;
      ++i;
    } else if (arg == "--budget") {
      if (!parse_number(value, &v, 10)) return usage("bad number for --budget");
      o.budget = v;
      ++i;
    } else if (arg == "--reg") {
      if (!value || !parse_reg(value, o.regs)) return usage("--reg wants NAME=HEX with a 32-bit register name");
      ++i;
    } else if (!o.input && (arg == "-" || arg[0] != '-')) {
      // Only the first such argument is the input; a second one falls through to the
      // unknown-argument error.
      o.input = argv[i];
    } else {
      return usage(("unknown argument " + arg).c_str());
    }
  }
  if (!o.input) return usage("no input named");
  std::vector<uint8_t> code;
  if (!read_all(o.input, &code)) {
    std::fprintf(stderr, "vexmill_jit_run: cannot read %s\n", o.input);
    return 1;
  }
  // Worked out after the loop because --at may follow other options. With the default ADDR this
  // gives 000707FC.
  if (!o.esp_given) o.esp = o.at + 0x7FC;

  // The vector owns the zero-filled guest memory and mem only points into it, so it must not be
  // resized or go away while the engine is in use.
  std::vector<uint8_t> window(kGuestSize);
  VexmMem mem{};
  mem.host_base = window.data();
  mem.guest_base = kGuestBase;
  mem.size = kGuestSize;
  if (!vexm_mem_write_bytes(&mem, o.at, code.data(), static_cast<uint32_t>(code.size())) ||
      !vexm_mem_write(&mem, o.esp, 4, o.ret)) {
    std::fprintf(stderr, "vexmill_jit_run: the code or the stack lies outside the guest window %08X-%08X\n",
                 kGuestBase, kGuestBase + kGuestSize);
    return 1;
  }
  char err[512];
  VexmJitEngine* e = vexm_jit_engine_create(&mem, 1u << 20, 4096, err, sizeof err);
  if (!e) {
    std::fprintf(stderr, "vexmill_jit_run: %s\n", err);
    return 1;
  }
  // The engine is handed the address of o.ret, so o has to outlive every run.
  vexm_jit_engine_set_intercept(e, intercept_at_return, &o.ret);

  VexmCpu cpu;
  vexm_cpu_reset(&cpu);
  std::memcpy(cpu.gpr, o.regs, sizeof cpu.gpr);
  // Set after the copy, so a --reg value for this register is overridden and --esp, or its
  // default, decides.
  cpu.gpr[VEXM_ESP] = o.esp;
  cpu.eip = o.at;
  const VexmRunStatus status = vexm_jit_engine_run(e, &cpu, nullptr, o.budget, err, sizeof err);
  std::printf("status %d \"%s\"\nmessage: %s\n", static_cast<int>(status), vexm_jit_run_status_name(status), err);
  for (int r = 0; r < 8; ++r) std::printf("%s=%08X ", vexm_reg_name(r, 4), cpu.gpr[r]);
  std::printf("EIP=%08X EFLAGS=%08X\n", cpu.eip, vexm_cpu_eflags(&cpu));
  vexm_jit_engine_destroy(e);
  return 0;
}
