// Native vtables in guest memory, the body behind every slot a host class
// leaves unimplemented, and host classes registered into zevIVUrud's class
// system.
#include <cstdlib>
#include <memory>
#include <vector>

#include "tarn/d3d8/ziv.h"
#include "tarn/log.h"
#include "tarn/native/boundary_diag.h"
#include "tarn/native/dispatch.h"
#include "tarn/native/guest_heap.h"
#include "tarn/native/thunks.h"

namespace {

constexpr char kZev[] = "zevIVUrud.dll";
// Decorated export names are matched as whole strings. A single changed character makes
// ziv_export_req stop with a fatal error.
constexpr char kRegisterExport[] =
    "?ozZivRegister@Core@Fen@@YAPAV__internalFunctionList@12@_NPAPAVozMetaObject@12@P6APAV312@XZP6APAV412@XZ3PBDHP6APA"
    "XXZP6AXXZ6PAP6AXXZ@Z";
constexpr char kCreateInstanceExport[] =
    "?createInstance@ozMetaObject@Core@Fen@@QBEPAVozObject@23@PAVozMemoryPool@23@@Z";
// ozMetaObject: the dword the engine calls to resolve an abstract class.
constexpr std::uint32_t kMetaResolver = 60;

// The name pointer is kept, not copied, so it must outlive the table.
struct NativeVtable {
  std::uint32_t address;
  const char* name;
  int slots;
};
NativeVtable g_vtables[kZivMaxVtables];
int g_nvtables = 0;

// One record per vtable slot, handed to unimplemented_slot as its callback context. The call count
// rises only for slots ignored in permissive mode.
struct SlotRecord {
  const char* class_name;
  int slot;
  int args;  // -1 unknown
  std::uint64_t calls;
};
// Each fill's records stay alive for the callbacks that point at them; the
// exit report lists the latest fill's.
std::vector<std::unique_ptr<SlotRecord[]>> g_record_sets;
// Borrowed from the last entry of g_record_sets, which owns the memory.
SlotRecord* g_records = nullptr;
int g_nrecords = 0;
bool g_permissive = false;

// Non-null just while ziv_register_class is past its preparations, so that a nested registration
// is caught and can name the class in progress.
const ZivClass* g_registering = nullptr;

// Does not return: without a body there is neither a result to give the engine nor a known number
// of arguments to pop.
[[noreturn]] void unimplemented_stop(const char* class_name, int slot) {
  tarn_log_error("\n*** %s: the engine dispatched vtable SLOT %d, which this host class does not implement.\n    "
                 "Implement it, or -- if it should be inherited -- copy the parent vtable's entry for that slot.\n",
                 class_name, slot);
  x86_diag_dump();
  std::abort();
}

// The context pointer tells which slot was hit, since one body serves them all. Permissive mode
// can skip a call only when the argument count is known: with 3 arguments it returns 0 and moves
// ESP by 16. An unknown count falls through to the stop.
void unimplemented_slot(VexmCpu* cpu) {
  auto* r = static_cast<SlotRecord*>(x86_callback_ctx());
  if (!r) unimplemented_stop("(a native ZIV class)", -1);
  if (g_permissive) {
    if (r->args >= 0) {
      // The old count is tested, so the message appears on the first ignored call while later ones
      // are still counted for the report.
      if (r->calls++ == 0) {
        tarn_log_error("roVo: PERMISSIVE -- slot %d (%s) ignored, returning 0 and popping %d argument(s).\n", r->slot,
                       r->class_name, r->args);
      }
      ziv_ret(cpu, 0, r->args);
      return;
    }
    tarn_log_error("\n*** slot %d cannot be ignored even in permissive mode: its argument count is unknown, and "
                   "guessing it would shift the guest stack.\n",
                   r->slot);
  }
  unimplemented_stop(r->class_name, r->slot);
}

// The context is the ZivClass pointer given when the callback was created. The hooks keep using it
// after registration, so the object must stay alive and in place.
ZivClass* hook_class() {
  auto* cls = static_cast<ZivClass*>(x86_callback_ctx());
  if (!cls) {
    tarn_log_fatal("ziv: an ZIV hook ran with no class context. The callback was registered without one, so there is "
                   "no way to know which class the engine is asking about.\n");
  }
  return cls;
}

// The three hooks zevIVUrud calls back: cdecl, no arguments.
void hook_get_class_meta_safe(VexmCpu* cpu) { ziv_ret(cpu, guest_read32(hook_class()->meta_slot), 0); }
// Read when the engine asks, so the class's vtable address must be set before that point.
void hook_retrieve_vtable(VexmCpu* cpu) { ziv_ret(cpu, hook_class()->vtable, 0); }
void hook_register_initialize(VexmCpu* cpu) {
  ZivClass* cls = hook_class();
  if (cls->initialize) cls->initialize(cls);
  ziv_ret(cpu, 0, 0);
}

// The registration in progress, cleared on every way out.
struct RegistrationMark {
  explicit RegistrationMark(const ZivClass* cls) { g_registering = cls; }
  ~RegistrationMark() { g_registering = nullptr; }
};

// One export name is enough to choose the export route, and then both names must resolve, because
// ziv_export_req stops on a missing one. With neither name set, the linked addresses are mapped
// instead, and a failure there returns false to the caller.
bool parent_hooks(const ZivClass* cls, std::uint32_t* function_list, std::uint32_t* class_meta) {
  if (cls->parent_function_list_export || cls->parent_class_meta_export) {
    *function_list = ziv_export_req(cls->parent_module, cls->parent_function_list_export);
    *class_meta = ziv_export_req(cls->parent_module, cls->parent_class_meta_export);
    return true;
  }
  *function_list = ziv_lifted(cls->parent_module, cls->parent_function_list_linked);
  *class_meta = ziv_lifted(cls->parent_module, cls->parent_class_meta_linked);
  if (*function_list && *class_meta) return true;
  tarn_log_error("ziv: cannot map %s's parent hooks (linked 0x%08x / 0x%08x) -- is the module loaded?\n  Registration on "
                 "a NULL parent would be accepted here and fail much later inside zevIVUrud.\n",
                 cls->name, cls->parent_function_list_linked, cls->parent_class_meta_linked);
  return false;
}

}  // namespace

