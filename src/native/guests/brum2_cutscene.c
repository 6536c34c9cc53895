// A stand-in Brum2.exe whose cutscene machinery sits at the game's
// addresses: the timed-event player (insert, run due, execute, release), the
// Plotwyn manager with its result pool, contexts and queue, the variable map
// search, the name lookup, a context runner and resume, the control clock's
// setter, the per-frame cutscene update and the input object; the
// conversation with everything its functions call (the sound system, the
// line lookup, the text panels, the timer, the controller, the indicator's
// drawing, the script manager) and a reference of its per-frame update; and
// the script layer (script launch, startConversation, lockControls, a
// spawner callback, the conversation's reset and start, the spawn command
// and its entity creation). Each sits behind a jmp at its fixed address (the
// assembler refuses a jmp that does not fit before the next), so the host's
// overrides take the calls and the tests can reach the bodies themselves as
// the reference. Every callee of the host logs its call in guest memory.
//
// Run as a game, it plays one cutscene, raises its skip bit at frame 30 and
// checks that the skip ran the cutscene to its release in that frame; then it
// drives the script layer once (launches, the conversation's start and
// reset, a spawn) and updates its conversation; it exits 0, or with the code
// of the first check that failed.
#include <windows.h>

#include "cutscene_stand_in.h"
#include "guest_memory.h"

// The section name holds the upper digits of the address and .org the low three: .g456 with 0x440
// is 0x00456440, which update_reference calls for the name lookup. The closing .text switches
// back, so that the functions that follow do not land in the fixed section.
asm(".section .g419,\"xr\"\n.org 0x9f0\njmp _execute_body\n.text\n");
asm(".section .g456,\"xr\"\n.org 0x440\njmp _lookup_body\n.text\n");
asm(".section .g469,\"xr\"\n.org 0x130\njmp _clock_set_body\n.text\n");
asm(".section .g4a0,\"xr\"\n.org 0x0d0\njmp _update_body\n.text\n");
// Within one section .org can only move forward, so the entries have to stand in ascending order
// of address.
asm(".section .g4b2,\"xr\"\n.org 0xb40\njmp _insert_body\n.org 0xd70\njmp _run_due_body\n.org 0xea0\n"
    "jmp _release_body\n.text\n");
asm(".section .g4d5,\"xr\"\n.org 0x9e0\njmp _search_body\n.org 0xd00\njmp _queue_release_body\n.org 0xff0\n"
    "jmp _pool_release_body\n.text\n");
asm(".section .g4d7,\"xr\"\n.org 0xc10\njmp _context_release_body\n.text\n");
asm(".section .g4d8,\"xr\"\n.org 0x700\njmp _create_body\n.org 0x770\njmp _manager_body\n.org 0xb30\n"
    "jmp _run_body\n.org 0xea0\njmp _finish_body\n.text\n");
asm(".section .g4d9,\"xr\"\n.org 0x640\njmp _resume_body\n.text\n");
asm(".section .g5d8,\"xr\"\n.org 0x920\njmp _input_body\n.text\n");
// The conversation and what its functions call.
asm(".section .g40b,\"xr\"\n.org 0xe00\njmp _pack_body\n"
    ".section .g41d,\"xr\"\n.org 0x8e0\njmp _portrait_show_body\n"
    ".section .g455,\"xr\"\n.org 0x6b0\njmp _no_line_body\n.org 0xa80\njmp _portrait_body\n"
    ".org 0xaf0\njmp _reset_body\n"
    ".section .g457,\"xr\"\n.org 0x2d0\njmp _name_entry_body\n.org 0x3f0\njmp _line_lookup_body\n"
    ".section .g458,\"xr\"\n.org 0x380\njmp _conversation_create_body\n.org 0x3f0\njmp _indicator_body\n"
    ".org 0x410\njmp _refresh_body\n.org 0x5f0\njmp _end_body\n.org 0x700\njmp _present_body\n"
    ".section .g45a,\"xr\"\n.org 0x170\njmp _start_line_body\n"
    ".section .g45c,\"xr\"\n.org 0x950\njmp _conversation_start_body\n.org 0xde0\njmp _apply_body\n"
    ".section .g461,\"xr\"\n.org 0x2e0\njmp _entity_body\n"
    ".section .g465,\"xr\"\n.org 0x4d0\njmp _listener_body\n"
    ".section .g46d,\"xr\"\n.org 0xce0\njmp _timer_body\n"
    ".section .g48a,\"xr\"\n.org 0x7d0\njmp _spawner_body\n"
    ".section .g49f,\"xr\"\n.org 0x8c0\njmp _lock_controls_body\n"
    ".section .g4a1,\"xr\"\n.org 0x320\njmp _launch_body\n.org 0x340\njmp _launch_body\n"
    ".org 0x670\njmp _manager_object_body\n"
    ".section .g4a4,\"xr\"\n.org 0x420\njmp _spawn_body\n"
    ".section .g4a5,\"xr\"\n.org 0x660\njmp _start_conversation_body\n"
    ".section .g4a7,\"xr\"\n.org 0x130\njmp _sound_command_body\n"
    ".section .g551,\"xr\"\n.org 0xed0\njmp _controller_body\n"
    ".section .g592,\"xr\"\n.org 0x480\njmp _sound_body\n"
    ".section .g5ef,\"xr\"\n.org 0x1a0\njmp _text_clear_body\n.org 0x270\njmp _draw_body\n"
    ".text\n");

// With thiscall the first parameter travels in ecx and the callee pops the rest, so plain C
// functions can stand in vtables and behind the fixed addresses of methods.
#define METHOD __attribute__((thiscall))
// Volatile makes each read and write of the harness reach guest memory, so a value changed between
// two calls is seen by the next one.
#define H ((volatile struct CsHarness*)CS_HARNESS)
#define PLAYER ((struct CsEventPlayer*)CS_PLAYER)
#define CLOCK ((struct CsClock*)CS_CLOCK)
#define LOG ((struct CsLogEntry*)CS_LOG)
// The volatile belongs to the pointer held in the cell and not to the context it points to:
// run_body changes the cell around handlers that read it.
#define CURRENT (*(struct CsContext* volatile*)CS_CURRENT_CONTEXT)
#define MANAGER(p) ((struct CsManager*)(p))

// A handler gets eight words: up to seven arguments and, in block[7], how many of them are valid.
typedef unsigned(__cdecl* Handler)(const uint32_t* block);
typedef int(METHOD* InsertFn)(struct CsEventPlayer*, float, const struct CsEventRecord*);
typedef struct CsContext*(METHOD* CreateFn)(struct CsManager*, struct CsScript*, float);
typedef void(METHOD* ClockSetFn)(struct CsClock*, float);
typedef void(METHOD* RunDueFn)(struct CsEventPlayer*, float);
typedef void(METHOD* ResumeFn)(struct CsQueue*, float);
typedef unsigned char(METHOD* RunFn)(struct CsContext*);
typedef void(__cdecl* UpdateFn)(void);

// Reinterprets the bits without converting the number: 0x3FC00000 becomes 1.5. Script arguments
// are plain words, so times travel through them in this form.
static float as_float(uint32_t bits) {
  union {
    uint32_t u;
    float f;
  } v = {bits};
  return v.f;
}
static uint32_t as_bits(float f) {
  union {
    float f;
    uint32_t u;
  } v = {f};
  return v.u;
}

// Appends one call to the shared log. The caller must supply n readable words; those past the
// tenth are dropped. A full log keeps its first entries and counts the rest in log_overflow.
static void note(uint32_t function, const void* ecx, int n, const uint32_t* words) {
  if (H->log_count >= CS_LOG_CAPACITY) {
    ++H->log_overflow;
    return;
  }
  struct CsLogEntry* e = &LOG[H->log_count++];
  e->function = function;
  e->ecx = (uint32_t)ecx;
  // Unused words are zeroed, so that two entries can be compared whole whatever the place held
  // before.
  for (int i = 0; i < 10; ++i) e->words[i] = i < n ? words[i] : 0;
}

// A pointer into the caller's stack is logged as 1.
static uint32_t stack_free(const void* p) {
  // The stack grows down, so objects of the calling frames lie above this local. Testing at >=
  // here first keeps the unsigned difference from wrapping; 64 KB above counts as stack. Such
  // addresses depend on the depth of the calls, which would make otherwise equal logs differ.
  uint32_t here = (uint32_t)&here, at = (uint32_t)p;
  return at >= here && at - here < 0x10000 ? 1 : at;
}

// Index 37, for example, is bit 5 of word 1.
static int bit(const uint32_t* bits, unsigned i) { return (bits[i / 32] >> (i % 32)) & 1; }

// --- the binary heap both queues keep: insert sifts up on strictly later
// parents; removal moves the last entry in, keeps the removed one past the
// end, then sifts up and down ---

