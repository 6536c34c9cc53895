// Internals shared by the boundary's files: the override set and its bloom
// filter, the thunk table, the crossing ring, and the seams the self-tests
// and tests use.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tarn/native/overrides.h"
#include "vexmill/cpu.h"

namespace tarn::native {
struct X86EngineJitPool;
}

namespace tarn::native::detail {

inline constexpr std::uint32_t kThunkWindowMask = 0xFFFF8000u;

// A clear bit proves that no override starts at the address.
extern std::uint32_t g_override_bloom[64];
inline bool override_bloom_hit(std::uint32_t addr) {
  std::uint32_t h = (addr >> 2) * 0x9E3779B1u;
  return (g_override_bloom[(h >> 5) & 63] >> (h & 31)) & 1u;
}

struct OverrideRecord {
  const char* module;
  std::uint32_t va;
  std::uint32_t mapped;
  X86HostBody fn;
};
// The record of the resolved override starting at addr; null when none.
const OverrideRecord* override_owning(std::uint32_t addr);
// Overrides are registered and the resolution pass has not run.
bool overrides_pending();
// Runs the armed triggers of addr that have not fired and are not running.
void triggers_fire(std::uint32_t addr);
// An armed trigger of addr has not fired and is not running: guest control
// reaching addr must stop there so that it runs.
bool trigger_waiting_at(std::uint32_t addr);

struct ThunkRecord {
  X86HostBody fn;
  const char* owner;
  const char* name;
  void* ctx;
};
// The bound thunk holding addr; null for any other address.
const ThunkRecord* thunk_holding(std::uint32_t addr);
inline bool in_thunk_window(std::uint32_t addr) { return (addr & kThunkWindowMask) == 0x000C0000u; }
// Appends a thunk; 0 when the table is full.
std::uint32_t thunk_append(X86HostBody fn, const char* owner, const char* name, void* ctx);
void* callback_ctx_exchange(void* ctx);

// "found" gets "addr2line -fCe", the image and the offset of the host code
// at return_address; "unknown" the address when no image holds it.
void log_host_caller(const char* found, const char* unknown, void* return_address);

// One thunk body run, for the crossing ring.
void ring_note(const char* name, std::uint32_t addr, std::uint32_t esp_in, std::uint32_t esp_out);

// Slices after which a guest call other than the program entry is refused.
void engine_set_slice_cap(std::uint64_t slices);
// The pool engine_init created; null before.
X86EngineJitPool* engine_pool();

struct EngineSelftestRuns {
  int (*call)(std::uint32_t addr, VexmCpu* cpu);
  int (*resume)(std::uint32_t addr, VexmCpu* cpu, std::uint32_t esp);
};
int engine_selftest_with(const EngineSelftestRuns& runs);

using OverrideResolveCheck = int (*)(const char* module, std::uint32_t va, std::uint32_t* mapped, char* err,
                                     std::size_t errlen);
int override_selftest_with(OverrideResolveCheck resolve);

}  // namespace tarn::native::detail
