// Bump allocation of translated code over lazily created code regions.
#include <cstdlib>
#include <cstring>

#include "code/error_text.h"
#include "vexmill_internal/jit_storage.h"

namespace {

using vexmill::code::write_error;

constexpr size_t kBlockMax = 1056;  // the most code a single block may need
constexpr size_t kKiB = 1024;
constexpr size_t kMiB = 1024 * kKiB;

// The steps meet without a jump: 0x4200 is 16 * 1056, so capacity / 16 starts at exactly
// kBlockMax, and 512 MiB / 16 is the 32 MiB ceiling. A capacity of 1 MiB gives chunks of 64 KiB.
size_t chunk_for(size_t capacity) {
  if (capacity < kBlockMax) return capacity;
  if (capacity < 0x4200) return kBlockMax;
  if (capacity < 512 * kMiB) return capacity / 16;
  return 32 * kMiB;
}

// Relies on used never exceeding chunk, since the unsigned subtraction would wrap;
// vexm_jit_storage_place keeps that true.
size_t left_in_current(const VexmJitStorage* s) { return s->chunk - s->used; }

constexpr size_t kEntryAlignment = 32;

bool may_open_another(const VexmJitStorage* s) { return s->current + 1 < s->max_regions; }

// Moves to the next region, creating it when it never existed.
int advance(VexmJitStorage* s, char* err, int errlen) {
  size_t next = s->current + 1;
  // After a reset, regions beyond current may already exist; those are reused and only a missing
  // one is created.
  if (next == s->region_count) {
    int status = jc_code_region_create(s->chunk, &s->regions[next], err, errlen);
    // Nothing has been changed yet, so the storage stays on its current region and a later call
    // can try again.
    if (status != JC_CODE_OK) return VEXM_JIT_STORAGE_NO_PLACE;
    s->region_count++;
  }
  // Counts only bytes consumed in the region being left, not its unused tail.
  s->used_before += s->used;
  s->used = 0;
  s->current = next;
  return 0;
}

}  // namespace

