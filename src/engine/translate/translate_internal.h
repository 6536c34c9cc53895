// The translator's state for one block and the lowering pieces its emitters
// share: the guest registers' home registers, memory operands with their bounds checks,
// fault sites, helper calls and block exits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>

#include "vexmill/cpu.h"
#include "vexmill_internal/emit.h"
#include "vexmill_internal/translate.h"
#include "translate/x87_mirror.h"

namespace vexmill::jit {

// Host registers (x86-64 numbers).
enum HostReg : int {
  RAX = 0, RCX = 1, RDX = 2, RBX = 3, RSP = 4, RBP = 5, RSI = 6, RDI = 7,
  R8 = 8, R9 = 9, R10 = 10, R11 = 11, R12 = 12, R13 = 13, R14 = 14, R15 = 15,
};

// The host register each guest register (EAX..EDI) lives in, in all
// translated code and across chained transfers; the CPU record holds them
// only outside translated code and around helper calls.
constexpr int kHome[8] = {R8, R9, RSI, RDI, RBP, R12, R13, R15};
inline int home(int guest) { return kHome[guest]; }
// In translated code of an engine with a chain area, r14 holds its address.
constexpr int kChainReg = R14;

// Guest registers as bit masks: all of them, and those whose homes a host call clobbers.
constexpr unsigned kAllGuestRegs = 0xFF;
constexpr unsigned reg_bit(int guest) { return 1u << guest; }
constexpr unsigned kCallClobberedHomes = 1u << VEXM_EAX | 1u << VEXM_ECX | 1u << VEXM_EDX | 1u << VEXM_EBX;
constexpr unsigned kMaxFaultSites = 128;
constexpr unsigned kMaxDivideSites = 64;
constexpr size_t kPrologueMax = 32;
constexpr size_t kInsnWorstCase = 1024;
constexpr size_t kTailReserve = 1024;
constexpr size_t kTailBudget = 640;
constexpr size_t kTrampolineBytes = 11;  // mov r10d, imm32 + jmp rel32

struct FaultSite {
  VexmEmitSite site;
  uint32_t eip;
  X87Pending x87;  // TOP and tags an x87 run had not yet written there
};

// Host condition codes (the guest's use the same numbers).
enum HostCond : int {
  kCondO = 0, kCondNO, kCondB, kCondAE, kCondZ, kCondNZ, kCondBE, kCondA,
  kCondS, kCondNS, kCondP, kCondNP, kCondL, kCondGE, kCondLE, kCondG,
};

// Where the guest's arithmetic flags are at the point being emitted. At
// least one of host, record and dead holds. A block is entered with them in
// the host flags: chained jumps keep them there, and the entry tail loads
// them from the record when the run loop calls the block.
struct FlagState {
  bool host = true;            // the host flags hold them
  bool record = false;         // the CPU record holds them
  bool dead = false;           // overwritten in this block before anything reads them
  bool explicit_word = false;  // the record is known to be an EXPLICIT word
};

// Chained exits of one block. Each slot exit has a stub in the tail that
// leaves to the run loop through the slot. All leaves share one sequence.
constexpr unsigned kMaxLeaveJumps = 16;
// Slots per block, as the chain area is sized (vexm_jit_chain_slots_per_block):
// a region's side exits past them leave through the run loop every time.
constexpr unsigned kBlockExits = 8;
struct ExitStub {
  VexmEmitSite link;   // the exit's jump while unlinked
  VexmEmitSite spent;  // a backward exit's jump when it may not go on
  uint32_t slot;
  uint32_t target;  // a direct exit's
  bool indirect;
  int key = R10;  // where an indirect exit's target is compared
};
constexpr unsigned kMaxFlagReloads = 8;
struct ExitState {
  VexmEmitSite flag_reloads[kMaxFlagReloads];  // calls of the block's flag-reload routine
  unsigned flag_reload_count;
  ExitStub stubs[kBlockExits];
  unsigned stub_count;
  VexmEmitSite leaves[kMaxLeaveJumps];  // to the leave with EIP = eax
  unsigned leave_count;
  bool leave_emitted;  // the shared sequence behind every leave, at leave_at
  size_t leave_at;
};

// A block is a region: translation goes on past a Jcc whose target lies a
// little ahead (a label, bound when translation reaches it, else a side exit
// in the tail) or is the block's own start (a jump back to its body); other
// targets leave through a side exit.
constexpr unsigned kMaxRegionLabels = 8;
constexpr uint32_t kRegionReach = 256;   // guest bytes ahead a forward branch may stay inside
constexpr size_t kSideExitTail = 128;    // tail bytes kept for each side exit
struct RegionLabel {
  uint32_t target;
  uint32_t from;  // the Jcc's EIP
  VexmEmitSite site;
  int poll;  // a back edge's poll site (VexmJitTranslation::polls), or -1
};
struct RegionState {
  RegionLabel labels[kMaxRegionLabels];  // forward branches, and spent back edges (from = target)
  unsigned label_count;
  size_t body_start;      // the chain entry, where the back edge goes
  bool may_continue;      // another instruction may follow in this block
};

// Calls a block goes on into: CALL rel32 pushes its return address and
// translation continues at the target; a plain RET while one is open
// compares the popped address with it and goes on there when equal, else
// leaves through an indirect exit placed in the tail.
constexpr unsigned kMaxInlineDepth = 2;
constexpr unsigned kMaxInlineReturns = 8;
constexpr uint32_t kInlineReach = 0x8000;  // guest bytes past the block's start a callee may lie
constexpr size_t kReturnExitTail = 384;   // tail bytes kept for each return's indirect exit
struct ReturnExit {
  VexmEmitSite site;
  FlagState flags;
  uint32_t eip;  // the RET's
};
struct InlineCalls {
  uint32_t returns[kMaxInlineDepth];  // expected return addresses, innermost last
  unsigned depth;
  unsigned count;  // calls gone into in this block
  ReturnExit exits[kMaxInlineReturns];
  unsigned exit_count;
};

// Guest XMM registers a block keeps in host XMM8-15 between SSE instructions:
// loaded on first use, written back before a call, a fault exit, a branch
// or the block's end.
struct SimdCache {
  uint8_t loaded;  // bit i: host XMM(8 + i) holds guest XMM i
  uint8_t dirty;   // bit i: and the record's copy is older
};
constexpr int kSimdHome = 8;

// The instructions one translation decoded, so that its look-aheads and its
// main loop decode each one once: the last kSize, replaced in turn.
struct DecodedInsns {
  static constexpr unsigned kSize = 16;
  uint32_t pcs[kSize];
  VexmInsn insns[kSize];
  unsigned count = 0;
  const VexmInsn* find(uint32_t pc) const {
    for (unsigned i = 0; i < count && i < kSize; ++i)
      if (pcs[i] == pc) return &insns[i];
    return nullptr;
  }
  void add(uint32_t pc, const VexmInsn& insn) {
    const unsigned at = count++ % kSize;
    pcs[at] = pc;
    insns[at] = insn;
  }
};

struct Tx {
  VexmEmitter as;
  const VexmMem* mem;
  DecodedInsns* decoded;
  uint64_t host_base;
  uint32_t guest_base, size, guard_bytes;
  VexmJitTranslation* out;

