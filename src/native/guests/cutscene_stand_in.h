/* The stand-in cutscene game as its Brum2.exe lays it out, for the image
   itself (C) and for the host tests that drive it (C++): the game's objects
   at fixed guest addresses (the cutscene machinery, the conversation with
   the objects its functions reach, the script layer), the harness words the
   tests set and read, the log every callee of the host appends to, and the
   directory of the stand-in's own functions. */
#pragma once

#include <stddef.h>
#include <stdint.h>

/* The game's globals. */
#define CS_CONVERSATION_GLOBAL 0x00717AAC
#define CS_CURRENT_CONTEXT 0x00787730
#define CS_NO_VOICE 0x0069D05C         /* the handle that means silence */
#define CS_ANCHOR_FUNCTION 0x0067F9C4  /* the indicator's coordinate function */
#define CS_COLOUR_FUNCTION 0x0067F9AC  /* the colour builder */
#define CS_DRAW_STYLE 0x0068603C       /* the indicator draw's last argument */
/* A second jmp to the script launch body, for a pass-through override. */
#define CS_LAUNCH_PASS_THROUGH 0x004A1340

/* The stand-in's objects, in the zero-filled section from 0x00717000. */
#define CS_CONVERSATION 0x00718000
#define CS_PLAYER 0x0073C000
#define CS_HARNESS 0x00746000
#define CS_ENTRY_TABLE 0x00746800 /* the name entries' table; its entry 0 is CS_ENTRY */
#define CS_ENTRY 0x00746C00
#define CS_CLOCK 0x00747000
#define CS_PANELS 0x00747400 /* the conversation's two text panels */
#define CS_MANAGER 0x00748000
#define CS_SCRIPTS 0x00788000 /* free for scripts, nodes, templates and variables */
#define CS_SCRIPTS_END 0x007A0000
#define CS_LOG 0x007A0000
#define CS_LOG_CAPACITY 2700
/* The directory of the stand-in's functions, in its own section. */
#define CS_DIRECTORY 0x00418000

#define CS_NOT_FOUND 0x3FFFFFFFu
#define CS_SLOTS 1125
#define CS_CONTEXTS 30

struct CsEntry {
  float time;
  uint32_t key;
};

/* Action: 0 nothing more, 1 insert the event record at b at time bits a,
   2 add a to the player's in-use count (a queue that no longer validates),
   3 set the control clock's release time to bits a, 4 call the function at
   a (no arguments). */
struct CsEventRecord {
  uint32_t target, descriptor, action, a, b, c;
};

struct CsEventPlayer {
  struct CsEventRecord slots[CS_SLOTS];
  uint32_t bitmap[36];
  uint8_t spare[31660 - 27144];
  uint32_t bitmap_copy[36];
  uint32_t in_use;
  struct CsEntry heap[CS_SLOTS];
  uint32_t spare2;
  uint32_t count;
};

struct CsTreeNode {
  uint32_t left, right, key, spare;
};

struct CsContext {
  uint32_t pending, script;
  uint32_t map; /* the variable map starts here: the search runs on it */
  uint32_t root;
  uint32_t in_use, finished; /* the stand-in's own */
  struct CsTreeNode tree[21];
  uint32_t spare[2];
  uint32_t values[277];
};

/* A script: its first node; the name lookup runs on &name_count, which
   holds how many names there are. A context created from it starts with
   the template's variable map. */
struct CsScript {
  uint32_t first;
  uint32_t name_count;
  uint32_t names_argument;
  uint32_t template_root;
  struct CsTreeNode template_tree[16];
  uint32_t template_values[16];
  uint32_t spare[23];
  struct {
    uint32_t key, text;
  } names[8];
};

struct CsNode {
  uint32_t binding, binding_word;
  uint32_t args[7];
  uint32_t count;
  uint32_t handler;
  uint32_t next, alternative;
  uint8_t stop, branch, spare[2];
};

/* A result object, in the manager's pool or standing alone as a variable:
   slot 4 answers truth, slot 6 stores a value. */
struct CsResult {
  uint32_t vtable, value, truth;
};

struct CsQueue {
  uint32_t context[CS_CONTEXTS];
  uint32_t id_mask; /* the stand-in's own */
  uint32_t spare[36];
  struct CsEntry heap[CS_CONTEXTS];
  uint32_t spare2;
  uint32_t count;
};

