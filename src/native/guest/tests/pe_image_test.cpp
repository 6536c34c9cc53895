// The PE loader over images written field by field: what maps, where, with
// which fixups, what the readers find, and every refusal with its one line.
#include "tarn/native/pe_image.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tarn/native/guest_memory.h"
#include "ziz_testing/log_capture.hpp"
#include "ziz_testing/pe32.hpp"
#include "ziz_testing/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace zt = ziz::testing;
using zt::Bytes;

// Builds small PE32 images in memory, writes them to a temporary file, maps that file with pe_map
// and compares guest memory, reader results and log lines with what the image's fields call for.
// The cases start from one small DLL: helpers append a table to it or overwrite a single field of
// the built bytes. The fixture's map() joins the steps: it writes the file, clears the log, maps,
// and remembers each success so that TearDown can release it. The DLLs share one preferred base,
// so a test that maps several in a row has to unmap each before the next.
constexpr std::uint32_t kBase = 0x10000000;
constexpr std::uint32_t kMoved = 0x20000000;  // first 64 KiB boundary of the modules window
// An absolute guest address, 0x10001000, so it is right only while the image sits at kBase. After
// a move to kMoved a fixup has to turn it into 0x20001000.
constexpr std::uint32_t kPointer = kBase + 0x1000;

// Reads through guest_memory_try_read, so an unmapped address fails the expectation and gives 0
// instead of faulting. A 0 counts as the memory's content only when that expectation held.
std::uint32_t guest_u32(std::uint32_t addr) {
  std::uint32_t v = 0;
  EXPECT_EQ(guest_memory_try_read(addr, &v, 4), 1) << std::hex << addr;
  return v;
}

// A DLL at 0x10000000 whose code holds three pointers to itself (rva 0x1004,
// 0x1008, 0x100C) and whose relocation directory fixes the first.
zt::Pe32Image dll(std::vector<zt::Pe32RelocBlock> blocks = {{0x1000, {0x3004}}}) {
  zt::Pe32Image img;
  zt::Pe32Section text{".text", 0x1000};
  // The filler is nonzero and goes on past the last pointer, which ends at offset 0x10. The test
  // of a short virtual size needs that, to tell bytes that were not copied from bytes that were.
  text.data.assign(0x20, 0x90);
  for (std::size_t at : {4, 8, 12}) zt::put_u32(text.data, at, kPointer);
  // An entry keeps its type in the top 4 bits and its offset within the block's page in the low
  // 12: 0x3004 is type 3 (HIGHLOW) at 0x1000 + 0x004 = 0x1004. With an 8-byte block header and one
  // 2-byte entry, the default directory is 10 bytes long.
  zt::Pe32Table relocs = zt::pe32_relocations(0x2000, blocks);
  img.sections = {text, {".reloc", 0x2000, {}, relocs.data}};
  img.set_directory(zt::pe32::kRelocationDirectory, relocs.rva, relocs.size);
  return img;
}

// The same DLL with one more section at 0x3000 holding a table.
zt::Pe32Image dll_with(const zt::Pe32Table& table, int directory) {
  zt::Pe32Image img = dll();
  // The table starts at 0x3000, so the image grows by a page and ends at 0x4000. The refusal cases
  // pick their bad RVAs against that end.
  img.sections.push_back({".data", table.rva, {}, table.data});
  img.set_directory(directory, table.rva, table.size);
  return img;
}

// The first DLL has one import by name and one by ordinal; the ordinal is wider than 16 bits on
// purpose, to show the cut to 0x2345. The second DLL has no lookup table, which makes the loader
// read the names from the address slots.
zt::Pe32Imports kImports = zt::pe32_imports(
    0x3000, {{"KERNEL32.dll", {{"Sleep"}, {"", 0x12345}}}, {"zevIVUrud.dll", {{"ZevStubValue"}}, false}});

// The entries cover the lookups' edge cases: mixed case for the sort order, two names at one
// address for ties, and an RVA inside the directory itself, which PE defines as a forwarder and
// not as code.
zt::Pe32Table kExports = zt::pe32_exports(0x3000, "stand-in.dll",
                                          {{"Alpha", 0x1100},
                                           {"beta", 0x1200},
                                           {"Gamma", 0x1300},
                                           {"Twin1", 0x1400},
                                           {"Twin2", 0x1400},
                                           {"Forward", 0x3004}});  // inside the export directory