  FaultSite faults[kMaxFaultSites];
  unsigned fault_count;
  size_t trampoline_bytes;
  VexmEmitSite divides[kMaxDivideSites];
  unsigned divide_count;

  X87Mirror x87;
  SimdCache simd;

  uint32_t eip;       // the instruction being emitted
  uint32_t next_eip;  // the one after it

  // What the flag lowering needs to know about the block (emit_flags.cpp).
  const VexmJitTranslateContext* ctx;  // may be NULL
  uint32_t block_eip;
  unsigned index;         // of the instruction being emitted
  size_t emitted_before;  // code and trampoline bytes before it
  size_t capacity;        // of the code buffer
  FlagState flags;
  FlagState flags_before_x87_run;  // while the active x87 run keeps them in r11
  ExitState exits;
  RegionState region;
  InlineCalls calls;
  uint32_t guest_end;  // past the furthest instruction translated (calls make it other than the last)
  // Over the identity-mapped view, pushes and pops move ESP only here: its
  // home plus this is the guest's ESP. It is applied (made 0) before
  // anything else reads the home: an exit, a call, a branch, an
  // instruction that names ESP or may call on one path only.
  int32_t esp_delta;
};

// ESP's home made the guest's ESP (a flag-free LEA when the delta is not 0).
void esp_materialize(Tx& t);
// Whether the instruction may run with the delta left as it is.
bool esp_delta_kept(const VexmInsn& insn);

// The cached XMM registers' dirty ones written back; `forget` drops every
// cached copy too (emit_simd.cpp).
void simd_flush(Tx& t, bool forget);

// Offsets into VexmCpu that translated code addresses through rbx.
int32_t gpr_offset(int reg);
int32_t eip_offset();
int32_t flags_offset();
int32_t df_offset();
int32_t fs_base_offset();
int32_t gs_base_offset();

// Frame. The prologue jumps to the block's entry tail, which loads the homes
// from the record and comes back to the chain entry (the prologue's end):
// chained jumps enter there with the homes live.
VexmEmitSite emit_prologue(VexmEmitter* as);
void emit_entry_tail(Tx& t, VexmEmitSite prologue_jump, size_t chain_entry);
void emit_epilogue(VexmEmitter* as);
// The homes of the guest registers in `regs` from and to the record.
void emit_homes_load(VexmEmitter* as, unsigned regs = kAllGuestRegs);
void emit_homes_store(VexmEmitter* as, unsigned regs = kAllGuestRegs);
// The homes into the record, eax = exit code, back to the run loop.
void emit_leave(Tx& t, uint32_t code);
// The same with EIP = imm or a host register first.
void emit_exit_imm(Tx& t, uint32_t eip, uint32_t code);
void emit_exit_reg(Tx& t, int reg, uint32_t code);

// kChainReg = the chain area, at a block's entry from the run loop; nothing
// without a chain area.
void emit_chain_to_reg(Tx& t);

// Exits to the run loop or, through the block's chain slots, straight into
// the next block (emit_exit.cpp). The indirect exit takes the target in `reg`.
void emit_direct_exit(Tx& t, uint32_t target);
// A forward direct exit taken on the host condition `cc`: the Jcc itself is
// the link. False (nothing emitted) when it cannot be one.
bool emit_conditional_exit(Tx& t, int cc, uint32_t target);
// Regions (region.cpp). A Jcc the block goes on past: true when emitted so.
bool emit_region_branch(Tx& t, int cc, uint32_t target);
// At the start of the instruction at `pc`: the branches to it land here.
void bind_region_labels(Tx& t, uint32_t pc);
// The branches that never landed leave through side exits, in the tail.
void emit_region_exits(Tx& t);
void emit_indirect_exit(Tx& t, int reg);
// Before a jump that is a poll site, whose opcode takes `opcode_bytes`: a NOP
// when its displacement would cross a cache line, where one store could not
// rewrite it whole for the running code to fetch.
constexpr size_t kJmpOpcodeBytes = 1, kJccOpcodeBytes = 2;
void align_poll_site(Tx& t, size_t opcode_bytes);
// The exits' stubs and the shared leaves, placed in the tail.
void emit_exit_tails(Tx& t);
// CALL rel32 to `target` and CALL r/m with the target in edx, return address
// not yet pushed (emit_leaf.cpp).
void emit_call_direct(Tx& t, uint32_t target);
void emit_call_indirect(Tx& t);
// Calls gone into (emit_flow.cpp): the returns that did not match leave
// through indirect exits, in the tail.
void emit_return_exits(Tx& t);

// Guest registers: a host register = guest register `guest` at `width`
// (AH..BH when width 1 and guest 4-7: loaded through rax unless host is a
// legacy register, stored only from one of RAX, RCX, RDX), and back.
void gpr_load(Tx& t, int host, int guest, int width);
void gpr_store(Tx& t, int guest, int host, int width);
void gpr_store_imm(Tx& t, int guest, uint32_t imm, int width);

// Memory operands: the guest address in eax, then r11 = its host address
// after the bounds check for `width` bytes.
void emit_address_parts(Tx& t, const VexmOperand& op);
// `dst` (32-bit) = the operand's address, without touching the flags.
void address_into(Tx& t, int dst, const VexmOperand& op);
// The same for LEA, for speed (may clobber rdx).
void lea_into(Tx& t, int dst, const VexmOperand& op);
void emit_mem_prepare_w(Tx& t, const VexmOperand& op, int width);
// The stack slot at ESP + delta (checked for 4 bytes off the identity view),
// and ESP moved by delta, without touching the flags.
VexmEmitRm stack_slot(Tx& t, int32_t delta);
void adjust_esp(Tx& t, int32_t delta);
// A memory operand as the host addresses it: over the identity-mapped view
// straight on the homes (32-bit address size), else [r11] once checked.
VexmEmitRm guest_memory(Tx& t, const VexmOperand& op, int width);
void emit_load_w(Tx& t, int dst, int width);   // dst = [r11], zero-extended
void emit_store_w(Tx& t, int src, int width);  // [r11] = src (src 0-3 for bytes)
// The value of an r/m or immediate operand, zero-extended, into `dst`.
void emit_operand_value(Tx& t, int dst, const VexmOperand& op, int width);

// A jump taken on `cond` (-1: always) to a fault exit for the current instruction.
void emit_fault_jump(Tx& t, int cond);
// With r10d holding the instruction's EIP: a jump taken on `cond` to the divide exit.
void emit_divide_jump(Tx& t, int cond);
// Fault trampolines and the divide exit, once the block's final exit is out.
void emit_tails(Tx& t);

// Calls a host routine with the guest registers in `regs` (those it reads or
// writes) in the record around it, and the homes the call clobbers kept
// there. Arguments go to rdi, rsi, rdx, rcx, r8, r9 in order; a register
// argument comes from a scratch register (rax, r10, r11) or one no earlier
// argument overwrites. A routine that leaves the flag record alone keeps what
// the block knows of it.
struct CallArg {
  enum Kind { cpu, field, reg, imm } kind;
  uint64_t value;  // field: offset in the VexmCpu
};
inline CallArg arg_cpu() { return {CallArg::cpu, 0}; }
inline CallArg arg_field(int32_t offset) { return {CallArg::field, static_cast<uint64_t>(offset)}; }
inline CallArg arg_reg(int reg) { return {CallArg::reg, static_cast<uint64_t>(reg)}; }
inline CallArg arg_imm(uint64_t value) { return {CallArg::imm, value}; }
enum class CallFlags { written, kept };
void emit_call(Tx& t, const void* fn, std::initializer_list<CallArg> args, CallFlags flags = CallFlags::written,
               unsigned regs = kAllGuestRegs);
// The same through a register holding the routine (not an argument register).
void emit_call_reg(Tx& t, int fn_reg, std::initializer_list<CallArg> args, CallFlags flags = CallFlags::written,
                   unsigned regs = kAllGuestRegs);

// Pushes a constant (the return address of a CALL); leaves edx alone.
void emit_push_value(Tx& t, uint32_t value);

// Up to 15 readable bytes at eip.
uint32_t fetch_insn_bytes(const VexmMem* mem, uint32_t eip, uint8_t* bytes);

// The instruction at pc; false when its bytes are not readable or decode to
// none. `decoded`, when given, answers first and keeps what is decoded.
bool decode_insn_at(const VexmMem* mem, uint32_t pc, VexmInsn* insn, DecodedInsns* decoded = nullptr);

// The acceptance test (vexm_jit_can_translate).
bool can_emit(const VexmInsn& insn);

// Flag tracking (emit_flags.cpp, flags_liveness.cpp).
// What the dead-write analysis looks at: the block so far and where it may still go.
struct FlagAnalysis {
  const VexmMem* mem;
  uint32_t block_eip;
  VexmBoundaryFn boundary;
  void* boundary_user;
  unsigned index;  // of the instruction writing the flags
  unsigned limit;  // instructions a block may hold
  size_t emitted;  // code and trampoline bytes before that instruction
  size_t capacity;
  bool (*can_emit)(const VexmInsn&);
  DecodedInsns* decoded = nullptr;
};
// Whether the flags written by the instruction before next_eip are overwritten
// in this block before anything can read them.
bool vexm_jit_flag_write_is_dead(const FlagAnalysis& a, uint32_t next_eip);
// The same for the instruction being emitted.
bool flag_write_is_dead(const Tx& t);

// Offsets of the flag record's fields from rbx.
int32_t flag_field_a();
int32_t flag_field_kind();  // with the width in the byte after it

// The assembler's hook before an instruction that writes the host flags.
void flags_clobber_hook(void* tx);
// Saves host flags that may still be read into the record. Every branch to
// a fault exit, and every exit that leaves to the run loop, is preceded by it.
void flags_save(Tx& t);
// The same without looking at the state: for paths on which the host flags
// are known to hold the guest's (the leave stubs of chained exits).
void emit_flags_store(VexmEmitter* as);
// Before a chained exit: the flags in the host, settled at the start of the
// instruction so that no call is needed here.
void flags_for_exit(Tx& t);
// At the start of an instruction that reads the flags: when they are only in
// the record and it is not known to be an EXPLICIT word, loads them into the
// host flags through the block's reload routine (or makes the record such a
// word inline), before any operand is loaded. True when it emitted that.
bool flags_settle(Tx& t);
// Right before the reading instruction: the host flags from the settled
// record. `all_scratch` may use rax and rcx (cheaper than `all`).
enum class FlagsNeed { carry, all, all_scratch };
void flags_to_host(Tx& t, FlagsNeed need);
// The EXPLICIT word of the record into the host flags through rax and rcx,
// and the same from the record whatever its form (a call; the frame must be
// the block's, the homes not yet loaded or already in the record).
void emit_flags_load(VexmEmitter* as);
void emit_flags_load_any(VexmEmitter* as);
// After a routine that may have left the record in any form: the host flags
// from it, through a routine in the block's tail (clobbers the scratch registers).
void flags_reload(Tx& t);
void emit_flag_reload_routine(Tx& t);
// Around the host instruction that writes the guest's flags.
void flags_write_begin(Tx& t);
void flags_write_end(Tx& t);
// A write nothing reads (the flags are left clobbered).
void flags_written_dead(Tx& t);
// After a helper call: the record holds the flags, in whatever form the helper
// left them unless it kept the record as it was.
void flags_after_call(Tx& t, bool record_kept);

// Conditions (emit_cond.cpp). Both count the condition.
// For the Jcc that ends a block: the host flags hold the guest's, for the
// branch and the chained exits; answers the host condition code to branch on.
int emit_jcc_condition(Tx& t, unsigned cond);
// SETcc: the condition's value into its byte register or memory.
void vexm_x64_emit_setcc(Tx& t, const VexmInsn& insn);

// Emitters by kind; each answers how the instruction ends.
enum class Emitted { next, transfer, missing };
Emitted emit_data_move(Tx& t, const VexmInsn& insn);
Emitted emit_arith(Tx& t, const VexmInsn& insn);
Emitted emit_flow(Tx& t, const VexmInsn& insn);
Emitted emit_string(Tx& t, const VexmInsn& insn);

// Which emitter handles an operation kind, and what its code keeps: the
// guest's flags followed through it (else saved before it), the x87 mirror
// on the host stack (no call in it).
struct EmitterRow {
  uint8_t op;  // VexmOpKind
  Emitted (*emit)(Tx& t, const VexmInsn& insn);
  bool follows_flags;
  bool keeps_x87_mirror;
};
// The row of an operation kind, or NULL when no emitter handles it.
const EmitterRow* emitter_row(uint8_t op);

// Routines translated code calls.
int jit_string(VexmCpu* cpu, const VexmMem* mem, uint32_t packed);
int jit_divide(VexmCpu* cpu, uint32_t divisor, int is_signed);
// Rewrites the record as the EXPLICIT word of the flags it gives.
void jit_flags_settle(VexmFlags* f);
inline uint32_t pack_string(const VexmInsn& insn) {
  return uint32_t{insn.string_op} | uint32_t{insn.rep} << 8 | uint32_t{insn.string_width} << 16;
}

inline int imm32(uint32_t v) { return static_cast<int32_t>(v); }

}  // namespace vexmill::jit
