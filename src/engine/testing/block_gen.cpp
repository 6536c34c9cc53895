/*
 * Generates random 32-bit x86 code blocks, together with a short listing and the set of flags left
 * undefined at the end. Gen picks items from the random source and emits them through Asm, which
 * gathers bytes and patches label references once all positions are known. Two pieces of state
 * steer the choices: undef_ tracks flags with no defined value, and reserved_ marks registers that
 * must not be overwritten. Bytes are emitted in program order, so a helper that may emit code of
 * its own, such as need() or mem(), has to run before the first byte of the instruction it serves.
 */
#include "block_gen.hpp"

#include <algorithm>

namespace vexm_jit_diff {
namespace {

using namespace vexm_diff;

// The values are the x86 register encodings, used directly in ModRM and SIB bytes and added to
// opcodes, so their order is fixed.
enum Reg : int { EAX = 0, ECX, EDX, EBX, ESP, EBP, ESI, EDI };

constexpr uint32_t kBaseOffset = 0x1000;  // EBX = data + this

// The address is base + (index << scale_log) + disp; an index of -1 means there is none.
struct Mem {
  int base = EBX;
  int index = -1;
  int scale_log = 0;
  int32_t disp = 0;
};

// A register or memory operand.
struct RM {
  // Selects the field that counts: m when true, reg when false.
  bool mem = false;
  int reg = 0;
  Mem m;
};

// Bytes with forward and backward labels, resolved at the end.
class Asm {
 public:
  // origin is the address the first byte will run at; only absolute label references use it.
  explicit Asm(uint32_t origin) : origin_(origin) {}
  void byte(uint8_t b) { b_.push_back(b); }
  void bytes(std::initializer_list<uint8_t> list) { b_.insert(b_.end(), list); }
  // Writes the low width bytes, least significant first: 0x12345678 with width 2 becomes 78 56.
  void imm(uint32_t v, int width) {
    for (int i = 0; i < width; ++i) byte(static_cast<uint8_t>(v >> (8 * i)));
  }
  // The operand-size prefix must come ahead of the opcode. Byte operations need none, as they have
  // opcodes of their own.
  void prefix(int width) {
    if (width == 2) byte(0x66);
  }
  void code(const Code& c) { b_.insert(b_.end(), c.bytes().begin(), c.bytes().end()); }
  // Memory operands always carry a 32-bit displacement, which avoids the special meaning EBP has
  // as a base in the form without one. Field 0 with EBX and disp 16 encodes as 83 10 00 00 00.
  void modrm(int field, const RM& rm) {
    if (!rm.mem) {
      byte(static_cast<uint8_t>(0xC0 | field << 3 | rm.reg));
      return;
    }
    const Mem& m = rm.m;
    // An r/m value of 4 announces a SIB byte instead of naming ESP, so an ESP base needs the SIB
    // form even without an index. Inside the SIB byte, index 4 in turn means no index.
    if (m.index < 0 && m.base != ESP) {
      byte(static_cast<uint8_t>(0x80 | field << 3 | m.base));
    } else {
      byte(static_cast<uint8_t>(0x84 | field << 3));
      byte(static_cast<uint8_t>(m.scale_log << 6 | (m.index < 0 ? 4 : m.index) << 3 | m.base));
    }
    imm(static_cast<uint32_t>(m.disp), 4);
  }
  // A label holds -1 until bind() records the current offset. Any label that is referenced must be
  // bound before finish().
  int label() {
    labels_.push_back(-1);
    return static_cast<int>(labels_.size() - 1);
  }
  void bind(int l) { labels_[static_cast<size_t>(l)] = static_cast<int64_t>(b_.size()); }
  int64_t position(int l) const { return labels_[static_cast<size_t>(l)]; }
  size_t size() const { return b_.size(); }
  // Reserves four zero bytes and remembers where they are, so the target may be bound later.
  void rel32(int l) {
    fixups_.push_back({b_.size(), l, true});
    imm(0, 4);
  }
  void abs32(int l) {
    fixups_.push_back({b_.size(), l, false});
    imm(0, 4);
  }
  std::vector<uint8_t> finish() {
    for (const Fixup& f : fixups_) {
      const int64_t target = labels_[static_cast<size_t>(f.label)];
      // A relative displacement counts from the end of its four-byte field: a field at 10 with its
      // target at 20 stores 20 - 14 = 6. An absolute reference stores origin_ plus the offset.
      const uint32_t v = f.rel ? static_cast<uint32_t>(target - static_cast<int64_t>(f.pos + 4))
                               : origin_ + static_cast<uint32_t>(target);
      for (int i = 0; i < 4; ++i) b_[f.pos + static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (8 * i));
    }
    return b_;
  }

