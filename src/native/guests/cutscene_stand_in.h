/* The stand-in cutscene game as its Brum2.exe lays it out, for the image
   itself (C) and for the host tests that drive it (C++): the game's objects
   at fixed guest addresses, the harness words the tests set and read, the
   log every callee of the host appends to, and the directory of the
   stand-in's own functions. */
#pragma once

#include <stddef.h>
#include <stdint.h>

/* The game's globals. */
#define CS_CONVERSATION_GLOBAL 0x00717AAC
#define CS_CURRENT_CONTEXT 0x00787730

/* The stand-in's objects, in the zero-filled section from 0x00717000. */
#define CS_CONVERSATION 0x00718000
#define CS_PLAYER 0x0073C000
#define CS_HARNESS 0x00746000
#define CS_CLOCK 0x00747000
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
   3 set the control clock's release time to bits a. */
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
#else
#define CS_ASSERT_AT(type, field, at) _Static_assert(offsetof(type, field) == (at), #type "." #field)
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
};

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
  CS_DIR_COUNT
};

/* The scenario's variants. */
enum CsVariant {
  CS_VARIANT_PLAIN, /* a context locks control, inserts three events, creates a child and waits */
  CS_VARIANT_CROWD, /* a level context run directly creates thirty waiting children */
};
