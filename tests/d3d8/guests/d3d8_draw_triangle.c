// The pretransformed red triangle on a green clear, from a vertex buffer.
#include "kit.h"

// Writes three vertices into a locked managed buffer, unlocks it, then binds it as stream 0 and
// draws it as one triangle list primitive.
int start(void) {
  IDirect3DDevice8* dev = kit_device();
  IDirect3DVertexBuffer8* vb = 0;
  CHECK(IDirect3DDevice8_CreateVertexBuffer(dev, 3 * sizeof(KitVertex), 0, KIT_FVF, D3DPOOL_MANAGED, &vb) == D3D_OK);
  BYTE* p = 0;
  CHECK(IDirect3DVertexBuffer8_Lock(vb, 0, 0, &p, 0) == D3D_OK && p != 0);
  KitVertex* v = (KitVertex*)p;
  // Top, bottom right, bottom left is clockwise on screen, so culling counter-clockwise faces
  // keeps the triangle.
  v[0] = kit_vertex(32, 2, 0, 0xFFFF0000);
  v[1] = kit_vertex(62, 62, 0, 0xFFFF0000);
  v[2] = kit_vertex(2, 62, 0, 0xFFFF0000);
  CHECK(IDirect3DVertexBuffer8_Unlock(vb) == D3D_OK);
  kit_begin(dev, 0xFF00FF00);
  CHECK(IDirect3DDevice8_SetVertexShader(dev, KIT_FVF) == D3D_OK);
  CHECK(IDirect3DDevice8_SetStreamSource(dev, 0, vb, sizeof(KitVertex)) == D3D_OK);
  CHECK(IDirect3DDevice8_DrawPrimitive(dev, D3DPT_TRIANGLELIST, 0, 1) == D3D_OK);
  kit_end(dev);
  kit_pass();
  return 0;
}
