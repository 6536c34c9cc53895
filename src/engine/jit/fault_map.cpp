// Host code addresses back to guest instructions, so that a fault the host
// takes inside translated code can be reported with the guest's state.
#include <cstring>
#include <vector>

#include "jit/engine_internal.h"

// Records where each placed block's code lies and which guest instruction each stretch of it came
// from. Blocks are appended as they are placed, and their instruction sites go into one shared
// vector that each block refers to by index and count. After a fault, site_of finds the site for a
// host address, and the two exported functions use it to rebuild the guest's integer and
// floating-point state from the saved host registers.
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
  // The block takes the current size of `sites` as its first index, so it must be added before its
  // sites are: with 5 sites stored, a block of 3 gets first 5 and count 3.
  m.blocks.push_back({start, start + tr.body_bytes, tr.eip, static_cast<uint32_t>(m.sites.size()), tr.instructions});
  m.sites.insert(m.sites.end(), tr.sites, tr.sites + tr.instructions);
}

void fault_map_destroy(VexmJitEngine* e) {
  delete e->faults;
  e->faults = nullptr;
}

// Keeps the map itself for the next blocks; it is null until the first block is noted.
void fault_map_clear(VexmJitEngine* e) {
  if (!e->faults) return;
  e->faults->blocks.clear();
  e->faults->sites.clear();
}

namespace {

// The site of the instruction whose code holds host_pc, or NULL.
const VexmJitInsnSite* site_of(const VexmJitEngine* e, uint64_t host_pc, uint32_t* block_eip) {
  if (!e || !e->faults) return nullptr;
  const FaultMap& m = *e->faults;
  for (auto b = m.blocks.rbegin(); b != m.blocks.rend(); ++b) {  // the newest code of an address wins
    if (host_pc < b->start || host_pc >= b->end || b->count == 0) continue;
    const VexmJitInsnSite* site = &m.sites[b->first];
    const uint64_t offset = host_pc - b->start;
    // Takes the last site that starts at or before the offset, which relies on ascending host
    // offsets. With sites at 0, 12 and 30, offset 20 belongs to the second. Code ahead of the
    // second site counts as the first.
    for (uint32_t i = 1; i < b->count && m.sites[b->first + i].host_offset <= offset; ++i) site = &m.sites[b->first + i];
    *block_eip = b->eip;
    return site;
  }
  return nullptr;
}

constexpr size_t kFxSt = 32, kFxXmm = 160;  // FXSAVE offsets of ST(0) and XMM0, 16 bytes apart

}  // namespace

extern "C" int vexm_jit_engine_fault_fp_state(const VexmJitEngine* e, uint64_t host_pc, const void* host_fxsave,
                                              VexmCpu* cpu) {
  uint32_t block_eip = 0;
  const VexmJitInsnSite* site = site_of(e, host_pc, &block_eip);
  // Without a site `cpu` stays untouched, and 0 tells the caller that nothing was recovered.
  if (!site || !host_fxsave || !cpu) return 0;
  const auto* fx = static_cast<const uint8_t*>(host_fxsave);
  VexmX87& x87 = cpu->x87;
  // Tags first: the run's masks are relative to the TOP it started from.
  for (int x = 0; x < 8; ++x) {
    uint8_t& tag = x87.tags[(x87.top + x) & 7];
    if (site->x87_made_valid >> x & 1) tag = VEXM_X87_TAG_VALID;
    if (site->x87_made_empty >> x & 1) tag = VEXM_X87_TAG_EMPTY;
  }
  // The mask wraps the register stack: top 0 with delta -1 gives 7. The loop below needs this new
  // top, since its indices count from the current ST(0).
  x87.top = static_cast<uint8_t>((x87.top + site->x87_top_delta) & 7);
  for (int i = 0; i < site->x87_depth; ++i)
    if (site->x87_dirty >> i & 1) std::memcpy(x87.regs[(x87.top + i) & 7], fx + kFxSt + 16 * i, 10);
  // Guest XMM0 to XMM7 live in host XMM8 to XMM15, so guest register 2 is read at 160 + 16 * 10 =
  // 320. Registers not marked dirty keep the value already in `cpu`.
  for (int x = 0; x < 8; ++x)
    if (site->xmm_dirty >> x & 1) std::memcpy(cpu->xmm[x], fx + kFxXmm + 16 * (8 + x), 16);
  return 1;
}

extern "C" int vexm_jit_engine_fault_state(const VexmJitEngine* e, uint64_t host_pc, const uint64_t host_gprs[16],
                                           uint64_t host_rflags, VexmCpu* cpu) {
  uint32_t block_eip = 0;
  const VexmJitInsnSite* site = site_of(e, host_pc, &block_eip);
  if (!site || !host_gprs || !cpu) return 0;
  cpu->eip = block_eip + site->guest_offset;
  vexm_jit_guest_registers(host_gprs, cpu->gpr);
  // Sign extension lets a negative delta subtract: -4 becomes 0xFFFFFFFC, and the 32-bit addition
  // wraps to ESP - 4.
  cpu->gpr[VEXM_ESP] += static_cast<uint32_t>(static_cast<int32_t>(site->esp_delta));
  // During a string instruction these guest registers are in other host registers than usual, so
  // they overwrite what vexm_jit_guest_registers just stored. ESI is taken from the host only for
  // the MOVS form.
  if (site->string_regs != VEXM_JIT_STRING_NONE) {
    constexpr int kRcx = 1, kRsi = 6, kRdi = 7, kR10 = 10, kR11 = 11;
    cpu->gpr[VEXM_ECX] = static_cast<uint32_t>(host_gprs[kRcx]);
    cpu->gpr[VEXM_EDI] = static_cast<uint32_t>(host_gprs[kRdi]);
    cpu->gpr[VEXM_EDX] = static_cast<uint32_t>(host_gprs[kR10]);
    cpu->gpr[VEXM_EBX] = static_cast<uint32_t>(host_gprs[kR11]);
    if (site->string_regs == VEXM_JIT_STRING_MOVS) cpu->gpr[VEXM_ESI] = static_cast<uint32_t>(host_gprs[kRsi]);
  }
  // Flags come from the host's flags register or from the copy stashed in R11, as the site says;
  // in any other case `cpu->flags` is already current and stays as it is.
  if (site->flags_in_host == VEXM_JIT_FLAGS_IN_HOST)
    vexm_flags_set_explicit(&cpu->flags, static_cast<uint32_t>(host_rflags) & VEXM_EFLAGS_ARITH);
  if (site->flags_in_host == VEXM_JIT_FLAGS_IN_R11)
    vexm_flags_set_explicit(&cpu->flags, vexm_jit_stashed_flags(static_cast<uint32_t>(host_gprs[11])));
  return 1;
}
