// Whole-state blocks: a fixed table of full mirror copies named by tokens
// that carry the slot and its generation, so a token outliving its block is
// told apart from the block that reused the slot.
#include <cstdlib>
#include <cstring>

#include "tarn/config.h"
#include "tarn/d3d8/d3d8_state.h"
#include "tarn/log.h"

namespace tarn::d3d8 {

namespace {

// The value of D3DSBT_ALL, the one block type that create accepts.
constexpr std::uint32_t kTypeAll = 1;

// One table slot. Deleting clears only live; the rest stays until the slot is filled again, so
// live must be tested before anything else in the record is believed.
struct Block {
  std::uint32_t live;
  std::uint32_t generation;
  std::uint32_t type;
  D3D8State state;
  std::uint64_t applies;
  std::uint64_t captures;
};

// Static storage starts zeroed, so all slots are free before the first create.
Block g_blocks[SB_MAX];
// One counter serves the whole table, so a reused slot gets a new number even when other slots
// were filled in between.
std::uint32_t g_generation = 1;

// Totals for the exit report. The refused count covers creates that were turned down as well as
// tokens that named no live block.
struct Counts {
  unsigned long created, applied, recaptured, deleted, refused, light_changes, darkenings, material_changes;
};
Counts g_counts{};

// -1 until read: the number of applies TARN_SB_DUMP asks to describe.
long g_dump = -1;

// The setting is read on the first call and kept. Unset, empty or non-numeric text gives 0. A
// negative number is raised to 0, because below zero means "not read yet" and would cause a new
// read at each apply.
long dump_count() {
  if (g_dump < 0) {
    const char *v = tarn::config::config_override_get(tarn::config::TARN_SB_DUMP);
    g_dump = v && *v ? std::strtol(v, nullptr, 10) : 0;
    if (g_dump < 0) g_dump = 0;
  }
  return g_dump;
}

// Undoes the one that create adds, so 0x503 gives slot 2. A low byte of 0, as in an all-zero
// token, wraps to 255 in eight bits. SB_MAX must stay at or below 255 for slot and generation to
// keep to their own bits.
std::uint32_t token_slot(std::uint32_t token) { return static_cast<std::uint8_t>((token & 0xFF) - 1); }

// The live block a token names, or null after the line saying why.
Block *block_of(const char *method, std::uint32_t token) {
  std::uint32_t slot = token_slot(token);
  Block *b = nullptr;
  // The range test comes first because the later tests index the table with this slot. Liveness
  // comes before generation, since a freed slot still carries the generation of its old block.
  if (slot >= static_cast<std::uint32_t>(SB_MAX)) {
    tarn_log_error(
        "d3d8: %s was given 0x%08x, which is not a state-block "
        "token (index %u is outside 1..%d).\n",
        method, token, token & 0xFF, SB_MAX);
  } else if (!g_blocks[slot].live) {
    tarn_log_error(
        "d3d8: %s was given 0x%08x, whose slot %u holds no live "
        "block -- it was deleted, or never "
        "created.\n",
        method, token, slot);
  } else if (token >> 8 != g_blocks[slot].generation) {
    tarn_log_error(
        "d3d8: %s was given 0x%08x, a STALE token: slot %u now "
        "holds generation %u, not %u. The block it "
        "names was deleted and the slot reused.\n",
        method, token, slot, g_blocks[slot].generation, token >> 8);
  } else {
    b = &g_blocks[slot];
  }
  if (!b) ++g_counts.refused;
  return b;
}

// Compares bytes, not numbers, over the whole table. Values that are equal but stored differently,
// such as 0.0 and -0.0, count as a change.
bool light_table_differs(const D3D8State &a, const D3D8State &b) {
  return std::memcmp(a.light, b.light, sizeof a.light) != 0 ||
         std::memcmp(a.light_on, b.light_on, sizeof a.light_on) != 0;
}

bool material_differs(const D3D8State &a, const D3D8State &b) {
  return std::memcmp(&a.material, &b.material, sizeof a.material) != 0;
}

// Counts lights that are switched on and have some diffuse colour. Both conditions matter: an
// enabled black light adds no diffuse light, and a coloured one that is off adds nothing.
int lit_lights(const D3D8State &s) {
  int lit = 0;
  for (std::uint32_t i = 0; i < kD3D8Lights; ++i) {
    const D3D8Color &d = s.light[i].diffuse;
    lit += s.light_on[i] && (d.r != 0 || d.g != 0 || d.b != 0);
  }
  return lit;
}

// Must run before the block is copied over the current state, or both sides would be equal. Only
// light 7 is printed, while the comparison covers the whole table, so a reported change may show
// the same numbers on both sides.
void dump_apply(long n, long of, const D3D8State &now, const D3D8State &block) {
  const D3D8Color &a = now.light[7].diffuse;
  const D3D8Color &b = block.light[7].diffuse;
  if (light_table_differs(now, block)) {
    tarn_log_error(
        "d3d8 sb apply %ld/%ld: THE LIGHT TABLE CHANGES. light[7] "
        "diffuse %.3f %.3f %.3f -> %.3f %.3f %.3f, "
        "light_on[7] %u -> %u\n",
        n, of, a.r, a.g, a.b, b.r, b.g, b.b, now.light_on[7], block.light_on[7]);
  } else {
    tarn_log_error(
        "d3d8 sb apply %ld/%ld: light table unchanged (light[7] "
        "diffuse %.3f %.3f %.3f)\n",
        n, of, a.r, a.g, a.b);
  }
  const D3D8Color &m = now.material.diffuse;
  const D3D8Color &k = block.material.diffuse;
  if (material_differs(now, block)) {
    tarn_log_error(
        "d3d8 sb apply %ld/%ld: material %.3f %.3f %.3f  ->  %.3f "
        "%.3f %.3f   (block captured when "
        "material_set=%d)\n",
        n, of, m.r, m.g, m.b, k.r, k.g, k.b, static_cast<int>(block.material_set));
  } else {
    tarn_log_error("d3d8 sb apply %ld/%ld: material UNCHANGED (%.3f %.3f %.3f)\n", n, of, m.r, m.g, m.b);
  }
}

const char *subset_name(std::uint32_t type) {
  if (type == 2) return "D3DSBT_PIXELSTATE";
  if (type == 3) return "D3DSBT_VERTEXSTATE";
  return "that type";
}

}  // namespace

// Returns 1 and writes a token, or returns 0, counts a refusal and leaves the token unwritten. The
// state is copied in full, so later changes to the caller's mirror do not reach the block.
int d3d8_sb_create(std::uint32_t type, const D3D8State *state, std::uint32_t *token) {
  if (type != kTypeAll) {
    tarn_log_error(
        "d3d8: CreateStateBlock(type=%u) -- only D3DSBT_ALL (1) is "
        "implemented.\n  %s captures a "
        "documented SUBSET of the state, and capturing everything "
        "instead would\n  replay state the engine "
        "meant to keep. See src/d3d8/d3d8_stateblock.\n",
        type, subset_name(type));
    ++g_counts.refused;
    return 0;
  }
  // Takes the lowest free slot, so a deleted block's place is reused soon. That is why a token has
  // to carry a generation.
  int slot = 0;
  while (slot < SB_MAX && g_blocks[slot].live) ++slot;
  if (slot == SB_MAX) {
    tarn_log_error(
        "d3d8: CreateStateBlock -- all %d state-block slots are live. Raise "
        "SB_MAX in "
        "src/d3d8/d3d8_stateblock; this is a fixed table, not a leak report.\n",
        SB_MAX);
    ++g_counts.refused;
    return 0;
  }
  Block &b = g_blocks[slot];
  b.live = 1;
  // The new number makes older tokens for this slot stale. Slot 2 with generation 5 becomes (2 |
  // 0x500) + 1 = 0x503; the added one keeps the first slot's low byte from being zero.
  b.generation = g_generation++;
  b.type = kTypeAll;
  std::memcpy(&b.state, state, sizeof b.state);
  b.applies = 0;
  b.captures = 0;
  *token = (static_cast<std::uint32_t>(slot) | b.generation << 8) + 1;
  ++g_counts.created;
  return 1;
}

// Overwrites the stored copy in place. Slot and generation stay as they are, so the caller's token
// remains good.
int d3d8_sb_capture(std::uint32_t token, const D3D8State *state) {
  Block *b = block_of("CaptureStateBlock", token);
  if (!b) return 0;
  std::memcpy(&b->state, state, sizeof b->state);
  ++b->captures;
  ++g_counts.recaptured;
  return 1;
}

int d3d8_sb_apply(std::uint32_t token, D3D8State *state) {
  Block *b = block_of("ApplyStateBlock", token);
  if (!b) return 0;
  long dump = dump_count();
  // The total is read before it goes up, so with a setting of 2 the first and second applies are
  // described and the third is not.
  if (static_cast<long>(g_counts.applied) < dump) {
    dump_apply(static_cast<long>(g_counts.applied) + 1, dump, *state, b->state);
  }
  // The comparisons come before the copy, which would erase the differences. A darkening is
  // counted only inside a light change, so it is a subset of that figure.
  if (light_table_differs(*state, b->state)) {
    ++g_counts.light_changes;
    if (lit_lights(b->state) < lit_lights(*state)) ++g_counts.darkenings;
  }
  if (material_differs(*state, b->state)) ++g_counts.material_changes;
  // Replaces the entire mirror, set marks included. Anything set since the capture is lost, even
  // states the block's owner never touched.
  std::memcpy(state, &b->state, sizeof *state);
  ++b->applies;
  ++g_counts.applied;
  return 1;
}

// Frees the slot without wiping it. A second delete is refused as not live, or as stale once
// another block has taken the slot.
int d3d8_sb_delete(std::uint32_t token) {
  Block *b = block_of("DeleteStateBlock", token);
  if (!b) return 0;
  b->live = 0;
  ++g_counts.deleted;
  return 1;
}

void d3d8_sb_report() {
  const Counts &c = g_counts;
  // A refusal alone is enough for the full report, so a run in which each create failed is not
  // passed off as one that never tried.
  if (c.created == 0 && c.refused == 0) {
    tarn_log_info("  d3d8: no state block was ever created.\n");
    return;
  }
  unsigned live = 0;
  // The live field is 0 or 1, so adding it up gives the number of occupied slots.
  for (const Block &b : g_blocks) live += b.live;
  tarn_log_info(
      "  d3d8: %lu state block(s) created, %lu applied, %lu "
      "re-captured, %lu deleted, %u still live\n",
      c.created, c.applied, c.recaptured, c.deleted, live);
  if (c.created && c.applied == 0) {
    tarn_log_info(
        "        NONE of them was ever applied -- the engine "
        "captured state it never restored, so whatever "
        "those blocks were protecting is being drawn with whatever "
        "came after.\n");
  }
  if (c.refused) {
    tarn_log_info(
        "        %lu call(s) were REFUSED (unsupported type, "
        "exhausted table, or a token naming no live "
        "block); each said which.\n",
        c.refused);
  }
  tarn_log_info(
      "        of those %lu applies, %lu changed the light table (%lu of them "
      "left FEWER lights both enabled "
      "and non-black than were there before) and %lu changed the material.\n",
      c.applied, c.light_changes, c.darkenings, c.material_changes);
}

}  // namespace tarn::d3d8
