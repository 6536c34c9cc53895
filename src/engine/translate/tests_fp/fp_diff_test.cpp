// Differential tests: seeded random x87 and SSE sequences run natively and
// under the JIT engine must end bit-exact (registers, tags, TOP, condition
// codes, XMM and memory), at several control words, with one-instruction
// blocks and with the arithmetic forced through the slow path by a census.
#include <cstdlib>
#include <cstring>

#include "fp_support.hpp"

namespace vexm_fp {
namespace {

uint64_t seed() {
  static const uint64_t s = [] {
    const char* env = std::getenv("VEXM_FP_SEED");
    const uint64_t v = env ? std::strtoull(env, nullptr, 0) : 0x5EEDF00Dull;
    std::printf("floating-point differential seed 0x%llx (VEXM_FP_SEED)\n", static_cast<unsigned long long>(v));
    return v;
  }();
  return s;
}

// Input area: 32 float32 at 0x000, 16 float64 at 0x080, 16 int16 at 0x100,
// 16 int32 at 0x120, 8 int64 at 0x160; XMM start values at 0x200; SSE
// operands at 0x280 (16-byte aligned blocks).
constexpr uint32_t kF32 = 0x000, kF64 = 0x080, kI16 = 0x100, kI32 = 0x120, kI64 = 0x160, kSse = 0x280;
constexpr uint32_t kSseBlocks = (0x400 - kSse) / 16;

uint32_t f32_value(Rng& r) {
  static const uint32_t kEdges[] = {0x00000000, 0x80000000, 0x3F800000, 0xBF800000, 0x3F000000, 0x40400000,
                                    0x00000001, 0x7F800000, 0xFF800000, 0x7FC00000, 0x7F7FFFFF, 0x00800000,
                                    0x40490FDB, 0xC2F6E979};
  if (r.below(3) == 0) return kEdges[r.below(sizeof kEdges / sizeof kEdges[0])];
  return static_cast<uint32_t>(r.below(2)) << 31 | (0x70u + r.below(0x20)) << 23 | r.below(1u << 23);
}

uint64_t f64_value(Rng& r) {
  static const uint64_t kEdges[] = {0, 0x8000000000000000ull, 0x3FF0000000000000ull, 0xC000000000000000ull,
                                    0x0000000000000001ull, 0x7FF0000000000000ull, 0x7FF8000000000000ull,
                                    0x7FEFFFFFFFFFFFFFull, 0x400921FB54442D18ull, 0x3FB999999999999Aull};
  if (r.below(3) == 0) return kEdges[r.below(sizeof kEdges / sizeof kEdges[0])];
  return static_cast<uint64_t>(r.below(2)) << 63 | static_cast<uint64_t>(0x3C0u + r.below(0x80)) << 52 |
         (r.next() & ((1ull << 52) - 1));
}

void fill_input(Rng& r, std::vector<uint8_t>* in) {
  auto put = [&](uint32_t at, uint64_t v, int n) { std::memcpy(in->data() + at, &v, static_cast<size_t>(n)); };
  for (uint32_t k = 0; k < 32; ++k) put(kF32 + 4 * k, f32_value(r), 4);
  for (uint32_t k = 0; k < 16; ++k) put(kF64 + 8 * k, f64_value(r), 8);
  static const int64_t kInts[] = {0, 1, -1, 7, -32768, 32767, 1000000, -2147483647 - 1, 123456789012345ll};
  auto int_value = [&] { return r.below(2) ? kInts[r.below(9)] : static_cast<int64_t>(r.next()) >> r.below(60); };
  for (uint32_t k = 0; k < 16; ++k) put(kI16 + 2 * k, static_cast<uint64_t>(int_value()), 2);
  for (uint32_t k = 0; k < 16; ++k) put(kI32 + 4 * k, static_cast<uint64_t>(int_value()), 4);
  for (uint32_t k = 0; k < 8; ++k) put(kI64 + 8 * k, static_cast<uint64_t>(int_value()), 8);
  for (uint32_t k = 0x200; k < 0x400; k += 4) put(k, f32_value(r), 4);
}

struct Program {
  Code code;
  bool conditions;  // C0-C3 are defined at the end
};

// A random x87 sequence that never over- or underflows the stack.
class X87Gen {
 public:
  X87Gen(Rng& r, uint32_t in, uint32_t out) : r_(r), in_(in), out_(out) {}

  Program make(int n) {
    Code c = chunk(n);
    if (r_.below(2)) fnstsw(c);
    return {c, defined_};
  }
  // n more steps, the stack as the earlier ones left it.
  Code chunk(int n) {
    Code c;
    for (int k = 0; k < n; ++k) step(c);
    return c;
  }
  bool defined() const { return defined_; }

