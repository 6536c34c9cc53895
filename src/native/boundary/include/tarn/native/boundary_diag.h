// What the host sees of guest code at the crossings: the write watch every
// host store into guest memory passes, the ring of recent crossings, guest
// memory peeks, register dumps, the fatal reports for a missing import or
// body, the naming of guest addresses, and safe access to the guest's ST0.
#pragma once

#include <cstdint>

#include "tarn/native/guest_memory.h"
#include "vexmill/cpu.h"

// The thunk most recently run, and the CPU record of that crossing.
extern std::uint32_t g_sample_ep;
extern VexmCpu* g_cpu_current;

// The write watch behind the host's stores (guest_memory.h: guest_write32).
void tarn_write_watch_fire(std::uint32_t addr, std::uint32_t value);
void x86_write_watch_arm(const char* spec);
std::uint64_t x86_write_watch_hits();

std::uint64_t x86_crossings();
const char* x86_crossings_what();
void x86_ring_dump();
void x86_peek_report();
void x86_regs_dump();
[[noreturn]] void x86_missing_import(const char* dll, const char* name);
// The export name exactly at addr, else null.
const char* x86_native_name_at(std::uint32_t addr);
// The module holding addr and addr at its preferred base; module null and
// va = addr otherwise.
void x86_guest_addr_of(std::uint32_t addr, const char** module, std::uint32_t* va);
// ST0 without popping it; an empty ST0 stops the process.
long double x87_require_st0(const VexmCpu* cpu, const char* what);
[[noreturn]] void x87_fault(const char* what);

namespace tarn::native {

// The report of x86_dispatch when nothing can run at addr (it then aborts).
void x86_report_missing_body(VexmCpu* cpu, std::uint32_t addr);
void x86_report_where(std::uint32_t addr);

}  // namespace tarn::native