static void swap(struct CsEntry* heap, unsigned a, unsigned b) {
  struct CsEntry t = heap[a];
  heap[a] = heap[b];
  heap[b] = t;
}

// The caller must make sure there is room for one more entry. Pushing time 2 onto a heap that
// holds 5 writes it at index 1, finds the parent later and swaps, which gives 2, 5. A parent of
// equal time stays where it is.
static void heap_push(struct CsEntry* heap, uint32_t* count, float time, uint32_t key) {
  unsigned i = (*count)++;
  heap[i].time = time;
  heap[i].key = key;
  while (i > 0 && heap[(i - 1) / 2].time > heap[i].time) {
    swap(heap, (i - 1) / 2, i);
    i = (i - 1) / 2;
  }
}

// Needs a count of at least one and i below it. Removing index 0 from times 1, 4, 2, 5 moves 5 to
// the root, then swaps it with the smaller child 2: the heap is 2, 4, 5, and the removed 1 stays
// at index 3, past the end.
static void heap_remove(struct CsEntry* heap, uint32_t* count, unsigned i) {
  unsigned n = *count, m = n - 1;
  *count = m;
  // The last entry needs no move: lowering the count has already put it past the end.
  if (i == m) return;
  struct CsEntry removed = heap[i];
  heap[i] = heap[m];
  heap[m] = removed;
  // This matters when i is not the root: the entry moved in comes from another branch and may be
  // earlier than its new parent.
  while (i > 0 && heap[(i - 1) / 2].time > heap[i].time) {
    swap(heap, (i - 1) / 2, i);
    i = (i - 1) / 2;
  }
  for (;;) {
    unsigned c = 2 * i + 1;
    if (c >= m) break;
    // On equal times the right child is chosen. This tie rule helps decide the order in which
    // entries of the same time come out, so changing it changes the order of execution.
    if (c + 1 < m && !(heap[c + 1].time > heap[c].time)) ++c;
    if (!(heap[i].time > heap[c].time)) break;
    swap(heap, i, c);
    i = c;
  }
}

// --- the event player ---

int METHOD insert_body(struct CsEventPlayer* p, float time, const struct CsEventRecord* record);
void METHOD clock_set_body(struct CsClock* clock, float time);

static InsertFn insert_entry(void) { return H->reference ? insert_body : (InsertFn)0x004B2B40; }
static ClockSetFn clock_entry(void) { return H->reference ? clock_set_body : (ClockSetFn)0x00469130; }

// Takes the lowest free slot, or returns -1 when none is free. Both bitmaps and in_use change
// together here, and release_body undoes all three.
static int take_slot(struct CsEventPlayer* p) {
  for (unsigned s = 0; s < CS_SLOTS; ++s) {
    if (bit(p->bitmap, s)) continue;
    p->bitmap[s / 32] |= 1u << (s % 32);
    p->bitmap_copy[s / 32] |= 1u << (s % 32);
    ++p->in_use;
    return (int)s;
  }
  return -1;
}

// Copies the record into a slot of its own and queues that slot's number under the time, so the
// caller's record need not outlive the call. Returns the slot, or -1 for a full heap or another
// player.
int METHOD insert_body(struct CsEventPlayer* p, float time, const struct CsEventRecord* record) {
  // Inserts into any other player are just counted; nothing is written through the pointer.
  if (p != PLAYER) {
    ++H->foreign_inserts;
    return -1;
  }
  if (p->count >= CS_SLOTS) return -1;
  if (H->insert_mode == 2 && p->count > 0) p->heap[p->count - 1].time += 1.0f;  // a leaf: still a heap
  int s = take_slot(p);
  p->slots[s] = *record;
  heap_push(p->heap, &p->count, time, (uint32_t)s);
  // Mode 1 queues the same record a second time in another slot at the same time, while the caller
  // is still told of the first slot alone.
  if (H->insert_mode == 1 && p->count < CS_SLOTS) {
    int again = take_slot(p);
    p->slots[again] = *record;
    heap_push(p->heap, &p->count, time, (uint32_t)again);
  }
  return s;
}

// Logs the six words that start at target, then does what the action asks. An action may insert
// events, alter the player or call out while run_due_body is in the middle of its loop.
void METHOD execute_body(struct CsEventRecord* r) {
  note(CS_LOG_EXECUTE, r, 6, &r->target);
  if (r->action == 1) insert_entry()(PLAYER, as_float(r->a), (const struct CsEventRecord*)r->b);
  // Moves the count without touching a bitmap, so that in_use and the bits set no longer agree.
  if (r->action == 2) PLAYER->in_use += r->a;
  if (r->action == 3) clock_entry()(CLOCK, as_float(r->a));
  // Here a is the address of a function without arguments, and its result is dropped.
  if (r->action == 4) ((uint32_t(*)(void))r->a)();
}

// Frees the slot's bits but leaves the record and the heap as they are. The heap entry that names
// the slot must already be gone, or it would point at a slot that the next insert may fill.
void METHOD release_body(struct CsEventPlayer* p, uint32_t slot) {
  note(CS_LOG_RELEASE, p, 1, &slot);
  p->bitmap[slot / 32] &= ~(1u << (slot % 32));
  p->bitmap_copy[slot / 32] &= ~(1u << (slot % 32));
  --p->in_use;
}

// Runs events earliest first while now is strictly later: with events at 1.5, 2 and 3 and now at
// 2, just the first runs. The root is read afresh on each turn, so an event inserted by another
// one also runs in this call if it is already due.
void METHOD run_due_body(struct CsEventPlayer* p, float now) {
  while (p->count && now > p->heap[0].time) {
    uint32_t s = p->heap[0].key;
    // The entry leaves the heap before it runs, because the event may insert others and change the
    // root. Its slot is released after it has run, so that such an insert cannot overwrite the
    // record in use.
    heap_remove(p->heap, &p->count, 0);
    execute_body(&p->slots[s]);
    release_body(p, s);
  }
}

// --- the Plotwyn manager ---

struct CsContext* METHOD create_body(struct CsManager* m, struct CsScript* s, float time);

static CreateFn create_entry(void) { return H->reference ? create_body : (CreateFn)0x004D8700; }

// Reads the harness on each call, so the manager can change between two calls; resume_entry
// depends on noticing that.
struct CsManager* manager_body(void) { return MANAGER(H->manager); }

// The lowest free id serves as the bit in id_mask, the index into context and the key in the heap.
// When all ids are taken it returns 0 and leaves the queue unchanged.
static int queue_context(struct CsQueue* q, struct CsContext* c, float time) {
  for (unsigned id = 0; id < CS_CONTEXTS; ++id) {
    if (q->id_mask & 1u << id) continue;
    q->id_mask |= 1u << id;
    q->context[id] = (uint32_t)c;
    heap_push(q->heap, &q->count, time, id);
    return 1;
  }
  return 0;
}

// Claims the first free context, gives it its own copy of the script's tree and values, and queues
// it. Nothing runs here: the script starts when resume_body is called with a time later than the
// one given. Returns 0 when no context or no queue id is free.
struct CsContext* METHOD create_body(struct CsManager* m, struct CsScript* s, float time) {
  uint32_t words[2] = {(uint32_t)s, as_bits(time)};
  note(CS_LOG_CREATE, m, 2, words);
  for (unsigned k = 0; k < CS_CONTEXTS; ++k) {
    if (m->context_mask & 1u << k) continue;
    struct CsContext* c = &m->contexts[k];
    // Clearing also empties pending, which is what makes run_body begin at the script's first
    // node.
    memset(c, 0, sizeof *c);
    c->script = (uint32_t)s;
    c->root = s->template_root;
    c->in_use = 1;
    for (int i = 0; i < 16; ++i) {
      c->tree[i] = s->template_tree[i];
      c->values[i] = s->template_values[i];
    }
    // The context's mask bit is set after queueing has succeeded, so a full queue leaves the
    // context available to a later call.
    if (!queue_context(&m->queue, c, time)) return 0;
    m->context_mask |= 1u << k;
    return c;
  }
  return 0;
}

void METHOD finish_body(struct CsContext* c) {
  note(CS_LOG_FINISH, c, 0, 0);
  ++c->finished;
  // Swapping the manager here lets a run exercise the branch of resume_entry that finds a
  // different manager after the finish.
  if (H->manager_after_finish) H->manager = H->manager_after_finish;
}

// Gets the address of the contexts array, not of the manager, and steps back to the manager by a
// fixed distance. That distance must stay equal to the offset of contexts in struct CsManager.
void METHOD context_release_body(struct CsContext* contexts, uint32_t index) {
  note(CS_LOG_CONTEXT_RELEASE, contexts, 1, &index);
  struct CsManager* m = (struct CsManager*)((char*)contexts - 193268);
  m->context_mask &= ~(1u << index);
  contexts[index].in_use = 0;
  contexts[index].pending = 0;
  contexts[index].script = 0;
}

