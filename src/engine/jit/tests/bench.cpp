// Figures of the JIT engine, each against a baseline measured in the same
// run: translation time per guest instruction (against decoding alone), host
// bytes per guest instruction, integer, x87 and SSE kernels against the same
// bytes run natively and under qemu-i386 as an i386 Linux program (the engine
// chained, as the host runs it, and through the run loop; the results and
// the array compared with the native run's), host instructions per guest
// instruction in the kernels' blocks, the cost of a call answered by a host
// leaf against the dispatcher, the share of conditions lowered inline, and
// the resident memory an engine of the default size costs.
// A command to run by hand, not a test.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include <Zydis/Zydis.h>

#include "block_gen.hpp"
#include "qemu_baseline.hpp"
#include "vexmill/jit.h"
#include "vexmill_internal/chain.h"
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
  bool floating = false;  // x87 or SSE, at the host's control word: not in the integer figures
};

// The floating-point kernels' operands, near the array's end.
constexpr uint32_t kFpData = 0x1FF00;

void put32(Bytes& c, uint32_t v) {
  for (int k = 0; k < 4; ++k) c.push_back(static_cast<uint8_t>(v >> (8 * k)));
}
// opcode, ModRM [esi + disp32] with reg (or a digit), disp32 = kFpData + offset.
void fp_operand(Bytes& c, std::initializer_list<uint8_t> op, int reg, uint32_t offset) {
  c.insert(c.end(), op);
  c.push_back(static_cast<uint8_t>(0x80 | reg << 3 | 6));
  put32(c, kFpData + offset);
}
void dec_ecx_jnz_to_start(Bytes& c) {
  c.push_back(0x49);
  c.insert(c.end(), {0x0F, 0x85});
  put32(c, static_cast<uint32_t>(-static_cast<int32_t>(c.size() + 4)));
}

Kernel x87_kernel() {
  // y = (y * a + b) * c - y, its square stored, y = b again: FLD/FMUL/FADD/FSUBP/FSTP on doubles and a float.
  Bytes c;
  fp_operand(c, {0xDD}, 0, 0);        // fld qword [y]
  fp_operand(c, {0xDC}, 1, 8);        // fmul qword [a]
  fp_operand(c, {0xDC}, 0, 16);       // fadd qword [b]
  fp_operand(c, {0xD8}, 1, 32);       // fmul dword [c]
  fp_operand(c, {0xDD}, 0, 0);        // fld qword [y]
  c.insert(c.end(), {0xDE, 0xE9, 0xD9, 0xC0, 0xDE, 0xC9});  // fsubp st(1), st; fld st(0); fmulp
  fp_operand(c, {0xDD}, 3, 40);       // fstp qword [sq]
  fp_operand(c, {0xDD}, 0, 16);       // fld qword [b]
  fp_operand(c, {0xDD}, 3, 0);        // fstp qword [y]
  dec_ecx_jnz_to_start(c);
  Kernel k{"x87", c, 1000000, false};
  k.floating = true;
  return k;
}

Kernel sse_kernel() {
  // x = x * m + b on four floats, its square shuffled and stored: MOVAPS/MULPS/ADDPS/SHUFPS.
  Bytes c;
  fp_operand(c, {0x0F, 0x28}, 0, 64);   // movaps xmm0, [x]
  fp_operand(c, {0x0F, 0x59}, 0, 80);   // mulps xmm0, [m]
  fp_operand(c, {0x0F, 0x58}, 0, 96);   // addps xmm0, [b]
  c.insert(c.end(), {0x0F, 0x28, 0xC8, 0x0F, 0x59, 0xC8, 0x0F, 0xC6, 0xC9, 0x1B});  // movaps, mulps, shufps xmm1
  fp_operand(c, {0x0F, 0x29}, 1, 112);  // movaps [out], xmm1
  fp_operand(c, {0x0F, 0x29}, 0, 64);   // movaps [x], xmm0
  dec_ecx_jnz_to_start(c);
  Kernel k{"SSE", c, 1000000, false};
  k.floating = true;
  return k;
}

