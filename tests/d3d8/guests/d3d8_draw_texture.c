// Textures, point-sampled and clamped, each texel 8x8 pixels: a 4x4
// A8R8G8B8 texture of 16 colours filled through LockRect (upper left), the
// same colours reversed filled through its level surface (upper right), and
// one DXT1 block of red over blue rows (lower left).
#include "kit.h"

typedef struct {
  float x, y, z, rhw;
  DWORD colour;
  float u, v;
} TexVertex;

// Texel i of the 16: red from i, green and blue from its bits.
static DWORD colour(int i) {
  return 0xFF000000u | (DWORD)(i * 16) << 16 | (DWORD)((i & 1) ? 0xFF : 0x00) << 8 | (DWORD)((i & 2) ? 0xFF : 0x40);
}

static void fill(BYTE* bits, INT pitch, int reversed) {
  for (int y = 0; y < 4; ++y) {
    DWORD* row = (DWORD*)(bits + y * pitch);
    for (int x = 0; x < 4; ++x) row[x] = colour(reversed ? 15 - (4 * y + x) : 4 * y + x);
  }
}

static void draw(IDirect3DDevice8* dev, IDirect3DBaseTexture8* t, float x, float y) {
  // The coordinates run a little past 0..1, which the clamp holds.
  TexVertex v[4] = {{x, y, 0.5f, 1, 0xFFFFFFFF, 0, 0},
                    {x + 32, y, 0.5f, 1, 0xFFFFFFFF, 1, 0},
                    {x, y + 32, 0.5f, 1, 0xFFFFFFFF, 0, 1},
                    {x + 32, y + 32, 0.5f, 1, 0xFFFFFFFF, 1, 1}};
  CHECK(IDirect3DDevice8_SetTexture(dev, 0, t) == D3D_OK);
  CHECK(IDirect3DDevice8_DrawPrimitiveUP(dev, D3DPT_TRIANGLESTRIP, 2, v, sizeof v[0]) == D3D_OK);
}

int start(void) {
  IDirect3DDevice8* dev = kit_device();
  IDirect3DTexture8* a = 0;
  IDirect3DTexture8* b = 0;
  IDirect3DTexture8* dxt = 0;
  CHECK(IDirect3DDevice8_CreateTexture(dev, 4, 4, 1, 0, D3DFMT_A8R8G8B8, D3DPOOL_MANAGED, &a) == D3D_OK);
  CHECK(IDirect3DDevice8_CreateTexture(dev, 4, 4, 1, 0, D3DFMT_A8R8G8B8, D3DPOOL_MANAGED, &b) == D3D_OK);
  CHECK(IDirect3DDevice8_CreateTexture(dev, 4, 4, 1, 0, D3DFMT_DXT1, D3DPOOL_MANAGED, &dxt) == D3D_OK);
  D3DLOCKED_RECT lr;
  CHECK(IDirect3DTexture8_LockRect(a, 0, &lr, 0, 0) == D3D_OK);
  fill((BYTE*)lr.pBits, lr.Pitch, 0);
  CHECK(IDirect3DTexture8_UnlockRect(a, 0) == D3D_OK);
  IDirect3DSurface8* level = 0;
  CHECK(IDirect3DTexture8_GetSurfaceLevel(b, 0, &level) == D3D_OK && level != 0);
  CHECK(IDirect3DSurface8_LockRect(level, &lr, 0, 0) == D3D_OK);
  fill((BYTE*)lr.pBits, lr.Pitch, 1);
  CHECK(IDirect3DSurface8_UnlockRect(level) == D3D_OK);
  IDirect3DSurface8_Release(level);
  // Colour 0 red, colour 1 blue (565), four-colour mode; rows 0-1 index 0,
  // rows 2-3 index 1.
  const BYTE block[8] = {0x00, 0xF8, 0x1F, 0x00, 0x00, 0x00, 0x55, 0x55};
  CHECK(IDirect3DTexture8_LockRect(dxt, 0, &lr, 0, 0) == D3D_OK);
  memcpy(lr.pBits, block, sizeof block);
  CHECK(IDirect3DTexture8_UnlockRect(dxt, 0) == D3D_OK);

  kit_begin(dev, 0xFF000000);
  CHECK(IDirect3DDevice8_SetVertexShader(dev, D3DFVF_XYZRHW | D3DFVF_DIFFUSE | D3DFVF_TEX1) == D3D_OK);
  CHECK(IDirect3DDevice8_SetTextureStageState(dev, 0, D3DTSS_MAGFILTER, D3DTEXF_POINT) == D3D_OK);
  CHECK(IDirect3DDevice8_SetTextureStageState(dev, 0, D3DTSS_MINFILTER, D3DTEXF_POINT) == D3D_OK);
  CHECK(IDirect3DDevice8_SetTextureStageState(dev, 0, D3DTSS_ADDRESSU, D3DTADDRESS_CLAMP) == D3D_OK);
  CHECK(IDirect3DDevice8_SetTextureStageState(dev, 0, D3DTSS_ADDRESSV, D3DTADDRESS_CLAMP) == D3D_OK);
  draw(dev, (IDirect3DBaseTexture8*)a, 0, 0);
  draw(dev, (IDirect3DBaseTexture8*)b, 32, 0);
  draw(dev, (IDirect3DBaseTexture8*)dxt, 0, 32);
  kit_end(dev);
  kit_pass();
  return 0;
}
