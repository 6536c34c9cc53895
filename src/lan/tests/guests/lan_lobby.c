// A stand-in Brum2.exe for the lobby scripts: the game's front end, console,
// save object, network manager and session at their places, with the
// lobby's menus as the scripts walk them. It loads "act1_test" and plays
// (no menu) until a script leaves for the main menu; a Return read from the
// keyboard presses the focused item and opens the menu it leads to.
//   host side: "host" opens with the host alone and Ready; a second Ready
//              player joins 2 s later; "text_startgame" sets the started
//              byte;
//   join side: "games_list" lists one joinable game; "text_readygame"
//              makes this player Ready and "loading" opens 3 s later.
// Once the game started it keeps reading the keyboard for 2 s, then pairs
// its game socket through the negotiation (side 0 hosting, 1 joined) and
// swaps 1000 numbered datagrams, as the pair stand-ins do; a joined
// player's session then empties (after the main menu's exit when built
// with LOBBY_LEAVE_FIRST). The commands the host registers run from the
// console at the next frame. Built with
// LOBBY_ALONE_MS it plays (and walks the menus a script presses) that long
// and ends there.
// Each failed check names itself; the guest ends with ExitProcess(failures).
#include <winsock2.h>

#include "dinput_guest.h"
#include "lan_stand_in.h"

#define COOKIE 0x5A5A0001u
#define DIK_RETURN 0x1C

typedef void(__cdecl* NatCallback)(int result, SOCKET s, struct sockaddr_in* address, void* context);
typedef int(__cdecl* NatBegin)(SOCKET s, unsigned cookie, unsigned side, unsigned unused, NatCallback done,
                               void* context);
static const NatBegin nat_begin = (NatBegin)0x0063B970;

// The session's fields, at their places in image + 0x653000.
static unsigned char g_session[0x1000] __attribute__((section(".ga53")));
#define SESSION_PLAYER_LIST (*(DWORD*)(g_session + 0x2C4))
#define SESSION_PLAYERS (*(DWORD*)(g_session + 0x2D0))
#define GAME_MODE (g_session[0x437])
#define GAME_STARTED (g_session[0x4A4])
// The byte the install sets at image + 0x30B70D.
static unsigned char g_hosted[0x1000] __attribute__((section(".g70b")));
#define HOSTED_FLAG (g_hosted[0x70D])

// Menus: a name at offset 12 and a vtable whose slot 1 focuses an item.
struct Menu {
  void** vtable;
  DWORD unused[2];
  char name[64];
};
// An item of a menu: its name, and the menu a Return on it opens.
struct Item {
  const char* menu;
  const char* name;
  const char* opens;
};
static const struct Item kItems[] = {
    {"online", "text_ready", "campaign_lobby"},
    {"campaign_lobby", "text_hostgame", "game_options"},
    {"campaign_lobby", "text_joingame", "player_game_options"},
    {"game_options", "text_inviteslots", "host"},
    {"host", "text_startgame", ""},
    {"player_game_options", "text_mapname", "games_list"},
    {"games_list", "text_list", "join"},
    {"join", "text_readygame", ""},
};

static void __attribute__((thiscall)) menu_focus(struct Menu* self, const struct Item* item);
static void* g_menu_vtable[2] = {0, (void*)menu_focus};
static struct Menu g_menu = {g_menu_vtable, {0, 0}, ""};
static int g_in_menu;  // 0 while playing: no active menu
static const struct Item* g_focused;
static unsigned g_focus_serial, g_acted_serial;  // each focus, and the one a Return acted on
static DWORD g_opened;  // GetTickCount when the menu opened

static void open_menu(const char* name) {
  int i = 0;
  for (; name[i] && i < 63; ++i) g_menu.name[i] = name[i];
  g_menu.name[i] = 0;
  g_in_menu = 1;
  g_focused = 0;
  g_opened = GetTickCount();
}

static void __attribute__((thiscall)) menu_focus(struct Menu* self, const struct Item* item) {
  (void)self;
  g_focused = item;
  ++g_focus_serial;
}

struct Menu* __attribute__((thiscall)) front_end_active(void* self) __asm__("_front_end_active");
struct Menu* __attribute__((thiscall)) front_end_active(void* self) {
  (void)self;
  return g_in_menu ? &g_menu : 0;
}
static void* g_front_end_vtable[133];
static void* g_front_end[1] = {g_front_end_vtable};
void* front_end_object(void) __asm__("_front_end_object");
void* front_end_object(void) {
  g_front_end_vtable[132] = (void*)front_end_active;
  return g_front_end;
}

