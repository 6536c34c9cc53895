// Guest memory view: one flat window (optionally with page permissions) or a
// sparse map of separately placed regions. Every accessor checks the whole
// range first, so a refused access changes nothing.
#pragma once

#include <stddef.h>
#include <stdint.h>

extern "C" {

enum {
  VEXM_ACCESS_READ = 1,
  VEXM_ACCESS_WRITE = 2,
  VEXM_ACCESS_RW = 3,
};

typedef struct VexmSparseMap VexmSparseMap;

typedef struct VexmSparseRegion {
  uint32_t guest;        // first guest address
  uint32_t size;         // bytes
  uint8_t* host;         // host address of `guest`
  uint32_t access;       // VEXM_ACCESS_* bits
  uint64_t mapping_id;   // the mapping call that created it; kept by cut pieces
} VexmSparseRegion;

typedef struct VexmMem {
  uint8_t* host_base;          // host address of guest_base
  uint32_t guest_base;         // first guest address of the window
  uint32_t size;               // bytes in the window; 0 means no window
  VexmSparseMap* sparse;       // non-NULL: the window fields are ignored
  const uint8_t* page_perms;   // per page: bit 0 read, bit 1 write; NULL: all RW
  uint8_t page_shift;          // log2 of the page size page_perms describes
  uint32_t guard_bytes;        // inaccessible host bytes after the window
} VexmMem;

typedef void (*VexmWriteObserver)(uint32_t guest, uint32_t len, void* user);

// Accessors: 1 success, 0 refusal. A NULL view refuses.
int vexm_mem_read_bytes(const VexmMem* mem, uint32_t guest, void* dst, uint32_t len);
int vexm_mem_write_bytes(const VexmMem* mem, uint32_t guest, const void* src, uint32_t len);
int vexm_mem_read(const VexmMem* mem, uint32_t guest, int width, uint32_t* out);
int vexm_mem_write(const VexmMem* mem, uint32_t guest, int width, uint32_t value);
int vexm_mem_ok(const VexmMem* mem, uint32_t guest, int width);
uint32_t vexm_mem_readable_span(const VexmMem* mem, uint32_t guest, uint32_t len);
int vexm_mem_accessible(const VexmMem* mem, uint32_t guest, uint32_t len, uint32_t access);
int vexm_mem_resolve(const VexmMem* mem, uint32_t guest, uint32_t len, void** out);
// Fast paths for REP MOVS / REP STOS; refusal means "go element by element".
int vexm_mem_copy_disjoint(const VexmMem* mem, uint32_t dst, uint32_t src, uint32_t len);
int vexm_mem_fill(const VexmMem* mem, uint32_t guest, const uint8_t* pattern, int width,
                  uint32_t count);
// Process-wide; NULL removes it.
void vexm_mem_set_write_observer(VexmWriteObserver fn, void* user);

// Sparse map.
VexmSparseMap* vexm_sparse_create(void);
void vexm_sparse_destroy(VexmSparseMap* map);
int vexm_sparse_map(VexmSparseMap* map, uint32_t guest, void* host, uint32_t size);
int vexm_sparse_map_access(VexmSparseMap* map, uint32_t guest, void* host, uint32_t size,
                           uint32_t access);
int vexm_sparse_unmap(VexmSparseMap* map, uint32_t guest, uint32_t size);
int vexm_sparse_unmap_range(VexmSparseMap* map, uint32_t guest, uint32_t size);
int vexm_sparse_protect(VexmSparseMap* map, uint32_t guest, uint32_t size, uint32_t access);
int vexm_sparse_range_available(const VexmSparseMap* map, uint32_t guest, uint32_t size);
uint32_t vexm_sparse_span(const VexmSparseMap* map, uint32_t guest, uint32_t len, void** host);
uint32_t vexm_sparse_span_access(const VexmSparseMap* map, uint32_t guest, uint32_t len,
                                 uint32_t access, void** host);
int vexm_sparse_resolve(const VexmSparseMap* map, uint32_t guest, uint32_t len, uint32_t access,
                        void** host);
int vexm_sparse_guest_address(const VexmSparseMap* map, const void* host, size_t len,
                              uint32_t* guest);
int vexm_sparse_host_in_use(const VexmSparseMap* map, const void* host, size_t len);

}  // extern "C"
