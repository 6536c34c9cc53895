// A stand-in Brum2.exe with the game's side of pad admission and ownership
// at the game's addresses: sixteen controller objects behind the array at
// 0x00A68F40, the binding setter at 0x006297A0, an input manager, and the
// controller enumeration routine at 0x00628E20 whose EnumDevices call
// returns to 0x00628E57. It enumerates once itself, then checks that the
// host published player 0's pad into controllers 0, 4 and 12 and that an
// emptied controller table makes the next keyboard read run the routine
// exactly once more.
#include "dinput_guest.h"
#include "game_controllers.h"

typedef void(__thiscall* Routine)(void*, DWORD);
struct Manager {
  DWORD head[3];
  DWORD device[10];
  unsigned char pad0[1252 - 52];
  unsigned char attached[10];
  unsigned char pad1[10216 - 1262];
  unsigned char guid[10][16];
  unsigned char pad2[76236 - 10376];
  DWORD read_mask;
};

void* g_di8;
static struct Manager manager;
static struct Controller controllers[16];
static int offers;

// The routine and the setter, at the game's addresses. The routine empties
// the attached table and lets the callback admit each offered pad again.
asm(".section .g628,\"xr\"\n"
    ".intel_syntax noprefix\n"
    ".org 0xE20, 0x90\n"
    "push esi\n"
    "mov esi, ecx\n"
    "mov dword ptr [esi+1252], 0\n"
    "mov dword ptr [esi+1256], 0\n"
    "mov word ptr [esi+1260], 0\n"
    "push 1\n"
    "push esi\n"
    "push offset _on_pad@8\n"
    "push 4\n"
    "mov eax, dword ptr [_g_di8]\n"
    "push eax\n"
    "mov eax, dword ptr [eax]\n"
    ".org 0xE54, 0x90\n"
    "call dword ptr [eax+16]\n"
    "pop esi\n"
    "ret 4\n"
    ".org 0x17A0, 0x90\n"
    "mov eax, dword ptr [esp+4]\n"
    "imul eax, eax, 48\n"
    "add eax, ecx\n"
    "mov edx, dword ptr [esp+8]\n"
    "imul edx, edx, 12\n"
    "add eax, edx\n"
    "mov edx, dword ptr [esp+12]\n"
    "mov dword ptr [eax+4], edx\n"
    "mov edx, dword ptr [esp+16]\n"
    "mov dword ptr [eax+8], edx\n"
    "ret 16\n"
    ".att_syntax prefix\n"
    ".text\n");
asm(".section .dA68,\"dw\"\n.org 0xF40\n.space 0x20C0\n.text\n");

BOOL __stdcall on_pad(const unsigned char* instance, struct Manager* m) {
  ++offers;
  for (int s = 0; s < 10; ++s) {
    if (m->attached[s]) continue;
    m->attached[s] = 1;
    m->device[s] = 0x1000 + s;
    for (int i = 0; i < 16; ++i) m->guid[s][i] = instance[4 + i];
    break;
  }
  return TRUE;
}

static void read_keyboard(void* keyboard) {
  unsigned char state[256];
  CHECK(call2(keyboard, 9, sizeof state, (DWORD)state) == 0);
}

static int pad_published(void) {
  int ok = 1;
  for (int c = 0; c < 16; ++c) {
    const struct Row* row = &controllers[c].rows[4];
    int mine = c == 0 || c == 4 || c == 12;
    if (mine) ok &= row->entry[1].device == 3 && row->entry[1].code == 21;
    if (mine) ok &= row->entry[0].device == 1 && row->entry[0].code == 0x14;
  }
  return ok;
}

int start(void) {
  HWND hwnd = own_window();
  g_di8 = create_di8();
  if (!g_di8) ExitProcess(failures + 100);
  for (int c = 0; c < 16; ++c) {
    for (int r = 0; r < 42; ++r) {
      controllers[c].rows[r].entry[0].device = 1;
      controllers[c].rows[r].entry[0].code = 0x10 + r;
    }
    CONTROLLER_ARRAY[c] = &controllers[c];
  }
  void* keyboard = open_device(g_di8, kSysKeyboard, &kKeyboardFormat, hwnd);
  if (!keyboard) ExitProcess(failures + 100);
  read_keyboard(keyboard);
  ((Routine)0x00628E20)(&manager, 1);
  CHECK(offers == 1);
  CHECK(manager.attached[0] == 1);
  read_keyboard(keyboard);
  CHECK(pad_published());
  // A restored save's table: nothing attached.
  for (int s = 0; s < 10; ++s) manager.attached[s] = 0;
  read_keyboard(keyboard);
  CHECK(offers == 2);
  for (int i = 0; i < 5; ++i) read_keyboard(keyboard);
  CHECK(offers == 2);
  CHECK(pad_published());
  ExitProcess(failures);
  return 0;
}