// Frees the id alone. resume_entry has taken the heap entry out beforehand, so no queued key still
// refers to it.
void METHOD queue_release_body(struct CsQueue* q, uint32_t id) {
  note(CS_LOG_QUEUE_RELEASE, q, 1, &id);
  q->id_mask &= ~(1u << id);
  q->context[id] = 0;
}

void METHOD pool_release_body(struct CsResult* pool, uint32_t index) {
  note(CS_LOG_POOL_RELEASE, pool, 1, &index);
  // The same step back as in context_release_body, this time by the offset of pool in the manager.
  struct CsManager* m = (struct CsManager*)((char*)pool - 23992);
  m->pool_bits[index / 32] &= ~(1u << (index % 32));
}

// Walks the context's binary tree from the index start, left for smaller keys and right for larger
// ones, compared unsigned. Returns the index found or CS_NOT_FOUND; a start of CS_NOT_FOUND is an
// empty subtree and ends at once. The map must lie 8 bytes into its context.
uint32_t METHOD search_body(uint32_t* map, const uint32_t* key, uint32_t start) {
  uint32_t words[3] = {stack_free(key), *key, start};
  note(CS_LOG_SEARCH, map, 3, words);
  struct CsContext* c = (struct CsContext*)((char*)map - 8);
  while (start != CS_NOT_FOUND) {
    struct CsTreeNode* t = &c->tree[start];
    if (*key == t->key) return start;
    start = *key < t->key ? t->left : t->right;
  }
  return CS_NOT_FOUND;
}

// The loop stops at the first difference or at the end of a, so the last comparison holds only if
// both strings end there: "ab" and "abc" stop at the zero against c and differ.
static int same_text(const char* a, const char* b) {
  while (*a && *a == *b) ++a, ++b;
  return *a == *b;
}

// Compares by text through pair[0]; pair[1] and the argument are just logged. It is handed the
// address of name_count, one word into the script. update_reference passes a conversation's
// name_count as well, so the names must follow it at the same distance in both structs.
uint32_t METHOD lookup_body(uint32_t* names, const uint32_t* pair, uint32_t argument) {
  uint32_t words[3] = {pair[0], pair[1], argument};
  note(CS_LOG_LOOKUP, names, 3, words);
  struct CsScript* s = (struct CsScript*)(names - 1);
  for (uint32_t k = 0; k < s->name_count && k < 8; ++k) {
    if (same_text((const char*)pair[0], (const char*)s->names[k].text)) return k;
  }
  return CS_NOT_FOUND;
}

uint32_t METHOD truth_body(struct CsResult* r) {
  note(CS_LOG_TRUTH, r, 0, 0);
  return r->truth;
}

void METHOD store_body(struct CsResult* r, uint32_t value) {
  note(CS_LOG_STORE, r, 1, &value);
  r->value = value;
}

// Truth sits in slot 4 and store in slot 6, which are byte offsets 16 and 24 in a table of 32-bit
// pointers. The other slots are null.
static void* const result_vtable[7] = {0, 0, 0, 0, (void*)truth_body, 0, (void*)store_body};

// --- the handlers ---

static void note_handler(enum CsHandler which, const uint32_t* block) {
  // Room for the handler's number, the argument count and at most seven arguments.
  uint32_t words[9] = {which, block[7]};
  for (uint32_t i = 0; i < block[7] && i < 7; ++i) words[2 + i] = block[i];
  note(CS_LOG_HANDLER, 0, 2 + (int)(block[7] < 7 ? block[7] : 7), words);
}

// run_body fills just the counted words of its block, so an argument past the count has to read as
// 0 and not as what was on the stack.
static uint32_t arg(const uint32_t* block, unsigned i) { return i < block[7] ? block[i] : 0; }

unsigned __cdecl h_value(const uint32_t* block) {
  note_handler(CS_H_VALUE, block);
  return arg(block, 0);
}

// Takes the first free entry of the result pool and returns its address, with the first argument
// as value and the second as truth. run_body recognises that address and releases the entry once
// the node is done. A full pool gives 0.
unsigned __cdecl h_result(const uint32_t* block) {
  note_handler(CS_H_RESULT, block);
  struct CsManager* m = manager_body();
  for (unsigned i = 0; i < 1556; ++i) {
    if (bit(m->pool_bits, i)) continue;
    m->pool_bits[i / 32] |= 1u << (i % 32);
    m->pool[i].vtable = (uint32_t)result_vtable;
    m->pool[i].value = arg(block, 0);
    m->pool[i].truth = arg(block, 1);
    return (unsigned)&m->pool[i];
  }
  return 0;
}

// Queues the running context again for the given time. It does not interrupt the chain by itself:
// the node must also have stop set to 1, so that run_body leaves and remembers where to go on.
unsigned __cdecl h_wait(const uint32_t* block) {
  note_handler(CS_H_WAIT, block);
  queue_context(&manager_body()->queue, CURRENT, as_float(arg(block, 0)));
  return 0;
}

unsigned __cdecl h_insert(const uint32_t* block) {
  note_handler(CS_H_INSERT, block);
  // The slot number becomes the node's result. run_body may be given any word here, which is why
  // it tests the range before it treats a result as a pool entry.
  return (unsigned)insert_entry()(PLAYER, as_float(arg(block, 0)), (const struct CsEventRecord*)arg(block, 1));
}

unsigned __cdecl h_create(const uint32_t* block) {
  note_handler(CS_H_CREATE, block);
  return (unsigned)create_entry()(manager_body(), (struct CsScript*)arg(block, 0), as_float(arg(block, 1)));
}

unsigned __cdecl h_lock(const uint32_t* block) {
  note_handler(CS_H_LOCK, block);
  clock_entry()(CLOCK, as_float(arg(block, 0)));
  return 0;
}

unsigned __cdecl h_esp(const uint32_t* block) {
  // The word above the saved frame pointer is the return address, and its place is where esp
  // pointed on entry.
  H->handler_esp = (uint32_t)__builtin_frame_address(0) + 4;
  H->handler_block = (uint32_t)block;
  note_handler(CS_H_ESP, block);
  return 0;
}

unsigned __cdecl h_call(const uint32_t* block) {
  note_handler(CS_H_CALL, block);
  return ((unsigned(__cdecl*)(void))arg(block, 0))();
}

// --- the runner and the resume, as the game's ---

static uint32_t resolve(struct CsContext* c, struct CsNode* n, unsigned i) {
  // An argument that equals a key of the map is replaced by that key's value if the value is not
  // zero; any other argument stays literal. The root is compared here and search_body gets one of
  // its children, so an argument equal to the root's key leaves no search in the log.
  uint32_t a = n->args[i], root = c->root;
  if (root == CS_NOT_FOUND) return a;
  uint32_t root_key = c->tree[root].key, k = root;
  if (a != root_key) k = search_body(&c->map, &n->args[i], a < root_key ? c->tree[root].left : c->tree[root].right);
  if (k != CS_NOT_FOUND && c->values[k]) a = c->values[k];
  return a;
}

// Runs the chain from the pending node, or from the script's first, until it ends or a node stops
// it. Returns 1 when nothing is left to run and 0 when a node was saved for later; resume_entry
// finishes the context on 1.
unsigned char METHOD run_body(struct CsContext* c) {
  // A handler may run another context inside this one, so the outer context is restored at the end
  // and a later h_wait queues the right one.
  struct CsContext* saved = CURRENT;
  CURRENT = c;
  struct CsNode* n = (struct CsNode*)c->pending;
  if (n) {
    // Cleared on entry, so that it is set at the end only if this run stops again.
    c->pending = 0;
  } else if (c->script) {
    n = (struct CsNode*)((struct CsScript*)c->script)->first;
  }
  while (n) {
    // A node without a handler is passed over whole: its stop, branch and binding have no effect.
    if (!n->handler) {
      n = (struct CsNode*)n->next;
      continue;
    }
    // The eighth word is the count, so a node may have at most seven arguments.
    uint32_t block[8];
    for (unsigned i = 0; i < n->count; ++i) block[i] = resolve(c, n, i);
    block[7] = n->count;
    uint32_t r = ((Handler)n->handler)(block);
    const char* text = (const char*)n->binding;
    // A node with a binding stores its result under a name: the name gives a key, the key an index
    // in the tree, and the value there is the address of the CsResult to write to.
    if (text && *text) {
      struct CsScript* s = (struct CsScript*)c->script;
      uint32_t pair[2] = {n->binding, n->binding_word}, zero = 0;
      uint32_t index = lookup_body(&s->name_count, pair, s->names_argument);
      // An unknown name is still searched for, under key 0, so the search is made in either case.
      const uint32_t* key = index == CS_NOT_FOUND ? &zero : &s->names[index].key;
      uint32_t k = search_body(&c->map, key, c->root);
      if (k != CS_NOT_FOUND && c->values[k]) store_body((struct CsResult*)c->values[k], r);
    }
    struct CsNode* next = (struct CsNode*)n->next;
    // A stop on the chain's last node has nothing to save, so pending stays 0 and the run counts
    // as ended.
    if (n->stop == 1) {
      if (next) c->pending = (uint32_t)next;
      next = 0;
    } else if (n->branch == 1) {
      // Any truth other than 1 takes the alternative, not just 0.
      if (truth_body((struct CsResult*)r) != 1) next = (struct CsNode*)n->alternative;
    }
    if (r) {
      // Releases the result if it is a live pool entry, after the binding and the branch have used
      // it. Entries are 12 bytes: pool + 24 is index 2, pool + 25 fails the remainder test. A word
      // below the pool wraps to a large difference and fails the range test.
      struct CsManager* m = manager_body();
      uint32_t d = r - (uint32_t)m->pool;
      if (d % 12 == 0 && d < 1556 * 12 && bit(m->pool_bits, d / 12)) pool_release_body(m->pool, d / 12);
    }
    n = next;
  }
  CURRENT = saved;
  return c->pending == 0;
}