 private:
  struct Fixup {
    size_t pos;
    int label;
    bool rel;
  };
  uint32_t origin_;
  std::vector<uint8_t> b_;
  std::vector<Fixup> fixups_;
  std::vector<int64_t> labels_;
};

// Flags each condition code reads.
uint32_t cond_reads(unsigned cond) {
  // The lowest bit of a condition code only negates the test, so each pair reads the same flags: 4
  // (equal) and 5 (not equal) both map to ZF.
  switch (cond >> 1) {
    case 0: return OF;
    case 1: return CF;
    case 2: return ZF;
    case 3: return CF | ZF;
    case 4: return SF;
    case 5: return PF;
    case 6: return SF | OF;
    default: return ZF | SF | OF;
  }
}

class Gen {
 public:
  // The generator and layout are held by reference and must outlive this object.
  Gen(Rng& rng, const Layout& layout) : rng_(rng), layout_(layout), a_(layout.code) {}

  Program run(Shape shape, unsigned items) {
    // Starting at a random point keeps short programs from always testing the same first
    // conditions.
    consumer_ = rng_.below(32);
    for (unsigned i = 0; i < items; ++i) {
      if (shape == Shape::flag_chains) flag_chain();
      else if (shape == Shape::branchy && rng_.chance(3)) control(0);
      else simple();
    }
    Program p;
    p.bytes = a_.finish();
    p.undefined_flags = undef_;
    p.listing = listing_;
    return p;
  }

 private:
  void note(const char* name) {
    listing_ += name;
    listing_ += ' ';
  }

  // Flag bookkeeping: what the instruction writes becomes defined, except what it leaves undefined.
  void effect(Form f, uint32_t count, int width) {
    // Written flags are cleared first and undefined ones added afterwards, so a flag in both sets
    // ends up undefined.
    undef_ = (undef_ & ~written_flags(f, count, width)) | undefined_flags(f, count, width);
  }
  // CMP defines all the arithmetic flags and changes no register, so it can be inserted between
  // items and may use reserved registers.
  void define_all() {
    Code c;
    c.alu_rr(VEXM_ALU_CMP, 4, any_reg(), any_reg());
    a_.code(c);
    undef_ = 0;
  }
  // May emit a CMP, so call it before any byte of the instruction that reads the flags.
  void need(uint32_t flags) {
    if (undef_ & flags) define_all();
  }

  bool is_free(int r) const { return !(reserved_ & (1u << r)); }
  int any_reg() { return static_cast<int>(rng_.below(8)); }
  // The loop ends because EAX and EDX are never reserved: loop() takes its counters from ECX, EBP,
  // ESI and EDI only.
  int free_reg() {
    for (;;) {
      const int r = static_cast<int>(rng_.below(8));
      if (is_free(r)) return r;
    }
  }
  // AL, CL, DL, AH, CH, DH of the free registers (never BL/BH: EBX is the data base).
  int free_byte_reg() {
    for (;;) {
      const int r = static_cast<int>(rng_.below(8));
      // Byte registers 4 to 7 are the high halves of registers 0 to 3, so r & 3 gives the
      // containing register. CH (5) is thus rejected while ECX is reserved.
      if ((r & 3) != EBX && is_free(r & 3)) return r;
    }
  }
  int dst_reg(int width) { return width == 1 ? free_byte_reg() : free_reg(); }
  // Sources are only read, so reserved registers are allowed here.
  int src_reg(int width) { return width == 1 ? static_cast<int>(rng_.below(8)) : any_reg(); }
  int width() {
    static const int widths[] = {1, 2, 4, 4};
    return widths[rng_.below(4)];
  }

  // May emit an AND that overwrites a free register and the flags, so the operand must be built
  // before the prefix and opcode of its user.
  Mem mem() {
    Mem m;
    // The displacement runs from -0x800 to 0xFFF. With EBX at data + 0x1000 and the largest index,
    // 255 * 8 = 0x7F8, the start address lies between data + 0x800 and data + 0x27F7.
    m.disp = static_cast<int32_t>(rng_.below(0x1800)) - 0x800;
    if (rng_.chance(3)) {
      // An index bounded first, so the address stays in the data window.
      const int idx = free_reg();
      Code c;
      c.alu_ri(VEXM_ALU_AND, 4, idx, 0xFF);
      a_.code(c);
      effect(FORM_AND, 0, 4);
      m.index = idx;
      m.scale_log = static_cast<int>(rng_.below(4));
    }
    return m;
  }
  // A source: memory about one time in `mem_one_in`, else any register.
  RM rm_src(int width, uint32_t mem_one_in) {
    RM rm;
    rm.mem = rng_.chance(mem_one_in);
    if (rm.mem) rm.m = mem();
    else rm.reg = src_reg(width);
    return rm;
  }
  RM rm_dst(int width) {
    RM rm;
    if (rng_.chance(3)) {
      rm.mem = true;
      rm.m = mem();
    } else {
      rm.reg = dst_reg(width);
    }
    return rm;
  }

