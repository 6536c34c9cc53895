// The IDirect3D8 through its guest vtable: the mode list with a published
// display size, out-pointers guest memory does not hold, and the caps dump.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <csignal>

#include "d3d8_internal.hpp"
#include "d3d8_world.hpp"
#include "guest_world.hpp"
#include "tarn/native/boundary_diag.h"
#include "tarn/native/guest_memory.h"
#include "tarn/native/leaves.h"
#include "tarn/ui/ui.h"
#include "ziz_testing/child.hpp"
#include "ziz_testing/log_capture.hpp"

namespace {

using ziz::d3d8::bring_up;
using ziz::d3d8::call;
using ziz::d3d8::kData;

// Slots of IDirect3D8.
constexpr int kGetAdapterIdentifier = 5, kGetAdapterModeCount = 6, kEnumAdapterModes = 7, kGetDeviceCaps = 13;

// The ensure call comes first so that there is a guest address to look up; the lookup then turns
// that address into the host object that call() takes.
const D3D8Object* the_direct3d8() {
  tarn::d3d8::d3d8_the_direct3d8_ensure();
  return d3d8_object_from_guest(tarn::d3d8::d3d8_the_direct3d8());
}

TEST(D3D8Adapter, APublishedDisplaySizeBecomesTheTenthMode) {
  struct Mode {
    std::uint32_t index, answer, width, height, format;
  };
  // The base list has 18 entries, with sizes listed once per format, 22 then 23: indexes 0 and 1
  // are both 640x480. A new size appends two more, so 2560x1440 takes indexes 18 and 19, the count
  // becomes 20 and index 20 is the first one refused. A size already listed, or a seed with a zero
  // side, leaves the count at 18.
  struct Case {
    const char* name;
    std::uint32_t seed_w, seed_h, count;
    std::vector<Mode> modes;
  } cases[] = {
      {"2560x1440 joins the list", 2560, 1440, 20,
       {{17, D3D8_OK, 1920, 1080, 23}, {18, D3D8_OK, 2560, 1440, 22}, {19, D3D8_OK, 2560, 1440, 23},
        {20, D3D8_ERR_INVALIDCALL, 0, 0, 0}}},
      {"1920x1080 is a base mode already", 1920, 1080, 18, {{18, D3D8_ERR_INVALIDCALL, 0, 0, 0}}},
      {"no seed", 0, 0, 18, {{0, D3D8_OK, 640, 480, 22}, {1, D3D8_OK, 640, 480, 23}}},
      {"half a seed", 2560, 0, 18, {{18, D3D8_ERR_INVALIDCALL, 0, 0, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The list is decided once per process, at the first mode query.
    ziz::testing::ChildResult r = ziz::testing::run_child([&c] {
      bring_up();
      // The seed has to be noted before the first count query, which fixes the list.
      tarn::presentation::display_mode_seed_note(c.seed_w, c.seed_h);
      const D3D8Object* d3d = the_direct3d8();
      // Mismatches are summed into the child's return value, so the parent needs only a zero exit
      // code to know that all of them held.
      int wrong = 0;
      wrong += call(d3d, kGetAdapterModeCount, {0}) != c.count;
      // A seed arriving after that first query must leave the count as it was.
      tarn::presentation::display_mode_seed_note(3000, 2000);
      wrong += call(d3d, kGetAdapterModeCount, {0}) != c.count;
      for (const Mode& m : c.modes) {
        // The fill covers the four 32-bit fields checked below, so values left by the previous
        // mode can't pass for this one's answer.
        guest_fill_bytes(kData, 0xEE, 16);
        wrong += call(d3d, kEnumAdapterModes, {0, m.index, kData}) != m.answer;
        if (m.answer != D3D8_OK) continue;
        wrong += guest_read32(kData) != m.width || guest_read32(kData + 4) != m.height ||
                 guest_read32(kData + 8) != 60 || guest_read32(kData + 12) != m.format;
      }
      return wrong;
    });
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // Only the 2560x1440 case expects 20 entries. The log line counts sizes from zero, not
    // entries: 18 / 2 = 9.
    bool published = c.count == 20;
    EXPECT_EQ(r.err.find("d3d8: adapter enumerates the published 2560x1440 as mode 9\n") != std::string::npos,
              published)
        << r.err;
  }
}

TEST(D3D8Adapter, AnOutPointerGuestMemoryDoesNotHoldIsRefused) {
  bring_up();
  const D3D8Object* d3d = the_direct3d8();
  constexpr std::uint32_t kReadOnly = 0x25F00000, kLast = 0x25F10000;
  // Being static, the fixed mappings are made once per process, even if the test body runs again.
  static bool mapped = guest_memory_map_fixed(kReadOnly, 0x1000, PROT_READ) == 0 &&
                       guest_memory_map_fixed(kLast, 0x1000, PROT_READ | PROT_WRITE) == 0;
  ASSERT_TRUE(mapped);
  // The identifier block takes 1068 bytes. Starting 1068 before the end of the page it fits
  // exactly; starting 1000 before the end, its last 68 bytes fall outside, so a check of the first
  // byte alone would not be enough.
  struct Case {
    const char* name;
    std::uint32_t out;
    bool refused;
  } cases[] = {
      {"unmapped", 0x34000000, true},
      {"read-only", kReadOnly, true},
      {"running off the end of a mapping", kLast + 0x1000 - 1000, true},
      {"wholly inside", kLast + 0x1000 - 1068, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ziz::testing::CaptureLog log;
    EXPECT_EQ(call(d3d, kGetAdapterIdentifier, {0, 0, c.out}), c.refused ? D3D8_ERR_INVALIDCALL : D3D8_OK);
    char line[160];
    std::snprintf(line, sizeof line,
                  "d3d8: IDirect3D8::GetAdapterIdentifier (slot 5) was given a identifier at 0x%08x that guest "
                  "memory does not hold",
                  c.out);
    // The line must appear for a refused pointer and be absent for the accepted one.
    EXPECT_EQ(log.all().find(line) != std::string::npos, c.refused) << log.all();
  }
  ziz::testing::CaptureLog log;
  // A null pointer gets the same error code but its own wording, without an address.
  EXPECT_EQ(call(d3d, kGetDeviceCaps, {0, 1, 0}), D3D8_ERR_INVALIDCALL);
  EXPECT_NE(log.all().find("d3d8: IDirect3D8::GetDeviceCaps (slot 13) was given a NULL caps block"), std::string::npos);
}

TEST(D3D8Adapter, TheCapsBlockIsDumpedOnTheFirstCallOnly) {
  // A fresh process is needed because the dump happens once per process, and an earlier caps query
  // would have used it up.
  ziz::testing::ChildResult r = ziz::testing::run_child([] {
    bring_up();
    const D3D8Object* d3d = the_direct3d8();
    int wrong = 0;
    for (int i = 0; i < 3; ++i) wrong += call(d3d, kGetDeviceCaps, {0, 1, kData}) != D3D8_OK;
    // Device type 2 is turned down, and this call must not add a second dump either.
    wrong += call(d3d, kGetDeviceCaps, {0, 2, kData}) != D3D8_ERR_NOTAVAILABLE;
    return wrong;
  });
  EXPECT_EQ(r.exit_code, 0) << r.err;
  std::size_t first = r.err.find("CAPS BLOCK from IDirect3D8::GetDeviceCaps -- 53 field(s)");
  EXPECT_NE(first, std::string::npos) << r.err;
  // Equal first and last positions mean a single occurrence. The check above is needed because
  // both searches return npos when the text is absent.
  EXPECT_EQ(first, r.err.rfind("CAPS BLOCK from")) << r.err;
  EXPECT_EQ(r.err.find("CAPS DeviceType"), r.err.rfind("CAPS DeviceType")) << r.err;
}

}  // namespace

namespace {

// The first half holds only while nothing in this process has called d3d8_host_enable.
TEST(D3D8Report, SaysWhenTheHostWasNeverEnabled) {
  ziz::testing::CaptureLog log;
  tarn::d3d8::d3d8_host_report();
  ASSERT_EQ(log.lines().size(), 1u) << log.all();
  EXPECT_NE(log.all().find("d3d8: the host Direct3D 8 was NOT enabled this run, so nothing here was exercised.\n"),
            std::string::npos)
      << log.all();
  // Without this, the earlier "NOT enabled" line would still be in the log and fail the last
  // check.
  log.clear();
  tarn::d3d8::d3d8_host_enable();
  tarn::d3d8::d3d8_host_report();
  EXPECT_NE(log.all().find("=== host Direct3D 8 ===\n"), std::string::npos) << log.all();
  EXPECT_EQ(log.all().find("NOT enabled"), std::string::npos) << log.all();
}

}  // namespace

namespace {

// Direct3DCreate8(version) as a guest stdcall would run it.
std::uint32_t direct3d_create8(std::uint32_t version) {
  VexmCpu cpu = ziz::host::fresh_cpu();
  std::uint32_t esp = cpu.gpr[VEXM_ESP] - 8;
  // The frame is 8 bytes: the return address at esp and the one argument at esp + 4. The import is
  // called directly as a host function, so the return address is just a marker.
  guest_write32(esp, 0xD3D8AAAA);
  guest_write32(esp + 4, version);
  cpu.gpr[VEXM_ESP] = esp;
  imp_d3d8_Direct3DCreate8(&cpu);
  // Under stdcall the callee pops its argument as well as the return address, 4 + 4 bytes.
  EXPECT_EQ(cpu.gpr[VEXM_ESP], esp + 8);
  return cpu.gpr[VEXM_EAX];
}

TEST(D3D8Create, OneObjectForEveryCallAndThePerDrawMethodsCompletedInPlace) {
  bring_up();
  tarn::d3d8::d3d8_host_enable();
  ziz::testing::CaptureLog log;
  std::uint32_t first = direct3d_create8(220);
  EXPECT_NE(first, 0u);
  // A different SDK version is logged but still gets the same object, and the second create brings
  // the reference count to 2.
  EXPECT_EQ(direct3d_create8(120), first);
  EXPECT_EQ(tarn::d3d8::d3d8_the_direct3d8_refs(), 2);
  EXPECT_NE(log.all().find("d3d8: Direct3DCreate8(SDKVersion=120); this host implements 220. Answering anyway"),
            std::string::npos)
      << log.all();
  struct Slot {
    D3D8IfaceId iface;
    int slot;
    bool leaf;
  } slots[] = {
      {D3D8_IDirect3DDevice8, 50, true},   // SetRenderState
      {D3D8_IDirect3DDevice8, 71, true},   // DrawIndexedPrimitive
      {D3D8_IDirect3DDevice8, 88, true},   // SetPixelShader
      {D3D8_IDirect3DDevice8, 14, false},  // Reset
      {D3D8_IDirect3DVertexBuffer8, 11, true},
      {D3D8_IDirect3DIndexBuffer8, 12, true},
      {D3D8_IDirect3DIndexBuffer8, 13, false},  // GetDesc
      {D3D8_IDirect3D8, 4, false},
  };
  for (const Slot& s : slots) {
    SCOPED_TRACE(s.slot);
    // Vtable entries are 4 bytes wide, so slot 50 is read at vtable + 200. The thunk found there
    // has a leaf override only if the method is completed in place.
    std::uint32_t thunk = guest_read32(d3d8_iface_vtable(s.iface) + 4u * static_cast<std::uint32_t>(s.slot));
    EXPECT_EQ(x86_override_leaf_at(thunk, nullptr) != nullptr, s.leaf);
  }
}

}  // namespace

namespace {

TEST(D3D8FrameTable, SigusrOnlyRaisesTheFlag) {
  EXPECT_EQ(tarn::d3d8::detail::frame_table_signalled(), 0);
  d3d8_frame_table_install_signal();
  // The handler must already be installed, since SIGUSR1 ends the process by default. raise
  // returns only after the handler has run, so the flag can be read straight away.
  std::raise(SIGUSR1);
  EXPECT_EQ(tarn::d3d8::detail::frame_table_signalled(), 1);
}

}  // namespace