void fill_fp_data(uint8_t* p) {
  const double y = 0.5, a = 0.999, b = 0.25;
  const float cf = 1.0001f;
  const float x[4] = {0.5f, 0.25f, 0.125f, 1.0f}, m[4] = {0.999f, 0.998f, 0.997f, 0.996f},
              add[4] = {0.001f, 0.002f, 0.003f, 0.004f};
  std::memcpy(p, &y, 8);
  std::memcpy(p + 8, &a, 8);
  std::memcpy(p + 16, &b, 8);
  std::memcpy(p + 32, &cf, 4);
  std::memcpy(p + 64, x, 16);
  std::memcpy(p + 80, m, 16);
  std::memcpy(p + 96, add, 16);
}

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

Kernel alu_loop() {
  // L: lea edx, [eax + ecx*2]; xor eax, edx; add eax, 0x9E3779B9; shr edx, 3; sub eax, edx; dec ecx; jnz L
  return {"ALU loop",
          {0x8D, 0x14, 0x48, 0x31, 0xD0, 0x05, 0xB9, 0x79, 0x37, 0x9E, 0xC1, 0xEA, 0x03, 0x29, 0xD0, 0x49, 0x75, 0xEE},
          2000000,
          false};
}

Kernel branchy_search() {
  // Counts the dwords below 0x80000000, branching on each one (random data).
  // xor eax, eax; L: mov edx, [esi]; cmp edx, 0x80000000; jae S; inc eax; S: add esi, 4; dec ecx; jnz L
  return {"branchy search",
          {0x31, 0xC0, 0x8B, 0x16, 0x81, 0xFA, 0x00, 0x00, 0x00, 0x80, 0x73, 0x01, 0x40, 0x83, 0xC6, 0x04, 0x49, 0x75,
           0xEF},
          0x8000,
          false};
}

// EBX = the code address + 16: four 16-byte handlers chosen by ECX & 3.
Kernel indirect_jumps() {
  // top: mov edx, ecx; and edx, 3; shl edx, 4; add edx, ebx; jmp edx; 4 x nop
  Bytes c = {0x89, 0xCA, 0x83, 0xE2, 0x03, 0xC1, 0xE2, 0x04, 0x01, 0xDA, 0xFF, 0xE2, 0x90, 0x90, 0x90, 0x90};
  for (int i = 0; i < 4; ++i) {
    // add eax, imm32; dec ecx; jnz top (rel32); jmp end; nop; nop
    const int32_t back = -(16 + 16 * i + 12);
    const uint8_t over = static_cast<uint8_t>(80 - (16 + 16 * i + 14));
    const Bytes h = {0x05, static_cast<uint8_t>(0x11 * (i + 1)), 0, 0, 0, 0x49, 0x0F, 0x85,
                     static_cast<uint8_t>(back), static_cast<uint8_t>(back >> 8), static_cast<uint8_t>(back >> 16),
                     static_cast<uint8_t>(back >> 24), 0xEB, over, 0x90, 0x90};
    c.insert(c.end(), h.begin(), h.end());
  }
  return {"indirect jumps", c, 1000000, false};
}

constexpr uint32_t kCallee = 10;  // offset of the called function in the call kernel

Kernel call_return() {
  // L: call f; dec ecx; jnz L; jmp end; f: add eax, ecx; ret
  return {"call/return", {0xE8, 0x05, 0x00, 0x00, 0x00, 0x49, 0x75, 0xF8, 0xEB, 0x03, 0x01, 0xC8, 0xC3}, 1000000,
          false};
}

// One block that is all exit: the cost of a step itself.
Kernel loop_step() {
  return {"LOOP to itself", {0xE2, 0xFE}, 2000000, false};  // L: loop L
}

Kernel memory_copy() {
  // EDI = ESI + 64 KiB. L: mov eax, [esi]; mov [edi], eax; add esi, 4; add edi, 4; dec ecx; jnz L
  return {"memory copy", {0x8B, 0x06, 0x89, 0x07, 0x83, 0xC6, 0x04, 0x83, 0xC7, 0x04, 0x49, 0x75, 0xF3}, 0x4000,
          true};
}

struct Stop {
  uint32_t at;
  uint32_t callee = 0;  // guest function answered by a leaf or the dispatcher; 0 none
};
bool stops_at(const Stop* s, uint32_t eip) { return eip == s->at || (s->callee && eip == s->callee); }
int intercept_at(const VexmCpu* cpu, void* user, void*) { return stops_at(static_cast<Stop*>(user), cpu->eip); }
int boundary_at(uint32_t eip, void* user) { return stops_at(static_cast<Stop*>(user), eip); }
uint32_t stop_of(void* frame) { return static_cast<Stop*>(frame)->at; }

