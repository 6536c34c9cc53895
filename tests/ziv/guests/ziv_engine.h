// The engine's class records as the stand-ins lay them out: only the
// offsets the host relies on are fixed (abstract flag at 0x1a, resolver at
// 60, instance size at 0x48).
#pragma once

typedef void* (*ZivHook)(void);
typedef void (*ZivInit)(void);

struct ZivMeta {
  unsigned char head[0x1a];
  unsigned char abstract_class;   // 0x1a
  unsigned char pad[60 - 0x1b];
  ZivHook resolver;               // 60: an abstract class's implementing meta
  ZivHook vtable;                 // 64
  unsigned reserved;              // 68
  unsigned size;                  // 0x48
  const char* name;               // 76
};

#define ZIV_THISCALL __attribute__((thiscall))
typedef void* (ZIV_THISCALL* ZivCreate)(struct ZivMeta* meta, void* pool);
typedef void* (*ZivRegister)(int abstract_class, struct ZivMeta** slot, ZivHook function_list, ZivHook class_meta,
                             ZivHook meta_safe, const char* name, int size, ZivHook vtable, ZivInit initialize,
                             int reserved1, int reserved2);
