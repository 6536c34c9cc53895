// Decode time per instruction: vexm_decode against ZydisDecoderDecodeFull on
// the same bytes, printed as a ratio.
#include <Zydis/Zydis.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <vector>

#include "vexmill/decode.h"

namespace {

// Typical compiler output: prologue, moves, arithmetic, calls, x87, SSE.
const uint8_t kTypical[] = {
    0x55, 0x8B, 0xEC, 0x83, 0xEC, 0x10, 0x53, 0x56, 0x57, 0x8B, 0x75, 0x08, 0x8B, 0x46, 0x04,
    0x85, 0xC0, 0x74, 0x10, 0x8D, 0x4C, 0x24, 0x08, 0x51, 0xE8, 0x00, 0x00, 0x00, 0x00, 0x83,
    0xC4, 0x04, 0x0F, 0xB6, 0x0E, 0x03, 0xC1, 0xD9, 0x45, 0xF8, 0xD8, 0x4D, 0xFC, 0xD9, 0x5D,
    0xF4, 0x0F, 0x28, 0x44, 0x24, 0x10, 0x0F, 0x59, 0xC1, 0xF3, 0xA5, 0x89, 0x04, 0x8F, 0x5F,
    0x5E, 0x5B, 0x8B, 0xE5, 0x5D, 0xC2, 0x08, 0x00,
};

template <class F>
double ns_per_insn(const std::vector<size_t>& starts, const std::vector<uint8_t>& bytes,
                   int rounds, F decode_one) {
  const auto t0 = std::chrono::steady_clock::now();
  uint64_t sink = 0;
  for (int r = 0; r < rounds; ++r)
    for (size_t at : starts) sink += decode_one(bytes.data() + at, bytes.size() - at);
  const auto t1 = std::chrono::steady_clock::now();
  if (sink == 1) std::puts("");  // keeps the loop
  return std::chrono::duration<double, std::nano>(t1 - t0).count() /
         ((double)starts.size() * rounds);
}

void run(const char* name, const std::vector<uint8_t>& bytes, int rounds) {
  ZydisDecoder zydis;
  ZydisDecoderInit(&zydis, ZYDIS_MACHINE_MODE_LEGACY_32, ZYDIS_STACK_WIDTH_32);
  // Instruction starts: walk the bytes, skipping one byte where nothing decodes.
  std::vector<size_t> starts;
  VexmInsn insn;
  for (size_t at = 0; at + 15 <= bytes.size();) {
    const uint32_t len = vexm_decode(bytes.data() + at, 15, &insn);
    if (len) starts.push_back(at);
    at += len ? len : 1;
  }
  auto zydis_one = [&](const uint8_t* p, size_t n) -> uint64_t {
    ZydisDecodedInstruction in;
    ZydisDecodedOperand ops[ZYDIS_MAX_OPERAND_COUNT];
    return ZYAN_SUCCESS(ZydisDecoderDecodeFull(&zydis, p, n < 15 ? n : 15, &in, ops)) ? in.length : 0;
  };
  auto vexm_one = [&](const uint8_t* p, size_t n) -> uint64_t { return vexm_decode(p, n, &insn); };
  ns_per_insn(starts, bytes, 1, vexm_one);  // warm up
  // Alternate the two and keep each one's best, so a busy machine skews neither.
  double base = 1e30, ours = 1e30;
  for (int trial = 0; trial < 5; ++trial) {
    base = std::min(base, ns_per_insn(starts, bytes, rounds, zydis_one));
    ours = std::min(ours, ns_per_insn(starts, bytes, rounds, vexm_one));
  }
  std::printf("%-8s %zu instructions: zydis %.1f ns, vexm_decode %.1f ns, ratio %.2f\n", name,
              starts.size(), base, ours, ours / base);
}

}  // namespace

int main() {
  std::vector<uint8_t> typical;
  for (int i = 0; i < 4000; ++i) typical.insert(typical.end(), std::begin(kTypical), std::end(kTypical));
  std::vector<uint8_t> random(1 << 20);
  std::mt19937 rng(12345);
  for (uint8_t& b : random) b = (uint8_t)rng();
  run("typical", typical, 4);
  run("random", random, 1);
  return 0;
}
