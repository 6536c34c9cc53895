// A stand-in Brum2.exe for the autosave's whole runs. At the game's
// addresses: the map load (0x00484CE0, answers 1), the HUD root draw
// (0x005A43D0), the save object getter (0x0046DCE0) whose serialiser (slot
// 130) writes "\n[SAVEGAMEBEGIN: Stand-in save]" and a pattern into the
// buffer it is given and the same bytes to S:\payload.bin; the save
// manager's mode word (0x0075CC94) stays 0, idle. It loads one map, then draws
// its HUD and reads the DirectInput keyboard at about 60 Hz for 200 polls
// (ZIZ_AUTOSAVE_GUEST=hold: until stopped), and last writes its own manual
// save saveslot3.save unless one is there.
#include "dinput_guest.h"

#define PAYLOAD_BYTES 195584
#define SAVE_FOLDER "S:\\Mardellion\\Brum Saga 2\\Save"

static const char kName[] = "\n[SAVEGAMEBEGIN: Stand-in save]";

struct SaveObject {
  void** vtable;
};
static void* save_vtable[131];
static struct SaveObject save_object = {save_vtable};
static DWORD map_object[4];

static int write_file(const char* path, DWORD disposition, const void* data, DWORD size) {
  HANDLE h = CreateFileA(path, GENERIC_WRITE, 0, 0, disposition, FILE_ATTRIBUTE_NORMAL, 0);
  if (h == INVALID_HANDLE_VALUE) return 0;
  DWORD written = 0;
  int ok = WriteFile(h, data, size, &written, 0) && written == size;
  CloseHandle(h);
  return ok;
}

void __attribute__((thiscall)) stand_in_serialise(struct SaveObject* self, unsigned char* buffer)
    __asm__("_stand_in_serialise");
void __attribute__((thiscall)) stand_in_serialise(struct SaveObject* self, unsigned char* buffer) {
  (void)self;
  for (DWORD i = 0; i < PAYLOAD_BYTES; ++i) buffer[i] = (unsigned char)(i * 7 + 3);
  for (DWORD i = 0; kName[i]; ++i) buffer[i] = (unsigned char)kName[i];
  CHECK(write_file("S:\\payload.bin", CREATE_ALWAYS, buffer, PAYLOAD_BYTES));
}

void* stand_in_save_object(void) __asm__("_stand_in_save_object");
void* stand_in_save_object(void) { return &save_object; }

unsigned char __attribute__((thiscall)) stand_in_map_load(void* self) __asm__("_stand_in_map_load");
unsigned char __attribute__((thiscall)) stand_in_map_load(void* self) { return self == map_object; }

void __attribute__((thiscall)) stand_in_hud_root(void* self) __asm__("_stand_in_hud_root");
void __attribute__((thiscall)) stand_in_hud_root(void* self) { (void)self; }

// Each fixed place is a relative jump into the code above; the mode word
// lies in the zero reserve.
__asm__(".section .g46d,\"xr\"\n.org 0xce0\njmp _stand_in_save_object\n"
        ".section .g484,\"xr\"\n.org 0xce0\njmp _stand_in_map_load\n"
        ".section .g5a4,\"xr\"\n.org 0x3d0\njmp _stand_in_hud_root\n"
        ".text\n");

typedef unsigned char(__attribute__((thiscall)) * MapLoad)(void*);
typedef void(__attribute__((thiscall)) * HudRoot)(void*);

static int holding(void) {
  static const char kVar[] = "ZIZ_AUTOSAVE_GUEST=hold";
  return block_holds(GetEnvironmentStrings(), kVar);
}

int start(void) {
  save_vtable[130] = (void*)stand_in_serialise;
  HWND hwnd = own_window();
  void* di = create_di8();
  void* keyboard = di ? open_device(di, kSysKeyboard, &kKeyboardFormat, hwnd) : 0;
  if (!keyboard) ExitProcess(100);
  CHECK(((MapLoad)0x00484CE0)(map_object) == 1);
  int hold = holding();
  for (int poll = 0; hold || poll < 200; ++poll) {
    MSG m;
    while (PeekMessageA(&m, 0, 0, 0, PM_REMOVE)) DispatchMessageA(&m);
    ((HudRoot)0x005A43D0)(&save_object);
    unsigned char state[256];
    CHECK(call2(keyboard, 9, sizeof state, (DWORD)state) == 0);
    Sleep(16);
  }
  // The player's own save, made once; a later run finds it there.
  static const char kManual[] = "manual save of slot 3";
  write_file(SAVE_FOLDER "\\saveslot3.save", CREATE_NEW, kManual, sizeof kManual - 1);
  ExitProcess(failures);
  return 0;
}
