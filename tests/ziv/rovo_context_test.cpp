// The renderer substitution on the stand-in libOZGfx.dll, relocated: when it
// happens, what the vtable inherits, and what the host slots ask of the GPU
// backend (watched through the slots' GPU table).
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstdint>
#include <string>

#include "guest_threads.hpp"
#include "rovo_context_internal.hpp"
#include "tarn/d3d8/rovo.h"
#include "tarn/d3d8/ziv.h"
#include "tarn/native/boundary_diag.h"
#include "tarn/native/guest_memory.h"
#include "tarn/native/modules.h"
#include "ziv_world.hpp"
#include "ziz_testing/log_capture.hpp"

namespace {

using namespace ziz::ziv;
namespace rovo = tarn::d3d8::rovo;

// The tests run the renderer substitution in guest memory and watch it from two sides: the guest's
// own cells and the log on one, and on the other kWatch, a table of GPU callbacks that record into
// g_seen. SetUp brings up the guest, installs that table and resets the record. Most tests then
// get an object from context() and drive it with call_slot, by vtable index, as the engine would.
// Order matters: the classes are registered first, then rovo_context_install runs, and only then
// is an object constructed.
constexpr std::uint32_t kStatusOk = 0x600d, kStatusFail = 0xbad0;  // the stand-in's values

// ready is an input, the answer kWatch gives when asked for a device; the other fields are what
// the callbacks saw. bound, min_z and max_z start at values the tests don't expect, so a callback
// that never ran can't pass for one that delivered 0.
struct Seen {
  int ready = 1;
  int creates = 0, destroys = 0, reports = 0, begins = 0, ends = 0, clears = 0, viewports = 0, binds = 0;
  std::uint32_t flags = 0, stencil = 0, bound = 0xFFFF;
  float rgba[4] = {}, depth = 0, min_z = -9, max_z = -9;
  std::int32_t rect[4] = {};
};
// Global because the callbacks are captureless lambdas, which have nowhere else to keep state.
Seen g_seen;

// The entries are positional and must follow the member order of rovo::Gpu. Those written as
// "++count, 1" count the call and then answer success.
const rovo::Gpu kWatch = {
    [] { return ++g_seen.creates, 1; },
    [] { ++g_seen.destroys; },
    [] { ++g_seen.reports; },
    [] { return g_seen.ready; },
    [] { return ++g_seen.begins, 1; },
    [](std::uint32_t flags, float r, float g, float b, float a, float depth, std::uint32_t stencil) {
      ++g_seen.clears;
      g_seen.flags = flags;
      g_seen.rgba[0] = r, g_seen.rgba[1] = g, g_seen.rgba[2] = b, g_seen.rgba[3] = a;
      g_seen.depth = depth;
      g_seen.stencil = stencil;
    },
    [](std::int32_t x, std::int32_t y, std::int32_t w, std::int32_t h, float min_z, float max_z) {
      ++g_seen.viewports;
      g_seen.rect[0] = x, g_seen.rect[1] = y, g_seen.rect[2] = w, g_seen.rect[3] = h;
      g_seen.min_z = min_z;
      g_seen.max_z = max_z;
    },
    [](std::uint32_t index) {
      ++g_seen.binds;
      g_seen.bound = index;
    },
    [] { ++g_seen.ends; },
    [] {},
};

std::uint32_t meta_slot(std::uint32_t linked) { return gfx(linked); }

// The leading 1 registers an abstract class, hence no vtable hook. Creating one works only through
// the class its resolver names, which is what the substitution redirects.
void register_visual_context() {
  engine_register(1, meta_slot(rovo::kMetaVisualContext), "ozVisualContext", 0x558, 0);
}
// A concrete class; its exported hook supplies the vtable that the substitution inherits from.
void register_dx8_visual_context() {
  engine_register(0, meta_slot(rovo::kMetaDx8VisualContext), "ozDx8VisualContext", 0x558,
                  ziv_export("libOZGfx.dll", "gfx_dx8_vtable"));
}

class RovoContext : public ::testing::Test {
 protected:
  void SetUp() override {
    bring_up();
    rovo::set_gpu(&kWatch);
    // Reset last, so nothing that happens during setup is counted.
    g_seen = {};
  }
  void TearDown() override { rovo::set_gpu(nullptr); }

