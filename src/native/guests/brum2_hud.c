// A stand-in Brum2.exe with the game's HUD code at the game's addresses:
// the HUD root drawing the party indicator and calling the vitals, potion
// inventory and four portrait draws, which submit sprites, text and scene
// matrices to logging submissions; the portrait anchor as the game's x87
// body; the mouse-overlay draw and the HUD input map update; the
// participation manager; the power chain from the leading hero's handle to
// its powers' icons and names; the save object getter answering none; and
// the HUD data at 0x00A0A000. Its world (hud_stand_in.h) sits at 0x00A41000
// and its set-up at 0x004F0000.
// As a whole game it creates a window, reads the keyboard and draws the HUD
// about 60 times a second for 420 frames, then ends with the number of
// failed checks and submissions that left the caller's values changed.
#include "dinput_guest.h"
#include "hud_stand_in.h"

#define W ((struct HudStandIn*)HUD_STAND_IN_AT)
#define THISCALL __attribute__((thiscall))
#define HUD_F(va) (*(float*)(va))
#define HUD_U(va) (*(uint32_t*)(va))

typedef void (*SpriteFn)(float*, float*, uint32_t, uint32_t);
typedef void (*TextFn)(uint32_t, int32_t, int32_t, int32_t, int32_t, float);
typedef void (*SceneFn)(float*);
typedef float*(THISCALL* AnchorFn)(void*, float*);
typedef void (*VitalsFn)(uint32_t, float*);
typedef void (*InventoryFn)(void);
typedef void(THISCALL* ObjectFn)(void*);
typedef void (*PlainFn)(void);

static struct HudEntry* next_entry(uint32_t kind) {
  struct HudEntry* e = &W->log[W->log_count % HUD_LOG_MAX];
  ++W->log_count;
  e->kind = kind;
  return e;
}

static uint32_t bits(float f) {
  union {
    float f;
    uint32_t u;
  } v;
  v.f = f;
  return v.u;
}

// --- the game's submissions: each logs what it received -------------------

void sprite_body(float* pos, float* size, uint32_t a3, uint32_t a4) __asm__("_sprite_body");
void sprite_body(float* pos, float* size, uint32_t a3, uint32_t a4) {
  struct HudEntry* e = next_entry(HUD_SPRITE);
  for (int i = 0; i < 3; ++i) e->words[i] = bits(pos[i]);
  e->words[3] = bits(size[0]);
  e->words[4] = bits(size[1]);
  e->words[5] = a3;
  e->words[6] = a4;
}

void text_body(uint32_t a1, int32_t x, int32_t y, int32_t e1, int32_t e2, float scale) __asm__("_text_body");
void text_body(uint32_t a1, int32_t x, int32_t y, int32_t e1, int32_t e2, float scale) {
  (void)a1;
  struct HudEntry* e = next_entry(HUD_TEXT);
  e->words[0] = (uint32_t)x;
  e->words[1] = (uint32_t)y;
  e->words[2] = (uint32_t)e1;
  e->words[3] = (uint32_t)e2;
  e->words[4] = bits(scale);
}

void scene_body(float* m) __asm__("_scene_body");
void scene_body(float* m) {
  struct HudEntry* e = next_entry(HUD_SCENE);
  for (int i = 0; i < 16; ++i) e->words[i] = bits(m[i]);
}

// The callers keep their own copies: after each submission the values they
// handed over must be theirs again.
static void sprite(float* pos, float* size, uint32_t tag) {
  float p[3] = {pos[0], pos[1], pos[2]}, s[2] = {size[0], size[1]};
  ((SpriteFn)0x0059A140)(pos, size, tag, 1);
  for (int i = 0; i < 3; ++i) W->faults += bits(pos[i]) != bits(p[i]);
  W->faults += (bits(size[0]) != bits(s[0])) + (bits(size[1]) != bits(s[1]));
}

static void text(int32_t x, int32_t y, int32_t e1, int32_t e2, float scale) {
  ((TextFn)0x005F11B0)(0, x, y, e1, e2, scale);
}

static void scene(const float* at) {
  float m[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, at[0], 0, at[2], 1};
  float keep[16];
  for (int i = 0; i < 16; ++i) keep[i] = m[i];
  ((SceneFn)0x00570970)(m);
  for (int i = 0; i < 16; ++i) W->faults += bits(m[i]) != bits(keep[i]);
}

