// Lit model-space quads, a 16x32 cell each, on blue: a red material under a
// white directional light facing it and facing away; AMBIENT alone; the
// vertex colour lit through DIFFUSEMATERIALSOURCE COLOR1; nine lights of
// 0.1 of which eight are drawn; a spot light and the same point light.
#include "kit.h"

// Draws quads that differ only in normal, material, light or colour source, changing the device
// state between them. That state carries over from one quad to the next, so each step switches off
// the lights it used before the next one begins; reordering the steps would change the colours.
// The helpers share the device in dev, which start must set first.
typedef struct {
  float x, y, z;
  float nx, ny, nz;
  DWORD colour;
} LitVertex;

static IDirect3DDevice8* dev;

static void quad(int cell, float nz, DWORD colour) {
  // Maps the 64x64 pixel grid to clip space with y up: cell 5 starts at x = 16 / 32 - 1 = -0.5 and
  // y = 1 - 32 / 32 = 0.
  float x0 = (float)(16 * (cell % 4)) / 32.0f - 1.0f, y0 = 1.0f - (float)(32 * (cell / 4)) / 32.0f;
  float x1 = x0 + 0.5f, y1 = y0 - 1.0f;
  LitVertex v[4] = {{x0, y0, 0.5f, 0, 0, nz, colour},
                    {x1, y0, 0.5f, 0, 0, nz, colour},
                    {x0, y1, 0.5f, 0, 0, nz, colour},
                    {x1, y1, 0.5f, 0, 0, nz, colour}};
  CHECK(IDirect3DDevice8_DrawPrimitiveUP(dev, D3DPT_TRIANGLESTRIP, 2, v, sizeof v[0]) == D3D_OK);
}

static void material(float r, float g, float b, float ambient) {
  D3DMATERIAL8 m;
  memset(&m, 0, sizeof m);
  m.Diffuse.r = r;
  m.Diffuse.g = g;
  m.Diffuse.b = b;
  m.Diffuse.a = 1;
  m.Ambient.r = m.Ambient.g = m.Ambient.b = m.Ambient.a = ambient;
  CHECK(IDirect3DDevice8_SetMaterial(dev, &m) == D3D_OK);
}

// Every light goes through this one call site.
static __attribute__((noinline)) void light(DWORD index, D3DLIGHTTYPE type, float level, float x, float y, float z) {
  D3DLIGHT8 l;
  memset(&l, 0, sizeof l);
  l.Type = type;
  l.Diffuse.r = l.Diffuse.g = l.Diffuse.b = level;
  l.Diffuse.a = 1;
  l.Position.x = x;
  l.Position.y = y;
  l.Position.z = z;
  // Light travels along +z, so a normal with nz -1 faces it and nz 1 gets no diffuse light.
  l.Direction.z = 1;
  l.Range = 10000;
  // Only the constant term is set, so light does not fade with distance within the range.
  l.Attenuation0 = 1;
  l.Theta = 0.1f;
  l.Phi = 0.2f;
  l.Falloff = 1;
  CHECK(IDirect3DDevice8_SetLight(dev, index, &l) == D3D_OK);
  CHECK(IDirect3DDevice8_LightEnable(dev, index, TRUE) == D3D_OK);
}

int start(void) {
  dev = kit_device();
  kit_begin(dev, 0xFF0000FF);
  CHECK(IDirect3DDevice8_SetRenderState(dev, D3DRS_CULLMODE, D3DCULL_NONE) == D3D_OK);
  CHECK(IDirect3DDevice8_SetRenderState(dev, D3DRS_LIGHTING, TRUE) == D3D_OK);
  CHECK(IDirect3DDevice8_SetRenderState(dev, D3DRS_DIFFUSEMATERIALSOURCE, D3DMCS_MATERIAL) == D3D_OK);
  // This format has no colour, but the stride of the whole LitVertex skips over the unused field.
  CHECK(IDirect3DDevice8_SetVertexShader(dev, D3DFVF_XYZ | D3DFVF_NORMAL) == D3D_OK);
  material(1, 0, 0, 0);
  light(0, D3DLIGHT_DIRECTIONAL, 1, 0, 0, 0);
  quad(0, -1, 0);
  quad(1, 1, 0);
  CHECK(IDirect3DDevice8_LightEnable(dev, 0, FALSE) == D3D_OK);
  CHECK(IDirect3DDevice8_SetRenderState(dev, D3DRS_AMBIENT, 0xFF404040) == D3D_OK);
  // Diffuse is black and ambient 1, so the quad shows the AMBIENT value 0x40 in each channel.
  material(0, 0, 0, 1);
  quad(2, -1, 0);
  CHECK(IDirect3DDevice8_SetRenderState(dev, D3DRS_AMBIENT, 0) == D3D_OK);
  CHECK(IDirect3DDevice8_LightEnable(dev, 0, TRUE) == D3D_OK);
  CHECK(IDirect3DDevice8_SetRenderState(dev, D3DRS_DIFFUSEMATERIALSOURCE, D3DMCS_COLOR1) == D3D_OK);
  CHECK(IDirect3DDevice8_SetVertexShader(dev, D3DFVF_XYZ | D3DFVF_NORMAL | D3DFVF_DIFFUSE) == D3D_OK);
  // The material's diffuse is still black, so green can come only from the vertex.
  quad(3, -1, 0xFF00FF00);
  CHECK(IDirect3DDevice8_SetRenderState(dev, D3DRS_DIFFUSEMATERIALSOURCE, D3DMCS_MATERIAL) == D3D_OK);
  CHECK(IDirect3DDevice8_LightEnable(dev, 0, FALSE) == D3D_OK);
  material(1, 1, 1, 0);
  // Eight lights add up to 0.8, while a ninth would give 0.9.
  for (DWORD i = 1; i <= 9; ++i) light(i, D3DLIGHT_DIRECTIONAL, 0.1f, 0, 0, 0);
  quad(4, -1, 0);
  for (DWORD i = 1; i <= 9; ++i) CHECK(IDirect3DDevice8_LightEnable(dev, i, FALSE) == D3D_OK);
  material(1, 0, 0, 0);
  // From 1000 units away the quad lies well inside the inner cone, so the spot should match the
  // point light below.
  light(20, D3DLIGHT_SPOT, 1, 0, 0, -1000);
  quad(5, -1, 0);
  CHECK(IDirect3DDevice8_LightEnable(dev, 20, FALSE) == D3D_OK);
  light(21, D3DLIGHT_POINT, 1, 0, 0, -1000);
  quad(6, -1, 0);
  kit_end(dev);
  kit_pass();
  return 0;
}
