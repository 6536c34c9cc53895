// The object model and the dispatcher, through the guest vtables: what stops
// the run, what permissive mode answers, and reference counts.
#include <gtest/gtest.h>

#include <csignal>
#include <vector>

#include "d3d8_internal.hpp"
#include "d3d8_world.hpp"
#include "guest_world.hpp"
#include "tarn/native/boundary_diag.h"
#include "ziz_testing/log_capture.hpp"

namespace {

using ziz::d3d8::bring_up;
using ziz::d3d8::call;
using ziz::d3d8::call_through_vtable;
using ziz::d3d8::kData;

// Calls COM methods by slot number through guest vtables and checks what comes back. The helper
// call takes an object and yields the method's answer, while call_through_vtable takes a raw this
// value, so a test can pass one that is forged or of another interface. Cases that must end the
// process run inside EXPECT_EXIT, in a child, and are matched on SIGABRT plus the text on stderr.
// The object table, the installed method tables and permissive mode are shared by the process, so
// tests begin with bring_up and put back the mode they change.
const auto kAborts = ::testing::KilledBySignal(SIGABRT);

// Methods that break the answering rule, installed on the swap chain, an
// interface the host never makes objects of.
void answers_twice(D3D8Object*, VexmCpu* cpu) {
  d3d8_ret(cpu, 0);
  d3d8_ret(cpu, 0);
}
void answers_never(D3D8Object*, VexmCpu*) {}
// Argument indices start at 0, so index 4 asks for a fifth argument. Slot 3, where this is
// installed, takes four.
void reads_past_its_arguments(D3D8Object*, VexmCpu* cpu) { d3d8_ret(cpu, d3d8_arg(cpu, 4)); }

D3D8Object* misbehaving_swap_chain() {
  // The position in the table is the vtable slot: 1 is AddRef, 3 is Present and 4 is
  // GetBackBuffer. The length has to be the interface's full method count of 5, as a shorter table
  // stops the run.
  const D3D8Method table[5] = {nullptr, answers_never, nullptr, reads_past_its_arguments, answers_twice};
  d3d8_iface_implement(D3D8_IDirect3DSwapChain8, table, 5);
  return d3d8_object_new(D3D8_IDirect3DSwapChain8, nullptr);
}

// A shell copied somewhere else, with its words changed where asked.
std::uint32_t forged_shell(std::uint32_t at, const D3D8Object* real, std::uint32_t tag, int index_delta) {
  std::uint32_t real_shell = d3d8_object_guest(real);
  // A shell holds its vtable address at +0, the tag at +4 and its table index at +8. The real
  // vtable is kept, so a forgery differs from the real shell just in the words asked for and in
  // its address.
  guest_write32(at, guest_read32(real_shell));
  guest_write32(at + 4, tag);
  // The cast makes a negative delta wrap in unsigned arithmetic, so index plus delta still comes
  // out right.
  guest_write32(at + 8, guest_read32(real_shell + 8) + static_cast<std::uint32_t>(index_delta));
  return at;
}

TEST(D3D8Dispatch, AThisTheHostDidNotMakeStopsTheRun) {
  bring_up();
  // The only object, so its index is the table's count less one.
  tarn::d3d8::d3d8_the_direct3d8_ensure();
  const D3D8Object* d3d = d3d8_object_from_guest(tarn::d3d8::d3d8_the_direct3d8());
  ASSERT_NE(d3d, nullptr);
  // Each value gets one step further through the lookup. Zero has no shell, the second has a wrong
  // tag, and the third has a good tag but an index one too high: with n objects the real index is
  // n - 1, so adding 1 gives n, the first index out of range. The last has a valid tag and index,
  // and is refused because the object at that index lives at another address.
  struct Case {
    const char* name;
    std::uint32_t self;
  } cases[] = {
      {"this is 0", 0},
      {"no tag", forged_shell(kData, d3d, 0x11223344, 0)},
      {"the index equal to the table's count", forged_shell(kData + 16, d3d, kD3D8Tag, 1)},
      {"another object's index at another address", forged_shell(kData + 32, d3d, kD3D8Tag, 0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(d3d8_object_from_guest(c.self), nullptr);
    char line[160];
    // Built for each case because it contains the this value in hex. The result is used as a
    // regular expression, hence the escaped stars, dots and brackets.
    std::snprintf(line, sizeof line,
                  "\\*\\*\\* IDirect3D8::GetAdapterCount was called with this = 0x%08x, which is not an object this "
                  "host created\\..*\\[TRACE\\] ",
                  c.self);
    // The abort happens in the child, so the loop goes on to the next case with the parent's
    // object table intact.
    EXPECT_EXIT(call_through_vtable(D3D8_IDirect3D8, 4, c.self), kAborts, line);
  }
  // The real shell must still resolve after the forgeries were looked up, which shows that the
  // refusals above are not a lookup that refuses everything.
  EXPECT_EQ(d3d8_object_from_guest(d3d8_object_guest(d3d)), d3d);
}

TEST(D3D8Dispatch, BrokenMethodsAndMisdirectedCallsStopTheRun) {
  bring_up();
  // The three objects are made once for all cases, since whatever a case does to them happens in
  // its own child.
  D3D8Object* chain = misbehaving_swap_chain();
  D3D8Object* texture = d3d8_object_new(D3D8_IDirect3DTexture8, nullptr);
  // Made directly, with no context and no device methods installed in this test, which is why a
  // call to Reset below counts as unimplemented.
  D3D8Object* device = d3d8_object_new(D3D8_IDirect3DDevice8, nullptr);
  struct Case {
    const char* name;
    // A plain function pointer, so the lambdas capture nothing and get the objects as parameters.
    void (*run)(D3D8Object* chain, D3D8Object* texture, D3D8Object* device);
    const char* line;
  } cases[] = {
      {"a device method on a texture",
       [](D3D8Object*, D3D8Object* t, D3D8Object*) {
         // The slot comes from the device's vtable but this is a genuine texture. The tag and
         // index are therefore valid, and what stops the run is the comparison of interfaces.
         call_through_vtable(D3D8_IDirect3DDevice8, 50, d3d8_object_guest(t), {7, 1});
       },
       "\\*\\*\\* IDirect3DDevice8::SetRenderState was called on a IDirect3DTexture8\\. The vtable and the object "
       "disagree about what this is\\."},
      {"two answers", [](D3D8Object* c, D3D8Object*, D3D8Object*) { call(c, 4, {0, 0, 0}); },
       "\\*\\*\\* IDirect3DSwapChain8::GetBackBuffer called d3d8_ret 2 times\\. Exactly one is required: the guest "
       "stack is now over-popped"},
      {"no answer", [](D3D8Object* c, D3D8Object*, D3D8Object*) { call(c, 1); },
       "\\*\\*\\* IDirect3DSwapChain8::AddRef called d3d8_ret 0 times\\. .* the guest stack is now short by this "
       "method's frame"},
      {"argument #count", [](D3D8Object* c, D3D8Object*, D3D8Object*) { call(c, 3, {1, 2, 3, 4}); },
       "d3d8: IDirect3DSwapChain8::Present \\(slot 3\\) takes 4 argument\\(s\\); asked for #4\\.   Either the ABI "
       "table is wrong"},
      {"a bare device's Reset", [](D3D8Object*, D3D8Object*, D3D8Object* d) { call(d, 14, {0x1000}); },
       "\\*\\*\\* the engine called IDirect3DDevice8::Reset \\(slot 14, offset 0x38\\), which this host D3D8 does not "
       "implement\\..*    arguments as pushed: \\[0\\]=0x00001000.*    That name IS the work item\\."},
      {"an answer outside a method", [](D3D8Object*, D3D8Object*, D3D8Object*) {
         // This CPU state did not come through the dispatcher, so there is no current method whose
         // answer could be recorded.
         VexmCpu cpu = ziz::host::fresh_cpu();
         d3d8_ret(&cpu, 0);
       },
       "d3d8: d3d8_ret outside a dispatched method"},
      {"an argument outside a method", [](D3D8Object*, D3D8Object*, D3D8Object*) {
         VexmCpu cpu = ziz::host::fresh_cpu();
         // The float reader is expected to fail under the name d3d8_arg, the same message an
         // integer read would give.
         d3d8_argf(&cpu, 0);
       },
       "d3d8: d3d8_arg outside a dispatched method"},
      {"a short implementation table", [](D3D8Object*, D3D8Object*, D3D8Object*) {
         const D3D8Method table[4] = {};
         d3d8_iface_implement(D3D8_IDirect3DSwapChain8, table, 4);
       },
       "d3d8: IDirect3DSwapChain8 has 5 methods but 4 implementations were offered\\."},
      {"an interface id out of range",
       [](D3D8Object*, D3D8Object*, D3D8Object*) { d3d8_object_new(static_cast<D3D8IfaceId>(11), nullptr); },
       "d3d8: interface id 11 is out of range"},
      {"a leaf name no slot carries",
       [](D3D8Object*, D3D8Object*, D3D8Object*) {
         tarn::d3d8::detail::complete_in_place(D3D8_IDirect3DDevice8, "Frobnicate");
       },
       "d3d8: IDirect3DDevice8 has no method Frobnicate to complete in place; not continuing\\."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EXIT(c.run(chain, texture, device), kAborts, c.line);
  }
}

TEST(D3D8Dispatch, PermissiveModeAnswersZeroPopsTheFrameAndReportsOnce) {
  bring_up();
  D3D8Object* device = d3d8_object_new(D3D8_IDirect3DDevice8, nullptr);
  // This mode is process-wide. It is switched off again below, or later tests that expect an abort
  // would get a zero answer instead.
  d3d8_permissive(1);
  ziz::testing::CaptureLog log;
  // Two rounds of two methods give the totals checked below: 2 distinct methods, 4 calls, x2 for
  // each. The second round is also what would produce a repeated log line if reporting were not
  // limited to the first call.
  for (int round = 0; round < 2; ++round) {
    // Reset takes one argument, GetClipPlane two: the vtable call's own
    // stack check fails on any other pop.
    VexmCpu cpu = call_through_vtable(D3D8_IDirect3DDevice8, 14, d3d8_object_guest(device), {0xAB});
    EXPECT_EQ(cpu.gpr[VEXM_EAX], 0u);
    EXPECT_EQ(call(device, 49, {3, 0xCD}), 0u);
  }
  // Runs while the log is still being captured, since the summary lines are compared together with
  // the lines from the calls.
  d3d8_permissive_report();
  d3d8_permissive(0);
  std::string text = log.all();
  for (const char* line : {"d3d8: PERMISSIVE -- IDirect3DDevice8::Reset (slot 14) ignored, returning 0.\n",
                           "[tarn:error]   arguments as pushed: [0]=0x000000ab\n",
                           "d3d8: PERMISSIVE -- IDirect3DDevice8::GetClipPlane (slot 49) ignored, returning 0.\n",
                           "[tarn:error]   arguments as pushed: [0]=0x00000003 [1]=0x000000cd\n",
                           "        IDirect3DDevice8           Reset                        x2\n",
                           "        IDirect3DDevice8           GetClipPlane                 x2\n",
                           "      2 distinct method(s), 4 call(s).\n"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
  }
  // The first and last occurrence being the same position means the line is there once. The loop
  // above has already shown that it is there at all.
  EXPECT_EQ(text.find("PERMISSIVE -- IDirect3DDevice8::Reset"), text.rfind("PERMISSIVE -- IDirect3DDevice8::Reset"));
}

TEST(D3D8Objects, ReferenceCountsStayHonest) {
  bring_up();
  // Slots 0, 1 and 2 are QueryInterface, AddRef and Release. The remaining entries are null, and
  // the array length must still match the interface's method count.
  const D3D8Method surface[11] = {d3d8_method_query_interface, d3d8_method_addref, d3d8_method_release};
  d3d8_iface_implement(D3D8_IDirect3DSurface8, surface, 11);
  const D3D8Method texture[19] = {d3d8_method_query_interface, d3d8_method_addref, d3d8_method_release};
  d3d8_iface_implement(D3D8_IDirect3DTexture8, texture, 19);
  D3D8Object* tex = d3d8_object_new(D3D8_IDirect3DTexture8, nullptr);
  D3D8Object* level = d3d8_object_new(D3D8_IDirect3DSurface8, nullptr);
  ziz::testing::CaptureLog log;

  // An owner takes over the counting, so an object owning itself would forward AddRef to itself
  // without end. The request is refused and the owner stays unset.
  d3d8_object_set_owner(level, level);
  EXPECT_NE(log.all().find("d3d8: a IDirect3DSurface8 was made its own container; refusing, or AddRef would not "
                           "terminate."),
            std::string::npos)
      << log.all();
  // A new object starts at 1, so AddRef answers 2 and the Release that follows brings it back to
  // 1.
  EXPECT_EQ(call(level, 1), 2u) << "refused as its own container, it still counts for itself";
  EXPECT_EQ(call(level, 2), 1u);

  // From here the level's AddRef and Release act on the texture's count. AddRef on the level takes
  // the texture from 1 to 2, and asking either object for its count gives 2. Release on the level
  // makes it 1 again, and Release on the texture makes it 0.
  d3d8_object_set_owner(level, tex);
  EXPECT_EQ(call(level, 1), 2u) << "a level surface counts on its texture";
  EXPECT_EQ(d3d8_object_refs(tex), 2);
  EXPECT_EQ(d3d8_object_refs(level), 2);
  EXPECT_EQ(call(level, 2), 1u);
  EXPECT_EQ(call(tex, 2), 0u);

  // Cleared before each new expectation so that a line logged earlier cannot satisfy it.
  log.clear();
  // The count stops at 0 and the extra Release is logged. Going to -1 would make a later AddRef
  // answer 0 for an object that is in use.
  EXPECT_EQ(call(tex, 2), 0u) << "over-released";
  EXPECT_EQ(d3d8_object_refs(tex), 0);
  EXPECT_NE(log.all().find("d3d8: Release on a IDirect3DTexture8 whose count is already 0. Returning 0 rather than "
                           "going negative"),
            std::string::npos)
      << log.all();
  log.clear();
  EXPECT_EQ(call(tex, 1), 1u) << "AddRef on a dead object";
  EXPECT_NE(log.all().find("d3d8: AddRef on a IDirect3DTexture8 that was already released to zero."),
            std::string::npos)
      << log.all();
  EXPECT_EQ(d3d8_object_from_guest(d3d8_object_guest(tex)), tex) << "a released object is still found";

  std::uint32_t out = kData + 0x100;
  // A marker value, so that the zero read back below proves QueryInterface wrote the out-pointer
  // on failure and did not merely leave it alone.
  guest_write32(out, 0x5555);
  EXPECT_EQ(call(tex, 0, {0, out}), D3D8_E_NOINTERFACE);
  EXPECT_EQ(guest_read32(out), 0u);
  EXPECT_EQ(call(tex, 0, {0, 0}), D3D8_E_NOINTERFACE) << "a NULL out-pointer is left alone";
  EXPECT_EQ(d3d8_object_refs(nullptr), 0);

  // Reviving the count does not revive the object; the level is counted
  // apart.
  log.clear();
  // Two objects were made. The texture counts as the one COM object and is listed as released even
  // though its count is 1 again, while the level goes on the second line as container-owned.
  d3d8_object_report();
  for (const char* line : {"  d3d8: 1 COM object(s) -- 0 still referenced, 1 released to zero\n",
                           "        and 1 container-owned subresource(s), whose references are counted on their "
                           "container\n"}) {
    EXPECT_NE(log.all().find(line), std::string::npos) << line << "\n" << log.all();
  }
  // Exactly two lines, so no further line about these objects may appear in the report.
  EXPECT_EQ(log.lines().size(), 2u) << log.all();
}

TEST(D3D8Objects, TheTableGrowsWithoutMovingAnyIndex) {
  bring_up();
  std::vector<D3D8Object*> made;
  // The vector's address serves as the context pointer. It is never used as anything but a value
  // to compare with d3d8_object_ctx at the end.
  for (int i = 0; i < 100; ++i) made.push_back(d3d8_object_new(D3D8_IDirect3DVertexBuffer8, &made));
  std::uint32_t first_index = guest_read32(d3d8_object_guest(made[0]) + 8);
  // Checked after all 100 were made, because an index or pointer that moved while the table grew
  // would show up in the earlier objects. Indices must be consecutive: made[42] has to carry
  // first_index + 42.
  for (std::size_t i = 0; i < made.size(); ++i) {
    std::uint32_t shell = d3d8_object_guest(made[i]);
    ASSERT_EQ(d3d8_object_from_guest(shell), made[i]) << i;
    EXPECT_EQ(guest_read32(shell), d3d8_iface_vtable(D3D8_IDirect3DVertexBuffer8));
    EXPECT_EQ(guest_read32(shell + 4), kD3D8Tag);
    EXPECT_EQ(guest_read32(shell + 8), first_index + i);
    EXPECT_EQ(d3d8_object_refs(made[i]), 1);
    EXPECT_EQ(d3d8_object_ctx(made[i]), &made);
  }
}

TEST(D3D8Objects, TheSelfTestPutsBackTheTableItReplaced) {
  bring_up();
  tarn::d3d8::d3d8_the_direct3d8_ensure();
  const D3D8Object* d3d = d3d8_object_from_guest(tarn::d3d8::d3d8_the_direct3d8());
  // The self-test swaps in its own method table while it runs and returns its number of failures.
  // The calls after it would get that table's answers if it were left in place.
  EXPECT_EQ(d3d8_com_selftest(), 0u);
  EXPECT_EQ(call(d3d, 4), 1u) << "GetAdapterCount is the host's again";
  EXPECT_EQ(call(d3d, 6, {0}), 18u) << "GetAdapterModeCount is not the test method";
  const std::uint32_t adapter[] = {0};
  // The cast is needed because the helper takes a non-const object. The last argument is the
  // number of words in the array.
  EXPECT_EQ(tarn::d3d8::d3d8_selftest_call(const_cast<D3D8Object*>(d3d), 6, adapter, 1), 18u)
      << "the battery's own calls take the same vtable";
}

}  // namespace