  // A destination that MOV CL, count cannot disturb.
  RM rm_dst_not_ecx(int width) {
    for (;;) {
      RM rm = rm_dst(width);
      // Dropping the index leaves base plus displacement, which is still a valid address. The AND
      // already emitted for it stays and does no harm.
      if (rm.mem && rm.m.index == ECX) rm.m.index = -1;
      // The mask rejects CL and CH for byte operands; for wider ones it also turns down EBP, which
      // is merely stricter than needed. Only register picks are retried, and those have emitted no
      // code.
      if (rm.mem || (rm.reg & 3) != ECX) return rm;
    }
  }

  // Straight-line items -----------------------------------------------------------

  void simple() {
    // Repeated case labels act as weights: alu() gets 3 of the 17 draws and mov() gets 2.
    switch (rng_.below(17)) {
      case 0: case 1: case 2: alu(); break;
      case 3: shift(); break;
      case 4: unary(); break;
      case 5: case 6: mov(); break;
      case 7: extend(); break;
      case 8: lea(); break;
      case 9: xchg(); break;
      case 10: multiply(); break;
      case 11: divide(); break;
      case 12: setcc(); break;
      case 13: string(); break;
      case 14: flag_moves(); break;
      case 15: push_pop(); break;
      default: misc(); break;
    }
  }

  void alu() {
    static const unsigned ops[] = {VEXM_ALU_ADD, VEXM_ALU_OR, VEXM_ALU_ADC, VEXM_ALU_SBB, VEXM_ALU_AND,
                                   VEXM_ALU_SUB, VEXM_ALU_XOR, VEXM_ALU_CMP, VEXM_ALU_TEST};
    const unsigned op = ops[rng_.below(9)];
    const int w = width();
    // CF can be settled before the operand is built, because an AND emitted by mem() leaves CF
    // defined.
    if (op == VEXM_ALU_ADC || op == VEXM_ALU_SBB) need(CF);
    note(form_name(static_cast<Form>(op)));
    const uint8_t wide = w == 1 ? 0 : 1;
    // The x86 opcodes of these operations are 8 apart, so the operation number gives the opcode
    // here and also the ModRM digit of the immediate forms. TEST lies outside that pattern.
    const uint8_t base = op == VEXM_ALU_TEST ? 0x84 : static_cast<uint8_t>(op * 8);
    switch (rng_.below(4)) {
      case 0: {  // r/m, reg
        const RM d = rm_dst(w);
        a_.prefix(w);
        a_.byte(static_cast<uint8_t>(base + wide));
        a_.modrm(src_reg(w), d);
        break;
      }
      case 1: {  // reg, r/m (TEST has no such form: use r/m, reg again)
        const RM s = rm_src(w, 2);
        a_.prefix(w);
        a_.byte(static_cast<uint8_t>(base + (op == VEXM_ALU_TEST ? 0 : 2) + wide));
        a_.modrm(dst_reg(w), s);
        break;
      }
      case 2: {  // r/m, imm
        const RM d = rm_dst(w);
        const uint32_t v = rng_.operand(w);
        a_.prefix(w);
        if (op == VEXM_ALU_TEST) {
          a_.byte(static_cast<uint8_t>(0xF6 + wide));
          a_.modrm(0, d);
          a_.imm(v, w);
        } else if (w > 1 && rng_.chance(2)) {
          // Opcode 0x83 takes one immediate byte and sign-extends it to the operand width, so 0xFF
          // stands for -1.
          a_.byte(0x83);
          a_.modrm(static_cast<int>(op), d);
          a_.imm(v, 1);
        } else {
          a_.byte(w == 1 ? 0x80 : 0x81);
          a_.modrm(static_cast<int>(op), d);
          a_.imm(v, w);
        }
        break;
      }
      default: {
        Code c;
        c.alu_rr(op, w, dst_reg(w), src_reg(w));
        a_.code(c);
        break;
      }
    }
    effect(static_cast<Form>(op), 0, w);
  }

