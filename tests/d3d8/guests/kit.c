// Shared by every Direct3D 8 test guest; built without a C runtime.
#include "kit.h"

static unsigned checks;

void kit_check(int ok, const char* what) {
  ++checks;
  if (!ok) {
    OutputDebugStringA(what);
    ExitProcess(checks);
  }
}

void kit_pass(void) { ExitProcess(0); }

void kit_present_params(D3DPRESENT_PARAMETERS* pp, HWND window) {
  memset(pp, 0, sizeof *pp);
  pp->BackBufferWidth = 64;
  pp->BackBufferHeight = 64;
  pp->BackBufferFormat = D3DFMT_X8R8G8B8;
  pp->BackBufferCount = 1;
  pp->SwapEffect = D3DSWAPEFFECT_DISCARD;
  pp->Windowed = TRUE;
  pp->hDeviceWindow = window;
  pp->EnableAutoDepthStencil = TRUE;
  pp->AutoDepthStencilFormat = D3DFMT_D24S8;
}

#include "guest_memory.h"
