// The IDirect3D8 a game meets first: one adapter, its modes, format
// support, caps, identifier, monitor, reference counts and the device
// types it refuses.
#include "kit.h"

// Checks the answers of the IDirect3D8 object against fixed expectations, without ever creating a
// device. One object is passed through the helpers in turn, and start settles its reference count
// at the end. Output blocks are often filled with a marker byte first, so a field the call did not
// write, or wrote when it should not have, is noticed. This table gives the mode sizes in the
// order in which they must be enumerated.
static const UINT kSizes[9][2] = {{640, 480},  {800, 600},   {1024, 768},  {1152, 864}, {1280, 720},
                                  {1280, 960}, {1280, 1024}, {1600, 1200}, {1920, 1080}};

// Used only as an interface id that QueryInterface must refuse.
static const GUID kAnyIid = {0x1DD9E8DA, 0x1C77, 0x4D40, {0xB0, 0xCF, 0x98, 0xFE, 0xFD, 0xFF, 0x95, 0x12}};

// Stops at the first difference or at the end of a, so the strings match only if both stand on
// their terminator: "ab" against "abc" ends on 0 and 'c' and gives 0.
static int same_text(const char* a, const char* b) {
  while (*a && *a == *b) ++a, ++b;
  return *a == *b;
}

// Each size is listed twice, first as X8R8G8B8 and then as R5G6B5, which makes 9 * 2 = 18 modes.
// Index 5, for example, is size 5 / 2 = 2, so 1024x768, and being odd it is R5G6B5.
static void modes(IDirect3D8* d3d) {
  CHECK(IDirect3D8_GetAdapterCount(d3d) == 1);
  CHECK(IDirect3D8_GetAdapterModeCount(d3d, 0) == 18);
  for (UINT i = 0; i < 18; ++i) {
    D3DDISPLAYMODE m;
    memset(&m, 0xAB, sizeof m);
    CHECK(IDirect3D8_EnumAdapterModes(d3d, 0, i, &m) == D3D_OK);
    CHECK(m.Width == kSizes[i / 2][0] && m.Height == kSizes[i / 2][1]);
    CHECK(m.RefreshRate == 60 && m.Format == (i % 2 ? D3DFMT_R5G6B5 : D3DFMT_X8R8G8B8));
  }
  D3DDISPLAYMODE m;
  // Valid indices are 0..17, so 18 is the first one past the end.
  CHECK(IDirect3D8_EnumAdapterModes(d3d, 0, 18, &m) == D3DERR_INVALIDCALL);
  CHECK(IDirect3D8_EnumAdapterModes(d3d, 0, 0, 0) == D3DERR_INVALIDCALL);
  // No video without a window: the host's fallback desktop.
  CHECK(IDirect3D8_GetAdapterDisplayMode(d3d, 0, &m) == D3D_OK);
  CHECK(m.Width == 1280 && m.Height == 1024 && m.RefreshRate == 60 && m.Format == D3DFMT_X8R8G8B8);
  CHECK(IDirect3D8_GetAdapterDisplayMode(d3d, 0, 0) == D3DERR_INVALIDCALL);
}

