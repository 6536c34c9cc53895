// The first frames in a window of the guest's own: green presented for
// about three seconds, so that the screen can be looked at meanwhile.
#include "kit.h"

static LRESULT CALLBACK window_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  return DefWindowProcA(hwnd, msg, wp, lp);
}

int start(void) {
  WNDCLASSA wc;
  memset(&wc, 0, sizeof wc);
  wc.lpfnWndProc = window_proc;
  wc.lpszClassName = "ziz";
  CHECK(RegisterClassA(&wc));
  HWND hwnd = CreateWindowExA(0, "ziz", "d3d8 window", WS_POPUP | WS_VISIBLE, 0, 0, 640, 480, 0, 0, 0, 0);
  CHECK(hwnd != 0);
  IDirect3D8* d3d = Direct3DCreate8(D3D_SDK_VERSION);
  CHECK(d3d != 0);
  D3DPRESENT_PARAMETERS pp;
  kit_present_params(&pp, hwnd);
  IDirect3DDevice8* device = 0;
  CHECK(IDirect3D8_CreateDevice(d3d, 0, D3DDEVTYPE_HAL, hwnd, D3DCREATE_SOFTWARE_VERTEXPROCESSING, &pp, &device) ==
        D3D_OK);
  for (int frame = 0; frame < 150; ++frame) {
    MSG m;
    while (PeekMessageA(&m, 0, 0, 0, PM_REMOVE)) DispatchMessageA(&m);
    IDirect3DDevice8_BeginScene(device);
    IDirect3DDevice8_Clear(device, 0, 0, D3DCLEAR_TARGET, 0xFF00FF00, 1.0f, 0);
    IDirect3DDevice8_EndScene(device);
    CHECK(IDirect3DDevice8_Present(device, 0, 0, 0, 0) == D3D_OK);
    Sleep(20);
  }
  kit_pass();
  return 0;
}
