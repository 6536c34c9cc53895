/*
 * Computes on the CPU what the vertex stages should put out, as the values to compare the device's
 * results with. For a fixed draw, fetch_fixed decodes one vertex by the draw's offsets and
 * reference_vertex_stage turns it into colour, texture coordinates and shadow outputs. For a
 * programmable draw, reference_programmable first interprets the program and then passes its
 * output registers through that same stage. Nothing is kept between calls, so a result depends on
 * the arguments alone.
 */
#include "vertex_reference.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace tarn::gpu::testing {
namespace {

V4 add(V4 a, V4 b) { return {a.x + b.x, a.y + b.y, a.z + b.z, a.w + b.w}; }
V4 sub(V4 a, V4 b) { return {a.x - b.x, a.y - b.y, a.z - b.z, a.w - b.w}; }
V4 mul(V4 a, V4 b) { return {a.x * b.x, a.y * b.y, a.z * b.z, a.w * b.w}; }
V4 scale(V4 a, float s) { return {a.x * s, a.y * s, a.z * s, a.w * s}; }
V4 splat(float s) { return {s, s, s, s}; }
float dot3(V4 a, V4 b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
float dot4(V4 a, V4 b) { return dot3(a, b) + a.w * b.w; }
float length3(V4 a) { return std::sqrt(dot3(a, a)); }
// The vector must have some length: zero divides 0 by 0 and gives NaN. The w of the result is 0
// whatever it was before.
V4 normalize3(V4 a) {
  float l = length3(a);
  return {a.x / l, a.y / l, a.z / l, 0};
}
V4 xyz(V4 a, float w) { return {a.x, a.y, a.z, w}; }

// p x M: the host's matrices are row-major and take row vectors.
V4 transform(const float m[16], V4 p) {
  V4 r;
  for (int j = 0; j < 4; ++j) r[j] = p.x * m[j] + p.y * m[4 + j] + p.z * m[8 + j] + p.w * m[12 + j];
  return r;
}
// Through the upper-left 3x3 only.
V4 transform3(const float m[16], V4 n) {
  V4 r;
  for (int j = 0; j < 3; ++j) r[j] = n.x * m[j] + n.y * m[4 + j] + n.z * m[8 + j];
  return r;
}

// A vertex element fetched as floats: components the element lacks are
// 0, and w is 1.
V4 fetch_floats(const std::uint8_t* p, int count) {
  V4 r{0, 0, 0, 1};
  for (int i = 0; i < count; ++i) std::memcpy(&r[i], p + 4 * i, 4);
  return r;
}
// Four unsigned normalised bytes in memory order. The device multiplies by
// 1/255 rather than dividing, which rounds some bytes one unit in the last
// place away from b / 255; either is a valid fetch, and this is the one the
// outputs are compared against.
V4 fetch_unorm(const std::uint8_t* p) {
  const float unit = 1.0f / 255.0f;
  return {p[0] * unit, p[1] * unit, p[2] * unit, p[3] * unit};
}

V4 material(const float* m) { return {m[0], m[1], m[2], m[3]}; }

// The draw seen as the lighting code needs it. It holds a reference, so the draw must outlive it,
// and d has to stay the first member because the flags below are initialised from it.
struct Stage {
  const GpuDraw& d;
  bool has_diffuse = d.diffuse_offset >= 0;
  bool has_specular = d.specular_offset >= 0;
  bool has_normal = d.normal_offset >= 0;

  // Source 1 takes the vertex's diffuse colour and 2 its specular colour. Any other code, a colour
  // the vertex lacks, or color_vertex being off falls back to the material.
  V4 material_source(std::uint32_t source, const float* mat, V4 diffuse, V4 specular) const {
    if (!d.color_vertex) return material(mat);
    if (source == 1 && has_diffuse) return diffuse;
    if (source == 2 && has_specular) return specular;
    return material(mat);
  }

  // Starts from emissive plus ambient times global ambient and adds the ambient and diffuse part
  // of each light. Alpha is not lit; it is that of the diffuse material source.
  V4 lit(V4 world_position, V4 world_normal, V4 diffuse, V4 specular) const {
    V4 md = material_source(d.diffuse_source, d.mat_diffuse, diffuse, specular);
    V4 ma = material_source(d.ambient_source, d.mat_ambient, diffuse, specular);
    V4 me = material_source(d.emissive_source, d.mat_emissive, diffuse, specular);
    V4 acc = add(me, mul(ma, material(d.global_ambient)));
    V4 n{};
    // Without a normal n stays zero, so the diffuse term below is 0 and lights add just their
    // ambient part.
    if (has_normal) n = d.normalize_normals ? normalize3(world_normal) : world_normal;
    int lights = std::clamp(d.light_count, 0, 8);
    for (int i = 0; i < lights; ++i) {
      const GpuDrawLight& light = d.lights[i];
      float attenuation = 1;
      V4 l;
      // Compared as a float because the uniform block hands the type over in the w of a vec4. Type
      // 3 has a direction and no position, so range and attenuation do not apply to it.
      if (static_cast<float>(light.type) == 3.0f) {
        l = scale(normalize3({light.direction[0], light.direction[1], light.direction[2], 0}), -1);
      } else {
        V4 to_light = sub({light.position[0], light.position[1], light.position[2], 0}, world_position);
        float dist = length3(to_light);
        // A light out of range is skipped whole, its ambient part included.
        if (dist > light.range) continue;
        // At the light's own position there is no direction to normalise; the z axis stands in and
        // avoids dividing by 0.
        l = dist > 0 ? scale(to_light, 1 / dist) : V4{0, 0, 1, 0};
        float den = light.attenuation[0] + light.attenuation[1] * dist + light.attenuation[2] * dist * dist;
        // With factors 1, 0 and 0.25 at distance 2, den is 2 and the light counts half. If den is
        // not positive, the attenuation stays 1.
        if (den > 0) attenuation = 1 / den;
      }
      acc = add(acc, scale(mul(ma, material(light.ambient)), attenuation));
      acc = add(acc, scale(mul(md, material(light.diffuse)), std::max(dot3(n, l), 0.0f) * attenuation));
    }
    // The sum is capped once at the end, so the order of the lights does not decide where the
    // limit bites.
    return {std::min(acc.x, 1.0f), std::min(acc.y, 1.0f), std::min(acc.z, 1.0f), md.w};
  }
};

}  // namespace

StageInputs fetch_fixed(const GpuDraw& d, const std::uint8_t* vertex) {
  // An absent element is read at the position's offset, since adding -1 would point before the
  // vertex. The has_ flags keep such colours from being used.
  auto at = [&](std::int32_t offset) { return vertex + (offset >= 0 ? offset : d.position_offset); };
  StageInputs in;
  // Pretransformed and programmable positions carry their own w; other positions have three floats
  // and get w = 1 from the fetch.
  in.position = fetch_floats(at(d.position_offset), d.pretransformed || d.programmable ? 4 : 3);
  in.colour = d.programmable ? fetch_floats(at(d.diffuse_offset), 4) : fetch_unorm(at(d.diffuse_offset));
  in.specular = d.programmable ? fetch_floats(at(d.specular_offset), 4) : fetch_unorm(at(d.specular_offset));
  V4 uv = fetch_floats(at(d.uv_offset), 2);
  in.uv[0] = uv.x;
  in.uv[1] = uv.y;
  in.normal = fetch_floats(at(d.normal_offset), 3);
  return in;
}

// Outputs start at zero and the ones that do not apply stay so. out[0] is the colour, out[1] and
// out[2] the first stage's coordinates, out[3] the second stage's, and out[4] and out[5] the
// shadow position and normal.
StageOutputs reference_vertex_stage(const GpuDraw& d, const GpuShadowSample* sample, const StageInputs& in) {
  Stage stage{d};
  bool programmable = d.programmable != 0;
  auto vertex_colour = [&](V4 c, bool present) {
    if (!present) return splat(1);
    // Fixed colours lie in memory as blue, green, red, alpha, so x and z are swapped: bytes 255,
    // 0, 0, 255 are fetched as (1, 0, 0, 1) and become (0, 0, 1, 1), blue. A program's colours are
    // in order already. An absent colour counts as white.
    return programmable ? c : V4{c.z, c.y, c.x, c.w};
  };
  V4 diffuse = vertex_colour(in.colour, stage.has_diffuse);
  V4 specular = vertex_colour(in.specular, stage.has_specular);
  V4 p1 = xyz(in.position, 1);
  V4 world_normal = stage.has_normal ? transform3(d.world, in.normal) : V4{};

  StageOutputs o{};
  if (d.lighting && !d.pretransformed) {
    o.out[0] = stage.lit(transform(d.world, p1), world_normal, diffuse, specular);
  } else {
    o.out[0] = diffuse;
  }

  if (sample && sample->enabled) {
    if (programmable) {
      V4 w4 = transform(sample->unproject, in.position);
      // When w is close to 0 the division is skipped and out[4] stays zero, its w included, where
      // a usable position has w = 1.
      if (std::fabs(w4.w) > 1e-7f) o.out[4] = {w4.x / w4.w, w4.y / w4.w, w4.z / w4.w, 1};
    } else {
      o.out[4] = xyz(transform(d.world, p1), 1);
      o.out[5] = world_normal;
    }
  }

  V4 camera = transform(d.worldview, p1);
  V4 camera_normal = normalize3(transform3(d.worldview, in.normal));
  V4 g{in.uv[0], in.uv[1], 0, 1};
  if (d.texgen == GPU_TEXGEN_CAMERA_REFLECTION) {
    V4 i = normalize3(camera);
    // Reflects the view direction about the normal, i - 2(n.i)n. Looking along (0, 0, 1) at a
    // normal of (0, 0, -1), the dot product is -1 and the result is (0, 0, -1), straight back.
    g = xyz(sub(i, scale(camera_normal, 2 * dot3(camera_normal, i))), 1);
  } else if (d.texgen == GPU_TEXGEN_CAMERA_NORMAL) {
    g = xyz(camera_normal, 1);
  } else if (d.texgen != GPU_TEXGEN_NONE) {
    g = xyz(camera, 1);
  }
  // The low byte is the count and 256 asks for division by the last counted coordinate. 259 is
  // count 3 with division, so (4, 2, 2) becomes x = 2, y = 1 with z kept at 2. 258 has the flag
  // but no division, and a divisor near 0 leaves the coordinates as they are.
  std::uint32_t count = d.texture_transform & 255;
  if (count) g = transform(d.texture_matrix, g);
  if (d.texture_transform & 256) {
    if (count == 3 && std::fabs(g.z) > 1e-8f) {
      g.x /= g.z;
      g.y /= g.z;
    } else if (count == 4 && std::fabs(g.w) > 1e-8f) {
      g.x /= g.w;
      g.y /= g.w;
      g.z /= g.w;
    }
  }
  o.out[1] = {g.x, g.y, 0, 0};
  o.out[2] = xyz(g, 0);

  V4 g1{in.uv[0], in.uv[1], 0, 1};
  // The second stage's matrix applies to generated coordinates only: with no texgen1 the vertex's
  // own pair passes through even when texture_transform1 is 2.
  if (d.texgen1 != GPU_TEXGEN_NONE) {
    if (d.texgen1 == GPU_TEXGEN_CAMERA_NORMAL) {
      g1 = xyz(camera_normal, 1);
    } else if (d.texgen1 == GPU_TEXGEN_CAMERA_POSITION) {
      g1 = xyz(camera, 1);
    }
    if (d.texture_transform1 == 2) g1 = transform(d.texture_matrix1, g1);
  }
  o.out[3] = {g1.x, g1.y, 0, 0};
  return o;
}

// Loads the inputs as their types demand, runs the instructions in order and returns the whole
// register file, so that a test can look at any register.
Vs11Registers reference_vs11_run(const GpuVsProgram& p, const float (*c)[4], const std::uint8_t* vertex) {
  Vs11Registers regs{};
  // A program that does not write its colour output leaves it white; the other registers start at
  // zero.
  regs.r[GPU_VS_REG_OD0] = splat(1);
  for (std::uint32_t n = 0; n < GPU_VS_INPUTS; ++n) {
    const std::uint8_t* at = vertex + p.layout.offset[n];
    std::uint8_t fetch = p.layout.type[n];
    // Two types are at work: layout.type decides how bytes are fetched, as the pipeline does, and
    // input_types how the shader interprets the result. The values of FLOAT2 to FLOAT4 serve
    // directly as component counts.
    V4 raw = fetch == GPU_VS_INPUT_D3DCOLOR || fetch == GPU_VS_INPUT_UBYTE4 ? fetch_unorm(at)
             : fetch >= GPU_VS_INPUT_FLOAT2 && fetch <= GPU_VS_INPUT_FLOAT4 ? fetch_floats(at, fetch)
                                                                            : fetch_floats(at, 1);
    V4& v = regs.r[GPU_VS_REG_V0 + n];
    switch (p.input_types[n]) {
      case GPU_VS_INPUT_UNUSED:
        v = {};
        break;
      case GPU_VS_INPUT_D3DCOLOR:
        v = {raw.z, raw.y, raw.x, raw.w};
        break;
      case GPU_VS_INPUT_UBYTE4:
        // Undoes the normalised fetch. A byte of 200 comes in as about 0.784 and times 255 may
        // miss 200 slightly, so it is rounded.
        v = {std::round(raw.x * 255), std::round(raw.y * 255), std::round(raw.z * 255), std::round(raw.w * 255)};
        break;
      default:
        v = raw;
    }
  }

  // An index outside the constants reads as zero. It is signed and 64 bits wide so that a negative
  // relative address arrives here as such.
  auto constant = [&](std::int64_t index) {
    return index >= 0 && index < GPU_VS_CONSTANTS ? V4{c[index][0], c[index][1], c[index][2], c[index][3]} : V4{};
  };
  auto source = [&](std::uint32_t word) {
    std::uint32_t reg = word & GPU_VS_REGISTER_MASK;
    V4 v;
    if (word & GPU_VS_RELATIVE) {
      // Rounds halves upwards, so 2.5 addresses 3 and -0.5 addresses 0.
      float base = std::floor(regs.r[GPU_VS_REG_A0].x + 0.5f);
      // The limits come before the cast because converting NaN or a huge float to an integer is
      // undefined; both fail the comparison. In this form reg is already a constant's number,
      // without GPU_VS_REG_C0 added.
      if (base > -65536 && base < 65536) v = constant(std::int64_t{reg} + static_cast<std::int64_t>(base));
    } else if (reg >= GPU_VS_REG_C0) {
      v = constant(reg - GPU_VS_REG_C0);
    } else {
      v = regs.r[reg];
    }
    // Two bits choose each component, the lowest pair for x. 0xE4 gives 0, 1, 2, 3 and leaves the
    // vector as it is.
    std::uint32_t s = word >> GPU_VS_SWIZZLE_SHIFT;
    V4 swizzled{v[s & 3], v[(s >> 2) & 3], v[(s >> 4) & 3], v[(s >> 6) & 3]};
    return word & GPU_VS_NEGATE ? scale(swizzled, -1) : swizzled;
  };

  std::uint32_t count = std::min<std::uint32_t>(p.info[0], GPU_VS_MAX_INSTRUCTIONS);
  for (std::uint32_t k = 0; k < count; ++k) {
    const std::uint32_t* word = p.instructions[k];
    // All three sources are read before anything is written, so an instruction may use its
    // destination as a source.
    V4 a = source(word[1]), b = source(word[2]), c3 = source(word[3]);
    V4 r;
    switch (word[0] & GPU_VS_OP_MASK) {
      case GPU_VS_MOV:
        r = a;
        break;
      case GPU_VS_ADD:
        r = add(a, b);
        break;
      case GPU_VS_SUB:
        r = sub(a, b);
        break;
      case GPU_VS_MAD:
        r = add(mul(a, b), c3);
        break;
      case GPU_VS_MUL:
        r = mul(a, b);
        break;
      case GPU_VS_RCP:
        r = splat(a.w == 1 ? 1 : 1 / a.w);
        break;
      case GPU_VS_RSQ:
        // The sign is dropped first, so -4 gives 0.5 and not NaN. A w of 0 gives infinity.
        r = splat(a.w == 1 ? 1 : 1 / std::sqrt(std::fabs(a.w)));
        break;
      case GPU_VS_DP3:
        r = splat(dot3(a, b));
        break;
      case GPU_VS_DP4:
        r = splat(dot4(a, b));
        break;
      case GPU_VS_MIN:
      case GPU_VS_MAX:
        for (int i = 0; i < 4; ++i) {
          // On a tie or a NaN the comparison is false and a is kept.
          bool take_b = (word[0] & GPU_VS_OP_MASK) == GPU_VS_MIN ? b[i] < a[i] : a[i] < b[i];
          r[i] = take_b ? b[i] : a[i];
        }
        break;
      default:  // DST, and every opcode the table lacks
        r = {1, a.y * b.y, a.z, b.w};
    }
    std::uint32_t dst = word[0] >> GPU_VS_DEST_SHIFT;
    // A destination outside the register file drops the result, and the program goes on.
    if (dst >= GPU_VS_REGISTER_FILE) continue;
    std::uint32_t mask = word[0] >> GPU_VS_MASK_SHIFT;
    for (int i = 0; i < 4; ++i) {
      // Bit i lets component i through: a mask of 5 writes x and z and leaves y and w as they
      // were.
      if (mask & (1u << i)) regs.r[dst][i] = r[i];
    }
  }
  return regs;
}

// Needs d.vs_program to be set, as it is dereferenced unchecked.
StageOutputs reference_programmable(const GpuDraw& d, const GpuShadowSample* sample, const std::uint8_t* vertex) {
  Vs11Registers regs = reference_vs11_run(*d.vs_program, d.vs_constants, vertex);
  const V4& position = regs.r[GPU_VS_REG_OPOS];
  StageInputs in;
  in.position = position;
  in.colour = regs.r[GPU_VS_REG_OD0];
  in.uv[0] = regs.r[GPU_VS_REG_OT0].x;
  in.uv[1] = regs.r[GPU_VS_REG_OT0].y;
  // The program puts out no normal or specular colour, so the position takes their place, just as
  // fetch_fixed reads absent elements at the position.
  in.normal = position;
  in.specular = position;
  return reference_vertex_stage(d, sample, in);
}

}  // namespace tarn::gpu::testing