struct CsManager {
  uint32_t context_mask; /* the stand-in's own */
  uint8_t spare0[23992 - 4];
  struct CsResult pool[1556];
  uint8_t spare_pool[49100 - 42664];
  uint32_t pool_bits[49];
  uint8_t spare1[193268 - 49296];
  struct CsContext contexts[CS_CONTEXTS];
  uint8_t spare2[237696 - 237548];
  struct CsQueue queue;
};

struct CsClock {
  uint8_t spare[1000];
  float now;
  uint32_t spare2[2];
  float release;
};

#ifdef __cplusplus
#define CS_ASSERT_AT(type, field, at) static_assert(offsetof(type, field) == (at), #type "." #field)
#define CS_ASSERT_FITS(type, room) static_assert(sizeof(type) <= (room), #type " fits")
#else
#define CS_ASSERT_AT(type, field, at) _Static_assert(offsetof(type, field) == (at), #type "." #field)
#define CS_ASSERT_FITS(type, room) _Static_assert(sizeof(type) <= (room), #type " fits")
#endif
CS_ASSERT_AT(struct CsEventPlayer, bitmap_copy, 31660);
CS_ASSERT_AT(struct CsEventPlayer, count, 40812);
CS_ASSERT_AT(struct CsContext, values, 368);
CS_ASSERT_AT(struct CsScript, names, 428);
CS_ASSERT_AT(struct CsNode, stop, 52);
CS_ASSERT_AT(struct CsQueue, heap, 268);
CS_ASSERT_AT(struct CsQueue, count, 512);
CS_ASSERT_AT(struct CsManager, pool, 23992);
CS_ASSERT_AT(struct CsManager, pool_bits, 49100);
CS_ASSERT_AT(struct CsManager, contexts, 193268);
CS_ASSERT_AT(struct CsManager, queue, 237696);
CS_ASSERT_AT(struct CsClock, release, 1012);

/* The game's conversation object at CS_CONVERSATION; its name table has the
   layout of a script's, so that the one name lookup serves both. */
struct CsConversation {
  uint32_t vtable;
  uint32_t name_count; /* the name table: the lookup runs on &name_count */
  uint32_t names_argument;
  uint8_t spare0[428 - 12];
  struct {
    uint32_t key, text;
  } names[8];
  uint8_t spare1[0x4B0 - 492];
  uint32_t line_name, line_name_word, spare2, line_id;
  uint32_t responses[8];
  uint32_t response_count;
  uint8_t spare3[0x21B24 - 0x4E4];
  uint8_t flags, spare4;
  int16_t selected, selectable, step;
  uint32_t spare5, speaker, listener;
  uint32_t panels[2];
  uint32_t spare6[2];
  uint32_t seen[5];
  float debounce;
  uint8_t spare7[0x21B80 - 0x21B60];
  uint32_t voice;
  uint8_t spare8[0x239A0 - 0x21B84];
  uint32_t pending;
  uint8_t voice_flags, spare9[11];
  uint32_t anchor[3];
  float line_time;
  uint32_t eligible;
};

/* A line record as the line lookup answers it: slot 0 presents it. */
struct CsLine {
  uint32_t vtable;
  uint32_t spare[32];
  uint32_t selection;
};

/* A text panel: two words the update clears, then its text box. */
struct CsPanel {
  uint32_t spare[256];
  uint32_t cleared[2];
  uint32_t spare2[13];
  uint32_t text_box;
};

/* A line record of the next-line function: its condition script, its
   children and their count. */
struct CsLineRecord {
  uint8_t spare[20];
  uint32_t script_file; /* 20: a response record's script file */
  uint8_t spare1[12];
  uint32_t script_command; /* 36 */
  uint32_t spare2;
  uint32_t condition; /* 44 */
  uint8_t spare3[140 - 48];
  uint32_t children[8]; /* 140 */
  uint32_t child_count; /* 172 */
};

/* An entity of the spawn: its handle at +28. */
struct CsEntity {
  uint32_t spare[7];
  uint32_t handle;
};

