// vs.1.1 without a GPU device: the decoder's accepted subset and its
// refusals, the CPU executor's arithmetic, batches and bounds, and the
// GPU program a shader is packed into or the CPU route it takes instead.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <vector>

#include "d3d8_draw_internal.hpp"
#include "d3d8_log.hpp"
#include "d3d8_vs_tokens.hpp"
#include "d3d8_world.hpp"
#include "tarn/d3d8/d3d8_device.h"
#include "tarn/d3d8/d3d8_vs.h"
#include "tarn/gpu/gpu.h"
#include "tarn/native/boundary_diag.h"

namespace {

using namespace tarn::d3d8;
using namespace tarn::d3d8::vs_tokens;
using ziz::d3d8::kData;
using ziz::testing::CaptureLog;
using Tokens = std::vector<std::uint32_t>;

// A shader made from the two token arrays in guest memory; 0 when refused.
std::uint32_t create(const Tokens& decl, const Tokens& func) {
  // Shaders live in guest memory, so the world has to be up before the tokens are written. An
  // empty func passes address 0, which makes a shader with a declaration and no program.
  ziz::d3d8::bring_up();
  guest_write_bytes(kData, decl.data(), 4u * static_cast<std::uint32_t>(decl.size()));
  guest_write_bytes(kData + 0x2000, func.data(), 4u * static_cast<std::uint32_t>(func.size()));
  return d3d8_vs_create(kData, func.empty() ? 0 : kData + 0x2000, 0);
}

// A handle can be valid while its program is refused; this then gives null, and the first such
// request logs the reason.
const D3D8VSProgram* program_of(std::uint32_t handle) { return d3d8_vs_program(d3d8_vs_get(handle, "test")); }

// One MOV instruction's tokens.
#define MOV(d, s) {1u, d, s}

// Declares a single input, v0, as FLOAT4, so it covers bytes 0 to 15 of the vertex.
const Tokens kDeclV0 = {stream(0), reg(0, 3), kEnd};

TEST(D3D8VsDecode, TheAcceptedSubsetAndItsRefusals) {
  // Builds n one-slot moves followed by a matrix instruction that takes four slots. With n = 124
  // the total is exactly 128 and is accepted; 126 gives 130 and is refused.
  auto plain = [](int n) {
    Tokens f = {kVersion};
    for (int i = 0; i < n; ++i) f.insert(f.end(), {1, dst(kTemp, 0), src(kInput, 0)});
    f.insert(f.end(), {20, dst(kRastOut, 0), src(kInput, 0), src(kConst, 0)});
    f.push_back(0xFFFF);
    return f;
  };
  // Each case holds a declaration, a program, whether it decodes, an optional look at the result,
  // and the log line a refusal has to give. In the last case, clear_mask 0x840000001 has bits 0,
  // 30 and 35 set: r0, which is read before it is written, and the outputs oPos and oT0. A
  // relative constant such as c[a0.x + 300] decodes, because its final index is known only when a0
  // is.
  struct Case {
    const char* name;
    Tokens decl, func;
    bool decoded;
    std::function<void(const D3D8VSProgram&)> check;
    const char* line;
  } cases[] = {
      {"STREAM 1", {stream(1), reg(0, 2), kEnd}, {}, false, nullptr,
       "d3d8: vertex declaration selects stream 1; the VS executor currently has only stream 0.\n"},
      {"STREAM 0 anywhere, SKIP 3 between inputs", {reg(0, 2), stream(0), skip(3), reg(1, 4), skip(2), kEnd}, {}, true,
       [](const D3D8VSProgram& p) {
         // v0 takes 12 bytes and SKIP 3 passes three dwords, so v1 starts at 24 and its four bytes
         // end at 28. Counting the trailing SKIP 2 would give 36.
         EXPECT_EQ(p.inputs[1].offset, 24u);
         EXPECT_EQ(p.inputs[1].end, 28u);
         EXPECT_EQ(p.extent, 28u) << "a trailing SKIP is not read";
         EXPECT_EQ(p.count, 0u);
         EXPECT_EQ(p.clear_mask, (1ull << kVsRegOPos) | (1ull << kVsRegOT0));
       },
       nullptr},
      {"v16", {reg(16, 0), kEnd}, {}, true, [](const D3D8VSProgram& p) { EXPECT_TRUE(p.inputs[16].declared); },
       nullptr},
      {"v17", {reg(17, 0), kEnd}, {}, false, nullptr, "d3d8: vertex declaration REG 17 type 0 cannot be represented.\n"},
      {"type 8", {reg(0, 8), kEnd}, {}, false, nullptr, "d3d8: vertex declaration REG 0 type 8 cannot be represented.\n"},
      {"CONSTMEM", {0x80000000u | 1u << 25, kEnd}, {}, false, nullptr,
       "d3d8: vertex declaration token 0x82000000 has unsupported token type 4.\n"},
      {"m4x4 .xy", kDeclV0, function({{20, dst(kRastOut, 0, 3), src(kInput, 0), src(kConst, 4)}}), true,
       [](const D3D8VSProgram& p) {
         // The mask .xy keeps two of the four matrix rows: one dp4 writes x from c4 and the next
         // writes y, mask 2, from c5.
         ASSERT_EQ(p.count, 2u);
         EXPECT_EQ(p.code[0].opcode, 9u);
         EXPECT_EQ(p.code[1].mask, 2u);
         EXPECT_EQ(p.code[1].src[1].reg, kVsRegC0 + 5);
       },
       nullptr},
      {"126 plain then m4x4", kDeclV0, plain(126), false, nullptr,
       "d3d8: VS 1.1 program has more than the 128 instruction slots the model allows.\n"},
      {"124 plain then m4x4", kDeclV0, plain(124), true, [](const D3D8VSProgram& p) { EXPECT_EQ(p.count, 128u); },
       nullptr},
      {"m4x4 of r1", kDeclV0, function({{20, dst(kRastOut, 0), src(kInput, 0), src(kTemp, 1)}}), false, nullptr,
       "d3d8: VS 1.1 matrix row 0 of register 1 is not a constant.\n"},
      {"m4x4 of c[a0.x + 10]", kDeclV0,
       function({{20, dst(kRastOut, 0), src(kInput, 0), src(kConst, 10, kIdentity, false, true)}}), true,
       [](const D3D8VSProgram& p) {
         // Row k reads the base register plus k, so the last row has 10 + 3 = 13, and each row has
         // to keep the a0 flag.
         ASSERT_EQ(p.count, 4u);
         EXPECT_EQ(p.code[3].src[1].reg, 13u);
         EXPECT_EQ(p.code[3].src[1].relative, 1u);
       },
       nullptr},
      {"c256", kDeclV0, function({MOV(dst(kTemp, 0), src(kConst, 256))}), false, nullptr,
       "VS 1.1 indexed constant c[256] is outside the 256-register file; draw refused"},
      {"c[a0.x + 300]", kDeclV0, function({MOV(dst(kTemp, 0), src(kConst, 300, kIdentity, false, true))}), true,
       [](const D3D8VSProgram& p) { EXPECT_EQ(p.code[0].src[0].reg, 300u); }, nullptr},
      {"negate", kDeclV0, function({MOV(dst(kTemp, 0), src(kInput, 0, kIdentity, true))}), true,
       [](const D3D8VSProgram& p) { EXPECT_EQ(p.code[0].src[0].negate, 1u); }, nullptr},
      {"a bias modifier", kDeclV0, function({MOV(dst(kTemp, 0), src(kInput, 0) | 2u << 24)}), false, nullptr,
       "d3d8: VS 1.1 source modifier 2 is unsupported.\n"},
      {"v17 as a source", kDeclV0, function({MOV(dst(kTemp, 0), src(kInput, 17))}), false, nullptr,
       "d3d8: VS 1.1 source register type 1 number 17 is unsupported.\n"},
      {"oD0 as a source", kDeclV0, function({MOV(dst(kTemp, 0), src(kAttrOut, 0))}), true, nullptr, nullptr},
      {"a destination in the inputs", kDeclV0, function({MOV(dst(kInput, 0), src(kTemp, 0))}), false, nullptr,
       "d3d8: VS 1.1 destination register type 1 number 0 is unsupported.\n"},
      {"nop", kDeclV0, function({{0}}), false, nullptr,
       "d3d8: VS 1.1 opcode 0 at dword 1 is not implemented; the draw is refused.\n"},
      {"operands into the end token", kDeclV0, {kVersion, 2, dst(kTemp, 0), src(kInput, 0), 0xFFFF}, false, nullptr,
       "d3d8: VS 1.1 opcode 2 at dword 1 runs past the program's 5 dword(s).\n"},
      {"the zero-start mask", kDeclV0,
       function({{2, dst(kRastOut, 0), src(kTemp, 0), src(kInput, 0)}, MOV(dst(kTemp, 0), src(kInput, 0))}), true,
       [](const D3D8VSProgram& p) { EXPECT_EQ(p.clear_mask, 0x840000001ull); }, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CaptureLog log;
    std::uint32_t h = create(c.decl, c.func);
    // Creation succeeds even for tokens the decoder refuses; the refusal shows only as a null
    // program.
    ASSERT_NE(h, 0u) << log.all();
    const D3D8VSProgram* p = program_of(h);
    EXPECT_EQ(p != nullptr, c.decoded) << log.all();
    if (p && c.check) c.check(*p);
    if (c.line) {
      EXPECT_EQ(ziz::d3d8::occurrences(log, c.line), 1) << log.all();
      // The log is emptied so that the second request can be checked for silence: the refusal has
      // to be remembered, not decoded and logged again.
      log.clear();
      EXPECT_EQ(program_of(h), nullptr);
      EXPECT_EQ(log.all(), "") << "a refusal is said at the first decode only";
    }
    d3d8_vs_delete(h);
  }
}

// Runs func over the vertices (v0 FLOAT4 at stride 16, plus v1 FLOAT1 at
// 16 when stride is 20).
struct Shaded {
  // Holds at least one element even for a count of 0, so the executor gets a real output pointer.
  std::vector<D3D8VSOutput> out;
  int ok;
};
// Makes a shader, runs it once and deletes it. A bytes value of 0 stands for the whole of data,
// while any other value is passed as the claimed source size, which lets a test understate it.
Shaded execute(const Tokens& func, const std::vector<float>& data, std::uint32_t stride, std::uint32_t count,
            const float (*constants)[4] = nullptr, std::uint32_t first = 0, std::uint32_t bytes = 0) {
  // Covers the whole 256-register file, so indexed reads stay inside the array when a test gives
  // no constants of its own.
  static float zero[256][4];
  Tokens decl = stride >= 20 ? Tokens{reg(0, 3), reg(1, 0), kEnd} : Tokens{reg(0, 3), kEnd};
  std::uint32_t h = create(decl, func);
  Shaded r;
  r.out.resize(count ? count : 1);
  r.ok = d3d8_vs_execute(h, constants ? constants : zero, data.data(),
                         bytes ? bytes : static_cast<std::uint32_t>(data.size() * 4), stride, first, count,
                         r.out.data());
  d3d8_vs_delete(h);
  return r;
}

TEST(D3D8VsExecute, ArithmeticBatchesAndBounds) {
  ziz::d3d8::bring_up();
  // 65 vertices: the temporary of the first batch is zero in the second.
  std::vector<float> v(65 * 4);
  // The quarter keeps each value nonzero, so a temporary left over from an earlier vertex would
  // show in the sum.
  for (int i = 0; i < 65 * 4; ++i) v[i] = static_cast<float>(i) + 0.25f;
  // The program adds r0 to v0 before it writes r0, so the position equals the input only if r0
  // starts at zero. If vertex 64 inherited vertex 0's value, its x would be 256.25 + 0.25 = 256.5.
  Shaded zero_start =
      execute(function({{2, dst(kRastOut, 0), src(kTemp, 0), src(kInput, 0)}, MOV(dst(kTemp, 0), src(kInput, 0))}), v,
              16, 65);
  ASSERT_EQ(zero_start.ok, 1);
  for (int i : {0, 63, 64}) EXPECT_EQ(std::memcmp(zero_start.out[i].position, &v[4 * i], 16), 0) << i;
  EXPECT_EQ(zero_start.out[64].diffuse[0], 1.0f) << "oD0 starts at 1";
  EXPECT_EQ(zero_start.out[64].texcoord[1], 0.0f);

  // r0 is both source and destination, with its components rotated to y, z, w, x. All four have to
  // be read before any is written: (1, 2, 3, 4) becomes (2, 3, 4, 1), while writing in place would
  // put the new x, 2, into w.
  Shaded rotate = execute(function({MOV(dst(kTemp, 0), src(kInput, 0)),
                                 MOV(dst(kTemp, 0), src(kTemp, 0, 1 | 2 << 2 | 3 << 4 | 0 << 6)),
                                 MOV(dst(kRastOut, 0), src(kTemp, 0))}),
                       {1, 2, 3, 4}, 16, 1);
  ASSERT_EQ(rotate.ok, 1);
  EXPECT_EQ(rotate.out[0].position[0], 2.0f);
  EXPECT_EQ(rotate.out[0].position[3], 1.0f);

  // The edge cases of opcodes 6 and 7: the reciprocal of 0 is positive infinity, and the
  // reciprocal square root uses the magnitude, so -4 gives 1 / 2 = 0.5.
  Shaded reciprocal = execute(function({{6, dst(kRastOut, 0, 1), src(kInput, 0, replicate(0))},
                                     {7, dst(kRastOut, 0, 2), src(kInput, 0, replicate(1))},
                                     {7, dst(kRastOut, 0, 4), src(kInput, 0, replicate(2))}}),
                           {0, -4, 1, 0}, 16, 1);
  ASSERT_EQ(reciprocal.ok, 1);
  EXPECT_EQ(reciprocal.out[0].position[0], std::numeric_limits<float>::infinity());
  EXPECT_EQ(reciprocal.out[0].position[1], 0.5f);
  EXPECT_EQ(reciprocal.out[0].position[2], 1.0f);

  // Each register holds its own number in x, so the output's x tells which constant was read.
  float constants[256][4] = {};
  for (int k = 0; k < 256; ++k) constants[k][0] = static_cast<float>(k);
  const Tokens indexed = function({MOV(dst(kAddr, 0, 1), src(kInput, 1, replicate(0))),
                                   MOV(dst(kRastOut, 0), src(kConst, 10, kIdentity, false, true))});
  // a0 is rounded to the nearest integer, not cut off: 2.5 becomes 3 and reads c13, and -0.6
  // becomes -1 and reads c9. For 70000 the draw is refused, and the logged index 1048586 is 10 +
  // 1048576, not 10 + 70000.
  struct Index {
    float a0;
    int ok;
    float x;
  } indices[] = {{2.5f, 1, 13}, {-0.6f, 1, 9}, {70000, 0, 0}};
  for (const Index& c : indices) {
    SCOPED_TRACE(c.a0);
    CaptureLog log;
    // The fifth float lies at byte 16, where stride 20 makes the helper declare v1.
    Shaded r = execute(indexed, {0, 0, 0, 0, c.a0}, 20, 1, constants);
    ASSERT_EQ(r.ok, c.ok);
    if (c.ok) {
      EXPECT_EQ(r.out[0].position[0], c.x);
    } else {
      EXPECT_TRUE(ziz::d3d8::logged(log, "VS 1.1 indexed constant c[1048586] is outside the 256-register file"));
    }
  }

  const Tokens copy = function({MOV(dst(kRastOut, 0), src(kInput, 0))});
  // Sixteen floats are 64 bytes, four vertices at stride 16.
  std::vector<float> four(16, 1.0f);
  // Vertices 1 to 3 end at 4 x 16 = 64, so 64 bytes are enough and 63 are not. In the wrapping
  // case the end is 0x10000001 x 32, which cut to 32 bits is just 32 and would pass a 64-byte
  // check, so the bound needs wider arithmetic. The stride check is skipped when there are no
  // vertices.
  struct Bound {
    const char* name;
    std::uint32_t stride, first, count, bytes;
    int ok;
    const char* line;
  } bounds[] = {
      {"bytes exact", 16, 1, 3, 64, 1, nullptr},
      {"one byte short", 16, 1, 3, 63, 0,
       "d3d8: vertex shader draw asks for vertices 1..4 at stride 16 from a 63-byte source.\n"},
      {"a bound that wraps 32 bits", 32, 0x10000000, 1, 64, 0,
       "d3d8: vertex shader draw asks for vertices 268435456..268435457 at stride 32 from a 64-byte source.\n"},
      {"an input past the stride", 12, 0, 1, 64, 0, "d3d8: declaration input v0 ends at byte 16, past stride 12.\n"},
      {"an input past the stride, no vertices", 12, 0, 0, 64, 1, nullptr},
  };
  for (const Bound& b : bounds) {
    SCOPED_TRACE(b.name);
    CaptureLog log;
    EXPECT_EQ(execute(copy, four, b.stride, b.count, nullptr, b.first, b.bytes).ok, b.ok);
    if (b.line) {
      EXPECT_TRUE(ziz::d3d8::logged(log, b.line)) << log.all();
    }
  }
}

TEST(D3D8VsSource, TheGpuProgramOrTheCpuRoute) {
  ziz::d3d8::bring_up();
  CaptureLog log;
  std::uint32_t gpu = create({reg(0, 2), reg(3, 4), kEnd},
                             function({{1, dst(kRastOut, 0), src(kInput, 0)},
                                       {6, dst(kTemp, 0), src(kInput, 3, replicate(1))},
                                       {7, dst(kTemp, 1), src(kInput, 3)},
                                       {4, dst(kAttrOut, 0), src(kInput, 3), src(kConst, 1, kIdentity, true),
                                        src(kTemp, 0, 0x1B)}}));
  // v0 is a FLOAT3 at 0 and v3 a four-byte colour at 12, so the extent is 16. The gap in input
  // numbers takes no bytes.
  std::uint32_t extent = 0;
  const tarn::gpu::GpuVsProgram* p = d3d8_vs_gpu_program(gpu, &extent);
  ASSERT_NE(p, nullptr) << log.all();
  EXPECT_EQ(extent, 16u);
  // The packed type is the declaration's type plus one: 2 becomes 3 and 4 becomes 5.
  EXPECT_EQ(p->input_types[0], 3u);
  EXPECT_EQ(p->input_types[3], 5u);
  EXPECT_EQ(p->layout.offset[3], 12u);
  EXPECT_EQ(p->info[0], 4u);
  // The first word holds the opcode in the low bits, the write mask from bit 8 and the destination
  // from bit 16, where oPos is register 30.
  EXPECT_EQ(p->instructions[0][0], 1u | 0xFu << 8 | 30u << 16);
  // The first three instructions take one source, and the packer repeats it in the two unused
  // source words.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(p->instructions[i][2], p->instructions[i][1]) << i;
    EXPECT_EQ(p->instructions[i][3], p->instructions[i][1]) << i;
  }
  // Inputs follow the temporaries in one shared numbering that puts v0 at 12, so v3 is 15; the
  // swizzle starts at bit 9.
  EXPECT_EQ(p->instructions[1][1], 15u | replicate(1) << 9);
  // Constants start at 43, so c1 is 44, and bit 17 marks the negated source. The register field
  // below bit 9 holds 512 values, which is why c[a0.x + 600] cannot be packed in the routes below.
  EXPECT_EQ(p->instructions[3][2], (43u + 1) | kIdentity << 9 | 1u << 17);
  EXPECT_EQ(p->instructions[3][3], 0u | 0x1Bu << 9);

  // These shaders decode but cannot be packed for the GPU. They lose only that route, and the log
  // has to say why.
  struct Route {
    const char* name;
    Tokens decl, func;
    const char* line;
  } routes[] = {
      {"SHORT2", {reg(0, 2), reg(2, 6), kEnd}, function({MOV(dst(kRastOut, 0), src(kInput, 0))}),
       "input v2 has type 6, which the GPU program cannot fetch, so its draws run on the CPU executor"},
      {"v16", {reg(16, 2), kEnd}, function({MOV(dst(kRastOut, 0), src(kInput, 16))}),
       "declares input v16; the GPU program has 16, so its draws run on the CPU executor"},
      {"c[a0.x + 600]", {reg(0, 2), kEnd}, function({MOV(dst(kRastOut, 0), src(kConst, 600, kIdentity, false, true))}),
       "reads c[a0.x + 600], past the GPU program's 512-register field, so its draws run on the CPU executor"},
  };
  for (const Route& r : routes) {
    SCOPED_TRACE(r.name);
    log.clear();
    std::uint32_t h = create(r.decl, r.func);
    // Asking three times has to give one log line, so the failed packing is remembered per shader.
    // The extent pointer may be null.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(d3d8_vs_gpu_program(h, nullptr), nullptr);
    EXPECT_EQ(ziz::d3d8::occurrences(log, r.line), 1) << log.all();
    auto state = std::make_unique<D3D8State>();
    d3d8_state_reset(state.get());
    state->vertex_shader = h;
    D3D8DrawRequest req = {};
    req.vertex_buffer = 1;
    req.vertex_guest = kData;
    // Thirty bytes at stride 40 hold no whole vertex. The unforced call below thus gets as far as
    // counting vertices, past the choice of route, and stops there.
    req.vertex_bytes = 30;
    req.vertex_stride = 40;
    GpuDraw d = {};
    EXPECT_EQ(d3d8_vs_draw_source_on(state.get(), &req, kD3D8VsGpu, &d), 0) << "a forced GPU draw is refused";
    // Cleared so that the line checked next can come only from the unforced call.
    log.clear();
    EXPECT_EQ(d3d8_vs_draw_source(state.get(), &req, &d), 0);
    EXPECT_TRUE(ziz::d3d8::logged(log, "d3d8: programmable draw derives 0 vertices from 30 bytes at stride 40.\n"));
    d3d8_vs_delete(h);
  }

  // Stride 24 against an extent of 28, on both paths.
  std::uint32_t wide = create({reg(0, 3), reg(1, 2), kEnd}, function({MOV(dst(kRastOut, 0), src(kInput, 0))}));
  auto state = std::make_unique<D3D8State>();
  d3d8_state_reset(state.get());
  state->vertex_shader = wide;
  D3D8DrawRequest req = {};
  req.vertex_buffer = 1;
  req.vertex_guest = kData;
  // Four whole vertices at stride 24, so the count is fine and only the stride can cause the
  // refusal.
  req.vertex_bytes = 96;
  req.vertex_stride = 24;
  GpuDraw d = {};
  log.clear();
  // v0 takes 16 bytes and v1 another 12, so the declaration reaches byte 28. Both routes refuse
  // although the program reads only v0: the check covers declared inputs, not used ones. The GPU
  // route names the total extent, the CPU route the input.
  EXPECT_EQ(d3d8_vs_draw_source_on(state.get(), &req, kD3D8VsGpu, &d), 0);
  EXPECT_TRUE(ziz::d3d8::logged(log, "d3d8: the vertex declaration reads to byte 28, past stride 24.\n"));
  EXPECT_EQ(d3d8_vs_draw_source_on(state.get(), &req, kD3D8VsCpu, &d), 0);
  EXPECT_TRUE(ziz::d3d8::logged(log, "d3d8: declaration input v1 ends at byte 28, past stride 24.\n"));
  d3d8_vs_delete(wide);
  d3d8_vs_delete(gpu);
}

TEST(D3D8VsSource, ARefusedShaderIsSaidOnceAndCountedEveryDraw) {
  ziz::d3d8::bring_up();
  std::uint32_t h = create(kDeclV0, function({{0}}));
  auto state = std::make_unique<D3D8State>();
  d3d8_state_reset(state.get());
  state->vertex_shader = h;
  D3D8DrawRequest r = {};
  r.vertex_buffer = 1;
  r.vertex_guest = kData;
  // Three vertices of 16 bytes for one triangle, so the request itself is sound and the refusal
  // comes from opcode 0.
  r.vertex_bytes = 48;
  r.vertex_stride = 16;
  r.primitive_type = kD3D8TriangleList;
  r.primitive_count = 1;
  // The counter may already have moved in this process, so the test compares the difference.
  std::uint64_t before = tarn::d3d8::detail::draw_counts().format_refusals;
  CaptureLog log;
  GpuDraw d;
  // Each of the ten draws has to fail and be counted, while the decoder's message appears for the
  // first alone.
  for (int i = 0; i < 10; ++i) EXPECT_EQ(d3d8_build_draw(state.get(), &r, &d), 0);
  EXPECT_EQ(ziz::d3d8::occurrences(log, "d3d8: VS 1.1 opcode 0 at dword 1 is not implemented"), 1) << log.all();
  EXPECT_EQ(tarn::d3d8::detail::draw_counts().format_refusals, before + 10);
  d3d8_vs_delete(h);
}

TEST(D3D8VsBattery, TheExitStatusNeverReadsSkippedOrPassed) {
  struct Case {
    int failures, status;
  } cases[] = {{0, 0}, {7, 7}, {75, 75}, {76, 76}, {77, 76}, {256, 76}, {300, 76}, {-1, 76}};
  for (const Case& c : cases) EXPECT_EQ(d3d8_selftest_exit_status(c.failures), c.status) << c.failures;
}

}  // namespace