// The table always holds all 24 bytes; size is only what the data directory claims. A claim of 23
// therefore tests the length check and not missing data.
zt::Pe32Table tls_table(std::uint32_t size) {
  zt::Pe32Table t;
  // The first four words of a TLS directory are absolute addresses, not RVAs, so they include
  // kBase. They are right as written only for an image that did not move.
  for (std::uint32_t v : {kBase + 0x3100, kBase + 0x3104, kBase + 0x3108, kBase + 0x310C, 0x10u, 0u}) {
    zt::add_u32(t.data, v);
  }
  t.rva = 0x3000;
  t.size = size;
  return t;
}

// The bytes with a u32 (or u16) at an RVA replaced.
Bytes patched(const zt::Pe32Image& img, std::uint32_t rva, std::uint32_t value, int width = 4) {
  // Works on the finished file, so the builder cannot recompute the damaged field. The RVA has to
  // lie in a part of the image that the file backs, otherwise no file offset is found and the
  // expectation fails.
  Bytes b = img.build();
  std::size_t off = 0;
  EXPECT_TRUE(zt::pe32_file_offset(b, rva, &off)) << std::hex << rva;
  (width == 2 ? zt::put_u16 : zt::put_u32)(b, off, value);
  return b;
}

// Owns whatever a test maps through map() and the page that block_base() takes. Tests that call
// pe_map or pe_map_anon_low directly have to clean up for themselves.
class PeImage : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = (dir_ / "stand-in.dll").string();
  }
  void TearDown() override {
    // Images that a test already unmapped come through here again, with their base at 0. This
    // works only because tests unmap the entry in mapped_ and not the copy that map_ok returned,
    // whose base would still be set.
    for (::PeImage& img : mapped_) pe_unmap(&img);
    if (blocked_) guest_memory_release(kBase, 0x1000);
  }

  // Writes the bytes as the test's image file and maps it; lines logged on
  // the way are in log_.
  int map(const Bytes& bytes, ::PeImage* out) {
    zt::write_bytes(path_, bytes);
    // Cleared after writing and before mapping, so a test that maps many images can count the
    // lines of the latest one alone.
    log_.clear();
    int rc = pe_map(path_.c_str(), out);
    // Stores a copy of the descriptor. To unmap early, use mapped_.back(), so that TearDown sees
    // the cleared base.
    if (rc == 0) mapped_.push_back(*out);
    return rc;
  }
  ::PeImage map_ok(const Bytes& bytes) {
    ::PeImage img{};
    EXPECT_EQ(map(bytes, &img), 0) << log_.all();
    return img;
  }
  // Takes the preferred base, so the next image has to move.
  void block_base() {
    // One page is enough: an image that wants kBase cannot be placed over any part that is taken.
    // The page stays until TearDown, so it holds for each later map in the same test.
    ASSERT_EQ(guest_memory_map_fixed(kBase, 0x1000, PROT_READ), 0);
    blocked_ = true;
  }
  // Fills the image's path into an expected message. A format without %s is fine too, as printf
  // ignores surplus arguments.
  std::string line(const char* format) const {
    char text[1024];
    std::snprintf(text, sizeof text, format, path_.c_str());
    return text;
  }

  zt::TempDir dir_;
  std::string path_;
  zt::CaptureLog log_;
  std::vector<::PeImage> mapped_;
  bool blocked_ = false;
};

TEST_F(PeImage, ImageAtItsPreferredBaseIsCopiedAsItIs) {
  zt::Pe32Image img = dll();
  // Ends the section right after the third pointer, which occupies 0x100C to 0x100F. The word at
  // 0x1010 then has to read as zero although the file has 0x90 bytes there.
  img.sections[0].virtual_size = 0x10;  // the file's 0x200 raw bytes are copied only this far
  ::PeImage got = map_ok(img.build());
  EXPECT_EQ(got.base, kBase);
  EXPECT_EQ(got.preferred_base, kBase);
  EXPECT_EQ(got.size, 0x3000u);
  EXPECT_EQ(got.sections, 2u);
  EXPECT_TRUE(log_.lines().empty()) << log_.all();
  EXPECT_EQ(guest_u32(kBase + 0x1004), kPointer);
  EXPECT_EQ(guest_u32(kBase + 0x100C), kPointer);
  EXPECT_EQ(guest_u32(kBase + 0x1010), 0u) << "the file holds 0x90 here";
  EXPECT_EQ(guest_u32(kBase + 0x3C), img.pe_offset) << "the headers are mapped too";
  EXPECT_EQ(pe_entry_rva(kBase), 0x1000u);
  EXPECT_EQ(pe_is_dll(kBase), 1);

  // Unmapping has to clear the descriptor and free the pages, and the readers then have to answer
  // for that base as if no image had been there.
  pe_unmap(&mapped_.back());
  EXPECT_EQ(mapped_.back().base, 0u);
  EXPECT_EQ(guest_memory_is_readable(kBase, 1), 0);
  EXPECT_EQ(pe_entry_rva(kBase), 0u);

  // An image without relocations is acceptable as long as it gets its preferred base, since its
  // pointers are already right.
  zt::Pe32Image exe = dll({});
  exe.dll = false;
  exe.image_base = 0x00400000;
  map_ok(exe.build());
  EXPECT_EQ(pe_is_dll(0x00400000), 0);
}

