// The translator's driver: one guest block into one piece of host code, with
// the limits that end a block and the checks that make a translation fail.
#include <algorithm>

#include "code/error_text.h"
#include "translate/translate_internal.h"
#include "translate/fp_internal.h"
#include "vexmill/semantics.h"

namespace vexmill::jit {
namespace {

// The translation's status, with its reason written into err.
template <typename... Args>
int fail(char* err, int errlen, int status, const char* fmt, Args... args) {
  vexmill::code::write_error(err, errlen, fmt, args...);
  return status;
}

Emitted emit_insn(Tx& t, const VexmInsn& insn) {
  const EmitterRow* row = emitter_row(insn.op);
  if (!row) return Emitted::missing;
  // Emitters that do not follow the flags themselves get them saved first,
  // so that no path through their code can lose them.
  if (!row->follows_flags) flags_save(t);
  x87_before(t, insn);
  return row->emit(t, insn);
}

}  // namespace

// As many as are readable, so that an instruction at the end of the window
// still decodes. The window may hold pages the host itself keeps inaccessible
// (the unbound-import page): a fault there must name the first byte that cannot
// be read, so the first byte of each page is read on its own.
uint32_t fetch_insn_bytes(const VexmMem* mem, uint32_t eip, uint8_t* bytes) {
  constexpr uint32_t kPage = 4096;
  const uint32_t n = vexm_mem_readable_span(mem, eip, 15);
  uint32_t got = 0;
  while (got < n) {
    const uint32_t at = eip + got;
    const uint32_t piece = std::min(n - got, kPage - at % kPage);
    if (!vexm_mem_read_bytes(mem, at, bytes + got, 1)) break;
    if (piece > 1 && !vexm_mem_read_bytes(mem, at + 1, bytes + got + 1, piece - 1)) break;
    got += piece;
  }
  return got;
}

bool decode_insn_at(const VexmMem* mem, uint32_t pc, VexmInsn* insn, DecodedInsns* decoded) {
  if (const VexmInsn* known = decoded ? decoded->find(pc) : nullptr) {
    *insn = *known;
    return true;
  }
  uint8_t bytes[15];
  const uint32_t got = fetch_insn_bytes(mem, pc, bytes);
  if (got == 0 || vexm_decode(bytes, got, insn) == 0 || insn->length > got) return false;
  if (decoded) decoded->add(pc, *insn);
  return true;
}

}  // namespace vexmill::jit

using namespace vexmill::jit;

