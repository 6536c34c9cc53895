// Figures of the JIT engine, each against a baseline measured in the same
// run: translation time per guest instruction (against decoding alone), host
// bytes per guest instruction, integer kernels against the same bytes run
// natively, and the resident memory an engine of the default size costs.
// A command to run by hand, not a test.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "block_gen.hpp"
#include "vexmill/jit.h"
#include "ziz_native32/runner.hpp"

namespace {

namespace n32 = ziz::native32;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

long resident_kib() {
  FILE* f = std::fopen("/proc/self/statm", "r");
  if (!f) return -1;
  long size = 0, resident = 0;
  const int got = std::fscanf(f, "%ld %ld", &size, &resident);
  std::fclose(f);
  return got == 2 ? resident * 4 : -1;
}

// Kernels: ESI = the array, ECX = its length in dwords (bytes for the checksum).
struct Kernel {
  const char* name;
  Bytes code;
  uint32_t count;
  bool resets_data;  // the kernel changes its array (the sort)
};

Kernel array_sum() {
  // xor eax, eax; L: add eax, [esi]; add esi, 4; dec ecx; jnz L
  return {"array sum", {0x31, 0xC0, 0x03, 0x06, 0x83, 0xC6, 0x04, 0x49, 0x75, 0xF8}, 0x8000, false};
}

Kernel checksum() {
  // xor eax, eax; L: movzx edx, byte [esi]; add eax, edx; rol eax, 5; xor eax, edx; inc esi; dec ecx; jnz L
  return {"checksum",
          {0x31, 0xC0, 0x0F, 0xB6, 0x16, 0x01, 0xD0, 0xC1, 0xC0, 0x05, 0x31, 0xD0, 0x46, 0x49, 0x75, 0xF2},
          0x20000,
          false};
}

Kernel bubble_sort() {
  // outer: xor edx, edx; mov edi, esi; mov ebp, ecx; dec ebp
  // inner: mov eax, [edi]; mov ebx, [edi+4]; cmp eax, ebx; jbe skip
  //        mov [edi], ebx; mov [edi+4], eax; mov edx, 1
  // skip:  add edi, 4; dec ebp; jnz inner; test edx, edx; jnz outer
  Bytes c = {0x31, 0xD2, 0x89, 0xF7, 0x89, 0xCD, 0x4D,
             0x8B, 0x07, 0x8B, 0x5F, 0x04, 0x39, 0xD8, 0x76, 0x0A,
             0x89, 0x1F, 0x89, 0x47, 0x04, 0xBA, 0x01, 0x00, 0x00, 0x00,
             0x83, 0xC7, 0x04, 0x4D, 0x75, 0xE7, 0x85, 0xD2, 0x75, 0xDC};
  return {"bubble sort", c, 400, true};
}

int intercept_at(const VexmCpu* cpu, void* user, void*) { return cpu->eip == *static_cast<uint32_t*>(user); }

void translation_figures() {
  // Random straight-line code, translated block by block into one buffer.
  std::vector<uint8_t> guest(1u << 20, 0);
  VexmMem mem{};
  mem.host_base = guest.data();
  mem.guest_base = 0x00100000;
  mem.size = static_cast<uint32_t>(guest.size());
  vexm_diff::Rng rng(0x5EED);
  const vexm_jit_diff::Layout layout{mem.guest_base, mem.guest_base + 0x80000, mem.guest_base + 0xF0000};
  const vexm_jit_diff::Program p = vexm_jit_diff::generate(rng, layout, vexm_jit_diff::Shape::straight, 6000);
  std::memcpy(guest.data(), p.bytes.data(), p.bytes.size());
  const uint32_t end = mem.guest_base + static_cast<uint32_t>(p.bytes.size());

  std::vector<uint8_t> code(1u << 16);
  double best_translate = 1e9, best_decode = 1e9;
  uint64_t instructions = 0, host_bytes = 0;
  for (int trial = 0; trial < 5; ++trial) {
    instructions = host_bytes = 0;
    auto t0 = Clock::now();
    for (uint32_t eip = mem.guest_base; eip < end;) {
      VexmJitTranslation t;
      char err[256];
      if (vexm_jit_translate(&mem, eip, code.data(), code.size(), &t, err, sizeof err) != 0) {
        eip += 1;  // an instruction the translator refuses: step over a byte is enough for a figure
        continue;
      }
      instructions += t.instructions;
      host_bytes += t.host_bytes;
      eip += t.guest_length;
    }
    best_translate = std::min(best_translate, seconds_since(t0));
    t0 = Clock::now();
    uint64_t decoded = 0;
    for (uint32_t eip = mem.guest_base; eip < end;) {
      VexmInsn insn;
      const uint32_t n = vexm_decode(guest.data() + (eip - mem.guest_base), end - eip, &insn);
      eip += n ? n : 1;
      ++decoded;
    }
    best_decode = std::min(best_decode, seconds_since(t0));
    if (decoded == 0) return;
  }
  const double per_insn = best_translate / static_cast<double>(instructions) * 1e9;
  const double per_decode = best_decode / static_cast<double>(instructions) * 1e9;
  std::printf("translation: %.0f ns per guest instruction, %.1fx decoding alone (%.0f ns)\n", per_insn,
              per_insn / per_decode, per_decode);
  std::printf("host code: %.1f bytes per guest instruction (%llu instructions, %llu bytes)\n",
              static_cast<double>(host_bytes) / static_cast<double>(instructions),
              static_cast<unsigned long long>(instructions), static_cast<unsigned long long>(host_bytes));
}

void kernel_figures() {
  std::string why;
  if (!n32::available(&why)) {
    std::printf("kernels: native 32-bit code cannot run here (%s)\n", why.c_str());
    return;
  }
  std::string error;
  auto runner = n32::Runner::open({}, &error);
  if (!runner) {
    std::printf("kernels: %s\n", error.c_str());
    return;
  }
  VexmMem mem{};
  mem.host_base = runner->host(runner->base(), runner->size());
  mem.guest_base = runner->base();
  mem.size = runner->size();
  const uint32_t array = runner->data_address();
  std::vector<uint8_t> data(0x20000);
  vexm_diff::Rng rng(42);
  for (uint8_t& b : data) b = static_cast<uint8_t>(rng.next());

  for (const Kernel& k : {array_sum(), checksum(), bubble_sort()}) {
    n32::State in;
    in.gpr[n32::ESI] = array;
    in.gpr[n32::ECX] = k.count;
    in.gpr[n32::ESP] = runner->stack_top();
    auto fresh = [&] { std::memcpy(runner->host(array, static_cast<uint32_t>(data.size())), data.data(), data.size()); };

    double native = 1e9;
    n32::Result nr;
    for (int trial = 0; trial < 5; ++trial) {
      fresh();
      const auto t0 = Clock::now();
      nr = runner->run_bytes(k.code.data(), k.code.size(), in);
      native = std::min(native, seconds_since(t0));
    }
    if (!nr.exited()) {
      std::printf("%s: did not run natively: %s\n", k.name, n32::describe(nr).c_str());
      continue;
    }
    char err[512];
    VexmJitEngine* e = vexm_jit_engine_create(&mem, 1u << 24, 1u << 16, err, sizeof err);
    if (!e) {
      std::printf("%s: %s\n", k.name, err);
      continue;
    }
    uint32_t stop = runner->code_address() + static_cast<uint32_t>(k.code.size());
    vexm_jit_engine_set_intercept(e, intercept_at, &stop);
    double jit = 1e9;
    VexmCpu cpu{};
    for (int trial = 0; trial < 6; ++trial) {
      fresh();
      vexm_cpu_reset(&cpu);
      std::memcpy(cpu.gpr, in.gpr, sizeof cpu.gpr);
      cpu.eip = runner->code_address();
      const auto t0 = Clock::now();
      const VexmRunStatus status = vexm_jit_engine_run(e, &cpu, nullptr, ~0ull, err, sizeof err);
      const double t = seconds_since(t0);
      if (status != VEXM_RUN_INTERCEPTED) {
        std::printf("%s: engine stopped with %s: %s\n", k.name, vexm_jit_run_status_name(status), err);
        break;
      }
      if (trial > 0) jit = std::min(jit, t);  // the first run translates
    }
    vexm_jit_engine_destroy(e);
    const bool same = cpu.gpr[VEXM_EAX] == nr.state.gpr[n32::EAX];
    std::printf("%s: native %.3f ms, engine %.3f ms, %.1fx native%s\n", k.name, native * 1e3, jit * 1e3,
                jit / native, same ? "" : " (RESULTS DIFFER)");
  }
}

void memory_figures() {
  std::vector<uint8_t> window(1u << 16);
  VexmMem mem{};
  mem.host_base = window.data();
  mem.size = static_cast<uint32_t>(window.size());
  const long before = resident_kib();
  char err[512];
  VexmJitEngine* e = vexm_jit_engine_create(&mem, size_t{512} << 20, 2097152, err, sizeof err);
  const long after = resident_kib();
  if (!e) {
    std::printf("default engine: %s\n", err);
    return;
  }
  VexmJitEngineStats s;
  vexm_jit_engine_stats(e, &s);
  std::printf("default engine (%llu MiB of code, 2097152 blocks): resident memory +%.1f MiB of a %.1f MiB process\n",
              static_cast<unsigned long long>(s.code_capacity >> 20), static_cast<double>(after - before) / 1024.0,
              static_cast<double>(after) / 1024.0);
  vexm_jit_engine_destroy(e);
}

}  // namespace

int main() {
  std::printf("vexmill JIT (%s code memory)\n", vexm_jit_engine_mechanism());
  memory_figures();
  translation_figures();
  kernel_figures();
  return 0;
}