TEST_F(PeImage, MovedImageGetsItsRelocationsApplied) {
  // A block's third member, where given, is the size its header claims, whatever entries follow
  // it. These odd directories do not refuse the image: the walk stops early or skips, and the
  // fixups made so far stay.
  struct Case {
    const char* name;
    std::vector<zt::Pe32RelocBlock> blocks;
    // The count leaves out padding entries of type 0. A claimed size of 11 leaves 3 bytes after
    // the 8-byte header, so one entry counts and the odd byte does not.
    unsigned fixups;
    std::vector<std::uint32_t> fixed;  // rvas of pointers that moved; the others stay
  } cases[] = {
      {"one HIGHLOW", {{0x1000, {0x3004}}}, 1, {0x1004}},
      {"padding is skipped", {{0x1000, {0x3004, 0x0000}}}, 1, {0x1004}},
      {"two blocks", {{0x1000, {0x3004, 0x3008}}, {0x1000, {0x300C}}}, 3, {0x1004, 0x1008, 0x100C}},
      {"a block of size 8 has no entries", {{0x1000, {}, 8}, {0x1000, {0x3008}}}, 1, {0x1008}},
      {"a block below 8 bytes ends the walk", {{0x1000, {}, 4}, {0x1000, {0x3008}}}, 0, {}},
      {"a block past the directory ends the walk", {{0x1000, {0x3004}}, {0x1000, {0x3008}, 0x40}}, 1, {0x1004}},
      {"half an entry is no entry", {{0x1000, {0x3004, 0x3008}, 11}}, 1, {0x1004}},
  };
  // Taken once for the whole loop. Each pass unmaps its image at the end, which frees kMoved and
  // lets the next one land there again.
  block_base();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::PeImage got = map_ok(dll(c.blocks).build());
    EXPECT_EQ(got.base, kMoved);
    EXPECT_EQ(got.preferred_base, kBase);
    char relocated[512];
    std::snprintf(relocated, sizeof relocated, "pe_map: %s relocated 0x10000000 -> 0x20000000, %u fixups applied",
                  path_.c_str(), c.fixups);
    ASSERT_EQ(log_.lines().size(), 1u) << log_.all();
    EXPECT_NE(log_.lines()[0].find(relocated), std::string::npos) << log_.all();
    for (std::uint32_t rva : {0x1004u, 0x1008u, 0x100Cu}) {
      bool moved = std::find(c.fixed.begin(), c.fixed.end(), rva) != c.fixed.end();
      // A pointer that no entry names has to keep its old value, 0x10001000, even in a moved
      // image. This catches a loader that fixes too much as well as one that fixes too little.
      EXPECT_EQ(guest_u32(kMoved + rva), moved ? kPointer - kBase + kMoved : kPointer) << std::hex << rva;
    }
    pe_unmap(&mapped_.back());
  }
}

