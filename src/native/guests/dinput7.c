// A DirectInput 7 guest: DirectInputCreateEx through its DINPUT.dll import,
// then the system keyboard and mouse read a few times each.
#include "dinput_guest.h"

__declspec(dllimport) long __stdcall DirectInputCreateEx(HINSTANCE, DWORD, const void*, void**, void*);

int start(void) {
  HWND hwnd = own_window();
  void* di = 0;
  CHECK(DirectInputCreateEx(GetModuleHandleA(0), 0x0700, kAnyIid, &di, 0) == 0);
  void* keyboard = di ? open_device(di, kSysKeyboard, &kKeyboardFormat, hwnd) : 0;
  void* mouse = di ? open_device(di, kSysMouse, &kMouseFormat, hwnd) : 0;
  CHECK(keyboard != 0 && mouse != 0 && keyboard != mouse);
  unsigned char keys[256];
  unsigned char motion[16];
  for (int i = 0; keyboard && mouse && i < 5; ++i) {
    CHECK(call2(keyboard, 9, sizeof keys, (DWORD)keys) == 0);
    CHECK(call2(mouse, 9, sizeof motion, (DWORD)motion) == 0);
    CHECK(call2(mouse, 9, 20, (DWORD)motion) != 0);
  }
  ExitProcess(failures);
  return 0;
}
