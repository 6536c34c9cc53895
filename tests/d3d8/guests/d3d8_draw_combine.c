// Stage 0 combiners over a 1x1 texture of (128,64,32) and a vertex colour
// of (64,128,255), a 16x32 cell each: SELECTARG1 (the texture), SELECTARG2
// (the vertex colour), MODULATE, ADD, and SELECTARG1 of TFACTOR (32,192,64).
#include "kit.h"

// Field order must follow the FVF set in start: position with rhw, diffuse colour, then one
// texture coordinate pair.
typedef struct {
  float x, y, z, rhw;
  DWORD colour;
  float u, v;
} TexVertex;

// Four cells fill a row, so i = 3 starts at (48, 0) and i = 4 wraps to (0, 32). The caller sets
// COLORARG2 beforehand; only the operation and first argument change here.
static void cell(IDirect3DDevice8* dev, int i, DWORD op, DWORD arg1) {
  float x = (float)(16 * (i % 4)), y = (float)(32 * (i / 4));
  const DWORD c = 0xFF4080FF;
  TexVertex v[4] = {{x, y, 0.5f, 1, c, 0, 0},
                    {x + 16, y, 0.5f, 1, c, 1, 0},
                    {x, y + 32, 0.5f, 1, c, 0, 1},
                    {x + 16, y + 32, 0.5f, 1, c, 1, 1}};
  CHECK(IDirect3DDevice8_SetTextureStageState(dev, 0, D3DTSS_COLOROP, op) == D3D_OK);
  CHECK(IDirect3DDevice8_SetTextureStageState(dev, 0, D3DTSS_COLORARG1, arg1) == D3D_OK);
  CHECK(IDirect3DDevice8_DrawPrimitiveUP(dev, D3DPT_TRIANGLESTRIP, 2, v, sizeof v[0]) == D3D_OK);
}

int start(void) {
  IDirect3DDevice8* dev = kit_device();
  IDirect3DTexture8* t = 0;
  CHECK(IDirect3DDevice8_CreateTexture(dev, 1, 1, 1, 0, D3DFMT_A8R8G8B8, D3DPOOL_MANAGED, &t) == D3D_OK);
  D3DLOCKED_RECT lr;
  CHECK(IDirect3DTexture8_LockRect(t, 0, &lr, 0, 0) == D3D_OK);
  *(DWORD*)lr.pBits = 0xFF804020;
  CHECK(IDirect3DTexture8_UnlockRect(t, 0) == D3D_OK);
  kit_begin(dev, 0xFF000000);
  CHECK(IDirect3DDevice8_SetVertexShader(dev, D3DFVF_XYZRHW | D3DFVF_DIFFUSE | D3DFVF_TEX1) == D3D_OK);
  CHECK(IDirect3DDevice8_SetTexture(dev, 0, (IDirect3DBaseTexture8*)t) == D3D_OK);
  // Stays the vertex colour for all five cells.
  CHECK(IDirect3DDevice8_SetTextureStageState(dev, 0, D3DTSS_COLORARG2, D3DTA_DIFFUSE) == D3D_OK);
  CHECK(IDirect3DDevice8_SetRenderState(dev, D3DRS_TEXTUREFACTOR, 0xFF20C040) == D3D_OK);
  cell(dev, 0, D3DTOP_SELECTARG1, D3DTA_TEXTURE);
  // The texture argument is set but ignored, since SELECTARG2 picks the other one.
  cell(dev, 1, D3DTOP_SELECTARG2, D3DTA_TEXTURE);
  // Channels multiply as fractions of 255: 128 * 64 / 255 is about 32, and all three come out near
  // that.
  cell(dev, 2, D3DTOP_MODULATE, D3DTA_TEXTURE);
  // Sums saturate: red and green reach 192, while blue, 32 + 255 = 287, is held at 255.
  cell(dev, 3, D3DTOP_ADD, D3DTA_TEXTURE);
  cell(dev, 4, D3DTOP_SELECTARG1, D3DTA_TFACTOR);
  kit_end(dev);
  kit_pass();
  return 0;
}
