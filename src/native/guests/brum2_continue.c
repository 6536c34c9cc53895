// A stand-in Brum2.exe for Continue, the exact save load, the load page and
// the extraction revive. At the game's addresses: the main menu's show, its
// item lookup, label and enable calls, the command interner and the text
// lookup, the Continue handler, the pad manager; the save manager with its
// mode, slot and update calls, the header reader, the file loader and its
// lower loader; the load page's build, input and choose-file, the front
// end; the party list, the entity, character, level and money calls, the
// live objects and the get-up end. Every one logs its call into the world
// (continue_stand_in.h) at 0x00A41000; its set-up is at 0x004F0000.
// As a whole game it shows its main menu, prints the six labels, runs row
// 1's command and updates its save manager twice: its header reader and
// lower loader open the leaf they are given in the save folder and print
// what they read. It ends with the number of failed checks.
#include "checks.h"
#include "continue_stand_in.h"
#include "guest_text.h"

// The whole state lives in this one struct at a fixed address, so a test can set a switch or read
// the log without asking the guest.
#define W ((struct ContinueStandIn*)CONTINUE_STAND_IN_AT)
#define THISCALL __attribute__((thiscall))
#define STDCALL __attribute__((stdcall))
#define AT(va) (*(uint32_t*)(va))
#define SAVE_FOLDER "S:\\Mardellion\\Brum Saga 2\\Save\\"

_Static_assert(sizeof(struct ContinueStandIn) <= 0x20000, "the world outgrows its section");
// These offsets must match the layout that callers at the game's addresses work with. A field
// added or resized ahead of one of them stops the build here instead of shifting reads silently.
_Static_assert(__builtin_offsetof(struct ContinueItem, command) == 36, "an item's command");
_Static_assert(__builtin_offsetof(struct ContinueManager, mode) == 212, "the manager's mode");
_Static_assert(__builtin_offsetof(struct ContinueManager, entries) == 228, "the slot entries");
_Static_assert(__builtin_offsetof(struct ContinueEntity, getting_up) == 0x60C, "the get-up flag");
_Static_assert(__builtin_offsetof(struct ContinueCharacter, actor) == 0xC0, "the live object");
_Static_assert(__builtin_offsetof(struct ContinueActor, down) == 52, "the down flag");

// The six items' names and the Continue command's text, where the game
// keeps them.
static const uint32_t kRowNames[6] = {0x006A135C, 0x006A134C, 0x006A1290, 0x006A12D8, 0x006A133C, 0x006A1280};
// The names, their addresses, the labels and the commands are parallel tables: the set-up joins
// them by index, so a change of order must be made in all four.
static const char* const kNames[6] = {"main_new", "main_load", "main_vault", "main_review", "main_options",
                                      "main_online"};
static const char* const kLabels[6] = {"new game", "load game", "trial vault", "review", "options", "Play Online"};
static const char* const kCommands[6] = {"startnewgame", "openmenu load", "openmenu trialvault", "openmenu review",
                                         "openmenu options", "openmenu online"};

// Writes at most size - 1 characters and then the end, so size must be at least 1. A null source
// gives an empty text, which note relies on for calls without one.
static void copy_text(char* to, const char* from, unsigned size) {
  unsigned i = 0;
  for (; from && from[i] && i + 1 < size; ++i) to[i] = from[i];
  to[i] = 0;
}

// The text already in the buffer must end within size. When it is full, size - n is 1 and only the
// end is written again, so nothing runs over.
static void append(char* to, const char* more, unsigned size) {
  unsigned n = 0;
  while (to[n]) ++n;
  copy_text(to + n, more, size - n);
}

static void append_number(char* to, uint32_t v, unsigned size) {
  // Twelve bytes hold the ten digits of the largest 32-bit number and the end that is written
  // where put_number stopped.
  char text[12];
  *put_number(text, v) = 0;
  append(to, text, size);
}

// Records one call in a ring. log_count keeps rising past CONTINUE_LOG_MAX, so it gives the total
// while the ring holds the latest calls. The text is copied, so it shows what the pointer held at
// the time of the call.
static void note(uint32_t callee, const void* ecx, uint32_t a0, uint32_t a1, uint32_t a2, uint32_t a3, uint32_t a4,
                 const char* text) {
  struct ContinueCall* c = &W->log[W->log_count % CONTINUE_LOG_MAX];
  ++W->log_count;
  c->callee = callee;
  c->ecx = (uint32_t)ecx;
  c->args[0] = a0;
  c->args[1] = a1;
  c->args[2] = a2;
  c->args[3] = a3;
  c->args[4] = a4;
  copy_text(c->text, text, CONTINUE_TEXT_MAX);
}
#define NOTE0(callee, ecx) note(callee, ecx, 0, 0, 0, 0, 0, 0)
#define NOTE1(callee, ecx, a) note(callee, ecx, (uint32_t)(a), 0, 0, 0, 0, 0)

