/* Executable code memory: regions whose pages are never writable and
 * executable at once. Either one private mapping flips between read-write and
 * read-execute with mprotect, or one memfd is mapped twice, a writable view
 * where code is written and an executable view where it runs. */
#pragma once

#include <cstddef>
#include <cstdint>

enum JcCodeMechanism : uint32_t {
  JC_CODE_UNCHOSEN = 0,
  JC_CODE_MPROTECT = 1,
  JC_CODE_DUAL_MEMFD = 2,
  JC_CODE_MAP_JIT = 3,
  JC_CODE_VIRTUAL_PROTECT = 4,
  JC_CODE_NONE = 5,
};

enum JcCodeStatus : int {
  JC_CODE_OK = 0,
  JC_CODE_BAD_ARGUMENT = 1,
  JC_CODE_NO_MEMORY = 2,
  JC_CODE_NO_EXECUTE = 3,
  JC_CODE_NOT_WRITABLE = 4,
};

/* A zeroed record is an empty region. Code written at an offset of `write`
 * runs at the same offset of `exec`; under mprotect both are one address. */
struct JcCodeRegion {
  uint8_t* write;
  uint8_t* exec;
  uint64_t length;     /* a whole number of pages */
  uint32_t write_open; /* 1 while the write window is open */
  uint32_t mechanism;  /* JcCodeMechanism */
};

extern "C" {
/* The process-wide mechanism's name, probing on first use. */
const char* jc_code_mechanism(void);
/* NULL forgets the choice (answers 1); "mprotect" or "dual-mapped memfd" is
 * tested and, when it works, chosen (1); anything else answers 0. */
int jc_code_select_mechanism(const char* name);
const char* jc_code_status_name(unsigned status);

int jc_code_region_create(size_t size, JcCodeRegion* out, char* err, int errlen);
void jc_code_region_destroy(JcCodeRegion* r);
int jc_code_begin_write(JcCodeRegion* r);
/* Validates [offset, offset + size) and makes the whole region executable. */
int jc_code_publish_range(JcCodeRegion* r, size_t offset, size_t size);
int jc_code_publish(JcCodeRegion* r, size_t size);
}
