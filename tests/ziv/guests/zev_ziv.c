// zevIVUrud.dll as the ZIV bridge relies on it: registration fills the
// class's meta slot with a meta object from a fixed table, and
// createInstance resolves an abstract meta through its resolver, takes the
// instance size from a bump arena and stores the vtable the class's
// callback answers as the object's first word.
#include "ziv_engine.h"

#define MAX_METAS 32
#define ARENA_BYTES 0x40000

static struct ZivMeta metas[MAX_METAS];
static int nmetas;
static unsigned arena[ARENA_BYTES / 4];
static unsigned arena_used;
static struct ZivMeta object_meta;
static unsigned function_list[4];

void* zev_register(int abstract_class, struct ZivMeta** slot, ZivHook parent_function_list, ZivHook parent_class_meta,
                   ZivHook meta_safe, const char* name, int size, ZivHook vtable, ZivInit initialize, int reserved1,
                   int reserved2) {
  (void)meta_safe;
  (void)reserved1;
  (void)reserved2;
  // The parent must answer, as the engine's own registration asks it.
  if (!parent_function_list || !parent_class_meta || !parent_class_meta() || nmetas == MAX_METAS) return 0;
  parent_function_list();
  struct ZivMeta* m = &metas[nmetas++];
  m->abstract_class = abstract_class ? 1 : 0;
  m->size = (unsigned)size;
  m->vtable = vtable;
  m->name = name;
  *slot = m;
  if (initialize) initialize();
  return function_list;
}

void* ZIV_THISCALL zev_create_instance(struct ZivMeta* self, void* pool) {
  (void)pool;
  struct ZivMeta* m = self;
  if (m->abstract_class) {
    m = m->resolver ? (struct ZivMeta*)m->resolver() : 0;
    if (!m || m->abstract_class) return 0;
  }
  unsigned bytes = (m->size + 15u) & ~15u;
  if (arena_used + bytes > ARENA_BYTES) return 0;
  unsigned* object = &arena[arena_used / 4];
  arena_used += bytes;
  object[0] = m->vtable ? (unsigned)m->vtable() : 0;
  return object;
}

void* zev_object_function_list(void) { return function_list; }
void* zev_object_class_meta(void) { return &object_meta; }
