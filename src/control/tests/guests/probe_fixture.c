// The game's input side for the stand-in's probe variant, at the game's
// addresses: controllers 0..7 and 12..15 behind the array at 0x00A68F40 with
// their binding setter (0x006297A0), the action map (0x00619C40, actions
// 0..41 on rows 0..41, the other ten on none), the input singleton
// (0x005D8920) whose slot 0x138 reads action 4 down, the DirectInput
// wrapper behind 0x00A6AAFC with pad 0's first button, Return and one
// registered controller, the pad code values (0x00627650: X+ at 0.5 and A
// at 1), the pad manager (0x00551ED0), the hero handles and their resolver
// (0x004654B0) and a prompt label. Each fixed place is a relative jump into
// the code below, so its section needs no relocation.
#include "game_controllers.h"

#define WRAPPER_CELL ((unsigned char**)0x00A6AAFC)
#define PROMPT_LABEL ((char*)0x00A68C18)
#define HERO_HANDLES ((DWORD*)0x0070B814)
#define FALLBACK_HANDLE ((DWORD*)0x0072988C)

static struct Controller controllers[16];
static unsigned char wrapper[0x12A10];
// Up to slot 132, the front end's active menu; it and the cinematic mask
// slot stay empty: no menu, no mask.
static void* state_vtable[0x210 / 4 + 1];
static struct {
  void** vtable;
} singleton;
static DWORD pad_manager[16];
static DWORD actors[16];

void __attribute__((thiscall)) probe_set_binding(struct Row* table, DWORD row, DWORD entry, DWORD device,
                                                 DWORD code) __asm__("_probe_set_binding");
void __attribute__((thiscall)) probe_set_binding(struct Row* table, DWORD row, DWORD entry, DWORD device,
                                                 DWORD code) {
  table[row].entry[entry].device = device;
  table[row].entry[entry].code = code;
}

int probe_action_row(DWORD action) __asm__("_probe_action_row");
int probe_action_row(DWORD action) { return action < 42 ? (int)action : -1; }

unsigned char __attribute__((thiscall)) probe_action_state(void* self, DWORD action);
unsigned char __attribute__((thiscall)) probe_action_state(void* self, DWORD action) {
  (void)self;
  return action == 4;
}

void* probe_singleton(void) __asm__("_probe_singleton");
void* probe_singleton(void) { return &singleton; }

float __attribute__((thiscall)) probe_pad_code(void* w, DWORD pad, DWORD code) __asm__("_probe_pad_code");
float __attribute__((thiscall)) probe_pad_code(void* w, DWORD pad, DWORD code) {
  (void)w;
  if (pad != 0) return 0.0f;
  return code == 1 ? 0.5f : code == 21 ? 1.0f : 0.0f;
}

void* probe_pad_manager(void) __asm__("_probe_pad_manager");
void* probe_pad_manager(void) { return pad_manager; }

void* __attribute__((thiscall)) probe_resolve(const DWORD* handle) __asm__("_probe_resolve");
void* __attribute__((thiscall)) probe_resolve(const DWORD* handle) { return *handle ? &actors[*handle & 15] : 0; }

__asm__(".section .g465,\"xr\"\n.org 0x4b0\njmp _probe_resolve\n"
        ".section .g551,\"xr\"\n.org 0xed0\njmp _probe_pad_manager\n"
        ".section .g5d8,\"xr\"\n.org 0x920\njmp _probe_singleton\n"
        ".section .g619,\"xr\"\n.org 0xc40\njmp _probe_action_row\n"
        ".section .g627,\"xr\"\n.org 0x650\njmp _probe_pad_code\n"
        ".org 0x27a0\njmp _probe_set_binding\n"
        ".section .b70b,\"bw\"\n.space 0x830\n"
        ".section .b729,\"bw\"\n.space 0x890\n"
        ".section .bA68,\"bw\"\n.space 0x3000\n"
        ".text\n");

void probe_fixture_setup(void) {
  for (int c = 0; c < 16; ++c) {
    if (c >= 8 && c < 12) continue;
    for (int r = 0; r < 42; ++r) {
      if (r < 30) {
        controllers[c].rows[r].entry[0].device = 1;
        controllers[c].rows[r].entry[0].code = 0x10 + r;
      }
      if (r < 10) {
        controllers[c].rows[r].entry[2].device = 3;
        controllers[c].rows[r].entry[2].code = 21 + r;
      }
    }
    CONTROLLER_ARRAY[c] = &controllers[c];
  }
  state_vtable[0x138 / 4] = (void*)probe_action_state;
  singleton.vtable = state_vtable;
  wrapper[0x520] = 0x80;                 // pad 0, button 0
  wrapper[0x25E4 + 0x1C] = 0x80;         // DIK_RETURN
  *(DWORD*)(wrapper + 0x129C8) = 1;      // registered for evaluation
  *(DWORD*)(wrapper + 0x129CC) = 1;      // pad 0 answered
  *(DWORD*)(wrapper + 0x129D0) = (DWORD)&controllers[0];
  *WRAPPER_CELL = wrapper;
  pad_manager[0x34 / 4] = 1;
  HERO_HANDLES[0] = 0x11;
  HERO_HANDLES[1] = 0x12;
  *FALLBACK_HANDLE = 0x15;
  const char label[] = "Press \x80 A";
  for (int i = 0; label[i]; ++i) PROMPT_LABEL[i] = label[i];
}