TEST_F(PeImage, MalformedImagesAreRefusedWithOneLineAndLeaveNothingMapped) {
  // Each row breaks one thing in an otherwise good image and names the message it has to cause.
  // The builder's fields are used where it writes them as given; put_u32, put_u16 and patched()
  // change the finished bytes where the damage has to be made behind its back.
  struct Case {
    const char* name;
    // Several values sit just past a limit. An e_lfanew of size - 119 leaves one byte less than
    // signature, file header and fixed optional header need (4 + 20 + 96). The section headers end
    // at 0x80 + 24 + 224 + 2 * 40 = 0x1c8, beyond a SizeOfHeaders of 0x100. A fixup at 0x2ffe
    // would write up to 0x3001, past the image's end at 0x3000.
    std::function<Bytes()> bytes;
    // True for the cases about relocation or placement, which are reached only when the image
    // cannot have its preferred base.
    bool moves;         // the preferred base is taken
    // Matched as a part of the logged line, so it may leave out a value that depends on the size
    // of the built file.
    const char* line;   // %s is the image's path
  } cases[] = {
      {"63 bytes", [] { return Bytes(63, 'M'); }, false, "pe_map: %s is not a file with a DOS header"},
      {"no MZ", [] { Bytes b = dll().build(); b[0] = 'X'; return b; }, false, "pe_map: %s has no MZ signature"},
      {"e_lfanew past the end",
       [] { Bytes b = dll().build(); zt::put_u32(b, 0x3C, 0x10000); return b; }, false,
       "pe_map: %s has no PE header at 0x10000"},
      {"PE header cut short",
       [] { Bytes b = dll().build(); zt::put_u32(b, 0x3C, static_cast<std::uint32_t>(b.size() - 119)); return b; },
       false, "has no PE header at 0x"},
      {"wrong signature", [] { Bytes b = dll().build(); b[0x80] = 'Q'; return b; }, false,
       "pe_map: %s has no PE header at 0x80"},
      {"PE32+", [] { zt::Pe32Image i = dll(); i.magic = 0x20B; return i.build(); }, false,
       "pe_map: %s is not PE32 (optional magic 0x20b); this runtime targets 32-bit images only"},
      {"section table past the file",
       [] { Bytes b = dll().build(); zt::put_u16(b, 0x80 + 4 + zt::pe32::kNumberOfSections, 0x4000); return b; },
       false, "pe_map: %s is damaged: its 16384 section headers run past the end of the file"},
      {"SizeOfHeaders short of the section table",
       [] { zt::Pe32Image i = dll(); i.size_of_headers = 0x100; return i.build(); }, false,
       "pe_map: %s is damaged: SizeOfHeaders 0x100 does not cover its section headers (0x1c8 bytes)"},
      {"SizeOfHeaders past the file",
       [] { Bytes b = dll().build(); zt::put_u32(b, 0x80 + 24 + zt::pe32::kSizeOfHeaders, 0x100000); return b; },
       false, "pe_map: %s is damaged: SizeOfHeaders 0x100000 runs past the end of the file"},
      {"SizeOfHeaders past the image",
       [] { zt::Pe32Image i = dll(); i.sections.clear(); i.size_of_image = 0x100; return i.build(); }, false,
       "pe_map: %s is damaged: SizeOfHeaders 0x200 exceeds SizeOfImage 0x100"},
      {"raw data past the file",
       [] { zt::Pe32Image i = dll(); i.sections[1].raw_size = 0x1000; i.sections[1].virtual_size = 0x1000;
            // Raw and virtual size are raised together, so that the section really asks for the
            // 0x1000 bytes the file does not have. A small virtual size would limit the copy, as
            // the first test shows.
            return i.build(); }, false,
       "pe_map: section 1 of %s runs past the file"},
      {"section past SizeOfImage", [] { zt::Pe32Image i = dll(); i.size_of_image = 0x2000; return i.build(); },
       false, "pe_map: %s is damaged: section 1 (rva 0x2000, 0xa bytes) runs past SizeOfImage 0x2000"},
      {"section over the headers",
       [] { zt::Pe32Image i = dll(); i.sections.push_back({".hdr", 0, {}, Bytes(0x10, 'X')}); return i.build(); },
       false,
       "pe_map: %s is damaged: a section overwrites its headers, or SizeOfHeaders 0x200 leaves part of them out"},
      {"moved without relocations",
       [] { zt::Pe32Image i = dll(); i.set_directory(zt::pe32::kRelocationDirectory, 0, 0); return i.build(); },
       true,
       "pe_map: %s had to move from 0x10000000 to 0x20000000 and has NO relocation directory. Its data pointers "
       "cannot be fixed, so it would run against the wrong addresses."},
      {"relocations outside the image",
       [] { zt::Pe32Image i = dll(); i.set_directory(zt::pe32::kRelocationDirectory, 0x9000, 12); return i.build(); },
       true, "pe_map: %s is damaged: its relocation directory (rva 0x9000, 0xc bytes) lies outside the image"},
      {"fixup outside the image", [] { return dll({{0x7000, {0x3004}}}).build(); }, true,
       "pe_map: %s is damaged: its fixup at rva 0x7004 lies outside the image"},
      {"fixup across the image's end", [] { return dll({{0x2000, {0x3FFE}}}).build(); }, true,
       "pe_map: %s is damaged: its fixup at rva 0x2ffe lies outside the image"},
      {"fixup in the headers", [] { return dll({{0, {0x303C}}}).build(); }, true,
       "pe_map: %s is damaged: a fixup lands in its headers"},
      {"relocation type 10", [] { return dll({{0x1000, {0xA004}}}).build(); }, true,
       "pe_map: relocation type 10 at rva 0x1004 is not HIGHLOW; a 32-bit image should not contain one, so this "
       "is not safe to skip"},
      {"no room anywhere", [] { zt::Pe32Image i = dll(); i.size_of_image = 0x2100000; return i.build(); }, true,
       "pe_map: %s wants 0x10000000, which is taken, and no free span of 34603008 bytes was found below 4 GB. Guest "
       "pointers are 32-bit, so there is nowhere else to put it."},
      {"import descriptors outside the image",
       [] { zt::Pe32Image i = dll(); i.set_directory(zt::pe32::kImportDirectory, 0x2FF0, 40); return i.build(); },
       false, "pe_map: %s is damaged: its import descriptor at rva 0x2ff0 lies outside the image"},
      {"DLL name outside the image",
       [] { return patched(dll_with(kImports, zt::pe32::kImportDirectory), 0x3000 + 12, 0x7FFFFFFF); }, false,
       "pe_map: %s is damaged: the DLL name at rva 0x7fffffff of an import descriptor runs outside the image"},
      {"DLL name without its end",
       [] {
         // Adds a last page filled with 'A', so a name that starts in it meets no terminating zero
         // before the image ends.
         zt::Pe32Image i = dll_with(kImports, zt::pe32::kImportDirectory);
         i.sections.push_back({".fill", 0x4000, {}, Bytes(0x1000, 'A')});
         // The name starts inside the image, at 0x4F00, and runs through 0x100 bytes to the end at
         // 0x5000. Checking only where it starts would let this one through.
         return patched(i, 0x3000 + 12, 0x4F00);
       },
       false, "pe_map: %s is damaged: the DLL name at rva 0x4f00 of an import descriptor runs outside the image"},
      {"lookup table outside the image",
       [] { return patched(dll_with(kImports, zt::pe32::kImportDirectory), 0x3000, 0x5000); }, false,
       "pe_map: %s is damaged: the import lookup table of KERNEL32.dll runs outside the image at rva 0x5000"},
      {"import name outside the image",
       [] {
         // The first word of an import descriptor is the RVA of its lookup table, so this is where
         // the entry for the first import, Sleep, is found.
         std::uint32_t first_lookup = zt::get_u32(kImports.data, 0);
         // Overwrites that entry with the RVA of a name beyond the image. The top bit of 0x6000 is
         // clear, so it still counts as an import by name.
         return patched(dll_with(kImports, zt::pe32::kImportDirectory), first_lookup, 0x6000);
       },
       false, "pe_map: %s is damaged: the name of an import from KERNEL32.dll runs outside the image (rva 0x6000)"},
      {"address slots outside the image",
       [] { return patched(dll_with(kImports, zt::pe32::kImportDirectory), 0x3000 + 16, 0x3FFC); }, false,
       "pe_map: %s is damaged: the import address slot of KERNEL32.dll at rva 0x4000 lies outside the image"},
      {"address slot in the headers",
       [] { return patched(dll_with(kImports, zt::pe32::kImportDirectory), 0x3000 + 16, 0x100); }, false,
       "pe_map: %s is damaged: the import address slot of KERNEL32.dll at rva 0x100 lies in its headers"},
      {"export directory outside the image",
       [] { zt::Pe32Image i = dll(); i.set_directory(zt::pe32::kExportDirectory, 0x2FE0, 40); return i.build(); },
       false, "pe_map: %s is damaged: its export directory at rva 0x2fe0 lies outside the image"},
      {"export name table outside the image",
       [] { return patched(dll_with(kExports, zt::pe32::kExportDirectory), 0x3000 + 32, 0x3FF0); }, false,
       "pe_map: %s is damaged: its export name table (rva 0x3ff0, 6 entries) runs outside the image"},
      {"export name outside the image",
       [] { return patched(dll_with(kExports, zt::pe32::kExportDirectory), 0x3000 + 40 + 24, 0x8000); }, false,
       "pe_map: %s is damaged: the name of export 0 runs outside the image"},
      {"export ordinal past the address table",
       [] { return patched(dll_with(kExports, zt::pe32::kExportDirectory), 0x3000 + 40 + 48, 6, 2); },
       false, "pe_map: %s is damaged: export Alpha names a function past its 6-entry address table"},
      {"TLS directory outside the image",
       [] { zt::Pe32Image i = dll(); i.set_directory(zt::pe32::kTlsDirectory, 0x2FF0, 24); return i.build(); },
       false, "pe_map: %s is damaged: its TLS directory at rva 0x2ff0 lies outside the image"},
  };
  // Needed by the rows that move. The others are given a different base below, so the blocked page
  // does not affect them.
  block_base();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Compared again after the refusal, to show that pages mapped before the damage was found were
    // given back.
    GuestRegionUse before = guest_memory_region_use(0, 0);
    ::PeImage got{1, 2, 3, 4};
    // A moving image is mapped over the taken base; others at a base of their own.
    Bytes bytes = c.bytes();
    // A case whose headers cannot be located, such as the 63-byte file, has no ImageBase to change
    // and is mapped as it is.
    zt::Pe32Offsets o;
    if (!c.moves && zt::pe32_offsets(bytes, &o) && o.optional + zt::pe32::kImageBase + 4 <= bytes.size()) {
      // Gives the image a free base. Otherwise it would have to move, which brings in the
      // relocation step and its own log line, and each row allows exactly one line.
      zt::put_u32(bytes, o.optional + zt::pe32::kImageBase, 0x11000000);
    }
    EXPECT_EQ(map(bytes, &got), -1);
    // The descriptor started with nonzero values, so a base of 0 shows that the failed call
    // cleared it.
    EXPECT_EQ(got.base, 0u);
    ASSERT_EQ(log_.lines().size(), 1u) << log_.all();
    EXPECT_NE(log_.lines()[0].find("[tarn:error] "), std::string::npos) << log_.all();
    EXPECT_NE(log_.lines()[0].find(line(c.line)), std::string::npos) << log_.all();
    EXPECT_EQ(guest_memory_region_use(0, 0).mapped_now, before.mapped_now);
  }

  // These two calls go to pe_map directly and not through map(), so the log of the last case has
  // to be cleared by hand.
  log_.clear();
  ::PeImage got{};
  EXPECT_EQ(pe_map((dir_ / "absent.dll").c_str(), &got), -1);
  // A directory exists and can be opened for reading on Linux, so it needs a refusal of its own,
  // apart from the missing file.
  EXPECT_EQ(pe_map(dir_.path().c_str(), &got), -1);
  ASSERT_EQ(log_.lines().size(), 2u);
  EXPECT_NE(log_.lines()[0].find("pe_map: cannot open " + (dir_ / "absent.dll").string() +
                                 ": No such file or directory"),
            std::string::npos);
  EXPECT_NE(log_.lines()[1].find("pe_map: cannot open " + dir_.string() + ": Is a directory"), std::string::npos);
}

