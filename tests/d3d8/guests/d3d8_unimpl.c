// Calls the one IDirect3D8 method the host leaves unimplemented.
#include "kit.h"

int start(void) {
  IDirect3D8* d3d = Direct3DCreate8(D3D_SDK_VERSION);
  CHECK(d3d != 0);
  CHECK(IDirect3D8_RegisterSoftwareDevice(d3d, (void*)0x1234) == 0);
  kit_pass();
  return 0;
}