// The table starts zeroed because rovo_vtable_fill_unimplemented takes a zero entry to mean an
// empty slot. A 334-slot table takes 1336 bytes.
std::uint32_t rovo_vtable_new(const char* name, int slots) {
  if (g_nvtables == kZivMaxVtables) tarn_log_fatal("ziv: more than %d native vtables\n", kZivMaxVtables);
  auto bytes = static_cast<std::uint32_t>(slots) * 4u;
  std::uint32_t at = tarn::native::guest_malloc(bytes);
  if (!at) tarn_log_fatal("ziv: no guest memory for a %d-slot vtable (%s)\n", slots, name);
  guest_fill_bytes(at, 0, bytes);
  g_vtables[g_nvtables++] = {at, name, slots};
  return at;
}

// Wraps the host body in an address the guest can call and stores it in the slot, replacing what
// was there. The body gets the context back through x86_callback_ctx, so it must stay valid for as
// long as the slot can be called.
void rovo_vtable_set(std::uint32_t vtable, int slot, void (*body)(VexmCpu*), const char* owner, const char* name,
                     void* context) {
  guest_write32(vtable + 4u * static_cast<std::uint32_t>(slot), x86_native_callback(body, owner, name, context));
}

// Runs after the real bodies and inherited entries are in place, since nonzero slots are left
// alone. Without arg_counts every count is -1, and permissive mode then cannot ignore any slot
// filled here.
void rovo_vtable_fill_unimplemented(std::uint32_t vtable, const char* class_name, int slots, const int* arg_counts) {
  std::unique_ptr<SlotRecord[]> records(new (std::nothrow) SlotRecord[static_cast<std::size_t>(slots)]);
  if (!records) tarn_log_fatal("ziv: out of memory\n");
  int filled = 0;
  for (int i = 0; i < slots; ++i) {
    // Implemented slots get a record too, which keeps the record index equal to the slot number.
    records[i] = {class_name, i, arg_counts ? arg_counts[i] : -1, 0};
    std::uint32_t at = vtable + 4u * static_cast<std::uint32_t>(i);
    if (guest_read32(at) != 0) continue;
    rovo_vtable_set(vtable, i, unimplemented_slot, class_name, "<unimplemented slot>", &records[i]);
    ++filled;
  }
  // The implemented figure is what was not filled: 334 slots with 320 filled reports 14.
  tarn_log_info("  %s: %d of %d vtable slots implemented, %d left reporting by index\n", class_name, slots - filled,
                slots, filled);
  // The raw pointer is taken before the move below, which leaves records null. Moving the owner
  // does not move the array, so the contexts already given to the callbacks stay valid.
  g_records = records.get();
  g_nrecords = slots;
  g_record_sets.push_back(std::move(records));
}

void rovo_vtable_permissive(int on) { g_permissive = on != 0; }

// Silent unless permissive mode is on and a table has been filled.
void rovo_vtable_permissive_report() {
  if (!g_permissive || !g_records) return;
  tarn_log_info("\nozVk: PERMISSIVE MODE ignored these slots -- the frame below was produced WITHOUT them:\n");
  int distinct = 0;
  unsigned long calls = 0;
  for (int i = 0; i < g_nrecords; ++i) {
    if (!g_records[i].calls) continue;
    tarn_log_info("        slot %3d  x%lu\n", g_records[i].slot, static_cast<unsigned long>(g_records[i].calls));
    ++distinct;
    calls += static_cast<unsigned long>(g_records[i].calls);
  }
  if (distinct) {
    tarn_log_info("      %d distinct slot(s), %lu call(s). Anything drawn is missing whatever these do.\n", distinct,
                  calls);
  } else {
    tarn_log_info("        (none -- every slot the engine asked for was implemented)\n");
  }
}

