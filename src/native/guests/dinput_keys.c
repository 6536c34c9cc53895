// A DirectInput 8 guest, as Brum2.exe finds it: DirectInput8Create through
// GetProcAddress, the system keyboard read for one second of GetTickCount.
// Return must be seen down, then up again.
#include "dinput_guest.h"


int start(void) {
  HWND hwnd = own_window();
  void* di = create_di8();
  void* keyboard = di ? open_device(di, kSysKeyboard, &kKeyboardFormat, hwnd) : 0;
  int down = 0, up_after = 0;
  unsigned char state[256];
  DWORD t0 = GetTickCount();
  while (keyboard && GetTickCount() - t0 < 1000) {
    MSG m;
    while (PeekMessageA(&m, 0, 0, 0, PM_REMOVE)) DispatchMessageA(&m);
    CHECK(call2(keyboard, 9, sizeof state, (DWORD)state) == 0);
    if (state[0x1C] & 0x80) down = 1;
    else if (down) up_after = 1;
    Sleep(10);
  }
  CHECK(down);
  CHECK(up_after);
  ExitProcess(failures);
  return 0;
}
