// Every primitive path in one frame, a 16x32 cell each (columns of 16,
// rows of 32) on black: indexed quads with 16-bit indices, 32-bit indices
// and BaseVertexIndex 4; fans drawn from a buffer and inline; a strip; a
// line list. Cell 7 stays clear.
#include "kit.h"

// Fills one 24-vertex buffer and two index buffers, then draws every shape into a cell of its own,
// so a path that fetches the wrong vertices shows in a known place. The order of the helper calls
// fixes the layout: quads start at 0, 4, 8 and 18, a fan at 12 and a line at 22. The draws repeat
// these offsets as literal numbers, so both must change together. Corners run top left, top right,
// bottom left, bottom right, which suits both a strip and the index pattern 0,1,2,2,1,3.
static void quad(KitVertex* v, int cell, DWORD colour) {
  float x = (float)(16 * (cell % 4)), y = (float)(32 * (cell / 4));
  v[0] = kit_vertex(x, y, 0.5f, colour);
  v[1] = kit_vertex(x + 16, y, 0.5f, colour);
  v[2] = kit_vertex(x, y + 32, 0.5f, colour);
  v[3] = kit_vertex(x + 16, y + 32, 0.5f, colour);
}

// The centre, then the corners clockwise back to the first.
static void fan(KitVertex* v, int cell, DWORD colour) {
  float x = (float)(16 * (cell % 4)), y = (float)(32 * (cell / 4));
  v[0] = kit_vertex(x + 8, y + 16, 0.5f, colour);
  v[1] = kit_vertex(x, y, 0.5f, colour);
  v[2] = kit_vertex(x + 16, y, 0.5f, colour);
  v[3] = kit_vertex(x + 16, y + 32, 0.5f, colour);
  v[4] = kit_vertex(x, y + 32, 0.5f, colour);
  // Four fan triangles take 4 + 2 = 6 vertices; without this repeat the left side of the cell
  // would stay open.
  v[5] = v[1];
}

static IDirect3DIndexBuffer8* indices(IDirect3DDevice8* dev, D3DFORMAT format, const void* data, UINT bytes) {
  IDirect3DIndexBuffer8* ib = 0;
  CHECK(IDirect3DDevice8_CreateIndexBuffer(dev, bytes, 0, format, D3DPOOL_MANAGED, &ib) == D3D_OK);
  BYTE* p = 0;
  // Offset 0 with size 0 locks the whole buffer.
  CHECK(IDirect3DIndexBuffer8_Lock(ib, 0, 0, &p, 0) == D3D_OK && p != 0);
  memcpy(p, data, bytes);
  CHECK(IDirect3DIndexBuffer8_Unlock(ib) == D3D_OK);
  return ib;
}

int start(void) {
  IDirect3DDevice8* dev = kit_device();
  IDirect3DVertexBuffer8* vb = 0;
  CHECK(IDirect3DDevice8_CreateVertexBuffer(dev, 24 * sizeof(KitVertex), 0, KIT_FVF, D3DPOOL_MANAGED, &vb) == D3D_OK);
  BYTE* p = 0;
  CHECK(IDirect3DVertexBuffer8_Lock(vb, 0, 0, &p, 0) == D3D_OK && p != 0);
  KitVertex* v = (KitVertex*)p;
  quad(v, 0, 0xFFFF0000);
  quad(v + 4, 1, 0xFF0000FF);
  quad(v + 8, 2, 0xFFFFFF00);
  fan(v + 12, 3, 0xFFFF00FF);
  quad(v + 18, 5, 0xFFFFFFFF);
  v[22] = kit_vertex(32, 48.5f, 0.5f, 0xFFFF0000);
  v[23] = kit_vertex(48, 48.5f, 0.5f, 0xFFFF0000);
  CHECK(IDirect3DVertexBuffer8_Unlock(vb) == D3D_OK);
  const WORD i16[6] = {0, 1, 2, 2, 1, 3};
  const DWORD i32[6] = {4, 5, 6, 6, 5, 7};
  IDirect3DIndexBuffer8* ib16 = indices(dev, D3DFMT_INDEX16, i16, sizeof i16);
  IDirect3DIndexBuffer8* ib32 = indices(dev, D3DFMT_INDEX32, i32, sizeof i32);

  kit_begin(dev, 0xFF000000);
  CHECK(IDirect3DDevice8_SetVertexShader(dev, KIT_FVF) == D3D_OK);
  CHECK(IDirect3DDevice8_SetStreamSource(dev, 0, vb, sizeof(KitVertex)) == D3D_OK);
  CHECK(IDirect3DDevice8_SetIndices(dev, ib16, 0) == D3D_OK);
  CHECK(IDirect3DDevice8_DrawIndexedPrimitive(dev, D3DPT_TRIANGLELIST, 0, 4, 0, 2) == D3D_OK);
  CHECK(IDirect3DDevice8_SetIndices(dev, ib32, 0) == D3D_OK);
  CHECK(IDirect3DDevice8_DrawIndexedPrimitive(dev, D3DPT_TRIANGLELIST, 4, 4, 0, 2) == D3D_OK);
  // The same indices 4..7 now have 4 added, so they fetch vertices 8..11 and land in cell 2
  // instead of cell 1.
  CHECK(IDirect3DDevice8_SetIndices(dev, ib32, 4) == D3D_OK);
  CHECK(IDirect3DDevice8_DrawIndexedPrimitive(dev, D3DPT_TRIANGLELIST, 4, 4, 0, 2) == D3D_OK);
  CHECK(IDirect3DDevice8_DrawPrimitive(dev, D3DPT_TRIANGLEFAN, 12, 4) == D3D_OK);
  CHECK(IDirect3DDevice8_DrawPrimitive(dev, D3DPT_TRIANGLESTRIP, 18, 2) == D3D_OK);
  CHECK(IDirect3DDevice8_DrawPrimitive(dev, D3DPT_LINELIST, 22, 1) == D3D_OK);
  KitVertex inline_fan[6];
  fan(inline_fan, 4, 0xFF00FFFF);
  // DrawPrimitiveUP leaves stream 0 unset, so it comes after the buffer draws; one added below
  // would need SetStreamSource again.
  CHECK(IDirect3DDevice8_DrawPrimitiveUP(dev, D3DPT_TRIANGLEFAN, 4, inline_fan, sizeof(KitVertex)) == D3D_OK);
  kit_end(dev);
  kit_pass();
  return 0;
}
