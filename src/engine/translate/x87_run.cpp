// Runs of x87 instructions. A run is a stretch of consecutive x87
// instructions with inline forms whose stack effects are known when the
// block is translated: the tags it needs valid or empty and the census are
// checked once at its start, and it runs under the guest's control word.
// Inside it TOP and the tags are not written, only followed; one write at
// its end (or where control leaves it) brings the VexmCpu up to date. A
// failed check runs the whole run through the exact routines in the block's
// tail; a guard of one instruction (a zero divisor, an unordered compare)
// continues there from that instruction with the VexmCpu brought up to date
// first.
#include <algorithm>
#include <cstddef>

#include "translate/fp_internal.h"
#include "vexmill/x87_ops.h"

namespace vexmill::jit {
namespace {

enum : uint8_t { kKept = 0, kMadeValid = 1, kMadeEmpty = 2 };
constexpr int kMirrorMax = 7;
// Tail bytes kept for a run instruction's exact routine (its operand's
// check and fault trampoline included), for a run's own tail code, and for a
// guard leaving a run.
constexpr size_t kSlowBytes = 128;
constexpr size_t kRunTailBytes = 128;
constexpr size_t kExitBytes = kX87CommitBytes + 56;

int32_t x87_off(size_t field) { return static_cast<int32_t>(offsetof(VexmCpu, x87) + field); }
const int32_t kTags = x87_off(offsetof(VexmX87, tags));
const int32_t kTop = x87_off(offsetof(VexmX87, top));
const int32_t kControl = x87_off(offsetof(VexmX87, control));
const int32_t kCensus = x87_off(offsetof(VexmX87, census));

// One byte `b` in each tag byte named by `mask`.
uint64_t tag_bytes(uint8_t mask, uint8_t b) {
  uint64_t v = 0;
  for (int x = 0; x < 8; ++x)
    if (mask >> x & 1) v |= uint64_t{b} << (8 * x);
  return v;
}

// One instruction's effect on the picture; false (s untouched) when the
// run cannot take it: a certain stack fault, or more than the mirror holds.
bool sim_step(X87Sim& s, const X87Effect& e) {
  X87Sim n = s;
  int deepest = -1;
  for (int i = 0; i < 8; ++i) {
    if ((e.reads | e.writes) >> i & 1) deepest = i;
    if (!(e.reads >> i & 1)) continue;
    const int p = (n.off + i) & 7;
    if (n.state[p] == kMadeEmpty) return false;
    if (n.state[p] == kKept) {
      if (n.absent >> p & 1) return false;
      n.present = static_cast<uint8_t>(n.present | 1u << p);
    }
  }
  if (deepest >= 0) n.preload = static_cast<uint8_t>(std::max(int{n.preload}, n.off + deepest + 1));
  for (int i = 0; i < 8; ++i)
    if (e.writes >> i & 1) n.state[(n.off + i) & 7] = kMadeValid;
  n.peak = static_cast<int8_t>(std::max(int{n.peak}, -n.off + (e.push || e.temp ? 1 : 0)));
  if (e.push) {
    n.off = static_cast<int8_t>(n.off - 1);
    const int p = n.off & 7;
    if (n.state[p] == kMadeValid) return false;
    if (n.state[p] == kKept) {
      if (n.present >> p & 1) return false;
      n.absent = static_cast<uint8_t>(n.absent | 1u << p);
    }
    n.state[p] = kMadeValid;
  }
  for (int k = 0; k < e.pops; ++k) {
    n.state[n.off & 7] = kMadeEmpty;
    n.off = static_cast<int8_t>(n.off + 1);
  }
  if (n.preload > kMirrorMax || n.preload + n.peak > kMirrorMax) return false;
  n.control = n.control || e.control;
  n.census = n.census || e.census;
  if (e.guarded) n.exits++;
  s = n;
  return true;
}

bool is_label_target(const Tx& t, uint32_t pc) {
  for (unsigned i = 0; i < t.region.label_count; ++i)
    if (t.region.labels[i].target == pc && t.region.labels[i].from != pc) return true;
  return false;
}

// The run from `first` (at t.eip): its instructions into the block's list
// and its picture; 0 when not even the first fits.
unsigned plan(Tx& t, const VexmInsn& first, X87Sim* out) {
  X87Runs& r = t.x87.runs;
  X87Sim s{};
  s.preload = t.x87.depth;
  // The translation loop must not stop inside the run for want of room.
  const size_t used = t.as.len + t.trampoline_bytes + kTailReserve;
  const size_t room = t.capacity > used ? (t.capacity - used) / kInsnWorstCase : 0;
  const unsigned most = static_cast<unsigned>(std::min<size_t>(std::max<size_t>(room, 1), VEXM_JIT_BLOCK_LIMIT - t.index));
  const VexmBoundaryFn boundary = t.ctx ? t.ctx->boundary : nullptr;
  VexmInsn insn = first;
  uint32_t pc = t.eip;
  unsigned n = 0;
  for (;;) {
    X87Effect e;
    if (!x87_effect(insn, &e) || (e.guarded && r.exit_count + s.exits == kMaxX87Exits) || !sim_step(s, e)) break;
    r.insns[r.insn_count + n] = insn;
    r.eips[r.insn_count + n] = pc;
    pc += insn.length;
    if (++n == most || (boundary && boundary(pc, t.ctx->boundary_user)) || is_label_target(t, pc)) break;
    if (!decode_insn_at(t.mem, pc, &insn, t.decoded) || !can_emit(insn)) break;
  }
  *out = s;
  return n;
}

// The host unit computes as the guest's would under the guest's control
// word with every exception masked (as the exact routines do): loaded for
// the run when it differs from the host's, which waits at [rsp + 2]. FLDCW
// is slow, so the word is compared first.
VexmEmitSite jump_unless_host_control(Tx& t) {
  vexm_emit_alu_rm_imm(&t.as, VEXM_CMP, 2, vexm_rm_mem(RBX, kControl), t.out->host_control & 0xFFFF);
  return vexm_emit_jcc_rel32(&t.as, kCondNZ);
}

void emit_load_guest_control(Tx& t) {
  vexm_emit_load16_zx(&t.as, RAX, RBX, kControl);
  vexm_emit_alu_r32_imm32(&t.as, VEXM_OR, RAX, 0x3F);
  vexm_emit_store16_reg(&t.as, RSP, 0, RAX);
  vexm_emit_store16_imm(&t.as, RSP, 2, static_cast<uint16_t>(t.out->host_control));
  vexm_emit_x87_m(&t.as, 0xD9, 5, RSP, 0);  // FLDCW
}

void emit_restore_host_control(Tx& t) { vexm_emit_x87_m(&t.as, 0xD9, 5, RSP, 2); }  // FLDCW

// Out of line and back to `back`.
void emit_control_stub(Tx& t, const VexmEmitSite& site, size_t back, void (*emit)(Tx&)) {
  if (!site.end) return;
  vexm_emit_bind(&t.as, site.pos, site.end);
  emit(t);
  const VexmEmitSite to = vexm_emit_jmp_rel32(&t.as);
  vexm_emit_bind_to(&t.as, to.pos, to.end, back);
}

void restore_host_control_inline(Tx& t) {
  const VexmEmitSite differs = jump_unless_host_control(t);
  const VexmEmitSite same = vexm_emit_jmp_rel32(&t.as);
  vexm_emit_bind(&t.as, differs.pos, differs.end);
  emit_restore_host_control(t);
  vexm_emit_bind(&t.as, same.pos, same.end);
}

// TOP and the tags, as x87_commit writes them.
void write_top_and_tags(Tx& t, const X87Pending& p);

void emit_checks(Tx& t, const X87Sim& s, X87RunTail& tail) {
  auto guard = [&](int cond) { tail.guards[tail.guard_count++] = vexm_emit_jcc_rel32(&t.as, cond); };
  if (s.census) {
    vexm_emit_load64(&t.as, RAX, RBX, kCensus);
    vexm_emit_alu_r64_r64(&t.as, VEXM_OR, RAX, RAX);
    guard(kCondNZ);
  }
  if (s.present | s.absent) {
    // The tags rotated so that byte x is entry register x's; bit 0 is set
    // exactly for an empty one.
    vexm_emit_load8_zx(&t.as, RCX, RBX, kTop);
    vexm_emit_shift_r32_imm8(&t.as, VEXM_SHL, RCX, 3);
    vexm_emit_load64(&t.as, RAX, RBX, kTags);
    vexm_emit_shift_r64_cl(&t.as, VEXM_ROR, RAX);
    vexm_emit_mov_r64_imm64(&t.as, RDX, tag_bytes(s.absent, 1));
    vexm_emit_alu_r64_r64(&t.as, VEXM_XOR, RAX, RDX);
    vexm_emit_mov_r64_imm64(&t.as, RDX, tag_bytes(static_cast<uint8_t>(s.present | s.absent), 1));
    vexm_emit_alu_r64_r64(&t.as, VEXM_AND, RAX, RDX);
    guard(kCondNZ);
  }
  tail.checked = t.as.len;
  if (s.control) {  // last: a failed check leaves the host's word in place
    tail.load_control = jump_unless_host_control(t);
    tail.load_back = t.as.len;
  }
}

// Over the identity-mapped view a run's inline code uses neither r10 nor r11
// and has no fault exits, so the guest's flags can wait in r11 while the
// checks clobber the host's: LAHF and SETO, back with ADD AL, 0x7F and SAHF.
bool may_stash(const Tx& t, const X87Runs& r, unsigned first, unsigned n) {
  if (t.host_base != 0 || t.guest_base != 0 || t.size != 0xFFFFFFFFu) return false;
  if (!t.flags.host || t.flags.record || t.flags.dead) return false;
  for (unsigned k = first; k < first + n; ++k) {
    const VexmInsn& insn = r.insns[k];
    if (insn.operand_count >= 1 && insn.operands[0].kind == VEXM_OPERAND_MEM &&
        (insn.operands[0].segment == VEXM_SEG_FS || insn.operands[0].segment == VEXM_SEG_GS ||
         static_cast<uint32_t>(insn.operands[0].width) > t.guard_bytes))
      return false;
  }
  return true;
}

constexpr FlagState kFlagsElsewhere{false, false, true, false};  // nothing to save or follow

void stash_flags(Tx& t) {
  vexm_emit_lahf(&t.as);
  vexm_emit_setcc_r8(&t.as, kCondO, RAX);
  vexm_emit_mov_r32_r32(&t.as, R11, RAX);
  t.flags_before_x87_run = t.flags;
  t.flags = kFlagsElsewhere;
}

void unstash_flags(Tx& t) {
  vexm_emit_mov_r32_r32(&t.as, RAX, R11);
  vexm_emit_alu_imm_w(&t.as, VEXM_ADD, 1, RAX, 0x7F);
  vexm_emit_sahf(&t.as);
  t.flags = t.flags_before_x87_run;
}

// The stashed flags into the record as an EXPLICIT word (clobbers rax, rcx).
void stash_to_record(Tx& t) {
  vexm_emit_mov_r32_r32(&t.as, RAX, R11);
  vexm_emit_movzx_w(&t.as, 1, RCX, VEXM_HIGH_BYTE + RAX);
  vexm_emit_alu_r32_imm32(&t.as, VEXM_AND, RCX, 0xD5);
  vexm_emit_alu_r32_imm32(&t.as, VEXM_AND, RAX, 1);
  vexm_emit_shift_r32_imm8(&t.as, VEXM_SHL, RAX, 11);
  vexm_emit_alu_r32_r32(&t.as, VEXM_OR, RAX, RCX);
  vexm_emit_store64(&t.as, RBX, flag_field_a(), RAX);
  vexm_emit_store16_imm(&t.as, RBX, flag_field_kind(), static_cast<uint16_t>(VEXM_FLAGS_EXPLICIT | 4 << 8));
}

}  // namespace

X87Pending X87Sim::pending() const {
  X87Pending p{static_cast<uint8_t>(off & 7), 0, 0, control};
  for (int x = 0; x < 8; ++x) {
    const auto bit = static_cast<uint8_t>(1u << x);
    if (state[x] == kMadeValid && !(present & bit)) p.valid |= bit;
    if (state[x] == kMadeEmpty && !(absent & bit)) p.empty |= bit;
  }
  return p;
}

X87Pending x87_pending(const Tx& t) { return t.x87.runs.active ? t.x87.runs.sim.pending() : X87Pending{}; }

void x87_commit(Tx& t, const X87Pending& p) {
  if (p.control) restore_host_control_inline(t);
  write_top_and_tags(t, p);
}

namespace {

void write_top_and_tags(Tx& t, const X87Pending& p) {
  if (!p.delta && !p.valid && !p.empty) return;
  vexm_emit_load8_zx(&t.as, RCX, RBX, kTop);
  if (p.valid | p.empty) {
    vexm_emit_shift_r32_imm8(&t.as, VEXM_SHL, RCX, 3);
    vexm_emit_load64(&t.as, RAX, RBX, kTags);
    vexm_emit_shift_r64_cl(&t.as, VEXM_ROR, RAX);
    vexm_emit_mov_r64_imm64(&t.as, RDX, ~tag_bytes(static_cast<uint8_t>(p.valid | p.empty), 0xFF));
    vexm_emit_alu_r64_r64(&t.as, VEXM_AND, RAX, RDX);
    if (p.empty) {
      vexm_emit_mov_r64_imm64(&t.as, RDX, tag_bytes(p.empty, VEXM_X87_TAG_EMPTY));
      vexm_emit_alu_r64_r64(&t.as, VEXM_OR, RAX, RDX);
    }
    vexm_emit_shift_r64_cl(&t.as, VEXM_ROL, RAX);
    vexm_emit_store64(&t.as, RBX, kTags, RAX);
    vexm_emit_shift_r32_imm8(&t.as, VEXM_SHR, RCX, 3);
  }
  if (p.delta) {
    vexm_emit_alu_r32_imm32(&t.as, VEXM_ADD, RCX, p.delta);
    vexm_emit_alu_r32_imm32(&t.as, VEXM_AND, RCX, 7);
    vexm_emit_store8_reg(&t.as, RBX, kTop, RCX);
  }
}

}  // namespace

bool x87_run_begin(Tx& t, const VexmInsn& insn) {
  X87Runs& r = t.x87.runs;
  if (r.run_count == kMaxX87Runs) return false;
  X87Sim s;
  unsigned n = plan(t, insn, &s);
  if (n == 0 && t.x87.depth > 0) {  // the mirror it found is too deep: start from an empty one
    x87_flush(t);
    n = plan(t, insn, &s);
  }
  if (n == 0) return false;
  X87RunTail& tail = r.tails[r.run_count++];
  tail = X87RunTail{};
  tail.first = static_cast<uint8_t>(r.insn_count);
  tail.count = static_cast<uint8_t>(n);
  tail.depth = t.x87.depth;
  tail.dirty = t.x87.dirty;
  tail.stashed = may_stash(t, r, r.insn_count, n);
  r.insn_count += n;
  if (tail.stashed) stash_flags(t);
  emit_checks(t, s, tail);
  if (s.preload > t.x87.depth) x87_need(t, s.preload);
  t.trampoline_bytes += kRunTailBytes;
  r.active = true;
  r.stashed = tail.stashed;
  r.left = n;
  r.sim = X87Sim{};
  r.sim.preload = s.preload;
  r.sim.control = s.control;  // the word is loaded for the whole run
  return true;
}

void x87_run_exit(Tx& t, int cond) {
  X87Runs& r = t.x87.runs;
  const VexmEmitSite site = vexm_emit_jcc_rel32(&t.as, cond);
  if (!r.active || r.exit_count == kMaxX87Exits) {  // the plan keeps within the limit
    t.x87.overflow = true;
    t.as.failed = 1;
    return;
  }
  const X87RunTail& tail = r.tails[r.run_count - 1];
  r.exits[r.exit_count++] = X87Exit{site, r.sim.pending(), t.x87.depth, t.x87.dirty,
                                    static_cast<uint8_t>(tail.first + tail.count - r.left)};
  t.trampoline_bytes += kExitBytes;
}

void x87_run_next(Tx& t, const VexmInsn& insn) {
  X87Runs& r = t.x87.runs;
  X87Effect e;
  if (!x87_effect(insn, &e) || !sim_step(r.sim, e)) {  // the plan took it
    t.x87.overflow = true;
    t.as.failed = 1;
  }
  t.trampoline_bytes += kSlowBytes;
  if (--r.left > 0) return;
  X87RunTail& tail = r.tails[r.run_count - 1];
  const X87Pending end = r.sim.pending();
  if (end.control) {
    tail.restore_control = jump_unless_host_control(t);
    tail.restore_back = t.as.len;
  }
  write_top_and_tags(t, end);
  if (r.stashed) unstash_flags(t);
  r.stashed = false;
  tail.end_depth = t.x87.depth;
  tail.join = t.as.len;
  tail.keeps_stack = end.delta == 0 && end.valid == 0 && end.empty == 0;
  tail.calls_at_end = t.as.calls;
  tail.after = t.next_eip;
  r.active = false;
}

size_t x87_loop_start(Tx& t) {
  X87Runs& r = t.x87.runs;
  X87RunTail& tail = r.tails[0];
  // A pass through the run from the block's start, with no call since,
  // left what its checks found in place for the next pass.
  const bool from_start = r.run_count == 1 && !r.active && tail.first == 0 && r.eips[0] == t.block_eip &&
                          tail.depth == 0 && t.x87.depth == 0;
  if (!from_start || !tail.keeps_stack || !tail.stashed || tail.calls_at_end != t.as.calls) return t.region.body_start;
  // The flags, as the run keeps them: LAHF and SETO leave the host's alone for the branch.
  vexm_emit_lahf(&t.as);
  vexm_emit_setcc_r8(&t.as, kCondO, RAX);
  vexm_emit_mov_r32_r32(&t.as, R11, RAX);
  tail.looped = true;
  return tail.checked;
}

void x87_emit_run_tails(Tx& t) {
  X87Runs& r = t.x87.runs;
  for (unsigned k = 0; k < r.run_count; ++k) {
    const X87RunTail& tail = r.tails[k];
    size_t starts[VEXM_JIT_BLOCK_LIMIT];
    emit_control_stub(t, tail.load_control, tail.load_back, emit_load_guest_control);
    emit_control_stub(t, tail.restore_control, tail.restore_back, emit_restore_host_control);
    for (unsigned g = 0; g < tail.guard_count; ++g) vexm_emit_bind(&t.as, tail.guards[g].pos, tail.guards[g].end);
    if (tail.stashed) stash_to_record(t);
    x87_write_back(t, tail.depth, tail.dirty);
    for (unsigned i = 0; i < tail.count; ++i) {
      starts[i] = t.as.len;
      t.eip = r.eips[tail.first + i];
      x87_emit_slow(t, r.insns[tail.first + i]);
    }
    if (tail.looped) {
      emit_exit_imm(t, tail.after, VEXM_EXIT_CONTINUE);  // the record holds everything
    } else {
      x87_reload(t, tail.end_depth);
      if (tail.stashed) emit_flags_load(&t.as);  // the host flags, as the inline path ends with them
      const VexmEmitSite back = vexm_emit_jmp_rel32(&t.as);
      vexm_emit_bind_to(&t.as, back.pos, back.end, tail.join);
    }
    // Guards inside the run: the VexmCpu brought to the guard's instruction.
    for (unsigned x = 0; x < r.exit_count; ++x) {
      const X87Exit& exit = r.exits[x];
      if (exit.insn < tail.first || exit.insn >= tail.first + tail.count) continue;
      vexm_emit_bind(&t.as, exit.site.pos, exit.site.end);
      if (tail.stashed) stash_to_record(t);
      x87_commit(t, exit.pending);
      x87_write_back(t, exit.depth, exit.dirty);
      const VexmEmitSite to = vexm_emit_jmp_rel32(&t.as);
      vexm_emit_bind_to(&t.as, to.pos, to.end, starts[exit.insn - tail.first]);
    }
  }
}

}  // namespace vexmill::jit
