// The stand-in Brum2.exe of the --vk runs: it registers the engine's
// ozVisualContext (abstract) and ozDx8VisualContext into libOZGfx's meta
// slots, constructs a visual context through ozVisualContext, and drives it
// as the engine does: userInstantiate, setNativeWindowHandle, open, three
// frames of beginDraw, clearRenderDestination and endDraw, userRelease.
// It registers ozDxVisualContext too, unless built with ZIZ_LATE_DX8: then
// it first constructs another class before ozDx8VisualContext exists. With ZIZ_SLOT72 it also calls slot 72 with five
// arguments. Its exit code is the number of the first check that failed.
#include "ziv_engine.h"

extern void** const zev_create_instance_slot;
extern void** const zev_register_slot;
__declspec(dllimport) struct ZivMeta** gfx_meta_slot(int which);
__declspec(dllimport) void* gfx_dx8_vtable(void);
__declspec(dllimport) void* gfx_class_meta_hook(void);
__declspec(dllimport) void* gfx_function_list_hook(void);
__declspec(dllimport) void __stdcall ExitProcess(unsigned code);

typedef unsigned(ZIV_THISCALL* Slot0)(void* self);
typedef unsigned(ZIV_THISCALL* Slot1)(void* self, unsigned a);
typedef unsigned(ZIV_THISCALL* Slot5)(void* self, unsigned a, unsigned b, unsigned c, unsigned d, unsigned e);

#define STATUS_OK 0x600du
#define SLOT(object, n) (((void**)*(unsigned*)(object))[n])

static struct ZivMeta* thing_meta;

static void check(int ok, unsigned code) {
  if (!ok) ExitProcess(code);
}

static void set_float(unsigned char* object, unsigned offset, float value) { *(float*)(object + offset) = value; }

int start(void) {
  ZivRegister zregister = (ZivRegister)*zev_register_slot;
  ZivCreate create = (ZivCreate)*zev_create_instance_slot;
  ZivHook parent_list = gfx_function_list_hook, parent_meta = gfx_class_meta_hook;
  zregister(1, gfx_meta_slot(0), parent_list, parent_meta, 0, "ozVisualContext", 0x558, 0, 0, 0, 0);
#ifdef ZIZ_LATE_DX8
  zregister(0, &thing_meta, parent_list, parent_meta, 0, "ozThing", 0x20, 0, 0, 0, 0);
  check(create(thing_meta, 0) != 0, 1);
#else
  zregister(1, gfx_meta_slot(1), parent_list, parent_meta, 0, "ozDxVisualContext", 0x558, 0, 0, 0, 0);
#endif
  zregister(0, gfx_meta_slot(2), parent_list, parent_meta, 0, "ozDx8VisualContext", 0x558, gfx_dx8_vtable, 0, 0, 0);
  unsigned char* context = create(*gfx_meta_slot(0), 0);
  check(context != 0, 2);
  ((Slot1)SLOT(context, 7))(context, 0);
  ((Slot1)SLOT(context, 36))(context, 0);
  unsigned status = 0;
  check(((Slot1)SLOT(context, 30))(context, (unsigned)&status) == (unsigned)&status, 3);
  check(status == STATUS_OK, 4);
  set_float(context, 0x190, 0.25f);
  set_float(context, 0x194, 0.5f);
  set_float(context, 0x198, 0.75f);
  set_float(context, 0x19c, 1.0f);
  set_float(context, 0x1a0, 1.0f);
  for (int frame = 0; frame < 3; ++frame) {
    check(((Slot0)SLOT(context, 174))(context) == 1, 5);
    // Bits above the three clear flags are the engine's own.
    ((Slot1)SLOT(context, 177))(context, 0x100 | 3);
    ((Slot0)SLOT(context, 175))(context);
  }
#ifdef ZIZ_SLOT72
  ((Slot5)SLOT(context, 72))(context, 1, 2, 3, 4, 5);
#endif
  ((Slot0)SLOT(context, 8))(context);
  return 0;
}
