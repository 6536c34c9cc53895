// The uniform blocks of the stages and the interpreter: their layout agrees
// with the shaders' own (as glslangValidator reflects it), and each draw
// fills them as the stages read them.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <regex>
#include <sstream>
#include <string>

#include "gpu_internal.hpp"
#include "ziz_testing/child.hpp"

namespace tarn::gpu {
namespace {

// One row of a layout table. The name is also the key that finds the member in the shader's
// reflection, so a row fails if the shader spells it otherwise.
struct Member {
  const char* name;
  std::size_t offset;  // the block's std140 offset, as the stages state it
  std::size_t host;    // where the host struct keeps it
};

// The name is turned into a string and also handed to offsetof, so host field and shader member
// must share one spelling. The offset is typed by hand on purpose of comparison: it is the value
// both sides are held to.
#define TARN_MEMBER(block, name, offset) \
  { #name, offset, offsetof(block, name) }

// Rows follow the block in order, and the pads are listed because std140 starts a matrix on a
// multiple of 16. After programmable at 256, three pad words fill 260 to 271 so that worldview can
// start at 272. The lights take 8 x 5 vec4, 640 bytes, which carries light at 496 to
// shadow_unproject at 1136.
const Member kVertexMembers[] = {
    TARN_MEMBER(VertexState, mvp, 0),
    TARN_MEMBER(VertexState, viewport, 64),
    TARN_MEMBER(VertexState, pretransformed, 80),
    TARN_MEMBER(VertexState, has_diffuse, 84),
    TARN_MEMBER(VertexState, lighting, 88),
    TARN_MEMBER(VertexState, nlights, 92),
    TARN_MEMBER(VertexState, world, 96),
    TARN_MEMBER(VertexState, global_ambient, 160),
    TARN_MEMBER(VertexState, mat_diffuse, 176),
    TARN_MEMBER(VertexState, mat_ambient, 192),
    TARN_MEMBER(VertexState, mat_emissive, 208),
    TARN_MEMBER(VertexState, has_normal, 224),
    TARN_MEMBER(VertexState, color_vertex, 228),
    TARN_MEMBER(VertexState, has_specular, 232),
    TARN_MEMBER(VertexState, normalize_normals, 236),
    TARN_MEMBER(VertexState, diffuse_source, 240),
    TARN_MEMBER(VertexState, ambient_source, 244),
    TARN_MEMBER(VertexState, emissive_source, 248),
    TARN_MEMBER(VertexState, texgen, 252),
    TARN_MEMBER(VertexState, programmable, 256),
    TARN_MEMBER(VertexState, material_source_pad0, 260),
    TARN_MEMBER(VertexState, material_source_pad1, 264),
    TARN_MEMBER(VertexState, material_source_pad2, 268),
    TARN_MEMBER(VertexState, worldview, 272),
    TARN_MEMBER(VertexState, texture_transform, 336),
    TARN_MEMBER(VertexState, texture_transform_pad0, 340),
    TARN_MEMBER(VertexState, texture_transform_pad1, 344),
    TARN_MEMBER(VertexState, texture_transform_pad2, 348),
    TARN_MEMBER(VertexState, texture_matrix, 352),
    TARN_MEMBER(VertexState, texgen1, 416),
    TARN_MEMBER(VertexState, texture_transform1, 420),
    TARN_MEMBER(VertexState, stage1_pad, 424),
    TARN_MEMBER(VertexState, texture_matrix1, 432),
    TARN_MEMBER(VertexState, light, 496),
    TARN_MEMBER(VertexState, shadow_unproject, 1136),
    TARN_MEMBER(VertexState, shadow_enabled, 1200),
};

// The shadow members of PixelState are the sample's bytes from
// shadow_enabled on.
#define TARN_SHADOW_MEMBER(name, offset)                                                                           \
  {                                                                                                                \
#name, offset,                                                                                                 \
        offsetof(PixelState, shadow) + offsetof(GpuShadowSample, name) - offsetof(GpuShadowSample, shadow_enabled) \
  }

// The pads are written out by hand where the host keeps an array and the shader has separate
// words: pad1 is the host's pad plus 4 bytes. For the shadow rows the distance from shadow_enabled
// inside the sample is added to where PixelState keeps its shadow bytes. The last row starts at
// 224 and its four matrices of 64 bytes end at 480, the block size expected below.
const Member kPixelMembers[] = {
    TARN_MEMBER(PixelState, texture_op, 0),
    TARN_MEMBER(PixelState, alpha_test, 4),
    TARN_MEMBER(PixelState, alpha_ref, 8),
    TARN_MEMBER(PixelState, is_cube, 12),
    TARN_MEMBER(PixelState, color_arg1, 16),
    TARN_MEMBER(PixelState, color_arg2, 20),
    TARN_MEMBER(PixelState, alpha_op, 24),
    TARN_MEMBER(PixelState, alpha_arg1, 28),
    TARN_MEMBER(PixelState, alpha_arg2, 32),
    {"pad0", 36, offsetof(PixelState, pad)},
    {"pad1", 40, offsetof(PixelState, pad) + 4},
    {"pad2", 44, offsetof(PixelState, pad) + 8},
    TARN_MEMBER(PixelState, tfactor, 48),
    TARN_MEMBER(PixelState, stage1_enabled, 64),
    TARN_MEMBER(PixelState, stage1_color_op, 68),
    TARN_MEMBER(PixelState, stage1_color_arg1, 72),
    TARN_MEMBER(PixelState, stage1_color_arg2, 76),
    TARN_MEMBER(PixelState, stage1_alpha_op, 80),
    TARN_MEMBER(PixelState, stage1_alpha_arg1, 84),
    TARN_MEMBER(PixelState, stage1_alpha_arg2, 88),
    TARN_MEMBER(PixelState, stage1_pad, 92),
    TARN_SHADOW_MEMBER(shadow_enabled, 96),
    TARN_SHADOW_MEMBER(shadow_darkness, 100),
    {"shadow_pad0", 104,
     offsetof(PixelState, shadow) + offsetof(GpuShadowSample, shadow_pad) - offsetof(GpuShadowSample, shadow_enabled)},
    {"shadow_pad1", 108,
     offsetof(PixelState, shadow) + offsetof(GpuShadowSample, shadow_pad) + 4 -
         offsetof(GpuShadowSample, shadow_enabled)},
    TARN_SHADOW_MEMBER(shadow_depth_plane, 112),
    TARN_SHADOW_MEMBER(shadow_light, 128),
    TARN_SHADOW_MEMBER(shadow_step, 144),
    TARN_SHADOW_MEMBER(shadow_cascade, 160),
    TARN_SHADOW_MEMBER(shadow_vp, 224),
};

// The interpreter's program block is the start of GpuVsProgram; its
// constants are 256 vec4 from offset 0.
const Member kProgramMembers[] = {
    {"insn", 0, offsetof(GpuVsProgram, instructions)},
    {"input_type", 2048, offsetof(GpuVsProgram, input_types)},
    {"info", 2112, offsetof(GpuVsProgram, info)},
};
// One row is enough for an array: its start is checked here, and its length through the block
// size, 256 x 16 = 4096 bytes.
const Member kConstantMembers[] = {{"c", 0, 0}};

// What glslangValidator reflects of a shader: the offset of every block
// member and the size of every block.
struct Reflection {
  // Offsets are keyed by the member's name without its block. Two blocks of one shader that used
  // the same member name would share an entry, and the later line would win.
  std::map<std::string, std::size_t> offsets, block_sizes;
};

// Runs the validator on one shader and parses what it prints. A failed run returns empty maps and
// puts both output streams in error; a successful one leaves error untouched.
Reflection reflect(const std::string& shader, std::string* error) {
  // Members that the shader declares but does not read, such as the pads, are reflected too
  // because of --reflect-all-block-variables; without it their rows would not be found. The
  // compiled module itself is not needed and goes to /dev/null.
  ziz::testing::ChildResult r = ziz::testing::run_program(
      {ZIZ_GLSLANG_VALIDATOR, "-V", "-q", "--reflect-all-block-variables", "-o", "/dev/null", shader});
  Reflection out;
  if (r.exit_code != 0) {
    *error = r.out + r.err;
    // The empty offsets map is what tells the caller that the run failed.
    return out;
  }
  // A block is printed with offset -1 and a member with its real offset. The digits in the first
  // pattern cannot match the minus sign, so a line such as "PixelState: offset -1, ..." is taken
  // as a block and "alpha_ref: offset 8, ..." as a member.
  const std::regex member(R"(^(\w+): offset (\d+),)"), block(R"(^(\w+): offset -1, type \w+, size (\d+),)");
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    if (std::regex_search(line, m, member)) out.offsets[m[1]] = std::stoul(m[2]);
    if (std::regex_search(line, m, block)) out.block_sizes[m[1]] = std::stoul(m[2]);
  }
  return out;
}

// Compares three statements of each layout: the table, the host struct and the compiled shader.
// When a member moves, all three have to change together. The VertexState table is checked against
// both vertex shaders, since the same host struct feeds them.
TEST(StageUniforms, BlocksMatchTheShaders) {
  struct Case {
    const char* shader;
    const char* block;
    const Member* members;
    std::size_t count;
    // block_bytes is the size the shader reflects and host_bytes the size of the host's data,
    // which must be the former rounded up to 16. A block of 1204 bytes would need 1216 on the
    // host, while 480 and 2128 are multiples of 16 already and stay as they are.
    std::size_t block_bytes, host_bytes;
  } cases[] = {
      {"d3d8_fixed.vert", "VertexState", kVertexMembers, std::size(kVertexMembers), kVertexStateBytes,
       sizeof(VertexState)},
      {"d3d8_fixed.frag", "PixelState", kPixelMembers, std::size(kPixelMembers), 480, sizeof(PixelState)},
      {"d3d8_vs11.vert", "VertexState", kVertexMembers, std::size(kVertexMembers), kVertexStateBytes,
       sizeof(VertexState)},
      {"d3d8_vs11.vert", "Vs11Program", kProgramMembers, std::size(kProgramMembers), 2128, kVs11ProgramBytes},
      {"d3d8_vs11.vert", "Vs11Constants", kConstantMembers, std::size(kConstantMembers), 4096,
       kVs11ConstantsBytes},
  };
  for (const Case& c : cases) {
    std::string error;
    Reflection reflected = reflect(std::string(ZIZ_SHADER_DIR) + "/" + c.shader, &error);
    // Stops here when the shader did not compile, because the lookups below would then report each
    // member as missing and hide the validator's own message.
    ASSERT_FALSE(reflected.offsets.empty()) << c.shader << ": " << error;
    // A block the shader lacks is inserted by operator[] with size 0, so it shows up as a size
    // mismatch.
    EXPECT_EQ(reflected.block_sizes[c.block], c.block_bytes) << c.shader;
    for (std::size_t i = 0; i < c.count; ++i) {
      const Member& m = c.members[i];
      EXPECT_EQ(m.host, m.offset) << c.shader << ": the host puts " << m.name << " elsewhere";
      // Presence has to be asserted before the lookup below. operator[] would insert 0 for a
      // missing name, and a row whose expected offset is 0, such as mvp, would then pass.
      ASSERT_TRUE(reflected.offsets.count(m.name)) << c.shader << " has no member " << m.name;
      EXPECT_EQ(reflected.offsets[m.name], m.offset) << c.shader << ": " << m.name;
    }
    // The host pushes the block padded to 16 bytes.
    EXPECT_EQ(c.host_bytes, (c.block_bytes + 15) / 16 * 16) << c.shader;
  }
}

// Spells out the int to float conversion. The whole numbers used here are small enough to be exact
// as floats, which lets the tests compare them bit for bit.
float f(int n) { return static_cast<float>(n); }

// Builds a draw whose values tell where they came from. The five matrices use separate hundreds,
// so world[5] is 205 and worldview[5] is 305, and a swapped matrix or a shifted element changes
// the comparison.
GpuDraw numbered_draw() {
  GpuDraw d{};
  for (int i = 0; i < 16; ++i) {
    d.mvp[i] = f(100 + i);
    d.world[i] = f(200 + i);
    d.worldview[i] = f(300 + i);
    d.texture_matrix[i] = f(400 + i);
    d.texture_matrix1[i] = f(500 + i);
  }
  for (int i = 0; i < 4; ++i) {
    d.global_ambient[i] = f(10 + i);
    d.mat_diffuse[i] = f(20 + i);
    d.mat_ambient[i] = f(30 + i);
    d.mat_emissive[i] = f(40 + i);
    d.tfactor[i] = 0.25f * f(i);
  }
  // All eight light slots are filled, and a light's number is the thousands of its values:
  // position[1] of light 3 is 3021.
  for (int l = 0; l < 8; ++l) {
    GpuDrawLight& light = d.lights[l];
    // The types cycle through 1, 2 and 3, so light 2 has type 3 and light 3 has type 1 again.
    light.type = 1 + l % 3;
    for (int k = 0; k < 4; ++k) {
      light.diffuse[k] = f(1000 * l + k);
      light.ambient[k] = f(1000 * l + 10 + k);
    }
    for (int k = 0; k < 3; ++k) {
      light.position[k] = f(1000 * l + 20 + k);
      light.direction[k] = f(1000 * l + 30 + k);
      light.attenuation[k] = f(1000 * l + 40 + k);
    }
    light.range = f(1000 * l + 50);
  }
  // An offset of 0 or more means the vertex has the element and -1 means it does not. Colour and
  // texture coordinates are present here, specular and normal are absent, so the tests see both
  // results.
  d.diffuse_offset = 12;
  d.specular_offset = -1;
  d.uv_offset = 16;
  d.normal_offset = -1;
  d.lighting = 1;
  // More than the eight slots of the light array, so that the fill has to limit the count.
  d.light_count = 12;
  d.color_vertex = 1;
  d.diffuse_source = 1;
  d.ambient_source = 2;
  d.emissive_source = 0;
  d.texgen = 3;
  // 256 + 2: the low byte is the coordinate count and 256 is a flag bit, as the reference vertex
  // stage reads it. The fill is expected to pass the sum on unsplit.
  d.texture_transform = 258;
  d.texgen1 = 2;
  d.texture_transform1 = 2;
  d.pretransformed = 7;  // any non-zero value
  return d;
}

// Covers the three ways a field reaches the block: copied as it is (matrices, sources, texgen
// codes), reduced to 0 or 1 (pretransformed 7 becomes 1, an offset becomes a has_ flag), or
// limited (nlights).
TEST(StageUniforms, VertexStateFollowsTheDraw) {
  GpuDraw d = numbered_draw();
  // The block outlives the call and keeps its contents for the next fill, so v has to be checked
  // before the block is filled again. The null second argument means a draw without a shadow
  // sample.
  const VertexState& v = gpu_vertex_uniforms_fill(&d, nullptr);
  EXPECT_EQ(std::memcmp(v.mvp, d.mvp, sizeof v.mvp), 0);
  EXPECT_EQ(std::memcmp(v.world, d.world, sizeof v.world), 0);
  EXPECT_EQ(std::memcmp(v.worldview, d.worldview, sizeof v.worldview), 0);
  EXPECT_EQ(std::memcmp(v.texture_matrix, d.texture_matrix, sizeof v.texture_matrix), 0);
  EXPECT_EQ(std::memcmp(v.texture_matrix1, d.texture_matrix1, sizeof v.texture_matrix1), 0);
  EXPECT_EQ(std::memcmp(v.mat_emissive, d.mat_emissive, sizeof v.mat_emissive), 0);
  EXPECT_EQ(v.pretransformed, 1u);
  EXPECT_EQ(v.has_diffuse, 1u);
  EXPECT_EQ(v.has_specular, 0u);
  EXPECT_EQ(v.has_normal, 0u);
  EXPECT_EQ(v.lighting, 1u);
  EXPECT_EQ(v.nlights, 8u) << "twelve lights light with the first eight";
  EXPECT_EQ(v.color_vertex, 1u);
  EXPECT_EQ(v.diffuse_source, 1u);
  EXPECT_EQ(v.ambient_source, 2u);
  EXPECT_EQ(v.texgen, 3u);
  EXPECT_EQ(v.texture_transform, 258u);
  EXPECT_EQ(v.texgen1, 2u);
  EXPECT_EQ(v.texture_transform1, 2u);
  EXPECT_EQ(v.shadow_enabled, 0u);
  // No device: the draw target has no size yet.
  EXPECT_EQ(v.viewport[2], 0.0f);

  // Five vec4 per light: diffuse, ambient, position and range, direction and
  // type, attenuation and 0.
  for (int l = 0; l < 8; ++l) {
    // The block keeps the lights as one flat array of vec4, so light l starts at row 5 * l. Light
    // 2 starts at row 10, which is byte 496 + 10 * 16 = 656 of the block.
    const float(*e)[4] = &v.light[5 * l];
    const GpuDrawLight& light = d.lights[l];
    // Range and type travel in the w of the position and direction rows, the type converted to a
    // float. The last w is compared too, so it must be written as 0 and not left over.
    const float expected[5][4] = {
        {light.diffuse[0], light.diffuse[1], light.diffuse[2], light.diffuse[3]},
        {light.ambient[0], light.ambient[1], light.ambient[2], light.ambient[3]},
        {light.position[0], light.position[1], light.position[2], light.range},
        {light.direction[0], light.direction[1], light.direction[2], f(light.type)},
        {light.attenuation[0], light.attenuation[1], light.attenuation[2], 0},
    };
    EXPECT_EQ(std::memcmp(e, expected, sizeof expected), 0) << "light " << l;
  }
}

// Fills the same block twice and checks which fields the second fill kept. World matrix and lights
// still hold the lit draw's values, while the flags, nlights and mvp are those of the unlit one.
TEST(StageUniforms, AnUnlitDrawLeavesTheLightingFieldsAlone) {
  GpuDraw lit = numbered_draw();
  // Puts known non-zero values into the block first. Without this call there would be nothing to
  // recognise the kept fields by.
  gpu_vertex_uniforms_fill(&lit, nullptr);
  GpuDraw unlit{};
  // A zeroed draw would have offsets of 0, which count as present, so each one is set to -1 to
  // give has_diffuse 0.
  unlit.diffuse_offset = unlit.specular_offset = unlit.uv_offset = unlit.normal_offset = -1;
  // A count without lighting: nlights must still come out as 0, not 3.
  unlit.light_count = 3;
  const VertexState& v = gpu_vertex_uniforms_fill(&unlit, nullptr);
  EXPECT_EQ(v.lighting, 0u);
  EXPECT_EQ(v.nlights, 0u);
  EXPECT_EQ(v.has_diffuse, 0u);
  EXPECT_EQ(std::memcmp(v.world, lit.world, sizeof v.world), 0);
  EXPECT_EQ(v.light[0][0], lit.lights[0].diffuse[0]);
  EXPECT_EQ(v.mvp[0], 0.0f) << "the rest follows the unlit draw";
}

// The sample carries two switches. enabled goes with the unprojection to the vertex block, and
// shadow_enabled begins the run of bytes copied to the pixel block, so both are set here.
TEST(StageUniforms, ShadowSampleReachesBothBlocks) {
  GpuDraw d = numbered_draw();
  GpuShadowSample sample{};
  sample.enabled = 1;
  for (int i = 0; i < 16; ++i) sample.unproject[i] = f(700 + i);
  sample.shadow_enabled = 1;
  sample.shadow_darkness = 0.55f;
  // The last float of the pixel block, at 224 + 3 * 64 + 15 * 4 = 476 of 480. A copy that stopped
  // short would miss it.
  sample.shadow_vp[3][15] = 9;
  const VertexState& v = gpu_vertex_uniforms_fill(&d, &sample);
  EXPECT_EQ(v.shadow_enabled, 1u);
  EXPECT_EQ(std::memcmp(v.shadow_unproject, sample.unproject, sizeof v.shadow_unproject), 0);
  const PixelState& p = gpu_pixel_uniforms_fill(&d, &sample);
  // Compares across several members from shadow_enabled on, which works because the sample lays
  // them out as the pixel block does. The offsets in kPixelMembers hold that layout in place.
  EXPECT_EQ(std::memcmp(p.shadow, &sample.shadow_enabled, sizeof p.shadow), 0);

  // A disabled sample keeps the unprojection and zeroes the pixel side.
  GpuShadowSample none{};
  const VertexState& v2 = gpu_vertex_uniforms_fill(&d, &none);
  EXPECT_EQ(v2.shadow_enabled, 0u);
  // The 700 is left from the previous fill, as the unprojection of this sample is zero.
  EXPECT_EQ(v2.shadow_unproject[0], 700.0f);
  const PixelState& p2 = gpu_pixel_uniforms_fill(&d, &none);
  const std::uint8_t zeros[kGpuShadowPixelBytes] = {};
  EXPECT_EQ(std::memcmp(p2.shadow, zeros, sizeof zeros), 0);
}

// Codes 1 to 4 become 0 to 3. Code 0 and unknown codes select a default that depends on the
// argument's place, which is why one code can have three results: 5 gives 1 as a first argument, 0
// as the second of stage 0 and 3 as the second of stage 1.
TEST(StageUniforms, CombinerCodesAreRenumberedFromZero) {
  struct Case {
    std::uint32_t code;
    std::uint32_t first, second, stage1_second;  // the block's argument for each rule
  } cases[] = {
      {0, 1, 0, 3},  // left alone: texture, diffuse, current
      {1, 0, 0, 0},  // diffuse
      {2, 1, 1, 1},  // texture
      {3, 2, 2, 2},  // texture factor
      {4, 3, 3, 3},  // current
      {5, 1, 0, 3},  // not a code
  };
  for (const Case& c : cases) {
    GpuDraw d{};
    // One code goes into all eight arguments at once, so colour and alpha are shown to follow the
    // same rule in both stages.
    d.color_arg1 = d.alpha_arg1 = d.stage1_color_arg1 = d.stage1_alpha_arg1 = c.code;
    d.color_arg2 = d.alpha_arg2 = d.stage1_color_arg2 = d.stage1_alpha_arg2 = c.code;
    const PixelState& p = gpu_pixel_uniforms_fill(&d, nullptr);
    EXPECT_EQ(p.color_arg1, c.first) << c.code;
    EXPECT_EQ(p.alpha_arg1, c.first) << c.code;
    EXPECT_EQ(p.stage1_color_arg1, c.first) << c.code;
    EXPECT_EQ(p.stage1_alpha_arg1, c.first) << c.code;
    EXPECT_EQ(p.color_arg2, c.second) << c.code;
    EXPECT_EQ(p.alpha_arg2, c.second) << c.code;
    EXPECT_EQ(p.stage1_color_arg2, c.stage1_second) << c.code;
    EXPECT_EQ(p.stage1_alpha_arg2, c.stage1_second) << c.code;
  }
}

// Checks the derived pixel fields. An alpha op of 0 takes over the colour op of its own stage, any
// alpha test code given here becomes a flag (5 becomes 1), and stage 1 counts as enabled through
// its colour op.
TEST(StageUniforms, PixelStateFollowsTheDraw) {
  GpuDraw d{};
  d.texture_op = GPU_OP_ADD;
  d.alpha_test = 5;
  d.alpha_ref = 0.5f;
  // A texgen code alone must not set is_cube; without a cube texture the block has to say 0.
  d.texgen = 2;  // no live cube behind texture0
  d.tfactor[0] = 1;
  d.tfactor[3] = 0.5f;
  d.stage1_color_op = GPU_OP_MODULATE;
  const PixelState& p = gpu_pixel_uniforms_fill(&d, nullptr);
  EXPECT_EQ(p.texture_op, 3u);
  EXPECT_EQ(p.alpha_op, 3u) << "alpha op 0 is the colour op";
  EXPECT_EQ(p.alpha_test, 1u);
  EXPECT_EQ(p.alpha_ref, 0.5f);
  EXPECT_EQ(p.is_cube, 0u);
  EXPECT_EQ(std::memcmp(p.tfactor, d.tfactor, sizeof p.tfactor), 0);
  EXPECT_EQ(p.stage1_enabled, 1u);
  EXPECT_EQ(p.stage1_color_op, 1u);
  EXPECT_EQ(p.stage1_alpha_op, 1u);
  // With alpha ops of their own, both stages stop following the colour op.
  d.alpha_op = GPU_OP_SELECT_ARG2;
  d.stage1_alpha_op = GPU_OP_SELECT_ARG1;
  // Turns stage 1 off although its alpha op is set: stage1_enabled must drop to 0 while
  // stage1_alpha_op still reads 2.
  d.stage1_color_op = 0;
  EXPECT_EQ(gpu_pixel_uniforms_fill(&d, nullptr).alpha_op, 4u);
  EXPECT_EQ(gpu_pixel_uniforms_fill(&d, nullptr).stage1_alpha_op, 2u);
  EXPECT_EQ(gpu_pixel_uniforms_fill(&d, nullptr).stage1_enabled, 0u);
  // The pad words are joined with OR, so a single stray bit in one of them makes the result
  // non-zero.
  const std::uint32_t* pad = p.pad;
  EXPECT_EQ(pad[0] | pad[1] | pad[2] | p.stage1_pad, 0u);
}

// Each input's type reaches the layout (the pipeline key) and the block the
// shader reads; its offset only when the input is used; the attributes take
// the format of the type, and every location is declared.
TEST(StageUniforms, ProgramInputsBecomeLayoutBlockAndAttributes) {
  struct Case {
    std::uint32_t n;
    std::uint8_t type;
    std::uint16_t offset;
    int accepted;
    // Differs from offset where the input is unused or refused: input 6 is given 48 and keeps 0.
    std::uint16_t kept_offset;
    SDL_GPUVertexElementFormat format;
  } cases[] = {
      {0, GPU_VS_INPUT_FLOAT3, 0, 1, 0, SDL_GPU_VERTEXELEMENTFORMAT_FLOAT3},
      {1, GPU_VS_INPUT_D3DCOLOR, 12, 1, 12, SDL_GPU_VERTEXELEMENTFORMAT_UBYTE4_NORM},
      {2, GPU_VS_INPUT_FLOAT2, 16, 1, 16, SDL_GPU_VERTEXELEMENTFORMAT_FLOAT2},
      {3, GPU_VS_INPUT_UBYTE4, 24, 1, 24, SDL_GPU_VERTEXELEMENTFORMAT_UBYTE4_NORM},
      {4, GPU_VS_INPUT_FLOAT1, 28, 1, 28, SDL_GPU_VERTEXELEMENTFORMAT_FLOAT},
      {5, GPU_VS_INPUT_FLOAT4, 32, 1, 32, SDL_GPU_VERTEXELEMENTFORMAT_FLOAT4},
      {6, GPU_VS_INPUT_UNUSED, 48, 1, 0, SDL_GPU_VERTEXELEMENTFORMAT_FLOAT},
      {7, 9, 52, 1, 52, SDL_GPU_VERTEXELEMENTFORMAT_FLOAT},  // not a type: one float
      {15, GPU_VS_INPUT_FLOAT2, 56, 1, 56, SDL_GPU_VERTEXELEMENTFORMAT_FLOAT2},
      {16, GPU_VS_INPUT_FLOAT2, 60, 0, 0, SDL_GPU_VERTEXELEMENTFORMAT_FLOAT},  // v16 is not in the layout
  };
  // One program collects all the inputs before the attributes are made, so an input that disturbed
  // its neighbour's slot would be noticed.
  GpuVsProgram program{};
  for (const Case& c : cases) EXPECT_EQ(gpu_vs_program_set_input(&program, c.n, c.type, c.offset), c.accepted) << c.n;
  SDL_GPUVertexAttribute attributes[GPU_VS_INPUTS];
  // The array starts uninitialised and the checks below read all of it, so the call has to write
  // every entry, including those of inputs that were not set.
  gpu_vs_program_attributes(&program.layout, attributes);
  for (const Case& c : cases) {
    // The refused input is number 16, one past the end of these arrays, and must not be used as an
    // index.
    if (!c.accepted) continue;
    EXPECT_EQ(program.layout.type[c.n], c.type) << c.n;
    EXPECT_EQ(program.input_types[c.n], c.type) << c.n;
    EXPECT_EQ(program.layout.offset[c.n], c.kept_offset) << c.n;
    // D3DCOLOR and UBYTE4 arrive in the same normalised format. What tells them apart is
    // input_types, by which the shader reorders the colour or scales the bytes back.
    EXPECT_EQ(attributes[c.n].format, c.format) << c.n;
    EXPECT_EQ(attributes[c.n].offset, c.kept_offset) << c.n;
  }
  // Goes through the unset inputs 8 to 14 as well: each still needs its own location and reads
  // from the one vertex buffer in slot 0.
  for (std::uint32_t i = 0; i < GPU_VS_INPUTS; ++i) {
    EXPECT_EQ(attributes[i].location, i);
    EXPECT_EQ(attributes[i].buffer_slot, 0u);
  }
  EXPECT_EQ(attributes[9].format, SDL_GPU_VERTEXELEMENTFORMAT_FLOAT) << "an input never set";
}

}  // namespace
}  // namespace tarn::gpu