// Builds the guest-side name and hooks, calls the engine's register function and judges success by
// the meta slot, not by the return value. Returns 1 on success and 0 when memory, the parent hooks
// or the meta is lacking; a missing register export is fatal.
int ziv_register_class(ZivClass* cls) {
  if (g_registering) {
    tarn_log_fatal("ziv: %s cannot be registered while %s is mid-registration -- the hooks zevIVUrud calls back carry "
                   "no class identity, so this must be sequential.\n",
                   cls->name, g_registering->name);
  }
  std::uint32_t zregister = ziv_export_req(kZev, kRegisterExport);
  // A guest dword the engine writes the new class's meta address into. It is cleared first so that
  // zero after the call means failure, and it is not freed on success because the hooks and
  // ziv_bind_implementation read it later.
  cls->meta_slot = tarn::native::guest_malloc(4);
  if (!cls->meta_slot) return 0;
  guest_write32(cls->meta_slot, 0);
  std::uint32_t guest_name = ziv_guest_str(cls->name);
  // Set before the parent look-up and held until return, so the early exit below clears it as
  // well.
  RegistrationMark mark(cls);
  std::uint32_t function_list = 0, class_meta = 0;
  if (!parent_hooks(cls, &function_list, &class_meta)) return 0;
  std::uint32_t meta_safe = x86_native_callback(hook_get_class_meta_safe, cls->name, "getClassMetaSafe", cls);
  // An abstract class passes 0 here, as it has no vtable to offer.
  std::uint32_t vtable_hook =
      cls->abstract_class ? 0 : x86_native_callback(hook_retrieve_vtable, cls->name, "retrieveVTablePointer", cls);
  std::uint32_t initialize = x86_native_callback(hook_register_initialize, cls->name, "zivRegisterInitialize", cls);
  // The order is the register function's parameter order, and the last two are passed as null. The
  // call is cdecl, so the count of 11 must match this array.
  const std::uint32_t args[11] = {cls->abstract_class ? 1u : 0u, cls->meta_slot, function_list, class_meta,
                                  meta_safe, guest_name, cls->instance_size, vtable_hook, initialize, 0, 0};
  ziv_call_cdecl(zregister, args, 11);
  std::uint32_t meta = guest_read32(cls->meta_slot);
  if (!meta) {
    tarn_log_error("ziv: ozZivRegister returned without filling in %s's meta slot.\n  The class is NOT registered. "
                   "Nothing downstream of this may be treated as working.\n",
                   cls->name);
    return 0;
  }
  tarn_log_info("  ziv: registered %-22s meta=0x%08x size=0x%-4x %s\n", cls->name, meta, cls->instance_size,
                cls->abstract_class ? "(abstract)" : "");
  return 1;
}

// Takes the address of the slot holding the abstract meta, not the meta itself. The host class
// must have been registered first, or its own meta is still missing and nothing is written.
int ziv_bind_implementation(std::uint32_t abstract_meta_slot, ZivClass* cls) {
  std::uint32_t abstract_meta = abstract_meta_slot ? guest_read32(abstract_meta_slot) : 0;
  std::uint32_t ours = cls->meta_slot ? guest_read32(cls->meta_slot) : 0;
  if (!abstract_meta || !ours) {
    tarn_log_error("ziv: cannot bind -- abstract meta %s, our meta %s\n", abstract_meta ? "ok" : "NULL",
                   ours ? "ok" : "NULL");
    return 0;
  }
  // Replaces the abstract class's resolver with the hook that returns our meta. The hook reads the
  // meta slot at each call.
  guest_write32(abstract_meta + kMetaResolver,
                x86_native_callback(hook_get_class_meta_safe, cls->name, "getClassMetaSafe(bound)", cls));
  tarn_log_info("  ziv: abstract meta 0x%08x now resolves to %s\n", abstract_meta, cls->name);
  return 1;
}

// Gives 0 when the export is absent, so a caller can probe for it; ziv_create_instance stops on
// the same condition.
std::uint32_t ziv_create_instance_export() { return ziv_export(kZev, kCreateInstanceExport); }

std::uint32_t ziv_create_instance(std::uint32_t meta, std::uint32_t pool) {
  std::uint32_t create = ziv_export_req(kZev, kCreateInstanceExport);
  // The meta is the this pointer and the pool the single stack argument, passed as an array of
  // one. The result is whatever the engine leaves in EAX.
  return ziv_call_this(create, meta, &pool, 1);
}
