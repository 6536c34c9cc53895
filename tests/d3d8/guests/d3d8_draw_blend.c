// Blending and the alpha test on a blue clear, in 16x32 cells: a red quad
// of alpha 0x80 blended SRCALPHA over INVSRCALPHA; then, unblended and
// alpha-tested at ALPHAREF 0x80, red quads of alpha 0x7F (dropped) and 0x80
// (kept).
#include "kit.h"

int start(void) {
  IDirect3DDevice8* dev = kit_device();
  kit_begin(dev, 0xFF0000FF);
  CHECK(IDirect3DDevice8_SetRenderState(dev, D3DRS_ALPHABLENDENABLE, 1) == D3D_OK);
  CHECK(IDirect3DDevice8_SetRenderState(dev, D3DRS_SRCBLEND, D3DBLEND_SRCALPHA) == D3D_OK);
  CHECK(IDirect3DDevice8_SetRenderState(dev, D3DRS_DESTBLEND, D3DBLEND_INVSRCALPHA) == D3D_OK);
  CHECK(kit_rect(dev, 0, 0, 16, 32, 0.5f, 0x80FF0000) == D3D_OK);
  CHECK(IDirect3DDevice8_SetRenderState(dev, D3DRS_ALPHABLENDENABLE, 0) == D3D_OK);
  CHECK(IDirect3DDevice8_SetRenderState(dev, D3DRS_ALPHATESTENABLE, 1) == D3D_OK);
  CHECK(IDirect3DDevice8_SetRenderState(dev, D3DRS_ALPHAREF, 0x80) == D3D_OK);
  CHECK(kit_rect(dev, 16, 0, 32, 32, 0.5f, 0x7FFF0000) == D3D_OK);
  CHECK(kit_rect(dev, 32, 0, 48, 32, 0.5f, 0x80FF0000) == D3D_OK);
  kit_end(dev);
  kit_pass();
  return 0;
}