static void say(const char* text) {
  // Silent until files is set, which start does; a world fresh from the set-up prints nothing.
  if (W->files) OutputDebugStringA(text);
}

// --- the main menu --------------------------------------------------------

static uint32_t intern_text(const char* text) {
  // A text seen before gets its old id back, so comparing ids is enough to compare texts. The
  // first text, "startnewgame", gets 0x02000001.
  for (uint32_t i = 0; i < W->interned_count; ++i) {
    if (same_text(W->interned[i], text)) return 0x02000000u | (i + 1);
  }
  // A full table answers 0, which cannot be a real id because the top byte of those is 2 and their
  // index starts at 1.
  if (W->interned_count == 16) return 0;
  copy_text(W->interned[W->interned_count], text, 32);
  return 0x02000000u | ++W->interned_count;
}

// Turns an id back into its text: 0x02000003 gives entry 2. For id 0 the subtraction wraps to a
// huge index, and the top byte is wrong as well, so the answer is null.
static const char* interned(uint32_t id) {
  uint32_t i = (id & 0xFFFFFF) - 1;
  return (id >> 24) == 2 && i < W->interned_count ? W->interned[i] : 0;
}

// The asm label gives the function the exact symbol that the jumps near the end of the file name.
// It stands on a separate declaration because a definition cannot carry one; the functions below
// follow the same pattern.
uint32_t THISCALL stand_in_intern(void* self, const char* text, uint32_t length, uint32_t kind)
    __asm__("_stand_in_intern");
uint32_t THISCALL stand_in_intern(void* self, const char* text, uint32_t length, uint32_t kind) {
  note(CALLEE_INTERN, self, (uint32_t)text, length, kind, 0, 0, text);
  // Bit 0 refuses "continue" and bit 1 "port_lan_join", so 3 refuses both. The call is logged
  // first, so a refused attempt still shows, and nothing is added to the table.
  if (((W->intern_refused & 1) && same_text(text, "continue")) ||
      ((W->intern_refused & 2) && same_text(text, "port_lan_join"))) {
    return 0;
  }
  return intern_text(text);
}

void* stand_in_interner(void) __asm__("_stand_in_interner");
void* stand_in_interner(void) {
  NOTE0(CALLEE_INTERNER, 0);
  return &W->interner;
}

const char* stand_in_text_lookup(const char* text) __asm__("_stand_in_text_lookup");
const char* stand_in_text_lookup(const char* text) {
  note(CALLEE_TEXT_LOOKUP, 0, (uint32_t)text, 0, 0, 0, 0, text);
  // Answers one configured text and null for the rest. An empty lookup_from, as the set-up leaves
  // it, means that no text is found.
  return W->lookup_from[0] && same_text(text, W->lookup_from) ? W->lookup_to : 0;
}

// A row whose name is empty is passed over, so clearing a name takes that row out of the menu for
// the lookup, label and enable calls alike.
static struct ContinueItem* item_named(const char* name) {
  for (int i = 0; i < 6; ++i) {
    if (W->items[i].name[0] && same_text(W->items[i].name, name)) return &W->items[i];
  }
  return 0;
}

void* THISCALL stand_in_find_item(void* menu, const char* name) __asm__("_stand_in_find_item");
void* THISCALL stand_in_find_item(void* menu, const char* name) {
  note(CALLEE_FIND_ITEM, menu, (uint32_t)name, 0, 0, 0, 0, name);
  return item_named(name);
}

void stand_in_set_label(void* menu, const char* name, const char* text) __asm__("_stand_in_set_label");
void stand_in_set_label(void* menu, const char* name, const char* text) {
  note(CALLEE_SET_LABEL, 0, (uint32_t)menu, (uint32_t)name, (uint32_t)text, 0, 0, text);
  struct ContinueItem* item = item_named(name);
  // An unknown name changes no row, but the call is already in the log. A label too long for the
  // item is cut to fit.
  if (item) copy_text(item->label, text, sizeof item->label);
}

void THISCALL stand_in_enable(void* menu, const char* name, uint32_t flag) __asm__("_stand_in_enable");
void THISCALL stand_in_enable(void* menu, const char* name, uint32_t flag) {
  note(CALLEE_ENABLE, menu, (uint32_t)name, flag, 0, 0, 0, name);
  struct ContinueItem* item = item_named(name);
  if (item) item->enabled = flag;
}

void THISCALL stand_in_menu_show(void* menu) __asm__("_stand_in_menu_show");
void THISCALL stand_in_menu_show(void* menu) { NOTE0(CALLEE_MENU_SHOW, menu); }

