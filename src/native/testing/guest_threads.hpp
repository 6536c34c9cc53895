// Guest threads in the guest world: the host tables, the heap, guest code
// for small thread functions, and host bodies guest code can call.
#pragma once

#include <cstdint>
#include <functional>

#include "guest_world.hpp"
#include "tarn/native/overrides.h"

namespace ziz::host {

// The guest world with the heap and every host import table; the calling
// thread holds the guest lock at depth 1 afterwards, as the entry point does.
void bring_up_threads(std::initializer_list<const char*> extra_sets = {});

// Fresh guest bytes in the scratch pages, 16-byte aligned, zeroed.
std::uint32_t scratch_alloc(std::uint32_t bytes);
// A zeroed guest word.
std::uint32_t guest_cell();

// A stdcall thread function of one argument: `body` emits its code, then
// EAX = result and ret 4 follow.
std::uint32_t thread_fn(const std::function<void(Asm&)>& body, std::uint32_t result = 0);
// inc [cell], then returns result.
std::uint32_t counting_thread(std::uint32_t cell, std::uint32_t result = 0);

// A host body guest code can CALL, popping `args` words: runs fn with the
// CPU, EAX = its answer.
using HostCall = std::uint32_t (*)(VexmCpu* cpu);
std::uint32_t host_call(HostCall fn, int args, const char* name);

// The thunk of a host import row.
std::uint32_t import_thunk(const char* dll, const char* name);
// Pushes the arguments (last first) and calls target; a stdcall callee pops them.
Asm& emit_call(Asm& a, std::uint32_t target, std::initializer_list<std::uint32_t> args);
// A thread function that calls the KERNEL32 row with the arguments, stores
// its EAX in *result (when not 0) and counts itself in *done.
std::uint32_t kernel32_thread(const char* row, std::initializer_list<std::uint32_t> args, std::uint32_t result,
                              std::uint32_t done);

// Guest-lock waits until done() holds or ms pass; done().
bool wait_for(const std::function<bool()>& done, int ms = 5000);

}  // namespace ziz::host