// Runs three tables of format combinations, each row holding its expected answer, so a new case
// needs only a new row.
static void formats(IDirect3D8* d3d) {
  static const struct {
    D3DFORMAT format;
    HRESULT answer;
  } textures[] = {
      {MAKEFOURCC('D', 'X', 'T', '3'), D3D_OK}, {D3DFMT_A8, D3D_OK},     {D3DFMT_D16, D3D_OK},
      {D3DFMT_R8G8B8, D3D_OK},                  {D3DFMT_A4R4G4B4, D3D_OK}, {D3DFMT_X4R4G4B4, D3DERR_NOTAVAILABLE},
      {D3DFMT_D16_LOCKABLE, D3DERR_NOTAVAILABLE}, {D3DFMT_UNKNOWN, D3DERR_NOTAVAILABLE},
  };
  for (unsigned i = 0; i < sizeof textures / sizeof textures[0]; ++i) {
    CHECK(IDirect3D8_CheckDeviceFormat(d3d, 0, D3DDEVTYPE_HAL, D3DFMT_X8R8G8B8, 0, D3DRTYPE_TEXTURE,
                                       textures[i].format) == textures[i].answer);
  }
  static const struct {
    D3DFORMAT display, back;
    HRESULT answer;
  } types[] = {
      {D3DFMT_X8R8G8B8, D3DFMT_X8R8G8B8, D3D_OK},
      {D3DFMT_R5G6B5, D3DFMT_A1R5G5B5, D3D_OK},
      {D3DFMT_R8G8B8, D3DFMT_X8R8G8B8, D3DERR_NOTAVAILABLE},
      {D3DFMT_X8R8G8B8, D3DFMT_A4R4G4B4, D3DERR_NOTAVAILABLE},
  };
  for (unsigned i = 0; i < sizeof types / sizeof types[0]; ++i) {
    // TRUE asks for a windowed device. The second row expects a back buffer format that differs
    // from the display format to be accepted.
    CHECK(IDirect3D8_CheckDeviceType(d3d, 0, D3DDEVTYPE_HAL, types[i].display, types[i].back, TRUE) ==
          types[i].answer);
  }
  static const struct {
    D3DFORMAT target, depth;
    HRESULT answer;
  } depths[] = {
      {D3DFMT_X8R8G8B8, D3DFMT_D24S8, D3D_OK},
      {D3DFMT_R5G6B5, D3DFMT_D16, D3D_OK},
      {D3DFMT_X8R8G8B8, D3DFMT_D16_LOCKABLE, D3DERR_NOTAVAILABLE},
      {D3DFMT_A8, D3DFMT_D16, D3DERR_NOTAVAILABLE},
  };
  for (unsigned i = 0; i < sizeof depths / sizeof depths[0]; ++i) {
    // The adapter format stays X8R8G8B8 for all rows; only the render target and the depth format
    // vary.
    CHECK(IDirect3D8_CheckDepthStencilMatch(d3d, 0, D3DDEVTYPE_HAL, D3DFMT_X8R8G8B8, depths[i].target,
                                            depths[i].depth) == depths[i].answer);
  }
  CHECK(IDirect3D8_CheckDeviceMultiSampleType(d3d, 0, D3DDEVTYPE_HAL, D3DFMT_X8R8G8B8, TRUE,
                                              D3DMULTISAMPLE_NONE) == D3D_OK);
  CHECK(IDirect3D8_CheckDeviceMultiSampleType(d3d, 0, D3DDEVTYPE_HAL, D3DFMT_X8R8G8B8, TRUE,
                                              D3DMULTISAMPLE_2_SAMPLES) == D3DERR_NOTAVAILABLE);
}

static void caps(IDirect3D8* d3d) {
  D3DCAPS8 c;
  CHECK(sizeof c == 212);
  // The second round refills the block with 0xAA, so the call must write the same values again.
  for (int round = 0; round < 2; ++round) {
    memset(&c, 0xAA, sizeof c);
    CHECK(IDirect3D8_GetDeviceCaps(d3d, 0, D3DDEVTYPE_HAL, &c) == D3D_OK);
    const DWORD* d = (const DWORD*)&c;
    // Reads the block by DWORD index to pin its layout: elements 0, 22 and 49 are DeviceType,
    // MaxTextureWidth and VertexShaderVersion, which the next lines check again by name.
    CHECK(d[0] == 1 && d[22] == 4096 && d[49] == 0xFFFE0101);
    CHECK(c.DeviceType == D3DDEVTYPE_HAL && c.MaxTextureWidth == 4096 && c.MaxSimultaneousTextures == 8);
    // Compares the float's bit pattern, so no rounding can hide a difference.
    CHECK(*(const DWORD*)&c.MaxVertexW == 0x501502F9);
    CHECK(c.VertexShaderVersion == D3DVS_VERSION(1, 1) && c.PixelShaderVersion == D3DPS_VERSION(1, 1));
    CHECK(c.MaxStreams == 16 && c.MaxActiveLights == 8);
  }
  // A refused device type leaves the block as it was.
  memset(&c, 0x5C, sizeof c);
  CHECK(IDirect3D8_GetDeviceCaps(d3d, 0, D3DDEVTYPE_REF, &c) == D3DERR_NOTAVAILABLE);
  const unsigned char* b = (const unsigned char*)&c;
  int untouched = 1;
  for (unsigned i = 0; i < sizeof c; ++i) untouched = untouched && b[i] == 0x5C;
  CHECK(untouched);
  // With a null block the refused type gives INVALIDCALL rather than NOTAVAILABLE, so the pointer
  // check takes precedence.
  CHECK(IDirect3D8_GetDeviceCaps(d3d, 0, D3DDEVTYPE_REF, 0) == D3DERR_INVALIDCALL);
  CHECK(IDirect3D8_GetDeviceCaps(d3d, 0, D3DDEVTYPE_HAL, 0) == D3DERR_INVALIDCALL);
}