void THISCALL stand_in_before_continue(void* menu) __asm__("_stand_in_before_continue");
void THISCALL stand_in_before_continue(void* menu) { NOTE0(CALLEE_BEFORE_CONTINUE, menu); }

uint32_t STDCALL stand_in_continue_handler(uint32_t arg) __asm__("_stand_in_continue_handler");
uint32_t STDCALL stand_in_continue_handler(uint32_t arg) {
  NOTE1(CALLEE_CONTINUE_HANDLER, 0, arg);
  say("the game's own Continue handler ran");
  // Differs from the 0 that start expects once row 1 is Continue, so the check there shows whether
  // this body answered the call.
  return 0x600D;
}

void stand_in_after_load(void) __asm__("_stand_in_after_load");
void stand_in_after_load(void) {
  NOTE0(CALLEE_AFTER_LOAD, 0);
  // Counted apart from the log so that start can check for exactly one call after a Continue.
  ++W->after_loads;
}

void* stand_in_pad_manager(void) __asm__("_stand_in_pad_manager");
void* stand_in_pad_manager(void) {
  NOTE0(CALLEE_PAD_MANAGER, 0);
  return &W->pads;
}

// Reached through slot 26 of the pads' vtable, which the set-up fills, and not through a fixed
// address.
void THISCALL stand_in_select_primary(struct ContinuePads* pads, uint32_t player) __asm__("_stand_in_select_primary");
void THISCALL stand_in_select_primary(struct ContinuePads* pads, uint32_t player) {
  NOTE1(CALLEE_SELECT_PRIMARY, pads, player);
  // With pads_refuse set the call is logged but the selection stays as it was, 0xFF after the
  // set-up.
  if (!W->pads_refuse) pads->selected = player;
}

// --- the save manager and its files ---------------------------------------

void* stand_in_save_manager(void) __asm__("_stand_in_save_manager");
void* stand_in_save_manager(void) {
  NOTE0(CALLEE_SAVE_MANAGER, 0);
  return &W->manager;
}

void THISCALL stand_in_set_mode(struct ContinueManager* m, uint32_t mode) __asm__("_stand_in_set_mode");
void THISCALL stand_in_set_mode(struct ContinueManager* m, uint32_t mode) {
  NOTE1(CALLEE_SET_MODE, m, mode);
  // A refused mode also stops the steps that follow: choose_slot requests a load only in mode 3,
  // and the update acts only in that mode.
  if (!W->mode_refused) m->mode = mode;
}

void THISCALL stand_in_begin_loading(struct ContinueManager* m, uint32_t zero) __asm__("_stand_in_begin_loading");
void THISCALL stand_in_begin_loading(struct ContinueManager* m, uint32_t zero) {
  NOTE1(CALLEE_BEGIN_LOADING, m, zero);
}

void THISCALL stand_in_choose_slot(struct ContinueManager* m, uint32_t slot) __asm__("_stand_in_choose_slot");
void THISCALL stand_in_choose_slot(struct ContinueManager* m, uint32_t slot) {
  NOTE1(CALLEE_CHOOSE_SLOT, m, slot);
  m->selected = (uint8_t)slot;
  // The mode must be set before the slot is chosen. State 0x1C is the request that the next
  // manager update picks up; in another mode just the slot number is stored.
  if (!W->dispatch_refused && m->mode == 3) m->state = 0x1C;
}

void* stand_in_header_reader(void) __asm__("_stand_in_header_reader");
void* stand_in_header_reader(void) {
  NOTE0(CALLEE_HEADER_READER, 0);
  return &W->reader;
}

// The first 128 bytes of the save folder's leaf; 0 when it cannot be read.
static int read_save(const char* leaf, char* out) {
  // The initializer fills the rest of the array with zeros, which gives append the end it looks
  // for.
  char path[128] = SAVE_FOLDER;
  append(path, leaf, sizeof path);
  HANDLE h = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ, 0, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, 0);
  if (h == INVALID_HANDLE_VALUE) return 0;
  DWORD got = 0;
  // A file shorter than 128 bytes counts as unreadable. No end is written after the bytes, so a
  // caller that wants text must supply its own.
  int ok = ReadFile(h, out, 128, &got, 0) && got == 128;
  CloseHandle(h);
  return ok;
}

uint32_t THISCALL stand_in_read_header(void* reader, uint32_t zero, const char* leaf, uint8_t* dest)
    __asm__("_stand_in_read_header");