  void shift() {
    static const unsigned ops[] = {VEXM_ALU_SHL, VEXM_ALU_SHR, VEXM_ALU_SAR, VEXM_ALU_ROL,
                                   VEXM_ALU_ROR, VEXM_ALU_RCL, VEXM_ALU_RCR};
    const unsigned op = ops[rng_.below(7)];
    const int w = width();
    // About a quarter of the counts are 0 to 2, where flag rules differ most; the others reach 39,
    // past the 31 the processor keeps.
    const uint8_t count = static_cast<uint8_t>(rng_.chance(4) ? rng_.below(3) : rng_.below(40));
    // Loading the count overwrites CL, so this form is ruled out while ECX is a loop counter.
    const bool by_cl = is_free(ECX) && rng_.chance(3);
    if (op == VEXM_ALU_RCL || op == VEXM_ALU_RCR) need(CF);
    note(form_name(static_cast<Form>(op)));
    const RM d = by_cl ? rm_dst_not_ecx(w) : rm_dst(w);
    // ModRM digits in the same order as ops; the two tables must change together.
    static const uint8_t digits[] = {4, 5, 7, 0, 1, 2, 3};
    const uint8_t digit = digits[std::find(ops, ops + 7, op) - ops];
    const uint8_t wide = w == 1 ? 0 : 1;
    if (by_cl) {
      // The count is loaded after the operand is built, since mem() may have altered ECX. MOV
      // leaves flags alone, so the CF that RCL and RCR read survives.
      a_.bytes({0xB1, count});  // MOV CL, count
      a_.prefix(w);
      a_.byte(static_cast<uint8_t>(0xD2 + wide));
      a_.modrm(digit, d);
    } else if (count == 1 && rng_.chance(2)) {
      a_.prefix(w);
      a_.byte(static_cast<uint8_t>(0xD0 + wide));
      a_.modrm(digit, d);
    } else {
      a_.prefix(w);
      a_.byte(static_cast<uint8_t>(0xC0 + wide));
      a_.modrm(digit, d);
      a_.byte(count);
    }
    // The processor masks the count to five bits, so 33 acts as 1 and 32 as 0; the flag rules need
    // the masked value.
    effect(static_cast<Form>(op), count & 31u, w);
  }

  void unary() {
    const unsigned op = rng_.below(4);
    const int w = width();
    // Relies on the FORM_ values from FORM_NOT onwards following the order of the unary operation
    // numbers.
    note(form_name(static_cast<Form>(FORM_NOT + op)));
    const RM d = rm_dst(w);
    if (w == 4 && !d.mem && op >= VEXM_UNARY_INC && rng_.chance(2)) {
      a_.byte(static_cast<uint8_t>((op == VEXM_UNARY_INC ? 0x40 : 0x48) + d.reg));
    } else {
      a_.prefix(w);
      const bool group3 = op <= VEXM_UNARY_NEG;
      a_.byte(static_cast<uint8_t>((group3 ? 0xF6 : 0xFE) + (w == 1 ? 0 : 1)));
      // NOT and NEG are digits 2 and 3 of the F6/F7 group, while INC and DEC are digits 0 and 1 of
      // FE/FF.
      a_.modrm(group3 ? static_cast<int>(2 + op) : static_cast<int>(op - VEXM_UNARY_INC), d);
    }
    effect(static_cast<Form>(FORM_NOT + op), 0, w);
  }

  // MOV writes no flags, so there is no effect() call; an AND emitted by mem() has already
  // recorded its own.
  void mov() {
    const int w = width();
    note("MOV");
    const uint8_t wide = w == 1 ? 0 : 1;
    switch (rng_.below(4)) {
      case 0: {
        const RM d = rm_dst(w);
        a_.prefix(w);
        a_.byte(static_cast<uint8_t>(0x88 + wide));
        a_.modrm(src_reg(w), d);
        break;
      }
      case 1: {
        RM s;
        s.mem = true;
        s.m = mem();
        a_.prefix(w);
        a_.byte(static_cast<uint8_t>(0x8A + wide));
        a_.modrm(dst_reg(w), s);
        break;
      }
      case 2: {
        const RM d = rm_dst(w);
        a_.prefix(w);
        a_.byte(static_cast<uint8_t>(0xC6 + wide));
        a_.modrm(0, d);
        a_.imm(rng_.operand(w), w);
        break;
      }
      default:
        a_.prefix(w);
        a_.byte(static_cast<uint8_t>((w == 1 ? 0xB0 : 0xB8) + dst_reg(w)));
        a_.imm(rng_.operand(w), w);
        break;
    }
  }

  void extend() {
    const bool sign = rng_.chance(2);
    const int sw = rng_.chance(2) ? 1 : 2;
    // A 16-bit destination is chosen only for a byte source, so each form really widens its value.
    const int dw = sw == 1 && rng_.chance(3) ? 2 : 4;
    note(sign ? "MOVSX" : "MOVZX");
    const RM s = rm_src(sw, 2);
    a_.prefix(dw);
    a_.bytes({0x0F, static_cast<uint8_t>((sign ? 0xBE : 0xB6) + (sw == 2 ? 1 : 0))});
    a_.modrm(free_reg(), s);
  }

  void lea() {
    note("LEA");
    RM s;
    s.mem = true;
    // LEA only computes an address and never accesses it, so any base, index and displacement will
    // do.
    s.m.base = any_reg();
    if (rng_.chance(2)) {
      s.m.index = any_reg();
      // ESP cannot be encoded as an index, so that pick becomes no index.
      if (s.m.index == ESP) s.m.index = -1;
      s.m.scale_log = static_cast<int>(rng_.below(4));
    }
    s.m.disp = static_cast<int32_t>(rng_.next());
    a_.byte(0x8D);
    a_.modrm(free_reg(), s);
  }