const struct Item* __attribute__((thiscall)) find_item(struct Menu* menu, const char* name) __asm__("_find_item");
const struct Item* __attribute__((thiscall)) find_item(struct Menu* menu, const char* name) {
  for (unsigned i = 0; i < sizeof kItems / sizeof kItems[0]; ++i)
    if (same_text(kItems[i].menu, menu->name) && same_text(kItems[i].name, name)) return &kItems[i];
  return 0;
}

// The game's main-menu exit script (the host's override runs first).
void main_menu_exit(void) __asm__("_main_menu_exit");
void main_menu_exit(void) { open_menu("main"); }

// The console also holds the commands the host registers (slot 4); a
// queued one runs at the game's next frame, after its keyboard read.
struct Command {
  const char* name;
  void (*run)(void);
};
static struct Command g_commands[4];
static int g_command_count;
static void (*g_queued)(void);
static volatile int g_exit_script_runs;
static unsigned char __attribute__((thiscall)) console_register(void* self, const char* name, void (*run)(void)) {
  (void)self;
  if (g_command_count == 4) return 0;
  g_commands[g_command_count].name = name;
  g_commands[g_command_count++].run = run;
  return 1;
}
static unsigned char __attribute__((thiscall)) console_queue(void* self, const char* command) {
  (void)self;
  if (same_text(command, "mainmenuexit 1")) {
    ++g_exit_script_runs;
    ((void (*)(void))0x0049FB00)();
    return 1;
  }
  if (same_text(command, "openmenu online")) {
    open_menu("online");
    return 1;
  }
  for (int i = 0; i < g_command_count; ++i) {
    if (!same_text(command, g_commands[i].name)) continue;
    g_queued = g_commands[i].run;
    return 1;
  }
  return 0;
}
static void* const kConsoleVtable[8] = {0, 0, 0, 0, (void*)console_register, 0, 0, (void*)console_queue};
static const void* const kConsole[1] = {kConsoleVtable};
const void* console_object(void) __asm__("_console_object");
const void* console_object(void) { return kConsole; }

// Players: a flags byte at 28 whose bit 4 is Ready; list nodes hold the
// next node at 8 and the record at 16.
struct Player {
  unsigned char bytes[32];
};
struct Node {
  DWORD unused[2];
  struct Node* next;
  DWORD unused2;
  void* record;
};
static struct Player g_players[2];
static struct Node g_player_nodes[2];
static void set_players(DWORD n) {
  for (DWORD i = 0; i < n; ++i) {
    g_players[i].bytes[28] = 4;
    g_player_nodes[i].record = &g_players[i];
    g_player_nodes[i].next = i + 1 < n ? &g_player_nodes[i + 1] : 0;
  }
  SESSION_PLAYER_LIST = (DWORD)&g_player_nodes[0];
  SESSION_PLAYERS = n;
}
static struct Player g_local;
void* __attribute__((thiscall)) local_player(void* owner) __asm__("_local_player");
void* __attribute__((thiscall)) local_player(void* owner) {
  (void)owner;
  return &g_local;
}

// The network manager: online at 0, the browser's list at 0x2208; a
// listed game's record has its joinable byte at 17.
static unsigned char g_manager[0x2300];
static struct Node g_listed_node;
static struct Player g_listed;
void* manager_object(void) __asm__("_manager_object");
void* manager_object(void) { return g_manager; }
static void list_one_game(void) {
  g_listed.bytes[17] = 1;
  g_listed_node.record = &g_listed;
  *(struct Node**)(g_manager + 0x2208) = &g_listed_node;
}

// What the install calls, each counted in order.
static volatile int g_install_calls;
static int g_install_order_ok = 1;
static void note(int n) {
  if (g_install_calls + 1 != n) g_install_order_ok = 0;
  g_install_calls = n;
}
static void __attribute__((thiscall)) session_set(void* self, DWORD v) { (void)self, note(2), CHECK(v == 3); }
static void __attribute__((thiscall)) session_start(void* self, DWORD v) { (void)self, note(12), CHECK(v == 1); }
static void* g_session_vtable[9] = {0, 0, 0, 0, 0, 0, (void*)session_set, 0, (void*)session_start};
static void* g_session_object[1] = {g_session_vtable};
void* session_object(void) __asm__("_session_object");
void* session_object(void) { return note(1), g_session_object; }
void __attribute__((thiscall)) offer_save(void* m, DWORD snapshot, DWORD zero) __asm__("_offer_save");
void __attribute__((thiscall)) offer_save(void* m, DWORD snapshot, DWORD zero) {
  note(3), CHECK(m == g_manager && snapshot != 0 && zero == 0);
}
void __attribute__((thiscall)) name_game(void* m, const char* text) __asm__("_name_game");
void __attribute__((thiscall)) name_game(void* m, const char* text) {
  note(4), CHECK(m == g_manager && same_text(text, "LAN game in progress"));
}
static DWORD g_lobby_object[1];
void* lobby_object(void) __asm__("_lobby_object");
void* lobby_object(void) { return note(5), g_lobby_object; }
void __attribute__((thiscall)) lobby_open(void* self, DWORD v) __asm__("_lobby_open");
void __attribute__((thiscall)) lobby_open(void* self, DWORD v) { note(6), CHECK(self == g_lobby_object && v == 1); }
void apply_save(void) __asm__("_apply_save");
void apply_save(void) { note(10), CHECK(HOSTED_FLAG == 1); }