// Works in two ways: with files set it reads the real leaf, otherwise the world's switches decide
// the outcome. Dest must have room for at least 165 bytes, since the flag at 164 is written too.
uint32_t THISCALL stand_in_read_header(void* reader, uint32_t zero, const char* leaf, uint8_t* dest) {
  note(CALLEE_READ_HEADER, reader, zero, (uint32_t)leaf, (uint32_t)dest, 0, 0, leaf);
  if (W->files) {
    // Failure is told by the low byte alone. The upper bits are set on purpose, so a caller that
    // tests the whole register would take this for success.
    if (!read_save(leaf, (char*)dest)) return 0xFFFFFF00u;
  } else {
    // '*' fails every leaf; another value fails the leaf whose ninth character matches. For
    // "saveslot3.save" that is '3', so header_fails '3' fails slot 3 alone.
    if (W->header_fails == '*' || (uint8_t)leaf[8] == W->header_fails) return 0xFFFFFF00u;
    if (!W->header_unnamed) copy_text((char*)dest, leaf, 32);
  }
  // Zero marks the entry as holding a save. The set-up puts 1 in each entry, and the page builder
  // skips entries that are not zero.
  dest[164] = 0;
  return 1;
}

typedef uint32_t(THISCALL* LoaderFn)(void*, uint32_t, const char*);

uint32_t THISCALL stand_in_lower_loader(void* self, uint32_t a, const char* name) __asm__("_stand_in_lower_loader");
uint32_t THISCALL stand_in_lower_loader(void* self, uint32_t a, const char* name) {
  note(CALLEE_LOWER_LOADER, self, a, (uint32_t)name, 0, 0, 0, name);
  // Without files no disk is touched, and the answer is whatever the test chose; the set-up makes
  // it 1, success.
  if (!W->files) return W->loader_result;
  // One byte more than read_save fills, so the last zero always ends the text for append.
  char header[129] = {0};
  if (!read_save(name, header)) return 0;
  char line[160] = "loaded ";
  append(line, name, sizeof line);
  say(line);
  // The buffer is used again: copy_text ends the text after "header ", so the append starts there
  // and not behind the earlier line. The header shows up to its first zero byte.
  copy_text(line, "header ", sizeof line);
  append(line, header, sizeof line);
  say(line);
  return 1;
}

uint32_t THISCALL stand_in_file_loader(void* self, uint32_t a, const char* name) __asm__("_stand_in_file_loader");
uint32_t THISCALL stand_in_file_loader(void* self, uint32_t a, const char* name) {
  note(CALLEE_FILE_LOADER, self, a, (uint32_t)name, 0, 0, 0, name);
  // Goes through the lower loader's fixed address instead of calling the function, so an override
  // placed there sees the call. Only the low byte of its answer counts.
  return ((LoaderFn)0x0055FCD0)(self, a, name) & 0xFF;
}

// A requested load opens the selected slot's file through the file loader.
void THISCALL stand_in_manager_update(struct ContinueManager* m) __asm__("_stand_in_manager_update");
void THISCALL stand_in_manager_update(struct ContinueManager* m) {
  NOTE0(CALLEE_MANAGER_UPDATE, m);
  // Both the mode and the state must match. A finished load leaves state 1 or 0x1D, so a second
  // update does not load again.
  if (m->mode != 3 || m->state != 0x1C) return;
  // The switch drops the request without opening a file, leaving the manager idle in mode 0 and
  // state 0.
  if (W->update_idles) {
    m->mode = 0;
    m->state = 0;
    return;
  }
  // Slot 3 gives "saveslot3.save". The 16 bytes just hold a two-digit slot: eight letters, two
  // digits, ".save" and the end.
  char name[16] = "saveslot";
  append_number(name, m->selected, sizeof name);
  append(name, ".save", sizeof name);
  // State 1 means loaded and 0x1D failed. The call takes the file loader's fixed address, which in
  // turn calls the lower loader's.
  m->state = ((LoaderFn)0x0055FF00)(m, 0, name) ? 1 : 0x1D;
}

// --- the load page -----------------------------------------------------------

void THISCALL stand_in_file_count(struct ContinueManager* m) __asm__("_stand_in_file_count");
void THISCALL stand_in_file_count(struct ContinueManager* m) { NOTE1(CALLEE_FILE_COUNT, m, m->file_count); }

