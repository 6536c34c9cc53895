// Draws the host cannot express, each refused with D3DERR_INVALIDCALL: a
// point list, an index past its vertex buffer, an enabled stage 2, MINFILTER
// NONE, and a fan whose vertex count does not fit 32 bits.
#include "kit.h"

// Sets up one valid four-vertex scene, then breaks one thing at a time and expects the draw to be
// refused. Each state change is undone before the next case, so a refusal has a single cause. The
// last draw must succeed, which shows that the refusals left the device usable.
int start(void) {
  IDirect3DDevice8* dev = kit_device();
  IDirect3DVertexBuffer8* vb = 0;
  CHECK(IDirect3DDevice8_CreateVertexBuffer(dev, 4 * sizeof(KitVertex), 0, KIT_FVF, D3DPOOL_MANAGED, &vb) == D3D_OK);
  IDirect3DIndexBuffer8* ib = 0;
  CHECK(IDirect3DDevice8_CreateIndexBuffer(dev, 6, 0, D3DFMT_INDEX16, D3DPOOL_MANAGED, &ib) == D3D_OK);
  BYTE* p = 0;
  CHECK(IDirect3DIndexBuffer8_Lock(ib, 0, 0, &p, 0) == D3D_OK && p != 0);
  WORD* i = (WORD*)p;
  i[0] = 0;
  i[1] = 1;
  // The buffer holds vertices 0..3, so 4 is the first index out of range.
  i[2] = 4;
  CHECK(IDirect3DIndexBuffer8_Unlock(ib) == D3D_OK);
  kit_begin(dev, 0xFF000000);
  CHECK(IDirect3DDevice8_SetVertexShader(dev, KIT_FVF) == D3D_OK);
  CHECK(IDirect3DDevice8_SetStreamSource(dev, 0, vb, sizeof(KitVertex)) == D3D_OK);
  CHECK(IDirect3DDevice8_SetIndices(dev, ib, 0) == D3D_OK);
  CHECK(IDirect3DDevice8_DrawPrimitive(dev, D3DPT_POINTLIST, 0, 2) == D3DERR_INVALIDCALL);
  CHECK(IDirect3DDevice8_DrawIndexedPrimitive(dev, D3DPT_TRIANGLELIST, 0, 4, 0, 1) == D3DERR_INVALIDCALL);
  // Setting the state succeeds; the refusal comes only with the draw.
  CHECK(IDirect3DDevice8_SetTextureStageState(dev, 2, D3DTSS_COLOROP, D3DTOP_MODULATE) == D3D_OK);
  CHECK(IDirect3DDevice8_DrawPrimitive(dev, D3DPT_TRIANGLELIST, 0, 1) == D3DERR_INVALIDCALL);
  CHECK(IDirect3DDevice8_SetTextureStageState(dev, 2, D3DTSS_COLOROP, D3DTOP_DISABLE) == D3D_OK);
  CHECK(IDirect3DDevice8_SetTextureStageState(dev, 0, D3DTSS_MINFILTER, D3DTEXF_NONE) == D3D_OK);
  CHECK(IDirect3DDevice8_DrawPrimitive(dev, D3DPT_TRIANGLELIST, 0, 1) == D3DERR_INVALIDCALL);
  CHECK(IDirect3DDevice8_SetTextureStageState(dev, 0, D3DTSS_MINFILTER, D3DTEXF_LINEAR) == D3D_OK);
  // A fan needs its count plus 2 vertices: 0xFFFFFFFE + 2 wraps to 0 in 32 bits, which a plain
  // range check would accept.
  CHECK(IDirect3DDevice8_DrawPrimitive(dev, D3DPT_TRIANGLEFAN, 0, 0xFFFFFFFE) == D3DERR_INVALIDCALL);
  CHECK(IDirect3DDevice8_DrawPrimitive(dev, D3DPT_TRIANGLELIST, 0, 1) == D3D_OK);
  kit_end(dev);
  kit_pass();
  return 0;
}
