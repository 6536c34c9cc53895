// The one device a game gets: a refused second one, transforms, targets,
// constants, states, the viewport, vertex-shader objects, each resource
// kind, and a bound texture the guest let go of.
#include "kit.h"

// The junk starting value is never returned on failure: a result other than D3D_OK yields null,
// which start checks.
static IDirect3DDevice8* make_device(IDirect3D8* d3d) {
  D3DPRESENT_PARAMETERS pp;
  kit_present_params(&pp, 0);
  IDirect3DDevice8* device = (IDirect3DDevice8*)0x12345678;
  HRESULT hr = IDirect3D8_CreateDevice(d3d, 0, D3DDEVTYPE_HAL, 0, D3DCREATE_SOFTWARE_VERTEXPROCESSING, &pp, &device);
  return hr == D3D_OK ? device : 0;
}

// Needs dev to be alive already, because the first check expects a second CreateDevice to be
// refused. The remaining checks cover transform storage and render-target switching, and leave the
// original target set again.
static void transforms_and_targets(IDirect3D8* d3d, IDirect3DDevice8* dev) {
  IDirect3DDevice8* second = (IDirect3DDevice8*)0x12345678;
  D3DPRESENT_PARAMETERS pp;
  memset(&pp, 0, sizeof pp);
  pp.BackBufferWidth = pp.BackBufferHeight = 64;
  pp.BackBufferFormat = D3DFMT_X8R8G8B8;
  CHECK(IDirect3D8_CreateDevice(d3d, 0, D3DDEVTYPE_HAL, 0, 0, &pp, &second) == D3DERR_NOTAVAILABLE);
  // second began as a non-null junk value, so this proves that the refused call cleared it.
  CHECK(second == 0);
  D3DMATRIX m;
  // The 0x5A fill makes sure the zeros checked below were written by GetTransform. The view matrix
  // is expected to start as all zero bits, not as identity.
  memset(&m, 0x5A, sizeof m);
  CHECK(IDirect3DDevice8_GetTransform(dev, D3DTS_VIEW, &m) == D3D_OK);
  const DWORD* w = (const DWORD*)&m;
  for (int i = 0; i < 16; ++i) CHECK(w[i] == 0);
  m._11 = 2.0f;
  // State 260 must be refused while 20 is stored; only _11 is changed to 2.0f, and that is the
  // element compared after reading it back.
  CHECK(IDirect3DDevice8_SetTransform(dev, (D3DTRANSFORMSTATETYPE)260, &m) == D3DERR_INVALIDCALL);
  CHECK(IDirect3DDevice8_SetTransform(dev, (D3DTRANSFORMSTATETYPE)20, &m) == D3D_OK);
  D3DMATRIX back;
  CHECK(IDirect3DDevice8_GetTransform(dev, (D3DTRANSFORMSTATETYPE)20, &back) == D3D_OK && back._11 == 2.0f);

  IDirect3DSurface8* target = 0;
  CHECK(IDirect3DDevice8_GetRenderTarget(dev, &target) == D3D_OK && target != 0);
  IDirect3DSurface8* depth = 0;
  // A null colour target means "keep the current one", so the next GetRenderTarget must return the
  // same pointer as before.
  CHECK(IDirect3DDevice8_SetRenderTarget(dev, 0, depth) == D3D_OK);
  IDirect3DSurface8* now = 0;
  CHECK(IDirect3DDevice8_GetRenderTarget(dev, &now) == D3D_OK && now == target);
  IDirect3DSurface8* image = 0;
  CHECK(IDirect3DDevice8_CreateImageSurface(dev, 16, 16, D3DFMT_A8R8G8B8, &image) == D3D_OK && image != 0);
  CHECK(IDirect3DDevice8_SetRenderTarget(dev, image, 0) == D3D_OK);
  // Puts the first target back before the image surface is released, so later tests do not run
  // with the image as their target.
  CHECK(IDirect3DDevice8_SetRenderTarget(dev, target, 0) == D3D_OK);
  // Both GetRenderTarget calls added a reference to the same surface, so it is released twice,
  // once through each pointer.
  IDirect3DSurface8_Release(now);
  IDirect3DSurface8_Release(target);
  IDirect3DSurface8_Release(image);
  // Starts non-null so that the failing call can be seen to clear it. Index 1 is refused and index
  // 0 works: there is one back buffer.
  IDirect3DSurface8* bb = (IDirect3DSurface8*)1;
  CHECK(IDirect3DDevice8_GetBackBuffer(dev, 1, D3DBACKBUFFER_TYPE_MONO, &bb) == D3DERR_INVALIDCALL && bb == 0);
  CHECK(IDirect3DDevice8_GetBackBuffer(dev, 0, D3DBACKBUFFER_TYPE_MONO, &bb) == D3D_OK && bb != 0);
  IDirect3DSurface8_Release(bb);
}