// The game's page: a row of each slot holding a save, in slot order.
void THISCALL stand_in_page_built(struct ContinueManager* m) __asm__("_stand_in_page_built");
void THISCALL stand_in_page_built(struct ContinueManager* m) {
  NOTE0(CALLEE_PAGE_BUILT, m);
  uint32_t index = *(uint32_t*)(W->popup + 0x403C);
  // Three pages of 0x1560 bytes follow a 24-byte head and end at 0x4038, just before the index at
  // 0x403C. An index of 3 or more falls back to page 0.
  uint8_t* page = W->popup + (index >= 3 ? 0 : index) * 0x1560 + 24;
  // Clears the rows, the bit masks and the counts of an earlier build but keeps the page's first
  // 0x400 bytes. The masks are only added to below, so old bits would otherwise stay.
  memset(page + 0x400, 0, 0x1560 - 0x400);
  uint32_t rows = 0;
  for (uint32_t k = 0; k < 10 && rows < 10; ++k) {
    // Slots without a save take no row, so row and slot numbers differ: saves in slots 2 and 5
    // become rows 0 and 1.
    if (m->entries[k][164] != 0) continue;
    char* slot = (char*)page + 0x400 + 128 * rows;
    copy_text(slot, "SAVE SLOT ", 128);
    append_number(slot, k, 128);
    // The command carries the slot number, not the row. In the example above, row 1 holds
    // "saveloadChooseFile(5)".
    char* command = (char*)page + 0x901 + 128 * rows;
    copy_text(command, "saveloadChooseFile(", 128);
    append_number(command, k, 128);
    append(command, ")", 128);
    *(uint32_t*)(page + 0x1304) |= 1u << rows;
    *(uint32_t*)(page + 0x130C) |= 1u << rows;
    ++rows;
  }
  // rows_skew makes the stored count disagree with the rows really written; it is 0 after the
  // set-up.
  page[0x1558] = (uint8_t)(rows + W->rows_skew);
  page[0x1559] = 10;
}

void THISCALL stand_in_page_input(void* popup, uint32_t arg) __asm__("_stand_in_page_input");
void THISCALL stand_in_page_input(void* popup, uint32_t arg) { NOTE1(CALLEE_PAGE_INPUT, popup, arg); }

void THISCALL stand_in_choose_file(void* self, struct ContinueObject* command) __asm__("_stand_in_choose_file");
void THISCALL stand_in_choose_file(void* self, struct ContinueObject* command) {
  NOTE1(CALLEE_CHOOSE_FILE, self, command);
  // The slot comes from the world's game_choice, not from the command, so a test can tell this
  // body's choice from one read out of the command.
  W->manager.selected = (uint8_t)W->game_choice;
}

void* THISCALL stand_in_command_argument(struct ContinueObject* command, uint32_t zero)
    __asm__("_stand_in_command_argument");
void* THISCALL stand_in_command_argument(struct ContinueObject* command, uint32_t zero) {
  NOTE1(CALLEE_COMMAND_ARGUMENT, command, zero);
  // One argument object serves all commands, so its value must be read before the next call
  // overwrites it.
  W->argument.value = command->value;
  return &W->argument;
}

int32_t THISCALL stand_in_argument_value(struct ContinueObject* argument) __asm__("_stand_in_argument_value");
int32_t THISCALL stand_in_argument_value(struct ContinueObject* argument) {
  NOTE0(CALLEE_ARGUMENT_VALUE, argument);
  return argument->value;
}

void* stand_in_front_end(void) __asm__("_stand_in_front_end");
void* stand_in_front_end(void) {
  NOTE0(CALLEE_FRONT_END, 0);
  return &W->front_end;
}

void THISCALL stand_in_input_record(void* front_end, int8_t* record, uint32_t zero) __asm__("_stand_in_input_record");
void THISCALL stand_in_input_record(void* front_end, int8_t* record, uint32_t zero) {
  // The record's first word is logged before it is changed, so the log shows what the caller
  // passed in.
  note(CALLEE_INPUT_RECORD, front_end, (uint32_t)record, zero, *(uint32_t*)record, 0, 0, 0);
  // A step is handed over once: the world's copy is cleared at once, so the next call reads 0 and
  // the selection does not keep moving.
  record[1] = (int8_t)W->step;
  W->step = 0;
}

void THISCALL stand_in_acknowledge(void* front_end, uint32_t zero) __asm__("_stand_in_acknowledge");
void THISCALL stand_in_acknowledge(void* front_end, uint32_t zero) { NOTE1(CALLEE_ACKNOWLEDGE, front_end, zero); }

void THISCALL stand_in_page_redraw(void* popup) __asm__("_stand_in_page_redraw");
void THISCALL stand_in_page_redraw(void* popup) { NOTE0(CALLEE_PAGE_REDRAW, popup); }

// --- the party and the revive -------------------------------------------------

void* stand_in_save_object(void) __asm__("_stand_in_save_object");
void* stand_in_save_object(void) {
  NOTE0(CALLEE_SAVE_OBJECT, 0);
  return &W->save_object;
}

void THISCALL stand_in_party_list(void* save, uint32_t* buffer, uint32_t all, uint32_t zero)
    __asm__("_stand_in_party_list");
