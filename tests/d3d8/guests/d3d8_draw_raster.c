// Depth and culling in one frame of 16x32 cells on black. Cell 0: a near
// red quad, then a far blue one, under ZFUNC LESSEQUAL; cell 1: the same
// with ZENABLE 0, so the far one drawn last wins. Cells 2..7: a clockwise
// and a counter-clockwise triangle under CULLMODE CCW, CW and NONE.
#include "kit.h"

// A right triangle filling the cell's upper-left half; clockwise on screen
// unless reversed.
static HRESULT triangle(IDirect3DDevice8* dev, int cell, int reversed, DWORD colour) {
  float x = (float)(16 * (cell % 4)), y = (float)(32 * (cell / 4));
  KitVertex v[3] = {kit_vertex(x, y, 0.5f, colour), kit_vertex(x + 16, y, 0.5f, colour),
                    kit_vertex(x, y + 32, 0.5f, colour)};
  if (reversed) {
    KitVertex t = v[1];
    v[1] = v[2];
    v[2] = t;
  }
  return IDirect3DDevice8_DrawPrimitiveUP(dev, D3DPT_TRIANGLELIST, 1, v, sizeof(KitVertex));
}

int start(void) {
  IDirect3DDevice8* dev = kit_device();
  kit_begin(dev, 0xFF000000);
  CHECK(IDirect3DDevice8_SetRenderState(dev, D3DRS_ZFUNC, D3DCMP_LESSEQUAL) == D3D_OK);
  CHECK(kit_rect(dev, 0, 0, 16, 32, 0.25f, 0xFFFF0000) == D3D_OK);
  CHECK(kit_rect(dev, 0, 0, 16, 32, 0.75f, 0xFF0000FF) == D3D_OK);
  CHECK(IDirect3DDevice8_SetRenderState(dev, D3DRS_ZENABLE, 0) == D3D_OK);
  CHECK(kit_rect(dev, 16, 0, 32, 32, 0.25f, 0xFFFF0000) == D3D_OK);
  CHECK(kit_rect(dev, 16, 0, 32, 32, 0.75f, 0xFF0000FF) == D3D_OK);
  const DWORD modes[3] = {D3DCULL_CCW, D3DCULL_CW, D3DCULL_NONE};
  for (int m = 0; m < 3; ++m) {
    CHECK(IDirect3DDevice8_SetRenderState(dev, D3DRS_CULLMODE, modes[m]) == D3D_OK);
    CHECK(triangle(dev, 2 + 2 * m, 0, 0xFFFFFFFF) == D3D_OK);
    CHECK(triangle(dev, 3 + 2 * m, 1, 0xFFFFFFFF) == D3D_OK);
  }
  kit_end(dev);
  kit_pass();
  return 0;
}
