// A 64x64 device without a window whose last frame shows its clear colour.
// CLEAR_CASE picks where the clear is made: 0 inside the one scene; 1 before
// BeginScene (a red clear replaced by a green one); 2 after the first
// frame's Present, for the second frame; 3 inside the scene between a red
// draw over the left half and a blue one over the right half.
#include "kit.h"

#ifndef CLEAR_CASE
#define CLEAR_CASE 0
#endif

static HRESULT clear(IDirect3DDevice8* device, D3DCOLOR colour) {
  return IDirect3DDevice8_Clear(device, 0, 0, D3DCLEAR_TARGET | D3DCLEAR_ZBUFFER, colour, 1.0f, 0);
}

int start(void) {
  IDirect3DDevice8* device = kit_device();
#if CLEAR_CASE == 1
  CHECK(clear(device, 0xFFFF0000) == D3D_OK);
  CHECK(clear(device, 0xFF00FF00) == D3D_OK);
#elif CLEAR_CASE == 2
  kit_begin(device, 0xFFFF0000);
  kit_end(device);
  CHECK(clear(device, 0xFF00FF00) == D3D_OK);
#endif
  CHECK(IDirect3DDevice8_BeginScene(device) == D3D_OK);
#if CLEAR_CASE == 0
  CHECK(clear(device, 0xFF00FF00) == D3D_OK);
#elif CLEAR_CASE == 3
  CHECK(clear(device, 0xFF000000) == D3D_OK);
  CHECK(kit_rect(device, 0, 0, 32, 64, 0.5f, 0xFFFF0000) == D3D_OK);
  CHECK(clear(device, 0xFF00FF00) == D3D_OK);
  CHECK(kit_rect(device, 32, 0, 64, 64, 0.5f, 0xFF0000FF) == D3D_OK);
#endif
  kit_end(device);
  kit_pass();
  return 0;
}