// What the call kernel's function does, as a host leaf and as a dispatched body.
int callee_leaf(VexmCpu* cpu) {
  cpu->gpr[VEXM_EAX] += cpu->gpr[VEXM_ECX];
  cpu->gpr[VEXM_ESP] += 4;
  return 1;
}
const void* callee_resolver(uint32_t target, void* user) {
  return target == static_cast<Stop*>(user)->callee ? reinterpret_cast<const void*>(&callee_leaf) : nullptr;
}
VexmMem* dispatch_mem = nullptr;
int callee_dispatch(VexmCpu* cpu, void* user, void*) {
  if (cpu->eip == static_cast<Stop*>(user)->at) return 1;
  uint32_t ret = 0;
  if (!vexm_mem_read(dispatch_mem, cpu->gpr[VEXM_ESP], 4, &ret)) return 1;
  callee_leaf(cpu);
  cpu->eip = ret;
  return 0;
}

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
  uint64_t instructions = 0, host_bytes = 0, cond_total = 0, cond_inline = 0, cond_static = 0;
  for (int trial = 0; trial < 5; ++trial) {
    instructions = host_bytes = cond_total = cond_inline = cond_static = 0;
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
      cond_total += t.cond_total;
      cond_inline += t.cond_inline;
      cond_static += t.cond_static;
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
  if (cond_total)
    std::printf("conditions of that code (SETcc): %llu of %llu lowered inline (%.1f%%), %llu without a run-time check\n",
                static_cast<unsigned long long>(cond_inline), static_cast<unsigned long long>(cond_total),
                100.0 * static_cast<double>(cond_inline) / static_cast<double>(cond_total),
                static_cast<unsigned long long>(cond_static));
}

// Kernel timings are the best of this many runs: the machine may be shared.
constexpr int kTrials = 15;

// How the engine runs a kernel: every exit through the run loop, chained,
// and for the call kernel with its function answered by a leaf or by the dispatcher.
enum class Mode { unchained, chained, leaf, dispatch };

struct Timing {
  double seconds = 1e9;  // best of the runs after the translating one (from cold: of the translating ones)
  uint64_t entries = 0, chained = 0, cond_total = 0, cond_inline = 0, instructions = 0;
  bool ok = false;
  uint32_t eax = 0;
  bool same_memory = false;  // the array ends as it did natively
};

// One run as the engine and the processor see it: where it starts and
// stops, its registers, and the bytes placed at the code address first
// (none when the code is already in the arena).
struct Job {
  const char* name;
  const Bytes* code;
  uint32_t entry, stop;
  n32::State in;
  uint32_t callee = 0;
};

// With --perf-map: every translated block named by its guest EIP in the
// map perf reads for code it finds no symbols for.
FILE* perf_map = nullptr;
void note_block(void* user, uint32_t eip, const void* code, size_t bytes) {
  std::fprintf(static_cast<FILE*>(user), "%lx %zx guest_%08X\n", reinterpret_cast<unsigned long>(code), bytes, eip);
}

struct Bench {
  n32::Runner* runner;
  VexmMem mem{};
  uint32_t array;
  std::vector<uint8_t> data = std::vector<uint8_t>(0x20000);
  std::vector<uint8_t> native_after;  // the array after the last native run

  const uint8_t* host_array() const { return runner->host(array, static_cast<uint32_t>(data.size())); }
  void fresh() { std::memcpy(runner->host(array, static_cast<uint32_t>(data.size())), data.data(), data.size()); }

  n32::State input(const Kernel& k) const {
    n32::State in;
    in.gpr[n32::ESI] = array;
    in.gpr[n32::EDI] = array + 0x10000;
    in.gpr[n32::EBX] = runner->code_address() + 16;
    in.gpr[n32::ECX] = k.count;
    in.gpr[n32::ESP] = runner->stack_top();
    return in;
  }

  Job job(const Kernel& k, Mode mode) const {
    Job j{k.name, &k.code, runner->code_address(), runner->code_address() + static_cast<uint32_t>(k.code.size()),
          input(k)};
    if (mode == Mode::leaf || mode == Mode::dispatch) j.callee = runner->code_address() + kCallee;
    return j;
  }