// The buffer needs at least six words, as the count goes to word 5. All CONTINUE_PARTY handles are
// copied even when party_count is lower, so the caller has to go by the count.
void THISCALL stand_in_party_list(void* save, uint32_t* buffer, uint32_t all, uint32_t zero) {
  note(CALLEE_PARTY_LIST, save, (uint32_t)buffer, all, zero, 0, 0, 0);
  for (int i = 0; i < CONTINUE_PARTY; ++i) buffer[i] = W->party_handles[i];
  buffer[5] = W->party_count;
}

void* stand_in_entity_of(uint32_t handle) __asm__("_stand_in_entity_of");
void* stand_in_entity_of(uint32_t handle) {
  NOTE1(CALLEE_ENTITY_OF, 0, handle);
  // Handles start at 1: handle 1 is entities[0]. Zero and handles past the party give null.
  return handle >= 1 && handle <= CONTINUE_PARTY ? &W->entities[handle - 1] : 0;
}

void* THISCALL stand_in_character_of(struct ContinueEntity* e) __asm__("_stand_in_character_of");
void* THISCALL stand_in_character_of(struct ContinueEntity* e) {
  NOTE0(CALLEE_CHARACTER_OF, e);
  return (void*)e->character;
}

// The level is AX: the upper half is not the game's.
uint32_t THISCALL stand_in_level(struct ContinueCharacter* c) __asm__("_stand_in_level");
uint32_t THISCALL stand_in_level(struct ContinueCharacter* c) {
  NOTE0(CALLEE_LEVEL, c);
  // The cast to uint16_t keeps a negative level from spilling into the upper half. Level 12 comes
  // back as 0xBEEF000C.
  return 0xBEEF0000u | (uint16_t)c->level;
}

uint32_t THISCALL stand_in_fallen(struct ContinueActor* a) __asm__("_stand_in_fallen");
uint32_t THISCALL stand_in_fallen(struct ContinueActor* a) {
  NOTE0(CALLEE_FALLEN, a);
  // Just the low byte is the answer. The rest is never zero, so a test of the whole register would
  // call each actor fallen.
  return 0xABCDEF00u | (a->fallen ? 1 : 0);
}

// Slot 7 of the actor's vtable. It changes the actor alone; the entity's health and energy have
// their own calls.
void THISCALL stand_in_life(struct ContinueActor* a) __asm__("_stand_in_life");
void THISCALL stand_in_life(struct ContinueActor* a) {
  NOTE0(CALLEE_LIFE, a);
  a->fallen = 0;
  a->vitality = 1;
  a->down = 0;
}

void THISCALL stand_in_set_health(struct ContinueEntity* e, uint32_t bits) __asm__("_stand_in_set_health");
// The value is taken as a plain 32-bit word, so the log keeps its exact bits: 100.0f appears as
// 0x42C80000.
void THISCALL stand_in_set_health(struct ContinueEntity* e, uint32_t bits) {
  NOTE1(CALLEE_SET_HEALTH, e, bits);
  e->health = bits;
}

void THISCALL stand_in_set_energy(struct ContinueEntity* e, uint32_t bits) __asm__("_stand_in_set_energy");
void THISCALL stand_in_set_energy(struct ContinueEntity* e, uint32_t bits) {
  NOTE1(CALLEE_SET_ENERGY, e, bits);
  e->energy = bits;
}

void THISCALL stand_in_get_up(struct ContinueEntity* e, uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint32_t f)
    __asm__("_stand_in_get_up");
void THISCALL stand_in_get_up(struct ContinueEntity* e, uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint32_t f) {
  note(CALLEE_GET_UP, e, a, b, c, d, f, 0);
  // The flag stays set until something outside this function clears it; the get-up end below
  // merely logs its call.
  e->getting_up = 1;
}

void THISCALL stand_in_get_up_end(struct ContinueEntity* e, uint32_t a, uint32_t health)
    __asm__("_stand_in_get_up_end");
void THISCALL stand_in_get_up_end(struct ContinueEntity* e, uint32_t a, uint32_t health) {
  note(CALLEE_GET_UP_END, e, a, health, 0, 0, 0, 0);
}

void* stand_in_money_object(void) __asm__("_stand_in_money_object");
void* stand_in_money_object(void) {
  NOTE0(CALLEE_MONEY_OBJECT, 0);
  // no_money gives the caller a null object, the case where there is no purse to read or charge.
  return W->no_money ? 0 : &W->money;
}

int32_t THISCALL stand_in_money(struct ContinueObject* m) __asm__("_stand_in_money");
int32_t THISCALL stand_in_money(struct ContinueObject* m) {
  NOTE0(CALLEE_MONEY, m);
  return m->value;
}

void THISCALL stand_in_set_money(struct ContinueObject* m, int32_t value) __asm__("_stand_in_set_money");
void THISCALL stand_in_set_money(struct ContinueObject* m, int32_t value) {
  NOTE1(CALLEE_SET_MONEY, m, value);
  m->value = value;
}