struct Bound {
  std::string dll;
  std::string name;  // "(null)" for an import by ordinal
  int by_ordinal;
  std::uint32_t ordinal;
};

std::uint32_t resolve(const char* dll, const char* name, int by_ordinal, std::uint32_t ordinal, void* ctx) {
  static_cast<std::vector<Bound>*>(ctx)->push_back({dll, name ? name : "(null)", by_ordinal, ordinal});
  if (by_ordinal) return 0;
  return std::strcmp(name, "Sleep") == 0 ? 0x000C0010 : 0x20100000;
}

TEST_F(PeImage, BindingCallsTheResolverOnceForEveryImport) {
  map_ok(dll_with(kImports, zt::pe32::kImportDirectory).build());
  std::vector<Bound> calls;
  // Start at -1 so that counts the loader failed to write cannot pass for real ones.
  int bound = -1, unbound = -1;
  // An import that the resolver cannot supply is counted but is no error: the result is 0 although
  // the ordinal stays unbound.
  EXPECT_EQ(pe_bind_imports(kBase, resolve, &calls, &bound, &unbound), 0);
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].dll, "KERNEL32.dll");
  EXPECT_EQ(calls[0].name, "Sleep");
  EXPECT_EQ(calls[0].by_ordinal, 0);
  EXPECT_EQ(calls[1].name, "(null)");
  EXPECT_EQ(calls[1].by_ordinal, 1);
  EXPECT_EQ(calls[1].ordinal, 0x2345u) << "only the ordinal's low 16 bits";
  EXPECT_EQ(calls[2].dll, "zevIVUrud.dll");
  EXPECT_EQ(calls[2].name, "ZevStubValue") << "without a lookup table the slots are read";
  EXPECT_EQ(bound, 2);
  EXPECT_EQ(unbound, 1);
  EXPECT_EQ(guest_u32(kBase + kImports.slots[0]), 0x000C0010u);
  // The slot of an unresolved import holds 0 and not its old lookup value, which could pass for an
  // address.
  EXPECT_EQ(guest_u32(kBase + kImports.slots[1]), 0u);
  EXPECT_EQ(guest_u32(kBase + kImports.slots[2]), 0x20100000u);
  // Binding an image a second time has to work, and both counters are optional. This appends to
  // calls again, so the checks on its size have to come before.
  EXPECT_EQ(pe_bind_imports(kBase, resolve, &calls, nullptr, nullptr), 0);

  // Module names are compared without regard to case, unlike export names.
  EXPECT_EQ(pe_imports_module(kBase, "kernel32.DLL"), 1);
  EXPECT_EQ(pe_imports_module(kBase, "zevIVUrud.dll"), 1);
  EXPECT_EQ(pe_imports_module(kBase, "USER32.dll"), 0);
}

