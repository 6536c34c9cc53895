/* The HUD stand-in's own world, at a fixed place of its Brum2.exe so that
   the tests in the host process read and set it: the log of what each
   submission received, the game's objects the HUD code reads (party, vitals
   vector, potions, portraits with their parent, the input map, the
   participation manager, the leading hero with its power table and powers)
   and the stand-in's switches. Shared by the i686 stand-in and the host
   tests. */
#pragma once

#include <stdint.h>

#define HUD_STAND_IN_AT 0x00A41000u
/* The stand-in's set-up, callable from the host: a fresh world. */
#define HUD_STAND_IN_SETUP 0x004F0000u
/* Stand-in places beside the game's: a second entry of the sprite
   submission's body and a copy of the portrait anchor's x87 body. */
#define HUD_SPRITE_AGAIN 0x0059A180u
#define HUD_ANCHOR_COPY 0x005A1800u
#define HUD_LOG_MAX 96

enum { HUD_SPRITE = 1, HUD_TEXT = 2, HUD_SCENE = 3 };

/* sprite: x y z w h, then its third and fourth arguments; text: x y, the
   two extents, the scale's bits; scene: the 16 floats. */
struct HudEntry {
  uint32_t kind;
  uint32_t words[16];
};

struct HudAnchorObject {
  uint32_t vtable, pad0;
  float x, y, z, scale; /* 0x08 */
};

struct HudPortrait {
  uint32_t vtable, pad0;
  float x, y, z, scale; /* 0x08 */
  uint8_t shown;        /* 0x18 */
  uint8_t pad1[0x13];
  uint32_t parent; /* 0x2C */
  uint8_t pad2[0x1C];
  uint8_t slot; /* 0x4C */
  uint8_t pad3[3];
};

struct HudParty {
  uint32_t vtable, pad0;
  float x, pad1, y; /* 0x08, 0x10 */
};

struct HudInputMap {
  uint8_t pad[0x1C];
  uint32_t busy; /* 0x1C */
};

struct HudPowerTable {
  uint8_t pad[0xC4];
  uint32_t ids[4]; /* 0xC4: the four slots' power ids, 1..4 or 0 */
  uint8_t rest[84 - 16];
};

struct HudPower {
  uint32_t vtable;
  uint8_t pad[0x138];
  uint8_t icon; /* 0x13C */
  uint8_t pad1[3];
};

struct HudPowerInfo {
  uint8_t pad[0x68];
  uint32_t text_id; /* 0x68 */
};

struct HudStandIn {
  uint32_t participants; /* what the participation manager counts */
  uint32_t anchor_skew;  /* added to the bits of the anchor body's x */
  uint32_t faults;       /* a caller's value differed after its submission */
  uint32_t skip_anchor;  /* bit i: portrait i draws at its own place, without its anchor */
  uint32_t vitals_extra; /* more sprites the vitals draw submits, for the benchmark */
  uint32_t log_count;
  struct HudEntry log[HUD_LOG_MAX];
  struct HudParty party;
  float vitals_at[3];
  float potion_z[2];  /* the inventory's icons, health and energy */
  int32_t count_y[2]; /* its counts */
  struct HudAnchorObject parent;
  struct HudPortrait portraits[4];
  struct HudInputMap input_map;
  uint32_t input_map_updates, mouse_overlays;
  uint32_t manager_vtable[2];
  uint32_t manager;
  struct HudPowerTable hero; /* the hero is its power table */
  uint32_t power_vtable[57];
  struct HudPower powers[4];
  struct HudPowerInfo info[4];
};
