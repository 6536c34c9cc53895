// The device state mirror: direct indexed stores and loads with one range
// check each, the render-state names for reports, and the exit report of
// what the guest set.
#include "tarn/d3d8/d3d8_state.h"

#include <cstdio>
#include <cstring>

#include "tarn/log.h"

namespace {

// X(value, name): the render states reports name.
#define D3D8_RENDER_STATE_NAMES(X)                                                                                    \
  X(7, ZENABLE)                                                                                                       \
  X(8, FILLMODE)                                                                                                      \
  X(9, SHADEMODE) X(10, LINEPATTERN) X(14, ZWRITEENABLE) X(15, ALPHATESTENABLE) X(16, LASTPIXEL) X(19, SRCBLEND)      \
      X(20, DESTBLEND) X(22, CULLMODE) X(23, ZFUNC) X(24, ALPHAREF) X(25, ALPHAFUNC) X(26, DITHERENABLE)              \
          X(27, ALPHABLENDENABLE) X(28, FOGENABLE) X(29, SPECULARENABLE) X(34, FOGCOLOR) X(35, FOGTABLEMODE)          \
              X(36, FOGSTART) X(37, FOGEND) X(38, FOGDENSITY) X(47, ZBIAS) X(48, RANGEFOGENABLE) X(52, STENCILENABLE) \
                  X(53, STENCILFAIL) X(54, STENCILZFAIL) X(55, STENCILPASS) X(56, STENCILFUNC) X(57, STENCILREF) X(   \
                      58, STENCILMASK) X(59, STENCILWRITEMASK) X(60, TEXTUREFACTOR) X(128, WRAP0) X(136, CLIPPING)    \
                      X(137, LIGHTING) X(139, AMBIENT) X(140, FOGVERTEXMODE) X(141, COLORVERTEX) X(142, LOCALVIEWER)  \
                          X(143, NORMALIZENORMALS) X(145, DIFFUSEMATERIALSOURCE) X(146, SPECULARMATERIALSOURCE)       \
                              X(147, AMBIENTMATERIALSOURCE) X(148, EMISSIVEMATERIALSOURCE) X(151, VERTEXBLEND)        \
                                  X(152, CLIPPLANEENABLE) X(153, SOFTWAREVERTEXPROCESSING) X(154, POINTSIZE)          \
                                      X(155, POINTSIZE_MIN) X(156, POINTSPRITEENABLE) X(157, POINTSCALEENABLE)        \
                                          X(161, MULTISAMPLEANTIALIAS) X(162, MULTISAMPLEMASK) X(163, PATCHEDGESTYLE) \
                                              X(165, DEBUGMONITORTOKEN) X(166, POINTSIZE_MAX)                         \
                                                  X(167, INDEXEDVERTEXBLENDENABLE) X(168, COLORWRITEENABLE)           \
                                                      X(170, TWEENFACTOR) X(171, BLENDOP) X(172, POSITIONORDER)       \
                                                          X(173, NORMALORDER)

// Pairs a render-state number with its printable name. The numbers have gaps, so the table is
// searched by value and not indexed.
struct RenderStateName {
  int value;
  const char *name;
};
// Turns a list entry into a table row: X(7, ZENABLE) becomes {7, "D3DRS_ZENABLE"}. The name is
// stringized as written, without being expanded first.
#define D3D8_RENDER_STATE_ROW(value, name) {value, "D3DRS_" #name},
constexpr RenderStateName kRenderStateNames[] = {D3D8_RENDER_STATE_NAMES(D3D8_RENDER_STATE_ROW)};
#undef D3D8_RENDER_STATE_ROW
// Ties the list to a known length, so an entry lost or added by accident stops the build. Change
// the number together with the list.
static_assert(sizeof kRenderStateNames / sizeof kRenderStateNames[0] == 63);

// Valid indexes are 0 to kept - 1. The index is unsigned, so a negative value from a caller
// arrives as a huge one and is refused by the same test.
bool in_range(const char *what, std::uint32_t index, std::uint32_t kept) {
  if (index < kept) return true;
  tarn_log_error(
      "d3d8: %s %u is outside the %u this device keeps. Refusing "
      "rather than wrapping -- a wrapped index "
      "would overwrite an unrelated state and draw wrong later.\n",
      what, index, kept);
  return false;
}

// The stage is tested first, and a bad one ends the check, so a call with both numbers wrong logs
// a single line.
bool stage_in_range(std::uint32_t stage, std::uint32_t type) {
  return in_range("texture stage", stage, kD3D8Stages) && in_range("texture stage state", type, kD3D8StageStates);
}

// Adds one for any nonzero flag, whatever its value, so the result is a number of items and not a
// sum of flags.
int count_set(const std::uint32_t *flags, std::uint32_t n) {
  int set = 0;
  for (std::uint32_t i = 0; i < n; ++i) set += flags[i] != 0;
  return set;
}

// Looks at the set mark and not at the value, so a state deliberately set to zero still counts.
int count_set(const D3D8StateEntry *entries, std::uint32_t n) {
  int set = 0;
  for (std::uint32_t i = 0; i < n; ++i) set += entries[i].set != 0;
  return set;
}

// The set argument must be the count taken over this same table, because the number of states read
// is worked out as set - unread.
void report_unread_render_states(const D3D8State *s, int set) {
  int unread = 0;
  for (std::uint32_t i = 0; i < kD3D8RenderStates; ++i) {
    if (!s->render[i].set || d3d8_drawcall_reads_state(i)) continue;
    // The heading is printed with the first unread state, so it does not appear when there is
    // none.
    if (unread++ == 0) {
      tarn_log_info(
          "        set, and NOT read by this backend -- each is "
          "missing from the picture:\n");
    }
    // The name is used within this one call. Numbers without a table entry share one buffer, which
    // the next such lookup overwrites.
    tarn_log_info("          %-24s = %u (0x%08x)\n", d3d8_render_state_name(static_cast<int>(i)), s->render[i].value,
                  s->render[i].value);
  }
  tarn_log_info(
      "        %d of the %d render state(s) the engine set are read "
      "by the draw path; %d are not.\n",
      set - unread, set, unread);
}

// Works like the render-state report, but the transforms the draw path reads are the three named
// in the test below. Here too, set must be the count over the same table.
void report_unread_transforms(const D3D8State *s, int set) {
  int unread = 0;
  for (std::uint32_t i = 0; i < kD3D8Transforms; ++i) {
    if (!s->transform_set[i] || i == kD3D8TransformView || i == kD3D8TransformProjection || i == kD3D8TransformWorld) {
      continue;
    }
    if (unread++ == 0)
      tarn_log_info(
          "        transform(s) the engine set that the draw path "
          "does NOT read:\n");
    // Indexes from kD3D8TransformWorld upward are world matrices and are printed relative to it:
    // three past it prints as 3. Number 0 does not appear, because the loop has already skipped
    // it.
    if (i < kD3D8TransformWorld) {
      tarn_log_info("          D3DTS #%u\n", i);
    } else {
      tarn_log_info("          D3DTS_WORLDMATRIX(%u)\n", i - kD3D8TransformWorld);
    }
  }
  tarn_log_info(
      "        %d of the %d transform(s) the engine set are read "
      "(WORLD, VIEW, PROJECTION); %d are not.\n",
      set - unread, set, unread);
}

}  // namespace