TEST_F(PeImage, ExportsAreFoundByExactNameAndNameTheAddressesBelowThem) {
  map_ok(dll_with(kExports, zt::pe32::kExportDirectory).build());
  struct ByName {
    const char* name;
    std::uint32_t rva;
  } by_name[] = {
      {"Alpha", 0x1100}, {"beta", 0x1200}, {"Twin2", 0x1400}, {"alpha", 0},  // case matters
      {"Forward", 0},                                                       // forwarded: not in this image
      {"Missing", 0},    {"", 0},
  };
  for (const ByName& c : by_name) EXPECT_EQ(pe_export_rva(kBase, c.name), c.rva) << c.name;

  // The search takes the highest export at or below the address: 0x1250 lies between 0x1200 and
  // 0x1300 and belongs to beta. Nothing starts at or below 0x10FF, so that lookup gives 0.
  struct Containing {
    std::uint32_t rva;
    std::uint32_t found;
    const char* name;
  } containing[] = {
      {0x10FF, 0, nullptr},    {0x1100, 0x1100, "Alpha"}, {0x1250, 0x1200, "beta"},
      {0x1450, 0x1400, "Twin2"},  // a tie goes to the later name
      {0x3005, 0x1400, "Twin2"},  // the forwarded entry names nothing
  };
  for (const Containing& c : containing) {
    // Reset on each pass, to tell a null that the call wrote from a pointer it never touched.
    const char* name = "untouched";
    EXPECT_EQ(pe_export_containing(kBase, c.rva, &name), c.found) << std::hex << c.rva;
    if (c.name) {
      EXPECT_STREQ(name, c.name);
    } else {
      EXPECT_EQ(name, nullptr);
    }
  }

  // Sorted: Alpha Forward Gamma Twin1 Twin2 beta.
  const std::uint32_t names = zt::get_u32(kExports.data, 32), count = zt::get_u32(kExports.data, 24);
  const auto* image = static_cast<const std::uint8_t*>(guest_memory_span(kBase, 1));
  // The result is a position in the sorted name table, not an ordinal. The order is by byte value,
  // which puts capitals before small letters and so beta last, at 5.
  EXPECT_EQ(tarn::native::pe_export_name_index(image, names, count, "Gamma"), 2);
  EXPECT_EQ(tarn::native::pe_export_name_index(image, names, count, "beta"), 5);
  EXPECT_EQ(tarn::native::pe_export_name_index(image, names, count, "gamma"), -1);
}

