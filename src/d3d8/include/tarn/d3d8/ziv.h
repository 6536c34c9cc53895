// The bridge into the engine's own class system: calls from host code into
// guest functions, on a private guest stack per thread that nested calls
// share (each call starts 8 KiB below the arguments of the call it is nested
// in); module and export look-ups; vtables in guest memory whose slots are
// host functions; and host classes registered through zevIVUrud.dll so that
// the engine constructs objects whose virtual calls land in the host.
#pragma once

#include <cstdint>

#include "vexmill/cpu.h"

inline constexpr std::uint32_t kZivStackBytes = 0x40000;
inline constexpr std::uint32_t kZivNestGap = 8192;
// Where the engine DLLs are linked.
inline constexpr std::uint32_t kZivLinkedBase = 0x10000000;
inline constexpr int kZivMaxVtables = 8;

// Arguments on the stack, the caller cleans; the guest's EAX.
std::uint32_t ziv_call_cdecl(std::uint32_t function, const std::uint32_t* args, int count);
// Arguments on the stack, the callee pops exactly count words.
std::uint32_t ziv_call_stdcall(std::uint32_t function, const std::uint32_t* args, int count);
// this in ECX, otherwise as stdcall.
std::uint32_t ziv_call_this(std::uint32_t function, std::uint32_t self, const std::uint32_t* args, int count);

// A native slot's answer: EAX = value; the return address and count stack
// arguments popped.
void ziv_ret(VexmCpu* cpu, std::uint32_t value, int count);

// Module names compare ignoring case. 0 when the module is not mapped.
std::uint32_t ziv_module_base(const char* module);
// base + the export's RVA; 0 when the module or the export is missing.
std::uint32_t ziv_export(const char* module, const char* symbol);
// The same; a missing module or export stops the run naming both.
std::uint32_t ziv_export_req(const char* module, const char* symbol);
// A linked address moved to where the module is mapped; 0 below the linked
// base or for a module that is not mapped.
std::uint32_t ziv_lifted(const char* module, std::uint32_t linked);
// A copy of the text in the guest heap; no memory stops the run.
std::uint32_t ziv_guest_str(const char* text);

struct ZivClass;
using ZivInitialize = void (*)(ZivClass*);

// A host class registered into the engine.
struct ZivClass {
  const char* name;
  std::uint32_t instance_size;
  std::uint32_t abstract_class;  // nonzero: no vtable callback is given
  const char* parent_module;
  // Decorated exports of the parent's two hooks, or null to use the linked
  // addresses below.
  const char* parent_function_list_export;
  const char* parent_class_meta_export;
  std::uint32_t parent_function_list_linked;
  std::uint32_t parent_class_meta_linked;
  std::uint32_t meta_slot;  // guest dword the engine fills with the meta; made at registration
  std::uint32_t vtable;
  std::uint32_t slots;
  ZivInitialize initialize;  // may be null
};

// Native vtables: at most eight, each a zeroed guest array of slot dwords.
std::uint32_t rovo_vtable_new(const char* name, int slots);
void rovo_vtable_set(std::uint32_t vtable, int slot, void (*body)(VexmCpu*), const char* owner, const char* name,
                     void* context);
// Every slot still 0 gets the body that reports its index; arg_counts (or
// none: all unknown, -1) says how many stack arguments permissive mode pops.
void rovo_vtable_fill_unimplemented(std::uint32_t vtable, const char* class_name, int slots, const int* arg_counts);
void rovo_vtable_permissive(int on);
void rovo_vtable_permissive_report();

// 1 registered, 0 not; a missing export or a nested registration stops the
// run.
int ziv_register_class(ZivClass* cls);
// The abstract meta in the given slot resolves to cls from now on; 1 done.
int ziv_bind_implementation(std::uint32_t abstract_meta_slot, ZivClass* cls);
// ozMetaObject::createInstance(pool) on meta; the object, 0 when declined.
std::uint32_t ziv_create_instance(std::uint32_t meta, std::uint32_t pool);
// zevIVUrud's createInstance export, 0 when it has none.
std::uint32_t ziv_create_instance_export();

// --ziv-probe: 0 armed, 1 not; the result is -1 until the probe ran, then
// its failure count.
int rovo_ziv_probe_arm();
int rovo_ziv_probe_result();
