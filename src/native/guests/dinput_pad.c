// A DirectInput 8 guest that looks for game controllers the way Brum2.exe
// does: EnumDevices over GAMECTRL, then the pad device formatted with
// c_dfDIJoystick2. Built twice: expecting the virtual pad, or no pad at all.
#include "dinput_guest.h"

typedef long(__stdcall* Slot4)(void*, DWORD, DWORD, DWORD, DWORD);

extern const struct DataFormat c_dfDIJoystick2;

struct Instance {
  DWORD size;
  unsigned char guid[16], product[16];
  DWORD type;
  char name[260], product_name[260];
};

static int offered;
static struct Instance pad;
static int objects;

static BOOL __stdcall on_device(const struct Instance* instance, void* ref) {
  (void)ref;
  if (offered++ == 0) pad = *instance;
  return TRUE;
}

static BOOL __stdcall on_object(const void* object, void* ref) {
  (void)object;
  (void)ref;
  ++objects;
  return TRUE;
}

static long enum_controllers(void* di) { return ((Slot4)slot(di, 4))(di, 4, (DWORD)on_device, 0, 1); }

int start(void) {
  HWND hwnd = own_window();
  void* di = create_di8();
  if (!di) ExitProcess(failures + 100);
  CHECK(enum_controllers(di) == 0);
  CHECK(enum_controllers(di) == 0);
#ifdef ZIZ_EXPECT_NO_PAD
  CHECK(offered == 0);
#else
  CHECK(offered == 2);  // one pad, offered by each call
  CHECK(pad.size == 580);
  CHECK(pad.type == 0x00010115);
  CHECK(same_text(pad.name, "TARN Virtual Pad"));
  void* device = 0;
  CHECK(call3(di, 3, (DWORD)pad.guid, (DWORD)&device, 0) == 0);
  if (device) {
    CHECK(call1(device, 11, (DWORD)&c_dfDIJoystick2) == 0);
    CHECK(call2(device, 13, (DWORD)hwnd, 6) == 0);
    CHECK(call0(device, 7) == 0);
    DWORD caps[11] = {44};
    CHECK(call1(device, 3, (DWORD)caps) == 0);
    CHECK(caps[2] == 0x115);
    CHECK(caps[3] == 6);
    CHECK(caps[4] == 10);
    CHECK(caps[5] == 1);
    CHECK(call0(device, 25) == 0);  // Poll
    DWORD state[68];
    for (int i = 0; i < 68; ++i) state[i] = 0xA5A5A5A5;
    CHECK(call2(device, 9, sizeof state, (DWORD)state) == 0);
    for (int i = 0; i < 6; ++i) CHECK(state[i] == 32767);
    CHECK(state[8] == 0xFFFFFFFF);
    CHECK(state[12] == 0);  // no button down
    CHECK(call3(device, 4, (DWORD)on_object, 0, 0) == 0);
    CHECK(objects == 17);
  }
#endif
  ExitProcess(failures);
  return 0;
}