  double native(const Kernel& k, n32::Result* out) {
    double best = 1e9;
    for (int trial = 0; trial < kTrials; ++trial) {
      fresh();
      const auto t0 = Clock::now();
      *out = runner->run_bytes(k.code.data(), k.code.size(), input(k));
      best = std::min(best, seconds_since(t0));
    }
    native_after.assign(host_array(), host_array() + data.size());
    return best;
  }

  Timing engine(const Kernel& k, Mode mode) { return engine(job(k, mode), mode, kTrials, false); }

  // The best of `trials` runs after a translating one; from cold, of
  // `trials` runs each on a new engine, translation included.
  Timing engine(const Job& j, Mode mode, int trials, bool cold) {
    Timing r;
    char err[512];
    VexmJitEngine* e = nullptr;
    Stop stop{j.stop, j.callee};
    if (j.code)
      std::memcpy(runner->host(runner->code_address(), static_cast<uint32_t>(j.code->size())), j.code->data(),
                  j.code->size());
    VexmCpu cpu{};
    for (int trial = 0; trial <= trials; ++trial) {
      if (cold && trial == trials) break;
      if (!e || cold) {
        vexm_jit_engine_destroy(e);
        e = new_engine(mode, &stop, err, sizeof err);
        if (!e) {
          std::printf("%s: %s\n", j.name, err);
          return r;
        }
      }
      fresh();
      vexm_cpu_reset(&cpu);
      std::memcpy(cpu.gpr, j.in.gpr, sizeof cpu.gpr);
      cpu.eip = j.entry;
      VexmJitEngineStats before;
      vexm_jit_engine_stats(e, &before);
      const auto t0 = Clock::now();
      const VexmRunStatus status = vexm_jit_engine_run(e, &cpu, &stop, ~0ull, err, sizeof err);
      const double t = seconds_since(t0);
      if (status != VEXM_RUN_INTERCEPTED || cpu.eip != stop.at) {
        std::printf("%s: engine stopped with %s at %08X: %s\n", j.name, vexm_jit_run_status_name(status), cpu.eip, err);
        vexm_jit_engine_destroy(e);
        return r;
      }
      VexmJitEngineStats after;
      vexm_jit_engine_stats(e, &after);
      r.entries = after.entries - before.entries;
      r.chained = after.chained_transfers - before.chained_transfers;
      r.instructions = after.instructions;
      if (trial > 0 || cold) r.seconds = std::min(r.seconds, t);  // a warm run's first pass translates
    }
    VexmJitEngineStats s;
    vexm_jit_engine_stats(e, &s);
    r.cond_total = s.cond_total;
    r.cond_inline = s.cond_inline;
    vexm_jit_engine_destroy(e);
    r.ok = true;
    r.eax = cpu.gpr[VEXM_EAX];
    r.same_memory = std::memcmp(host_array(), native_after.data(), native_after.size()) == 0;
    return r;
  }

  VexmJitEngine* new_engine(Mode mode, Stop* stop, char* err, int errlen) {
    VexmJitEngine* e = vexm_jit_engine_create(&mem, 1u << 24, 1u << 16, err, static_cast<unsigned>(errlen));
    if (!e) return nullptr;
    if (perf_map) vexm_jit_engine_set_translate_watch(e, note_block, perf_map);
    vexm_jit_engine_set_intercept(e, intercept_at, stop);
    vexm_jit_engine_set_boundary(e, boundary_at, stop);
    bool set = mode == Mode::unchained || vexm_jit_engine_set_run_stop(e, stop_of, err, errlen);
    if (mode == Mode::leaf) set = set && vexm_jit_engine_set_leaves(e, callee_resolver, stop, err, errlen);
    if (mode == Mode::dispatch) {
      dispatch_mem = &mem;
      vexm_jit_engine_set_dispatch(e, callee_dispatch, stop);
    }
    if (set) return e;
    vexm_jit_engine_destroy(e);
    return nullptr;
  }
};

double ns_per(double seconds, uint64_t n) { return n ? seconds / static_cast<double>(n) * 1e9 : 0.0; }