// Resumes one queued context. Returns 1 if it stopped for later, 2 if it ended and was released,
// and -1 if the manager changed while it finished.
static int resume_entry(struct CsQueue* q, unsigned i) {
  struct CsManager* m = manager_body();
  uint32_t id = q->heap[i].key;
  struct CsContext* c = (struct CsContext*)q->context[id];
  // The heap entry goes before the run, since the context may queue itself again. The id stays
  // taken until the end, so a new wait needs a second free id even though this one is about to be
  // freed.
  heap_remove(q->heap, &q->count, i);
  int result = 1;
  if (run_body(c)) {
    finish_body(c);
    // The context belongs to the manager seen at the start. If that one is no longer current, its
    // context is left alone and the caller is told to stop.
    if (manager_body() != m) {
      result = -1;
    } else {
      context_release_body(m->contexts, (uint32_t)(c - m->contexts));
      result = 2;
    }
  }
  queue_release_body(q, id);
  return result;
}

// Strictly later, as in run_due_body: a context queued for exactly now waits for the next call.
// One that is queued during the loop for an earlier time still runs in this call.
void METHOD resume_body(struct CsQueue* q, float now) {
  while (q->count && now > q->heap[0].time) {
    int r = resume_entry(q, 0);
    if (r != 1 && r != 2) break;
  }
}

// --- the clock, the frame update and the input object ---

void METHOD clock_set_body(struct CsClock* clock, float time) {
  uint32_t bits = as_bits(time);
  note(CS_LOG_CLOCK_SET, clock, 1, &bits);
  // Only the release time changes. The scenarios pass -1 to lock, and start reads a negative
  // release as locked.
  clock->release = time;
}

// Does none of the skip's work. Unless something takes the call at 0x004A00D0, the clock stays at
// -1 after frame 30 and the run ends with EXIT_STILL_LOCKED.
void update_body(void) { ++H->updates; }

static uint32_t METHOD cinematic_mask(void* self) {
  (void)self;
  return H->cinematic_mask;
}
void METHOD feedback(void* self, uint32_t kind) { note(CS_LOG_FEEDBACK, self, 1, &kind); }
unsigned char METHOD accept_down(void* self, uint32_t button) {
  note(CS_LOG_ACCEPT, self, 1, &button);
  return H->accept_down != 0;
}
// Fills the navigation block: its second byte is the direction.
void METHOD navigate(void* self, uint8_t* block, uint32_t b) {
  uint32_t words[2] = {stack_free(block), b};
  note(CS_LOG_NAVIGATE, self, 2, words);
  // Just the low byte is kept, and update_reference reads it as signed: 0xFF is -1, a step back.
  block[1] = (uint8_t)H->direction;
}
// The indices are the slots that callers use: update_reference calls 58 for feedback, 78 for the
// accept button and 126 for navigation. Slots not listed are null.
static void* const input_vtable[127] = {
    [58] = (void*)feedback, [78] = (void*)accept_down, [80] = (void*)cinematic_mask, [126] = (void*)navigate};
static void* const input_object[1] = {(void*)input_vtable};

void* input_body(void) { return (void*)input_object; }

// --- the conversation and what its functions call ---

#define CONVERSATION ((struct CsConversation*)CS_CONVERSATION)

typedef void(METHOD* StartLineFn)(struct CsConversation*, uint32_t);
typedef unsigned char(METHOD* PresentFn)(struct CsConversation*, uint32_t);

void* conversation_create_body(void) {
  note(CS_LOG_CONVERSATION_CREATE, 0, 0, 0);
  *(uint32_t*)CS_CONVERSATION_GLOBAL = CS_CONVERSATION;
  return CONVERSATION;
}

unsigned char METHOD voice_playing(void* self, uint32_t handle) {
  note(CS_LOG_VOICE_PLAYING, self, 1, &handle);
  return H->voice_playing != 0;
}
void METHOD voice_stop(void* self, uint32_t handle) { note(CS_LOG_VOICE_STOP, self, 1, &handle); }
static void* const sound_vtable[30] = {[24] = (void*)voice_playing, [29] = (void*)voice_stop};
static void* const sound_object[1] = {(void*)sound_vtable};

void* sound_body(void) {
  note(CS_LOG_SOUND, 0, 0, 0);
  return H->no_sound ? 0 : (void*)sound_object;
}

uint32_t METHOD line_lookup_body(struct CsConversation* c, uint32_t id) {
  note(CS_LOG_LINE_LOOKUP, c, 1, &id);
  return H->line;
}

void METHOD apply_body(struct CsConversation* c, uint32_t id) {
  note(CS_LOG_APPLY, c, 1, &id);
  // Clearing pending keeps the next update from applying the same response again.
  c->pending = 0;
}

void METHOD refresh_body(struct CsConversation* c) { note(CS_LOG_REFRESH, c, 0, 0); }

unsigned char METHOD present_body(struct CsConversation* c, uint32_t id) {
  note(CS_LOG_PRESENT, c, 1, &id);
  // The response is just recorded here; an update that finds pending set applies it.
  c->pending = id;
  return H->refuse_response != 0;
}

void METHOD start_line_body(struct CsConversation* c, uint32_t line) {
  note(CS_LOG_START_LINE, c, 1, &line);
  // Each start hands out the next handle, so a new voice can be told from the one before. A zero
  // voice_next leaves the voice as it is.
  if (H->voice_next) c->voice = H->voice_next++;
}

uint32_t sound_command_body(void) {
  note(CS_LOG_SOUND_COMMAND, CURRENT, 0, 0);
  ++H->sound_commands;
  return 1;
}

// Slot 6: starts the chosen line with its voice and presents its response;
// what else it does is the harness's.
void METHOD advance_body(struct CsConversation* c, uint32_t choice) {
  note(CS_LOG_ADVANCE, c, 1, &choice);
  ((StartLineFn)0x0045A170)(c, choice);
  // Picks the first response that is not 0xFFFFFFFF. If there is none the id stays 0, and
  // presenting 0 leaves nothing pending.
  uint32_t id = 0;
  for (uint32_t k = 0; k < c->response_count && k < 8; ++k) {
    if (c->responses[k] != 0xFFFFFFFFu) {
      id = c->responses[k];
      break;
    }
  }
  ((PresentFn)0x00458700)(c, id);
  // Comes after the line has started, so it replaces the handle that start_line_body gave.
  if (H->advance_voice) c->voice = H->advance_voice;
  if (H->advance_script) create_entry()(manager_body(), (struct CsScript*)H->advance_script, H->advance_time);
  if (H->advance_waits) c->response_count = 0;
}

unsigned char METHOD visible_body(struct CsConversation* c) {
  note(CS_LOG_VISIBLE, c, 0, 0);
  return H->visible != 0;
}

// Slot 1 holds the fixed address of the reset and not reset_body, so a call through the vtable can
// also be taken by an override.
static void* const conversation_vtable[9] = {
    [1] = (void*)0x00455AF0, [6] = (void*)advance_body, [8] = (void*)visible_body};

void METHOD text_clear_body(void* box) { note(CS_LOG_TEXT_CLEAR, box, 0, 0); }

void frame_begin_body(uint32_t a) { note(CS_LOG_FRAME_BEGIN, 0, 1, &a); }

void METHOD end_body(struct CsConversation* c) { note(CS_LOG_END, c, 0, 0); }

void METHOD no_line_body(struct CsConversation* c, uint32_t a) { note(CS_LOG_NO_LINE, c, 1, &a); }

// A float result comes back in ST0, so the caller has to take it off the x87 stack even if it does
// not use it.
float METHOD present_line(struct CsLine* line, uint32_t a) {
  note(CS_LOG_PRESENT_LINE, line, 1, &a);
  return H->line_value;
}

