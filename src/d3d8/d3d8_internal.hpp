// What the Direct3D 8 host's own files share: the object record, the
// interface table behind the guest vtables, and the method slots.
#pragma once

#include <cstdint>

#include "tarn/d3d8/d3d8.h"

// An implementation table is its interface's ABI list with each method
// name taken as the function of that name: D3D8_ABI_x(D3D8_METHOD_NAMED).
#define D3D8_METHOD_NAMED(slot, name, args) name,

struct D3D8Object {
  std::uint32_t guest;
  D3D8IfaceId iface;
  void* ctx;
  std::int64_t refs;
  D3D8Destructor destructor;
  std::uint32_t alive;
  D3D8Object* container;
};

struct MethodAbi {
  const char* name;
  std::int8_t args;
  int declared_slot;
};

// The context handed to one slot's thunk.
struct D3D8MethodSlot {
  D3D8IfaceId iface;
  const char* name;
  std::uint32_t slot;
  std::uint64_t hits;
};

struct D3D8Interface {
  const char* name;
  const MethodAbi* abi;
  int slots;
  D3D8Method* impl;         // null until installed
  D3D8MethodSlot* records;  // built with the vtable
  std::uint32_t vtable;     // 0 until built
};

namespace tarn::d3d8::detail {

// Null for an id out of range.
D3D8Interface* iface_entry(D3D8IfaceId iface);
// The slot of iface named name, or -1.
int slot_of(D3D8IfaceId iface, const char* name);
// One line, then abort (the crash report records it).
[[noreturn]] void stop(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Every store into guest memory goes through the write watch.
void store32(std::uint32_t addr, std::uint32_t value);
// The IDirect3D8 implementation table, installed by Direct3DCreate8 and the
// ensure call.
void install_direct3d8_table();
// Registers the first slot of iface named method as an engine leaf; a name
// no slot carries stops the run.
void complete_in_place(D3D8IfaceId iface, const char* method);
// 1 once SIGUSR1 asked for the next frame's table; the next draw takes it.
int frame_table_signalled();

}  // namespace tarn::d3d8::detail