extern "C" {

size_t vexm_jit_storage_min_capacity(void) { return kBlockMax; }

VexmJitStorage* vexm_jit_storage_create(size_t capacity, size_t /*blocks*/, char* err, int errlen) {
  auto* s = static_cast<VexmJitStorage*>(std::calloc(1, sizeof(VexmJitStorage)));
  size_t chunk = chunk_for(capacity);
  // Rounds up so a remainder gets its own region: capacity 20000 has chunk 1250 and 16 regions,
  // 20001 has the same chunk and 17. Capacity 0 avoids the division here and is then refused by
  // jc_code_region_create.
  size_t max_regions = chunk ? capacity / chunk + (capacity % chunk != 0) : 1;
  if (s) s->regions = static_cast<JcCodeRegion*>(std::calloc(max_regions, sizeof(JcCodeRegion)));
  if (!s || !s->regions) {
    std::free(s);
    write_error(err, errlen, "out of memory creating JIT storage");
    return nullptr;
  }
  s->max_regions = max_regions;
  s->chunk = chunk;
  size_t small = chunk < 512 * kKiB ? chunk : 512 * kKiB;
  // An eighth of the chunk, with the chunk counted as at most 512 KiB, but never below kBlockMax.
  // A 64 KiB chunk gives 8192 bytes, and chunks from 512 KiB up give 64 KiB.
  s->min_room = small / 8 > kBlockMax ? small / 8 : kBlockMax;
  s->capacity = capacity;
  if (jc_code_region_create(chunk, &s->regions[0], err, errlen) != JC_CODE_OK) {
    // region_count is still 0, so this frees the two allocations without touching a region.
    vexm_jit_storage_destroy(s);
    return nullptr;
  }
  s->region_count = 1;
  return s;
}

void vexm_jit_storage_destroy(VexmJitStorage* s) {
  if (!s) return;
  for (size_t i = 0; i < s->region_count; i++) jc_code_region_destroy(&s->regions[i]);
  std::free(s->regions);
  std::free(s);
}

// Runs one write window: pick a region, align, open it, let fill write through the writable view,
// publish, and return the address in the executable view. used advances by the block's size only
// after publication succeeds.
int vexm_jit_storage_place(VexmJitStorage* s, VexmJitStorageFill fill, void* user, void** entry, size_t* bytes,
                           char* err, int errlen) {
  if (!s || !fill || !entry || !bytes) {
    write_error(err, errlen, "null argument");
    return VEXM_JIT_STORAGE_NO_PLACE;
  }
  // In the last region this is skipped, and fill is offered whatever is left, which can be less
  // than min_room.
  if (left_in_current(s) < s->min_room && may_open_another(s)) {
    int status = advance(s, err, errlen);
    if (status != 0) return status;
  }
  if (s->entry_offset) {
    // Pads so that the point entry_offset bytes into the block lands on a 32-byte boundary: used
    // 100 and offset 8 give 108 % 32 = 12, so pad is 20 and the point moves to 128. Regions start
    // on a page, so aligned offsets are aligned addresses. Padding that would cut into min_room is
    // dropped.
    const size_t pad = (kEntryAlignment - (s->used + s->entry_offset) % kEntryAlignment) % kEntryAlignment;
    if (left_in_current(s) >= pad + s->min_room) s->used += pad;
  }
  JcCodeRegion* r = &s->regions[s->current];
  if (jc_code_begin_write(r) != JC_CODE_OK) {
    write_error(err, errlen, "code memory (%s) refused a write window", jc_code_mechanism());
    return VEXM_JIT_STORAGE_NO_PLACE;
  }
  size_t room = left_in_current(s);
  size_t written = 0;
  int status = fill(user, r->write + s->used, room, &written, err, errlen);
  // A reported size beyond room becomes a failure, so used cannot pass chunk.
  if (status == 0 && written > room) {
    write_error(err, errlen, "a block of %zu bytes overran the %zu bytes it was given", written, room);
    status = VEXM_JIT_STORAGE_NO_PLACE;
  }
  if (status != 0) {
    // The window must close after a failure too, or under mprotect the earlier blocks in this
    // region would stay non-executable. used is unchanged, so the next block overwrites the
    // partial one.
    jc_code_publish_range(r, s->used, 0);
    return status;
  }
  if (jc_code_publish_range(r, s->used, written) != JC_CODE_OK) {
    write_error(err, errlen, "code memory (%s) refused publication", jc_code_mechanism());
    return VEXM_JIT_STORAGE_NO_PLACE;
  }
  *entry = r->exec + s->used;
  *bytes = written;
  s->used += written;
  return 0;
}

// Returns 1 when the storage is full and 0 while there is room; NULL counts as full. The limit is
// kBlockMax, not the larger min_room that makes placement move on early.
int vexm_jit_storage_room(const VexmJitStorage* s) {
  if (!s) return 1;
  return left_in_current(s) < kBlockMax && !may_open_another(s);
}

int vexm_jit_storage_has_room(const VexmJitStorage* s) { return !vexm_jit_storage_room(s); }

// Keeps the regions mapped and region_count as it is, so advance walks through them again. Later
// blocks overwrite the old code.
void vexm_jit_storage_reset(VexmJitStorage* s) {
  if (!s) return;
  s->current = 0;
  s->used = 0;
  s->used_before = 0;
}

size_t vexm_jit_storage_used(const VexmJitStorage* s) { return s ? s->used_before + s->used : 0; }
size_t vexm_jit_storage_chunks(const VexmJitStorage* s) { return s ? s->region_count : 0; }
size_t vexm_jit_storage_capacity(const VexmJitStorage* s) { return s ? s->capacity : 0; }
const char* vexm_jit_storage_mechanism(void) { return jc_code_mechanism(); }

int vexm_jit_storage_evict(VexmJitStorage*, VexmJitForgetFn, void*) { return 0; }
uint64_t vexm_jit_storage_block_records(const VexmJitStorage*) { return 0; }
uint64_t vexm_jit_storage_compactions(const VexmJitStorage*) { return 0; }
uint64_t vexm_jit_storage_direct_exits(const VexmJitStorage*) { return 0; }
uint64_t vexm_jit_storage_compaction_refusals(const VexmJitStorage*) { return 0; }
uint64_t vexm_jit_storage_compaction_pending(const VexmJitStorage*) { return 0; }
uint64_t vexm_jit_storage_compaction_stopped(const VexmJitStorage*) { return 0; }
uint64_t vexm_jit_storage_ceilings_learned(const VexmJitStorage*) { return 0; }
uint64_t vexm_jit_storage_ceilings_retired(const VexmJitStorage*) { return 0; }
const char* vexm_jit_storage_compaction_refusal_reason(const VexmJitStorage*) { return ""; }
void vexm_jit_storage_invalidate(VexmJitStorage*) {}
// Translates an executable address to its writable twin without opening a window. Only a
// dual-mapped region has one that stays writable; other regions, and addresses outside every
// region, give nullptr.
uint8_t* vexm_jit_storage_live_write_address(VexmJitStorage* s, uint64_t exec_address) {
  if (!s) return nullptr;
  for (size_t i = 0; i < s->region_count; ++i) {
    JcCodeRegion* r = &s->regions[i];
    const auto exec = reinterpret_cast<uint64_t>(r->exec);
    // All four bytes of the patched word must lie inside the region, so its last three addresses
    // do not match.
    if (exec_address < exec || exec_address - exec + 4 > r->length) continue;
    return r->mechanism == JC_CODE_DUAL_MEMFD ? r->write + (exec_address - exec) : nullptr;
  }
  return nullptr;
}

// Affects blocks placed from now on; those already placed do not move.
void vexm_jit_storage_align_entries(VexmJitStorage* s, size_t offset) {
  if (s) s->entry_offset = offset;
}

int vexm_jit_storage_live_writable(const VexmJitStorage* s) {
  return s && s->region_count && s->regions[0].mechanism == JC_CODE_DUAL_MEMFD;
}

// Writes through the writable view inside a begin and publish pair. Under mprotect the whole
// region is briefly non-executable, so its code must not be running. Returns 1 only if the word
// was written and the region published again.
int vexm_jit_storage_patch32(VexmJitStorage* s, uint64_t exec_address, uint32_t value) {
  if (!s) return 0;
  for (size_t i = 0; i < s->region_count; ++i) {
    JcCodeRegion* r = &s->regions[i];
    const auto exec = reinterpret_cast<uint64_t>(r->exec);
    if (exec_address < exec || exec_address - exec + 4 > r->length) continue;
    const size_t offset = exec_address - exec;
    if (jc_code_begin_write(r) != JC_CODE_OK) return 0;
    std::memcpy(r->write + offset, &value, sizeof value);
    return jc_code_publish_range(r, offset, sizeof value) == JC_CODE_OK;
  }
  return 0;
}
}