// --- the group draws --------------------------------------------------------

void vitals_body(uint32_t a1, float* at) __asm__("_vitals_body");
void vitals_body(uint32_t a1, float* at) {
  (void)a1;
  float pos[3] = {at[0], 0, at[2]}, size[2] = {131, 24};
  sprite(pos, size, 2);
  for (uint32_t i = 0; i < W->vitals_extra; ++i) sprite(pos, size, 5);
  text((int32_t)at[0] + 4, (int32_t)at[2] - 6, 40, 12, 1.0f);
  scene(at);
}

// The game's potion anchors are its own, set each frame before it draws.
void inventory_body(void) __asm__("_inventory_body");
void inventory_body(void) {
  static const uint32_t anchors[2] = {0x00A0A0BC, 0x00A0A118};
  for (int k = 0; k < 2; ++k) {
    float* a = (float*)anchors[k];
    a[0] = 60;
    a[1] = 0;
    a[2] = W->potion_z[k];
    float pos[3] = {60, 0, W->potion_z[k]}, size[2] = {20, 20};
    sprite(pos, size, 3);
    text(74, W->count_y[k], 8, 8, 0.5f);
  }
}

// The portrait's anchor becomes the game's global anchor of its slot.
void THISCALL portrait_body(struct HudPortrait* p) __asm__("_portrait_body");
void THISCALL portrait_body(struct HudPortrait* p) {
  float at[3] = {p->x, p->y, p->z};
  if (!(W->skip_anchor & (1u << (p - W->portraits)))) ((AnchorFn)0x005A1650)(p, at);
  if (p->slot <= 3) {
    float* global = (float*)(0x00A0A0CC + 12u * p->slot);
    for (int i = 0; i < 3; ++i) global[i] = at[i];
  }
  float pos[3] = {at[0], at[1], at[2]}, size[2] = {80, 80};
  sprite(pos, size, 4);
  text((int32_t)at[0], (int32_t)at[2], 30, 10, 1.0f);
}

void THISCALL root_body(struct HudParty* party) __asm__("_root_body");
void THISCALL root_body(struct HudParty* party) {
  float pos[3] = {party->x, 0, party->y}, size[2] = {48, 48};
  sprite(pos, size, 1);
  ((VitalsFn)0x005A3320)(0, W->vitals_at);
  ((InventoryFn)0x005A5170)();
  for (int i = 0; i < 4; ++i) ((ObjectFn)0x005A1AB0)(&W->portraits[i]);
}

void THISCALL input_map_body(struct HudInputMap* map) __asm__("_input_map_body");
void THISCALL input_map_body(struct HudInputMap* map) {
  (void)map;
  ++W->input_map_updates;
}

void mouse_overlay_body(void) __asm__("_mouse_overlay_body");
void mouse_overlay_body(void) { ++W->mouse_overlays; }

// --- the participation manager and the power chain ----------------------------

uint32_t THISCALL manager_count(void* manager) __asm__("_manager_count");
uint32_t THISCALL manager_count(void* manager) {
  (void)manager;
  return W->participants;
}

void* participation_manager(void) __asm__("_participation_manager");
void* participation_manager(void) { return &W->manager; }

void* THISCALL resolve_handle(const uint32_t* handle) __asm__("_resolve_handle");
void* THISCALL resolve_handle(const uint32_t* handle) { return *handle ? &W->hero : 0; }

void* THISCALL hero_of(void* map, void* actor) __asm__("_hero_of");
void* THISCALL hero_of(void* map, void* actor) {
  (void)map;
  return actor;
}

void* THISCALL power_table(struct HudPowerTable* hero) __asm__("_power_table");
void* THISCALL power_table(struct HudPowerTable* hero) { return hero; }

uint32_t THISCALL slot_power(struct HudPowerTable* table, uint32_t i) __asm__("_slot_power");
uint32_t THISCALL slot_power(struct HudPowerTable* table, uint32_t i) { return i < 4 ? table->ids[i] : 0; }

uint32_t* THISCALL power_ref(uint32_t* ref, uint32_t id) __asm__("_power_ref");
uint32_t* THISCALL power_ref(uint32_t* ref, uint32_t id) {
  *ref = id;
  return ref;
}