// Zeroing clears the set marks along with the values, so the reports treat everything as never
// set. It must run before a fresh mirror is used.
void d3d8_state_reset(D3D8State *state) {
  std::memset(state, 0, sizeof *state);
  // Zero would leave the viewport with no depth range. This is a starting value only, and
  // viewport_set stays zero.
  state->viewport.max_z = 1.0f;
}

// Returns 1 when stored, and 0 with the mirror unchanged when the number is out of range. Writing
// marks the state as set even if the value is the one already there.
int d3d8_state_set_render(D3D8State *state, std::uint32_t which, std::uint32_t value) {
  if (!in_range("render state", which, kD3D8RenderStates)) return 0;
  state->render[which] = {1, value};
  return 1;
}

// A state that was never set reads as the zero left by the reset, not as a Direct3D default. On
// refusal the out value is not written, so callers must check the result.
int d3d8_state_get_render(const D3D8State *state, std::uint32_t which, std::uint32_t *out) {
  if (!in_range("render state", which, kD3D8RenderStates)) return 0;
  *out = state->render[which].value;
  return 1;
}

// Both indexes are tested before the store, because a bad type within a good stage would land in a
// neighbouring stage's row.
int d3d8_state_set_stage(D3D8State *state, std::uint32_t stage, std::uint32_t type, std::uint32_t value) {
  if (!stage_in_range(stage, type)) return 0;
  state->stage[stage][type] = {1, value};
  return 1;
}

// Follows the same rules as the render-state getter: zero for a state not set since the reset, and
// no write to out on refusal.
int d3d8_state_get_stage(const D3D8State *state, std::uint32_t stage, std::uint32_t type, std::uint32_t *out) {
  if (!stage_in_range(stage, type)) return 0;
  *out = state->stage[stage][type].value;
  return 1;
}

const char *d3d8_render_state_name(int which) {
  for (const RenderStateName &r : kRenderStateNames) {
    if (r.value == which) return r.name;
  }
  // One buffer serves all unnamed states, so a returned name such as "D3DRS #200" lasts only until
  // the next unnamed lookup. Copy it if it must live longer, and do not call this from two threads
  // at once.
  static char unnamed[32];
  std::snprintf(unnamed, sizeof unnamed, "D3DRS #%d", which);
  return unnamed;
}

// Takes its counts first and passes two of them on, so the helpers' "read" and "not read" figures
// add up to the totals printed here.
void d3d8_state_report(const D3D8State *s) {
  int render = count_set(s->render, kD3D8RenderStates);
  // The two-dimensional table is walked as one run of stages times states entries, starting at its
  // first element.
  int stage = count_set(&s->stage[0][0], kD3D8Stages * kD3D8StageStates);
  int transforms = count_set(s->transform_set, kD3D8Transforms);
  tarn_log_info(
      "  d3d8 state the engine set: %d render state(s), %d texture stage "
      "state(s),\n"
      "        %d transform(s), %d light(s), material %s, viewport %s\n",
      render, stage, transforms, count_set(s->light_set, kD3D8Lights), s->material_set ? "set" : "never set",
      s->viewport_set ? "set" : "never set");
  if (render == 0) {
    tarn_log_info(
        "        NOTHING was set. Either the engine never reached "
        "its state setup, or the setters are not "
        "wired to this mirror.\n");
  }
  report_unread_render_states(s, render);
  report_unread_transforms(s, transforms);
}