  // The engine's classes registered, the substitution run, and a context
  // constructed through ozVisualContext.
  static std::uint32_t context() {
    register_visual_context();
    register_dx8_visual_context();
    // Install answers 0 until both metas are present, so the registrations have to come first.
    EXPECT_EQ(rovo_context_install(), 1);
    // The slot holds a pointer to the meta, not the meta itself, so it is read through here.
    std::uint32_t object = ziv_create_instance(guest_read32(meta_slot(rovo::kMetaVisualContext)), 0);
    EXPECT_NE(object, 0u);
    return object;
  }
};

// Install answers 0 for "try again later" and 1 for "settled". Once settled, a further call must
// do nothing, which its empty log shows.
TEST_F(RovoContext, ItWaitsForBothContextMetasThenSubstitutesOnce) {
  ziz::testing::CaptureLog log;
  EXPECT_EQ(rovo_context_install(), 0) << "no context class yet";
  register_visual_context();
  EXPECT_EQ(rovo_context_install(), 0) << "ozDx8VisualContext is not registered yet";
  EXPECT_EQ(log.all().find("substituting"), std::string::npos) << log.all();
  register_dx8_visual_context();
  EXPECT_EQ(rovo_context_install(), 1);
  std::string all = log.all();
  // Cleared after the copy, so that whatever is logged from here on belongs to the second call.
  log.clear();
  EXPECT_EQ(rovo_context_install(), 1);
  EXPECT_TRUE(log.all().empty()) << log.all();
  std::size_t at = 0;
  for (const char* line : {"=== roVoVisualContext: substituting the renderer ===",
                           "  vtable seeded from ozDx8VisualContext 0x200dd0a0: 251 inherited, 98 device-touching "
                           "slots removed, 83 still pure",
                           "  ozVisualContext      -> roVoVisualContext",
                           "  ozDxVisualContext    not registered yet -- NOT rebound",
                           "  ozDx8VisualContext   -> roVoVisualContext",
                           "  ozVisualContext now resolves to roVoVisualContext."}) {
    // Each search starts where the last match began, so the lines must appear in this order; other
    // lines may stand between them.
    std::size_t found = all.find(line, at);
    ASSERT_NE(found, std::string::npos) << line << "\n" << all;
    at = found;
  }
  std::uint32_t object = ziv_create_instance(guest_read32(meta_slot(rovo::kMetaVisualContext)), 0);
  ASSERT_NE(object, 0u);
  // The first word of an object is its vtable. Asking for the abstract class must therefore yield
  // the host's class.
  EXPECT_EQ(guest_read32(object), rovo::the_class().vtable);
}

TEST_F(RovoContext, TheLifecycleBuildsTheDeviceAndTheFramesDriveIt) {
  std::uint32_t object = context();
  ziz::testing::CaptureLog log;
  EXPECT_EQ(call_slot(object, 7, {0}), 1u) << "the base userInstantiate's answer";
  EXPECT_EQ(g_seen.creates, 1);
  for (std::uint32_t block : {0x148u, 0x150u, 0x154u}) EXPECT_NE(guest_read32(object + block), 0u) << block;
  for (const char* line : {"roVo: ran 14 of the engine's construction helpers",
                           "        +0x178  2", "      2 of 12 are zero."}) {
    EXPECT_NE(log.all().find(line), std::string::npos) << line << "\n" << log.all();
  }
  std::uint32_t status = ziz::host::guest_cell();
  // open reports through memory: it writes the status into the cell and returns the cell's
  // address, so both are checked.
  EXPECT_EQ(call_slot(object, 30, {status}), status);
  EXPECT_EQ(guest_read32(status), kStatusOk);
  EXPECT_EQ(guest_read32(gfx(rovo::kCurrentContext)), object);

  // Guest memory is written in 32-bit words, so floats go in as their bit patterns.
  guest_write32(object + 0x190, float_bits(0.25f));
  guest_write32(object + 0x1A0, float_bits(0.5f));
  guest_write32(object + 0x1A4, 9);
  // With the low dword full, the one increment in endDraw turns 0x00000000FFFFFFFF into
  // 0x0000000100000000, which exposes a lost carry.
  guest_write32(gfx(rovo::kFrameCounter), 0xFFFFFFFF);
  EXPECT_EQ(call_slot(object, 174), 1u);
  // 0x1FF & 7 is 7: the three clear flags pass and the higher bits must not reach the GPU.
  call_slot(object, 177, {0x1FF});
  call_slot(object, 175);
  EXPECT_EQ(g_seen.flags, 7u) << "only the low three bits are clear flags";
  EXPECT_EQ(g_seen.rgba[0], 0.25f);
  EXPECT_EQ(g_seen.depth, 0.5f);
  EXPECT_EQ(g_seen.stencil, 9u);
  EXPECT_EQ(g_seen.ends, 1);
  EXPECT_EQ(guest_read32(gfx(rovo::kFrameCounter)), 0u);
  EXPECT_EQ(guest_read32(gfx(rovo::kFrameCounter) + 4), 1u) << "the carry goes into the high dword";
  guest_write32(object + 0x15C, 1);
  call_slot(object, 175);
  EXPECT_EQ(g_seen.ends, 1) << "a set byte at +0x15c keeps endDraw from ending the frame";
  call_slot(object, 8);
  EXPECT_EQ(g_seen.reports, 1);
  EXPECT_EQ(g_seen.destroys, 1);
}

TEST_F(RovoContext, OpenWithoutAGpuDeviceWritesTheFailureStatus) {
  std::uint32_t object = context();
  g_seen.ready = 0;
  std::uint32_t status = ziz::host::guest_cell();
  ziz::testing::CaptureLog log;
  // The returned address is the same as on success, so only the status in the cell tells a caller
  // that open failed.
  EXPECT_EQ(call_slot(object, 30, {status}), status);
  EXPECT_EQ(guest_read32(status), kStatusFail);
  EXPECT_NE(log.all().find("roVo: open() refused -- there is no GPU device."), std::string::npos) << log.all();
  EXPECT_EQ(call_slot(object, 174), 0u) << "beginDraw without a device";
  EXPECT_EQ(call_slot(object, 34), 1u) << "getLastError without a device";
}

TEST_F(RovoContext, ViewportDepthsAreClampedAndOffscreenOnlyDestinationsAreSkipped) {
  std::uint32_t object = context();
  call_slot(object, 7, {0});
  // The rectangle passes unchanged, while depths -0.5 and 2.0 are clamped to 0 and 1.
  call_slot(object, 186, {1, 2, 640, 480, float_bits(-0.5f), float_bits(2.0f)});
  EXPECT_EQ(g_seen.rect[2], 640);
  EXPECT_EQ(g_seen.rect[3], 480);
  EXPECT_EQ(g_seen.min_z, 0.0f);
  EXPECT_EQ(g_seen.max_z, 1.0f);
  struct Case {
    const char* name;
    std::uint32_t index;
    int binds;
  } cases[] = {
      {"entry 1 is off-screen only", 1, 0},
      {"the index is its low 16 bits", 0x10000, 1},
  };
  for (const Case& c : cases) {
    g_seen.binds = 0;
    // 0xEE is a marker: a bind overwrites it with 0, a skipped destination leaves it alone.
    guest_write32(object + 0x17C, 0xEE);
    EXPECT_EQ(call_slot(object, 47, {c.index, 0}), 0u) << c.name;
    EXPECT_EQ(g_seen.binds, c.binds) << c.name;
    EXPECT_EQ(guest_read32(object + 0x17C), c.binds ? 0u : 0xEEu) << c.name;
  }
  // 0x10000 & 0xFFFF is 0, so the second case must have bound entry 0.
  EXPECT_EQ(g_seen.bound, 0u);
}

TEST_F(RovoContext, APureSlotNamesItsIndexWhenTheEngineCallsIt) {
  std::uint32_t object = context();
  // The call ends the process, so the death test runs it in a child and matches the message there.
  EXPECT_DEATH(call_slot(object, 3), "roVoVisualContext: the engine dispatched vtable SLOT 3, which this host class");
}

// A libOZGfx.dll whose metas can be read but whose vtable lies in pages
// that are not mapped: the substitution gives up with one line, once, and
// the run goes on.
TEST_F(RovoContext, AnUnreadableEngineVtableAbandonsTheSubstitution) {
  // Static, so that the record and the base it points to stay valid after this test returns.
  static std::uint32_t base = 0x40000000;
  static X86Module partial = {"libOZGfx.dll", &base, 0x10000000, 0x200000, nullptr};
  x86_module_register(&partial);  // found before the complete one
  // These two pages hold just the two meta slots. Linked 0x10188BA0 lands at 0x40000000 + 0x188BA0
  // = 0x40188BA0, and 0x10189450 at 0x40189450 likewise.
  ASSERT_EQ(guest_memory_map_fixed(0x40188000, 0x2000, PROT_READ | PROT_WRITE), 0);
  // Any nonzero word makes a slot look registered, so install goes on to the vtable.
  guest_write32(0x40188BA0, 0x1111);
  guest_write32(0x40189450, 0x2222);
  ziz::testing::CaptureLog log;
  // Giving up also answers 1, so the caller stops retrying.
  EXPECT_EQ(rovo_context_install(), 1);
  EXPECT_EQ(rovo_context_install(), 1);
  std::string all = log.all();
  const std::string line = "roVo: cannot map ozDx8VisualContext's vtable";
  EXPECT_NE(all.find(line), std::string::npos) << all;
  // First and last match coincide only if the line was logged once.
  EXPECT_EQ(all.find(line), all.rfind(line)) << all;
  EXPECT_EQ(all.find("registered roVoVisualContext"), std::string::npos) << all;
}

TEST_F(RovoContext, TheSuperCallRefusesNineArguments) {
  VexmCpu cpu = ziz::host::fresh_cpu();
  ziz::testing::CaptureLog log;
  // 0 could also be a real answer from a super call, so the log has to confirm the refusal.
  EXPECT_EQ(rovo_super(&cpu, rovo::kSetViewport, 9), 0u);
  EXPECT_NE(log.all().find("roVo: rovo_super(0x1002ec70) with 9 arguments, more than it can forward. Refusing rather "
                           "than truncating."),
            std::string::npos)
      << log.all();
}

}  // namespace
