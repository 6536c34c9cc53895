// The kit of a Direct3D 8 test guest: numbered checks, the first failure
// ending the run with ExitProcess(its number) after naming itself.
#pragma once

#include <windows.h>
#include <d3d8.h>

void kit_check(int ok, const char* what);
void kit_pass(void);
// The guests' one device shape: a 64x64 X8R8G8B8 back buffer, windowed, with
// a D24S8 depth buffer, on window (0 for none).
void kit_present_params(D3DPRESENT_PARAMETERS* pp, HWND window);

#define KIT_STR2(x) #x
#define KIT_STR(x) KIT_STR2(x)
#define CHECK(x) kit_check((x) != 0, "FAILED line " KIT_STR(__LINE__) ": " #x)

// The scene guests' frame: one device, one scene cleared to colour and
// presented once, and pretransformed rectangles drawn inline.
typedef struct {
  float x, y, z, rhw;
  DWORD colour;
} KitVertex;
#define KIT_FVF (D3DFVF_XYZRHW | D3DFVF_DIFFUSE)
IDirect3DDevice8* kit_device(void);
void kit_begin(IDirect3DDevice8* dev, DWORD clear);
void kit_end(IDirect3DDevice8* dev);
// The vertex at (x, y) of depth z.
KitVertex kit_vertex(float x, float y, float z, DWORD colour);
// [x0, x1) x [y0, y1) at depth z as a two-triangle strip, under KIT_FVF.
HRESULT kit_rect(IDirect3DDevice8* dev, float x0, float y0, float x1, float y1, float z, DWORD colour);
// A managed vertex buffer holding size bytes of data.
IDirect3DVertexBuffer8* kit_vertex_buffer(IDirect3DDevice8* dev, const void* data, UINT size);
