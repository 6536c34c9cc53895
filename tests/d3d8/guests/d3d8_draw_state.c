// A 32x32 viewport in the upper left: Clear still fills the whole target
// green, a model-space quad over all of clip space fills only the viewport
// red. Then, on the full viewport, a state block: TFACTOR blue captured, a
// change to white drawn upper right, the block applied and drawn lower left.
#include "kit.h"

typedef struct {
  float x, y, z;
  DWORD colour;
} ModelVertex;

int start(void) {
  IDirect3DDevice8* dev = kit_device();
  D3DVIEWPORT8 small = {0, 0, 32, 32, 0.0f, 1.0f};
  D3DVIEWPORT8 full = {0, 0, 64, 64, 0.0f, 1.0f};
  CHECK(IDirect3DDevice8_SetViewport(dev, &small) == D3D_OK);
  kit_begin(dev, 0xFF00FF00);
  ModelVertex quad[4] = {{-1, 1, 0.5f, 0xFFFF0000}, {1, 1, 0.5f, 0xFFFF0000}, {-1, -1, 0.5f, 0xFFFF0000},
                         {1, -1, 0.5f, 0xFFFF0000}};
  CHECK(IDirect3DDevice8_SetRenderState(dev, D3DRS_CULLMODE, D3DCULL_NONE) == D3D_OK);
  CHECK(IDirect3DDevice8_SetVertexShader(dev, D3DFVF_XYZ | D3DFVF_DIFFUSE) == D3D_OK);
  CHECK(IDirect3DDevice8_DrawPrimitiveUP(dev, D3DPT_TRIANGLESTRIP, 2, quad, sizeof quad[0]) == D3D_OK);
  CHECK(IDirect3DDevice8_SetViewport(dev, &full) == D3D_OK);

  CHECK(IDirect3DDevice8_SetTextureStageState(dev, 0, D3DTSS_COLOROP, D3DTOP_SELECTARG1) == D3D_OK);
  CHECK(IDirect3DDevice8_SetTextureStageState(dev, 0, D3DTSS_COLORARG1, D3DTA_TFACTOR) == D3D_OK);
  CHECK(IDirect3DDevice8_SetRenderState(dev, D3DRS_TEXTUREFACTOR, 0xFF0000FF) == D3D_OK);
  DWORD block = 0;
  CHECK(IDirect3DDevice8_CreateStateBlock(dev, D3DSBT_ALL, &block) == D3D_OK && block != 0);
  CHECK(IDirect3DDevice8_CaptureStateBlock(dev, block) == D3D_OK);
  CHECK(IDirect3DDevice8_SetRenderState(dev, D3DRS_TEXTUREFACTOR, 0xFFFFFFFF) == D3D_OK);
  CHECK(kit_rect(dev, 32, 0, 64, 32, 0.5f, 0xFF000000) == D3D_OK);
  CHECK(IDirect3DDevice8_ApplyStateBlock(dev, block) == D3D_OK);
  CHECK(kit_rect(dev, 0, 32, 32, 64, 0.5f, 0xFF000000) == D3D_OK);
  kit_end(dev);
  kit_pass();
  return 0;
}
