/* JIT code storage: the executable memory translated blocks live in. Code
 * regions are created lazily, filled one after another by a bump position,
 * never compacted, and reset as a whole when the engine flushes its cache. */
#pragma once

#include <cstddef>
#include <cstdint>

#include "vexmill_internal/code.h"

struct VexmJitStorage {
  JcCodeRegion* regions; /* max_regions entries; created lazily */
  size_t region_count;
  size_t max_regions;
  size_t chunk;    /* bytes per region */
  size_t min_room; /* less than this left: the next block opens the next region */
  size_t current;
  size_t used;        /* in the current region */
  size_t used_before; /* in the regions before it */
  size_t capacity;
  size_t entry_offset; /* blocks are placed so that this far into them is aligned; 0 places them as they come */
};

/* Writes one block at `code`, at most `room` bytes, and tells how many it
 * wrote; answers 0 or a failure status with a reason in err. */
typedef int (*VexmJitStorageFill)(void* user, uint8_t* code, size_t room, size_t* written, char* err, int errlen);

/* Told the guest address of every block an eviction drops. */
typedef void (*VexmJitForgetFn)(void* user, uint32_t eip);

constexpr int VEXM_JIT_STORAGE_NO_PLACE = 4; /* the block could not be placed */

extern "C" {
size_t vexm_jit_storage_min_capacity(void);
/* The block count is not used by this storage. */
VexmJitStorage* vexm_jit_storage_create(size_t capacity, size_t blocks, char* err, int errlen);
void vexm_jit_storage_destroy(VexmJitStorage* s);
/* Places one block: opens the current region's write window, lets `fill`
 * write straight into it and publishes the bytes. On 0 `entry` receives the
 * block's executable address and `bytes` its size. */
int vexm_jit_storage_place(VexmJitStorage* s, VexmJitStorageFill fill, void* user, void** entry, size_t* bytes,
                           char* err, int errlen);
/* 1 when full: too little left in the last region that may exist. */
int vexm_jit_storage_room(const VexmJitStorage* s);
int vexm_jit_storage_has_room(const VexmJitStorage* s);
void vexm_jit_storage_reset(VexmJitStorage* s);
size_t vexm_jit_storage_used(const VexmJitStorage* s);
size_t vexm_jit_storage_chunks(const VexmJitStorage* s);
size_t vexm_jit_storage_capacity(const VexmJitStorage* s);
const char* vexm_jit_storage_mechanism(void);

/* This storage never evicts single blocks and never compacts. */
int vexm_jit_storage_evict(VexmJitStorage* s, VexmJitForgetFn forget, void* user);
uint64_t vexm_jit_storage_block_records(const VexmJitStorage* s);
uint64_t vexm_jit_storage_compactions(const VexmJitStorage* s);
uint64_t vexm_jit_storage_direct_exits(const VexmJitStorage* s);
uint64_t vexm_jit_storage_compaction_refusals(const VexmJitStorage* s);
uint64_t vexm_jit_storage_compaction_pending(const VexmJitStorage* s);
uint64_t vexm_jit_storage_compaction_stopped(const VexmJitStorage* s);
uint64_t vexm_jit_storage_ceilings_learned(const VexmJitStorage* s);
uint64_t vexm_jit_storage_ceilings_retired(const VexmJitStorage* s);
const char* vexm_jit_storage_compaction_refusal_reason(const VexmJitStorage* s);
/* Rewrites 4 bytes of placed code at its executable address (a chained
 * jump's displacement); 0 when no region holds them or the write failed. */
int vexm_jit_storage_patch32(VexmJitStorage* s, uint64_t exec_address, uint32_t value);
/* Where placed code at an executable address may be written while it runs
 * (another view of the same memory); NULL when the code memory has to be
 * flipped to writable for that, so that running code cannot be rewritten. */
uint8_t* vexm_jit_storage_live_write_address(VexmJitStorage* s, uint64_t exec_address);
int vexm_jit_storage_live_writable(const VexmJitStorage* s);
/* From now on each block is placed so that `offset` bytes into it (where
 * chained jumps and a loop's back edge land) starts a 32-byte block of the
 * processor's instruction fetch. */
void vexm_jit_storage_align_entries(VexmJitStorage* s, size_t offset);
/* Code of dropped blocks stays in place until the next reset. */
void vexm_jit_storage_invalidate(VexmJitStorage* s);
}