extern "C" {

int vexm_jit_can_translate(const VexmInsn* insn) { return insn && can_emit(*insn) ? 1 : 0; }

// The chain area is sized by the exits a block may have; chained jumps enter past the prologue.
unsigned vexm_jit_chain_slots_per_block(void) { return kBlockExits; }

uint64_t vexm_jit_chain_entry_offset(void) {
  uint8_t scratch[64];
  VexmEmitter as;
  vexm_emit_init(&as, scratch, sizeof scratch);
  emit_prologue(&as);
  return as.len;
}

void vexm_jit_guest_registers(const uint64_t host_gprs[16], uint32_t out[8]) {
  for (int g = 0; g < 8; ++g) out[g] = static_cast<uint32_t>(host_gprs[home(g)]);
}

uint32_t vexm_jit_host_state(void) {
  uint16_t cw = 0;
  __asm__ volatile("fnstcw %0" : "=m"(cw));
  return cw;
}

int vexm_jit_enter(const VexmJitTranslation* t, VexmCpu* cpu) {
  if (!t || !cpu || !t->entry || t->host_control != vexm_jit_host_state()) return VEXM_EXIT_UNSUPPORTED;
  return reinterpret_cast<int (*)(VexmCpu*)>(const_cast<void*>(t->entry))(cpu);
}

int vexm_jit_translate(const VexmMem* mem, uint32_t eip, void* code, size_t capacity, VexmJitTranslation* out,
                       char* err, int errlen) {
  return vexm_jit_translate_bounded(mem, eip, code, capacity, nullptr, out, err, errlen);
}

int vexm_jit_translate_bounded(const VexmMem* mem, uint32_t eip, void* code, size_t capacity,
                               const VexmJitTranslateContext* ctx, VexmJitTranslation* out, char* err, int errlen) {
  if (!mem) return fail(err, errlen, VEXM_TRANSLATE_INTERNAL, "null argument");
  if (mem->sparse)
    return fail(err, errlen, VEXM_TRANSLATE_NO_EMITTER, "sparse memory requires the WASM backend");
  if (!code || !out) return fail(err, errlen, VEXM_TRANSLATE_INTERNAL, "null argument");
  *out = VexmJitTranslation{};
  Tx t{};
  DecodedInsns decoded;
  t.decoded = &decoded;
  vexm_emit_init(&t.as, code, capacity);
  t.mem = mem;
  t.host_base = reinterpret_cast<uint64_t>(mem->host_base);
  t.guest_base = mem->guest_base;
  t.size = mem->size;
  t.guard_bytes = mem->guard_bytes;
  t.out = out;
  t.ctx = ctx;
  t.block_eip = eip;
  t.capacity = capacity;
  out->host_control = vexm_jit_host_state();
  const VexmBoundaryFn boundary = ctx ? ctx->boundary : nullptr;

  const VexmEmitSite prologue_jump = emit_prologue(&t.as);
  const size_t chain_entry = t.as.len;
  t.region.body_start = chain_entry;
  t.as.flags_hook = flags_clobber_hook;
  t.as.flags_user = &t;
  if (t.as.len > kPrologueMax)
    return fail(err, errlen, VEXM_TRANSLATE_INTERNAL, "internal: the prologue emitted %zu bytes, past %u", t.as.len,
                static_cast<unsigned>(kPrologueMax));

  uint32_t pc = eip;
  uint32_t exit_code = VEXM_EXIT_CONTINUE;
  for (unsigned n = 0; n < VEXM_JIT_BLOCK_LIMIT; ++n) {
    if (capacity < t.as.len + t.trampoline_bytes + kTailReserve) break;
    VexmInsn insn;
    if (!decode_insn_at(mem, pc, &insn, &decoded)) {
      if (n > 0) break;
      uint8_t bytes[15];
      if (fetch_insn_bytes(mem, pc, bytes) == 0)
        return fail(err, errlen, VEXM_TRANSLATE_NOT_MAPPED, "guest EIP %08X is not mapped", pc);
      return fail(err, errlen, VEXM_TRANSLATE_NOT_AN_INSTRUCTION, "the bytes at %08X are not an instruction", pc);
    }
    if (n > 0 && boundary && boundary(pc, ctx->boundary_user)) {
      out->end_reason = "consumer interception point";
      break;
    }
    if (!can_emit(insn)) {
      if (n == 0)
        return fail(err, errlen, VEXM_TRANSLATE_NO_EMITTER, "%s at %08X has no JIT emitter in this build",
                    insn.mnemonic, pc);
      exit_code = VEXM_EXIT_UNSUPPORTED;
      out->end_reason = insn.mnemonic;
      break;
    }
    bind_region_labels(t, pc);
    if (!esp_delta_kept(insn)) esp_materialize(t);
    const X87Pending x87 = x87_pending(t);
    out->sites[n] = VexmJitInsnSite{static_cast<uint32_t>(t.as.len),
                                    static_cast<uint16_t>(pc - eip),
                                    static_cast<uint16_t>(t.flags.host ? VEXM_JIT_FLAGS_IN_HOST : VEXM_JIT_FLAGS_IN_RECORD),
                                    t.x87.depth,
                                    t.x87.dirty,
                                    x87.delta,
                                    x87.valid,
                                    x87.empty,
                                    t.simd.dirty,
                                    VEXM_JIT_STRING_NONE,
                                    static_cast<int16_t>(t.esp_delta)};
    const size_t before = t.as.len, before_tramp = t.trampoline_bytes;
    t.eip = pc;
    t.region.may_continue = n + 1 < VEXM_JIT_BLOCK_LIMIT;
    t.next_eip = pc + insn.length;
    t.index = n;
    t.emitted_before = before + before_tramp;
    const Emitted r = emit_insn(t, insn);
    if (r == Emitted::missing)
      return fail(err, errlen, VEXM_TRANSLATE_INTERNAL, "internal: %s passed can_emit but has no emitter",
                  insn.mnemonic);
    const size_t grown = (t.as.len - before) + (t.trampoline_bytes - before_tramp);
    if (grown > kInsnWorstCase)
      return fail(err, errlen, VEXM_TRANSLATE_INTERNAL,
                  "internal: the instruction before %08X emitted %zu bytes with its fault trampoline, past the "
                  "%u-byte worst case",
                  t.next_eip, grown, static_cast<unsigned>(kInsnWorstCase));
    out->instructions++;
    t.guest_end = std::max(t.guest_end, pc + insn.length);
    pc = t.next_eip;
    if (r == Emitted::transfer) {
      out->ended_by_transfer = 1;
      break;
    }
  }

  if (t.x87.runs.active)
    return fail(err, errlen, VEXM_TRANSLATE_INTERNAL, "internal: the block at %08X ended inside an x87 run", eip);
  const size_t tail_start = t.as.len;
  out->body_bytes = static_cast<uint32_t>(tail_start);
  if (!out->ended_by_transfer) {
    t.eip = pc;  // the exit's own address: a fall-through is never a backward edge
    x87_flush(t);
    simd_flush(t, true);
    if (exit_code == VEXM_EXIT_CONTINUE) {
      flags_settle(t);
      flags_for_exit(t);
      emit_direct_exit(t, pc);
    } else {
      flags_save(t);
      emit_exit_imm(t, pc, exit_code);
    }
  }
  if (t.esp_delta != 0) t.as.failed = 1;  // every way out applied it
  emit_region_exits(t);
  emit_return_exits(t);
  // Nothing in the tails keeps track of the flags: each path saves its own.
  t.flags = FlagState{false, true, false, false};
  x87_emit_run_tails(t);
  emit_exit_tails(t);
  emit_tails(t);
  emit_entry_tail(t, prologue_jump, chain_entry);
  emit_flag_reload_routine(t);
  x87_emit_routines(t);
  const size_t tail = t.as.len - tail_start;
  if (tail > t.trampoline_bytes + kTailBudget)
    return fail(err, errlen, VEXM_TRANSLATE_INTERNAL,
                "internal: the tail of the block at %08X emitted %zu bytes, past the %zu-byte budget", eip, tail,
                t.trampoline_bytes + kTailBudget);
  if (!vexm_emit_sites_bound(&t.as))
    return fail(err, errlen, VEXM_TRANSLATE_INTERNAL, "internal: %u jump site(s) left unbound at %08X",
                t.as.sites - t.as.bound, eip);
  if (t.x87.overflow)
    return fail(err, errlen, VEXM_TRANSLATE_INTERNAL,
                "internal: the block at %08X needs more x87 mirror calls or guards than allowed", eip);
  if (!vexm_emit_ok(&t.as))
    return fail(err, errlen, VEXM_TRANSLATE_INTERNAL, "code buffer of %zu byte(s) too small for the block at %08X",
                capacity, eip);
  if (out->instructions == 0)
    return fail(err, errlen, VEXM_TRANSLATE_NO_EMITTER, "translated 0 instructions at %08X", eip);
  out->entry = code;
  out->eip = eip;
  // Every instruction the block holds lies in its range, for invalidation.
  out->guest_length = std::max(t.guest_end, pc) - eip;
  out->host_bytes = t.as.len;
  return VEXM_TRANSLATE_OK;
}

}  // extern "C"
