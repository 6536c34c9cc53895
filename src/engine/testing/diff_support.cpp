/*
 * Gives the differential tests what they need to run one piece of x86-32 code on the processor and
 * in the engine and compare the outcomes. Operands and flags come from a random stream, Code turns
 * chosen forms into bytes, and DiffTest::run executes them natively while engine_cpu carries the
 * same input state into the engine. Two tables of flag behaviour then let compare_flags judge the
 * engine against the processor where the result is defined and against the engine's own promises
 * elsewhere. SetUp has to run first, since it opens the runner and reseeds the random source from
 * the process seed and the test's name.
 */
#include "diff_support.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>

#include "ziz_native32/gtest.hpp"

namespace vexm_diff {

// The first call fixes the seed for the life of the process; concurrent callers wait in call_once,
// and later changes to the environment have no effect.
uint64_t process_seed() {
  static std::once_flag once;
  static uint64_t seed = 0;
  std::call_once(once, [] {
    const char* env = std::getenv("VEXM_DIFF_SEED");
    if (env && *env) {
      // Base 0 lets the text pick its radix: 0x means hex, a leading 0 octal, anything else
      // decimal. Text that is no number yields seed 0.
      seed = std::strtoull(env, nullptr, 0);
    } else {
      std::random_device rd;
      seed = (uint64_t{rd()} << 32) ^ rd();
    }
    std::printf("differential seed: 0x%016llx (set VEXM_DIFF_SEED to repeat)\n",
                static_cast<unsigned long long>(seed));
    // Flushed at once so that the seed is still on record if generated code later brings the
    // process down.
    std::fflush(stdout);
  });
  return seed;
}

uint64_t Rng::next() {
  // The state moves by a fixed odd step and the mixing below works on a copy, so the sequence
  // depends on the seed alone. All arithmetic wraps modulo 2^64.
  uint64_t z = (s_ += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

uint32_t width_mask(int width) { return width == 1 ? 0xFFu : width == 2 ? 0xFFFFu : 0xFFFFFFFFu; }
uint32_t sign_bit(int width) { return 1u << (width * 8 - 1); }

// At width 1, m is 0xFF and s is 0x80; if the edge s is picked and the last draw is 0x12345678,
// the result is 0x12345680. Edges wider than the operand are cut by the mask, so 0x100 becomes 0
// there.
uint32_t Rng::operand(int width) {
  const uint32_t m = width_mask(width), s = sign_bit(width);
  const uint32_t edges[] = {0, 1, 2, m, m - 1, s, s - 1, s + 1, s | 1, 0x55555555u, 0xAAAAAAAAu,
                            0x7F, 0x80, 0xFF, 0x100, 0x7FFF, 0x8000, 0xFFFF, 0x10000};
  // Drawn even when an edge replaces it. The number and order of draws decide everything that
  // follows in the stream, so changing them changes the cases a seed stands for.
  uint32_t v = static_cast<uint32_t>(next());
  if (chance(2)) v = edges[below(sizeof edges / sizeof edges[0])];
  return (static_cast<uint32_t>(next()) & ~m) | (v & m);
}

uint32_t Rng::flags() { return (static_cast<uint32_t>(next()) & ARITH) | VEXM_EFLAGS_FIXED; }

// The names are indexed by Form value and must stay in enum order; FORM_COUNT or anything above it
// gives "?".
const char* form_name(Form f) {
  static const char* const names[FORM_COUNT] = {
      "ADD", "OR", "ADC", "SBB", "AND", "SUB", "XOR", "CMP", "TEST", "SHL", "SHR", "SAR", "ROL", "ROR", "RCL",
      "RCR", "NOT", "NEG", "INC", "DEC", "MUL", "IMUL", "DIV", "IDIV", "BT", "BTS", "BTR", "BTC", "SHLD", "SHRD", "SAHF", "POPF"};
  return f < FORM_COUNT ? names[f] : "?";
}

namespace {

// When an undefined-flag entry applies; c is the count masked to 5 bits.
enum class When : uint8_t { always, count_nonzero, count_above_1, count_at_least_width, count_above_width };

// One rule: for this form, when the condition on the count holds, these flags are undefined and
// the engine gives them the promised value. A form may have several rules with different
// conditions.
struct UndefinedEntry {
  Form form;
  uint32_t flags;
  When when;
  Promise promise;
};

// The processor's undefined flags and the engine's value for each. Later
// entries override earlier ones for the same flag.
constexpr UndefinedEntry kUndefined[] = {
    {FORM_AND, AF, When::always, Promise::zero},
    {FORM_OR, AF, When::always, Promise::zero},
    {FORM_XOR, AF, When::always, Promise::zero},
    {FORM_TEST, AF, When::always, Promise::zero},
    {FORM_SHL, AF, When::count_nonzero, Promise::one},
    {FORM_SHR, AF, When::count_nonzero, Promise::one},
    {FORM_SAR, AF, When::count_nonzero, Promise::one},
    {FORM_SHL, OF, When::count_above_1, Promise::rule},
    {FORM_SHR, OF, When::count_above_1, Promise::zero},
    {FORM_SAR, OF, When::count_above_1, Promise::zero},
    {FORM_SHL, CF, When::count_at_least_width, Promise::rule},
    {FORM_SHR, CF, When::count_at_least_width, Promise::rule},
    {FORM_ROL, OF, When::count_above_1, Promise::rule},
    {FORM_ROR, OF, When::count_above_1, Promise::rule},
    {FORM_RCL, OF, When::count_above_1, Promise::rule},
    {FORM_RCR, OF, When::count_above_1, Promise::rule},
    {FORM_MUL, SF | ZF | AF | PF, When::always, Promise::kept},
    {FORM_IMUL, SF | ZF | AF | PF, When::always, Promise::kept},
    {FORM_DIV, ARITH, When::always, Promise::kept},
    {FORM_IDIV, ARITH, When::always, Promise::kept},
    {FORM_BT, OF | SF | AF | PF, When::always, Promise::kept},
    {FORM_BTS, OF | SF | AF | PF, When::always, Promise::kept},
    {FORM_BTR, OF | SF | AF | PF, When::always, Promise::kept},
    {FORM_BTC, OF | SF | AF | PF, When::always, Promise::kept},
    {FORM_SHLD, AF, When::count_nonzero, Promise::one},
    {FORM_SHRD, AF, When::count_nonzero, Promise::one},
    {FORM_SHLD, OF, When::count_above_1, Promise::rule},
    {FORM_SHRD, OF, When::count_above_1, Promise::rule},
    // Beyond the width the result is undefined too; the engine changes nothing.
    {FORM_SHLD, ARITH, When::count_above_width, Promise::kept},
    {FORM_SHRD, ARITH, When::count_above_width, Promise::kept},
};

// Covers the inclusive range first..last of Form values, so reordering the enum silently changes
// which forms an entry describes.
struct WriteEntry {
  Form first, last;
  uint32_t flags;
  bool count_gated;  // a masked count of 0 writes nothing
};

// Ranges do not overlap, so the first match is the only one. The masks taken out of ARITH are
// flags the instruction preserves: CF for INC and DEC, ZF for the bit tests, OF for SAHF.
constexpr WriteEntry kWrites[] = {
    {FORM_ADD, FORM_TEST, ARITH, false},   {FORM_SHL, FORM_SAR, ARITH, true},  {FORM_ROL, FORM_RCR, CF | OF, true},
    {FORM_NOT, FORM_NOT, 0, false},        {FORM_NEG, FORM_NEG, ARITH, false}, {FORM_INC, FORM_DEC, ARITH & ~CF, false},
    {FORM_MUL, FORM_IDIV, ARITH, false},   {FORM_BT, FORM_BTC, ARITH & ~ZF, false},
    {FORM_SHLD, FORM_SHRD, ARITH, true},
    {FORM_SAHF, FORM_SAHF, ARITH & ~OF, false}, {FORM_POPF, FORM_POPF, ARITH, false},
};

// At width 2 a count of 16 meets count_at_least_width but not count_above_width. At width 4
// neither can hold, because a masked count stops at 31.
bool applies(When when, uint32_t count, int width) {
  const uint32_t bits = static_cast<uint32_t>(width) * 8;
  switch (when) {
    case When::always: return true;
    case When::count_nonzero: return count != 0;
    case When::count_above_1: return count > 1;
    case When::count_at_least_width: return count >= bits;
    case When::count_above_width: return count > bits;
  }
  return false;
}

}  // namespace

// Scans the whole table, since several entries can apply at once. SHLD at width 2 with count 17
// first gets AF as one and OF as rule, then the ARITH entry turns every arithmetic flag to kept.
// The promise array needs 12 elements, and those of defined flags are left untouched.
uint32_t undefined_flags(Form form, uint32_t count, int width, Promise* promise) {
  uint32_t mask = 0;
  for (const UndefinedEntry& e : kUndefined) {
    if (e.form != form || !applies(e.when, count, width)) continue;
    mask |= e.flags;
    if (promise) {
      // Twelve bits are enough because OF, the highest arithmetic flag, is bit 11.
      for (int bit = 0; bit < 12; ++bit)
        if (e.flags & (1u << bit)) promise[bit] = e.promise;
    }
  }
  return mask;
}

// The count must already be masked to 5 bits: a raw 32 would pass as nonzero although the
// processor shifts by 0 and writes no flags.
uint32_t written_flags(Form form, uint32_t count, int /*width*/) {
  for (const WriteEntry& e : kWrites) {
    if (form < e.first || form > e.last) continue;
    return e.count_gated && count == 0 ? 0 : e.flags;
  }
  return 0;
}

// For SHL at width 4 with count 5, AF and OF are undefined: the native values of both are ignored,
// AF must be 1 and OF must match rule_word, while CF, PF, ZF and SF must equal the processor's.
std::string compare_flags(Form form, uint32_t count, int width, uint32_t before, uint32_t native,
                          uint32_t engine, uint32_t rule_word) {
  Promise promise[12] = {};
  const uint32_t undefined = undefined_flags(form, count, width, promise);
  std::string out;
  if (uint32_t diff = (native ^ engine) & ARITH & ~undefined)
    out += "differs from the processor in " + flag_names(diff) + "; ";
  for (int bit = 0; bit < 12; ++bit) {
    const uint32_t flag = 1u << bit;
    if (!(undefined & flag)) continue;
    uint32_t want = 0;
    switch (promise[bit]) {
      case Promise::kept: want = before & flag; break;
      case Promise::zero: want = 0; break;
      case Promise::one: want = flag; break;
      case Promise::rule: want = rule_word & flag; break;
    }
    // Both sides are either 0 or the flag's own bit, so they compare directly without shifting.
    if ((engine & flag) != want)
      out += "undefined " + flag_names(flag) + " should be " + (want ? "1" : "0") + " by the engine's own rule; ";
  }
  return out;
}

// Encoder ------------------------------------------------------------------

namespace {

// ModRM digit of the shift group for VexmAluOp SHL..RCR.
uint8_t shift_digit(unsigned op) {
  // Any op outside the five named rotates and shifts plus SHR falls through to the SAR digit, so
  // callers must pass shift ops only.
  switch (op) {
    case VEXM_ALU_ROL: return 0;
    case VEXM_ALU_ROR: return 1;
    case VEXM_ALU_RCL: return 2;
    case VEXM_ALU_RCR: return 3;
    case VEXM_ALU_SHL: return 4;
    case VEXM_ALU_SHR: return 5;
    default: return 7;  // SAR
  }
}

// The low opcode bit separates byte forms from full-size ones. Widths 2 and 4 share the value 1
// and are told apart by the 0x66 prefix.
uint8_t wide(int width) { return width == 1 ? 0 : 1; }

}  // namespace

// Has to be called before any opcode byte is emitted, as a prefix placed later would be read as
// part of the instruction.
Code& Code::size_prefix(int width) { return width == 2 ? byte(0x66) : *this; }

// Little-endian: 0x1234 at width 2 becomes 34 12, and higher bits of the value are dropped.
Code& Code::imm(uint32_t v, int width) {
  for (int i = 0; i < width; ++i) byte(static_cast<uint8_t>(v >> (8 * i)));
  return *this;
}

// Relies on the ops up to CMP being numbered in x86 opcode order, eight opcodes apart. Op 5 (SUB)
// at width 4 with dst 0 and src 1 gives 29 C8; the source sits in the reg field.
Code& Code::alu_rr(unsigned op, int width, int dst, int src) {
  size_prefix(width);
  byte(static_cast<uint8_t>((op == VEXM_ALU_TEST ? 0x84 : op * 8) + wide(width)));
  return modrm_reg(src, dst);
}

// The op number doubles as the ModRM digit, except for TEST, which lives in another opcode group.
// The immediate is emitted at full operand width, never as the short sign-extended form.
Code& Code::alu_ri(unsigned op, int width, int dst, uint32_t value) {
  size_prefix(width);
  if (op == VEXM_ALU_TEST) {
    byte(static_cast<uint8_t>(0xF6 + wide(width))).modrm_reg(0, dst);
  } else {
    byte(width == 1 ? 0x80 : 0x81).modrm_reg(static_cast<int>(op), dst);
  }
  return imm(value, width);
}

Code& Code::shift_cl(unsigned op, int width, int dst) {
  size_prefix(width);
  return byte(static_cast<uint8_t>(0xD2 + wide(width))).modrm_reg(shift_digit(op), dst);
}

// The count is emitted unmasked; the processor reduces it to 5 bits itself, so flag lookups need
// the masked value.
Code& Code::shift_imm(unsigned op, int width, int dst, uint8_t count) {
  size_prefix(width);
  return byte(static_cast<uint8_t>(0xC0 + wide(width))).modrm_reg(shift_digit(op), dst).byte(count);
}

Code& Code::shift_1(unsigned op, int width, int dst) {
  size_prefix(width);
  return byte(static_cast<uint8_t>(0xD0 + wide(width))).modrm_reg(shift_digit(op), dst);
}

Code& Code::unary(unsigned op, int width, int dst) {
  size_prefix(width);
  switch (op) {
    case VEXM_UNARY_NOT: return byte(static_cast<uint8_t>(0xF6 + wide(width))).modrm_reg(2, dst);
    case VEXM_UNARY_NEG: return byte(static_cast<uint8_t>(0xF6 + wide(width))).modrm_reg(3, dst);
    case VEXM_UNARY_INC: return byte(static_cast<uint8_t>(0xFE + wide(width))).modrm_reg(0, dst);
    default: return byte(static_cast<uint8_t>(0xFE + wide(width))).modrm_reg(1, dst);
  }
}

// Valid for FORM_MUL to FORM_IDIV only, whose consecutive values map to digits 4 to 7.
Code& Code::muldiv(Form form, int width, int src) {
  size_prefix(width);
  return byte(static_cast<uint8_t>(0xF6 + wide(width))).modrm_reg(4 + (form - FORM_MUL), src);
}

// Here the destination goes in the reg field, the reverse of alu_rr. The opcode has no byte form,
// so width must be 2 or 4.
Code& Code::imul_rr(int width, int dst, int src) {
  size_prefix(width);
  return byte(0x0F).byte(0xAF).modrm_reg(dst, src);
}

// With imm8 just the low byte is emitted and the processor sign-extends it, so 0xFF multiplies by
// -1.
Code& Code::imul_rri(int width, int dst, int src, uint32_t value, bool imm8) {
  size_prefix(width);
  byte(imm8 ? 0x6B : 0x69).modrm_reg(dst, src);
  return imm(value, imm8 ? 1 : width);
}

// ModRM 0x05 is mod 00 with rm 101, which in 32-bit code means a bare 4-byte address and no base
// register.
Code& Code::setcc_mem(unsigned cond, uint32_t addr) {
  return byte(0x0F).byte(static_cast<uint8_t>(0x90 + cond)).byte(0x05).imm(addr, 4);
}

// The op indexes the table, so its order must match the engine's string op numbers. 0xF3 acts as
// plain REP on movs, stos and lods, and as REPE on scas and cmps.
Code& Code::string(unsigned op, int width, unsigned rep) {
  static const uint8_t opcodes[] = {0xA4, 0xAA, 0xAC, 0xAE, 0xA6};  // movs stos lods scas cmps
  if (rep == VEXM_REP_REPE) byte(0xF3);
  if (rep == VEXM_REP_REPNE) byte(0xF2);
  size_prefix(width);
  return byte(static_cast<uint8_t>(opcodes[op] + wide(width)));
}

// Without a size prefix this is always the 32-bit form; src holds the bit index and goes in the
// reg field.
Code& Code::bit_rr(unsigned op, int dst, int src) {
  static const uint8_t opcodes[] = {0xA3, 0xAB, 0xB3, 0xBB};
  return byte(0x0F).byte(opcodes[op]).modrm_reg(src, dst);
}

Code& Code::bit_ri(unsigned op, int dst, uint8_t bit) {
  return byte(0x0F).byte(0xBA).modrm_reg(static_cast<int>(4 + op), dst).byte(bit);
}

// The CL forms are one opcode above the immediate ones and carry no count byte: a left shift uses
// 0xA5 instead of 0xA4.
Code& Code::double_shift(bool left, int width, int dst, int src, int count) {
  size_prefix(width);
  byte(0x0F).byte(static_cast<uint8_t>((left ? 0xA4 : 0xAC) + (count < 0 ? 1 : 0))).modrm_reg(src, dst);
  return count < 0 ? *this : byte(static_cast<uint8_t>(count));
}

// Adds no size prefix, so a 16-bit access needs 0x66 at the front of the opcode list. With reg 3
// the ModRM byte is 0x1D.
Code& Code::mem(std::initializer_list<uint8_t> opcode, int reg, uint32_t addr) {
  bytes(opcode);
  byte(static_cast<uint8_t>(reg << 3 | 5));
  return imm32(addr);
}

Code& Code::append(const Code& other) {
  bytes_.insert(bytes_.end(), other.bytes_.begin(), other.bytes_.end());
  return *this;
}

std::string Code::hex() const { return n32::hex_bytes(bytes_.data(), bytes_.size()); }

VexmFlags explicit_flags(uint32_t eflags) {
  VexmFlags f{};
  vexm_flags_set_explicit(&f, eflags);
  return f;
}

// The reset comes first so that fields the native state does not supply start out defined. DF is
// set separately because the engine keeps it outside its flag record.
VexmCpu engine_cpu(const n32::State& in) {
  VexmCpu cpu;
  vexm_cpu_reset(&cpu);
  std::memcpy(cpu.gpr, in.gpr, sizeof cpu.gpr);
  cpu.flags = explicit_flags(in.eflags);
  cpu.df = (in.eflags & n32::kFlagDF) ? 1 : 0;
  return cpu;
}

n32::State engine_state(const VexmCpu& cpu) {
  n32::State s;
  std::memcpy(s.gpr, cpu.gpr, sizeof s.gpr);
  s.eflags = vexm_eflags(&cpu.flags) | (cpu.df ? n32::kFlagDF : 0);
  return s;
}

// Looks at the eight general registers only; flags need compare_flags, because undefined ones may
// rightly differ.
std::string register_differences(const VexmCpu& cpu, const n32::State& native) {
  std::string out;
  for (int r = 0; r < 8; ++r)
    if (cpu.gpr[r] != native.gpr[r]) out += std::string(vexm_reg_name(r, 4)) + " differs; ";
  return out;
}

// Names come out in ascending bit order, so 0x45 gives "CF PF ZF"; a mask without arithmetic flags
// gives "none".
std::string flag_names(uint32_t mask) {
  static const struct { uint32_t bit; const char* name; } names[] = {
      {CF, "CF"}, {PF, "PF"}, {AF, "AF"}, {ZF, "ZF"}, {SF, "SF"}, {OF, "OF"}};
  std::string out;
  for (const auto& n : names) {
    if (!(mask & n.bit)) continue;
    if (!out.empty()) out += ' ';
    out += n.name;
  }
  return out.empty() ? "none" : out;
}

// Fixture --------------------------------------------------------------------

void DiffTest::SetUp() {
  ZIZ_NATIVE32_REQUIRE();
  std::string error;
  runner_ = n32::Runner::open({}, &error);
  ASSERT_TRUE(runner_) << error;
  // Each test draws from its own stream, so a filtered run repeats its cases.
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  // Hashes "Suite.Test" byte by byte, so the stream does not depend on which tests ran before.
  // Renaming a test gives it different cases under the same seed.
  uint64_t h = 1469598103934665603ull;
  for (const char* p : {info->test_suite_name(), ".", info->name()})
    for (; *p; ++p) h = (h ^ static_cast<uint8_t>(*p)) * 1099511628211ull;
  rng_ = Rng(process_seed() ^ h);
}

// ESP must point into the runner's stack before any code that pushes, pops or calls can run.
n32::State DiffTest::fresh_state() const {
  n32::State s;
  s.gpr[n32::ESP] = runner_->stack_top();
  return s;
}

n32::Result DiffTest::run(const Code& code, const n32::State& in) {
  return runner_->run_bytes(code.bytes().data(), code.bytes().size(), in);
}

// Guest addresses equal the runner's, so absolute operands in the code mean the same bytes to both
// sides. The memory is shared, not copied: a test comparing memory effects must put the contents
// back between the two runs.
VexmMem DiffTest::guest_memory() const {
  VexmMem mem{};
  mem.host_base = runner_->host(runner_->base(), runner_->size());
  mem.guest_base = runner_->base();
  mem.size = runner_->size();
  return mem;
}

// ADD_FAILURE does not end the test, so callers have to stop on false themselves. The eighth
// mismatch is still reported in full and is the first to return false.
bool DiffTest::mismatch(const Code& code, const n32::State& in, const n32::Result& native,
                        const std::string& engine) {
  ADD_FAILURE() << "seed 0x" << std::hex << process_seed() << std::dec << " (VEXM_DIFF_SEED repeats it)\n"
                << "  bytes:  " << code.hex() << "\n"
                << "  input:  " << n32::describe(in) << "\n"
                << "  native: " << n32::describe(native) << "\n"
                << "  engine: " << engine;
  ++mismatches_;
  return budget_left();
}

}  // namespace vexm_diff
