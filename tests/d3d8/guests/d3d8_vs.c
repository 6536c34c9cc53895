// A vs.1.1 shader over v0 FLOAT3 and v1 D3DCOLOR: m4x4 oPos, v0, c0 and
// mul oD0, v1, c4, drawn three times into one frame. Built with WITH_SHORT2
// the declaration adds an unread SHORT2 input v2, which sends the draws to
// the CPU executor; the picture must not change.
#include "kit.h"

typedef struct {
  float x, y, z;
  DWORD colour;
#ifdef WITH_SHORT2
  short extra[2];
#endif
} VsVertex;

static DWORD src(DWORD type, DWORD n, DWORD swizzle) { return 0x80000000u | type | n | swizzle; }
static DWORD dst(DWORD type, DWORD n) { return 0x80000000u | type | n | D3DSP_WRITEMASK_ALL; }

int start(void) {
  IDirect3DDevice8* dev = kit_device();
  DWORD decl[] = {D3DVSD_STREAM(0), D3DVSD_REG(0, D3DVSDT_FLOAT3), D3DVSD_REG(1, D3DVSDT_D3DCOLOR),
#ifdef WITH_SHORT2
                  D3DVSD_REG(2, D3DVSDT_SHORT2),
#endif
                  D3DVSD_END()};
  DWORD func[] = {D3DVS_VERSION(1, 1),
                  D3DSIO_M4x4, dst(D3DSPR_RASTOUT, 0), src(D3DSPR_INPUT, 0, D3DVS_NOSWIZZLE),
                  src(D3DSPR_CONST, 0, D3DVS_NOSWIZZLE),
                  D3DSIO_MUL, dst(D3DSPR_ATTROUT, 0), src(D3DSPR_INPUT, 1, D3DVS_NOSWIZZLE),
                  src(D3DSPR_CONST, 4, D3DVS_NOSWIZZLE),
                  D3DSIO_END};
  DWORD shader = 0;
  CHECK(IDirect3DDevice8_CreateVertexShader(dev, decl, func, &shader, 0) == D3D_OK && shader != 0);
  // Rows of the position transform: x' = 0.8 x + 0.1, y' = 0.8 y - 0.1.
  const float c[5][4] = {{0.8f, 0, 0, 0.1f}, {0, 0.8f, 0, -0.1f}, {0, 0, 1, 0}, {0, 0, 0, 1}, {1, 0.5f, 0.75f, 1}};
  CHECK(IDirect3DDevice8_SetVertexShaderConstant(dev, 0, c, 5) == D3D_OK);
  VsVertex v[9];
  memset(v, 0, sizeof v);
  const float xy[9][2] = {{-1, -1}, {1, -1}, {-1, 1}, {1, -1}, {1, 1}, {-1, 1}, {-0.5f, -0.5f}, {0.5f, -0.5f}, {0, 0.5f}};
  const DWORD colours[9] = {0xFFFF0000, 0xFF00FF00, 0xFF0000FF, 0xFF00FF00, 0xFFFFFFFF, 0xFF0000FF,
                            0xFF808080, 0xFFFF8000, 0xFF0080FF};
  for (int i = 0; i < 9; ++i) {
    v[i].x = xy[i][0];
    v[i].y = xy[i][1];
    v[i].z = 0.5f;
    v[i].colour = colours[i];
  }
  IDirect3DVertexBuffer8* vb = 0;
  CHECK(IDirect3DDevice8_CreateVertexBuffer(dev, sizeof v, 0, 0, D3DPOOL_MANAGED, &vb) == D3D_OK);
  BYTE* p = 0;
  CHECK(IDirect3DVertexBuffer8_Lock(vb, 0, 0, &p, 0) == D3D_OK && p != 0);
  memcpy(p, v, sizeof v);
  CHECK(IDirect3DVertexBuffer8_Unlock(vb) == D3D_OK);
  kit_begin(dev, 0xFF000000);
  CHECK(IDirect3DDevice8_SetRenderState(dev, D3DRS_CULLMODE, D3DCULL_NONE) == D3D_OK);
  CHECK(IDirect3DDevice8_SetRenderState(dev, D3DRS_ZENABLE, 0) == D3D_OK);
  CHECK(IDirect3DDevice8_SetVertexShader(dev, shader) == D3D_OK);
  CHECK(IDirect3DDevice8_SetStreamSource(dev, 0, vb, sizeof(VsVertex)) == D3D_OK);
  for (UINT first = 0; first < 9; first += 3) {
    CHECK(IDirect3DDevice8_DrawPrimitive(dev, D3DPT_TRIANGLELIST, first, 1) == D3D_OK);
  }
  kit_end(dev);
  kit_pass();
  return 0;
}
