// Host code addresses back to guest instructions, so that a fault the host
// takes inside translated code can be reported with the guest's state.
#include <vector>

#include "jit/engine_internal.h"

struct FaultMap {
  struct Block {
    uint64_t start, end;  // the body's executable addresses
    uint32_t eip;
    uint32_t first, count;  // into sites
  };
  std::vector<Block> blocks;
  std::vector<VexmJitInsnSite> sites;
};

void fault_map_note(VexmJitEngine* e, const VexmJitTranslation& tr) {
  if (!e->faults) e->faults = new FaultMap;
  FaultMap& m = *e->faults;
  const auto start = reinterpret_cast<uint64_t>(tr.entry);
  m.blocks.push_back({start, start + tr.body_bytes, tr.eip, static_cast<uint32_t>(m.sites.size()), tr.instructions});
  m.sites.insert(m.sites.end(), tr.sites, tr.sites + tr.instructions);
}

void fault_map_destroy(VexmJitEngine* e) {
  delete e->faults;
  e->faults = nullptr;
}

void fault_map_clear(VexmJitEngine* e) {
  if (!e->faults) return;
  e->faults->blocks.clear();
  e->faults->sites.clear();
}

extern "C" int vexm_jit_engine_fault_state(const VexmJitEngine* e, uint64_t host_pc, const uint64_t host_gprs[16],
                                           uint64_t host_rflags, VexmCpu* cpu) {
  if (!e || !e->faults || !host_gprs || !cpu) return 0;
  const FaultMap& m = *e->faults;
  for (auto b = m.blocks.rbegin(); b != m.blocks.rend(); ++b) {  // the newest code of an address wins
    if (host_pc < b->start || host_pc >= b->end || b->count == 0) continue;
    const VexmJitInsnSite* site = &m.sites[b->first];
    const uint64_t offset = host_pc - b->start;
    for (uint32_t i = 1; i < b->count && m.sites[b->first + i].host_offset <= offset; ++i) site = &m.sites[b->first + i];
    cpu->eip = b->eip + site->guest_offset;
    vexm_jit_guest_registers(host_gprs, cpu->gpr);
    if (site->flags_in_host == VEXM_JIT_FLAGS_IN_HOST)
      vexm_flags_set_explicit(&cpu->flags, static_cast<uint32_t>(host_rflags) & VEXM_EFLAGS_ARITH);
    if (site->flags_in_host == VEXM_JIT_FLAGS_IN_R11) {
      const auto r11 = static_cast<uint32_t>(host_gprs[11]);
      vexm_flags_set_explicit(&cpu->flags, ((r11 >> 8) & 0xD5) | (r11 & 1) << 11);
    }
    return 1;
  }
  return 0;
}