TEST_F(PeImage, TlsDirectoryIsCopiedOutWhenPresent) {
  map_ok(dll_with(tls_table(24), zt::pe32::kTlsDirectory).build());
  PeTlsDirectory tls{};
  ASSERT_EQ(pe_tls_directory(kBase, &tls), 1);
  EXPECT_EQ(tls.start, kBase + 0x3100);
  EXPECT_EQ(tls.end, kBase + 0x3104);
  EXPECT_EQ(tls.index_address, kBase + 0x3108);
  EXPECT_EQ(tls.callbacks, kBase + 0x310C);
  EXPECT_EQ(tls.zero_fill, 0x10u);
  // Frees kBase for the next image. With the base still taken, that one would move and the lookups
  // at kBase would read the old image.
  pe_unmap(&mapped_.back());

  map_ok(dll_with(tls_table(23), zt::pe32::kTlsDirectory).build());
  EXPECT_EQ(pe_tls_directory(kBase, &tls), 0) << "a directory under 24 bytes is none";
  pe_unmap(&mapped_.back());
  map_ok(dll().build());
  EXPECT_EQ(pe_tls_directory(kBase, &tls), 0);
}

TEST_F(PeImage, ReadersOfAnAddressWithoutAnImageFindNothing) {
  const std::uint32_t nothing = 0x30800000;
  PeTlsDirectory tls{};
  const char* name = "untouched";
  int bound = -1, unbound = -1;
  std::vector<Bound> calls;
  EXPECT_EQ(pe_entry_rva(nothing), 0u);
  EXPECT_EQ(pe_is_dll(nothing), 0);
  EXPECT_EQ(pe_imports_module(nothing, "KERNEL32.dll"), 0);
  EXPECT_EQ(pe_bind_imports(nothing, resolve, &calls, &bound, &unbound), 0);
  // Untouched counters would add up to -2, so this also shows that the call wrote to them although
  // it found no image.
  EXPECT_EQ(bound + unbound, 0);
  EXPECT_EQ(pe_export_rva(nothing, "Alpha"), 0u);
  EXPECT_EQ(pe_export_containing(nothing, 0x1000, &name), 0u);
  EXPECT_EQ(name, nullptr);
  EXPECT_EQ(pe_tls_directory(nothing, &tls), 0);
  // The null image comes with a count of 1, so the function has to give up before it reads the
  // first name.
  EXPECT_EQ(tarn::native::pe_export_name_index(nullptr, 0, 1, "Alpha"), -1);
}

