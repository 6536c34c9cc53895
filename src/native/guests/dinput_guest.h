// What the DirectInput test guests share: the system device GUIDs, the
// data formats (the host reads only their state size), a window of their
// own so that the devices are SDL-backed, and calls through vtable slots.
#include "checks.h"

static const unsigned char kSysKeyboard[16] = {0x61, 0x2B, 0x1D, 0x6F, 0xA0, 0xD5, 0xCF, 0x11,
                                               0xBF, 0xC7, 0x44, 0x45, 0x53, 0x54, 0x00, 0x00};
static const unsigned char kSysMouse[16] = {0x60, 0x2B, 0x1D, 0x6F, 0xA0, 0xD5, 0xCF, 0x11,
                                            0xBF, 0xC7, 0x44, 0x45, 0x53, 0x54, 0x00, 0x00};
static const unsigned char kAnyIid[16] = {1};

struct DataFormat {
  DWORD size, object_size, flags, data_size, objects;
  void* list;
};
static const struct DataFormat kKeyboardFormat = {24, 16, 2, 256, 256, 0};
static const struct DataFormat kMouseFormat = {24, 16, 2, 16, 7, 0};

typedef long(__stdcall* Slot1)(void*, DWORD);
typedef long(__stdcall* Slot2)(void*, DWORD, DWORD);
typedef long(__stdcall* Slot3)(void*, DWORD, DWORD, DWORD);

static void* slot(void* object, int n) { return (*(void***)object)[n]; }
static long call0(void* o, int n) { return ((long(__stdcall*)(void*))slot(o, n))(o); }
static long call1(void* o, int n, DWORD a) { return ((Slot1)slot(o, n))(o, a); }
static long call2(void* o, int n, DWORD a, DWORD b) { return ((Slot2)slot(o, n))(o, a, b); }
static long call3(void* o, int n, DWORD a, DWORD b, DWORD c) { return ((Slot3)slot(o, n))(o, a, b, c); }

static LRESULT CALLBACK window_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  return DefWindowProcA(hwnd, msg, wp, lp);
}

static HWND own_window(void) {
  WNDCLASSA wc = {0};
  wc.lpfnWndProc = window_proc;
  wc.lpszClassName = "ziz-dinput";
  CHECK(RegisterClassA(&wc));
  HWND hwnd = CreateWindowExA(0, "ziz-dinput", "dinput", WS_POPUP | WS_VISIBLE, 0, 0, 320, 240, 0, 0, 0, 0);
  CHECK(hwnd != 0);
  return hwnd;
}

// A system device from CreateDevice (slot 3), formatted and acquired.
static void* open_device(void* di, const unsigned char* guid, const struct DataFormat* format, HWND hwnd) {
  void* device = 0;
  CHECK(call3(di, 3, (DWORD)guid, (DWORD)&device, 0) == 0);
  if (!device) return 0;
  CHECK(call1(device, 11, (DWORD)format) == 0);
  CHECK(call2(device, 13, (DWORD)hwnd, 6) == 0);
  CHECK(call0(device, 7) == 0);
  return device;
}

typedef long(__stdcall* Create8)(HINSTANCE, DWORD, const void*, void**, void*);

// IDirectInput8 as Brum2.exe gets it, through GetProcAddress; 0 when refused.
static void* create_di8(void) {
  Create8 create = (Create8)GetProcAddress(LoadLibraryA("dinput8.dll"), "DirectInput8Create");
  CHECK(create != 0);
  void* di = 0;
  if (create) CHECK(create(GetModuleHandleA(0), 0x0800, kAnyIid, &di, 0) == 0);
  return di;
}