CS_ASSERT_AT(struct CsConversation, names, 428);
CS_ASSERT_AT(struct CsConversation, line_name, 0x4B0);
CS_ASSERT_AT(struct CsConversation, line_id, 0x4BC);
CS_ASSERT_AT(struct CsConversation, responses, 0x4C0);
CS_ASSERT_AT(struct CsConversation, response_count, 0x4E0);
CS_ASSERT_AT(struct CsConversation, flags, 0x21B24);
CS_ASSERT_AT(struct CsConversation, selected, 0x21B26);
CS_ASSERT_AT(struct CsConversation, step, 0x21B2A);
CS_ASSERT_AT(struct CsConversation, speaker, 0x21B30);
CS_ASSERT_AT(struct CsConversation, panels, 0x21B38);
CS_ASSERT_AT(struct CsConversation, seen, 0x21B48);
CS_ASSERT_AT(struct CsConversation, debounce, 0x21B5C);
CS_ASSERT_AT(struct CsConversation, voice, 0x21B80);
CS_ASSERT_AT(struct CsConversation, pending, 0x239A0);
CS_ASSERT_AT(struct CsConversation, voice_flags, 0x239A4);
CS_ASSERT_AT(struct CsConversation, anchor, 0x239B0);
CS_ASSERT_AT(struct CsConversation, line_time, 0x239BC);
CS_ASSERT_AT(struct CsConversation, eligible, 0x239C0);
CS_ASSERT_AT(struct CsLine, selection, 132);
CS_ASSERT_AT(struct CsPanel, cleared, 0x400);
CS_ASSERT_AT(struct CsPanel, text_box, 0x43C);
CS_ASSERT_AT(struct CsLineRecord, script_command, 36);
CS_ASSERT_AT(struct CsLineRecord, condition, 44);
CS_ASSERT_AT(struct CsLineRecord, children, 140);
CS_ASSERT_AT(struct CsLineRecord, child_count, 172);
CS_ASSERT_AT(struct CsEntity, handle, 28);

/* What the tests set and read. */
struct CsHarness {
  uint32_t reference;            /* 1: bodies call one another directly, never through the game's addresses */
  uint32_t manager;              /* what the manager getter answers */
  uint32_t manager_after_finish; /* when set, the getter answers it once a context is finished */
  uint32_t insert_mode;          /* 0 as the game; 1 queues two events; 2 also moves a queued entry's time */
  uint32_t cinematic_mask;       /* what the input object's slot 80 answers */
  uint32_t foreign_inserts;      /* inserts refused because they named another event player */
  uint32_t handler_esp, handler_block; /* where the last ESP handler ran */
  uint32_t updates;
  uint32_t log_count, log_overflow;
  uint32_t frame;
  /* the conversation's world */
  uint32_t visible;           /* what the conversation's slot 8 answers */
  uint32_t refuse_response;   /* what the present-response body answers */
  uint32_t voice_next;        /* the handle the next line start plays (0: it plays none) */
  uint32_t voice_playing;     /* what the sound system's slot 24 answers */
  uint32_t no_sound;          /* 1: the sound system getter answers 0 */
  uint32_t line;              /* what the line lookup answers */
  float line_value;           /* what the line's slot 0 leaves on the x87 stack */
  uint32_t portrait;          /* what 0x00455A80 answers */
  uint32_t entry_index, entry_table; /* what 0x004572D0 writes through its first argument */
  uint32_t accept_down;       /* what the input object's slot 78 answers */
  float timer;                /* what the timer's slot 88 answers */
  int32_t direction;          /* the byte the input object's slot 126 stores at N + 1 */
  uint32_t controller_value;  /* what the controller's slot 24 answers */
  float coordinates[3];       /* what the anchor function points at, by argument */
  uint32_t colour;            /* what the colour packer answers */
  uint32_t launch_result;     /* what the script manager's slot 15 answers */
  uint32_t launch_eligible;   /* 1: slot 15 stores `eligible` into the conversation's eligibility bitset */
  uint32_t eligible;
  uint32_t listener_ok;       /* what 0x004654D0 answers */
  uint32_t advance_script;    /* the advance creates a context of it at advance_time (0: none) */
  float advance_time;
  uint32_t advance_waits;     /* 1: the advance leaves no response to choose */
  uint32_t advance_voice;     /* a handle the advance plays itself (0: none) */
  uint32_t sound_commands;    /* script sound commands that played */
  /* the script layer */
  uint32_t entities;          /* entities created */
  uint32_t spawn_fails;       /* 1: the spawn command creates no entity */
  uint32_t locks;             /* lockControls calls that ran */
};

CS_ASSERT_FITS(struct CsHarness, CS_ENTRY_TABLE - CS_HARNESS);
CS_ASSERT_FITS(struct CsPanel[2], CS_MANAGER - CS_PANELS);

