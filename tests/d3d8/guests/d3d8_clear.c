// The first frame: a 64x64 device without a window, one scene cleared to
// green and presented.
#include "kit.h"

int start(void) {
  IDirect3D8* d3d = Direct3DCreate8(D3D_SDK_VERSION);
  CHECK(d3d != 0);
  D3DPRESENT_PARAMETERS pp;
  kit_present_params(&pp, 0);
  IDirect3DDevice8* device = 0;
  CHECK(IDirect3D8_CreateDevice(d3d, 0, D3DDEVTYPE_HAL, 0, D3DCREATE_SOFTWARE_VERTEXPROCESSING, &pp, &device) ==
        D3D_OK);
  CHECK(device != 0);
  CHECK(IDirect3DDevice8_BeginScene(device) == D3D_OK);
  CHECK(IDirect3DDevice8_Clear(device, 0, 0, D3DCLEAR_TARGET | D3DCLEAR_ZBUFFER, 0xFF00FF00, 1.0f, 0) == D3D_OK);
  CHECK(IDirect3DDevice8_EndScene(device) == D3D_OK);
  CHECK(IDirect3DDevice8_Present(device, 0, 0, 0, 0) == D3D_OK);
  kit_pass();
  return 0;
}
