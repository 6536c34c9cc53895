// Shared pieces of the floating-point tests: a fixture that runs the same
// bytes natively and under the JIT engine over one memory area (the encoder
// and random source are the engine tests' own).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "diff_support.hpp"
#include "vexmill/jit.h"
#include "vexmill_internal/chain.h"
#include "vexmill/x87_ops.h"
#include "ziz_native32/runner.hpp"

namespace vexm_fp {

namespace n32 = ziz::native32;

using vexm_diff::Code;
using vexm_diff::Rng;

// The x87/SSE state one side ended with, in a common form.
struct FpState {
  uint32_t eax = 0;
  uint16_t control = 0, status = 0;  // status with TOP
  uint8_t valid = 0;                 // bit per physical register
  uint8_t regs[8][10] = {};          // by physical register
  uint8_t xmm[8][16] = {};
  std::vector<uint8_t> memory;       // the output area
};

struct EngineOptions {
  bool one_instruction_blocks = false;
  bool census = false;  // an attached census sends arithmetic through the slow path
  bool identity_view = false;  // over identity_memory() instead of the checked view
  bool chained = false;  // with the fast path: blocks chain and loops stay in translated code
};

class FpTest : public ::testing::Test {
 public:
  static constexpr uint32_t kInBytes = 0x400, kOutBytes = 0x400;

 protected:
  void SetUp() override;
  uint32_t in_addr(uint32_t offset = 0) const { return runner_->data_address() + offset; }
  uint32_t out_addr(uint32_t offset = 0) const { return runner_->data_address() + kInBytes + offset; }
  uint8_t* in_bytes() const { return runner_->host(in_addr(), kInBytes); }
  uint8_t* out_bytes() const { return runner_->host(out_addr(), kOutBytes); }
  // XMM registers loaded from the input area (MOVUPS xmm_i, [in + 0x200 + 16 i]).
  Code load_xmm_prologue() const;

  // Runs natively with control word `cw`; false with a message on a fault.
  bool run_native(const Code& code, uint16_t cw, FpState* out, std::string* why);
  // Runs under the engine on a fresh CPU (control word `cw`, every register
  // empty); returns the run status.
  VexmRunStatus run_engine(const Code& code, uint16_t cw, const EngineOptions& o, FpState* out, VexmCpu* cpu_out,
                           std::string* message, const VexmMem* mem = nullptr);
  VexmMem memory() const;
  // Guest memory at its own addresses over the whole 32-bit space, as the
  // host maps it (the runner's arena is identity-addressed): no checks.
  static VexmMem identity_memory();

  // "" when equal; compared: EAX (but for FNSTSW exception bits and C1), TOP,
  // C0 C2 C3, the tags, every valid
  // register, XMM and the output area.
  static std::string differences(const FpState& native, const FpState& engine, bool conditions = true);

  std::unique_ptr<n32::Runner> runner_;
  std::vector<uint8_t> input_;  // the input area every run starts from
};

std::string describe(const FpState& s);

}  // namespace vexm_fp
