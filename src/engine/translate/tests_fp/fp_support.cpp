/*
 * Runs the same guest bytes on the processor and under the JIT engine, and reduces each outcome to
 * an FpState so that the two can be compared field by field. Both runners first refill the shared
 * data area from input_, so a test prepares input_ and may then run either side in any order and
 * repeatedly. The x87 registers are kept by physical number on both sides, whatever TOP is.
 * differences then lists what disagrees, and describe prints a state for the failure message.
 */
#include "fp_support.hpp"

#include <cstdio>
#include <cstring>

#include "ziz_native32/gtest.hpp"

namespace vexm_fp {

void FpTest::SetUp() {
  ZIZ_NATIVE32_REQUIRE();
  std::string why;
  runner_ = n32::Runner::open({}, &why);
  ASSERT_TRUE(runner_) << why;
  input_.assign(kInBytes, 0);
}

Code FpTest::load_xmm_prologue() const {
  Code c;
  for (int x = 0; x < 8; ++x) c.mem({0x0F, 0x10}, x, in_addr(0x200 + 16 * static_cast<uint32_t>(x)));
  return c;
}

VexmMem FpTest::memory() const {
  VexmMem m{};
  m.host_base = runner_->host(runner_->base(), runner_->size());
  m.guest_base = runner_->base();
  m.size = runner_->size();
  return m;
}

// host_base stays null and guest_base zero, so a guest address is used as the host address.
VexmMem FpTest::identity_memory() {
  VexmMem m{};
  m.size = 0xFFFFFFFFu;
  m.guard_bytes = 4096;
  return m;
}

namespace {

// The 0xCC fill makes output bytes that no store reached recognizable, and equal on both sides.
// The input must not exceed kInBytes, since its whole length is copied.
void reset_areas(uint8_t* in, uint8_t* out, const std::vector<uint8_t>& input) {
  std::memcpy(in, input.data(), input.size());
  std::memset(out, 0xCC, FpTest::kOutBytes);
}

// Both callbacks read the same end address, through user or through frame, so that variable has to
// outlive the run.
int stop_at(const VexmCpu* cpu, void* user, void*) { return cpu->eip == *static_cast<uint32_t*>(user); }
uint32_t stop_of(void* frame) { return *static_cast<uint32_t*>(frame); }
struct Stop {
  uint32_t end;
  bool every_instruction;
};
// Blocks end at the stop address (and, when asked, after every instruction).
int boundary(uint32_t eip, void* user) {
  const Stop* s = static_cast<const Stop*>(user);
  return s->every_instruction || eip == s->end;
}

}  // namespace

bool FpTest::run_native(const Code& code, uint16_t cw, FpState* out, std::string* why) {
  reset_areas(in_bytes(), out_bytes(), input_);
  runner_->fx_in() = n32::FxImage::initial();
  runner_->fx_in().set_fcw(cw);
  n32::State in;
  // The engine run starts with the same ESP, so stack addresses agree between the two.
  in.gpr[n32::ESP] = runner_->stack_top() - 16;
  const n32::Result r = runner_->run_bytes(code.data().data(), code.size(), in);
  if (!r.exited()) {
    *why = n32::describe(r);
    return false;
  }
  const n32::FxImage& fx = runner_->fx_out();
  *out = FpState{};
  out->eax = r.state.gpr[n32::EAX];
  out->control = fx.fcw();
  out->status = fx.fsw();
  // Byte 4 of the FXSAVE image is the abridged tag: one bit per physical register, set when it is
  // not empty.
  out->valid = fx.bytes[4];
  const int top = (out->status >> 11) & 7;
  // FXSAVE stores the registers in ST order, 16 bytes apart from offset 32. After a single push
  // TOP is 7, so ST(0) goes to regs[7] and the ST(1) slot to regs[0].
  for (int i = 0; i < 8; ++i) std::memcpy(out->regs[(top + i) & 7], fx.bytes + 32 + 16 * i, 10);
  std::memcpy(out->xmm, fx.bytes + 160, sizeof out->xmm);
  out->memory.assign(out_bytes(), out_bytes() + kOutBytes);
  return true;
}

// The state is filled in whatever status the run ends with, so a test can inspect a fault. If the
// engine cannot be set up, out and cpu_out are left untouched.
VexmRunStatus FpTest::run_engine(const Code& code, uint16_t cw, const EngineOptions& o, FpState* out,
                                 VexmCpu* cpu_out, std::string* message, const VexmMem* mem_in) {
  reset_areas(in_bytes(), out_bytes(), input_);
  std::memcpy(runner_->host(runner_->code_address(), static_cast<uint32_t>(code.size())), code.data().data(),
              code.size());
  uint32_t end = runner_->code_address() + static_cast<uint32_t>(code.size());
  // An explicit view wins over identity_view.
  const VexmMem mem = mem_in ? *mem_in : o.identity_view ? identity_memory() : memory();
  char err[256] = "";
  VexmJitEngine* e = vexm_jit_engine_create(&mem, 1u << 20, 1024, err, sizeof err);
  if (!e) {
    *message = err;
    return VEXM_RUN_TRANSLATION_FAILED;
  }
  vexm_jit_engine_set_intercept(e, stop_at, &end);
  // A block has to end at the stop address, or translation would go on into whatever bytes follow
  // the code.
  Stop stop{end, o.one_instruction_blocks};
  vexm_jit_engine_set_boundary(e, boundary, &stop);
  if (o.chained && !vexm_jit_engine_set_run_stop(e, stop_of, err, sizeof err)) {
    *message = err;
    vexm_jit_engine_destroy(e);
    return VEXM_RUN_TRANSLATION_FAILED;
  }
  VexmCpu cpu;
  vexm_cpu_reset(&cpu);
  cpu.x87.control = cw;
  VexmX87Census census{};
  if (o.census) vexm_x87_set_op_census(&cpu.x87, &census);
  cpu.gpr[VEXM_ESP] = runner_->stack_top() - 16;
  cpu.eip = runner_->code_address();
  const uint32_t host_control = vexm_jit_host_state();
  const VexmRunStatus status = vexm_jit_engine_run(e, &cpu, &end, 100000, err, sizeof err);
  // Runs may compute under the guest's control word; the host's comes back on every way out.
  EXPECT_EQ(vexm_jit_host_state(), host_control);
  vexm_jit_engine_destroy(e);
  // The census is a local, so it is detached before the CPU is copied to the caller.
  vexm_x87_set_op_census(&cpu.x87, nullptr);
  *message = err;
  *out = FpState{};
  out->eax = cpu.gpr[VEXM_EAX];
  out->control = cpu.x87.control;
  out->status = vexm_x87_status(&cpu.x87);
  for (int p = 0; p < 8; ++p) {
    // Brings the engine's tags into the one-bit form of the native image.
    if (cpu.x87.tags[p] != VEXM_X87_TAG_EMPTY) out->valid |= static_cast<uint8_t>(1u << p);
    std::memcpy(out->regs[p], cpu.x87.regs[p], 10);
  }
  std::memcpy(out->xmm, cpu.xmm, sizeof out->xmm);
  out->memory.assign(out_bytes(), out_bytes() + kOutBytes);
  if (cpu_out) *cpu_out = cpu;
  return status;
}

std::string FpTest::differences(const FpState& n, const FpState& e, bool conditions) {
  std::string d;
  // EAX holds FNSTSW results: exception flags and C1 are not kept by the
  // inline forms, as in the status word itself.
  constexpr uint32_t kStatusNotKept = 0x02FF;
  // The mask drops the low byte and bit 9 of whatever EAX holds: 3801 and 3800 compare equal, 3800
  // and 3000 do not.
  if ((n.eax & ~kStatusNotKept) != (e.eax & ~kStatusNotKept)) d += "EAX differs; ";
  // 0x3800 covers TOP, bits 11 to 13, which is compared even without the condition codes.
  const uint16_t kCompared =
      conditions ? 0x3800 | VEXM_X87_SW_C0 | VEXM_X87_SW_C2 | VEXM_X87_SW_C3 : 0x3800;
  if ((n.status & kCompared) != (e.status & kCompared)) d += "status (TOP, C0 C2 C3) differs; ";
  if (n.valid != e.valid) d += "tags differ; ";
  // Contents count only where the native register is valid; an empty one may hold different
  // leftovers.
  for (int p = 0; p < 8; ++p)
    if ((n.valid >> p & 1) && std::memcmp(n.regs[p], e.regs[p], 10) != 0) d += "R" + std::to_string(p) + " differs; ";
  for (int x = 0; x < 8; ++x)
    if (std::memcmp(n.xmm[x], e.xmm[x], 16) != 0) d += "XMM" + std::to_string(x) + " differs; ";
  for (size_t k = 0; k < n.memory.size() && k < e.memory.size(); ++k)
    if (n.memory[k] != e.memory[k]) {
      // The first differing byte is enough; listing the whole area would bury the message.
      d += "output byte " + std::to_string(k) + " differs; ";
      break;
    }
  return d;
}

std::string describe(const FpState& s) {
  char line[160];
  std::snprintf(line, sizeof line, "EAX=%08X FCW=%04X FSW=%04X valid=%02X\n", s.eax, s.control, s.status, s.valid);
  std::string out = line;
  for (int p = 0; p < 8; ++p) {
    if (!(s.valid >> p & 1)) continue;
    out += "  R" + std::to_string(p) + " " + n32::hex_bytes(s.regs[p], 10) + "\n";
  }
  static const uint8_t kZero[16] = {};
  // Only nonzero XMM registers are printed, so a missing line means zero.
  for (int x = 0; x < 8; ++x)
    if (std::memcmp(s.xmm[x], kZero, 16) != 0) out += "  XMM" + std::to_string(x) + " " + n32::hex_bytes(s.xmm[x], 16) + "\n";
  return out;
}

}  // namespace vexm_fp
