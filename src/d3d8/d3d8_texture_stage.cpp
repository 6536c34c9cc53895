// Texture stages: bound textures resolved to GPU handles when a draw request
// is filled, and stages 0 and 1 lowered onto the backend's two pixel stages.
// Stage 0 is full; stage 1 covers the one use observed (a second 2D texture
// modulated over stage 0 with camera-space-normal coordinates); any enabled
// stage beyond is refused rather than omitted.
#include <cstring>

#include "d3d8_draw_internal.hpp"
#include "d3d8_internal.hpp"
#include "tarn/d3d8/d3d8_resource.h"
#include "tarn/gpu/gpu.h"
#include "tarn/log.h"

namespace tarn::d3d8 {

namespace {

using detail::render_or;
using detail::stage_or;

// D3DTEXTURESTAGESTATETYPE values read here.
enum : std::uint32_t {
  // Turns the guest's texture stage states into the texture fields of a GPU draw. Guest texture
  // addresses are resolved to GPU handles first; lowering stage 0 then fills its operation,
  // coordinates, arguments and sampler and ends by calling the stage 1 lowering, which also
  // rejects enabled higher stages. A return of 0 anywhere on that path means the draw must be
  // refused, and the draw may be partly filled by then. Along the way a global census counts what
  // stage 0 asked for, and the report prints it.
  kColorOp = 1,
  kColorArg1 = 2,
  kColorArg2 = 3,
  kAlphaOp = 4,
  kAlphaArg1 = 5,
  kAlphaArg2 = 6,
  kTexCoordIndex = 11,
  kAddressU = 13,
  kMagFilter = 16,
  kMinFilter = 17,
  kMipFilter = 18,
  kMipLodBias = 19,
  kMaxAnisotropy = 21,
  kTransformFlags = 24,
};
// D3DTEXTUREOP values with a meaning here.
enum : std::uint32_t { kOpDisable = 1, kOpSelectArg1 = 2, kOpSelectArg2 = 3, kOpModulate = 4, kOpAdd = 7 };
constexpr std::uint32_t kRsTextureFactor = 60;
constexpr std::uint32_t kTaTexture = 2;
// D3DTS_TEXTURE0; the matrix of stage 1 is the next index, 17.
constexpr std::uint32_t kTransformTexture0 = 16;

struct UntexturedEntry {
  std::uint32_t op, arg1, arg2;
  std::uint64_t draws;
};
constexpr int kUntextured = 12;

// Counts stage 0 requests since start. Each one lands in exactly one of the operation counters,
// untextured or disabled. The table splits the untextured ones by operation and arguments, and
// dropped takes those that arrive with a new combination once its 12 rows are used.
struct Census {
  std::uint64_t modulate, select1, select2, add, other;
  std::uint64_t untextured, disabled;
  UntexturedEntry table[kUntextured];
  int entries;
  std::uint64_t dropped;
  std::uint64_t default_args, other_args;
  std::uint32_t first_other[4];
} g_census;

std::uint64_t g_unresolved = 0;
// One flag per stage, so a bad binding on one stage does not hide the first report for another.
bool g_unresolved_logged[kD3D8Stages] = {};
bool g_arg_logged = false, g_op_logged = false, g_cube_logged = false;

unsigned long ul(std::uint64_t v) { return static_cast<unsigned long>(v); }
// The low four bits select the source and the higher bits are modifiers, so 0x12, a complemented
// texture, still names the texture.
bool names_texture(std::uint32_t arg) { return (arg & 0xF) == kTaTexture; }

void note_untextured(std::uint32_t op, std::uint32_t arg1, std::uint32_t arg2) {
  ++g_census.untextured;
  for (int i = 0; i < g_census.entries; ++i) {
    UntexturedEntry& e = g_census.table[i];
    if (e.op == op && e.arg1 == arg1 && e.arg2 == arg2) {
      ++e.draws;
      return;
    }
  }
  if (g_census.entries == kUntextured) {
    ++g_census.dropped;
    return;
  }
  g_census.table[g_census.entries++] = {op, arg1, arg2, 1};
}

// Stage 0's colour operation and its census.
std::uint32_t stage0_texture_op(std::uint32_t op, std::uint32_t arg1, std::uint32_t arg2, std::uint32_t t) {
  // An argument is missing when it names the texture and no texture is bound.
  bool missing1 = !t && names_texture(arg1), missing2 = !t && names_texture(arg2);
  // A disabled stage is split by whether a texture is bound, and the report adds the two counts
  // together again as untextured.
  if (op == kOpDisable) {
    if (t) {
      ++g_census.disabled;
    } else {
      note_untextured(op, arg1, arg2);
    }
    return GPU_OP_DISABLE;
  }
  // A select operation reads one argument, so the other may be missing without harm; the remaining
  // operations need both. With no texture, MODULATE of TEXTURE and DIFFUSE becomes DISABLE, while
  // SELECTARG1 of DIFFUSE passes through as a select.
  if ((op == kOpSelectArg1 && missing1) || (op == kOpSelectArg2 && missing2) ||
      (op != kOpSelectArg1 && op != kOpSelectArg2 && (missing1 || missing2))) {
    note_untextured(op, arg1, arg2);
    return GPU_OP_DISABLE;
  }
  switch (op) {
    case kOpSelectArg1: ++g_census.select1; return GPU_OP_SELECT_ARG1;
    case kOpSelectArg2: ++g_census.select2; return GPU_OP_SELECT_ARG2;
    case kOpAdd: ++g_census.add; return GPU_OP_ADD;
    case kOpModulate: ++g_census.modulate; return GPU_OP_MODULATE;
    default: break;
  }
  ++g_census.other;
  if (!g_op_logged) {
    g_op_logged = true;
    tarn_log_error("d3d8: texture stage operation %u is not one this shader implements; the stage is treated as "
                   "MODULATE. Reported once, and it is a KNOWN WRONG colour, not a refusal.\n",
                   op);
  }
  return GPU_OP_MODULATE;
}

// The generator sits in the upper 16 bits of TEXCOORDINDEX, and the backend numbers the generators
// differently from Direct3D. 0x10000 gives 1 after the shift, which maps to 2. The coordinate set
// in the low bits plays no part here.
std::uint32_t texgen_of(std::uint32_t texcoordindex) {
  switch (texcoordindex >> 16) {
    case 1: return 2;  // camera-space normal
    case 3: return 1;  // camera-space reflection vector
    case 2: return 3;  // camera-space position
    default: return 0;
  }
}

const char* generator_name(std::uint32_t texcoordindex) {
  switch (texcoordindex >> 16) {
    case 1: return "camera-space NORMAL";
    case 2: return "camera-space POSITION";
    case 3: return "camera-space REFLECTION VECTOR";
    default: return "none -- the vertex's own texture coordinates";
  }
}

// The four argument codes of a stage, all converted before any test.
bool lower_args(const std::uint32_t (&values)[4], const char* const (&names)[4], std::uint32_t* const (&out)[4]) {
  bool ok = true;
  for (int i = 0; i < 4; ++i) {
    // A code the backend lacks comes back negative; it is stored as 0 and makes the result false.
    // The loop goes on, so the four outputs are written even on failure.
    int code = d3d8_texture_arg(values[i], names[i]);
    *out[i] = code < 0 ? 0 : static_cast<std::uint32_t>(code);
    ok = ok && code >= 0;
  }
  return ok;
}

// The sampler of a stage from its stored states, then its filter tests.
bool lower_sampler(const D3D8State* s, std::uint32_t stage, GpuDrawSampler* out) {
  std::uint32_t bias = s->stage[stage][kMipLodBias].value;
  float lod = 0;
  // The state holds the bits of a float, so they are copied and not converted: 0x3F800000 means a
  // bias of 1.0. An unset state leaves the bias at 0.
  if (s->stage[stage][kMipLodBias].set) std::memcpy(&lod, &bias, sizeof lod);
  *out = {s->stage[stage][kAddressU].value == 3 ? 1u : 0u,
          s->stage[stage][kMagFilter].value == 1 ? 1u : 0u,
          stage_or(s, stage, kMipFilter, 0),
          lod,
          stage_or(s, stage, kMinFilter, 1),
          stage_or(s, stage, kMaxAnisotropy, 1)};
  // The filters are tested after they are stored, so a refused sampler still holds the rejected
  // value. Valid mip filters are 0 to 2 and valid min filters are 1 to 3.
  if (out->mip_filter >= 3) {
    tarn_log_error("d3d8: stage %u MIPFILTER %d is not NONE, POINT, or LINEAR; draw refused.\n", stage,
                   static_cast<int>(out->mip_filter));
    return false;
  }
  if (out->min_filter < 1 || out->min_filter > 3) {
    tarn_log_error("d3d8: stage %u MINFILTER %d is not POINT, LINEAR, or ANISOTROPIC; draw refused.\n", stage,
                   static_cast<int>(out->min_filter));
    return false;
  }
  return true;
}

const char* arg_name(std::uint32_t arg) {
  switch (arg & 0xF) {
    case 0: return "DIFFUSE";
    case 1: return "CURRENT";
    case 2: return "TEXTURE";
    case 3: return "TFACTOR";
    default: return "";
  }
}

}  // namespace

// Returns the GPU handle behind a bound guest texture, or 0. A zero guest address means nothing is
// bound and is not counted; an address without a GPU texture is counted on every call and then
// treated by the lowering as unbound.
std::uint32_t d3d8_texture_stage_resolve(std::uint32_t stage, std::uint32_t guest) {
  if (!guest) return 0;
  if (std::uint32_t handle = d3d8_resource_texture(d3d8_object_from_guest(guest))) return handle;
  ++g_unresolved;
  // The range test comes first because stage indexes the flag array. An out-of-range stage is
  // still counted but not logged.
  if (stage < kD3D8Stages && !g_unresolved_logged[stage]) {
    g_unresolved_logged[stage] = true;
    tarn_log_error("d3d8: texture stage %u binds guest 0x%08x, but it has no GPU texture; draws using it cannot sample "
                   "that stage. Reported once.\n",
                   stage, guest);
  }
  return 0;
}

std::uint64_t d3d8_texture_stage_unresolved() { return g_unresolved; }

// Compares the full value, modifiers included, so 0x12 is refused here although names_texture
// accepts it. One flag covers all states and stages, so just the first bad argument is logged,
// while -1 is returned each time.
int d3d8_texture_arg(std::uint32_t value, const char* state_name) {
  switch (value) {
    case 0: return GPU_ARG_DIFFUSE;
    case 1: return GPU_ARG_CURRENT;
    case 2: return GPU_ARG_TEXTURE;
    case 3: return GPU_ARG_TFACTOR;
    default: break;
  }
  if (!g_arg_logged) {
    g_arg_logged = true;
    tarn_log_error("d3d8: %s = 0x%x is an unsupported combiner argument (SPECULAR, TEMP, or a modifier).\n",
                   state_name, value);
  }
  return -1;
}

// D3DCOLOR keeps alpha in the top byte and blue in the lowest; out receives red, green, blue,
// alpha. 0x80FF0000 becomes 1, 0, 0 and about 0.502.
void d3d8_argb_to_rgba(std::uint32_t c, float out[4]) {
  out[0] = static_cast<float>((c >> 16) & 0xFF) / 255.0f;
  out[1] = static_cast<float>((c >> 8) & 0xFF) / 255.0f;
  out[2] = static_cast<float>(c & 0xFF) / 255.0f;
  out[3] = static_cast<float>(c >> 24) / 255.0f;
}

// Fills the stage 0 fields of d, then hands over to stage 1. Returns 1 when the draw can go ahead
// and 0 when a state has no equivalent.
int d3d8_texture_stage0_lower(const D3D8State* s, const D3D8DrawRequest* request, std::uint32_t vertex_format,
                              GpuDraw* d) {
  std::uint32_t t = request->texture0;
  std::uint32_t op = stage_or(s, 0, kColorOp, kOpModulate);
  std::uint32_t c1 = stage_or(s, 0, kColorArg1, 2), c2 = stage_or(s, 0, kColorArg2, 1);
  std::uint32_t a1 = stage_or(s, 0, kAlphaArg1, 2), a2 = stage_or(s, 0, kAlphaArg2, 1);
  // The census is updated here, before the checks that can refuse the draw, so refused draws are
  // counted too.
  d->texture_op = stage0_texture_op(op, c1, c2, t);

  std::uint32_t tci = stage_or(s, 0, kTexCoordIndex, 0);
  d->texgen = texgen_of(tci);
  // Generated coordinates start from camera space, so the world-view matrix is needed just when a
  // generator is active.
  if (d->texgen) d3d8_worldview_transform(s, d->worldview);

  std::uint32_t flags = stage_or(s, 0, kTransformFlags, 0);
  // The low byte is the coordinate count, at most 4, and bit 256 is PROJECTED. 0x102 passes (258
  // is below 512, count 2), 0x105 fails on its count and 0x200 fails the first test.
  if (flags >= 512 || (flags & 0xFF) >= 5) {
    tarn_log_error("d3d8: stage 0 asks TEXTURETRANSFORMFLAGS 0x%x; COUNT1..4 and PROJECTED are implemented. Draw "
                   "refused.\n",
                   flags);
    return 0;
  }
  d->texture_transform = flags;
  detail::transform_or_identity(s, kTransformTexture0, d->texture_matrix);

  // The default shape is texture first, then DIFFUSE or CURRENT, for colour and alpha alike. The
  // post-increment is 0 on the first departure from it, so that draw's four arguments are kept as
  // the sample.
  if (c1 == 2 && a1 == 2 && c2 <= 1 && a2 <= 1) {
    ++g_census.default_args;
  } else if (g_census.other_args++ == 0) {
    g_census.first_other[0] = c1;
    g_census.first_other[1] = c2;
    g_census.first_other[2] = a1;
    g_census.first_other[3] = a2;
  }
  if (!lower_args({c1, c2, a1, a2}, {"COLORARG1", "COLORARG2", "ALPHAARG1", "ALPHAARG2"},
                  {&d->color_arg1, &d->color_arg2, &d->alpha_arg1, &d->alpha_arg2})) {
    return 0;
  }

  // DISABLE keeps alpha_op 0, "the same operation as texture_op".
  switch (stage_or(s, 0, kAlphaOp, kOpModulate)) {
    case kOpSelectArg1: d->alpha_op = GPU_OP_SELECT_ARG1; break;
    case kOpAdd: d->alpha_op = GPU_OP_ADD; break;
    case kOpDisable: d->alpha_op = GPU_OP_DISABLE; break;
    default: d->alpha_op = GPU_OP_MODULATE; break;
  }
  // The fallback 0xFFFFFFFF is opaque white, which leaves a modulated colour unchanged.
  d3d8_argb_to_rgba(render_or(s, kRsTextureFactor, 0xFFFFFFFF), d->tfactor);

  d->texture0 = t;
  const D3D8TextureProvenance& p = request->texture0_provenance;
  // Without a valid record the tex0_ fields keep what the caller put in d, so the caller has to
  // clear them beforehand.
  if (p.valid) {
    d->tex0_width = p.width;
    d->tex0_height = p.height;
    d->tex0_format = p.format;
    d->tex0_levels = p.levels;
    d->tex0_faces = p.faces;
    d->tex0_uploads = p.uploads;
    d->tex0_level_mask = p.level_mask;
    d->tex0_hash = p.hash;
    d->tex0_revision = p.level0_uploads;
    d->tex0_base_present = p.hashed;
    d->tex0_described = 1;
  }
  // The flag is tested before the backend is asked, so the cube query stops after the first cube
  // draw.
  if (t && !g_cube_logged && gpu_texture_is_cube(t)) {
    g_cube_logged = true;
    tarn_log_error("d3d8: the first CUBE-textured draw: FVF 0x%08x, COLOROP %u, TEXCOORDINDEX 0x%08x (generator %s), "
                   "TEXTURETRANSFORMFLAGS 0x%x.\n  A cube is addressed by a direction; that field says where this one "
                   "comes from. Reported once.\n",
                   vertex_format, op, tci, generator_name(tci), flags);
  }
  if (!lower_sampler(s, 0, &d->sampler0)) return 0;
  return d3d8_texture_stage1_lower(s, request->texture1, d);
}

// Stage 1 accepts one fixed combination and refuses others by returning 0. Also called at the end
// of the stage 0 lowering, whose result it decides.
int d3d8_texture_stage1_lower(const D3D8State* s, std::uint32_t texture1, GpuDraw* d) {
  const D3D8StateEntry* st = s->stage[1];
  bool enabled = st[kColorOp].set && st[kColorOp].value != kOpDisable;
  // The body needs both an enabled operation and a resolved texture. Otherwise the stage 1 fields
  // of d are left as they came in, and the check of the higher stages still runs.
  if (enabled && texture1) {
    std::uint32_t op = st[kColorOp].value, alpha = st[kAlphaOp].value, flags = st[kTransformFlags].value;
    // Flags are compared in full, so COUNT2 with PROJECTED, 0x102, is refused here although stage
    // 0 takes it.
    if (op != kOpModulate || alpha != kOpModulate || (flags != 0 && flags != 2)) {
      tarn_log_error("d3d8: stage 1 asks COLOROP %u, ALPHAOP %u, TEXTURETRANSFORMFLAGS 0x%x; only the observed "
                     "MODULATE/MODULATE with disabled or COUNT2 texture transform is implemented. Draw refused.\n",
                     op, alpha, flags);
      return 0;
    }
    std::uint32_t tci = st[kTexCoordIndex].value;
    // Upper half 1 is the camera-space normal: 0x10001 passes whatever its low bits, 0x20000
    // (position) does not.
    if ((tci >> 16) != 1) {
      tarn_log_error("d3d8: stage 1 needs a bound 2D texture and CAMERASPACENORMAL coordinates (got texture %u, "
                     "TEXCOORDINDEX 0x%x). Draw refused.\n",
                     texture1, tci);
      return 0;
    }
    d->texture1 = texture1;
    d->stage1_color_op = GPU_OP_MODULATE;
    d->stage1_alpha_op = GPU_OP_MODULATE;
    if (!lower_args({st[kColorArg1].value, st[kColorArg2].value, st[kAlphaArg1].value, st[kAlphaArg2].value},
                    {"stage 1 COLORARG1", "stage 1 COLORARG2", "stage 1 ALPHAARG1", "stage 1 ALPHAARG2"},
                    {&d->stage1_color_arg1, &d->stage1_color_arg2, &d->stage1_alpha_arg1, &d->stage1_alpha_arg2})) {
      return 0;
    }
    // The same code texgen_of returns for the camera-space normal, which the test above has
    // already required.
    d->texgen1 = 2;
    d->texture_transform1 = flags & 0xFF;
    detail::transform_or_identity(s, kTransformTexture0 + 1, d->texture_matrix1);
    // Stage 0 fills this matrix just for its own generator, so stage 1 computes it again. Both
    // come from the same state s, so neither spoils the other.
    d3d8_worldview_transform(s, d->worldview);
    if (!lower_sampler(s, 1, &d->sampler1)) return 0;
  }
  // Runs whether or not stage 1 is in use, so an enabled stage 2 or above refuses the draw in
  // either case.
  for (std::uint32_t stage = 2; stage < kD3D8Stages; ++stage) {
    if (s->stage[stage][kColorOp].set && s->stage[stage][kColorOp].value != kOpDisable) {
      tarn_log_error("d3d8: texture stage %u is enabled; this host implements stages 0 and 1. Draw refused.\n", stage);
      return 0;
    }
  }
  return 1;
}

void d3d8_texture_stage_report() {
  tarn_log_info("        texture stage: %lu modulate, %lu select-texture, %lu select-arg2, %lu add (environment map), "
                "%lu other-op-as-modulate, %lu UNTEXTURED (%lu with no texture bound, %lu with the stage disabled)\n",
                ul(g_census.modulate), ul(g_census.select1), ul(g_census.select2), ul(g_census.add),
                ul(g_census.other), ul(g_census.untextured + g_census.disabled), ul(g_census.untextured),
                ul(g_census.disabled));
  // Starting from dropped makes the total equal the untextured count, since each such draw went
  // either into a row or into dropped.
  std::uint64_t listed = g_census.dropped;
  for (int i = 0; i < g_census.entries; ++i) listed += g_census.table[i].draws;
  tarn_log_info("        untextured draws, by what their texture stage ASKED for (%lu draw(s), %d distinct "
                "combination(s)%s):\n",
                ul(listed), g_census.entries, g_census.dropped ? ", TABLE FULL -- more exist" : "");
  if (!g_census.entries) tarn_log_info("          none -- no draw reached this backend with no texture bound.\n");
  for (int i = 0; i < g_census.entries; ++i) {
    const UntexturedEntry& e = g_census.table[i];
    // Marks rows whose first argument is something other than DIFFUSE, such as MODULATE with
    // TEXTURE. Disabled stages are left out because they ask for no argument.
    bool not_vertex = e.op != kOpDisable && (e.arg1 & 0xF) != 0;
    tarn_log_info("          COLOROP %2u  ARG1 %-7s ARG2 %-7s  x%lu%s\n", e.op, arg_name(e.arg1), arg_name(e.arg2),
                  ul(e.draws), not_vertex ? "   <- NOT the vertex colour; this backend draws it as one" : "");
  }
}

}  // namespace tarn::d3d8

// Copies the argument census out; the three pointers must be valid. The sample holds COLORARG1,
// COLORARG2, ALPHAARG1 and ALPHAARG2 in that order and stays zero until other is above 0.
void d3d8_drawcall_combiner_args(std::uint64_t* defaults, std::uint64_t* other, std::uint32_t first_other[4]) {
  using tarn::d3d8::g_census;
  *defaults = g_census.default_args;
  *other = g_census.other_args;
  for (int i = 0; i < 4; ++i) first_other[i] = g_census.first_other[i];
}
