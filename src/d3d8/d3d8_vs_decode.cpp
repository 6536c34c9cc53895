// vs.1.1 decoding: a shader's declaration and function become the flat
// program both executors read. Only the subset the game's shaders use is
// accepted; anything else is refused with one sentence naming it, said at
// the first decode and remembered for the slot's life.
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "d3d8_internal.hpp"
#include "pellum/log.hpp"
#include "tarn/d3d8/d3d8_device.h"
#include "tarn/d3d8/d3d8_vs.h"
#include "tarn/log.h"

namespace tarn::d3d8 {

namespace {

// Turns a stored shader's raw tokens into a D3D8VSProgram: vertex inputs with their byte ranges,
// instructions whose operands use one flat register numbering, and a mask of registers to zero
// before a run. d3d8_vs_program is the way in; it decodes on first request, declaration before
// function, and keeps success or failure in g_cache until the slot holds another generation. A
// failing step sets state to -1 and returns false, which unwinds the decode and gives the caller
// null.
constexpr std::uint32_t kEnd = 0xFFFFFFFF;
// Indexed by data type: one to four floats, a packed colour, four bytes, two shorts, four shorts.
constexpr std::uint32_t kTypeBytes[8] = {4, 8, 12, 16, 4, 4, 4, 8};
// Source operands per opcode. Zero also means unsupported, so decode_function refuses opcodes 0
// and 12 to 16.
constexpr int kSources[18] = {0, 1, 2, 2, 3, 2, 1, 1, 2, 2, 2, 2, 0, 0, 0, 0, 0, 2};
// Indexed by opcode minus 20: m4x4, m4x3, m3x4, m3x3, m3x2. Each row becomes one dot product, dp4
// (9) or dp3 (8).
constexpr std::uint32_t kMatrixRows[5] = {4, 3, 4, 3, 2};
constexpr std::uint8_t kMatrixDot[5] = {9, 9, 8, 8, 8};

// The decoded program of each slot, for the generation that made it.
struct Cached {
  std::uint16_t generation;
  bool valid;
  D3D8VSProgram program;
};
Cached g_cache[kD3D8VsSlots];

// A refusal: one error line, and the program state -1.
bool refuse(D3D8VSProgram* p, const char* format, ...) __attribute__((format(printf, 2, 3)));
bool refuse(D3D8VSProgram* p, const char* format, ...) {
  char text[256];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  tarn_log_error("%s", text);
  p->state = -1;
  return false;
}

// Keeps a running byte offset through the vertex. 0x40020000 puts three floats in v0 at bytes 0 to
// 12, then 0x40040005 puts a colour in v5 at 12 to 16, and extent ends at 16.
bool decode_declaration(const D3D8VertexShader* s, D3D8VSProgram* p, bool* ended) {
  std::uint32_t offset = 0;
  for (std::uint32_t i = 0; i < s->declaration_count; ++i) {
    std::uint32_t t = s->declaration[i], type = t >> 29;
    // Tested before the type because the end token's top three bits read as 7, which would be
    // refused below.
    if (t == kEnd) {
      *ended = true;
      return true;
    }
    if (type == 0) continue;
    if (type == 1) {
      if (t & 0xF) {
        return refuse(p, "d3d8: vertex declaration selects stream %u; the VS executor currently has only stream 0.\n",
                      t & 0xF);
      }
      continue;
    }
    // Bit 28 marks a gap: the offset moves on by a number of dwords, but no input is declared and
    // extent does not grow.
    if (type == 2 && (t & (1u << 28))) {
      offset += ((t >> 16) & 0xF) * 4;
      continue;
    }
    if (type == 2) {
      std::uint32_t reg = t & 0x1F, data = (t >> 16) & 0xF;
      if (reg > 16 || data > 7) {
        return refuse(p, "d3d8: vertex declaration REG %u type %u cannot be represented.\n", reg, data);
      }
      D3D8VSInput& in = p->inputs[reg];
      in = {1, static_cast<std::uint8_t>(data), static_cast<std::uint16_t>(offset),
            static_cast<std::uint16_t>(offset + kTypeBytes[data])};
      offset = in.end;
      if (in.end > p->extent) p->extent = in.end;
      continue;
    }
    return refuse(p, "d3d8: vertex declaration token 0x%08x has unsupported token type %u.\n", t, type);
  }
  return refuse(p, "d3d8: scanned %u declaration token(s), but no END was reachable in the copied stream.\n",
                s->declaration_count);
}

// The type is split across the token: bits 28..30 are its low three bits, bits 11..12 its high
// two. 0x90E40000 gives 1, an input register.
std::uint32_t reg_type(std::uint32_t t) { return ((t >> 28) & 7) | ((t >> 8) & 0x18); }

bool decode_source(std::uint32_t t, D3D8VSProgram* p, D3D8VSSource* out) {
  std::uint32_t type = reg_type(t), n = t & 0x7FF;
  *out = {};
  bool ok = true;
  switch (type) {
    case 0: ok = n <= 11; out->reg = static_cast<std::uint16_t>(kVsRegR0 + n); break;
    case 1: ok = n <= 16; out->reg = static_cast<std::uint16_t>(kVsRegV0 + n); break;
    case 2:
      // A relative operand keeps the bare constant number, without kVsRegC0. The final index
      // depends on a0, so gather checks its range for each vertex.
      if (t & (1u << 13)) {
        out->relative = 1;
        out->reg = static_cast<std::uint16_t>(n);
      } else if (n > 255) {
        char text[128];
        std::snprintf(text, sizeof text, "VS 1.1 indexed constant c[%d] is outside the %d-register file; draw refused",
                      static_cast<int>(n), 256);
        pellum::log(pellum::Level::warn, "d3d8", text);
        p->state = -1;
        return false;
      } else {
        out->reg = static_cast<std::uint16_t>(kVsRegC0 + n);
      }
      break;
    case 3: ok = n == 0; out->reg = kVsRegA0; break;
    case 4: ok = n <= 2; out->reg = static_cast<std::uint16_t>(kVsRegOPos + n); break;
    case 5: ok = n <= 1; out->reg = static_cast<std::uint16_t>(kVsRegOD0 + n); break;
    case 6: ok = n <= 7; out->reg = static_cast<std::uint16_t>(kVsRegOT0 + n); break;
    default: ok = false; break;
  }
  if (!ok) return refuse(p, "d3d8: VS 1.1 source register type %u number %u is unsupported.\n", type, n);
  // Two bits per component from bit 16 up: 0xE4 gives 0, 1, 2, 3, which leaves the order
  // unchanged.
  for (int c = 0; c < 4; ++c) out->swizzle[c] = static_cast<std::uint8_t>((t >> (16 + 2 * c)) & 3);
  std::uint32_t modifier = (t >> 24) & 0xF;
  if (modifier > 1) return refuse(p, "d3d8: VS 1.1 source modifier %u is unsupported.\n", modifier);
  out->negate = static_cast<std::uint8_t>(modifier);
  return true;
}

// Inputs and constants, types 1 and 2, fall to the default case, so a program that writes one is
// refused.
bool decode_dest(std::uint32_t t, D3D8VSProgram* p, D3D8VSInstruction* out) {
  std::uint32_t type = reg_type(t), n = t & 0x7FF, base = 0;
  bool ok = true;
  switch (type) {
    case 0: ok = n <= 11; base = kVsRegR0; break;
    case 3: ok = n == 0; base = kVsRegA0; break;
    case 4: ok = n <= 2; base = kVsRegOPos; break;
    case 5: ok = n <= 1; base = kVsRegOD0; break;
    case 6: ok = n <= 7; base = kVsRegOT0; break;
    default: ok = false; break;
  }
  if (!ok) return refuse(p, "d3d8: VS 1.1 destination register type %u number %u is unsupported.\n", type, n);
  out->dest = static_cast<std::uint16_t>(base + n);
  std::uint32_t mask = (t >> 16) & 0xF;
  // An empty write mask is taken as all four components.
  out->mask = static_cast<std::uint8_t>(mask ? mask : 0xF);
  return true;
}

bool decode_function(const D3D8VertexShader* s, D3D8VSProgram* p) {
  std::uint32_t count = s->function_count, at = 1;
  while (at < count) {
    std::uint32_t op = s->function[at] & 0xFFFF;
    if (op == 0xFFFF) return true;
    bool matrix = op >= 20 && op <= 24;
    int sources = matrix ? 2 : d3d8_vs_source_count(op);
    if (!sources) return refuse(p, "d3d8: VS 1.1 opcode %u at dword %u is not implemented; the draw is refused.\n", op, at);
    // The last dword is the end token: operands reaching it run past.
    if (at + 1 + static_cast<std::uint32_t>(sources) >= count - 1) {
      return refuse(p, "d3d8: VS 1.1 opcode %u at dword %u runs past the program's %u dword(s).\n", op, at, count);
    }
    std::uint32_t rows = matrix ? kMatrixRows[op - 20] : 1;
    // Tests the full row count before storing, so the code array cannot overflow; rows dropped by
    // the write mask still count here.
    if (p->count + rows > kVsMaxInstructions) {
      return refuse(p, "d3d8: VS 1.1 program has more than the %u instruction slots the model allows.\n",
                    static_cast<unsigned>(kVsMaxInstructions));
    }
    D3D8VSInstruction in = {};
    in.opcode = static_cast<std::uint8_t>(op);
    for (int i = 0; i < sources; ++i) {
      if (!decode_source(s->function[at + 2 + static_cast<std::uint32_t>(i)], p, &in.src[i])) return false;
    }
    if (!decode_dest(s->function[at + 1], p, &in)) return false;
    if (!matrix) {
      p->code[p->count++] = in;
    } else {
      // Row r writes component r from the r-th constant after the base: m4x4 oPos, v0, c0 becomes
      // four dp4 instructions, x from c0 up to w from c3. The executor therefore meets no opcode
      // from 20 to 24.
      for (std::uint32_t r = 0; r < rows; ++r) {
        if (!(in.mask & (1u << r))) continue;
        D3D8VSInstruction row = in;
        row.opcode = kMatrixDot[op - 20];
        row.mask = static_cast<std::uint8_t>(1u << r);
        const D3D8VSSource& m = in.src[1];
        // With base c253, rows 0 to 2 reach c255 and row 3 is refused. A relative base is left to
        // the check at run time.
        bool constant = m.relative || (m.reg >= kVsRegC0 && m.reg + r <= kVsRegC0 + 255);
        if (!constant) {
          return refuse(p, "d3d8: VS 1.1 matrix row %u of register %u is not a constant.\n", r, m.reg);
        }
        row.src[1].reg = static_cast<std::uint16_t>(m.reg + r);
        p->code[p->count++] = row;
      }
    }
    at += 2 + static_cast<std::uint32_t>(sources);
  }
  return refuse(p, "d3d8: VS 1.1 opcode %u at dword %u runs past the program's %u dword(s).\n", 0xFFFFu, at, count);
}

// The register file keeps its contents between batches, so what a program touches has to be zeroed
// first. oPos and oT0 are set at the start because they are copied out even if no instruction
// writes them.
std::uint64_t clear_mask(const D3D8VSProgram* p) {
  std::uint64_t mask = (1ull << kVsRegOPos) | (1ull << kVsRegOT0);
  for (std::uint32_t i = 0; i < p->count; ++i) {
    const D3D8VSInstruction& in = p->code[i];
    mask |= 1ull << in.dest;
    for (int s = 0; s < d3d8_vs_source_count(in.opcode); ++s) {
      // A relative operand's reg is a constant number; used as a bit position it would mark an
      // unrelated register.
      if (!in.src[s].relative && in.src[s].reg < kVsRegisters) mask |= 1ull << in.src[s].reg;
    }
  }
  // run_batch fills oD0 with 1.0, and fetch overwrites the declared inputs, so neither needs
  // zeroing.
  mask &= ~(1ull << kVsRegOD0);
  for (std::uint32_t n = 0; n < kVsInputs; ++n) {
    if (p->inputs[n].declared) mask &= ~(1ull << (kVsRegV0 + n));
  }
  return mask;
}

}  // namespace

int d3d8_vs_source_count(std::uint32_t opcode) { return opcode < 18 ? kSources[opcode] : 0; }

std::uint32_t d3d8_vs_input_bytes(std::uint32_t type) { return type < 8 ? kTypeBytes[type] : 0; }

const D3D8VSProgram* d3d8_vs_program(const D3D8VertexShader* shader) {
  if (!shader) return nullptr;
  Cached& c = g_cache[d3d8_vs_slot(shader)];
  if (!c.valid || c.generation != shader->generation) {
    c.valid = true;
    c.generation = shader->generation;
    D3D8VSProgram& p = c.program;
    std::memset(&p, 0, sizeof p);
    bool ended = false;
    // A shader without a function skips the second step and becomes a valid program with no
    // instructions.
    if (decode_declaration(shader, &p, &ended) && (!shader->function_count || decode_function(shader, &p))) {
      p.clear_mask = clear_mask(&p);
      p.state = 1;
    }
  }
  return c.program.state == 1 ? &c.program : nullptr;
}

}  // namespace tarn::d3d8
