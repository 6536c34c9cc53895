// A stand-in Brum2.exe with the game's boot code at the game's addresses:
// the DirectX check (it answers "absent"), the console (it records each
// command and answers AL 1), the command executor, the main-menu opener,
// the new-game initializer (it issues "runscript menus/new_game" at the
// console unless told not to), the intro splash tick (it records the phase
// object's start stamp), the storage check (push ECX, ESI, EDI, mov ESI,
// ECX, a 0.7 s spin, then the rest answers the word at ESI and pops them)
// and the options menu set-up; the console command registry's getter and
// its register method (virtual slot 4), which keeps the name pointer. Its
// world (boot_stand_in.h) sits at 0x007AD000 and its set-up at 0x0049F000.
// As a game it calls each once and says what they did: "[guest] boot: ...".
#include <windows.h>

#include "boot_stand_in.h"
#include "guest_text.h"

#define W ((struct BootStandIn*)BOOT_STAND_IN_AT)
#define THISCALL __attribute__((thiscall))

typedef unsigned char(THISCALL* ConsoleFn)(void*, const char*);

static void copy_text(char* out, const char* text) {
  int i = 0;
  for (; text && text[i] && i < BOOT_COMMAND_MAX - 1; ++i) out[i] = text[i];
  out[i] = 0;
}

unsigned char THISCALL console_body(void* self, const char* command) __asm__("_console_body");
unsigned char THISCALL console_body(void* self, const char* command) {
  (void)self;
  ++W->console_calls;
  copy_text(W->last_command, command);
  return 1;
}

unsigned char THISCALL executor_body(void* self, const char* command) __asm__("_executor_body");
unsigned char THISCALL executor_body(void* self, const char* command) {
  ++W->executor_calls;
  W->executor_this = (uint32_t)self;
  copy_text(W->executed, command);
  return 1;
}

void menu_open_body(void) __asm__("_menu_open_body");
void menu_open_body(void) { ++W->menu_opens; }

void initializer_body(void) __asm__("_initializer_body");
void initializer_body(void) {
  ++W->initializer_calls;
  const char* script = W->initializer_without_script ? "exec party_defaults" : "runscript menus/new_game 1";
  ((ConsoleFn)0x0055BEB0)((void*)BOOT_CONSOLE_OBJECT, script);
}

void THISCALL splash_body(float* phase) __asm__("_splash_body");
void THISCALL splash_body(float* phase) {
  ++W->splash_ticks;
  W->splash_stamp_seen = phase ? phase[9] : 0.0f;
}

void storage_spin(void) __asm__("_storage_spin");
void storage_spin(void) {
  ++W->storage_spins;
  DWORD start = GetTickCount();
  while (GetTickCount() - start < W->storage_spin_ms) {
  }
}

void options_body(void) __asm__("_options_body");
void options_body(void) {
  ++W->options_calls;
  if (W->options_hook) ((void (*)(void))W->options_hook)();
}

uint32_t registry_getter(void) __asm__("_registry_getter");
uint32_t registry_getter(void) { return W->registry_absent ? 0 : (uint32_t)&W->registry_object; }

unsigned char THISCALL register_body(void* self, uint32_t name, uint32_t callback) __asm__("_register_body");
unsigned char THISCALL register_body(void* self, uint32_t name, uint32_t callback) {
  (void)self;
  if (W->registry_rejects || W->registered == BOOT_REGISTRY_MAX) return 0;
  W->names[W->registered] = name;
  W->callbacks[W->registered] = callback;
  ++W->registered;
  return 1;
}

uint32_t storage_rest(const uint32_t* object) __asm__("_storage_rest");
uint32_t storage_rest(const uint32_t* object) {
  ++W->storage_rests;
  return *object;
}

void boot_stand_in_setup(void) __asm__("_boot_stand_in_setup");

// The storage check's body, twice: at the game's address and a copy.
__asm__(".intel_syntax noprefix\n"
        ".macro STORAGE_CHECK\n"
        "push ecx\n"
        "push esi\n"
        "push edi\n"
        "mov esi, ecx\n"
        "call _storage_spin\n"
        ".endm\n"
        ".macro STORAGE_REST\n"
        "push esi\n"
        "call _storage_rest\n"
        "add esp, 4\n"
        "pop edi\n"
        "pop esi\n"
        "pop ecx\n"
        "ret\n"
        ".endm\n"
        ".section .g402,\"xr\"\n.org 0xba0, 0xcc\njmp _splash_body\n"
        ".section .g49f,\"xr\"\njmp _boot_stand_in_setup\n.org 0xb00, 0xcc\njmp _menu_open_body\n"
        ".section .g4a7,\"xr\"\n.org 0xb10, 0xcc\njmp _initializer_body\n"
        ".section .g4ae,\"xr\"\n"
        ".org 0xe50, 0xcc\nSTORAGE_CHECK\n.org 0xe86, 0x90\nSTORAGE_REST\n"
        ".org 0xf50, 0xcc\nSTORAGE_CHECK\n.org 0xf86, 0x90\nSTORAGE_REST\n"
        ".section .g55b,\"xr\"\n.org 0xeb0, 0xcc\njmp _console_body\n.org 0xf00, 0xcc\njmp _console_body\n"
        ".section .g55c,\"xr\"\n.org 0x410, 0xcc\njmp _executor_body\n.org 0x890, 0xcc\njmp _registry_getter\n"
        ".section .g5f4,\"xr\"\n.org 0x900, 0xcc\njmp _options_body\n"
        ".section .g617,\"xr\"\n.org 0x480, 0xcc\nxor eax, eax\nret\n"
        ".att_syntax prefix\n"
        ".section .d7ac,\"bw\"\n.space 0x2000\n"
        ".text\n");

// The set-up: a fresh world, the registry's vtable, a 0.7 s spin.
void boot_stand_in_setup(void) {
  char* w = (char*)W;
  for (unsigned i = 0; i < sizeof(struct BootStandIn); ++i) w[i] = 0;
  W->storage_spin_ms = 700;
  W->registry_vtable[4] = (uint32_t)register_body;
  W->registry_object = (uint32_t)W->registry_vtable;
}

static char* put_text(char* at, const char* text) {
  while (*text) *at++ = *text++;
  return at;
}

typedef unsigned char (*CheckFn)(void);
typedef void (*PlainFn)(void);
typedef uint32_t(THISCALL* DeviceFn)(void*);

// As a game: the DirectX check, the options menu, the intro command at the
// console and one storage check, then what each did.
int start(void) {
  boot_stand_in_setup();
  unsigned directx = ((CheckFn)0x00617480)();
  ((PlainFn)0x005F4900)();
  ((ConsoleFn)0x0055BEB0)((void*)BOOT_CONSOLE_OBJECT, "runscript menus/intro_normal");
  static uint32_t device = 0x5151;
  uint32_t read = ((DeviceFn)0x004AEE50)(&device);
  char line[192];
  char* at = put_text(line, "boot: directx ");
  at = put_number(at, directx);
  at = put_text(at, ", console bodies ");
  at = put_number(at, W->console_calls);
  at = put_text(at, ", menu opens ");
  at = put_number(at, W->menu_opens);
  at = put_text(at, ", registered ");
  at = put_number(at, W->registered);
  at = put_text(at, ", storage spins ");
  at = put_number(at, W->storage_spins);
  at = put_text(at, read == 0x5151 ? ", device read\n" : ", device NOT read\n");
  *at = 0;
  OutputDebugStringA(line);
  ExitProcess(0);
  return 0;
}
