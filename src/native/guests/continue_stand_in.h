/* The Continue stand-in's own world, at a fixed place of its Brum2.exe so
   that the tests in the host process read and set it: the log of every
   call the game's functions received, the main menu with its six items and
   the command interner, the save manager with its ten slot entries, the
   load page's popup and the front end, and the party of five (entities,
   characters, live objects), the money and the hero roster of the
   extraction revive; plus the stand-in's switches. Shared by the i686
   stand-in and the host tests. */
#pragma once

#include <stdint.h>

#define CONTINUE_STAND_IN_AT 0x00A41000u
/* The stand-in's set-up, callable from the host: a fresh world. */
#define CONTINUE_STAND_IN_SETUP 0x004F0000u
#define CONTINUE_LOG_MAX 512
#define CONTINUE_TEXT_MAX 28
#define CONTINUE_PARTY 5

/* The game's functions, as the log names them. */
enum ContinueCallee {
  CALLEE_INTERN = 1,
  CALLEE_INTERNER,
  CALLEE_TEXT_LOOKUP,
  CALLEE_FIND_ITEM,
  CALLEE_SET_LABEL,
  CALLEE_ENABLE,
  CALLEE_MENU_SHOW,
  CALLEE_BEFORE_CONTINUE,
  CALLEE_CONTINUE_HANDLER,
  CALLEE_AFTER_LOAD,
  CALLEE_PAD_MANAGER,
  CALLEE_SELECT_PRIMARY,
  CALLEE_SAVE_MANAGER, /* 13 */
  CALLEE_SET_MODE,
  CALLEE_BEGIN_LOADING,
  CALLEE_CHOOSE_SLOT,
  CALLEE_HEADER_READER,
  CALLEE_READ_HEADER,
  CALLEE_MANAGER_UPDATE,
  CALLEE_FILE_LOADER,
  CALLEE_LOWER_LOADER,
  CALLEE_FILE_COUNT, /* 22 */
  CALLEE_PAGE_BUILT,
  CALLEE_PAGE_INPUT,
  CALLEE_CHOOSE_FILE,
  CALLEE_COMMAND_ARGUMENT,
  CALLEE_ARGUMENT_VALUE,
  CALLEE_FRONT_END,
  CALLEE_INPUT_RECORD,
  CALLEE_ACKNOWLEDGE,
  CALLEE_PAGE_REDRAW,
  CALLEE_SAVE_OBJECT, /* 32 */
  CALLEE_PARTY_LIST,
  CALLEE_ENTITY_OF,
  CALLEE_CHARACTER_OF,
  CALLEE_LEVEL,
  CALLEE_FALLEN,
  CALLEE_LIFE,
  CALLEE_SET_HEALTH,
  CALLEE_SET_ENERGY,
  CALLEE_GET_UP,
  CALLEE_GET_UP_END,
  CALLEE_MONEY_OBJECT,
  CALLEE_MONEY,
  CALLEE_SET_MONEY,
};

/* One call: the function, ECX, its stack arguments and the text its string
   argument held then (cut to fit). */
struct ContinueCall {
  uint32_t callee, ecx, args[5];
  char text[CONTINUE_TEXT_MAX];
};

struct ContinueItem {
  uint32_t vtable;
  char name[32];
  uint32_t command; /* +36, a pool-2 text id */
  char label[64];
  uint32_t enabled;
};

struct ContinueManager {
  uint8_t pad0[204];
  uint32_t file_count; /* 204 */
  uint32_t pad1;
  uint32_t mode;  /* 212 */
  uint32_t state; /* 216 */
  uint8_t device, selected; /* 220, 221 */
  uint8_t pad2[6];
  uint8_t entries[10][168]; /* 228; byte 164 of an entry is 0 while it holds a save */
};

struct ContinuePads {
  uint32_t vtable;
  uint8_t pad[48];
  uint32_t selected; /* 52 */
};

struct ContinueObject {
  uint32_t vtable;
  int32_t value;
};

struct ContinueEntity {
  uint32_t vtable;
  uint32_t character;
  uint8_t pad0[0x20 - 8];
  float x, y, z; /* 0x20 */
  uint8_t pad1[0x284 - 0x2C];
  float max_health; /* 0x284 */
  uint8_t pad2[0x314 - 0x288];
  float max_energy; /* 0x314 */
  uint8_t pad3[0x60C - 0x318];
  uint32_t getting_up; /* 0x60C */
  uint32_t health, energy; /* the bits the last set calls gave */
};

struct ContinueCharacter {
  int16_t level;
  uint8_t pad[0xC0 - 2];
  uint32_t actor; /* 0xC0 */
};

/* A live object as the roster reads it (vitality at 40, down flag at 52)
   and as its slots 7 and 10 answer. */
struct ContinueActor {
  uint32_t vtable;
  uint8_t pad0[36];
  float vitality; /* 40 */
  uint8_t pad1[8];
  uint8_t down; /* 52 */
  uint8_t pad2[3];
  uint32_t fallen;
};

struct ContinueStandIn {
  /* Switches. */
  uint32_t files;            /* the whole game: the header reader and loader open the save folder's files */
  uint32_t intern_refused;   /* bit 0: "continue", bit 1: "port_lan_join" intern as 0 */
  uint32_t mode_refused;     /* set mode keeps the mode */
  uint32_t dispatch_refused; /* choose slot keeps the state */
  uint32_t header_fails;     /* the header read fails for a leaf whose ninth byte is this ('*': every leaf) */
  uint32_t header_unnamed;   /* the header read leaves the name empty */
  uint32_t update_idles;     /* the manager update abandons a requested load: mode and state 0 */
  uint32_t loader_result;    /* the lower loader's answer in the host's tests */
  uint32_t pads_refuse;      /* the pad manager's setter keeps its player */
  int32_t step;              /* the front end's next vertical step */
  uint32_t game_choice;      /* the slot the game's choose-file selects */
  uint32_t rows_skew;        /* added to the rows the game's page says it shows */
  uint32_t no_money;         /* the money getter answers no object */
  uint32_t after_loads;
  uint32_t log_count;
  struct ContinueCall log[CONTINUE_LOG_MAX];
  /* The main menu. */
  uint32_t menu;
  struct ContinueItem items[6];
  uint32_t interner;
  uint32_t interned_count;
  char interned[16][32];
  char lookup_from[32], lookup_to[32]; /* the text lookup translates this one text */
  struct ContinuePads pads;
  uint32_t pads_vtable[27];
  /* The save manager, its header reader and the load page. */
  struct ContinueManager manager;
  uint32_t reader;
  uint8_t popup[0x4040]; /* its page index at 0x403C */
  struct ContinueObject front_end;
  uint32_t front_end_vtable[127];
  struct ContinueObject argument;
  uint32_t argument_vtable[5];
  /* The party, the money, the roster. */
  struct ContinueObject save_object;
  uint32_t save_vtable[73];
  uint32_t party_handles[CONTINUE_PARTY];
  uint32_t party_count;
  struct ContinueEntity entities[CONTINUE_PARTY];
  uint32_t entity_vtable[136];
  struct ContinueCharacter characters[CONTINUE_PARTY];
  struct ContinueActor actors[CONTINUE_PARTY + 3]; /* the party's, then three more of the roster */
  uint32_t actor_vtable[11];
  struct ContinueObject money;
  uint32_t money_vtable[28];
  uint8_t roster[4 + 31 * 1272];
  uint8_t pad_entities[16][64]; /* entity records the tests lay out */
};
