// The engine record: creation, teardown, setters, getters, invalidation and
// statistics.
#include <cstdlib>

#include "code/error_text.h"
#include "jit/engine_internal.h"

namespace {

using vexmill::code::write_error;

// Owns the engine record and keeps its parts in step: code storage, block cache, chain area, leaf
// sites and poll sites. Creation builds them in order of dependence and hands any failure to the
// destroy function. Setters that affect translated code refuse once blocks are cached, because
// those blocks would keep the old behavior. Invalidation drops blocks from the cache first and
// then cuts the jumps that could still reach them. Functions that can fail return 0 or null and
// put the reason in `err`.
int refuse_null(char* err, int errlen) {
  write_error(err, errlen, "no JIT engine");
  return 0;
}

// Arms (keeping one already armed) or frees an optional diagnostic table.
template <typename T>
int arm(T** slot, int on, unsigned slots, T* (*create)(unsigned), void (*destroy)(T*), const char* failure,
        char* err, int errlen) {
  if (!on) {
    destroy(*slot);
    *slot = nullptr;
    return 1;
  }
  // A table that exists is kept even if `slots` differs; to change its size, turn it off first.
  if (!*slot) *slot = create(slots);
  if (*slot) return 1;
  write_error(err, errlen, failure, slots);
  return 0;
}

}  // namespace