void* THISCALL power_of(void* hero, const uint32_t* ref) __asm__("_power_of");
void* THISCALL power_of(void* hero, const uint32_t* ref) {
  (void)hero;
  return *ref >= 1 && *ref <= 4 ? &W->powers[*ref - 1] : 0;
}

void* THISCALL power_info(struct HudPower* power) __asm__("_power_info");
void* THISCALL power_info(struct HudPower* power) { return &W->info[power - W->powers]; }

// --- set-up -----------------------------------------------------------------

static void put_text(uint32_t at, const char* s) {
  char* d = (char*)at;
  while ((*d++ = *s++)) {
  }
}

void hud_stand_in_setup(void) __asm__("_hud_stand_in_setup");
void hud_stand_in_setup(void) {
  memset(W, 0, sizeof *W);
  W->participants = 1;
  W->party.x = 40;
  W->party.y = 360;
  W->vitals_at[0] = 60;
  W->vitals_at[2] = 350;
  W->potion_z[0] = 192;
  W->potion_z[1] = 172;
  W->count_y[0] = 180;
  W->count_y[1] = 165;
  W->parent.x = 300.3f;
  W->parent.y = 0.7f;
  W->parent.z = 341.9f;
  W->parent.scale = 1.1f;
  for (int i = 0; i < 4; ++i) {
    struct HudPortrait* p = &W->portraits[i];
    p->x = 33.3f * (float)i;
    p->y = 0.3f;
    p->z = -7.7f;
    p->scale = 0.7f;
    p->shown = 1;
    p->parent = (uint32_t)&W->parent;
    p->slot = (uint8_t)i;
  }
  W->manager_vtable[1] = (uint32_t)manager_count;
  W->manager = (uint32_t)W->manager_vtable;
  for (uint32_t i = 0; i < 4; ++i) {
    W->hero.ids[i] = i + 1;
    W->powers[i].vtable = (uint32_t)W->power_vtable;
    W->powers[i].icon = (uint8_t)(10 + i);
    W->info[i].text_id = 0x05000010u + i;
  }
  W->hero.ids[3] = 0;  // an empty fourth slot
  W->power_vtable[56] = (uint32_t)power_info;
  // The game's HUD data: the plane factors of a 4:3 mode, the inventory's
  // shift, the mouse-overlay buttons and their size.
  HUD_U(0x00A09FFC) = 640;
  HUD_U(0x00A0A000) = 480;
  HUD_F(0x00A0A148) = 4.0f / 3;
  HUD_F(0x00A0A180) = 1;
  HUD_F(0x00A0A184) = 1;
  HUD_F(0x00A0A190) = 0.1f;
  HUD_F(0x00A0A10C) = 400;
  HUD_F(0x00A0A114) = 370;
  HUD_F(0x00A0A124) = 440;
  HUD_F(0x00A0A12C) = 370;
  HUD_F(0x00683FFC) = 24;
  // The leading hero's handle; the power names' offsets and texts.
  HUD_U(0x0070B814) = 0x11;
  for (uint32_t i = 0; i < 4; ++i) HUD_U(0x00A2C444 + 4 * (0x10 + i)) = 0x40 * i;
  put_text(0x00A30448, "Data\\UI\\PowerIcons.dds");
  put_text(0x00A30448 + 0x40, "Data\\UI\\Second.dds");
}

// --- the fixed places -------------------------------------------------------

