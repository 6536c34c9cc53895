// The game's menu side for the stand-in, at the game's addresses inside the
// zero reserve (the stand-in sits at its preferred base, so image + X is
// 0x00400000 + X).
// "menu": a menu manager with a CMenuMain menu whose names and texts are in
// pool 2, a label from the name slots, a list box with TAB cells, a bar
// whose getter pairs it with a row, linked rows, a visible popup and one
// live entity.
// "menu-fixes": a Start call from the focused-item call site (returning to
// 0x005BC08A) on a menu that keeps the base Start handler, with Back
// pressed, and the world-map builder; the guest checks what the host's
// corrections did and exits with one bit set per failed check.
// "menu-fixes-noback" builds a world map whose second footer does not say
// Back; "menu-fixes-unreadable" one the host cannot read.
#include <windows.h>

#include "menu_fixture.h"

#define MENU_MANAGER 0x008AFF18u
#define POPUP_MANAGER 0x008B13ECu
#define POOL2_BLOCK_POINTER 0x00A0A81Cu
#define POOL0_INDEX 0x00A0A824u
#define POOL0_TEXT 0x00A12828u
#define REGISTRY_NAMES 0x007ACAECu
#define REGISTRY_GETTERS 0x007AD07Cu
#define ROW_RECORDS 0x008A83F4u
#define LABEL_SLOTS 0x008ADAB8u
#define LABEL_SLOT_MASK 0x008ADD9Cu
#define ENTITY_SLOTS 0x00778B70u
#define ENTITY_TEXT 0x00A2C440u

// Vtables at the preferred base.
#define CMENU_MAIN 0x0069F134u
#define CMENU_WORLD_MAP 0x0069ECE4u
#define ITEM_TEXT 0x006A10CCu
#define ITEM_LIST_BOX 0x006A062Cu
#define ITEM_BAR 0x006A042Cu

// Free reserve for the objects themselves.
#define MENU 0x00900000u
#define ITEMS 0x00902000u
#define POOL2_BLOCK 0x00910000u
#define POPUP 0x00920000u
#define CURRENT_MENU_CELL 0x00930000u
#define ENTITY 0x00940000u
#define WORLD_MAP 0x00950000u
#define WORLD_MAP_ITEMS 0x00952000u
#define FRONT_END 0x00960000u
#define START_MENU 0x00961000u
#define ROW_BLOCK 0x00962000u

#define W32(a) (*(DWORD*)(a))
#define W16(a) (*(short*)(a))
#define W8(a) (*(unsigned char*)(a))

static void put_text(DWORD at, const char* text) {
  while ((*(char*)at++ = *text++)) {
  }
}

static DWORD length_of(const char* text) {
  DWORD n = 0;
  while (text[n]) ++n;
  return n;
}

// Pool 2: the next id and the text after the one before.
static DWORD pool2(const char* text) {
  static DWORD next = 1, at = 0;
  W32(POOL2_BLOCK_POINTER) = POOL2_BLOCK;
  W32(POOL2_BLOCK + 4 + 4 * next) = at;
  put_text(POOL2_BLOCK + 0x1008 + at, text);
  at += length_of(text) + 1;
  return next++;
}

// An item in a menu's slot: class, name, flags and rectangle; 0x100 apart.
static DWORD item(DWORD menu, DWORD* next, DWORD slot, DWORD vtable, const char* name, unsigned char flags,
                  short x, short y, short w, short h) {
  DWORD at = *next;
  *next += 0x100;
  W32(at) = vtable;
  W32(at + 8) = pool2(name);
  W8(at + 84) = flags;
  W16(at + 112) = x;
  W16(at + 114) = y;
  W16(at + 116) = w;
  W16(at + 118) = h;
  W8(menu + 0x15F0 + slot / 8) |= (unsigned char)(1u << (slot % 8));
  W32(menu + 0x160C + 4 * slot) = at;
  W32(menu + 0x1608) += 1;
  return at;
}

static void link_up_down(DWORD upper, DWORD lower) {
  W32(upper + 104) = lower;
  W32(lower + 100) = upper;
}

