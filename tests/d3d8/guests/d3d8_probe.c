// A scene for the selector probe: every frame the engine's matrix calls
// (an attribute set, a node set, a copy and a chain of nine multiplies into
// the world matrix, then the graphics library's world set-matrix), an
// untextured two-triangle draw and a quad textured 128x32, three frames.
#include "kit.h"

typedef struct {
  float m[16];
} Matrix;

__attribute__((thiscall)) void ziz_attr_set(void* attribute, const Matrix* source);
// The multiply is called through its import slot, as the game calls across
// its DLLs: a JIT leaf can answer such a call site in place.
__declspec(dllimport) __attribute__((thiscall)) void ziz_multiply(Matrix* out, const Matrix* left,
                                                                   const Matrix* right);
void ziz_copy(Matrix* to, const Matrix* from);
__attribute__((thiscall)) void ziz_node_set(void* node, const Matrix* source);
void __stdcall ziz_gfx_set(unsigned kind, const Matrix* m);
const Matrix* ziz_gfx_world(void);

typedef struct {
  float x, y, z;
  DWORD colour;
  float u, v;
} ProbeVertex;

static Matrix identity(void) {
  Matrix m;
  memset(&m, 0, sizeof m);
  m.m[0] = m.m[5] = m.m[10] = m.m[15] = 1.0f;
  return m;
}

static char attribute[12 + 64];
static char node[32 + 64];
static Matrix stage[10], left, source;

// The world matrix, as the engine would build it: the world attribute's
// matrix (12 bytes in) set, then overwritten by a chain of nine multiplies
// whose first left operand is a scene node's matrix (32 bytes in) and whose
// other left operands are a copy.
static const Matrix* engine_world(void) {
  Matrix* world = (Matrix*)(attribute + 12);
  source = identity();
  ziz_attr_set(attribute, &source);
  ziz_node_set(node, &source);
  ziz_copy(&left, &source);
  stage[9] = identity();
  for (int k = 8; k >= 1; --k) ziz_multiply(&stage[k], &left, &stage[k + 1]);
  ziz_multiply(world, (const Matrix*)(node + 32), &stage[1]);
  ziz_gfx_set(1, world);
  return ziz_gfx_world();
}

int start(void) {
  IDirect3DDevice8* dev = kit_device();
  IDirect3DTexture8* tex = 0;
  CHECK(IDirect3DDevice8_CreateTexture(dev, 128, 32, 1, 0, D3DFMT_A8R8G8B8, D3DPOOL_MANAGED, &tex) == D3D_OK);
  D3DLOCKED_RECT rect;
  CHECK(IDirect3DTexture8_LockRect(tex, 0, &rect, 0, 0) == D3D_OK);
  for (int y = 0; y < 32; ++y) {
    DWORD* row = (DWORD*)((BYTE*)rect.pBits + y * rect.Pitch);
    for (int x = 0; x < 128; ++x) row[x] = 0xFF000000u | (DWORD)(x * 2) << 16 | (DWORD)(y * 8);
  }
  CHECK(IDirect3DTexture8_UnlockRect(tex, 0) == D3D_OK);
  const float xy[6][2] = {{-1, 1}, {0, 1}, {-1, 0}, {0, 1}, {0, 0}, {-1, 0}};
  ProbeVertex v[6];
  for (int i = 0; i < 6; ++i) {
    v[i].x = xy[i][0];
    v[i].y = xy[i][1];
    v[i].z = 0.5f;
    v[i].colour = 0xFFFFFFFF;
    v[i].u = xy[i][0] + 1;
    v[i].v = 1 - xy[i][1];
  }
  IDirect3DVertexBuffer8* vb = kit_vertex_buffer(dev, v, sizeof v);
  CHECK(IDirect3DDevice8_SetRenderState(dev, D3DRS_CULLMODE, D3DCULL_NONE) == D3D_OK);
  CHECK(IDirect3DDevice8_SetRenderState(dev, D3DRS_LIGHTING, FALSE) == D3D_OK);
  D3DVIEWPORT8 viewport = {0, 0, 64, 64, 0.0f, 1.0f};
  CHECK(IDirect3DDevice8_SetViewport(dev, &viewport) == D3D_OK);
  for (int frame = 0; frame < 3; ++frame) {
    kit_begin(dev, 0xFF000000);
    CHECK(IDirect3DDevice8_SetTransform(dev, D3DTS_WORLD, (const D3DMATRIX*)engine_world()) == D3D_OK);
    CHECK(IDirect3DDevice8_SetStreamSource(dev, 0, vb, sizeof v[0]) == D3D_OK);
    CHECK(IDirect3DDevice8_SetVertexShader(dev, D3DFVF_XYZ | D3DFVF_DIFFUSE | D3DFVF_TEX1) == D3D_OK);
    CHECK(IDirect3DDevice8_SetTexture(dev, 0, 0) == D3D_OK);
    CHECK(IDirect3DDevice8_DrawPrimitive(dev, D3DPT_TRIANGLELIST, 0, 2) == D3D_OK);
    CHECK(IDirect3DDevice8_SetTexture(dev, 0, (IDirect3DBaseTexture8*)tex) == D3D_OK);
    CHECK(IDirect3DDevice8_DrawPrimitive(dev, D3DPT_TRIANGLESTRIP, 0, 2) == D3D_OK);
    kit_end(dev);
  }
  kit_pass();
  return 0;
}