TEST_F(PeImage, AnonymousLowPagesAreReadWriteOrRefusedWithOneLine) {
  ASSERT_EQ(pe_map_anon_low(0x30900000, 0x1000), 0);
  *static_cast<std::uint8_t*>(guest_memory_span(0x30900000, 1)) = 7;
  log_.clear();
  // The range is still mapped from the first call, so the second one has to be refused and must
  // not replace it.
  EXPECT_EQ(pe_map_anon_low(0x30900000, 0x1000), -1);
  ASSERT_EQ(log_.lines().size(), 1u);
  EXPECT_NE(log_.lines()[0].find("[tarn:error] pe_map_anon_low: wanted 0x30900000, File exists"), std::string::npos)
      << log_.all();
  // The fixture does not track this range, so it is released here. The 0 also shows that the
  // refused call left the first mapping in place.
  EXPECT_EQ(guest_memory_release(0x30900000, 0x1000), 0);
}

TEST_F(PeImage, FilesMapReadOnlyWhole) {
  zt::write_bytes((dir_ / "three").string(), {'a', 'b', 'c'});
  zt::write_bytes((dir_ / "empty").string(), {});
  // An empty file succeeds with a null map. mmap rejects a length of zero, so this case cannot
  // simply be passed on to it.
  struct Case {
    fs::path path;
    int rc;
    int err;
    std::size_t length;
  } cases[] = {
      {dir_ / "three", 0, 0, 3}, {dir_ / "empty", 0, 0, 0}, {dir_ / "absent", -1, ENOENT, 0}, {dir_.path(), -1, EISDIR, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.string());
    // Filled with junk to show that every outcome, failures included, overwrites both members.
    tarn::native::FileMap file{reinterpret_cast<void*>(1), 99};
    errno = 0;
    EXPECT_EQ(tarn::native::file_map_readonly(c.path.c_str(), &file), c.rc);
    if (c.rc != 0) {
      EXPECT_EQ(errno, c.err);
    }
    EXPECT_EQ(file.length, c.length);
    if (c.length) {
      EXPECT_EQ(std::memcmp(file.map, "abc", 3), 0);
    } else {
      EXPECT_EQ(file.map, nullptr);
    }
    // Runs after failed and empty maps too, so file_unmap has to accept a null map.
    tarn::native::file_unmap(&file);
    EXPECT_EQ(file.map, nullptr);
    EXPECT_EQ(file.length, 0u);
  }
}

}  // namespace