void menu_fixture_setup(void) {
  DWORD next = ITEMS;
  W32(MENU_MANAGER) = CURRENT_MENU_CELL - 0x86090;  // only its current-menu word is read
  W32(CURRENT_MENU_CELL) = MENU;
  W32(MENU) = CMENU_MAIN;
  put_text(MENU + 12, "main");
  W32(MENU + 0x2F4) = pool2("Main menu");

  DWORD title = item(MENU, &next, 0, ITEM_TEXT, "title", 0x00, 10, 20, 100, 16);
  W32(title + 156) = pool2("Brum Saga II");
  DWORD start = item(MENU, &next, 1, ITEM_TEXT, "start", 0x0A, 10, 40, 80, 12);
  W32(start + 156) = pool2("Start");
  W32(start + 36) = pool2("start");
  DWORD options = item(MENU, &next, 2, ITEM_TEXT, "options", 0x08, 10, 60, 80, 12);
  W32(options + 160) = 3;  // a name-slot label, Latin-1
  W32(LABEL_SLOT_MASK) = 1u << 3;
  put_text(LABEL_SLOTS + 32 * 3, "Opci\xF3n");
  W32(options + 36) = pool2("set volume");
  DWORD saves = item(MENU, &next, 3, ITEM_LIST_BOX, "saves", 0x08, 10, 140, 200, 72);
  W16(saves + 172) = 1;
  W8(saves + 219) = 4;
  W32(saves + 224) = 18;
  W32(saves + 188) = ROW_BLOCK;
  W8(ROW_BLOCK + 0) = 0;
  W8(ROW_BLOCK + 1) = 1;
  W32(ROW_BLOCK + 132) = 2;
  put_text(ROW_RECORDS, "Slot 1\tDay 3\t10:00");
  put_text(ROW_RECORDS + 112, "Slot 2\tEmpty");
  DWORD bar = item(MENU, &next, 4, ITEM_BAR, "volume_bar", 0x00, 100, 60, 50, 8);
  W32(bar + 156) = pool2("Volume");
  *(float*)(bar + 64) = 0.75f;
  W32(bar + 52) = 0x00ABCDEF;
  // The getter registry: entry 0 "volume" reads 0x00ABCDEF.
  W32(POOL0_INDEX + 4) = 0;
  put_text(POOL0_TEXT, "volume");
  W32(REGISTRY_NAMES) = 1;
  W32(REGISTRY_GETTERS) = 0x00ABCDEF;
  // start, options, saves and round again.
  link_up_down(start, options);
  link_up_down(options, saves);
  link_up_down(saves, start);
  W32(options + 96) = bar;  // right
  W32(MENU + 0x324) = options;

  W32(POPUP_MANAGER) = POPUP;
  W8(POPUP + 0x1575) = 1;

  W32(ENTITY_SLOTS + 0xC3C) = 3;
  W32(ENTITY_SLOTS + 4 + 4 * 1) = ENTITY;
  W32(ENTITY + 20) = 1;
  W32(ENTITY + 28) = 0x00010001;
  *(float*)(ENTITY + 32) = 1.5f;
  *(float*)(ENTITY + 36) = 2.0f;
  *(float*)(ENTITY + 40) = -3.5f;
  W32(ENTITY_TEXT + 4 + 4 * 1) = 0;
  put_text(ENTITY_TEXT + 0x4008, "Wolf_Alpha");
}

// The game's fixed places: the base Start handler, the focused-item call
// site (its call returns to 0x005BC08A), the front-end getter and the
// world-map builder.
__asm__(".section .g5ad,\"xr\"\n.org 0x730\n_menu_base_start:\nxorl %eax, %eax\nret\n"
        ".section .g5bc,\"xr\"\n.org 0x81\n_start_from_focused_item:\nmovl 4(%esp), %ecx\ncall _menu_base_start\nret\n"
        ".section .g5d8,\"xr\"\n.org 0x920\njmp _fixture_front_end\n"
        ".section .g5e8,\"xr\"\n.org 0xc40\njmp _world_map_build\n"
        ".text\n");

DWORD start_from_focused_item(DWORD menu) __asm__("_start_from_focused_item");
typedef DWORD(__attribute__((thiscall)) * Method)(DWORD self);
#define BASE_START ((Method)0x005AD730)
#define WORLD_MAP_BUILDER ((Method)0x005E8C40)

static int back_down, backs;
static enum MenuFixesVariant world_map_variant;

void* fixture_front_end(void) __asm__("_fixture_front_end");
void* fixture_front_end(void) { return (void*)FRONT_END; }

static DWORD __attribute__((thiscall)) pressed_buttons(DWORD self) {
  (void)self;
  return back_down ? 1u << 21 : 0;
}

static DWORD __attribute__((thiscall)) back_handler(DWORD self) {
  ++backs;
  return self == START_MENU ? 0x5A : 0xBAD;
}

DWORD __attribute__((thiscall)) world_map_build(DWORD self) __asm__("_world_map_build");
DWORD __attribute__((thiscall)) world_map_build(DWORD self) {
  DWORD next = WORLD_MAP_ITEMS;
  W32(self) = CMENU_WORLD_MAP;
  put_text(self + 12, "worldmap");
  DWORD first = item(self, &next, 0, ITEM_TEXT, "desctext1", 0x08, 10, 400, 80, 12);
  W32(first + 156) = pool2("$MENU_SELECT $MENU_BACK");
  item(self, &next, 1, ITEM_TEXT, "region", 0x08, 10, 100, 80, 12);
  DWORD second = item(self, &next, 5, ITEM_TEXT, "desctext2", 0x08, 200, 400, 80, 12);
  W32(second + 156) = pool2(world_map_variant == kMenuFixesNoBack ? "$MENU_SELECT" : "$MENU_BACK");
  if (world_map_variant == kMenuFixesUnreadable) W32(self + 0x1608) = 176;
  return 1;
}

int menu_fixes_check(enum MenuFixesVariant variant) {
  world_map_variant = variant;
  static DWORD front_end_vtable[81], menu_vtable[10];
  front_end_vtable[80] = (DWORD)pressed_buttons;
  W32(FRONT_END) = (DWORD)front_end_vtable;
  menu_vtable[8] = 0x005AD730;
  menu_vtable[9] = (DWORD)back_handler;
  W32(START_MENU) = (DWORD)menu_vtable;

  int failed = 0;
  back_down = 1;
  failed |= (start_from_focused_item(START_MENU) != 0x5A) << 0;
  failed |= (backs != 1) << 1;
  failed |= (BASE_START(START_MENU) != 0) << 2;  // from any other call site
  back_down = 0;
  failed |= (start_from_focused_item(START_MENU) != 0 || backs != 1) << 3;

  failed |= (WORLD_MAP_BUILDER(WORLD_MAP) != 1) << 4;
  DWORD first = W32(WORLD_MAP + 0x160C), second = W32(WORLD_MAP + 0x160C + 4 * 5);
  failed |= ((W8(first + 84) & 0x04) != 0) << 5;
  int hidden = (W8(second + 84) & 0x04) != 0;
  failed |= (hidden != (variant == kMenuFixes)) << 6;
  return failed;
}
