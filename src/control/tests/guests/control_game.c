// A stand-in Brum2.exe for the control server's whole runs: each frame it
// pumps its messages, reads the DirectInput 8 keyboard, clears and presents,
// and sleeps to about 60 Hz. ZIZ_CONTROL_GUEST in the environment picks a
// mode: unset or "normal" runs until stopped; "frames=N" exits after N
// frames; "nopoll" never reads the keyboard; "nopresent" draws its scenes
// on a device but never presents them (the renderer still ends each one at
// the next BeginScene); "pausable" stops drawing altogether at a press of P
// and starts again at the next, as a game busy outside its renderer;
// "large" is normal with a 1280x720 back buffer and "full" with a 1920x1080
// one; "spin" only pumps its messages; "menu" is normal with the game's
// menu side laid out, and "menu-fixes..." only checks the host's menu
// corrections and exits (menu_fixture.c). Built with ZIZ_CONTROL_PROBE it
// first lays out the game's input side for the input probe
// (probe_fixture.c). Every mode first opens the main menu's file.
#include <d3d8.h>

#include "dinput_guest.h"

#include "menu_fixture.h"

void probe_fixture_setup(void);

static const char* mode_text(void) {
  static const char kName[] = "ZIZ_CONTROL_GUEST=";
  for (const char* e = GetEnvironmentStrings(); e && *e;) {
    int i = 0;
    while (kName[i] && e[i] == kName[i]) ++i;
    if (!kName[i]) return e + i;
    while (*e) ++e;
    ++e;
  }
  return "normal";
}

static int starts_with(const char* text, const char* prefix) {
  while (*prefix && *text == *prefix) ++text, ++prefix;
  return !*prefix;
}

int start(void) {
  const char* mode = mode_text();
  // As the game does at boot: its main menu's file is opened (the
  // installation has none).
  HANDLE menu_file = CreateFileA("ui\\menus\\main.engb", GENERIC_READ, FILE_SHARE_READ, 0, OPEN_EXISTING, 0, 0);
  if (menu_file != INVALID_HANDLE_VALUE) CloseHandle(menu_file);
  long frames = -1;
  if (starts_with(mode, "frames=")) {
    frames = 0;
    for (const char* p = mode + 7; *p >= '0' && *p <= '9'; ++p) frames = frames * 10 + (*p - '0');
  }
  int poll = !same_text(mode, "nopoll") && !same_text(mode, "spin");
  int present = !same_text(mode, "nopresent") && !same_text(mode, "spin");
  int with_device = !same_text(mode, "spin");
#ifdef ZIZ_CONTROL_PROBE
  probe_fixture_setup();
#else
  if (same_text(mode, "menu-fixes")) ExitProcess(menu_fixes_check(kMenuFixes));
  if (same_text(mode, "menu-fixes-noback")) ExitProcess(menu_fixes_check(kMenuFixesNoBack));
  if (same_text(mode, "menu-fixes-unreadable")) ExitProcess(menu_fixes_check(kMenuFixesUnreadable));
  if (same_text(mode, "menu")) menu_fixture_setup();
#endif
  int pausable = same_text(mode, "pausable");
  int large = same_text(mode, "large");
  int full = same_text(mode, "full");
  int paused = 0, p_was_down = 0;
  HWND hwnd = own_window();
  void* keyboard = 0;
  if (poll) {
    void* di = create_di8();
    keyboard = di ? open_device(di, kSysKeyboard, &kKeyboardFormat, hwnd) : 0;
    if (!keyboard) ExitProcess(100);
  }
  IDirect3DDevice8* device = 0;
  if (with_device) {
    IDirect3D8* d3d = Direct3DCreate8(D3D_SDK_VERSION);
    CHECK(d3d != 0);
    D3DPRESENT_PARAMETERS pp;
    memset(&pp, 0, sizeof pp);
    pp.BackBufferWidth = full ? 1920 : large ? 1280 : 64;
    pp.BackBufferHeight = full ? 1080 : large ? 720 : 64;
    pp.BackBufferFormat = D3DFMT_X8R8G8B8;
    pp.BackBufferCount = 1;
    pp.SwapEffect = D3DSWAPEFFECT_DISCARD;
    pp.Windowed = TRUE;
    pp.hDeviceWindow = hwnd;
    if (!d3d || IDirect3D8_CreateDevice(d3d, 0, D3DDEVTYPE_HAL, hwnd, D3DCREATE_SOFTWARE_VERTEXPROCESSING, &pp,
                                        &device) != D3D_OK) {
      ExitProcess(101);
    }
  }
  for (long frame = 0; frames < 0 || frame < frames; ++frame) {
    MSG m;
    while (PeekMessageA(&m, 0, 0, 0, PM_REMOVE)) DispatchMessageA(&m);
    if (keyboard) {
      unsigned char state[256];
      CHECK(call2(keyboard, 9, sizeof state, (DWORD)state) == 0);
      int p_down = (state[0x19] & 0x80) != 0;  // DIK_P
      if (pausable && p_down && !p_was_down) paused = !paused;
      p_was_down = p_down;
    }
    if (device && !paused) {
      IDirect3DDevice8_BeginScene(device);
      IDirect3DDevice8_Clear(device, 0, 0, D3DCLEAR_TARGET, 0xFF204060, 1.0f, 0);
      IDirect3DDevice8_EndScene(device);
      if (present) CHECK(IDirect3DDevice8_Present(device, 0, 0, 0, 0) == D3D_OK);
    }
    if (!same_text(mode, "spin")) Sleep(16);
  }
  ExitProcess(failures);
  return 0;
}