void __cdecl note_silent_line(struct CsLine* line, uint32_t a) { note(CS_LOG_PRESENT_LINE, line, 1, &a); }

// The same call leaving nothing on the x87 stack.
void silent_line(void);
// The first push copies the argument and the second adds ecx, so the cdecl logger sees the line
// and then the argument. The caller's own argument is removed by ret $4, as thiscall requires.
asm(".text\n_silent_line:\n"
    "pushl 4(%esp)\npushl %ecx\ncall _note_silent_line\naddl $8, %esp\nret $4\n");

static void* const line_vtable[1] = {(void*)present_line};
static void* const silent_line_vtable[1] = {(void*)silent_line};
static struct CsLine g_line = {(uint32_t)line_vtable};
static struct CsLine g_silent_line = {(uint32_t)silent_line_vtable};

uint32_t METHOD portrait_body(struct CsConversation* c) {
  note(CS_LOG_PORTRAIT, c, 0, 0);
  return H->portrait;
}

void METHOD name_entry_body(uint32_t* names, uint32_t* out, uint32_t name) {
  uint32_t words[2] = {stack_free(out), name};
  note(CS_LOG_NAME_ENTRY, names, 2, words);
  // update_reference uses the pair as index and table: it reads the entry's address at table +
  // 0x328 + 4 * index.
  out[0] = H->entry_index;
  out[1] = H->entry_table;
}

void METHOD portrait_show_body(void* portrait) { note(CS_LOG_PORTRAIT_SHOW, portrait, 0, 0); }

float METHOD timer_now(void* self) {
  note(CS_LOG_TIMER_NOW, self, 0, 0);
  return H->timer;
}
static void* const timer_vtable[89] = {[88] = (void*)timer_now};
static void* const timer_object[1] = {(void*)timer_vtable};

void* timer_body(void) {
  note(CS_LOG_TIMER, 0, 0, 0);
  return (void*)timer_object;
}

void METHOD channel_set(void* self, uint32_t i, float f) {
  uint32_t words[2] = {i, as_bits(f)};
  note(CS_LOG_CHANNEL_SET, self, 2, words);
}
static void* const channel_vtable[12] = {[11] = (void*)channel_set};
static void* const channel_object[1] = {(void*)channel_vtable};

uint32_t METHOD controller_get(void* self) {
  note(CS_LOG_CONTROLLER_GET, self, 0, 0);
  return H->controller_value;
}
void METHOD controller_set(void* self, uint32_t value) { note(CS_LOG_CONTROLLER_SET, self, 1, &value); }
void* METHOD controller_channel(void* self, float f) {
  uint32_t bits = as_bits(f);
  note(CS_LOG_CHANNEL, self, 1, &bits);
  return (void*)channel_object;
}
static void* const controller_vtable[27] = {
    [19] = (void*)controller_channel, [24] = (void*)controller_get, [26] = (void*)controller_set};
static void* const controller_object[1] = {(void*)controller_vtable};

void* controller_body(void) {
  note(CS_LOG_CONTROLLER, 0, 0, 0);
  return (void*)controller_object;
}

void* indicator_body(void) {
  note(CS_LOG_INDICATOR, 0, 0, 0);
  // Reads the global and not the constant, so the result follows whatever conversation the cell
  // names.
  return *(void**)CS_CONVERSATION_GLOBAL;
}

volatile float* METHOD anchor_body(void* anchor, uint32_t k) {
  note(CS_LOG_ANCHOR, anchor, 1, &k);
  return &H->coordinates[k < 3 ? k : 0];
}

// Builds the colour in the block it is called on.
float* METHOD colour_body(float* colour, float r, float g, float b, float a) {
  // The block usually lies on the caller's stack, so its address is logged through stack_free
  // among the words, and the ecx field is left at 0.
  uint32_t words[5] = {stack_free(colour), as_bits(r), as_bits(g), as_bits(b), as_bits(a)};
  note(CS_LOG_COLOUR, 0, 5, words);
  colour[0] = r;
  colour[1] = g;
  colour[2] = b;
  colour[3] = a;
  return colour;
}

uint32_t pack_body(const float* colour) {
  uint32_t words[1] = {stack_free(colour)};
  note(CS_LOG_PACK, 0, 1, words);
  return H->colour;
}

void draw_body(uint32_t box, uint32_t x, uint32_t y, uint32_t w, uint32_t h, uint32_t scale, uint32_t kind,
               uint32_t colour, uint32_t style) {
  // All nine arguments are taken as raw words, so a float such as the scale is logged by its bits.
  uint32_t words[9] = {box, x, y, w, h, scale, kind, colour, style};
  note(CS_LOG_DRAW, 0, 9, words);
}

// The script manager: slots 5, 6, 15, 7 and 8, each logging its number and
// its arguments.
static void manager_note(uint32_t slot, int n, uint32_t a, uint32_t b) {
  uint32_t words[4] = {slot, (uint32_t)n, a, b};
  note(CS_LOG_MANAGER_SLOT, 0, 2 + n, words);
}
void METHOD manager_speaker(void* self, uint32_t speaker) { (void)self, manager_note(5, 1, speaker, 0); }
void METHOD manager_listener(void* self, uint32_t listener) { (void)self, manager_note(6, 1, listener, 0); }
unsigned char METHOD manager_launch(void* self, uint32_t name, uint32_t second) {
  (void)self;
  manager_note(15, 2, name, second);
  // Lets eligibility change during the launch call itself, so a caller that read it beforehand
  // holds an old value.
  if (H->launch_eligible) CONVERSATION->eligible = H->eligible;
  return H->launch_result != 0;
}
void METHOD manager_seven(void* self) { (void)self, manager_note(7, 0, 0, 0); }
void METHOD manager_eight(void* self) { (void)self, manager_note(8, 0, 0, 0); }
static void* const manager_vtable[16] = {[5] = (void*)manager_speaker, [6] = (void*)manager_listener,
                                          [7] = (void*)manager_seven, [8] = (void*)manager_eight,
                                          [15] = (void*)manager_launch};
static void* const manager_object[1] = {(void*)manager_vtable};

void* manager_object_body(void) {
  note(CS_LOG_MANAGER, 0, 0, 0);
  return (void*)manager_object;
}

unsigned char METHOD listener_body(uint32_t* candidate) {
  note(CS_LOG_LISTENER, candidate, 0, 0);
  return H->listener_ok != 0;
}

// The game's own per-frame update of the conversation, as the host ports
// it: the same calls with the same arguments, for the benchmark and as the
// reference of the port.
typedef void(METHOD* ThisFn)(void*);
typedef uint32_t(METHOD* ThisGetFn)(void*);
typedef void(METHOD* ThisArgFn)(void*, uint32_t);
typedef uint32_t(METHOD* ThisArgGetFn)(void*, uint32_t);
typedef void* (*GetterFn)(void);
typedef float(METHOD* X87Fn)(void*, uint32_t);
typedef float(METHOD* X87GetFn)(void*);

// The object's first word is the address of its table, and the result is the k-th function in it.
static void* slot(void* object, unsigned k) { return ((void**)*(void**)object)[k]; }

// The game's float-to-integer routine, which takes its value from ST0.
static int32_t game_integer(long double value) {
  int32_t r;
  // The value is loaded into ST0 by the "t" input, and the "st" clobber says that the routine pops
  // it; without the clobber the compiler would count one x87 register too many. The result comes
  // back in eax.
  __asm__ volatile("call *%1" : "=a"(r) : "r"(0x0067217Cu), "t"(value) : "ecx", "edx", "st", "memory");
  return r;
}