// The save object: slot 130 serialises the campaign, the install's slots
// load it, settle and answer the mode.
static volatile int g_serialised;
static void __attribute__((thiscall)) save_serialise(void* self, DWORD buffer) {
  (void)self;
  CHECK(buffer != 0);
  ++g_serialised;
}
static void __attribute__((thiscall)) save_load(void* self, DWORD buffer, DWORD three) {
  (void)self, note(8), CHECK(buffer != 0 && three == 3);
}
static void __attribute__((thiscall)) save_settle(void* self, DWORD zero) { (void)self, note(9), CHECK(zero == 0); }
static DWORD __attribute__((thiscall)) save_mode(void* self) { return (void)self, note(11), 0x105; }
static void* g_save_vtable[0x284 / 4];
static void* g_save_object[1] = {g_save_vtable};
void* save_object(void) __asm__("_save_object");
void* save_object(void) {
  if (g_install_calls == 6) note(7);  // the capture asks for it too
  g_save_vtable[130] = (void*)save_serialise;
  g_save_vtable[0x20C / 4] = (void*)save_load;
  g_save_vtable[0x280 / 4] = (void*)save_settle;
  g_save_vtable[0x268 / 4] = (void*)save_mode;
  return g_save_object;
}
void* no_object(void) __asm__("_no_object");
void* no_object(void) { return 0; }
void __attribute__((thiscall)) host_info_reset(void* owner) __asm__("_host_info_reset");
void __attribute__((thiscall)) host_info_reset(void* owner) { (void)owner; }

// The fixed places, each a relative jump into the code above, so their
// sections need no relocation.
__asm__(".section .g46d,\"xr\"\n.org 0xce0\njmp _save_object\n"
        ".section .g484,\"xr\"\n.org 0xce0\nmovb $1, %al\nret\n"  // the map load
        ".section .g48f,\"xr\"\n.org 0xed0\njmp _session_object\n"
        ".section .g49f,\"xr\"\n.org 0xb00\njmp _main_menu_exit\n"
        ".section .g4d1,\"xr\"\n.org 0x7e0\njmp _apply_save\n"
        ".section .g55c,\"xr\"\n.org 0x890\njmp _console_object\n"
        ".section .g5ad,\"xr\"\n.org 0xc10\njmp _find_item\n"
        ".section .g5d8,\"xr\"\n.org 0x920\njmp _front_end_object\n"
        ".section .g5eb,\"xr\"\n.org 0x300\njmp _no_object\n"  // no popup
        // No text interner: a main menu rebuilt for the LAN row keeps its rows.
        ".section .g602,\"xr\"\n.org 0x200\njmp _no_object\n"
        ".section .g5f4,\"xr\"\n.org 0x900\nret\n"  // the options menu: the host registers its commands after it
        ".section .g608,\"xr\"\n.org 0x260\njmp _offer_save\n.org 0x330\njmp _name_game\n"
        ".section .g609,\"xr\"\n.org 0x7b0\njmp _manager_object\n"
        ".section .g60b,\"xr\"\n.org 0x9b0\njmp _lobby_open\n"
        ".section .g60c,\"xr\"\n.org 0x7e0\njmp _lobby_object\n"
        ".section .g611,\"xr\"\n.org 0x1f0\njmp _local_player\n"
        ".section .g615,\"xr\"\n.org 0x6d0\njmp _host_info_reset\n"
        // The login and the negotiation: the host's overrides answer them.
        ".section .g62f,\"xr\"\n.org 0x070\nret\n"
        ".section .g63b,\"xr\"\n.org 0x970\nret\n.org 0xa10\nret\n"
        ".text\n");

static void* g_keyboard;
static int g_return_was_down;

