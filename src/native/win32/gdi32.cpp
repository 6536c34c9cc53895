// GDI32: the display's capabilities, memory device contexts, DIB sections
// whose pixels live on the guest heap, and text output that draws nothing.
#include "tarn/native/gdi32.h"

#include <SDL3/SDL.h>

#include <cmath>
#include <cstdint>
#include <cstring>

#include "tarn/log.h"
#include "tarn/native/boundary_diag.h"
#include "tarn/native/guest_heap.h"
#include "tarn/native/guest_memory.h"
#include "tarn/native/host_imports.h"
#include "tarn/native/win32_body.hpp"
#include "tarn/ui/ui.h"

namespace tarn::native {
namespace {

using win32::arg;

// The failure answer of SetTextColor. Zero would not do, because 0 is a real colour, black, and
// the one a new DC starts with.
constexpr std::uint32_t kClrInvalid = 0xFFFFFFFF;
constexpr std::uint32_t kOpaque = 2;

// A record of zeros is a free slot, so assigning Dc{} is all it takes to release one.
struct Dc {
  std::uint32_t live, text_colour, bk_mode;
};
// The height is kept as a row count without its sign, and size is the byte length of the guest
// block at pixels, which the slot owns while live is set.
struct Dib {
  std::uint32_t live, pixels, size;
  std::int32_t width;
  std::uint32_t height;
  std::uint16_t bits;
};
// A handle is the base plus the slot index, so slot 3 is 0x0D000004. A slot freed by DeleteDC is
// handed out again under the same handle value.
Dc g_dcs[kGdiDcs];
Dib g_dibs[kGdiDibs];
// Running totals for gdi32_report: deleting an object does not lower them, and the live counts
// come from scanning the tables instead.
unsigned long g_dcs_made = 0, g_dibs_made = 0, g_text_ignored = 0;
bool g_caps_said = false;

struct Display {
  int width, height, bpp, hz;
  bool measured;
};

// Falls back as a whole: unless SDL gives a mode and the presentation layer gives a pixel size,
// the caller gets 1024x768, 32 bpp, 60 Hz with measured false, not a mix of real and assumed
// values.
Display display() {
  Display d{1024, 768, 32, 60, false};
  std::uint32_t w = 0, h = 0;
  const SDL_DisplayMode* mode = SDL_GetDesktopDisplayMode(SDL_GetPrimaryDisplay());
  if (!mode || !presentation::display_pixel_size(&w, &h)) return d;
  d.measured = true;
  d.width = static_cast<int>(w);
  d.height = static_cast<int>(h);
  // Storage bits: an XRGB8888 desktop is 32 bpp to Windows, though SDL counts 24.
  int bits = static_cast<int>(SDL_BYTESPERPIXEL(mode->format)) * 8;
  // A format without a byte size gives 0 bits, which the guest could not use as a depth, so 32
  // stands in.
  d.bpp = bits > 0 ? bits : 32;
  // SDL reports fractional rates and uses 0 for unknown: 59.94 is rounded to 60, and 0 becomes 60
  // too.
  d.hz = mode->refresh_rate > 0 ? static_cast<int>(std::lround(mode->refresh_rate)) : 60;
  return d;
}

// X(index, answer from the display d)
#define TARN_DEVICE_CAPS(X)                                                                                    \
  X(0, 0x4000) X(2, 1) X(14, 1) X(4, d.width * 254 / 960) X(6, d.height * 254 / 960) X(8, d.width)            \
  X(118, d.width) X(10, d.height) X(117, d.height) X(12, d.bpp) X(108, d.bpp) X(24, -1) X(88, 96) X(90, 96)    \
  X(116, d.hz) X(38, 0) X(104, 0)

Dc* live_dc(std::uint32_t hdc) {
  // A handle below the base wraps to a huge index. The range tests run before g_dcs[i] is read, so
  // a foreign handle, 0 or a deleted DC ends as null.
  std::uint32_t i = hdc - kGdiDcBase;
  return hdc >= kGdiDcBase && i < kGdiDcs && g_dcs[i].live ? &g_dcs[i] : nullptr;
}

std::uint32_t CreateCompatibleDC(VexmCpu*) {
  for (int i = 0; i < kGdiDcs; ++i) {
    if (g_dcs[i].live) continue;
    // A new DC starts with black text and an opaque background, which the first SetTextColor and
    // SetBkMode calls hand back as the old values.
    g_dcs[i] = Dc{1, 0, kOpaque};
    ++g_dcs_made;
    return kGdiDcBase + static_cast<std::uint32_t>(i);
  }
  tarn_log_error("GDI32: all %d memory DCs are live; CreateCompatibleDC fails, which is what Windows does when the "
                 "system is out of them.\n",
                 kGdiDcs);
  return 0;
}

// Checks the header, sizes the image, finds a slot, allocates, and only then fills the slot, so a
// refusal leaves the table as it was. The DC, usage and offset arguments are not read.
std::uint32_t CreateDIBSection(VexmCpu* cpu) {
  std::uint32_t info = arg(cpu, 1), out_bits = arg(cpu, 3), section = arg(cpu, 4);
  // This exit comes before refuse, which writes through out_bits and so needs it to be non-zero.
  if (!info || !out_bits) return 0;
  auto refuse = [&] {
    guest_write32(out_bits, 0);
    return 0u;
  };
  if (section) {
    tarn_log_error("GDI32: CreateDIBSection with a SECTION handle (0x%08x), which this host does not implement -- the "
                   "pixels would have to live in that mapping.\n",
                   section);
    return refuse();
  }
  // Offsets in the BITMAPINFOHEADER: width at 4, height at 8, bit count at 14, compression at 16.
  std::uint32_t compression = guest_read32(info + 16);
  if (compression != 0) {
    tarn_log_error("GDI32: CreateDIBSection with compression %u; only BI_RGB (0) is implemented, and guessing at a "
                   "compressed layout would hand back pixels in the wrong format.\n",
                   compression);
    return refuse();
  }
  auto width = static_cast<std::int32_t>(guest_read32(info + 4));
  auto height = static_cast<std::int32_t>(guest_read32(info + 8));
  std::uint16_t bits = 0;
  // The bit count is a 16-bit field; a 32-bit read at 14 would also take in the low half of the
  // compression field.
  std::memcpy(&bits, guest_host_ptr(info + 14), 2);
  bool bits_ok = bits == 8 || bits == 16 || bits == 24 || bits == 32;
  // A negative height means a top-down bitmap and counts the same rows. It is widened before the
  // negation, since INT32_MIN has no positive 32-bit counterpart.
  std::uint64_t rows = height < 0 ? -std::int64_t{height} : height;
  // Rows are padded to 4 bytes: 3 pixels at 24 bpp are 72 bits, (72 + 31) / 32 = 3 words, so 12
  // bytes a row and 24 for two rows. With the accepted depths the product stays below 2^64.
  std::uint64_t size = width > 0 ? (std::uint64_t(width) * bits + 31) / 32 * 4 * rows : 0;
  // Sizes in 64 bits: a shape that wraps 32 bits or outgrows the heap is no shape.
  if (width <= 0 || height == 0 || height == INT32_MIN || !bits_ok || size > kGuestHeapSize) {
    tarn_log_error("GDI32: CreateDIBSection(%d x %d, %u bpp) -- refusing a shape this host cannot lay out.\n", width,
                   height, bits);
    return refuse();
  }
  // The slot is found before memory is taken, so a full table leaves no block to give back.
  int slot = 0;
  while (slot < kGdiDibs && g_dibs[slot].live) ++slot;
  if (slot == kGdiDibs) {
    tarn_log_error("GDI32: all %d DIB sections are live.\n", kGdiDibs);
    return refuse();
  }
  std::uint32_t pixels = guest_malloc(static_cast<std::uint32_t>(size));
  if (!pixels) {
    tarn_log_error("GDI32: no guest memory for a %u-byte DIB section\n", static_cast<std::uint32_t>(size));
    return refuse();
  }
  // ExtTextOutA draws nothing, so a guest that reads its glyph bitmap back finds these zeros.
  guest_fill_bytes(pixels, 0, static_cast<std::uint32_t>(size));
  g_dibs[slot] = Dib{1, pixels, static_cast<std::uint32_t>(size), width, static_cast<std::uint32_t>(rows), bits};
  ++g_dibs_made;
  guest_write32(out_bits, pixels);
  return kGdiDibBase + static_cast<std::uint32_t>(slot);
}

std::uint32_t DeleteDC(VexmCpu* cpu) {
  Dc* dc = live_dc(arg(cpu, 0));
  if (!dc) return 0;
  *dc = Dc{};
  return 1;
}

std::uint32_t DeleteObject(VexmCpu* cpu) {
  // Only DIB handles are known here. As in live_dc, a value below the base wraps and is turned
  // away before the table is indexed; other objects and repeated deletes answer 0.
  std::uint32_t object = arg(cpu, 0), i = object - kGdiDibBase;
  if (object < kGdiDibBase || i >= kGdiDibs || !g_dibs[i].live) return 0;
  // The block is freed first, because clearing the record loses its address.
  guest_free(g_dibs[i].pixels);
  g_dibs[i] = Dib{};
  return 1;
}

std::uint32_t ExtTextOutA(VexmCpu*) {
  // The old count is tested, so only the first call logs while later ones are still counted.
  if (g_text_ignored++ == 0) {
    tarn_log_error("GDI32: ExtTextOutA is IGNORED -- this host has no font rasteriser, so whatever bitmap the engine "
                   "is drawing glyphs into stays blank.\n  The call succeeds so the engine carries on; the total is in "
                   "the shutdown report.\n");
  }
  return 1;
}

std::uint32_t GetDeviceCaps(VexmCpu* cpu) {
  std::uint32_t index = arg(cpu, 1);
  // The display is asked again at each call, so the answers follow a changed desktop mode, while
  // the line about their source is logged once. The DC argument is not looked at.
  Display d = display();
  if (!g_caps_said) {
    g_caps_said = true;
    tarn_log_info("GDI32: GetDeviceCaps answering from %s: %dx%d, %d bpp, %d Hz\n",
                  d.measured ? "SDL's real desktop mode"
                             : "BUILT-IN DEFAULTS -- SDL could not report a display mode, so these are assumed, not "
                               "measured",
                  d.width, d.height, d.bpp, d.hz);
  }
// Turns each table row into a test that returns, so an unlisted index falls through to the error
// below. The millimetre rows assume 96 dpi: a width of 1920 gives 1920 * 254 / 960 = 508.
#define TARN_DEVICE_CAP(number, answer) \
  if (index == (number)) return static_cast<std::uint32_t>(answer);
  TARN_DEVICE_CAPS(TARN_DEVICE_CAP)
#undef TARN_DEVICE_CAP
  tarn_log_error("GDI32: GetDeviceCaps(index=%u) is not implemented. Returning 0, which for this index may be "
                 "indistinguishable from a real answer -- if the display behaves oddly, start here "
                 "(src/native/gdi32).\n",
                 index);
  return 0;
}

std::uint32_t SetBkMode(VexmCpu* cpu) {
  Dc* dc = live_dc(arg(cpu, 0));
  if (!dc) return 0;
  std::uint32_t old = dc->bk_mode;
  // The mode is stored unchecked and comes back from the next call. A failure answers 0, which
  // differs from the starting mode of 2.
  dc->bk_mode = arg(cpu, 1);
  return old;
}

std::uint32_t SetTextColor(VexmCpu* cpu) {
  Dc* dc = live_dc(arg(cpu, 0));
  if (!dc) return kClrInvalid;
  std::uint32_t old = dc->text_colour;
  dc->text_colour = arg(cpu, 1);
  return old;
}

// X(export name, stdcall argument count)
#define TARN_GDI32_ROWS(X)                                                                                  \
  X(CreateCompatibleDC, 1) X(CreateDIBSection, 6) X(DeleteDC, 1) X(DeleteObject, 1) X(ExtTextOutA, 9)     \
  X(GetDeviceCaps, 2) X(SetBkMode, 2) X(SetTextColor, 2)
// The argument count has to match the Win32 prototype: a stdcall callee pops its own arguments, so
// a wrong count would leave the guest's stack pointer off.
#define TARN_GDI32_ROW(name, args) {#name, 0, win32::stdcall_row<name, args>},
constexpr HostImport kRows[] = {TARN_GDI32_ROWS(TARN_GDI32_ROW)};
#undef TARN_GDI32_ROW

}  // namespace

void host_imports_register_gdi32() { host_imports_register("GDI32.dll", kRows, sizeof kRows / sizeof kRows[0]); }

void gdi32_report() {
  // Tests the running totals, not the live slots, so a run that deleted everything it made still
  // gets the full report.
  if (g_dcs_made == 0 && g_dibs_made == 0 && g_text_ignored == 0) {
    tarn_log_info("  gdi32: no memory DC or DIB section was ever created.\n");
    return;
  }
  int dcs = 0, dibs = 0;
  for (const Dc& dc : g_dcs) dcs += dc.live != 0;
  for (const Dib& dib : g_dibs) dibs += dib.live != 0;
  tarn_log_info("  gdi32: %lu memory DC(s) and %lu DIB section(s) created; %d and %d still live\n", g_dcs_made,
                g_dibs_made, dcs, dibs);
  if (g_text_ignored) {
    tarn_log_info("         %lu ExtTextOutA call(s) IGNORED -- no font rasteriser, so whatever they were drawing "
                  "into is blank\n",
                  g_text_ignored);
  }
}

}  // namespace tarn::native
