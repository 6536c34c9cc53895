// A device whose guest never sets LIGHTING: an XYZ|NORMAL|DIFFUSE quad shows
// its vertex colour although a light is enabled and the material is black.
#include "kit.h"

typedef struct {
  float x, y, z;
  float nx, ny, nz;
  DWORD colour;
} LitVertex;

int start(void) {
  IDirect3DDevice8* dev = kit_device();
  D3DLIGHT8 l;
  memset(&l, 0, sizeof l);
  l.Type = D3DLIGHT_DIRECTIONAL;
  l.Diffuse.r = l.Diffuse.g = l.Diffuse.b = l.Diffuse.a = 1;
  l.Direction.z = 1;
  CHECK(IDirect3DDevice8_SetLight(dev, 0, &l) == D3D_OK);
  CHECK(IDirect3DDevice8_LightEnable(dev, 0, TRUE) == D3D_OK);
  D3DMATERIAL8 m;
  memset(&m, 0, sizeof m);
  CHECK(IDirect3DDevice8_SetMaterial(dev, &m) == D3D_OK);
  kit_begin(dev, 0xFF000000);
  CHECK(IDirect3DDevice8_SetRenderState(dev, D3DRS_CULLMODE, D3DCULL_NONE) == D3D_OK);
  CHECK(IDirect3DDevice8_SetVertexShader(dev, D3DFVF_XYZ | D3DFVF_NORMAL | D3DFVF_DIFFUSE) == D3D_OK);
  LitVertex v[4] = {{-1, 1, 0.5f, 0, 0, 1, 0xFF0000FF},
                    {1, 1, 0.5f, 0, 0, 1, 0xFF0000FF},
                    {-1, -1, 0.5f, 0, 0, 1, 0xFF0000FF},
                    {1, -1, 0.5f, 0, 0, 1, 0xFF0000FF}};
  CHECK(IDirect3DDevice8_DrawPrimitiveUP(dev, D3DPT_TRIANGLESTRIP, 2, v, sizeof v[0]) == D3D_OK);
  kit_end(dev);
  kit_pass();
  return 0;
}
