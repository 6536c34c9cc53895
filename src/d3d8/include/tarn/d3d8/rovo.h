// The engine-level renderer (--vk): the engine's ozVisualContext family is
// made to resolve to a host class, roVoVisualContext, whose vtable starts as
// ozDx8VisualContext's with the device-touching slots removed and a few
// lifecycle and frame slots driving the GPU backend directly.
#pragma once

#include <cstdint>

#include "vexmill/cpu.h"

// 0 armed on zevIVUrud's first createInstance, 1 without that export.
int rovo_context_arm();
// The substitution; 1 once it ran (done or abandoned), 0 while the engine's
// classes are not registered yet.
int rovo_context_install();

// The engine body at a linked libOZGfx.dll address as a thiscall with the
// current this and the current call's first count stack arguments; its EAX,
// 0 when refused.
std::uint32_t rovo_super(VexmCpu* cpu, std::uint32_t linked, int count);
// The engine's success and failure status values; 0 when unmapped or null.
std::uint32_t rovo_status_ok();
std::uint32_t rovo_status_fail();
// Writes status through the hidden pointer when it is not 0; EAX = the
// pointer, count arguments popped.
void rovo_ret_status(VexmCpu* cpu, std::uint32_t status_pointer, std::uint32_t status, int count);
// Stack argument n (0 first) of the current call, as a float.
float rovo_argf(const VexmCpu* cpu, int n);
// The float at a byte offset of a guest object.
float rovo_fieldf(std::uint32_t object, std::uint32_t offset);