// --- the world ---------------------------------------------------------------

void continue_stand_in_setup(void) __asm__("_continue_stand_in_setup");
// Can be called again between tests. Clearing the world comes first because it also wipes the
// switches, the log and the interned texts that the later steps fill in.
void continue_stand_in_setup(void) {
  memset(W, 0, sizeof *W);
  W->loader_result = 1;
  for (int i = 0; i < 6; ++i) {
    // Copies just the name and its end, without padding. That matters because the places lie close
    // together: 0x006A1280 and 0x006A1290 are 16 bytes apart.
    copy_text((char*)kRowNames[i], kNames[i], 32);
    copy_text(W->items[i].name, kNames[i], sizeof W->items[i].name);
    copy_text(W->items[i].label, kLabels[i], sizeof W->items[i].label);
    W->items[i].command = intern_text(kCommands[i]);
    W->items[i].enabled = 1;
  }
  copy_text((char*)0x006A385C, "continue", 9);
  W->pads_vtable[26] = (uint32_t)stand_in_select_primary;
  W->pads.vtable = (uint32_t)W->pads_vtable;
  W->pads.selected = 0xFF;
  // Each slot starts out empty; a test or a header read that succeeds turns its flag to 0.
  for (int k = 0; k < 10; ++k) W->manager.entries[k][164] = 1;
  AT(0x008B13EC) = (uint32_t)W->popup;
  W->front_end_vtable[126] = (uint32_t)stand_in_input_record;
  W->front_end_vtable[58] = (uint32_t)stand_in_acknowledge;
  W->front_end.vtable = (uint32_t)W->front_end_vtable;
  W->argument_vtable[4] = (uint32_t)stand_in_argument_value;
  W->argument.vtable = (uint32_t)W->argument_vtable;
  W->save_vtable[72] = (uint32_t)stand_in_party_list;
  W->save_object.vtable = (uint32_t)W->save_vtable;
  W->entity_vtable[105] = (uint32_t)stand_in_set_health;
  W->entity_vtable[106] = (uint32_t)stand_in_set_energy;
  W->entity_vtable[135] = (uint32_t)stand_in_get_up;
  W->actor_vtable[7] = (uint32_t)stand_in_life;
  W->actor_vtable[10] = (uint32_t)stand_in_fallen;
  // Three actors more than the party has get the vtable too, while no character points to them
  // yet.
  for (int i = 0; i < CONTINUE_PARTY + 3; ++i) W->actors[i].vtable = (uint32_t)W->actor_vtable;
  for (int i = 0; i < CONTINUE_PARTY; ++i) {
    struct ContinueEntity* e = &W->entities[i];
    e->vtable = (uint32_t)W->entity_vtable;
    e->character = (uint32_t)&W->characters[i];
    // Each member gets different numbers, 100, 101 and so on for health and 10, 11 and so on for
    // level, so values taken from the wrong member show up.
    e->max_health = 100.0f + (float)i;
    e->max_energy = 50.0f + (float)i;
    W->characters[i].actor = (uint32_t)&W->actors[i];
    W->characters[i].level = (int16_t)(10 + i);
    W->party_handles[i] = (uint32_t)(i + 1);
  }
  W->party_count = CONTINUE_PARTY;
  W->money_vtable[9] = (uint32_t)stand_in_money;
  W->money_vtable[27] = (uint32_t)stand_in_set_money;
  W->money.vtable = (uint32_t)W->money_vtable;
  // The get-up's kind, the roster with no mission bonus.
  AT(0x0069D058) = 0x4B1D;
  AT(0x0071770C) = (uint32_t)W->roster;
  *(uint8_t*)0x00782728 = 255;
}

// --- the fixed places ---------------------------------------------------------

