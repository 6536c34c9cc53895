// --ziv-probe: at the engine's first createInstance, register a small host
// class through zevIVUrud and check that the engine constructs it with the
// host's vtable.
#include <initializer_list>

#include "tarn/d3d8/ziv.h"
#include "tarn/log.h"
#include "tarn/native/guest_memory.h"
#include "tarn/native/overrides.h"

namespace {

// Defers all its work to a callback hooked on the guest's createInstance export. When that
// callback fires, run_probe builds a guest vtable, registers the class with it, reads two fields
// back from the resulting meta object, then constructs one instance and compares its first word
// with the vtable address. The outcome goes into g_result, which the accessor at the end hands
// out. Arming therefore has to come before the engine's first createInstance, and the result means
// something after that call.
constexpr char kProbeClass[] = "roVoProbe";
constexpr int kProbeSlots = 64;
constexpr std::uint32_t kProbeSize = 0x10;
constexpr std::uint32_t kMetaInstanceSize = 0x48;
constexpr std::uint32_t kMetaAbstract = 0x1a;

// -1 until the callback has run, then 0 for a pass or a positive number of failed checks.
int g_result = -1;
int g_counted = 0;
// Static because the slot bodies take no context of their own: get_class_meta reads this object,
// and its address is also given to rovo_vtable_set.
ZivClass g_probe{};

void ret_zero(VexmCpu* cpu) { ziv_ret(cpu, 0, 0); }
void ret_zero_pop1(VexmCpu* cpu) { ziv_ret(cpu, 0, 1); }
void ret_true_pop1(VexmCpu* cpu) { ziv_ret(cpu, 1, 1); }
// Reads the meta slot at call time, since this body is put in the vtable before registration has
// run.
void get_class_meta(VexmCpu* cpu) { ziv_ret(cpu, guest_read32(g_probe.meta_slot), 0); }
// Answers this and counts; it is placed and then replaced, so what it counts
// is what construction dispatched before the slot table was final.
void counting(VexmCpu* cpu) {
  ++g_counted;
  ziv_ret(cpu, cpu->gpr[VEXM_ECX], 1);
}

struct ProbeSlots {
  void (*body)(VexmCpu*);
  const char* name;
  std::initializer_list<int> slots;
};
// Grouped by the answer and by how many argument words the body pops. Together the rows cover
// slots 0 to 18 and slot 20.
const ProbeSlots kSlots[] = {
    {ret_zero, "ozObject:<ret>", {0, 2, 8, 9, 10, 12, 13, 14, 15, 16}},
    {ret_zero_pop1, "ozObject:<ret 4>", {1, 3, 4, 7, 11, 17, 18}},
    {ret_true_pop1, "ozObject:<return true>", {5, 6}},
    {get_class_meta, "getClassMeta", {20}},
};

// Counts a mismatch without stopping, so one run can report both a wrong size and a wrong abstract
// flag.
int check(bool ok, int* failures) {
  if (!ok) ++*failures;
  return ok;
}

int run_probe() {
  tarn_log_info("\n=== ZIV host-class probe (C008: is the mechanism EXERCISED?) ===\n");
  std::uint32_t vtable = rovo_vtable_new(kProbeClass, kProbeSlots);
  rovo_vtable_set(vtable, 0, counting, kProbeClass, "counting", nullptr);
  for (const ProbeSlots& s : kSlots) {
    for (int slot : s.slots) rovo_vtable_set(vtable, slot, s.body, kProbeClass, s.name, &g_probe);
  }
  // Slots 19 and 21 to 63 have no row in kSlots and are left to this call.
  rovo_vtable_fill_unimplemented(vtable, kProbeClass, kProbeSlots, nullptr);
  g_probe = {kProbeClass,
             kProbeSize,
             0,
             "zevIVUrud.dll",
             "?zivRegisterInternal@ozObject@Core@Fen@@SAPAV__internalFunctionList@23@XZ",
             "?getClassMeta@ozObject@Core@Fen@@SAPAVozMetaObject@23@XZ",
             0,
             0,
             0,
             vtable,
             kProbeSlots,
             nullptr};
  if (!ziv_register_class(&g_probe)) {
    tarn_log_error("  FAIL  registration did not complete\n");
    return 1;
  }
  int failures = 0;
  std::uint32_t meta = guest_read32(g_probe.meta_slot);
  tarn_log_info("  ok    meta object allocated            0x%08x\n", meta);
  // The range is 0x48 + 4 = 0x4c bytes, which takes in both the size word at 0x48 and the flag
  // byte at 0x1a read below.
  if (!guest_memory_is_readable(meta, kMetaInstanceSize + 4)) {
    tarn_log_error("  FAIL  meta object 0x%08x cannot be read\n", meta);
    return 1;
  }
  std::uint32_t size = guest_read32(meta + kMetaInstanceSize);
  if (check(size == kProbeSize, &failures)) {
    tarn_log_info("  ok    meta+0x48 instance size       0x%x\n", size);
  } else {
    tarn_log_error("  FAIL  meta+0x48 instance size       0x%08x, want 0x%x\n", size, kProbeSize);
  }
  // Read as a single byte, because a 32-bit read would mix in the three bytes after it.
  unsigned abstract = *static_cast<const std::uint8_t*>(guest_host_ptr(meta + kMetaAbstract));
  if (check(abstract == 0, &failures)) {
    tarn_log_info("  ok    meta+0x1a isAbstract          0\n");
  } else {
    tarn_log_error("  FAIL  meta+0x1a isAbstract          %u, want 0 (createInstance refuses an abstract meta)\n",
                   abstract);
  }
  std::uint32_t object = ziv_create_instance(meta, 0);
  if (!object) {
    tarn_log_error("  FAIL  createInstance returned NULL -- zevIVUrud declined to construct the class\n");
    // Adds to the mismatches already counted, so the result is nonzero even when both meta checks
    // held.
    return failures + 1;
  }
  tarn_log_info("  ok    createInstance returned         0x%08x\n", object);
  // An unreadable object gives 0 here, so it is reported as a vtable mismatch instead of faulting
  // on the read.
  std::uint32_t vptr = guest_memory_is_readable(object, 4) ? guest_read32(object) : 0;
  if (check(vptr == vtable, &failures)) {
    tarn_log_info("  ok    object vptr == our vtable      0x%08x\n", vptr);
  } else {
    tarn_log_error("  FAIL  object vptr 0x%08x, want our vtable 0x%08x\n        zevIVUrud built something, but not "
                   "with our vtable, so dispatch would not reach this host at all.\n",
                   vptr, vtable);
  }
  tarn_log_info("  info  host vtable slots dispatched during construction: %d\n", g_counted);
  return failures;
}

int probe_trigger() {
  g_result = run_probe();
  const char* verdict = g_result == 0 ? "PROBE PASSED -- zevIVUrud constructs a host-defined class" : "PROBE FAILED";
  if (g_result == 0) {
    tarn_log_info("  %s\n", verdict);
  } else {
    tarn_log_error("  %s\n", verdict);
  }
  return 1;
}

}  // namespace

// Returns 0 once the hook is placed and 1 when there is no export to hook. No class is registered
// yet at that point.
int rovo_ziv_probe_arm() {
  std::uint32_t create = ziv_create_instance_export();
  if (!create) {
    tarn_log_error("probe: zevIVUrud does not export createInstance; cannot arm\n");
    return 1;
  }
  x86_at_first_call(create, probe_trigger,
                    "the engine's first createInstance -- proof that pools and ZIV are up, which is when a host class "
                    "may register");
  tarn_log_info("probe: armed on ozMetaObject::createInstance 0x%08x\n", create);
  return 0;
}

int rovo_ziv_probe_result() { return g_result; }