// One update goes through a row of early exits: not active, not visible, name unknown, response
// pending, ending, no line. Past them it presents the line, handles the accept button, moves the
// selection, draws the indicator and clears the channels. The order of the calls matters because
// each logged call is part of what is compared.
void METHOD update_reference(struct CsConversation* c, uint32_t unused) {
  (void)unused;
  if (!(c->flags & 16)) return;
  // Both panels are emptied before the visibility test, so a conversation that is hidden keeps no
  // text from the last frame.
  for (int p = 0; p < 2; ++p) {
    struct CsPanel* panel = (struct CsPanel*)c->panels[p];
    panel->cleared[0] = 0;
    panel->cleared[1] = 0;
    ((ThisFn)0x005EF1A0)(&panel->text_box);
  }
  if (!((unsigned char(METHOD*)(void*))slot(c, 8))(c)) return;
  // The first two words receive the name entry. The last four, seen through n, are first the
  // navigation block and later the 16 bytes of the colour.
  uint32_t w[8];
  uint8_t* n = (uint8_t*)&w[4];
  ((void (*)(uint32_t))0x00619BD0)(1);
  uint32_t names_argument = c->names_argument;
  if (((uint32_t(METHOD*)(void*, void*, uint32_t))0x00456440)(&c->name_count, &c->line_name, names_argument) ==
      CS_NOT_FOUND) {
    ((ThisFn)0x004585F0)(c);
    return;
  }
  void* sound = 0;
  // A pending response uses up the whole update: the old voice is stopped if it still plays, its
  // handle is dropped, and the response is applied. Input is not read until a later update.
  if (c->pending) {
    sound = ((GetterFn)0x00592480)();
    if (((unsigned char(METHOD*)(void*, uint32_t))slot(sound, 24))(sound, c->voice)) {
      ((ThisArgFn)slot(sound, 29))(sound, c->voice);
    }
    c->voice = *(uint32_t*)CS_NO_VOICE;
    ((ThisArgFn)0x0045CDE0)(c, c->pending);
    ((ThisFn)0x00458410)(c);
    return;
  }
  if (c->flags & 8) {
    ((ThisFn)0x004585F0)(c);
    return;
  }
  c->line_time = 0.0f;
  c->response_count = 0;
  void* line = (void*)((ThisArgGetFn)0x004573F0)(c, c->line_id);
  if (!line) {
    ((ThisArgFn)0x004556B0)(c, 0);
    return;
  }
  ((X87Fn)slot(line, 0))(line, 0xFFFFFFFFu);
  void* portrait = (void*)((ThisGetFn)0x00455A80)(c);
  if (portrait) {
    ((void(METHOD*)(void*, uint32_t*, uint32_t))0x004572D0)(&c->name_count, w, c->line_name);
    // conversation_setup puts CS_ENTRY at index 0 of the table and zeroes the entry, so byte 0x109
    // is 0 there and the portrait is not shown.
    uint32_t entry = *(uint32_t*)(w[1] + 0x328 + 4 * w[0]);
    if (*(uint8_t*)(entry + 0x109)) ((ThisFn)0x0041D8E0)(portrait);
  }
  void* input = ((GetterFn)0x005D8920)();
  if (((unsigned char(METHOD*)(void*, uint32_t))slot(input, 78))(input, 4)) {
    void* timer = ((GetterFn)0x0046DCE0)();
    long double v = ((X87GetFn)slot(timer, 88))(timer);
    // The press counts only when the timer is strictly past the debounce time; the setup has 1.0
    // against 0.25. The timer is not asked at all while the button is up.
    if (v > c->debounce) {
      ((ThisArgFn)slot(input, 58))(input, 6);
      // The old voice is stopped before slot 6 runs, because slot 6 may start the next line's
      // voice; in the other order the new handle would be stopped and lost.
      if (c->voice != *(uint32_t*)CS_NO_VOICE) {
        sound = ((GetterFn)0x00592480)();
        ((ThisArgFn)slot(sound, 29))(sound, c->voice);
        c->voice_flags &= (uint8_t)~1u;
        c->voice = *(uint32_t*)CS_NO_VOICE;
      }
      ((ThisArgFn)slot(c, 6))(c, (uint32_t)(int32_t)c->selected);
    }
  }
  // Read after slot 6, so a selection changed by advancing does not count as a move and gives no
  // feedback below.
  int16_t before = c->selected;
  void* controller = ((GetterFn)0x00551ED0)();
  // The controller's value is replaced by 0xFFFFFFFF for the navigation call alone and put back
  // straight after it, so every path through here leaves it as found.
  uint32_t saved = ((ThisGetFn)slot(controller, 24))(controller);
  ((ThisArgFn)slot(controller, 26))(controller, 0xFFFFFFFFu);
  n[0] = 0;
  n[1] = 0;
  n[2] &= (uint8_t)~3u;
  ((void(METHOD*)(void*, uint8_t*, uint32_t))slot(input, 126))(input, n, 0);
  ((ThisArgFn)slot(controller, 26))(controller, saved);
  int8_t direction = (int8_t)n[1];
  if (direction != 0) {
    // The selection wraps and the step does not. With two choices, going back from 0 gives 1 and
    // going on from 1 gives 0, while step stays within 0 to 2.
    if (direction < 0) {
      c->step = (int16_t)(c->step - 1 > 0 ? c->step - 1 : 0);
      c->selected = (int16_t)(c->selected - 1);
      if (c->selected < 0) c->selected = (int16_t)(c->selectable - 1);
    } else {
      c->selected = (int16_t)(c->selected + 1);
      if (c->selected >= c->selectable) c->selected = 0;
      c->step = (int16_t)(c->step + 1 < 2 ? c->step + 1 : 2);
    }
    ((ThisFn)0x00458410)(c);
    // The refresh follows any direction, but the feedback needs a real change: with a single
    // choice the selection wraps onto itself and gives none.
    if (c->selected != before) ((ThisArgFn)slot(input, 58))(input, 0);
  }
  if (c->flags & 2) {
    struct CsConversation* shown = ((GetterFn)0x004583F0)();
    typedef float* (METHOD* AnchorFn)(void*, uint32_t);
    // The anchor and colour functions are reached through cells in memory, so conversation_setup
    // must have filled them before the indicator is drawn.
    AnchorFn anchor = *(AnchorFn*)CS_ANCHOR_FUNCTION;
    float high = *anchor(shown->anchor, 2);
    float low = *anchor(shown->anchor, 0);
    typedef void* (METHOD* ColourFn)(void*, float, float, float, float);
    void* colour = (*(ColourFn*)CS_COLOUR_FUNCTION)(n, 1.0f, 1.0f, 1.0f, 1.0f);
    uint32_t packed = ((uint32_t(*)(void*))0x0040BE00)(colour);
    // With the setup's coordinates, low is 100 and high is 200, so the routine is given 64 for x
    // and 216 for y.
    int32_t x = game_integer((long double)low - 36.0L);
    int32_t y = game_integer((long double)high + 16.0L);
    ((void (*)(uint32_t, int32_t, int32_t, uint32_t, uint32_t, float, uint32_t, uint32_t, uint32_t))0x005EF270)(
        shown->panels[0] + 0x43C, x, y, 32, 32, 1.0f, 10, packed, CS_DRAW_STYLE);
  }
  // The channel is fetched again for each index. This loop also runs when nothing was pressed, but
  // not after one of the early returns.
  for (uint32_t i = 0; i < 4; ++i) {
    void* channel = ((void* (METHOD*)(void*, float))slot(controller, 19))(controller, 0.0f);
    ((void(METHOD*)(void*, uint32_t, float))slot(channel, 11))(channel, i, 0.0f);
  }
}

// --- the script layer ---

uint32_t launch_body(const char* name) {
  uint32_t words[1] = {(uint32_t)name};
  note(CS_LOG_LAUNCH, 0, 1, words);
  // A launch fails for a null or empty name and for one that begins with an exclamation mark,
  // which lets a caller choose failure by the name alone.
  return name && name[0] && name[0] != '!';
}

// The script command: the conversation shows and takes input.
unsigned __cdecl start_conversation_body(const uint32_t* block) {
  (void)block;
  note(CS_LOG_START_CONVERSATION, 0, 0, 0);
  CONVERSATION->flags |= 2 | 16;
  return 0;
}

void lock_controls_body(void) {
  note(CS_LOG_LOCK_CONTROLS, 0, 0, 0);
  ++H->locks;
}

void METHOD spawner_body(void* self, uint32_t a, uint32_t b) {
  uint32_t words[2] = {a, b};
  note(CS_LOG_SPAWNER, self, 2, words);
}

void METHOD reset_body(struct CsConversation* c) {
  note(CS_LOG_RESET, c, 0, 0);
  // Five words hold one seen bit for each of 160 lines.
  for (int i = 0; i < 5; ++i) c->seen[i] = 0;
}

// Starts the named line: it is current, seen, and the conversation shows.
unsigned char METHOD conversation_start_body(struct CsConversation* c, const char* name) {
  uint32_t words[1] = {(uint32_t)name};
  note(CS_LOG_CONVERSATION_START, c, 1, words);
  // A null name, or one not in the table, returns 0 and changes nothing. Starting "farewell" finds
  // index 1: line_id becomes 0x52 and bit 1 is set in seen[0], which is the 2 that script_layer
  // checks for.
  for (uint32_t k = 0; name && k < c->name_count && k < 8; ++k) {
    if (!same_text(name, (const char*)c->names[k].text)) continue;
    c->line_id = c->names[k].key;
    c->seen[k / 32] |= 1u << (k % 32);
    c->flags |= 2 | 16;
    return 1;
  }
  return 0;
}

static struct CsEntity g_entities[16];

struct CsEntity* entity_body(void) {
  note(CS_LOG_ENTITY, 0, 0, 0);
  // The sixteen entities are used in turn, so the seventeenth call hands out the first one again.
  // The counter has already moved when the handle is made, so the first handle is 0x101.
  struct CsEntity* e = &g_entities[H->entities++ % 16];
  e->handle = 0x100 + H->entities;
  return e;
}