  void xchg() {
    note("XCHG");
    const int w = width();
    // XCHG writes both sides, so both are chosen as destinations and reserved registers stay
    // intact.
    const RM other = rm_dst(w);
    a_.prefix(w);
    a_.byte(w == 1 ? 0x86 : 0x87);
    a_.modrm(dst_reg(w), other);
  }

  void multiply() {
    // The one-operand forms write their result to EAX and, except for bytes, EDX without naming
    // them.
    if (!is_free(EAX) || !is_free(EDX)) return;
    const int w = width();
    switch (rng_.below(3)) {
      case 0: {
        const bool is_signed = rng_.chance(2);
        note(is_signed ? "IMUL1" : "MUL");
        const RM s = rm_src(w, 3);
        a_.prefix(w);
        a_.byte(static_cast<uint8_t>(0xF6 + (w == 1 ? 0 : 1)));
        a_.modrm(is_signed ? 5 : 4, s);
        effect(is_signed ? FORM_IMUL : FORM_MUL, 0, w);
        break;
      }
      case 1: {
        // IMUL with two or three operands has no byte form, so width 1 is replaced by 4.
        const int ww = w == 1 ? 4 : w;
        note("IMUL2");
        const RM s = rm_src(4, 3);
        a_.prefix(ww);
        a_.bytes({0x0F, 0xAF});
        a_.modrm(free_reg(), s);
        effect(FORM_IMUL, 0, ww);
        break;
      }
      default: {
        const int ww = w == 1 ? 4 : w;
        note("IMUL3");
        const bool imm8 = rng_.chance(2);
        a_.prefix(ww);
        a_.byte(imm8 ? 0x6B : 0x69);
        RM s;
        s.reg = any_reg();
        a_.modrm(free_reg(), s);
        a_.imm(rng_.operand(ww), imm8 ? 1 : ww);
        effect(FORM_IMUL, 0, ww);
        break;
      }
    }
  }

  void divide() {
    if (!is_free(EAX) || !is_free(EDX) || !is_free(ECX)) return;
    const bool is_signed = rng_.chance(2);
    note(is_signed ? "IDIV" : "DIV");
    uint32_t divisor = static_cast<uint32_t>(rng_.next());
    // Zero would raise a divide error, and so would IDIV of 0x80000000 by -1, whose quotient does
    // not fit in 32 bits.
    if (divisor == 0 || divisor == 0xFFFFFFFFu) divisor = 7;
    a_.byte(0xB9);  // MOV ECX, divisor
    a_.imm(divisor, 4);
    if (is_signed) a_.byte(0x99);  // CDQ: the quotient always fits
    else a_.bytes({0x31, 0xD2});   // XOR EDX, EDX
    // Only the unsigned path writes flags here, as CDQ leaves them alone. A zero EDX keeps the
    // unsigned quotient no larger than EAX.
    if (!is_signed) effect(FORM_XOR, 0, 4);
    a_.bytes({0xF7, static_cast<uint8_t>(is_signed ? 0xF9 : 0xF1)});
    effect(is_signed ? FORM_IDIV : FORM_DIV, 0, 4);
  }

  void setcc() {
    const unsigned cond = rng_.below(16);
    // This may precede rm_dst(), since an AND from mem() leaves only AF undefined and no condition
    // reads AF.
    need(cond_reads(cond));
    note("SETcc");
    RM d = rm_dst(1);
    a_.bytes({0x0F, static_cast<uint8_t>(0x90 + cond)});
    a_.modrm(0, d);
  }

  void string() {
    // The setup overwrites ESI, EDI and ECX, and LODS loads into EAX, so none of them may be a
    // loop counter.
    if (!is_free(ESI) || !is_free(EDI) || !is_free(ECX) || !is_free(EAX)) return;
    const unsigned op = rng_.below(VEXM_STRING_OP_COUNT);
    const int w = width();
    const bool compares = op == VEXM_STRING_SCAS || op == VEXM_STRING_CMPS;
    // REPNE is only picked for the comparing operations; for the others the REPE prefix acts as a
    // plain REP.
    const unsigned rep = rng_.chance(3) ? VEXM_REP_NONE : compares && rng_.chance(2) ? VEXM_REP_REPNE : VEXM_REP_REPE;
    const uint32_t count = rng_.below(48);
    const bool down = rng_.chance(3);
    note(vexm_string_op_name(op));
    a_.byte(0xBE);
    // ESI starts at data + 0x2000 to 0x27FF and EDI at data + 0x2C00 to 0x33FF. At most 47
    // elements of 4 bytes, 188 bytes, are covered in either direction.
    a_.imm(layout_.data + 0x2000 + rng_.below(0x800), 4);
    a_.byte(0xBF);
    a_.imm(layout_.data + 0x2C00 + rng_.below(0x800), 4);
    a_.byte(0xB9);
    a_.imm(count, 4);
    if (down) a_.byte(0xFD);
    Code c;
    c.string(op, w, rep);
    a_.code(c);
    // CLD restores the forward direction that later string operations expect.
    if (down) a_.byte(0xFC);
    // A repeated compare with ECX = 0 writes no flags.
    if (compares && !(rep != VEXM_REP_NONE && count == 0)) effect(FORM_SUB, 0, w);
  }