// Host instructions in the bodies of a kernel's blocks (chain entry to the
// tails), translated one after another over its bytes: {host, guest}.
std::pair<uint64_t, uint64_t> host_instructions(const VexmMem& mem, uint32_t at, const Kernel& k) {
  ZydisDecoder decoder;
  ZydisDecoderInit(&decoder, ZYDIS_MACHINE_MODE_LONG_64, ZYDIS_STACK_WIDTH_64);
  VexmJitChain* chain = vexm_jit_chain_create(64);
  const VexmJitTranslateContext ctx{nullptr, nullptr, chain, nullptr, nullptr, nullptr, 1};
  std::vector<uint8_t> code(1u << 16);
  uint64_t host = 0, guest = 0;
  for (uint32_t eip = at; eip < at + k.code.size();) {
    VexmJitTranslation t;
    char err[256];
    if (vexm_jit_translate_bounded(&mem, eip, code.data(), code.size(), &ctx, &t, err, sizeof err) != 0) break;
    for (size_t pos = vexm_jit_chain_entry_offset(); pos < t.body_bytes;) {
      ZydisDecodedInstruction insn;
      if (ZYAN_FAILED(ZydisDecoderDecodeInstruction(&decoder, nullptr, code.data() + pos, t.body_bytes - pos, &insn)))
        break;
      pos += insn.length;
      ++host;
    }
    guest += t.instructions;
    eip += t.guest_length;
  }
  vexm_jit_chain_destroy(chain);
  return {host, guest};
}

// The real-code kernel: zlib's deflate and inflate, compiled for i386 from
// its source at -O1 and -O2 (real_code/), each image placed where it was
// linked. Steady state: 40 round trips on an engine that has run them once;
// from cold: one round trip on a new engine, translation included.
#ifdef VEXMILL_REAL_CODE_DIR
constexpr uint32_t kRealCodeBase = VEXMILL_REAL_CODE_BASE;
constexpr uint32_t kRealCodeWork = kRealCodeBase + 0x100000;
constexpr uint32_t kRealCodeWorkBytes = 0xF0000;
constexpr uint32_t kSteadyRounds = 40;

Bytes read_file(const std::string& path) {
  Bytes out;
  if (FILE* f = std::fopen(path.c_str(), "rb")) {
    uint8_t buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.insert(out.end(), buf, buf + n);
    std::fclose(f);
  }
  return out;
}

void real_code_figures(Bench& b, const char* only = nullptr) {
  n32::Runner& r = *b.runner;
  if (!r.host(kRealCodeBase, 1) || !r.host(kRealCodeWork, kRealCodeWorkBytes)) {
    std::printf("real code: the arena does not hold %08X to %08X, where the images are linked\n", kRealCodeBase,
                kRealCodeWork + kRealCodeWorkBytes);
    return;
  }
  std::printf("real code (zlib deflate + inflate of 64 KiB, level 6; steady: %u round trips after one; cold: one on a "
              "new engine, translation included):\n", kSteadyRounds);
  for (const char* level : {"O1", "O2"}) {
    if (only && std::strcmp(only, level) != 0) continue;
    const Bytes image = read_file(std::string(VEXMILL_REAL_CODE_DIR) + "/zlib_kernel_" + level + ".bin");
    if (image.empty() || image.size() > kRealCodeWork - kRealCodeBase) {
      std::printf("  zlib -%s: the image is missing or too large\n", level);
      continue;
    }
    std::memcpy(r.host(kRealCodeBase, static_cast<uint32_t>(image.size())), image.data(), image.size());
    std::string name = std::string("zlib -") + level;
    auto timed = [&](uint32_t rounds, Timing* steady, Timing* cold, double* native, uint32_t* eax) {
      n32::State in;
      in.gpr[n32::ECX] = rounds;
      in.gpr[n32::ESI] = kRealCodeWork;
      in.gpr[n32::EBX] = r.exit_address();
      in.gpr[n32::ESP] = r.stack_top();
      *native = 1e9;
      for (int trial = 0; trial < 5; ++trial) {
        const auto t0 = Clock::now();
        const n32::Result nr = r.run(kRealCodeBase, in);
        *native = std::min(*native, seconds_since(t0));
        if (!nr.exited()) {
          std::printf("  %s: did not run natively: %s\n", name.c_str(), n32::describe(nr).c_str());
          return false;
        }
        *eax = nr.state.gpr[n32::EAX];
      }
      b.native_after.assign(b.host_array(), b.host_array() + b.data.size());
      const Job j{name.c_str(), nullptr, kRealCodeBase, r.exit_address(), in};
      if (steady) *steady = b.engine(j, Mode::chained, 5, false);
      if (cold) *cold = b.engine(j, Mode::chained, 5, true);
      return true;
    };
    Timing steady, cold;
    double native_steady = 0, native_cold = 0;
    uint32_t eax_steady = 0, eax_cold = 0;
    if (!timed(kSteadyRounds, &steady, nullptr, &native_steady, &eax_steady) ||
        !timed(1, nullptr, &cold, &native_cold, &eax_cold) || !steady.ok || !cold.ok)
      continue;
    const double speed = native_steady / steady.seconds;
    const bool same = eax_steady != 0 && steady.eax == eax_steady && cold.eax == eax_cold;
    std::printf("  %-15s steady: native %8.3f ms | engine %8.3f ms, %5.1f%% speed | cold: native %6.3f ms | engine "
                "%8.3f ms, %5.1f%% speed, %llu guest instructions translated%s\n",
                name.c_str(), native_steady * 1e3, steady.seconds * 1e3, speed * 100, native_cold * 1e3,
                cold.seconds * 1e3, native_cold / cold.seconds * 100, static_cast<unsigned long long>(cold.instructions),
                same ? "" : " (RESULTS DIFFER)");
  }
}
#else
void real_code_figures(Bench&, const char* = nullptr) {
  std::printf("real code: not built (configure with VEXMILL_ZLIB_SOURCE, as tools/setup.sh does)\n");
}
#endif