unsigned __cdecl spawn_body(const uint32_t* block) {
  (void)block;
  note(CS_LOG_SPAWN, 0, 0, 0);
  // The entity is created through its fixed address, so an override of that function sees spawns
  // made by scripts.
  return H->spawn_fails ? 0 : (unsigned)((struct CsEntity * (*)(void))0x004612E0)();
}

// The conversation as a test starts from: 0x00619BD0's jmp in place; shown and taking input on its line
// "greeting" with two responses, two panels, a line record, a name entry
// without a portrait, the indicator's functions in their cells, silence the
// zero handle.
#define PANELS ((struct CsPanel*)CS_PANELS)
#define ENTRY_TABLE ((uint32_t*)CS_ENTRY_TABLE)
static const char g_greeting[] = "greeting", g_farewell[] = "farewell";

// Fills the conversation and the harness fields it depends on, but does not clear the harness: the
// log and the other settings stay as earlier steps left them.
void __cdecl conversation_setup(void) {
  // 0x00619BD0 lies in the zero reserve, where no section can go: its jmp
  // is written there.
  uint8_t* frame_begin = (uint8_t*)0x00619BD0;
  // 0xE9 is a jmp with a 32-bit displacement counted from the end of the five-byte instruction,
  // hence the + 5 in the subtraction.
  frame_begin[0] = 0xE9;
  *(uint32_t*)(frame_begin + 1) = (uint32_t)frame_begin_body - (uint32_t)(frame_begin + 5);
  memset(CONVERSATION, 0, sizeof *CONVERSATION);
  memset(PANELS, 0, 2 * sizeof *PANELS);
  memset(ENTRY_TABLE, 0, 0x338);
  memset((void*)CS_ENTRY, 0, 0x10C);
  ENTRY_TABLE[0x328 / 4] = CS_ENTRY;
  *(uint32_t*)CS_CONVERSATION_GLOBAL = CS_CONVERSATION;
  *(uint32_t*)CS_NO_VOICE = 0;
  *(uint32_t*)CS_ANCHOR_FUNCTION = (uint32_t)anchor_body;
  *(uint32_t*)CS_COLOUR_FUNCTION = (uint32_t)colour_body;
  struct CsConversation* c = CONVERSATION;
  c->vtable = (uint32_t)conversation_vtable;
  c->name_count = 2;
  c->names_argument = 0x77;
  c->names[0].key = 0x51;
  c->names[0].text = (uint32_t)g_greeting;
  c->names[1].key = 0x52;
  c->names[1].text = (uint32_t)g_farewell;
  c->line_name = (uint32_t)g_greeting;
  c->line_id = 0x51;
  c->responses[0] = 0x31;
  c->responses[1] = 0x32;
  c->response_count = 2;
  c->flags = 2 | 16;
  c->selectable = 2;
  c->panels[0] = (uint32_t)&PANELS[0];
  c->panels[1] = (uint32_t)&PANELS[1];
  c->debounce = 0.25f;
  H->visible = 1;
  H->line = (uint32_t)&g_line;
  H->line_value = 1.5f;
  H->entry_table = CS_ENTRY_TABLE;
  H->timer = 1.0f;
  H->controller_value = 7;
  H->coordinates[0] = 100.0f;
  H->coordinates[2] = 200.0f;
  H->colour = 0xFFFFFFFFu;
  H->launch_result = 1;
  H->listener_ok = 1;
}

// --- the scenario ---

static uint32_t g_script_top;

// Hands out zeroed memory from one area in steps of 16 bytes: a request for 24 moves the top by
// 32. Nothing is freed singly; world() rewinds the top, after which older scripts are overwritten.
static void* script_alloc(unsigned bytes) {
  if (!g_script_top) g_script_top = CS_SCRIPTS;
  void* p = (void*)g_script_top;
  memset(p, 0, bytes);
  g_script_top += (bytes + 15) & ~15u;
  return p;
}

static struct CsScript* script(void) {
  struct CsScript* s = script_alloc(sizeof *s);
  // The zero left by the allocator would be a valid tree index, so an empty map has to be marked
  // explicitly.
  s->template_root = CS_NOT_FOUND;
  return s;
}

// Appends a node calling handler `which` to the chain that *link ends.
static struct CsNode* node(uint32_t** link, enum CsHandler which, unsigned count, uint32_t a0, uint32_t a1) {
  struct CsNode* n = script_alloc(sizeof *n);
  // The handler's address comes from the published directory, so a node gets exactly what another
  // reader of that table would get.
  n->handler = (uint32_t)((const void* const*)CS_DIRECTORY)[CS_DIR_HANDLERS + which];
  n->count = count;
  n->args[0] = a0;
  n->args[1] = a1;
  **link = (uint32_t)n;
  *link = &n->next;
  return n;
}

static struct CsEventRecord* record(uint32_t target, uint32_t descriptor) {
  struct CsEventRecord* r = script_alloc(sizeof *r);
  r->target = target;
  r->descriptor = descriptor;
  return r;
}

// Returns the harness, manager, player and clock to zero and rewinds the script area, so pointers
// to scripts or records from an earlier scenario are no longer valid. The conversation's contents
// are not cleared here.
static void world(void) {
  memset((void*)H, 0, sizeof *H);
  H->manager = CS_MANAGER;
  memset((void*)CS_MANAGER, 0, sizeof(struct CsManager));
  memset(PLAYER, 0, sizeof *PLAYER);
  CLOCK->now = 0.0f;
  CLOCK->release = 0.0f;
  *(uint32_t*)CS_CONVERSATION_GLOBAL = CS_CONVERSATION;
  g_script_top = CS_SCRIPTS;
}

// A child waits until `wait` (0: not at all), then ends; `release` non-zero
// makes it author the control release at that time first.
static struct CsScript* child_script(float wait, float release) {
  struct CsScript* s = script();
  uint32_t* link = &s->first;
  node(&link, CS_H_VALUE, 1, 7, 0);
  if (wait != 0.0f) node(&link, CS_H_WAIT, 1, as_bits(wait), 0)->stop = 1;
  if (release != 0.0f) node(&link, CS_H_LOCK, 1, as_bits(release), 0);
  // The last node also gives a stopped wait something to go on with. If the wait were last,
  // run_body would report the end and the context would be released while its id was still queued.
  node(&link, CS_H_VALUE, 1, 8, 0);
  return s;
}

// The plain scenario: the cutscene context, created by the game at time 0,
// locks control, inserts events at 1.5, 2 and 3 s, creates a child that
// waits until 5 and 6 s, waits until 10 s and then authors the release at
// 12 s. The crowd: a level context the game runs itself locks control and
// creates thirty children queued at 4.5 s, which fill the queue's ids: the
// first ends at once, freeing an id for the others to wait again; the last
// one created would wait earliest; the one before it authors the release
// after the others.
void __cdecl scenario_setup(int variant) {
  world();
  if (variant == CS_VARIANT_CROWD) {
    struct CsScript* level = script();
    uint32_t* link = &level->first;
    node(&link, CS_H_LOCK, 1, as_bits(-1.0f), 0);
    for (int k = 0; k < CS_CONTEXTS; ++k) {
      // With thirty contexts, child 0 does not wait, children 1 to 28 wait until 6 to 33 s, and
      // child 29 until 4 s, which is already past when it runs.
      float wait = k == 0 ? 0.0f : k == CS_CONTEXTS - 1 ? 4.0f : 5.0f + (float)k;
      struct CsScript* child = child_script(wait, k == CS_CONTEXTS - 2 ? 40.0f : 0.0f);
      node(&link, CS_H_CREATE, 2, (uint32_t)child, as_bits(4.5f));
    }
    // This context is allocated outside the manager and run directly, so it takes neither a
    // context bit nor a queue id from the children.
    struct CsContext* c = script_alloc(sizeof *c);
    c->script = (uint32_t)level;
    c->root = CS_NOT_FOUND;
    ((RunFn)0x004D8B30)(c);
    return;
  }
  struct CsScript* cut = script();
  uint32_t* link = &cut->first;
  node(&link, CS_H_LOCK, 1, as_bits(-1.0f), 0);
  node(&link, CS_H_INSERT, 2, as_bits(1.5f), (uint32_t)record(0xA1, 0x11));
  // The event at 3 s is inserted before the one at 2 s, so running them in time order depends on
  // the heap and not on the order of insertion.
  node(&link, CS_H_INSERT, 2, as_bits(3.0f), (uint32_t)record(0xA3, 0x13));
  node(&link, CS_H_INSERT, 2, as_bits(2.0f), (uint32_t)record(0xA2, 0x12));
  node(&link, CS_H_CREATE, 2, (uint32_t)child_script(6.0f, 0.0f), as_bits(5.0f));
  node(&link, CS_H_WAIT, 1, as_bits(10.0f), 0)->stop = 1;
  node(&link, CS_H_LOCK, 1, as_bits(12.0f), 0);
  node(&link, CS_H_VALUE, 1, 9, 0);
  create_entry()(MANAGER(CS_MANAGER), cut, 0.0f);
}

