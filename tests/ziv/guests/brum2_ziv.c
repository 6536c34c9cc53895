// The stand-in Brum2.exe of the --ziv-probe runs: it registers one engine
// class and constructs it, which is the engine's first createInstance
// (unless built with ZIZ_NEVER_CREATE).
#include "ziv_engine.h"

extern void** const zev_create_instance_slot;
extern void** const zev_register_slot;
__declspec(dllimport) void* gfx_class_meta_hook(void);
__declspec(dllimport) void* gfx_function_list_hook(void);

static struct ZivMeta* thing_meta;

int start(void) {
  ZivRegister zregister = (ZivRegister)*zev_register_slot;
  zregister(0, &thing_meta, gfx_function_list_hook, gfx_class_meta_hook, 0, "ozThing", 0x20, 0, 0, 0, 0);
#ifndef ZIZ_NEVER_CREATE
  ZivCreate create = (ZivCreate)*zev_create_instance_slot;
  if (!create(thing_meta, 0)) return 1;
#endif
  return 0;
}