// The native runner with room past the kernels' arrays for the real-code
// images and their work area; null with a line said when there is none.
std::unique_ptr<n32::Runner> open_runner() {
  std::string why;
  if (!n32::available(&why)) {
    std::printf("kernels: native 32-bit code cannot run here (%s)\n", why.c_str());
    return nullptr;
  }
  auto runner = n32::Runner::open({0, 4u << 20}, &why);
  if (!runner) std::printf("kernels: %s\n", why.c_str());
  return runner;
}

Bench bench_on(n32::Runner* runner) {
  Bench b{runner};
  // Guest memory at its own addresses over the whole 32-bit space, as the
  // host maps it: the runner's arena is identity-addressed.
  b.mem.size = 0xFFFFFFFFu;
  b.mem.guard_bytes = 4096;
  b.array = runner->data_address();
  vexm_diff::Rng rng(42);
  for (uint8_t& byte : b.data) byte = static_cast<uint8_t>(rng.next());
  fill_fp_data(b.data.data() + kFpData);
  return b;
}

// The x87 kernel's speed in this process, or a negative number.
double x87_speed() {
  const auto runner = open_runner();
  if (!runner) return -1;
  Bench b = bench_on(runner.get());
  const Kernel k = x87_kernel();
  // Native and engine runs take turns, so that both meet the same load of a
  // shared machine; the best of each. One after the other, a phase of load
  // landing on either moved the figure by half between starts.
  constexpr int kRounds = 4;
  double native = 1e9, engine = 1e9;
  for (int round = 0; round < kRounds; ++round) {
    n32::Result nr;
    native = std::min(native, b.native(k, &nr));
    const Timing t = b.engine(k, Mode::chained);
    if (!nr.exited() || !t.ok || t.eax != nr.state.gpr[n32::EAX]) return -1;
    engine = std::min(engine, t.seconds);
  }
  return native / engine;
}

// The x87 figure moves between process starts: it is taken in this many new
// processes (this program started again with --x87-once).
constexpr int kX87Starts = 5;

void x87_start_figures() {
  char self[4096];
  const ssize_t len = readlink("/proc/self/exe", self, sizeof self - 1);
  if (len <= 0) return;
  self[len] = 0;
  const std::string command = std::string("'") + self + "' --x87-once";
  double low = 1e9, high = 0;
  int got = 0;
  for (int i = 0; i < kX87Starts; ++i) {
    FILE* p = popen(command.c_str(), "r");
    if (!p) break;
    double v = -1;
    if (std::fscanf(p, "x87 %lf", &v) != 1) v = -1;
    pclose(p);
    if (v <= 0) continue;
    low = std::min(low, v);
    high = std::max(high, v);
    ++got;
  }
  if (got == 0) {
    std::printf("x87 over %d process starts: no start gave a figure\n", kX87Starts);
    return;
  }
  std::printf("x87 over %d process starts (%d gave a figure): %.1f%% at the worst, %.1f%% at the best (aim: 70%% at "
              "the worst)\n",
              kX87Starts, got, low * 100, high * 100);
}

