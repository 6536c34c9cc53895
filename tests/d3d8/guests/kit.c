// Shared by every Direct3D 8 test guest; built without a C runtime.
#include "kit.h"

// Counts the checks made so far. A failed one exits with this count, so the first check fails as 1
// and 0 is left to mean that the guest passed.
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
  // Zeroes the fields not set below, which among other things asks for no multisampling.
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

IDirect3DDevice8* kit_device(void) {
  IDirect3D8* d3d = Direct3DCreate8(D3D_SDK_VERSION);
  CHECK(d3d != 0);
  D3DPRESENT_PARAMETERS pp;
  kit_present_params(&pp, 0);
  IDirect3DDevice8* device = 0;
  CHECK(IDirect3D8_CreateDevice(d3d, 0, D3DDEVTYPE_HAL, 0, D3DCREATE_SOFTWARE_VERTEXPROCESSING, &pp, &device) ==
        D3D_OK);
  CHECK(device != 0);
  return device;
}

void kit_begin(IDirect3DDevice8* dev, DWORD clear) {
  CHECK(IDirect3DDevice8_BeginScene(dev) == D3D_OK);
  // Depth is cleared to 1.0, the far end, so a first draw at a smaller z passes the usual
  // less-or-equal test.
  CHECK(IDirect3DDevice8_Clear(dev, 0, 0, D3DCLEAR_TARGET | D3DCLEAR_ZBUFFER, clear, 1.0f, 0) == D3D_OK);
}

void kit_end(IDirect3DDevice8* dev) {
  CHECK(IDirect3DDevice8_EndScene(dev) == D3D_OK);
  CHECK(IDirect3DDevice8_Present(dev, 0, 0, 0, 0) == D3D_OK);
}

KitVertex kit_vertex(float x, float y, float z, DWORD colour) {
  // An rhw of 1 leaves x and y as pixel positions with no perspective.
  KitVertex v = {x, y, z, 1.0f, colour};
  return v;
}

HRESULT kit_rect(IDirect3DDevice8* dev, float x0, float y0, float x1, float y1, float z, DWORD colour) {
  KitVertex v[4] = {kit_vertex(x0, y0, z, colour), kit_vertex(x1, y0, z, colour), kit_vertex(x0, y1, z, colour),
                    kit_vertex(x1, y1, z, colour)};
  CHECK(IDirect3DDevice8_SetVertexShader(dev, KIT_FVF) == D3D_OK);
  // The draw's result is returned unchecked, so a guest can also test that a draw is refused,
  // while a failed SetVertexShader ends the run.
  return IDirect3DDevice8_DrawPrimitiveUP(dev, D3DPT_TRIANGLESTRIP, 2, v, sizeof(KitVertex));
}

IDirect3DVertexBuffer8* kit_vertex_buffer(IDirect3DDevice8* dev, const void* data, UINT size) {
  IDirect3DVertexBuffer8* vb = 0;
  CHECK(IDirect3DDevice8_CreateVertexBuffer(dev, size, 0, 0, D3DPOOL_MANAGED, &vb) == D3D_OK);
  BYTE* p = 0;
  // Offset 0 with size 0 locks the whole buffer.
  CHECK(IDirect3DVertexBuffer8_Lock(vb, 0, 0, &p, 0) == D3D_OK && p != 0);
  memcpy(p, data, size);
  CHECK(IDirect3DVertexBuffer8_Unlock(vb) == D3D_OK);
  return vb;
}