static void constants_states_viewport(IDirect3DDevice8* dev) {
  // Seven rows, so that even the call refused for its count of 7 points at enough memory.
  float c[7][4];
  memset(c, 0, sizeof c);
  c[5][3] = 7.0f;
  // Probes the end of the constant file: 250 + 6 = 256 just fits, while 250 + 7 = 257 runs past it
  // and must be refused. The 7.0f in c[5][3] lands in register 255, the last one.
  CHECK(IDirect3DDevice8_SetVertexShaderConstant(dev, 250, c, 6) == D3D_OK);
  CHECK(IDirect3DDevice8_SetVertexShaderConstant(dev, 250, c, 7) == D3DERR_INVALIDCALL);
  float got[6][4];
  CHECK(IDirect3DDevice8_GetVertexShaderConstant(dev, 250, got, 6) == D3D_OK && got[5][3] == 7.0f);
  CHECK(IDirect3DDevice8_SetPixelShader(dev, 0) == D3D_OK);
  // No pixel shader has been created here, so 1 is not a valid handle, whereas 0 above means none.
  CHECK(IDirect3DDevice8_SetPixelShader(dev, 1) == D3DERR_INVALIDCALL);
  DWORD v = 0;
  CHECK(IDirect3DDevice8_SetRenderState(dev, D3DRS_LIGHTING, TRUE) == D3D_OK);
  CHECK(IDirect3DDevice8_SetRenderState(dev, D3DRS_AMBIENT, 0x00404040) == D3D_OK);
  CHECK(IDirect3DDevice8_GetRenderState(dev, D3DRS_AMBIENT, &v) == D3D_OK && v == 0x00404040);
  CHECK(IDirect3DDevice8_SetTextureStageState(dev, 1, D3DTSS_COLOROP, D3DTOP_MODULATE) == D3D_OK);
  CHECK(IDirect3DDevice8_GetTextureStageState(dev, 1, D3DTSS_COLOROP, &v) == D3D_OK && v == D3DTOP_MODULATE);
  // Stages run from 0 to 7, so 8 is the first one out of range.
  CHECK(IDirect3DDevice8_SetTextureStageState(dev, 8, D3DTSS_COLOROP, 1) == D3DERR_INVALIDCALL);
  // The values all differ, so a field stored in the wrong place would show in the comparison.
  D3DVIEWPORT8 vp = {8, 4, 32, 16, 0.25f, 0.75f}, vb;
  CHECK(IDirect3DDevice8_SetViewport(dev, &vp) == D3D_OK);
  CHECK(IDirect3DDevice8_GetViewport(dev, &vb) == D3D_OK && vb.X == 8 && vb.Height == 16 && vb.MaxZ == 0.75f);
  DWORD passes = 0;
  CHECK(IDirect3DDevice8_ValidateDevice(dev, &passes) == D3D_OK && passes == 1);
}

// The guest lets go of its texture while it is bound.
static void bound_texture(IDirect3DDevice8* dev, IDirect3DTexture8* tex) {
  // Takes over the caller's reference to tex. Binding adds a second, so the Release below drops
  // the count from 2 to 1.
  CHECK(IDirect3DDevice8_SetTexture(dev, 0, (IDirect3DBaseTexture8*)tex) == D3D_OK);
  CHECK(IDirect3DTexture8_Release(tex) == 1);
  // Still alive: the binding's reference holds it.
  CHECK(IDirect3DTexture8_GetLevelCount(tex) == 1);
  CHECK(IDirect3DTexture8_AddRef(tex) == 2);
  CHECK(IDirect3DTexture8_Release(tex) == 1);
  // Unbinding gives up the last reference, so tex must not be used after this line.
  CHECK(IDirect3DDevice8_SetTexture(dev, 0, 0) == D3D_OK);
}

// Follows one shader object from creation to deletion. The declaration and function are each read
// back twice, first with a null buffer to learn the size and then into copy, with size carried
// over as the buffer's capacity.
static void vertex_shaders(IDirect3DDevice8* dev) {
  DWORD decl[] = {D3DVSD_STREAM(0), D3DVSD_REG(0, D3DVSDT_FLOAT3), D3DVSD_END()};
  DWORD func[] = {0xFFFE0101, 0x00000001, 0xC00F0000, 0x90E40000, 0x0000FFFF};
  DWORD handle = 0;
  // SetVertexShader accepts both handles and FVF codes, as the last line here shows; the high
  // range keeps handles apart from codes such as that one.
  CHECK(IDirect3DDevice8_CreateVertexShader(dev, decl, func, &handle, 0) == D3D_OK && handle > 0xF0000000);
  CHECK(IDirect3DDevice8_SetVertexShader(dev, handle) == D3D_OK);
  DWORD current = 0;
  CHECK(IDirect3DDevice8_GetVertexShader(dev, &current) == D3D_OK && current == handle);
  DWORD size = 0;
  CHECK(IDirect3DDevice8_GetVertexShaderDeclaration(dev, handle, 0, &size) == D3D_OK && size == sizeof decl);
  DWORD copy[8];
  CHECK(IDirect3DDevice8_GetVertexShaderDeclaration(dev, handle, copy, &size) == D3D_OK && copy[2] == D3DVSD_END());
  CHECK(IDirect3DDevice8_GetVertexShaderFunction(dev, handle, 0, &size) == D3D_OK && size == sizeof func);
  CHECK(IDirect3DDevice8_GetVertexShaderFunction(dev, handle, copy, &size) == D3D_OK && copy[4] == 0x0000FFFF);
  // Cleared so that the call below can be shown to write nothing: its size of 19 bytes is one
  // short of the 20 that func needs.
  copy[0] = 0;
  size = sizeof func - 1;
  CHECK(IDirect3DDevice8_GetVertexShaderFunction(dev, handle, copy, &size) == D3DERR_INVALIDCALL && copy[0] == 0);
  CHECK(IDirect3DDevice8_DeleteVertexShader(dev, handle) == D3D_OK);
  // Deleting the shader that is currently set must also unset it, leaving 0 as the current handle.
  CHECK(IDirect3DDevice8_GetVertexShader(dev, &current) == D3D_OK && current == 0);
  CHECK(IDirect3DDevice8_DeleteVertexShader(dev, handle) == D3DERR_INVALIDCALL);
  CHECK(IDirect3DDevice8_SetVertexShader(dev, D3DFVF_XYZ | D3DFVF_DIFFUSE) == D3D_OK);
}