  void flag_moves() {
    switch (rng_.below(4)) {
      case 0:  // PUSHFD; POP reg
        // PUSHFD stores the flags where a later instruction can read them, so every arithmetic
        // flag must be defined first.
        need(ARITH);
        note("PUSHFD");
        a_.byte(0x9C);
        a_.byte(static_cast<uint8_t>(0x58 + free_reg()));
        break;
      case 1:  // PUSH flags; POPFD
        note("POPFD");
        a_.byte(0x68);
        a_.imm(rng_.flags(), 4);
        a_.byte(0x9D);
        // POPFD loads all the arithmetic flags from the pushed word, so none remains undefined.
        undef_ = 0;
        break;
      case 2:
        if (!is_free(EAX)) return;
        // LAHF copies SF, ZF, AF, PF and CF into AH but not OF, so OF may stay undefined.
        need(ARITH & ~OF);
        note("LAHF");
        a_.byte(0x9F);
        break;
      default:
        note("SAHF");
        a_.byte(0x9E);
        effect(FORM_SAHF, 0, 4);
        break;
    }
  }

  // Each push is matched by one pop of the same four bytes, so ESP is unchanged after the item.
  // The byte immediate is sign-extended to a full dword when pushed.
  void push_pop() {
    note("PUSH/POP");
    switch (rng_.below(3)) {
      case 0: a_.byte(static_cast<uint8_t>(0x50 + any_reg())); break;
      case 1:
        if (rng_.chance(2)) {
          a_.byte(0x6A);
          a_.imm(rng_.operand(1), 1);
        } else {
          a_.byte(0x68);
          a_.imm(static_cast<uint32_t>(rng_.next()), 4);
        }
        break;
      default: {
        RM s;
        s.mem = true;
        s.m = mem();
        a_.byte(0xFF);
        a_.modrm(6, s);
        break;
      }
    }
    if (rng_.chance(2)) {
      a_.byte(static_cast<uint8_t>(0x58 + free_reg()));
    } else {
      RM d;
      d.mem = true;
      d.m = mem();
      a_.byte(0x8F);
      a_.modrm(0, d);
    }
  }

  void misc() {
    switch (rng_.below(4)) {
      case 0:
        if (!is_free(EDX)) return;
        note("CDQ");
        a_.byte(0x99);
        break;
      case 1: note("NOP"); a_.byte(0x90); break;
      default: {
        const bool left = rng_.chance(2);
        const bool by_cl = is_free(ECX) && rng_.chance(2);
        // Counts of 32 and 33 are included to exercise masking; they act as 0 and 1.
        const uint8_t count = static_cast<uint8_t>(rng_.below(34));
        note(left ? "SHLD" : "SHRD");
        const RM d = by_cl ? rm_dst_not_ecx(4) : rm_dst(4);
        if (by_cl) a_.bytes({0xB1, count});
        a_.bytes({0x0F, static_cast<uint8_t>((left ? 0xA4 : 0xAC) + (by_cl ? 1 : 0))});
        a_.modrm(any_reg(), d);
        if (!by_cl) a_.byte(count);
        effect(left ? FORM_SHLD : FORM_SHRD, count & 31u, 4);
        break;
      }
    }
  }

  // Flag chains ----------------------------------------------------------------

  void flag_chain() {
    // One to six producers are followed by a single consumer, so several flag writes may be
    // overwritten before anything reads them.
    for (unsigned n = 1 + rng_.below(6); n > 0; --n) {
      switch (rng_.below(12)) {
        case 0: case 1: case 2: alu(); break;
        case 3: register_alu(); break;
        case 4: shift(); break;
        case 5: unary(); break;
        case 6: multiply(); break;
        case 7: if (rng_.chance(2)) flag_moves(); else register_alu(); break;
        case 8: misc(); break;  // SHLD, SHRD among others
        case 9: if (rng_.chance(3)) string(); else unary(); break;
        default: flag_keeping(); break;
      }
    }
    // Stepping through 32 values pairs each of the 16 conditions with both SETcc and Jcc over any
    // 32 chains in a row.
    const unsigned k = consumer_++ % 32;
    const unsigned cond = k % 16;
    need(cond_reads(cond));
    if (k < 16) {
      note("SETcc");
      RM d = rm_dst(1);
      a_.bytes({0x0F, static_cast<uint8_t>(0x90 + cond)});
      a_.modrm(0, d);
      return;
    }
    note("Jcc{MOV}");
    // The jump skips a MOV, so its outcome shows in a register. MOV writes no flags, so both paths
    // reach the label with the same undef_.
    const int skip = a_.label();
    a_.bytes({0x0F, static_cast<uint8_t>(0x80 + cond)});
    a_.rel32(skip);
    a_.byte(static_cast<uint8_t>(0xB8 + free_reg()));
    a_.imm(static_cast<uint32_t>(rng_.next()), 4);
    a_.bind(skip);
  }