enum CsLogFunction {
  CS_LOG_EXECUTE = 1,
  CS_LOG_RELEASE,
  CS_LOG_SEARCH,
  CS_LOG_LOOKUP,
  CS_LOG_HANDLER,
  CS_LOG_TRUTH,
  CS_LOG_STORE,
  CS_LOG_POOL_RELEASE,
  CS_LOG_FINISH,
  CS_LOG_CONTEXT_RELEASE,
  CS_LOG_QUEUE_RELEASE,
  CS_LOG_CLOCK_SET,
  CS_LOG_CREATE,
  /* the conversation and what its functions reach */
  CS_LOG_CONVERSATION_CREATE,
  CS_LOG_SOUND,
  CS_LOG_VOICE_PLAYING,
  CS_LOG_VOICE_STOP,
  CS_LOG_LINE_LOOKUP,
  CS_LOG_APPLY,
  CS_LOG_REFRESH,
  CS_LOG_PRESENT,
  CS_LOG_START_LINE,
  CS_LOG_SOUND_COMMAND,
  CS_LOG_ADVANCE,
  CS_LOG_VISIBLE,
  CS_LOG_TEXT_CLEAR,
  CS_LOG_FRAME_BEGIN,
  CS_LOG_END,
  CS_LOG_NO_LINE,
  CS_LOG_PRESENT_LINE,
  CS_LOG_PORTRAIT,
  CS_LOG_NAME_ENTRY,
  CS_LOG_PORTRAIT_SHOW,
  CS_LOG_ACCEPT,
  CS_LOG_FEEDBACK,
  CS_LOG_NAVIGATE,
  CS_LOG_TIMER,
  CS_LOG_TIMER_NOW,
  CS_LOG_CONTROLLER,
  CS_LOG_CONTROLLER_GET,
  CS_LOG_CONTROLLER_SET,
  CS_LOG_CHANNEL,
  CS_LOG_CHANNEL_SET,
  CS_LOG_INDICATOR,
  CS_LOG_ANCHOR,
  CS_LOG_COLOUR,
  CS_LOG_PACK,
  CS_LOG_DRAW,
  CS_LOG_MANAGER,
  CS_LOG_MANAGER_SLOT,
  CS_LOG_LISTENER,
  /* the script layer */
  CS_LOG_LAUNCH,
  CS_LOG_START_CONVERSATION,
  CS_LOG_LOCK_CONTROLS,
  CS_LOG_SPAWNER,
  CS_LOG_RESET,
  CS_LOG_CONVERSATION_START,
  CS_LOG_SPAWN,
  CS_LOG_ENTITY,
};

/* One call: the function, its ECX and what it was given (a stack pointer
   among them logged as 1, so that dead stack never compares). */
struct CsLogEntry {
  uint32_t function, ecx, words[10];
};

/* Handlers take the argument block; what each does with it. */
enum CsHandler {
  CS_H_VALUE,  /* answers args[0] */
  CS_H_RESULT, /* a pool result with value args[0] and truth args[1] */
  CS_H_WAIT,   /* queues the current context again at time bits args[0] */
  CS_H_INSERT, /* inserts the event record at args[1] at time bits args[0] */
  CS_H_CREATE, /* creates a context of script args[0] queued at time bits args[1] */
  CS_H_LOCK,   /* sets the control clock's release time to bits args[0] */
  CS_H_ESP,    /* notes where it runs */
  CS_H_CALL,   /* calls the function at args[0] (no arguments) and answers its EAX */
  CS_H_SPAWN,  /* the game's spawn command handler (0x004A4420) */
  CS_HANDLERS
};

enum CsDirectory {
  CS_DIR_HANDLERS = 0,
  CS_DIR_RESULT_VTABLE = CS_HANDLERS,
  /* the stand-in's bodies behind the jmps at the game's addresses */
  CS_DIR_INSERT,
  CS_DIR_RUN_DUE,
  CS_DIR_CREATE,
  CS_DIR_RESUME,
  CS_DIR_RUN,
  /* the scenario: set up (argument: variant), and one frame */
  CS_DIR_SCENARIO_SETUP,
  CS_DIR_SCENARIO_FRAME,
  /* the conversation: its vtable, two line records (the second's slot 0
     leaves no x87 value), and the game's own per-frame update */
  CS_DIR_CONVERSATION_VTABLE,
  CS_DIR_LINE,
  CS_DIR_SILENT_LINE,
  CS_DIR_UPDATE,
  /* the conversation's world as a reset leaves it (no argument) */
  CS_DIR_CONVERSATION_SETUP,
  CS_DIR_COUNT
};

/* The scenario's variants. */
enum CsVariant {
  CS_VARIANT_PLAIN, /* a context locks control, inserts three events, creates a child and waits */
  CS_VARIANT_CROWD, /* a level context run directly creates thirty waiting children */
};
