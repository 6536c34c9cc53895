// A looping scene for the frame table: every frame two fixed-function
// draws (one triangle, then two) and one programmable draw from the same
// vertex buffer, 300 frames.
#include "kit.h"

// Builds a pass-through vertex shader and a nine-vertex buffer once, then redraws them in every
// frame. Both pipelines read this 16-byte layout: the FVF names it as position and diffuse, the
// shader declaration as a FLOAT3 in register 0 and a D3DCOLOR in register 1. A change to the
// fields must therefore be made in both.
typedef struct {
  float x, y, z;
  DWORD colour;
} FrameVertex;

// Bit 31 marks a shader parameter token; register type and number are then combined with a swizzle
// here and a write mask in dst.
static DWORD src(DWORD type, DWORD n) { return 0x80000000u | type | n | D3DVS_NOSWIZZLE; }
static DWORD dst(DWORD type, DWORD n) { return 0x80000000u | type | n | D3DSP_WRITEMASK_ALL; }

int start(void) {
  IDirect3DDevice8* dev = kit_device();
  DWORD decl[] = {D3DVSD_STREAM(0), D3DVSD_REG(0, D3DVSDT_FLOAT3), D3DVSD_REG(1, D3DVSDT_D3DCOLOR), D3DVSD_END()};
  DWORD func[] = {D3DVS_VERSION(1, 1),
                  D3DSIO_M4x4, dst(D3DSPR_RASTOUT, 0), src(D3DSPR_INPUT, 0), src(D3DSPR_CONST, 0),
                  D3DSIO_MOV, dst(D3DSPR_ATTROUT, 0), src(D3DSPR_INPUT, 1),
                  D3DSIO_END};
  DWORD shader = 0;
  CHECK(IDirect3DDevice8_CreateVertexShader(dev, decl, func, &shader, 0) == D3D_OK && shader != 0);
  // M4x4 reads the four constants c0..c3, and this identity leaves the position unchanged.
  const float c[4][4] = {{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}};
  CHECK(IDirect3DDevice8_SetVertexShaderConstant(dev, 0, c, 4) == D3D_OK);
  // Vertices 0..2 form the single triangle, 3..8 the pair drawn from start vertex 3.
  const float xy[9][2] = {{-1, 1}, {0, 1}, {-1, 0}, {0, 0}, {1, 0}, {0, -1}, {1, 0}, {1, -1}, {0, -1}};
  FrameVertex v[9];
  for (int i = 0; i < 9; ++i) {
    v[i].x = xy[i][0];
    v[i].y = xy[i][1];
    v[i].z = 0.5f;
    v[i].colour = 0xFF2080FF;
  }
  IDirect3DVertexBuffer8* vb = kit_vertex_buffer(dev, v, sizeof v);
  CHECK(IDirect3DDevice8_SetRenderState(dev, D3DRS_CULLMODE, D3DCULL_NONE) == D3D_OK);
  CHECK(IDirect3DDevice8_SetRenderState(dev, D3DRS_LIGHTING, FALSE) == D3D_OK);
  for (int frame = 0; frame < 300; ++frame) {
    kit_begin(dev, 0xFF000000);
    CHECK(IDirect3DDevice8_SetStreamSource(dev, 0, vb, sizeof v[0]) == D3D_OK);
    CHECK(IDirect3DDevice8_SetVertexShader(dev, D3DFVF_XYZ | D3DFVF_DIFFUSE) == D3D_OK);
    CHECK(IDirect3DDevice8_DrawPrimitive(dev, D3DPT_TRIANGLELIST, 0, 1) == D3D_OK);
    CHECK(IDirect3DDevice8_DrawPrimitive(dev, D3DPT_TRIANGLELIST, 3, 2) == D3D_OK);
    // SetVertexShader takes an FVF code or a shader handle, so this replaces the FVF and the next
    // frame must set it again.
    CHECK(IDirect3DDevice8_SetVertexShader(dev, shader) == D3D_OK);
    CHECK(IDirect3DDevice8_DrawPrimitive(dev, D3DPT_TRIANGLELIST, 0, 1) == D3D_OK);
    kit_end(dev);
  }
  kit_pass();
  return 0;
}