 private:
  uint32_t f32() { return in_ + kF32 + 4 * r_.below(32); }
  uint32_t f64() { return in_ + kF64 + 8 * r_.below(16); }
  uint32_t i16() { return in_ + kI16 + 2 * r_.below(16); }
  uint32_t i32() { return in_ + kI32 + 4 * r_.below(16); }
  uint32_t i64() { return in_ + kI64 + 8 * r_.below(8); }
  uint32_t out() { return out_ + 8 * r_.below(128); }
  uint8_t st() { return static_cast<uint8_t>(r_.below(static_cast<uint32_t>(depth_))); }

  void push(Code& c) {
    switch (r_.below(8)) {
      case 0: c.mem({0xD9}, 0, f32()); break;
      case 1: c.mem({0xDD}, 0, f64()); break;
      case 2: c.mem({0xDF}, 0, i16()); break;
      case 3: c.mem({0xDB}, 0, i32()); break;
      case 4: c.mem({0xDF}, 5, i64()); break;
      case 5: c.bytes({0xD9, static_cast<uint8_t>(depth_ ? 0xC0 + st() : 0xEE)}); break;  // FLD ST(i)
      case 6: c.bytes({0xD9, r_.below(2) ? uint8_t{0xEE} : uint8_t{0xE8}}); break;
      default: c.bytes({0xD9, static_cast<uint8_t>(0xE8 + 6 * r_.below(2))}); break;  // FLD1, FLDZ
    }
    ++depth_;
  }

  void one(Code& c) {  // depth >= 1
    const int digit = static_cast<int>(r_.below(8));
    const int store = 2 + static_cast<int>(r_.below(2));  // FST or FSTP
    switch (r_.below(14)) {
      case 0: c.mem({0xD8}, digit, f32()); break;  // FADD..FDIVR m32, FCOM/FCOMP m32
      case 1: c.mem({0xDC}, digit, f64()); break;
      case 2: c.mem({0xDE}, digit, i16()); break;  // FIADD.. m16, FICOM/FICOMP
      case 3: c.mem({0xDA}, digit, i32()); break;
      case 4: c.bytes({0xD9, r_.below(2) ? uint8_t{0xE0} : uint8_t{0xE1}}); return;  // FCHS, FABS
      case 5: c.bytes({0xD9, 0xFA}); return;                                          // FSQRT
      case 6:  // FTST, FRNDINT
        defined_ = r_.below(3) == 0;
        c.bytes({0xD9, static_cast<uint8_t>(defined_ ? 0xE4 : 0xFC)});
        return;
      case 7: c.mem({0xD9}, store, out()); depth_ -= store - 2; return;  // FST/FSTP m32
      case 8: c.mem({0xDD}, store, out()); depth_ -= store - 2; return;  // FST/FSTP m64
      case 9: {  // FIST/FISTP m16, m32, m64
        static const uint8_t kOp[] = {0xDF, 0xDF, 0xDB, 0xDB, 0xDF};
        static const int kDigit[] = {2, 3, 2, 3, 7};
        const uint32_t k = r_.below(5);
        c.mem({kOp[k]}, kDigit[k], out());
        if (kDigit[k] != 2) --depth_;
        return;
      }
      case 10: c.bytes({0xDD, static_cast<uint8_t>(0xD0 + st())}); return;  // FST ST(i)
      case 11: fnstsw(c); return;
      case 12: c.bytes({0xD9, static_cast<uint8_t>(0xFE + r_.below(2))}); defined_ = false; return;  // FSIN, FCOS
      default: c.bytes({0xDD, static_cast<uint8_t>(0xD8 + st())}); --depth_; return;  // FSTP ST(i)
    }
    if (digit == 2 || digit == 3) defined_ = true;
    if (digit == 3) --depth_;  // FCOMP, FICOMP
  }

  // FNSTSW AX, while C0-C3 mean the same on both sides (FRNDINT, FSCALE,
  // FSIN and FCOS leave them undefined, and so FPREM for some operands).
  void fnstsw(Code& c) {
    if (defined_) c.bytes({0xDF, 0xE0});
  }

