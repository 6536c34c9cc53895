// The ZIV bridge on the stand-in zevIVUrud.dll: look-ups, native vtables and
// the unimplemented-slot body, class registration and binding, and the
// private call stacks of two threads.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <thread>

#include "guest_threads.hpp"
#include "tarn/d3d8/ziv.h"
#include "tarn/native/guest_heap.h"
#include "tarn/native/guest_memory.h"
#include "tarn/native/guest_teb.h"
#include "ziv_world.hpp"
#include "ziz_testing/log_capture.hpp"

namespace {

using namespace ziz::ziv;
using ziz::host::Asm;
using ziz::host::scratch_alloc;

constexpr char kZev[] = "zevIVUrud.dll";
constexpr char kObjectFunctionList[] = "?zivRegisterInternal@ozObject@Core@Fen@@SAPAV__internalFunctionList@23@XZ";
constexpr char kObjectClassMeta[] = "?getClassMeta@ozObject@Core@Fen@@SAPAVozMetaObject@23@XZ";

class ZivBridge : public ::testing::Test {
 protected:
  void SetUp() override { bring_up(); }
};

TEST_F(ZivBridge, LinkedAddressesFollowTheModuleAndExportsAreFoundByDecoratedName) {
  struct Case {
    const char* name;
    const char* module;
    std::uint32_t linked, want;
  } cases[] = {
      {"below the linked base", "libOZGfx.dll", 0x0FFFFFFF, 0},
      {"moved with the relocated module", "libOZGfx.dll", 0x10001000, 0x20001000},
      {"the module name ignores case", "LIBozgfx.DLL", 0x10001000, 0x20001000},
      {"a module that is not mapped", "libOZGui.dll", 0x10001000, 0},
  };
  // 0x10001000 lies 0x1000 above the linked base, so with the module moved to kGfxBase it becomes
  // 0x20000000 + 0x1000. Zero answers both refusals, an address under the linked base and a module
  // that is not mapped.
  for (const Case& c : cases) EXPECT_EQ(ziv_lifted(c.module, c.linked), c.want) << c.name;
  std::uint32_t create = ziv_create_instance_export();
  EXPECT_NE(create, 0u);
  EXPECT_EQ(ziv_export(kZev, "?createInstance@ozMetaObject@Core@Fen@@QBEPAVozObject@23@PAVozMemoryPool@23@@Z"), create);
  EXPECT_EQ(ziv_export(kZev, "createInstance"), 0u) << "only the decorated name is exported";
  EXPECT_EQ(ziv_export("libOZGui.dll", kObjectClassMeta), 0u);
  EXPECT_DEATH(ziv_export_req(kZev, "?missing@@YAXXZ"),
               "ziv: zevIVUrud.dll does not export     \\?missing@@YAXXZ   Registration cannot proceed on a NULL "
               "function pointer");
}

TEST_F(ZivBridge, ANinthNativeVtableStopsTheRun) {
  // Runs only in the death test's child process, so these vtables do not use up this process's
  // eight. The later tests need that many when run together: two through two_slot_vtable and six
  // through host_class.
  auto nine = [] {
    for (int i = 0; i < 9; ++i) rovo_vtable_new("roVoTest", 4);
  };
  EXPECT_DEATH(nine(), "ziv: more than 8 native vtables");
}

// Slot 0 pops two arguments, slot 1's count is unknown.
std::uint32_t two_slot_vtable() {
  static const int args[2] = {2, -1};
  std::uint32_t vt = rovo_vtable_new("roVoTest", 2);
  rovo_vtable_fill_unimplemented(vt, "roVoTest", 2, args);
  return vt;
}

TEST_F(ZivBridge, AnUnimplementedSlotStopsTheRunNamingClassAndSlot) {
  std::uint32_t vt = two_slot_vtable();
  const std::uint32_t two[2] = {1, 2};
  EXPECT_DEATH(ziv_call_this(guest_read32(vt), 0x1234, two, 2),
               "\\*\\*\\* roVoTest: the engine dispatched vtable SLOT 0, which this host class does not implement");
}

TEST_F(ZivBridge, PermissiveModeAnswersAKnownSlotAndListsItButNotAnUnknownOne) {
  std::uint32_t vt = two_slot_vtable();
  rovo_vtable_permissive(1);
  std::string all;
  {
    ziz::testing::CaptureLog log;
    const std::uint32_t two[2] = {1, 2};
    // The call's stack contract checks the 12 bytes popped (return address and two arguments).
    EXPECT_EQ(ziv_call_this(guest_read32(vt), 0x1234, two, 2), 0u);
    // The second call separates the two outputs: the notice is logged for the first call alone,
    // while the report counts x2.
    EXPECT_EQ(ziv_call_this(guest_read32(vt), 0x1234, two, 2), 0u);
    rovo_vtable_permissive_report();
    all = log.all();
  }
  const std::string once = "roVo: PERMISSIVE -- slot 0 (roVoTest) ignored, returning 0 and popping 2 argument(s).";
  // Equal first and last positions mean one occurrence or none, since both searches give npos when
  // nothing matches. The next check rules out none.
  EXPECT_EQ(all.find(once), all.rfind(once)) << all;
  EXPECT_NE(all.find(once), std::string::npos) << all;
  for (const char* line : {"ozVk: PERMISSIVE MODE ignored these slots -- the frame below was produced WITHOUT them:",
                           "        slot   0  x2\n", "      1 distinct slot(s), 2 call(s)."}) {
    EXPECT_NE(all.find(line), std::string::npos) << line << "\n" << all;
  }
  EXPECT_EQ(all.find("slot   1"), std::string::npos) << all;
  // vt + 4 holds slot 1, whose count was given as -1. Returning from it would need a number of
  // bytes to pop, so permissive mode has no way to answer for it.
  EXPECT_DEATH(ziv_call_this(guest_read32(vt + 4), 0x1234, nullptr, 0),
               "slot 1 cannot be ignored even in permissive mode: its argument count is unknown.*the engine "
               "dispatched vtable SLOT 1");
}

// Pops no arguments, to match call_slot's default empty list. 0x77 cannot be mistaken for the 0
// that a permissive slot answers.
void ret_vtable_slot(VexmCpu* cpu) { ziv_ret(cpu, 0x77, 0); }

ZivClass host_class(const char* name, std::uint32_t abstract_class) {
  std::uint32_t vt = rovo_vtable_new(name, 4);
  rovo_vtable_set(vt, 0, ret_vtable_slot, name, "zero", nullptr);
  // Slot 0 already has its body, and the test that reads 0x77 through it relies on this fill
  // leaving it alone. Slots 1 to 3 get the body that stops the run.
  rovo_vtable_fill_unimplemented(vt, name, 4, nullptr);
  return {name, 0x40, abstract_class, kZev, kObjectFunctionList, kObjectClassMeta, 0, 0, 0, vt, 4, nullptr};
}

TEST_F(ZivBridge, ARegisteredClassIsConstructedWithItsVtableAndAnAbstractOneResolvesToIt) {
  ZivClass thing = host_class("hostThing", 0);
  ziz::testing::CaptureLog log;
  ASSERT_EQ(ziv_register_class(&thing), 1) << log.all();
  std::uint32_t meta = guest_read32(thing.meta_slot);
  EXPECT_EQ(guest_read32(meta + 0x48), 0x40u);
  std::uint32_t object = ziv_create_instance(meta, 0);
  ASSERT_NE(object, 0u);
  EXPECT_EQ(guest_read32(object), thing.vtable);
  EXPECT_EQ(call_slot(object, 0), 0x77u);

  ZivClass base = host_class("hostBase", 1);
  ASSERT_EQ(ziv_register_class(&base), 1);
  // Read before the binding and used again after it, so the second create shows that a meta
  // already handed out starts building hostThing objects.
  std::uint32_t base_meta = guest_read32(base.meta_slot);
  EXPECT_EQ(ziv_create_instance(base_meta, 0), 0u) << "an abstract meta without a resolver is declined";
  ASSERT_EQ(ziv_bind_implementation(base.meta_slot, &thing), 1);
  std::uint32_t bound = ziv_create_instance(base_meta, 0);
  ASSERT_NE(bound, 0u);
  EXPECT_EQ(guest_read32(bound), thing.vtable);
  std::string all = log.all();
  EXPECT_NE(all.find("  ziv: registered hostThing              meta=0x"), std::string::npos) << all;
  EXPECT_NE(all.find("size=0x40   (abstract)"), std::string::npos) << all;
  EXPECT_NE(all.find("now resolves to hostThing"), std::string::npos) << all;
}

TEST_F(ZivBridge, UnmappableParentHooksRefuseTheClassAndTheNextRegistrationIsNotNested) {
  ZivClass orphan = host_class("hostOrphan", 0);
  orphan.parent_module = "libOZGui.dll";
  // Without export names, registration has only the two linked addresses to go by, and those
  // cannot be moved into libOZGui.dll because the test world does not map it.
  orphan.parent_function_list_export = orphan.parent_class_meta_export = nullptr;
  orphan.parent_function_list_linked = 0x10014A60;
  orphan.parent_class_meta_linked = 0x10009870;
  ziz::testing::CaptureLog log;
  EXPECT_EQ(ziv_register_class(&orphan), 0);
  EXPECT_NE(log.all().find("ziv: cannot map hostOrphan's parent hooks (linked 0x10014a60 / 0x10009870) -- is the "
                           "module loaded?"),
            std::string::npos)
      << log.all();
  ZivClass next = host_class("hostNext", 0);
  // A refused class must not stay marked as mid-registration, or this call would stop the run the
  // way a nested one does.
  EXPECT_EQ(ziv_register_class(&next), 1) << log.all();
}

// register_inside is handed just the class being registered, so the inner one reaches it through
// this global, which must be filled before the outer registration starts.
ZivClass g_inner;
void register_inside(ZivClass*) { ziv_register_class(&g_inner); }

TEST_F(ZivBridge, ARegistrationInsideAnotherStopsTheRun) {
  ZivClass outer = host_class("hostOuter", 0);
  g_inner = host_class("hostInner", 0);
  outer.initialize = register_inside;
  EXPECT_DEATH(ziv_register_class(&outer),
               "ziv: hostInner cannot be registered while hostOuter is mid-registration");
}

// A callback that waits on one thread must not have its frame reused by
// another thread's call: each thread calls on a stack of its own.
std::uint32_t g_record_esp;
// Written on the second thread and read on the first after join, which orders the two accesses.
std::uint32_t g_other_esp;

TEST_F(ZivBridge, TwoThreadsCallOnTwoStacks) {
  // ret_n(4) drops the single argument, as a stdcall callee must. At entry ESP points at the
  // return address with the argument right above it, so the recorded value lies 8 bytes below
  // where the call began.
  g_record_esp = Asm(scratch_alloc(32)).bytes({0x8B, 0x44, 0x24, 0x04, 0x89, 0x20}).ret_n(4).place();  // [arg] = esp
  // The outer call records its ESP, then calls a host body that waits for a
  // call on another thread.
  std::uint32_t waits = ziz::host::host_call(
      [](VexmCpu*) -> std::uint32_t {
        std::thread other([] {
          tarn::native::g_fsbase = 0x000A0000;  // nothing reads through FS
          std::uint32_t cell = scratch_alloc(4);
          const std::uint32_t arg[1] = {cell};
          ziv_call_stdcall(g_record_esp, arg, 1);
          g_other_esp = guest_read32(cell);
        });
        // Joining before returning keeps the outer guest call unfinished for the whole of the
        // inner one. On a shared stack the second call could then land on the live frame.
        other.join();
        return 0;
      },
      0, "waits");
  std::uint32_t outer_cell = scratch_alloc(4);
  std::uint32_t outer = Asm(scratch_alloc(32)).bytes({0x8B, 0x44, 0x24, 0x04, 0x89, 0x20}).call(waits).ret_n(4).place();
  const std::uint32_t arg[1] = {outer_cell};
  ziv_call_stdcall(outer, arg, 1);
  std::uint32_t outer_esp = guest_read32(outer_cell);
  // Both calls start at the top of an empty stack, so the two ESPs lie a
  // whole stack apart at least.
  std::uint32_t apart = outer_esp > g_other_esp ? outer_esp - g_other_esp : g_other_esp - outer_esp;
  EXPECT_GE(apart, kZivStackBytes) << std::hex << outer_esp << " " << g_other_esp;
  // Each is a 256 KiB guest heap block taken at the thread's first call,
  // whose calls start 64 bytes below its end (under one argument and the
  // return address).
  for (std::uint32_t esp : {outer_esp, g_other_esp}) {
    // Undoes the layout to find the block's start. For a block at 0x500000 the end is 0x540000,
    // calls start at 0x53FFC0 and the recorded ESP is 0x53FFB8; adding 72 gives the end again, and
    // taking off 256 KiB gives 0x500000.
    std::uint32_t block = esp + 4 + 4 + 64 - kZivStackBytes;
    EXPECT_GE(tarn::native::guest_heap_block_size(block), kZivStackBytes) << std::hex << esp;
  }
  // A later call on this thread starts where the first did.
  ziv_call_stdcall(g_record_esp, arg, 1);
  EXPECT_EQ(guest_read32(outer_cell), outer_esp);
}

}  // namespace
