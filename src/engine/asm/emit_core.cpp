// Buffer handling, shared encodings and rel32 branch sites.
#include <cstring>

#include "asm/encode.h"

namespace vexmill::emit {

namespace {

// Encodes the register, [base + disp] and opcode-plus-register forms on which the instruction
// emitters are built, and handles rel32 branches in a caller's buffer. vexm_emit_init comes first;
// a bad operand or a full buffer then sets a sticky failure flag that stops further writes, so a
// caller can emit a sequence and test vexm_emit_ok once. A branch goes out with a zero
// displacement and returns a site, which a later bind patches in place.
void prefix_rex_opcode(VexmEmitter* e, uint8_t prefix, bool w, Opcode op, int reg, int rm) {
  if (prefix != kNoPrefix) put8(e, prefix);
  if (w || reg >= 8 || rm >= 8)
    put8(e, static_cast<uint8_t>(0x40 | (w ? 8 : 0) | ((reg >> 3) << 2) | (rm >> 3)));
  for (uint8_t b : op) put8(e, b);
}

uint8_t modrm(int mod, int reg, int rm) { return static_cast<uint8_t>((mod << 6) | ((reg & 7) << 3) | (rm & 7)); }

}  // namespace

void reg_form(VexmEmitter* e, uint8_t prefix, bool w, Opcode op, int reg, int rm) {
  if (!writable(e, valid_reg(reg) && valid_reg(rm))) return;
  prefix_rex_opcode(e, prefix, w, op, reg, rm);
  put8(e, modrm(3, reg, rm));
}

void mem_form(VexmEmitter* e, uint8_t prefix, bool w, Opcode op, int reg, int base, int32_t disp) {
  if (!writable(e, valid_reg(reg) && valid_reg(base))) return;
  prefix_rex_opcode(e, prefix, w, op, reg, base);
  bool byte_disp = disp >= -128 && disp <= 127;
  // Mod 0 with low base bits 101 means RIP-relative, so rbp and r13 carry a zero byte instead:
  // base 5, reg 0, disp 0 ends in 45 00.
  int mod = (disp == 0 && (base & 7) != 5) ? 0 : byte_disp ? 1 : 2;
  put8(e, modrm(mod, reg, base));
  if ((base & 7) == 4) put8(e, 0x24);
  if (mod == 1) put8(e, static_cast<uint8_t>(disp));
  if (mod == 2) put32(e, static_cast<uint32_t>(disp));
}

void short_reg(VexmEmitter* e, Opcode op, int reg) {
  if (!writable(e, valid_reg(reg))) return;
  if (reg >= 8) put8(e, 0x41);
  size_t n = op.size();
  // The register lands in the last opcode byte: {0xFF, 0xD0} with r11 gives 41 FF D3.
  for (uint8_t b : op) put8(e, static_cast<uint8_t>(--n == 0 ? b + (reg & 7) : b));
}

namespace {

// Emits the opcode and a zero displacement; the site is counted even when
// nothing could be written.
VexmEmitSite rel32_site(VexmEmitter* e, Opcode op, bool operands_ok = true) {
  if (!e) return VexmEmitSite{0, 0};
  e->sites++;
  writable(e, operands_ok);
  // Taken before the opcode is written, so it names the first displacement byte.
  size_t pos = e->len + op.size();
  for (uint8_t b : op) put8(e, b);
  put32(e, 0);
  return VexmEmitSite{pos, pos + 4};
}

void bind_displacement(VexmEmitter* e, size_t site_pos, size_t site_end, size_t target) {
  if (!e) return;
  e->bound++;
  if (e->failed || site_pos > e->len || e->len - site_pos < 4) return;
  // The processor counts from the end of the branch: a jump at offset 0 has its site at 1 to 5, so
  // target 32 stores 27.
  int64_t disp = static_cast<int64_t>(target) - static_cast<int64_t>(site_end);
  if (disp < INT32_MIN || disp > INT32_MAX) {
    e->failed = 1;
    return;
  }
  auto v = static_cast<uint32_t>(disp);
  for (int i = 0; i < 4; i++) e->buf[site_pos + i] = static_cast<uint8_t>(v >> (8 * i));
}

}  // namespace

}  // namespace vexmill::emit

using namespace vexmill::emit;

extern "C" {

void vexm_emit_init(VexmEmitter* e, void* buf, size_t capacity) {
  if (!e) return;
  *e = VexmEmitter{};
  e->buf = static_cast<uint8_t*>(buf);
  e->capacity = buf ? capacity : 0;
  e->failed = buf ? 0 : 1;
}

int vexm_emit_ok(const VexmEmitter* e) { return e && !e->failed; }

size_t vexm_emit_here(const VexmEmitter* e) { return e ? e->len : 0; }

void vexm_emit_byte(VexmEmitter* e, uint8_t b) { put8(e, b); }

void vexm_emit_data(VexmEmitter* e, const void* bytes, size_t n) {
  if (!writable(e, bytes != nullptr || n == 0)) return;
  size_t room = e->capacity - e->len;
  size_t take = n < room ? n : room;
  if (take) std::memcpy(e->buf + e->len, bytes, take);
  // On overflow the bytes that fit are kept and counted before the failure is set.
  e->len += take;
  if (take < n) e->failed = 1;
}

void vexm_emit_align(VexmEmitter* e, size_t a) {
  // Alignment is of the offset in the buffer, not of the address: length 5 with a = 8 adds three
  // NOPs.
  if (!e || e->failed || a == 0) return;
  while (e->len % a != 0 && !e->failed) put8(e, 0x90);
}

VexmEmitSite vexm_emit_jcc_rel32(VexmEmitter* e, int cond) {
  return rel32_site(e, {0x0F, static_cast<uint8_t>(0x80 + (cond & 15))}, valid_cond(cond));
}

VexmEmitSite vexm_emit_jmp_rel32(VexmEmitter* e) { return rel32_site(e, {0xE9}); }

VexmEmitSite vexm_emit_call_rel32(VexmEmitter* e) {
  writes_flags(e);
  if (e) e->calls++;
  return rel32_site(e, {0xE8});
}

void vexm_emit_bind(VexmEmitter* e, size_t site_pos, size_t site_end) {
  bind_displacement(e, site_pos, site_end, e ? e->len : 0);
}

void vexm_emit_bind_to(VexmEmitter* e, size_t site_pos, size_t site_end, size_t target) {
  bind_displacement(e, site_pos, site_end, target);
}

int vexm_emit_sites_bound(const VexmEmitter* e) { return e && e->bound >= e->sites; }
}