  // ADD..TEST with no memory operand: what makes an earlier flag write dead.
  void register_alu() {
    static const unsigned ops[] = {VEXM_ALU_ADD, VEXM_ALU_OR, VEXM_ALU_AND, VEXM_ALU_SUB,
                                   VEXM_ALU_XOR, VEXM_ALU_CMP, VEXM_ALU_TEST};
    const unsigned op = ops[rng_.below(7)];
    const int w = width();
    note(form_name(static_cast<Form>(op)));
    Code c;
    if (op != VEXM_ALU_TEST && rng_.chance(2)) c.alu_ri(op, w, dst_reg(w), rng_.operand(w));
    else c.alu_rr(op, w, dst_reg(w), src_reg(w));
    a_.code(c);
    effect(static_cast<Form>(op), 0, w);
  }

  // Instructions the dead-write analysis looks past: they neither read nor write flags.
  void flag_keeping() {
    switch (rng_.below(5)) {
      case 0: {
        note("MOVrr");
        RM d;
        d.reg = free_reg();
        a_.byte(0x89);
        a_.modrm(any_reg(), d);
        break;
      }
      case 1:
        note("MOVri");
        a_.byte(static_cast<uint8_t>(0xB8 + free_reg()));
        a_.imm(rng_.operand(4), 4);
        break;
      case 2: lea(); break;
      case 3: {
        note("NOT");
        Code c;
        c.unary(VEXM_UNARY_NOT, 4, free_reg());
        a_.code(c);
        break;
      }
      default: note("NOP"); a_.byte(0x90); break;
    }
  }

  void body(unsigned depth, unsigned n) {
    for (unsigned i = 0; i < n; ++i) {
      // Nested control items stop at depth 2, which bounds the recursion; deeper bodies contain
      // simple items only.
      if (depth < 2 && rng_.chance(5)) control(depth + 1);
      else simple();
    }
  }

  // Control items -----------------------------------------------------------------

  void control(unsigned depth) {
    switch (rng_.below(5)) {
      case 0: forward_branch(depth); break;
      case 1: loop(depth); break;
      case 2: case 3: call(depth); break;
      default: indirect_jump(); break;
    }
  }

  void forward_branch(unsigned depth) {
    const unsigned cond = rng_.below(16);
    if (rng_.chance(2)) {
      const unsigned op = rng_.chance(2) ? VEXM_ALU_CMP : VEXM_ALU_TEST;
      Code c;
      c.alu_rr(op, 4, any_reg(), any_reg());
      a_.code(c);
      effect(static_cast<Form>(op), 0, 4);
    }
    need(cond_reads(cond));
    note("Jcc{");
    const int skip = a_.label();
    a_.bytes({0x0F, static_cast<uint8_t>(0x80 + cond)});
    a_.rel32(skip);
    // Taken just after the jump, this is the flag state of the path that skips the body.
    const uint32_t before = undef_;
    body(depth, 1 + rng_.below(4));
    // Either path may reach the label, so a flag undefined on one of them counts as undefined. If
    // the body defines OF but the skipping path does not, OF stays in the set.
    undef_ |= before;
    a_.bind(skip);
    note("}");
  }