  void two(Code& c) {  // depth >= 2
    const uint8_t i = static_cast<uint8_t>(1 + r_.below(static_cast<uint32_t>(depth_ - 1)));
    switch (r_.below(9)) {
      case 0: {  // op ST(0), ST(i), FCOM/FCOMP among them
        const uint32_t d = r_.below(8);
        c.bytes({0xD8, static_cast<uint8_t>(0xC0 | d << 3 | i)});
        if (d == 2 || d == 3) defined_ = true;
        if (d == 3) --depth_;
        break;
      }
      case 1: {
        const uint8_t d = static_cast<uint8_t>(r_.below(6));
        c.bytes({0xDC, static_cast<uint8_t>(0xC0 | (d < 2 ? d : d + 2) << 3 | i)});  // op ST(i), ST(0)
        break;
      }
      case 2: {
        const uint8_t d = static_cast<uint8_t>(r_.below(6));
        c.bytes({0xDE, static_cast<uint8_t>(0xC0 | (d < 2 ? d : d + 2) << 3 | i)});  // opP ST(i), ST(0)
        --depth_;
        break;
      }
      case 3: c.bytes({0xD9, static_cast<uint8_t>(0xC8 + i)}); break;  // FXCH
      case 4: c.bytes({0xD8, static_cast<uint8_t>(0xD0 + i)}); defined_ = true; break;  // FCOM ST(i)
      case 5: c.bytes({0xD8, static_cast<uint8_t>(0xD8 + i)}); defined_ = true; --depth_; break;  // FCOMP
      case 6: c.bytes({0xDD, static_cast<uint8_t>(0xE0 + i)}); defined_ = true; break;            // FUCOM
      case 7: c.bytes(r_.below(2) ? std::initializer_list<uint8_t>{0xDE, 0xD9} : std::initializer_list<uint8_t>{0xDA, 0xE9});
        depth_ -= 2;  // FCOMPP, FUCOMPP
        defined_ = true;
        break;
      default:  // FPREM, FSCALE; FPREM of a NaN or an invalid operand leaves C0-C3 apart
        defined_ = false;
        c.bytes({0xD9, static_cast<uint8_t>(r_.below(2) ? 0xF8 : 0xFD)});
        break;
    }
  }

  // Integer instructions between x87 ones: moves keep the mirror, the rest
  // (here ADD, which calls its routine) write it back.
  void integer(Code& c) {
    switch (r_.below(8)) {
      case 0: c.mem({0x8B}, 2, i32()); break;            // mov edx, [m32]
      case 1: c.mem({0x89}, 2, out()); break;            // mov [out], edx
      case 2: c.bytes({0x52, 0x5E}); break;              // push edx; pop esi
      case 3: c.bytes({0x8B, 0xD6}); break;              // mov edx, esi
      case 4: c.bytes({0x8D, 0x76, 0x01}); break;        // lea esi, [esi + 1]
      case 5: c.bytes({0x87, 0xD6}); break;              // xchg esi, edx
      case 6: c.byte(r_.below(2) ? 0x90 : 0x99); break;  // nop, cdq
      default: c.bytes({0x83, 0xC6, 0x03}); break;       // add esi, 3
    }
  }

  void step(Code& c) {
    if (r_.below(8) == 0) integer(c);
    const uint32_t pick = r_.below(10);
    if (depth_ < 8 && (depth_ == 0 || pick < 3)) push(c);
    else if (depth_ >= 2 && pick < 6) two(c);
    else one(c);
  }

  Rng& r_;
  uint32_t in_, out_;
  int depth_ = 0;
  bool defined_ = true;
};

// A random SSE sequence over XMM0-7 and the operand blocks.
class SseGen {
 public:
  SseGen(Rng& r, uint32_t in, uint32_t out) : r_(r), in_(in), out_(out) {}

  Program make(int n) { return {chunk(n), true}; }
  Code chunk(int n) {
    Code c;
    for (int k = 0; k < n; ++k) step(c);
    return c;
  }

 private:
  int x() { return static_cast<int>(r_.below(8)); }
  uint32_t block() { return in_ + kSse + 16 * r_.below(kSseBlocks); }
  uint32_t out() { return out_ + 16 * r_.below(64) + (r_.below(2) ? 0 : 4 * r_.below(3)); }
  uint32_t out_aligned() { return out_ + 16 * r_.below(64); }
  uint8_t rr(int d, int s) { return static_cast<uint8_t>(0xC0 | d << 3 | s); }