// One keyboard read (the host's LAN poll runs inside it); a Return going
// down presses the focused item of the menu on screen, and so does a
// Return still held from the last press once another item was focused
// (the scripts press again within the key's hold).
static void read_keyboard(void) {
  unsigned char state[256];
  CHECK(call2(g_keyboard, 9, sizeof state, (DWORD)state) == 0);
  int down = (state[DIK_RETURN] & 0x80) != 0;
  int fresh = !g_return_was_down || g_focus_serial != g_acted_serial;
  if (down && fresh && g_in_menu && g_focused && same_text(g_focused->menu, g_menu.name)) {
    g_acted_serial = g_focus_serial;
    const struct Item* item = g_focused;
    if (same_text(item->name, "text_startgame")) GAME_STARTED = 1;
    if (same_text(item->name, "text_readygame")) g_local.bytes[28] = 4;
    if (item->opens[0]) open_menu(item->opens);
    if (same_text(g_menu.name, "host")) set_players(1);
    if (same_text(g_menu.name, "games_list")) list_one_game();
    if (same_text(g_menu.name, "join")) set_players(2);
  }
  g_return_was_down = down;
  if (g_queued) {
    void (*run)(void) = g_queued;
    g_queued = 0;
    run();
  }
}

static volatile int g_calls, g_result = -1;
static void __cdecl on_negotiated(int result, SOCKET s, struct sockaddr_in* address, void* context) {
  (void)s, (void)context;
  ++g_calls;
  g_result = result;
  g_partner = *address;
}

int start(void) {
  HWND hwnd = own_window();
  void* di = create_di8();
  g_keyboard = di ? open_device(di, kSysKeyboard, &kKeyboardFormat, hwnd) : 0;
  if (!g_keyboard) ExitProcess(100);
  WSADATA data;
  CHECK(WSAStartup(MAKEWORD(2, 2), &data) == 0);
  g_manager[0] = 1;  // online
  ((void (*)(void))0x005F4900)();  // the options menu, as the game opens it at boot
  CHECK(g_command_count == 2);
  CHECK(load_map("act1_test") == 1);
  // Plays until a script started a game: at most 60 s; built with
  // LOBBY_ALONE_MS, that long whatever happens.
#ifdef LOBBY_ALONE_MS
  const int alone = 1;
  const DWORD play_ms = LOBBY_ALONE_MS;
#else
  const int alone = 0;
  const DWORD play_ms = 60000;
#endif
  int hosting = -1;
  DWORD t0 = GetTickCount();
  while (hosting < 0 && GetTickCount() - t0 < play_ms) {
    read_keyboard();
    if (g_in_menu && same_text(g_menu.name, "host") && SESSION_PLAYERS == 1 && GetTickCount() - g_opened >= 2000)
      set_players(2);
    if (g_in_menu && same_text(g_menu.name, "join") && g_local.bytes[28] && GetTickCount() - g_opened >= 3000)
      open_menu("loading");
    if (GAME_STARTED) hosting = 1;
    if (g_in_menu && same_text(g_menu.name, "loading")) hosting = 0;
    Sleep(5);
  }
  if (alone) ExitProcess(failures);
  CHECK(hosting >= 0);
  if (hosting == 1) {
    CHECK(g_serialised == 1);
    CHECK(g_install_calls == 12 && g_install_order_ok);
    CHECK(GAME_MODE == 5);
  }
  CHECK(g_exit_script_runs == 1);
  for (DWORD q = GetTickCount(); GetTickCount() - q < 2000;) {
    read_keyboard();
    Sleep(5);
  }
  if (hosting >= 0) {
    SOCKET s = bound_socket();  // as the game's own socket
    CHECK(nat_begin(s, COOKIE, hosting ? 0 : 1, 0, on_negotiated, 0) == 0);
    for (DWORD q = GetTickCount(); !g_calls && GetTickCount() - q < 8000;) {
      read_keyboard();
      Sleep(5);
    }
    CHECK(g_calls == 1 && g_result == 0);
    if (g_result == 0) swap_numbers(s);
  }
  // The network game ends: a joined player's session empties, with the
  // main menu's exit first when LOBBY_LEAVE_FIRST is set.
  if (hosting == 0) {
#ifdef LOBBY_LEAVE_FIRST
    ((void (*)(void))0x0049FB00)();
#endif
    set_players(0);
    for (DWORD q = GetTickCount(); GetTickCount() - q < 500;) {
      read_keyboard();
      Sleep(5);
    }
  }
  ExitProcess(failures);
  return 0;
}