static void identifier(IDirect3D8* d3d) {
  D3DADAPTER_IDENTIFIER8 id;
  CHECK(sizeof id == 1068);
  // The marker is not zero, so the zero ids expected below must really have been written.
  memset(&id, 0xCD, sizeof id);
  CHECK(IDirect3D8_GetAdapterIdentifier(d3d, 0, 0, &id) == D3D_OK);
  CHECK(same_text(id.Driver, "zizivorazu"));
  CHECK(same_text(id.Description, "zizivorazu host Direct3D 8"));
  CHECK(id.DriverVersion.HighPart == 0x00080000 && id.DriverVersion.LowPart == 0);
  CHECK(id.VendorId == 0 && id.DeviceId == 0 && id.SubSysId == 0 && id.Revision == 0);
  CHECK(id.WHQLLevel == 1);
  CHECK(IDirect3D8_GetAdapterIdentifier(d3d, 0, 0, 0) == D3DERR_INVALIDCALL);
}

static void devices(IDirect3D8* d3d) {
  CHECK((DWORD)(UINT_PTR)IDirect3D8_GetAdapterMonitor(d3d, 0) == 0x110001);
  D3DPRESENT_PARAMETERS pp;
  memset(&pp, 0, sizeof pp);
  pp.Windowed = TRUE;
  pp.SwapEffect = D3DSWAPEFFECT_DISCARD;
  // A recognisable value that is never dereferenced; the failed calls below must leave it in
  // place.
  IDirect3DDevice8* device = (IDirect3DDevice8*)0x12345678;
  CHECK(IDirect3D8_CreateDevice(d3d, 0, D3DDEVTYPE_REF, 0, D3DCREATE_SOFTWARE_VERTEXPROCESSING, &pp, &device) ==
        D3DERR_NOTAVAILABLE);
  CHECK(device == (IDirect3DDevice8*)0x12345678);
  CHECK(IDirect3D8_CreateDevice(d3d, 0, D3DDEVTYPE_HAL, 0, 0, 0, &device) == D3DERR_INVALIDCALL);
  CHECK(IDirect3D8_CreateDevice(d3d, 0, D3DDEVTYPE_HAL, 0, 0, &pp, 0) == D3DERR_INVALIDCALL);
  CHECK(device == (IDirect3DDevice8*)0x12345678);
  // Starts non-null to prove that a refused QueryInterface clears the output pointer.
  void* other = (void*)1;
  CHECK(IDirect3D8_QueryInterface(d3d, &kAnyIid, &other) == E_NOINTERFACE && other == 0);
  CHECK(IDirect3D8_QueryInterface(d3d, &kAnyIid, 0) == E_NOINTERFACE);
}

int start(void) {
  IDirect3D8* d3d = Direct3DCreate8(D3D_SDK_VERSION);
  CHECK(d3d != 0);
  IDirect3D8* again = Direct3DCreate8(D3D_SDK_VERSION);
  // The second create returns the same object with one more reference, which is why the releases
  // below count 1, then 0.
  CHECK(again == d3d);
  modes(d3d);
  formats(d3d);
  caps(d3d);
  identifier(d3d);
  devices(d3d);
  CHECK(IDirect3D8_Release(d3d) == 1);
  CHECK(IDirect3D8_Release(d3d) == 0);
  // The third: one more than it took, which the host answers 0 and logs.
  CHECK(IDirect3D8_Release(d3d) == 0);
  kit_pass();
  return 0;
}
