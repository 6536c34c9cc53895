// A model-space triangle moved by World and seen through a perspective
// Projection: the triangle (-1,-1)..(1,1) at z 0 is pushed 4 units away and
// 1 unit right, so it lands right of the centre.
#include "kit.h"

typedef struct {
  float x, y, z;
  DWORD colour;
} ModelVertex;

int start(void) {
  IDirect3DDevice8* dev = kit_device();
  D3DMATRIX world, proj;
  memset(&world, 0, sizeof world);
  world._11 = world._22 = world._33 = world._44 = 1.0f;
  world._41 = 1.0f;
  world._43 = 4.0f;
  // Field of view 90 degrees, aspect 1, near 1, far 100.
  memset(&proj, 0, sizeof proj);
  proj._11 = proj._22 = 1.0f;
  proj._33 = 100.0f / 99.0f;
  proj._34 = 1.0f;
  proj._43 = -100.0f / 99.0f;
  CHECK(IDirect3DDevice8_SetTransform(dev, D3DTS_WORLD, &world) == D3D_OK);
  CHECK(IDirect3DDevice8_SetTransform(dev, D3DTS_PROJECTION, &proj) == D3D_OK);
  CHECK(IDirect3DDevice8_SetRenderState(dev, D3DRS_CULLMODE, D3DCULL_NONE) == D3D_OK);
  ModelVertex v[3] = {{-1, 1, 0, 0xFFFF0000}, {1, 1, 0, 0xFFFF0000}, {-1, -1, 0, 0xFFFF0000}};
  kit_begin(dev, 0xFF00FF00);
  CHECK(IDirect3DDevice8_SetVertexShader(dev, D3DFVF_XYZ | D3DFVF_DIFFUSE) == D3D_OK);
  CHECK(IDirect3DDevice8_DrawPrimitiveUP(dev, D3DPT_TRIANGLELIST, 1, v, sizeof v[0]) == D3D_OK);
  kit_end(dev);
  kit_pass();
  return 0;
}