static const struct CsEventRecord g_foreign = {0xF0, 0xF1, 0, 0, 0, 0};

// One frame of the game at frame / 30 s: due events, due contexts, and at
// frame 5 an event of the game's own, 20 s on; then the cutscene update.
void __cdecl scenario_frame(int frame) {
  // Events run before contexts, so an event that a context inserts in this frame waits for the
  // next one even if its time has passed. The update comes last and sees the results of both.
  float now = (float)frame / 30.0f;
  H->frame = (uint32_t)frame;
  CLOCK->now = now;
  ((RunDueFn)0x004B2D70)(PLAYER, now);
  ((ResumeFn)0x004D9640)(&MANAGER(CS_MANAGER)->queue, now);
  if (frame == 5) ((InsertFn)0x004B2B40)(PLAYER, 20.0f, &g_foreign);
  ((UpdateFn)0x004A00D0)();
}

// The section must be placed where CS_DIRECTORY points, since node() reads the table there. The
// used attribute keeps it although no code here names it.
__attribute__((section(".rdir"), used)) const void* const cs_directory[CS_DIR_COUNT] = {
    [CS_DIR_HANDLERS + CS_H_VALUE] = (void*)h_value,
    [CS_DIR_HANDLERS + CS_H_RESULT] = (void*)h_result,
    [CS_DIR_HANDLERS + CS_H_WAIT] = (void*)h_wait,
    [CS_DIR_HANDLERS + CS_H_INSERT] = (void*)h_insert,
    [CS_DIR_HANDLERS + CS_H_CREATE] = (void*)h_create,
    [CS_DIR_HANDLERS + CS_H_LOCK] = (void*)h_lock,
    [CS_DIR_HANDLERS + CS_H_ESP] = (void*)h_esp,
    [CS_DIR_HANDLERS + CS_H_CALL] = (void*)h_call,
    [CS_DIR_HANDLERS + CS_H_SPAWN] = (void*)0x004A4420,
    [CS_DIR_RESULT_VTABLE] = (void*)result_vtable,
    [CS_DIR_INSERT] = (void*)insert_body,
    [CS_DIR_RUN_DUE] = (void*)run_due_body,
    [CS_DIR_CREATE] = (void*)create_body,
    [CS_DIR_RESUME] = (void*)resume_body,
    [CS_DIR_RUN] = (void*)run_body,
    [CS_DIR_SCENARIO_SETUP] = (void*)scenario_setup,
    [CS_DIR_SCENARIO_FRAME] = (void*)scenario_frame,
    [CS_DIR_CONVERSATION_VTABLE] = (void*)conversation_vtable,
    [CS_DIR_LINE] = (void*)&g_line,
    [CS_DIR_SILENT_LINE] = (void*)&g_silent_line,
    [CS_DIR_UPDATE] = (void*)update_reference,
    [CS_DIR_CONVERSATION_SETUP] = (void*)conversation_setup,
};

// --- the game: the plain scenario skipped at frame 30 ---

enum Exit {
  EXIT_SKIPPED = 0,
  EXIT_NEVER_LOCKED = 2,    // the cutscene did not hold the clock locked before the skip
  EXIT_RAN_EARLY = 3,       // an owned event ran before the skip
  EXIT_STILL_LOCKED = 4,    // the skip left the clock locked
  EXIT_EVENTS_LEFT = 5,     // owned events were left, or ran out of order
  EXIT_FOREIGN_MOVED = 6,   // the game's own event ran or moved
  EXIT_CONTEXTS_LEFT = 7,   // the cutscene's contexts were not released
  EXIT_SCRIPT_LAYER = 8,    // a call of the script layer did not do what it should
};

// Counts executions from 0 in the order of the log and tests the target of the k-th. With fewer
// executions the answer is 0, so a missing event fails like a wrong one.
static int executed(int k, uint32_t target) {
  int seen = 0;
  for (uint32_t i = 0; i < H->log_count; ++i) {
    if (LOG[i].function != CS_LOG_EXECUTE) continue;
    if (seen++ == k) return LOG[i].words[0] == target;
  }
  return 0;
}

static int executes(void) {
  int n = 0;
  for (uint32_t i = 0; i < H->log_count; ++i) n += LOG[i].function == CS_LOG_EXECUTE;
  return n;
}

// ExitProcess does not return, so a later check runs only when the earlier ones have passed.
static void stop(enum Exit code, const char* name) {
  OutputDebugStringA(name);
  ExitProcess((UINT)code);
}

typedef uint32_t (*LaunchFn)(const char*);
typedef unsigned(__cdecl* CommandFn)(const uint32_t*);

// Each function of the script layer once or twice: two launches of one
// name and a failing one, lockControls, the spawner callback, the
// startConversation command twice (the second changes nothing), the
// conversation's reset through its vtable and its start of "farewell", a
// Plotwyn spawn; then one update of the conversation.
static void script_layer(void) {
  conversation_setup();
  // The setup leaves the conversation showing; clearing the flags leaves it to startConversation
  // to set them.
  CONVERSATION->flags = 0;
  // Just the low byte of a launch result is tested, so the upper bytes of eax may hold anything.
  int launched = (((LaunchFn)0x004A1320)("intro") & 0xFF) == 1 && (((LaunchFn)0x004A1320)("intro") & 0xFF) == 1 &&
                 (((LaunchFn)0x004A1320)("!missing") & 0xFF) == 0;
  ((void (*)(void))0x0049F8C0)();
  ((void(METHOD*)(void*, uint32_t, uint32_t))0x0048A7D0)(PLAYER, 0x11, 0x22);
  ((CommandFn)0x004A5660)(0);
  ((CommandFn)0x004A5660)(0);
  ((ThisFn)slot(CONVERSATION, 1))(CONVERSATION);
  int started = ((unsigned char(METHOD*)(void*, const char*))0x0045C950)(CONVERSATION, "farewell") != 0;
  struct CsScript* spawner = script();
  uint32_t* link = &spawner->first;
  node(&link, CS_H_SPAWN, 0, 0, 0);
  struct CsContext* c = script_alloc(sizeof *c);
  c->script = (uint32_t)spawner;
  c->root = CS_NOT_FOUND;
  ((RunFn)0x004D8B30)(c);
  ((void(METHOD*)(void*, uint32_t))0x0045D1A0)(CONVERSATION, 0);
  // The reset empties seen before the start marks "farewell", so exactly the value 2 shows that
  // both ran, and in that order. One lock and one entity show that neither call was lost or
  // doubled.
  if (!launched || !started || H->locks != 1 || H->entities != 1 || CONVERSATION->seen[0] != 2) {
    stop(EXIT_SCRIPT_LAYER, "cutscene: the script layer did not run as it should");
  }
}

void start(void) {
  scenario_setup(CS_VARIANT_PLAIN);
  // The last of these frames is at 29/30 s, before the first event at 1.5 s, so an execution found
  // here cannot come from the normal course of time.
  for (int frame = 1; frame < 30; ++frame) scenario_frame(frame);
  if (!(CLOCK->release < 0.0f)) stop(EXIT_NEVER_LOCKED, "cutscene: the clock was not locked before the skip");
  if (executes() != 0) stop(EXIT_RAN_EARLY, "cutscene: an owned event ran before the skip");
  H->cinematic_mask = 0x100000;
  scenario_frame(30);
  // Exact equality is meant: the skip has to set the release to this frame's own time, here 1.0,
  // not to the authored 12 s.
  if (CLOCK->release != CLOCK->now) stop(EXIT_STILL_LOCKED, "cutscene: the skip left the clock locked");
  if (executes() != 3 || !executed(0, 0xA1) || !executed(1, 0xA2) || !executed(2, 0xA3)) {
    stop(EXIT_EVENTS_LEFT, "cutscene: the owned events did not all run, earliest first");
  }
  // The one event left must be the frame 5 insert, still at 20 s, which shows that the skip ran
  // the cutscene's events alone.
  if (PLAYER->count != 1 || PLAYER->slots[PLAYER->heap[0].key].target != 0xF0 || PLAYER->heap[0].time != 20.0f) {
    stop(EXIT_FOREIGN_MOVED, "cutscene: the game's own event was disturbed");
  }
  // Both the waiting cutscene and the child queued for 5 s must be gone, from the context mask and
  // from the queue.
  if (MANAGER(CS_MANAGER)->context_mask != 0 || MANAGER(CS_MANAGER)->queue.count != 0) {
    stop(EXIT_CONTEXTS_LEFT, "cutscene: the cutscene's contexts were left");
  }
  script_layer();
  OutputDebugStringA("cutscene skipped in frame 30");
  ExitProcess(EXIT_SKIPPED);
}
