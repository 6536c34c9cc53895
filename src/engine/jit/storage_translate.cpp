// Translation straight into the code storage's current region.
#include <cstdio>

#include "jit/engine_internal.h"

namespace {

// Lets the storage choose where code goes while the translator writes it there directly. The
// public function packs its arguments into a Job on its stack and hands it with `fill` to
// vexm_jit_storage_place, which passes the job back as `user`. The pointer must therefore not be
// kept beyond that call.
struct Job {
  const VexmMem* mem;
  uint32_t eip;
  const VexmJitTranslateContext* ctx;
  VexmJitTranslation* out;
};

int fill(void* user, uint8_t* code, size_t room, size_t* written, char* err, int errlen) {
  Job* job = static_cast<Job*>(user);
  const int status = vexm_jit_translate_bounded(job->mem, job->eip, code, room, job->ctx, job->out, err, errlen);
  // An internal failure is the translator's own fault, not a lack of room.
  if (status == VEXM_TRANSLATE_INTERNAL) return VEXM_JIT_STORAGE_TRANSLATOR_FAILED;
  *written = status == 0 ? job->out->host_bytes : 0;
  // Other translator statuses pass through unchanged, with zero bytes reported as written.
  return status;
}

}  // namespace

extern "C" int vexm_jit_storage_translate(VexmJitStorage* s, const VexmMem* mem, uint32_t eip,
                                          const VexmJitTranslateContext* ctx, VexmJitTranslation* out, char* err,
                                          int errlen) {
  if (!s || !out) {
    if (err && errlen > 0) std::snprintf(err, static_cast<size_t>(errlen), "null argument");
    return VEXM_JIT_STORAGE_TRANSLATOR_FAILED;
  }
  Job job{mem, eip, ctx, out};
  void* entry = nullptr;
  size_t bytes = 0;
  const int status = vexm_jit_storage_place(s, fill, &job, &entry, &bytes, err, errlen);
  // Set only on success, from the address the storage reports.
  if (status == 0) out->entry = entry;
  return status;
}