  void loop(unsigned depth) {
    // Counters come from ECX, EBP, ESI and EDI, so EAX and EDX (with their
    // byte registers) stay free for the body.
    const bool use_loop = is_free(ECX) && rng_.chance(2);
    int counter = ECX;
    if (!use_loop) {
      const int candidates[] = {EBP, ESI, EDI};
      // The search starts at a random candidate and takes the first free one; if all three are
      // reserved, no loop is emitted.
      const int first = static_cast<int>(rng_.below(3));
      counter = -1;
      for (int k = 0; k < 3 && counter < 0; ++k)
        if (is_free(candidates[(first + k) % 3])) counter = candidates[(first + k) % 3];
      if (counter < 0) return;
    }
    note(use_loop ? "LOOP{" : "DECJNZ{");
    a_.byte(static_cast<uint8_t>(0xB8 + counter));
    a_.imm(1 + rng_.below(6), 4);
    const unsigned saved = reserved_;
    // Keeps the body from overwriting the counter, which would change the number of iterations.
    // The saved mask restores the reservations of enclosing loops afterwards.
    reserved_ |= 1u << counter;
    const int head = a_.label();
    a_.bind(head);
    // Placed after the head label so it runs on each pass; the flags left by the previous pass
    // therefore do not matter.
    define_all();  // every iteration starts with defined flags
    body(depth, 1 + rng_.below(4));
    reserved_ = saved;
    // LOOP is two bytes long and counts from its end: a head at 100 and a current size of 150 give
    // 100 - 152 = -52. Beyond -128 the one-byte displacement is too short, so DEC and JNZ take
    // over.
    const int64_t back = a_.position(head) - static_cast<int64_t>(a_.size() + 2);
    if (use_loop && back >= -128) {
      a_.bytes({0xE2, static_cast<uint8_t>(back)});
    } else {
      a_.byte(static_cast<uint8_t>(0x48 + counter));  // DEC counter
      effect(FORM_DEC, 0, 4);
      a_.bytes({0x0F, 0x85});
      a_.rel32(head);
    }
    note("}");
  }

  // The subroutine sits just before the call, jumped over.
  void call(unsigned depth) {
    const unsigned args = rng_.below(3);
    // The body is emitted before the pushes but runs after them. The jump, pushes, MOV and CALL
    // write no flags, so tracking undef_ in emission order still matches execution.
    const int over = a_.label(), sub = a_.label();
    note("CALL{");
    a_.byte(0xE9);
    a_.rel32(over);
    a_.bind(sub);
    if (args && rng_.chance(2)) {  // read an argument
      RM s;
      s.mem = true;
      s.m.base = ESP;
      // The return address is at [ESP], so arguments begin at offset 4; with two of them the
      // offset is 4 or 8.
      s.m.disp = static_cast<int32_t>(4 * (1 + rng_.below(args)));
      a_.byte(0x8B);
      a_.modrm(free_reg(), s);
    }
    body(depth + 1, 1 + rng_.below(3));
    if (args) {
      a_.byte(0xC2);
      // RET with an operand removes the arguments as well, 8 bytes for two, so the caller needs no
      // stack cleanup.
      a_.imm(4 * args, 2);
    } else {
      a_.byte(0xC3);
    }
    a_.bind(over);
    for (unsigned i = 0; i < args; ++i) {
      a_.byte(0x68);
      a_.imm(static_cast<uint32_t>(rng_.next()), 4);
    }
    switch (rng_.below(3)) {
      case 0:
        a_.byte(0xE8);
        a_.rel32(sub);
        break;
      case 1: {
        const int r = free_reg();
        a_.byte(static_cast<uint8_t>(0xB8 + r));
        a_.abs32(sub);
        a_.bytes({0xFF, static_cast<uint8_t>(0xD0 + r)});
        break;
      }
      default: {
        RM slot;
        slot.mem = true;
        // A dword slot 0 to 0x3FC bytes above EBX receives the absolute address of the subroutine,
        // and the CALL then reads it back from there.
        slot.m.disp = static_cast<int32_t>(rng_.below(0x100)) * 4;
        a_.byte(0xC7);
        a_.modrm(0, slot);
        a_.abs32(sub);
        a_.byte(0xFF);
        a_.modrm(2, slot);
        break;
      }
    }
    note("}");
  }

  void indirect_jump() {
    const int target = a_.label();
    const int r = free_reg();
    note("JMPr");
    a_.byte(static_cast<uint8_t>(0xB8 + r));
    a_.abs32(target);
    a_.bytes({0xFF, static_cast<uint8_t>(0xE0 + r)});
    // Never executed.
    for (unsigned i = rng_.below(8); i > 0; --i) a_.byte(0x90);
    // UD2 raises an invalid-opcode exception, so a jump that wrongly falls through is noticed
    // instead of sliding into the target.
    a_.bytes({0x0F, 0x0B});
    a_.bind(target);
  }

  Rng& rng_;
  const Layout& layout_;
  Asm a_;
  // Starts empty: the flags on entry to the block count as defined.
  uint32_t undef_ = 0;
  unsigned consumer_ = 0;  // flag chains: the next condition and consumer
  // EBX addresses the data and ESP the stack, so both stay reserved throughout; loop() adds its
  // counter for the length of its body.
  unsigned reserved_ = (1u << EBX) | (1u << ESP);
  std::string listing_;
};

}  // namespace

// items counts generator steps, not instructions: one step may emit a whole loop, or nothing when
// the registers it needs are reserved.
Program generate(Rng& rng, const Layout& layout, Shape shape, unsigned items) {
  return Gen(rng, layout).run(shape, items);
}

}  // namespace vexm_jit_diff
