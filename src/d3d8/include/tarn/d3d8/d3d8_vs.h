// vs.1.1 programs: the decoded form both executors read, the CPU executor,
// and the programmable sources of a draw (the GPU's interpreter, or
// vertices shaded on the CPU).
#pragma once

#include <cstdint>

#include "tarn/d3d8/d3d8_draw.h"

struct D3D8VertexShader;
struct GpuDraw;
namespace tarn::gpu {
struct GpuVsProgram;
}

namespace tarn::d3d8 {

// Registers, one numbering for the decoder and both executors: r0-r11 0-11,
// v0-v16 12-28, a0 29, oPos/oFog/oPts 30-32, oD0/oD1 33-34, oT0-oT7 35-42,
// c0-c255 43-298. A relative constant keeps its raw number.
enum : std::uint32_t {
  kVsRegR0 = 0,
  kVsRegV0 = 12,
  kVsRegA0 = 29,
  kVsRegOPos = 30,
  kVsRegOD0 = 33,
  kVsRegOT0 = 35,
  kVsRegC0 = 43,
  kVsRegisters = 43,
  kVsMaxInstructions = 128,
  kVsInputs = 17,
};

struct D3D8VSSource {
  std::uint16_t reg;
  std::uint8_t swizzle[4];
  std::uint8_t negate;
  std::uint8_t relative;
};

struct D3D8VSInstruction {
  std::uint8_t opcode;
  std::uint8_t mask;  // bit 0 x .. bit 3 w, never 0
  std::uint16_t dest;
  D3D8VSSource src[3];
};

struct D3D8VSInput {
  std::uint8_t declared;
  std::uint8_t type;  // the declaration type 0..7
  std::uint16_t offset;
  std::uint16_t end;
};

struct D3D8VSProgram {
  std::int32_t state;       // 0 not decoded, 1 decoded, -1 refused
  std::uint64_t clear_mask;  // registers 0..42 zeroed before each batch
  std::uint16_t count;
  std::uint16_t extent;  // the smallest stride the declaration allows
  D3D8VSInstruction code[kVsMaxInstructions];
  D3D8VSInput inputs[kVsInputs];
};

// The CPU executor's vertex, uploaded with stride 40.
struct D3D8VSOutput {
  float position[4];
  float diffuse[4];
  float texcoord[2];
};
static_assert(sizeof(D3D8VSOutput) == 40);

// The shader's program, decoded at the first use; null when refused. A
// refused program stays refused for the slot's life and says so once.
const D3D8VSProgram* d3d8_vs_program(const D3D8VertexShader* shader);
// Sources of opcodes 1..17, else 0.
int d3d8_vs_source_count(std::uint32_t opcode);
// Bytes of declaration type 0..7.
std::uint32_t d3d8_vs_input_bytes(std::uint32_t type);

// 1 when every vertex first..first+count-1 was shaded into outputs.
int d3d8_vs_execute(std::uint32_t handle, const float (*constants)[4], const void* data, std::uint32_t data_bytes,
                    std::uint32_t stride, std::uint32_t first, std::uint32_t count, D3D8VSOutput* outputs);
unsigned d3d8_vs_selftest();

// The packed program when the shader's draws run on the GPU interpreter,
// else null; *extent gets the input extent whenever the program decodes.
const tarn::gpu::GpuVsProgram* d3d8_vs_gpu_program(std::uint32_t handle, std::uint32_t* extent);
enum D3D8VsExecutor : int { kD3D8VsGpu = 0, kD3D8VsCpu = 1 };
int d3d8_vs_draw_source_on(const D3D8State* state, const D3D8DrawRequest* request, int executor, GpuDraw* draw);
int cpu_source(const D3D8State* state, const D3D8DrawRequest* request, GpuDraw* draw);
unsigned d3d8_vs_gpu_selftest();

// The bone-matrix probe of the constant registers: the larger rigid count.
std::uint32_t constants_probe(const float (*registers)[4], int first);
int d3d8_constants_probe_selftest();

}  // namespace tarn::d3d8
