// Native overrides: host functions that replace guest functions named by
// module and preferred-base address, bound to their mapped addresses once
// every module is mapped; and first-call triggers on guest addresses.
#pragma once

#include <cstddef>
#include <cstdint>

#include "vexmill/cpu.h"

using X86HostBody = void (*)(VexmCpu*);
using X86TriggerFn = int (*)();

// Registers module!va (the module's file name, a string that lives for the
// whole run); called from static initialisers. After the resolution pass the
// record is resolved at once. Always 1, so an initialiser can keep it.
int x86_register_override(const char* module, std::uint32_t va, X86HostBody fn);
// The same, except that an override registered at module!va before it keeps
// the address; one registered after it replaces it as usual. For native
// answers that a diagnostic override takes over, in any initialiser order.
int x86_register_override_yielding(const char* module, std::uint32_t va, X86HostBody fn);
// Binds every registered override; one that cannot be bound stops the run.
void x86_overrides_resolve();
// 0 with the guest address of module!va in *mapped, else 1 with the reason.
int x86_override_resolve_check(const char* module, std::uint32_t va, std::uint32_t* mapped, char* err,
                               std::size_t errlen);
unsigned x86_override_count();
int x86_override_is_bound(const char* module, std::uint32_t va, X86HostBody fn);
// Mapped address of record `index`; 0 out of range or not resolved.
std::uint32_t x86_override_mapped_ep(int index);
// 1 with module and va when a resolved override starts at addr and no
// trigger is armed there.
int x86_override_at(std::uint32_t addr, const char** module, std::uint32_t* va);
// Runs fn the first times the dispatcher runs host code at addr, until it
// answers nonzero; message says what it waits for.
void x86_at_first_call(std::uint32_t addr, X86TriggerFn fn, const char* message);
// Logs each trigger that never fired; their number.
int x86_triggers_report();