extern "C" {

int vexm_jit_available(void) { return 1; }

VexmJitEngine* vexm_jit_engine_create(const VexmMem* mem, size_t code_bytes, size_t blocks, char* err,
                                      unsigned errlen) {
  // write_error takes an int length, and a value such as 0x80000000 would turn negative without
  // the clamp.
  const int len = errlen > 0x7FFFFFFFu ? 0x7FFFFFFF : static_cast<int>(errlen);
  if (!mem) {
    write_error(err, len, "no guest memory");
    return nullptr;
  }
  if (mem->sparse) {
    write_error(err, len, "sparse guest memory requires the WebAssembly backend");
    return nullptr;
  }
  // Refused up front, since a region this small might not hold even one block.
  if (code_bytes < vexm_jit_storage_min_capacity()) {
    write_error(err, len, "code region of %zu bytes is below the %u a single block may need", code_bytes,
        static_cast<unsigned>(vexm_jit_storage_min_capacity()));
    return nullptr;
  }
  // Zeroed memory leaves every part null, which lets the failure paths below destroy an engine
  // that is only partly built. It also starts all callbacks unset and all counters at 0.
  auto* e = static_cast<VexmJitEngine*>(std::calloc(1, sizeof(VexmJitEngine)));
  if (!e) {
    write_error(err, len, "out of memory");
    return nullptr;
  }
  e->mem = mem;
  e->host_control = vexm_jit_host_state();
  e->block_capacity = blocks;
  char reason[256] = "";
  // The storage writes its own explanation into `reason`, which is passed on together with the
  // mechanism's name.
  e->storage = vexm_jit_storage_create(code_bytes, blocks, reason, sizeof reason);
  if (!e->storage) {
    write_error(err, len, "code memory (%s): %s", vexm_jit_storage_mechanism(), reason);
    vexm_jit_engine_destroy(e);
    return nullptr;
  }
  e->cache = jc_block_cache_create(blocks);
  if (!e->cache) {
    write_error(err, len, "block cache of %zu entries could not be created", blocks);
    vexm_jit_engine_destroy(e);
    return nullptr;
  }
  e->chain_entry_offset = vexm_jit_chain_entry_offset();
  // Each block gets a fixed share of slots. The chain refuses a count of zero or one above its
  // limit, so an unsuitable `blocks` can also fail here.
  e->chain = vexm_jit_chain_create(uint64_t{vexm_jit_chain_slots_per_block()} * blocks);
  if (!e->chain) {
    write_error(err, len, "chain slots for %zu blocks could not be created", blocks);
    vexm_jit_engine_destroy(e);
    return nullptr;
  }
  // Jumps are patched through the storage, so the chain needs it before any slot is linked.
  vexm_jit_chain_set_storage(e->chain, e->storage);
  // Loops begin where chained jumps enter: there the processor fetches best.
  vexm_jit_storage_align_entries(e->storage, e->chain_entry_offset);
  if (!poll_sites_create(e)) {
    write_error(err, len, "out of memory");
    vexm_jit_engine_destroy(e);
    return nullptr;
  }
  return e;
}

// Frees what the engine created, but neither the guest memory nor the callbacks' user pointers,
// which belong to the caller. The storage can go before the chain because destroying the chain
// patches no code.
void vexm_jit_engine_destroy(VexmJitEngine* e) {
  if (!e) return;
  jc_block_cache_destroy(e->cache);
  vexm_jit_storage_destroy(e->storage);
  vexm_jit_chain_destroy(e->chain);
  vexm_jit_profile_destroy(e->profile);
  vexm_jit_chain_census_destroy(e->census);
  vexm_jit_leaf_sites_destroy(e->leaf_sites);
  fault_map_destroy(e);
  poll_sites_destroy(e);
  std::free(e);
}

// Unlike the run stop, this is accepted at any time, and a null `fn` removes the callback. Install
// it before vexm_jit_engine_set_run_stop, which checks the intercept and boundary as they stand at
// that moment.
void vexm_jit_engine_set_intercept(VexmJitEngine* e, VexmInterceptFn fn, void* user) {
  if (!e) return;
  e->intercept = fn;
  e->intercept_user = user;
}

void vexm_jit_engine_set_dispatch(VexmJitEngine* e, VexmDispatchFn fn, void* user) {
  if (!e) return;
  e->dispatch = fn;
  e->dispatch_user = user;
}

void vexm_jit_engine_set_boundary(VexmJitEngine* e, VexmBoundaryFn fn, void* user) {
  if (!e) return;
  e->boundary = fn;
  e->boundary_user = user;
}

void vexm_jit_engine_set_translate_watch(VexmJitEngine* e, VexmTranslateWatchFn fn, void* user) {
  if (!e) return;
  e->translate_watch = fn;
  e->translate_watch_user = user;
}

// Clearing always succeeds, even with blocks cached. Installing needs an empty cache, and a
// boundary predicate if an intercept is set. A refusal leaves the previous callback in place.
int vexm_jit_engine_set_run_stop(VexmJitEngine* e, VexmRunStopFn fn, char* err, int errlen) {
  if (!e) {
    write_error(err, errlen, "null engine");
    return 0;
  }
  if (!fn) {
    e->run_stop = nullptr;
    return 1;
  }
  if (e->intercept && !e->boundary) {
    write_error(err, errlen,
        "the intercept contract needs a boundary predicate: without one, no block could be told apart from an "
        "interception point");
    return 0;
  }
  // A successful vexm_jit_engine_invalidate_all empties the cache and so makes installing possible
  // again.
  if (const uint64_t cached = jc_block_count(e->cache)) {
    write_error(err, errlen,
        "the intercept contract must be installed before the first translation: %zu block(s) were cached without "
        "being checked against the boundary predicate",
        static_cast<size_t>(cached));
    return 0;
  }
  e->run_stop = fn;
  return 1;
}

namespace {

// Blocks already cached keep the leaf calls they were translated with.
bool leaves_settable(const VexmJitEngine* e, char* err, int errlen) {
  // Any cached block is enough to refuse; the caller has to flush first and then set the resolver
  // or the forms.
  if (const uint64_t cached = jc_block_count(e->cache)) {
    write_error(err, errlen, "%zu block(s) are already cached, translated under the previous leaf resolver",
        static_cast<size_t>(cached));
    return false;
  }
  return true;
}

}  // namespace

int vexm_jit_engine_set_leaf_forms(VexmJitEngine* e, VexmLeafFormFn fn, void* user, char* err, int errlen) {
  if (!e) return refuse_null(err, errlen);
  if (!leaves_settable(e, err, errlen)) return 0;
  e->leaf_form = fn;
  e->leaf_form_user = user;
  return 1;
}

// Replaces the resolver together with its site pool, because the pool holds its own copy of the
// resolver and user pointer. A null resolver removes both.
int vexm_jit_engine_set_leaves(VexmJitEngine* e, VexmLeafResolverFn resolver, void* user, char* err, int errlen) {
  if (!e) return refuse_null(err, errlen);
  if (!leaves_settable(e, err, errlen)) return 0;
  if (!resolver) {
    vexm_jit_leaf_sites_destroy(e->leaf_sites);
    e->leaf_sites = nullptr;
    e->leaf_resolver = nullptr;
    e->leaf_user = user;
    return 1;
  }
  // Two sites per block of capacity, so 1000 blocks get 2000. The new pool is made before the old
  // one is freed, so a failed allocation leaves the previous resolver working.
  VexmJitLeafSites* pool = vexm_jit_leaf_sites_create(2 * e->block_capacity, resolver, user);
  if (!pool) {
    write_error(err, errlen, "leaf sites for %zu blocks could not be created", static_cast<size_t>(e->block_capacity));
    return 0;
  }
  vexm_jit_leaf_sites_destroy(e->leaf_sites);
  e->leaf_sites = pool;
  e->leaf_resolver = resolver;
  e->leaf_user = user;
  return 1;
}

// Stored inverted, so that a freshly zeroed engine has its cache enabled.
void vexm_jit_engine_set_cache(VexmJitEngine* e, int enable) {
  if (e) e->cache_disabled = !enable;
}

int vexm_jit_engine_set_profile(VexmJitEngine* e, int on, unsigned slots, char* err, int errlen) {
  return e ? arm(&e->profile, on, slots, vexm_jit_profile_create, vexm_jit_profile_destroy,
                 "block profile of %u slots could not be created", err, errlen)
           : refuse_null(err, errlen);
}

int vexm_jit_engine_set_chain_census(VexmJitEngine* e, int on, unsigned slots, char* err, int errlen) {
  return e ? arm(&e->census, on, slots, vexm_jit_chain_census_create, vexm_jit_chain_census_destroy,
                 "chain census of %u slots could not be created", err, errlen)
           : refuse_null(err, errlen);
}

// Arms a watch on one guest address with a count of `n`, replacing any earlier watch and its
// remaining count. A null `fn` or an `n` of 0 disarms it; watch_eip then keeps its old value, so
// test `watch` and not the address.
void vexm_jit_engine_set_entry_watch(VexmJitEngine* e, uint32_t eip, uint64_t n, VexmBlockEntryWatchFn fn,
                                     void* user) {
  if (!e) return;
  if (fn && n > 0) {
    e->watch = fn;
    e->watch_user = user;
    e->watch_eip = eip;
    e->watch_remaining = n;
  } else {
    e->watch = nullptr;
    e->watch_user = nullptr;
    e->watch_remaining = 0;
  }
}

VexmJitProfile* vexm_jit_engine_profile(const VexmJitEngine* e) { return e ? e->profile : nullptr; }
VexmJitChainCensus* vexm_jit_engine_chain_census(const VexmJitEngine* e) { return e ? e->census : nullptr; }
uint32_t vexm_jit_engine_last_block_entry(const VexmJitEngine* e) { return e ? e->last_block : 0; }
const char* vexm_jit_engine_mechanism(void) { return vexm_jit_storage_mechanism(); }
const char* vexm_jit_engine_compaction_refusal_reason(const VexmJitEngine* e) {
  return e ? vexm_jit_storage_compaction_refusal_reason(e->storage) : "";
}

// Drops the cached blocks the range touches but reclaims no code memory here; only
// vexm_jit_engine_invalidate_all resets the storage.
void vexm_jit_engine_invalidate(VexmJitEngine* e, uint32_t lo, uint32_t hi) {
  if (!e) return;
  e->stats.invalidations++;
  // The 32-bit subtraction gives the right length for a range that ends at the top of the address
  // space: lo 0xFFFFF000 and hi 0 count 0x1000 bytes.
  e->stats.invalidated_bytes += static_cast<uint32_t>(hi - lo);
  const uint64_t dropped = jc_block_invalidate_range(e->cache, lo, hi);
  vexm_jit_storage_invalidate(e->storage);
  // A linked jump enters its target without asking the cache, so a dropped block could still be
  // run through one. All links are cut, not just those into the range, and surviving blocks have
  // to be linked again. If nothing was dropped, the links stay.
  if (dropped) {
    std::lock_guard<std::mutex> hold(code_patch_lock(e));
    vexm_jit_chain_unlink_all(e->chain);
  }
  e->stats.invalidated_blocks += dropped;
}

// Empties everything so that the code memory can be reused from the start. The order matters: the
// cache goes first, the jumps next while their code is still in place, and the storage only after
// the cache is known to be empty. On failure the chain and the leaf sites have already been reset,
// but the storage, fault map and poll sites are untouched.
int vexm_jit_engine_invalidate_all(VexmJitEngine* e, char* err, int errlen) {
  if (!e) return refuse_null(err, errlen);
  jc_block_flush(e->cache);
  {
    // Resetting the chain rewrites jumps, so it holds the lock that leave requests share; the
    // inner scope releases it right after.
    std::lock_guard<std::mutex> hold(code_patch_lock(e));
    vexm_jit_chain_reset(e->chain);
  }
  vexm_jit_leaf_sites_reset(e->leaf_sites);
  // A surviving block would still point into the arena, and new code written there would be run in
  // its place.
  if (const uint64_t left = jc_block_count(e->cache)) {
    write_error(err, errlen, "%zu block(s) survived a cache flush; refusing to reuse their code arena",
        static_cast<size_t>(left));
    return 0;
  }
  vexm_jit_storage_reset(e->storage);
  // The recorded host addresses are about to be given to other blocks, so old entries would name
  // the wrong guest instructions.
  fault_map_clear(e);
  poll_sites_clear(e);
  e->stats.flushes++;
  return 1;
}

// Starts from the engine's own counters, then fills in those kept by the storage, the cache and
// the leaf pool. A null engine yields all zeros.
void vexm_jit_engine_stats(const VexmJitEngine* e, VexmJitEngineStats* out) {
  if (!out) return;
  *out = VexmJitEngineStats{};
  if (!e) return;
  *out = e->stats;
  const VexmJitStorage* s = e->storage;
  out->code_bytes = vexm_jit_storage_used(s);
  out->code_chunks = vexm_jit_storage_chunks(s);
  out->compactions = vexm_jit_storage_compactions(s);
  out->compaction_refusals = vexm_jit_storage_compaction_refusals(s);
  out->direct_exits = vexm_jit_storage_direct_exits(s);
  out->compaction_pending = vexm_jit_storage_compaction_pending(s);
  out->compaction_stopped = vexm_jit_storage_compaction_stopped(s);
  out->code_capacity = vexm_jit_storage_capacity(s);
  out->block_records = vexm_jit_storage_block_records(s);
  out->ceilings_learned = vexm_jit_storage_ceilings_learned(s);
  out->ceilings_retired = vexm_jit_storage_ceilings_retired(s);
  JcBlockStats cs;
  jc_block_stats(e->cache, &cs);
  out->cache_lookups = cs.lookups;
  out->cache_hits = cs.hits;
  out->front_hits = cs.front_hits;
  out->probe_total = cs.probe_total;
  out->refused_lookups = cs.refused;
  uint64_t leaf[5];
  // Without a leaf pool this gives zeros. Entry 0, the number of sites claimed, is not reported.
  vexm_jit_leaf_sites_stats(e->leaf_sites, leaf);
  out->leaf_answers = leaf[2];
  out->leaf_answers_named = leaf[3];
  out->leaf_sites_exhausted = leaf[4];
  out->leaf_pool_spent = leaf[1];
}

// Walks both records as plain arrays of 64-bit counters, which the size assertion in the engine's
// header backs up; a field of another width would break it. Sizes and states are summed like
// counts: code capacities of 64 and 32 give 96.
void vexm_jit_engine_stats_add(VexmJitEngineStats* dst, const VexmJitEngineStats* src) {
  if (!dst || !src) return;
  auto* d = reinterpret_cast<uint64_t*>(dst);
  const auto* s = reinterpret_cast<const uint64_t*>(src);
  for (int i = 0; i < VEXM_JIT_STATS_COUNT; ++i) d[i] += s[i];
}

}  // extern "C"
