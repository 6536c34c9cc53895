// GDI32 and OLE32: memory DCs and DIB sections on the guest heap, the
// shapes refused, device capabilities from the offscreen display, and COM's
// one honest answer.
#include "tarn/native/gdi32.h"

#include <gtest/gtest.h>

#include <SDL3/SDL.h>

#include <string>

#include "guest_world.hpp"
#include "host_rows.hpp"
#include "tarn/native/boundary_diag.h"
#include "tarn/native/guest_heap.h"
#include "tarn/native/guest_memory.h"
#include "ziz_testing/log_capture.hpp"

namespace {

using namespace ziz::host;
using namespace tarn::native;
namespace zt = ziz::testing;

// Each area is 0x100 apart, enough for the 40-byte header at kInfo, the pixel address returned at
// kBits and the 16-byte class ID at kClsid to stay clear of one another.
constexpr std::uint32_t kInfo = kScratch + 0x30000, kBits = kScratch + 0x30100, kClsid = kScratch + 0x30200;

std::uint32_t gdi(const char* row, std::initializer_list<std::uint32_t> args) {
  return call_row("GDI32.dll", row, args);
}

// Memory and heap come up before the rows because DIB pixels are blocks of the guest heap.
void bring_up_gdi() {
  bring_up_memory();
  bring_up_heap();
  host_imports_register_gdi32();
  host_imports_register_ole32();
}

// Builds a 40-byte BITMAPINFOHEADER in guest memory and asks for a section with it. The header is
// cleared first, so fields not set here, such as the planes word at offset 12, stay zero from one
// call to the next.
std::uint32_t dib(std::int32_t width, std::int32_t height, std::uint16_t bits, std::uint32_t compression = 0,
                  std::uint32_t section = 0) {
  guest_fill_bytes(kInfo, 0, 40);
  guest_write32(kInfo, 40);
  guest_write32(kInfo + 4, static_cast<std::uint32_t>(width));
  guest_write32(kInfo + 8, static_cast<std::uint32_t>(height));
  guest_write_bytes(kInfo + 14, &bits, 2);
  guest_write32(kInfo + 16, compression);
  // A poison value goes in first, so a refusal that stores 0 can be told from one that leaves the
  // caller's word alone.
  guest_write32(kBits, 0xAAAAAAAA);
  return gdi("CreateDIBSection", {0, kInfo, 0, kBits, section, 0});
}

TEST(Gdi32Ole32, DibSectionsLiveOnTheGuestHeapAndOddShapesAreRefused) {
  bring_up_gdi();
  // A negative height asks for a top-down bitmap and must not make the size negative: 100 pixels
  // of 3 bytes are 300 per row, already a multiple of 4, and 50 rows make 15000 bytes.
  std::uint32_t h = dib(100, -50, 24);
  EXPECT_EQ(h, kGdiDibBase);
  std::uint32_t pixels = guest_read32(kBits);
  ASSERT_NE(pixels, 0u);
  EXPECT_EQ(guest_heap_block_size(pixels) >= 15000u, true);
  EXPECT_TRUE(guest_heap_addr_is_live(pixels));
  EXPECT_EQ(static_cast<const std::uint8_t*>(guest_host_ptr(pixels))[14999], 0) << "zeroed";
  // Deleting the section also frees its pixels. The second delete of the same handle must fail
  // instead of freeing the block again.
  EXPECT_EQ(gdi("DeleteObject", {h}), 1u);
  EXPECT_FALSE(guest_heap_addr_is_live(pixels));
  EXPECT_EQ(gdi("DeleteObject", {h}), 0u);

  // The size rows aim at the arithmetic. 65536 x 65536 x 4 is 2^34, which is 0 in 32 bits, and
  // -2^31 has no positive 32-bit counterpart. 16384 x 16384 x 4 is 1 GiB, which fits 32 bits but
  // not the arena.
  struct Case {
    const char* name;
    std::int32_t width, height;
    std::uint16_t bits;
    std::uint32_t compression, section;
    const char* says;
  } cases[] = {
      {"4 bits per pixel", 16, 16, 4, 0, 0, "GDI32: CreateDIBSection(16 x 16, 4 bpp) -- refusing a shape"},
      {"zero height", 16, 0, 32, 0, 0, "refusing a shape"},
      {"negative width", -1, 16, 32, 0, 0, "refusing a shape"},
      {"height of -2^31", 1, INT32_MIN, 8, 0, 0, "CreateDIBSection(1 x -2147483648, 8 bpp) -- refusing"},
      {"wraps 32 bits", 65536, 65536, 32, 0, 0, "CreateDIBSection(65536 x 65536, 32 bpp) -- refusing"},
      {"beyond the heap arena", 16384, 16384, 32, 0, 0, "refusing a shape"},
      {"compressed", 16, 16, 8, 1, 0, "GDI32: CreateDIBSection with compression 1; only BI_RGB"},
      {"section handle", 16, 16, 8, 0, 0x1234, "with a SECTION handle (0x00001234)"},
  };
  for (const Case& c : cases) {
    zt::CaptureLog log;
    EXPECT_EQ(dib(c.width, c.height, c.bits, c.compression, c.section), 0u) << c.name;
    // A refusal replaces the poison with 0, so the guest never keeps a stale pixel address.
    EXPECT_EQ(guest_read32(kBits), 0u) << c.name;
    EXPECT_NE(log.all().find(c.says), std::string::npos) << c.name << "\n" << log.all();
  }
  // A null header pointer is refused too.
  EXPECT_EQ(gdi("CreateDIBSection", {0, 0, 0, kBits, 0, 0}), 0u);

  // Handles must count up from the base without a gap, which also proves that the deleted section
  // and the refused shapes above left no slot taken.
  for (int i = 0; i < kGdiDibs; ++i) EXPECT_EQ(dib(1, 1, 8), kGdiDibBase + i);
  zt::CaptureLog log;
  EXPECT_EQ(dib(1, 1, 8), 0u);
  EXPECT_NE(log.all().find("GDI32: all 16 DIB sections are live."), std::string::npos);
}

TEST(Gdi32Ole32, MemoryDcsTheirStateAndTheReport) {
  bring_up_gdi();
  // Fills the DC table; handles are the base plus the slot number.
  for (int i = 0; i < kGdiDcs; ++i) EXPECT_EQ(gdi("CreateCompatibleDC", {0}), kGdiDcBase + i);
  {
    zt::CaptureLog log;
    EXPECT_EQ(gdi("CreateCompatibleDC", {0}), 0u) << "the ninth";
    EXPECT_NE(log.all().find("GDI32: all 8 memory DCs are live"), std::string::npos);
  }
  // Frees one slot in the middle. The next creation must hand out that same handle, since it is
  // the only free one.
  EXPECT_EQ(gdi("DeleteDC", {0x0D000004}), 1u);
  EXPECT_EQ(gdi("DeleteDC", {0x0D000004}), 0u);
  EXPECT_EQ(gdi("CreateCompatibleDC", {0}), 0x0D000004u);
  // The setters answer the previous value, so the second call shows that the first was stored.
  EXPECT_EQ(gdi("SetTextColor", {0x0D000004, 0xFF}), 0u);
  EXPECT_EQ(gdi("SetTextColor", {0x0D000004, 0x10}), 0xFFu);
  EXPECT_EQ(gdi("SetTextColor", {0x10008, 0xFF}), 0xFFFFFFFFu) << "the window DC is no memory DC";
  // A fresh DC starts with background mode 2 (opaque). For a handle that is no memory DC the
  // failure answer is 0 here, but 0xFFFFFFFF for the colour.
  EXPECT_EQ(gdi("SetBkMode", {0x0D000004, 1}), 2u);
  EXPECT_EQ(gdi("SetBkMode", {0x10008, 1}), 0u);
  zt::CaptureLog log;
  EXPECT_EQ(gdi("ExtTextOutA", {0, 0, 0, 0, 0, 0, 0, 0, 0}), 1u);
  EXPECT_EQ(gdi("ExtTextOutA", {0, 0, 0, 0, 0, 0, 0, 0, 0}), 1u);
  gdi32_report();
  std::string all = log.all();
  // First and last position agree only if the text does not repeat. The report's own line is
  // worded differently and so does not disturb this.
  EXPECT_EQ(all.find("ExtTextOutA is IGNORED"), all.rfind("ExtTextOutA is IGNORED")) << "logged once";
  // Nine are the eight of the loop plus the one made again after DeleteDC; the refused creation is
  // not counted.
  EXPECT_NE(all.find("  gdi32: 9 memory DC(s) and 0 DIB section(s) created; 8 and 0 still live\n"), std::string::npos)
      << all;
  EXPECT_NE(all.find("         2 ExtTextOutA call(s) IGNORED"), std::string::npos) << all;
}

TEST(Gdi32Ole32, DeviceCapsAnswerFromTheDesktopOrTheDefaults) {
  bring_up_gdi();
  {
    zt::CaptureLog log;
    // This must run before SDL video is started, because afterwards the answers no longer come
    // from the defaults.
    EXPECT_EQ(gdi("GetDeviceCaps", {0, 8}), 1024u) << "no video yet: the built-in defaults";
    EXPECT_NE(log.all().find("GDI32: GetDeviceCaps answering from BUILT-IN DEFAULTS"), std::string::npos);
  }
  ASSERT_TRUE(SDL_InitSubSystem(SDL_INIT_VIDEO));
  // Indices 4 and 6 are millimetres at 96 dpi in integer arithmetic: 1024 * 254 / 960 gives 270
  // and 768 * 254 / 960 gives 203.
  struct Case {
    std::uint32_t index, answer;
  } cases[] = {{0, 0x4000}, {2, 1}, {4, 1024 * 254 / 960}, {6, 768 * 254 / 960}, {10, 768}, {117, 768},
               {12, 32},    {24, 0xFFFFFFFF}, {88, 96}, {90, 96}, {38, 0}};
  zt::CaptureLog log;
  for (const Case& c : cases) EXPECT_EQ(gdi("GetDeviceCaps", {0, c.index}), c.answer) << c.index;
  // Index 38 also answers 0 but logs nothing, which sets a known zero apart from the unimplemented
  // index below.
  EXPECT_TRUE(log.lines().empty()) << log.all();
  EXPECT_EQ(gdi("GetDeviceCaps", {0, 42}), 0u);
  EXPECT_NE(log.all().find("GDI32: GetDeviceCaps(index=42) is not implemented"), std::string::npos);
}

TEST(Gdi32Ole32, CoCreateInstanceSaysClassNotRegisteredAndNamesTheFirstClassOnce) {
  bring_up_gdi();
  // Ascending bytes expose the order in the printed form: the first three fields are
  // little-endian, so 01 02 03 04 prints as 04030201, while the last eight bytes print as they
  // lie.
  const std::uint8_t clsid[16] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08,
                                  0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F, 0x10};
  guest_write_bytes(kClsid, clsid, 16);
  zt::CaptureLog log;
  for (int i = 0; i < 2; ++i) {
    // Poisoned on each pass, so both calls must clear the interface pointer themselves, including
    // the one that logs nothing.
    guest_write32(kBits, 0xAAAAAAAA);
    EXPECT_EQ(call_row("ole32.dll", "CoCreateInstance", {kClsid, 0, 1, kClsid, kBits}), 0x80040154u);
    EXPECT_EQ(guest_read32(kBits), 0u);
  }
  std::string all = log.all();
  const char* line = "ole32: CoCreateInstance for CLSID {04030201-0605-0807-090A-0B0C0D0E0F10}";
  EXPECT_NE(all.find(line), std::string::npos) << all;
  EXPECT_EQ(all.find(line), all.rfind(line)) << "only the first call logs";
  EXPECT_EQ(call_row("ole32.dll", "CoInitialize", {0}), 0u);
  EXPECT_EQ(call_row("ole32.dll", "CoInitializeEx", {0, 2}), 0u);
  EXPECT_EQ(call_row("ole32.dll", "CoUninitialize", {}), 0u);
}

}  // namespace