// The portrait anchor as the game computes it: x and z keep the extended
// products and add before their store, y rounds to single after each step;
// the world's skew is added to the bits of x. A copy of it lies at
// 0x005A1800, where no override binds.
__asm__(".intel_syntax noprefix\n"
        ".macro ANCHOR_BODY\n"
        "push ebx\n"
        "mov eax, dword ptr [ecx+0x2C]\n"
        "mov edx, dword ptr [esp+8]\n"
        "fld dword ptr [ecx+0x14]\n"
        "fmul dword ptr [ecx+0x08]\n"
        "fmul dword ptr [eax+0x14]\n"
        "fadd dword ptr [eax+0x08]\n"
        "fstp dword ptr [edx]\n"
        "mov ebx, dword ptr ds:[0x00A41004]\n"
        "add dword ptr [edx], ebx\n"
        "fld dword ptr [ecx+0x0C]\n"
        "fmul dword ptr [ecx+0x14]\n"
        "fstp dword ptr [edx+4]\n"
        "fld dword ptr [edx+4]\n"
        "fmul dword ptr [eax+0x14]\n"
        "fstp dword ptr [edx+4]\n"
        "fld dword ptr [eax+0x0C]\n"
        "fadd dword ptr [edx+4]\n"
        "fstp dword ptr [edx+4]\n"
        "fld dword ptr [ecx+0x14]\n"
        "fmul dword ptr [ecx+0x10]\n"
        "fstp dword ptr [edx+8]\n"
        "fld dword ptr [eax+0x14]\n"
        "fmul dword ptr [edx+8]\n"
        "fadd dword ptr [eax+0x10]\n"
        "fstp dword ptr [edx+8]\n"
        "mov eax, edx\n"
        "pop ebx\n"
        "ret 4\n"
        ".endm\n"
        ".section .g5a1,\"xr\"\n"
        ".org 0x650, 0xcc\n"
        "ANCHOR_BODY\n"
        ".org 0x800, 0xcc\n"
        "ANCHOR_BODY\n"
        ".org 0xab0, 0xcc\n"
        "jmp _portrait_body\n"
        ".org 0x2320, 0xcc\n"
        "jmp _vitals_body\n"
        ".org 0x33d0, 0xcc\n"
        "jmp _root_body\n"
        ".org 0x4170, 0xcc\n"
        "jmp _inventory_body\n"
        ".org 0x5c60, 0xcc\n"
        "jmp _input_map_body\n"
        ".section .g59a,\"xr\"\n.org 0x140, 0xcc\njmp _sprite_body\n.org 0x180, 0xcc\njmp _sprite_body\n"
        ".section .g5f1,\"xr\"\n.org 0x1b0, 0xcc\njmp _text_body\n"
        ".section .g570,\"xr\"\n.org 0x970, 0xcc\njmp _scene_body\n"
        ".section .g5fc,\"xr\"\n.org 0x100, 0xcc\njmp _mouse_overlay_body\n"
        ".section .g48d,\"xr\"\n.org 0xe40, 0xcc\njmp _participation_manager\n"
        ".section .g402,\"xr\"\n.org 0xb60, 0xcc\njmp _hero_of\n"
        ".section .g41b,\"xr\"\n.org 0x120, 0xcc\njmp _power_ref\n"
        ".section .g41d,\"xr\"\n.org 0x5a0, 0xcc\njmp _power_table\n"
        ".section .g427,\"xr\"\n.org 0xca0, 0xcc\njmp _power_of\n"
        ".section .g465,\"xr\"\n.org 0x4b0, 0xcc\njmp _resolve_handle\n"
        ".section .g4b8,\"xr\"\n.org 0x420, 0xcc\njmp _slot_power\n"
        ".section .g4f0,\"xr\"\njmp _hud_stand_in_setup\n"
        // No save object: the extraction revive finds no party.
        ".section .g46d,\"xr\"\n.org 0xce0, 0xcc\nxor eax, eax\nret\n"
        ".att_syntax prefix\n"
        ".section .d683,\"bw\"\n.space 0x1000\n"
        ".section .d6f3,\"bw\"\n.space 0x1000\n"
        ".section .d70b,\"bw\"\n.space 0x1000\n"
        ".section .dA09,\"bw\"\n.space 0x2000\n"
        ".section .dA2C,\"bw\"\n.space 0x1000\n"
        ".section .dA30,\"bw\"\n.space 0x1000\n"
        ".section .dA41,\"bw\"\n.space 0x4000\n"
        ".text\n");

// --- the game -----------------------------------------------------------------

int start(void) {
  hud_stand_in_setup();
  HWND hwnd = own_window();
  void* di = create_di8();
  void* keyboard = di ? open_device(di, kSysKeyboard, &kKeyboardFormat, hwnd) : 0;
  if (!keyboard) ExitProcess(100);
  for (int frame = 0; frame < 420; ++frame) {
    MSG m;
    while (PeekMessageA(&m, 0, 0, 0, PM_REMOVE)) DispatchMessageA(&m);
    unsigned char keys[256];
    CHECK(call2(keyboard, 9, sizeof keys, (DWORD)keys) == 0);
    ((PlainFn)0x005FC100)();
    ((ObjectFn)0x005A43D0)(&W->party);
    ((ObjectFn)0x005A6C60)(&W->input_map);
    W->log_count = 0;
    Sleep(16);
  }
  ExitProcess(failures + W->faults);
  return 0;
}