// Makes one resource of each kind, fills those it locks and checks their descriptions. The vertex
// and index buffers stay bound to the device, and the texture goes back to the caller along with
// its reference.
static IDirect3DTexture8* resources(IDirect3DDevice8* dev) {
  IDirect3DTexture8* tex = 0;
  CHECK(IDirect3DDevice8_CreateTexture(dev, 16, 16, 1, 0, D3DFMT_A8R8G8B8, D3DPOOL_MANAGED, &tex) == D3D_OK);
  D3DLOCKED_RECT lr;
  CHECK(IDirect3DTexture8_LockRect(tex, 0, &lr, 0, 0) == D3D_OK && lr.pBits != 0);
  // One fill covers all 1024 bytes, which relies on rows being packed at 16 * 4 = 64 bytes.
  memset(lr.pBits, 0x7F, 16 * 16 * 4);
  CHECK(IDirect3DTexture8_UnlockRect(tex, 0) == D3D_OK);
  D3DSURFACE_DESC sd;
  CHECK(IDirect3DTexture8_GetLevelDesc(tex, 0, &sd) == D3D_OK && sd.Width == 16 && sd.Format == D3DFMT_A8R8G8B8);
  IDirect3DCubeTexture8* cube = 0;
  CHECK(IDirect3DDevice8_CreateCubeTexture(dev, 8, 1, 0, D3DFMT_A8R8G8B8, D3DPOOL_MANAGED, &cube) == D3D_OK);
  CHECK(IDirect3DCubeTexture8_GetLevelDesc(cube, 0, &sd) == D3D_OK && sd.Width == 8);
  IDirect3DVertexBuffer8* vb = 0;
  CHECK(IDirect3DDevice8_CreateVertexBuffer(dev, 64, 0, D3DFVF_XYZ, D3DPOOL_MANAGED, &vb) == D3D_OK);
  BYTE* p = 0;
  CHECK(IDirect3DVertexBuffer8_Lock(vb, 0, 0, &p, 0) == D3D_OK && p != 0);
  memset(p, 1, 64);
  CHECK(IDirect3DVertexBuffer8_Unlock(vb) == D3D_OK);
  D3DVERTEXBUFFER_DESC vd;
  CHECK(IDirect3DVertexBuffer8_GetDesc(vb, &vd) == D3D_OK && vd.Size == 64 && vd.FVF == D3DFVF_XYZ);
  IDirect3DIndexBuffer8* ib = 0;
  CHECK(IDirect3DDevice8_CreateIndexBuffer(dev, 32, 0, D3DFMT_INDEX16, D3DPOOL_MANAGED, &ib) == D3D_OK);
  CHECK(IDirect3DIndexBuffer8_Lock(ib, 0, 0, &p, 0) == D3D_OK && p != 0);
  memset(p, 0, 32);
  CHECK(IDirect3DIndexBuffer8_Unlock(ib) == D3D_OK);
  D3DINDEXBUFFER_DESC id;
  CHECK(IDirect3DIndexBuffer8_GetDesc(ib, &id) == D3D_OK && id.Size == 32 && id.Format == D3DFMT_INDEX16);
  // The stride of 12 is three floats, the size of a D3DFVF_XYZ vertex.
  CHECK(IDirect3DDevice8_SetStreamSource(dev, 0, vb, 12) == D3D_OK);
  CHECK(IDirect3DDevice8_SetIndices(dev, ib, 0) == D3D_OK);
  return tex;
}

int start(void) {
  IDirect3D8* d3d = Direct3DCreate8(D3D_SDK_VERSION);
  CHECK(d3d != 0);
  IDirect3DDevice8* dev = make_device(d3d);
  CHECK(dev != 0);
  transforms_and_targets(d3d, dev);
  constants_states_viewport(dev);
  vertex_shaders(dev);
  // The texture made by resources is handed straight on, and bound_texture uses up its only guest
  // reference.
  bound_texture(dev, resources(dev));
  kit_pass();
  return 0;
}