// In the order the figures print them: integer kernels, then floating point.
std::vector<Kernel> all_kernels() {
  return {alu_loop(), branchy_search(), indirect_jumps(), call_return(), memory_copy(),
          array_sum(), checksum(), bubble_sort(), x87_kernel(), sse_kernel()};
}

void kernel_figures() {
  const auto runner = open_runner();
  if (!runner) return;
  Bench b = bench_on(runner.get());

  const std::string qemu = vexm_bench::find_qemu();
  if (qemu.empty()) std::printf("qemu-i386 is not installed: the qemu column is left out\n");
  std::printf("integer kernels, speed = native time / engine time (aim: 85%% or better); qemu: qemu-i386 time / engine "
              "time (above 1: the engine is faster):\n");
  uint64_t cond_total = 0, cond_inline = 0, host_total = 0, guest_total = 0;
  double worst = 1e9, product = 1.0, qemu_product = 1.0, qemu_worst = 1e9;
  int counted = 0, qemu_counted = 0;
  const std::vector<Kernel> kernels = all_kernels();
  for (const Kernel& k : kernels) {
    if (k.floating && !kernels[static_cast<size_t>(&k - kernels.data()) - 1].floating)
      std::printf("floating-point kernels at the host's control word (aim: x87 70%%, SSE 90%% or better; not in the "
                  "integer figures below):\n");
    n32::Result nr;
    const double native = b.native(k, &nr);
    if (!nr.exited()) {
      std::printf("  %s: did not run natively: %s\n", k.name, n32::describe(nr).c_str());
      continue;
    }
    const Timing chained = b.engine(k, Mode::chained);
    const Timing unchained = b.engine(k, Mode::unchained);
    if (!chained.ok || !unchained.ok) continue;
    std::string qemu_text;
    if (!qemu.empty()) {
      // The sort changes its first count dwords; the copy only writes where it does not read.
      const uint32_t reset = k.resets_data && std::strcmp(k.name, "bubble sort") == 0 ? k.count * 4 : 0;
      const vexm_bench::I386Kernel ik{&k.code, k.count, reset, &b.data};
      const auto rounds = static_cast<uint32_t>(std::clamp(0.03 / native, 1.0, 20000.0));
      std::string failure;
      const double q = vexm_bench::qemu_seconds(qemu, ik, rounds, &failure);
      char text[96];
      if (q < 0) {
        std::snprintf(text, sizeof text, " | qemu: %s", failure.c_str());
      } else {
        const double ratio = q / chained.seconds;
        qemu_product *= ratio;
        qemu_worst = std::min(qemu_worst, ratio);
        ++qemu_counted;
        std::snprintf(text, sizeof text, " | qemu %8.3f ms, %5.2fx", q * 1e3, ratio);
      }
      qemu_text = text;
    }
    const auto [host, guest] = host_instructions(b.mem, runner->code_address(), k);
    const bool same = chained.eax == nr.state.gpr[n32::EAX] && unchained.eax == nr.state.gpr[n32::EAX] &&
                      chained.same_memory && unchained.same_memory;
    const double speed = native / chained.seconds;
    if (!k.floating) {
      worst = std::min(worst, speed);
      product *= speed;
      ++counted;
      cond_total += chained.cond_total;
      cond_inline += chained.cond_inline;
      host_total += host;
      guest_total += guest;
    }
    std::printf("  %-15s native %8.3f ms | chained %8.3f ms, %5.1f%% speed%s | unchained %8.3f ms, %5.1f%% speed | "
                "%.1f host instructions per guest instruction%s\n",
                k.name, native * 1e3, chained.seconds * 1e3, speed * 100, qemu_text.c_str(), unchained.seconds * 1e3,
                native / unchained.seconds * 100, guest ? static_cast<double>(host) / static_cast<double>(guest) : 0.0,
                same ? "" : " (RESULTS DIFFER)");
  }
  if (counted)
    std::printf("chained integer kernels: %.1f%% of native speed on the geometric mean, %.1f%% at the slowest\n",
                std::pow(product, 1.0 / counted) * 100, worst * 100);
  if (qemu_counted)
    std::printf("against qemu-i386, every kernel: %.2fx on the geometric mean, %.2fx at the slowest (%s)\n",
                std::pow(qemu_product, 1.0 / qemu_counted), qemu_worst,
                qemu_worst > 1.0 ? "faster on every kernel" : "not faster on every kernel");
  if (guest_total)
    std::printf("integer kernel blocks: %.2f host instructions per guest instruction (%llu for %llu)\n",
                static_cast<double>(host_total) / static_cast<double>(guest_total),
                static_cast<unsigned long long>(host_total), static_cast<unsigned long long>(guest_total));
  real_code_figures(b);
  const Kernel step = loop_step();
  const Timing chained = b.engine(step, Mode::chained);
  const Timing unchained = b.engine(step, Mode::unchained);
  if (chained.ok && unchained.ok)
    std::printf("step cost (a block of one LOOP to itself, the LOOP routine included): chained %.2f ns, through the run "
                "loop %.2f ns (%.2fx)\n",
                ns_per(chained.seconds, step.count), ns_per(unchained.seconds, step.count),
                unchained.seconds / chained.seconds);

  const Kernel calls = call_return();
  const Timing plain = b.engine(calls, Mode::chained);
  const Timing leaf = b.engine(calls, Mode::leaf);
  const Timing dispatched = b.engine(calls, Mode::dispatch);
  if (plain.ok && leaf.ok && dispatched.ok) {
    const double n = calls.count;
    std::printf("a call answered by the host: leaf %.2f ns, dispatcher %.2f ns (%.1fx); the guest's own function %.2f "
                "ns%s\n",
                leaf.seconds / n * 1e9, dispatched.seconds / n * 1e9, dispatched.seconds / leaf.seconds,
                plain.seconds / n * 1e9, leaf.eax == plain.eax && dispatched.eax == plain.eax ? "" : " (RESULTS DIFFER)");
  }
  if (cond_total)
    std::printf("conditions lowered inline: %llu of %llu (%.1f%%)\n", static_cast<unsigned long long>(cond_inline),
                static_cast<unsigned long long>(cond_total),
                100.0 * static_cast<double>(cond_inline) / static_cast<double>(cond_total));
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

// --kernel NAME [RUNS]: one kernel against native, the best of RUNS engine
// runs, for trying a change to it without the whole run's minute.
int one_kernel(const char* name, int runs) {
  const std::vector<Kernel> kernels = all_kernels();
  for (const Kernel& k : kernels) {
    if (std::strcmp(k.name, name) != 0) continue;
    const auto runner = open_runner();
    if (!runner) return 1;
    Bench b = bench_on(runner.get());
    n32::Result nr;
    const double native = b.native(k, &nr);
    double best = 1e9;
    for (int i = 0; i < runs; ++i) {
      const Timing t = b.engine(k, Mode::chained);
      if (!t.ok || !nr.exited() || t.eax != nr.state.gpr[n32::EAX]) {
        std::printf("%s: the engine's run failed or its result differs\n", k.name);
        return 1;
      }
      best = std::min(best, t.seconds);
    }
    std::printf("%s: native %.3f ms | chained %.3f ms, %.1f%% speed (best of %d)\n", k.name, native * 1e3,
                best * 1e3, native / best * 100, runs);
    return 0;
  }
  std::printf("no kernel is named \"%s\"\n", name);
  return 1;
}

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--x87-once") == 0) {
    std::printf("x87 %.6f\n", x87_speed());
    return 0;
  }
  if (argc >= 3 && std::strcmp(argv[1], "--kernel") == 0)
    return one_kernel(argv[2], argc >= 4 ? std::max(1, std::atoi(argv[3])) : 5);
  // --real-code [O1|O2]: only the real-code kernel, for profiling; --perf-map names its blocks for perf.
  bool only_real_code = false;
  const char* level = nullptr;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--real-code") == 0) {
      only_real_code = true;
      if (i + 1 < argc && argv[i + 1][0] == 'O') level = argv[++i];
    }
    if (std::strcmp(argv[i], "--perf-map") == 0) {
      const std::string path = "/tmp/perf-" + std::to_string(getpid()) + ".map";
      perf_map = std::fopen(path.c_str(), "w");
      if (perf_map) std::setvbuf(perf_map, nullptr, _IOLBF, 0);
    }
  }
  if (only_real_code) {
    if (const auto runner = open_runner()) {
      Bench b = bench_on(runner.get());
      real_code_figures(b, level);
    }
    return 0;
  }
  std::printf("vexmill JIT (%s code memory)\n", vexm_jit_engine_mechanism());
  memory_figures();
  translation_figures();
  kernel_figures();
  x87_start_figures();
  return 0;
}