__asm__(".section .g41a,\"xr\"\n.org 0x460, 0xcc\njmp _stand_in_intern\n"
        ".section .g41d,\"xr\"\n.org 0x5a0, 0xcc\njmp _stand_in_character_of\n"
        ".section .g41f,\"xr\"\n.org 0xb10, 0xcc\njmp _stand_in_entity_of\n"
        ".section .g422,\"xr\"\n.org 0x0d0, 0xcc\njmp _stand_in_get_up_end\n"
        ".section .g46d,\"xr\"\n.org 0xce0, 0xcc\njmp _stand_in_save_object\n"
        ".section .g480,\"xr\"\n.org 0xa00, 0xcc\njmp _stand_in_money_object\n"
        ".section .g49f,\"xr\"\n.org 0x010, 0xcc\njmp _stand_in_choose_file\n"
        ".org 0x140, 0xcc\njmp _stand_in_after_load\n"
        ".section .g4ae,\"xr\"\n.org 0x850, 0xcc\njmp _stand_in_choose_slot\n"
        ".org 0xb80, 0xcc\njmp _stand_in_set_mode\n"
        ".org 0xce0, 0xcc\njmp _stand_in_begin_loading\n"
        ".section .g4b0,\"xr\"\n.org 0x800, 0xcc\njmp _stand_in_file_count\n"
        ".org 0xd20, 0xcc\njmp _stand_in_page_built\n"
        ".section .g4b1,\"xr\"\n.org 0x280, 0xcc\njmp _stand_in_manager_update\n"
        ".section .g4b2,\"xr\"\n.org 0x880, 0xcc\njmp _stand_in_save_manager\n"
        ".section .g4b8,\"xr\"\n.org 0x7c0, 0xcc\njmp _stand_in_level\n"
        ".section .g4d5,\"xr\"\n.org 0x830, 0xcc\njmp _stand_in_command_argument\n"
        ".section .g4f0,\"xr\"\njmp _continue_stand_in_setup\n"
        ".section .g551,\"xr\"\n.org 0xed0, 0xcc\njmp _stand_in_pad_manager\n"
        ".section .g55e,\"xr\"\n.org 0x9a0, 0xcc\njmp _stand_in_header_reader\n"
        ".section .g55f,\"xr\"\n.org 0x580, 0xcc\njmp _stand_in_read_header\n"
        ".org 0xcd0, 0xcc\njmp _stand_in_lower_loader\n"
        ".org 0xf00, 0xcc\njmp _stand_in_file_loader\n"
        ".section .g5ad,\"xr\"\n.org 0xc10, 0xcc\njmp _stand_in_find_item\n"
        ".org 0xcf0, 0xcc\njmp _stand_in_set_label\n"
        ".org 0xe70, 0xcc\njmp _stand_in_enable\n"
        ".section .g5bb,\"xr\"\n.org 0x920, 0xcc\njmp _stand_in_before_continue\n"
        ".section .g5c9,\"xr\"\n.org 0x260, 0xcc\njmp _stand_in_menu_show\n"
        ".section .g5d8,\"xr\"\n.org 0x920, 0xcc\njmp _stand_in_front_end\n"
        ".section .g5e9,\"xr\"\n.org 0xc90, 0xcc\njmp _stand_in_page_redraw\n"
        ".org 0xd30, 0xcc\njmp _stand_in_page_input\n"
        ".section .g5f2,\"xr\"\n.org 0xb70, 0xcc\njmp _stand_in_continue_handler\n"
        ".section .g602,\"xr\"\n.org 0x200, 0xcc\njmp _stand_in_interner\n"
        ".section .g629,\"xr\"\n.org 0xbf0, 0xcc\njmp _stand_in_text_lookup\n"
        ".section .dA41,\"bw\"\n.space 0x20000\n"
        ".text\n");

// --- the game -------------------------------------------------------------------

typedef void(THISCALL* MenuFn)(void*);
// The handler takes its argument off the stack itself, so this type must keep STDCALL; a plain
// call would leave the stack out of step.
typedef uint32_t(STDCALL* HandlerFn)(uint32_t);
typedef void(THISCALL* UpdateFn)(struct ContinueManager*);

int start(void) {
  continue_stand_in_setup();
  // Must follow the set-up, which clears it. From here on the loaders read the save folder and say
  // prints.
  W->files = 1;
  ((MenuFn)0x005C9260)(&W->menu);
  char rows[256] = "rows: ";
  // The labels are read after the menu's show has run through its fixed address, so a label
  // changed during that call is the one printed.
  for (int i = 0; i < 6; ++i) {
    if (i) append(rows, "|", sizeof rows);
    append(rows, W->items[i].label, sizeof rows);
  }
  say(rows);
  // Row 1's command is judged by its text after the show. Left as the set-up made it, it is
  // "startnewgame", and the other branch prints it.
  const char* command = interned(W->items[0].command);
  int continued = command && same_text(command, "continue");
  if (continued) {
    CHECK(((HandlerFn)0x005F2B70)(0) == 0);
  } else {
    char line[64] = "command ";
    // An id that has no entry gives a null text and prints as "?".
    append(line, command ? command : "?", sizeof line);
    say(line);
  }
  // The first update serves a pending load. The second must find nothing to do, so a load that was
  // asked for twice would show.
  for (int i = 0; i < 2; ++i) ((UpdateFn)0x004B1280)(&W->manager);
  if (continued) {
    // State 1 is set by a load that succeeded; 0x1D here would mean that the file loader answered
    // 0.
    CHECK(W->manager.state == 1);
    CHECK(W->after_loads == 1);
  }
  ExitProcess(failures);
  return 0;
}