  void step(Code& c) {
    static const uint8_t kArith[] = {0x58, 0x5C, 0x59, 0x5E, 0x54, 0x55, 0x56, 0x57};
    switch (r_.below(14)) {
      case 0: c.mem({0x0F, 0x10}, x(), block()); break;                     // MOVUPS load
      case 1: c.mem({0x66, 0x0F, 0x6F}, x(), block()); break;               // MOVDQA load
      case 2: c.mem({0x0F, 0x29}, x(), out_aligned()); break;               // MOVAPS store
      case 3: c.mem({0xF3, 0x0F, 0x7F}, x(), out()); break;                 // MOVDQU store
      case 4: c.bytes({0x0F, 0x28, rr(x(), x())}); break;                   // MOVAPS reg
      case 5: c.mem({0xF3, 0x0F, static_cast<uint8_t>(0x10 + r_.below(2))}, x(), r_.below(2) ? block() + 4 : out());
        break;  // MOVSS load / store
      case 6: c.bytes({0xF3, 0x0F, 0x10, rr(x(), x())}); break;             // MOVSS reg
      case 7: c.mem({0x0F, static_cast<uint8_t>(0x12 + 4 * r_.below(2))}, x(), block() + 8 * r_.below(2)); break;
      case 8: c.mem({0x0F, static_cast<uint8_t>(0x13 + 4 * r_.below(2))}, x(), out()); break;  // MOVLPS/MOVHPS store
      case 9: c.bytes({0x0F, static_cast<uint8_t>(0x12 + 4 * r_.below(2)), rr(x(), x())}); break;  // MOVHLPS, MOVLHPS
      case 10: c.bytes({0x0F, kArith[r_.below(8)], rr(x(), x())}); break;
      case 11: c.mem({0x0F, kArith[r_.below(8)]}, x(), block()); break;
      case 12: c.bytes({0x0F, 0xC6, rr(x(), x()), static_cast<uint8_t>(r_.below(256))}); break;
      default: c.mem({0x66, 0x0F, static_cast<uint8_t>(0x28 + r_.below(2))}, x(), r_.below(2) ? block() : out_aligned());
        break;  // MOVAPD load / store
    }
  }

  Rng& r_;
  uint32_t in_, out_;
};

class FpDiffTest : public FpTest {
 protected:
  // Runs `cases` generated programs at each control word under every engine
  // variant; reports the first few mismatches.
  template <typename Make>
  void check(const char* what, int cases, std::initializer_list<uint16_t> control_words, Make make) {
    Rng r(seed() ^ std::hash<std::string>{}(what));
    int mismatches = 0;
    const EngineOptions variants[] = {
        {false, false, false}, {true, false, false}, {false, true, false}, {false, false, true}};
    for (int k = 0; k < cases && mismatches < 5; ++k) {
      fill_input(r, &input_);
      const Program p = make(r);
      const Code& code = p.code;
      for (uint16_t cw : control_words) {
        FpState native, engine;
        std::string why;
        ASSERT_TRUE(run_native(code, cw, &native, &why)) << code.hex() << "\n" << why;
        for (const EngineOptions& o : variants) {
          const VexmRunStatus st = run_engine(code, cw, o, &engine, nullptr, &why);
          const std::string d = st == VEXM_RUN_INTERCEPTED ? differences(native, engine, p.conditions)
                                                            : "status " + std::to_string(st) + " " + why;
          if (d.empty()) continue;
          ++mismatches;
          ADD_FAILURE() << what << " case " << k << " cw " << std::hex << cw << std::dec
                        << (o.one_instruction_blocks ? " one-instruction blocks" : "")
                        << (o.census ? " census" : "") << (o.identity_view ? " identity-mapped view" : "")
                        << ": " << d << "\n"
                        << code.hex() << "\nnative " << describe(native) << "engine " << describe(engine);
          break;
        }
      }
    }
  }
};

TEST_F(FpDiffTest, X87SequencesMatchNativeAtFourControlWords) {
  check("x87", 400, {0x037F, 0x027F, 0x047F, 0x0B7F}, [&](Rng& r) {
    X87Gen g(r, in_addr(), out_addr());
    return g.make(1 + static_cast<int>(r.below(40)));
  });
}

// x87 stretches and SSE stretches in turn (the x87 ones with integer
// instructions among them), so that the XMM registers cached in host
// registers meet x87 runs and their slow continuations.
TEST_F(FpDiffTest, InterleavedX87AndSseSequencesMatchNative) {
  check("x87 and sse", 200, {0x037F, 0x027F}, [&](Rng& r) {
    Code c = load_xmm_prologue();
    X87Gen x87(r, in_addr(), out_addr());
    SseGen sse(r, in_addr(), out_addr());
    const int parts = 2 + static_cast<int>(r.below(6));
    for (int k = 0; k < parts; ++k)
      c.append(k % 2 ? sse.chunk(1 + static_cast<int>(r.below(6))) : x87.chunk(1 + static_cast<int>(r.below(10))));
    return Program{c, x87.defined()};
  });
}

TEST_F(FpDiffTest, SseSequencesMatchNative) {
  check("sse", 400, {0x037F}, [&](Rng& r) {
    Code c = load_xmm_prologue();
    SseGen g(r, in_addr(), out_addr());
    Program p = g.make(1 + static_cast<int>(r.below(30)));
    p.code = c.append(p.code);
    return p;
  });
}

}  // namespace
}  // namespace vexm_fp
