// Static TLS: which TLS directories register and at which index, what each
// thread's blocks hold, and the main thread's TEB.
#include "tarn/native/guest_teb.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "guest_world.hpp"
#include "host_rows.hpp"
#include "tarn/native/boundary_diag.h"
#include "tarn/native/guest_heap.h"
#include "tarn/native/guest_memory.h"
#include "tarn/native/pe_image.h"
#include "ziz_testing/child.hpp"
#include "ziz_testing/log_capture.hpp"

namespace {

using namespace ziz::host;
using namespace tarn::native;
namespace zt = ziz::testing;

// Offsets inside the image's one section (at rva 0x1000).
constexpr std::uint32_t kDirectory = 0x1000;
constexpr std::uint32_t kTemplate = 0x1040;  // 16 bytes 0x10..0x1F
// Registration writes the image's TLS index here. It starts as 0xEEEEEEEE because 0 is a valid
// index and a zeroed cell could not show whether it was written.
constexpr std::uint32_t kIndexCell = 0x1080;
// Holds a single entry, with zeros after it. If that entry is 0 the list ends at once and the
// image counts as having no callbacks.
constexpr std::uint32_t kCallbacks = 0x1090;
constexpr std::uint32_t kTebPage = kScratch + 0x20000;  // scratch stands in for a TEB

// The defaults describe a directory that registers: all 24 bytes, a 16-byte template, no zero fill
// and no callbacks. A case names only the fields in which it differs.
struct Tls {
  std::uint32_t directory_size = 24;
  std::uint32_t start = kTemplate;  // rvas
  std::uint32_t end = kTemplate + 16;
  std::uint32_t zero_fill = 0;
  std::uint32_t callbacks = 0;  // rva of the array, 0 for none
  std::uint32_t first_callback = 0;
  std::uint32_t index_cell = kIndexCell;
};

// A DLL at `base` whose TLS directory is as described.
zt::Bytes tls_image(std::uint32_t base, const Tls& t) {
  zt::Pe32Image img;
  img.image_base = base;
  zt::Pe32Section data{".tls", 0x1000};
  data.data.assign(0x100, 0);
  // Turns an rva into an address but leaves 0 alone, so that "no callbacks" stays a null pointer
  // instead of becoming the image base.
  auto va = [base](std::uint32_t rva) { return rva ? base + rva : 0; };
  // The field order is fixed by the PE format: template start, template end, index cell, callback
  // array, size of zero fill, characteristics. The first four are full addresses, not rvas.
  const std::uint32_t dir[6] = {va(t.start), va(t.end), va(t.index_cell), va(t.callbacks), t.zero_fill, 0};
  for (int i = 0; i < 6; ++i) zt::put_u32(data.data, kDirectory - 0x1000 + 4 * i, dir[i]);
  for (std::uint32_t i = 0; i < 16; ++i) data.data[kTemplate - 0x1000 + i] = static_cast<std::uint8_t>(0x10 + i);
  zt::put_u32(data.data, kIndexCell - 0x1000, 0xEEEEEEEE);
  zt::put_u32(data.data, kCallbacks - 0x1000, t.first_callback);
  img.sections = {data};
  // Only the size stated in the header varies. The six fields are written in full even when the
  // case declares 23 bytes.
  img.set_directory(zt::pe32::kTlsDirectory, kDirectory, t.directory_size);
  return img.build();
}

// Each image gets a base and a name of its own.
std::uint32_t map_tls_image(const Tls& t) {
  // The counter yields both base and name, so the first image is tls0.dll at 0x25000000 and the
  // next tls1.dll at 0x25010000. The base must be worked out before the name increments the
  // counter.
  static int n = 0;
  std::uint32_t base = 0x25000000 + 0x10000 * static_cast<std::uint32_t>(n);
  return map_module("tls" + std::to_string(n++) + ".dll", tls_image(base, t));
}

// Taken before and after an operation, this shows whether it gave back all the guest memory it
// took.
std::uint32_t heap_used() {
  std::uint32_t used = 0, free = 0, blocks = 0;
  guest_heap_stats(&used, &free, &blocks);
  return used;
}

// Having no TLS directory is a success without a log line: the result is 1. A directory that
// cannot be honoured gives 0 and a line naming the image. In neither case may an index be written.
TEST(GuestTeb, DirectoriesThatDoNotRegister) {
  bring_up_heap();
  struct Case {
    const char* name;
    Tls tls;
    int result;
    const char* line;  // "%08x" takes the image base; null for no line
  } cases[] = {
      {"a directory of 23 bytes is none", {.directory_size = 23}, 1, nullptr},
      {"a template ending before it starts", {.start = kTemplate + 8, .end = kTemplate}, 0,
       "static tls: image at 0x%08x has a TLS template that ends (0x%08x) before it starts (0x%08x)"},
      {"a TLS callback", {.callbacks = kCallbacks, .first_callback = 0x10001234}, 0,
       "static tls: image at 0x%08x declares TLS callback 0x10001234; this host does not run TLS callbacks, so its "
       "threads would start with state the image never initialised"},
      {"an index cell outside the image", {.index_cell = 0x8000}, 0,
       "static tls: image at 0x%08x has a TLS directory naming memory that is not mapped (template "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::uint32_t base = map_tls_image(c.tls);
    zt::CaptureLog log;
    EXPECT_EQ(guest_teb_register_image(base), c.result);
    EXPECT_EQ(guest_read32(base + kIndexCell), 0xEEEEEEEEu) << "no index was written";
    if (!c.line) {
      EXPECT_TRUE(log.lines().empty()) << log.all();
      continue;
    }
    char want[512];
    // The three addresses are passed for each line, though only the template case prints them all.
    // snprintf ignores arguments left over after the format ends.
    std::snprintf(want, sizeof want, c.line, base, base + c.tls.end, base + c.tls.start);
    EXPECT_NE(log.all().find(want), std::string::npos) << log.all();
  }
}

// Registers four images, attaches two TEBs and compares their blocks byte by byte, then checks
// that detaching returns the heap to where it was.
TEST(GuestTeb, EachThreadGetsItsOwnCopyOfEveryTemplate) {
  bring_up_heap();
  struct Case {
    const char* name;
    Tls tls;
    std::uint32_t block_bytes;  // template + zero fill, at least 1
  } cases[] = {
      {"16 template bytes and a callback array ending at once", {.callbacks = kCallbacks}, 16},
      {"an empty template with 16 zero-filled", {.end = kTemplate, .zero_fill = 16}, 16},
      {"neither template nor zero fill", {.end = kTemplate}, 1},
      {"8 template bytes and 8 zero-filled", {.end = kTemplate + 8, .zero_fill = 8}, 16},
  };
  // Later indices are compared with the first one received, so the test does not depend on that
  // being 0.
  std::uint32_t first_index = 0;
  std::uint32_t bases[4];
  for (std::uint32_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(cases[i].name);
    bases[i] = map_tls_image(cases[i].tls);
    zt::CaptureLog log;
    ASSERT_EQ(guest_teb_register_image(bases[i]), 1);
    std::uint32_t index = guest_read32(bases[i] + kIndexCell);
    if (i == 0) first_index = index;
    EXPECT_EQ(index, first_index + i) << "indices follow the order of registration";
    char line[200];
    std::snprintf(line, sizeof line, "static tls: image at 0x%08x is TLS index %u (%u template byte(s) + %u "
                  "zero-filled)", bases[i], index, cases[i].tls.end - cases[i].tls.start, cases[i].tls.zero_fill);
    EXPECT_NE(log.all().find(line), std::string::npos) << log.all();
  }

  // Measured after registration and before the first attach, so the comparison at the end covers
  // just the arrays and blocks of the two threads.
  std::uint32_t used = heap_used();
  ASSERT_EQ(guest_teb_tls_attach(kTebPage), 1);
  std::uint32_t array = guest_read32(kTebPage + kTebTlsArray);
  ASSERT_NE(array, 0u);
  for (std::uint32_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(cases[i].name);
    // The array has one 4-byte slot per TLS index, each holding the address of this thread's
    // block. Even an image with neither template nor zero fill needs a block that is not null.
    std::uint32_t block = guest_read32(array + 4 * (first_index + i));
    ASSERT_NE(block, 0u);
    std::uint32_t template_bytes = cases[i].tls.end - cases[i].tls.start;
    const auto* got = static_cast<const std::uint8_t*>(guest_host_ptr(block));
    for (std::uint32_t b = 0; b < cases[i].block_bytes; ++b) {
      // For 8 template bytes and 8 zero-filled, bytes 0 to 7 are 0x10 to 0x17 and bytes 8 to 15
      // are 0. The image holds 0x18 to 0x1F at that place, so copying past the template's end
      // would show.
      EXPECT_EQ(got[b], b < template_bytes ? 0x10 + b : 0) << "byte " << b;
    }
  }
  // The template is read when a thread gets its blocks, not when it registers.
  std::uint32_t first_block = guest_read32(array + 4 * first_index);
  *static_cast<std::uint8_t*>(guest_host_ptr(bases[0] + kTemplate)) = 0x99;
  std::uint32_t second_teb = kTebPage + 0x800;
  ASSERT_EQ(guest_teb_tls_attach(second_teb), 1);
  std::uint32_t second_block = guest_read32(guest_read32(second_teb + kTebTlsArray) + 4 * first_index);
  EXPECT_NE(second_block, first_block);
  EXPECT_EQ(*static_cast<std::uint8_t*>(guest_host_ptr(second_block)), 0x99);
  // The first thread's block keeps the old byte, which shows it is a copy and not a view of the
  // image.
  EXPECT_EQ(*static_cast<std::uint8_t*>(guest_host_ptr(first_block)), 0x10);

  guest_teb_tls_detach(second_teb);
  guest_teb_tls_detach(kTebPage);
  EXPECT_EQ(guest_read32(kTebPage + kTebTlsArray), 0u);
  EXPECT_EQ(heap_used(), used) << "detach frees every block and the array";
  // Repeats the detach on a TEB whose array pointer is already 0; it has to return without
  // stopping the process.
  guest_teb_tls_detach(kTebPage);
}

// Each body needs a process where no image has registered and the main TEB is not yet mapped, so
// each runs in a child. It returns 0 when all went well and otherwise a number telling which step
// failed.
TEST(GuestTeb, LimitsAndFailuresInAFreshProcess) {
  bring_up_heap();
  struct Case {
    const char* name;
    int (*body)();
    const char* line;
  } cases[] = {
      {"no TLS image: no array at all",
       [] {
                std::uint32_t used = heap_used();
         // A stale value is planted first: attach must store 0 itself when there is nothing to
         // allocate, not just leave the field as it found it.
         guest_write32(kTebPage + kTebTlsArray, 0x1234);
         return guest_teb_tls_attach(kTebPage) == 1 && guest_read32(kTebPage + kTebTlsArray) == 0 &&
                        heap_used() == used
                    ? 0
                    : 1;
       },
       nullptr},
      {"a ninth TLS image",
       [] {
         // Eight images must be accepted before the ninth is refused. Code 1 means the limit came
         // too early, code 2 that it did not come at all.
         for (int i = 0; i < 8; ++i) {
           if (guest_teb_register_image(map_tls_image({})) != 1) return 1;
         }
         return guest_teb_register_image(map_tls_image({})) == 0 ? 0 : 2;
       },
       "static tls: more than 8 images declare TLS"},
      {"blocks the heap cannot give",
       [] {
                if (guest_teb_register_image(map_tls_image({})) != 1) return 1;
         // 0xFFFFFF00 zero-filled bytes plus the 16 of the template make 0xFFFFFF10, or
         // 4294967056. That still fits 32 bits, so the heap sees the true size and fails on it.
         if (guest_teb_register_image(map_tls_image({.zero_fill = 0xFFFFFF00u})) != 1) return 2;
         std::uint32_t used = heap_used();
         // The failure concerns index 1, but nothing may be left over from index 0 either: the
         // heap is back at its old level and the TEB has no array.
         return guest_teb_tls_attach(kTebPage) == 0 && guest_read32(kTebPage + kTebTlsArray) == 0 &&
                        heap_used() == used
                    ? 0
                    : 3;
       },
       "static tls: no guest memory for TLS index 1's 4294967056 byte(s)"},
      {"the main TEB, once",
       [] {
         // 0xFFFFFFFF in the first field marks the end of the thread's exception handler chain, so
         // a new thread starts with no handlers.
         if (guest_teb_main_init() != kMainTebPage || guest_read32(kMainTebPage) != 0xFFFFFFFFu ||
             guest_read32(kMainTebPage + kTebTlsArray) != 0) {
           return 1;
         }
         // A second call finds the fixed page already taken and reports 0 instead of handing out
         // the same TEB again.
         return guest_teb_main_init() == 0 ? 0 : 2;
       },
       "guest teb: could not map the main thread's TEB at 0x000a0000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    zt::ChildResult r = zt::run_child([&c] {
      bring_up_heap();
      return c.body();
    });
    EXPECT_EQ(r.exit_code, 0) << r.err;
    if (c.line) {
      EXPECT_NE(r.err.find(c.line), std::string::npos) << r.err;
    }
  }
}

}  // namespace
