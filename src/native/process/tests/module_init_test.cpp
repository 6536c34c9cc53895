// Module initialisation's limits: a cycle of two modules and no other, and
// more modules than it can order.
#include <gtest/gtest.h>

#include <string>

#include "host_rows.hpp"
#include "tarn/native/guest_memory.h"
#include "tarn/native/modules.h"
#include "tarn/native/startup.h"
#include "ziz_testing/child.hpp"

namespace {

namespace zt = ziz::testing;

// A DLL at `base` named `self` that imports `other`'s one export.
zt::Bytes importing(std::uint32_t base, const std::string& self, const std::string& other) {
  // Each RVA handed to a table builder has to match the virtual address of the section that
  // carries its bytes, 0x2000 for imports and 0x3000 for exports, because the directory entries
  // below point there. The export Stub resolves to 0x1000, the start of .text, whose 0xC3 bytes
  // are x86 near returns.
  zt::Pe32Imports imports = zt::pe32_imports(0x2000, {{other, {{"Stub"}}}});
  zt::Pe32Table exports = zt::pe32_exports(0x3000, self, {{"Stub", 0x1000}});
  zt::Pe32Image img;
  img.image_base = base;
  img.sections = {{".text", 0x1000, {}, zt::Bytes(0x10, 0xC3)},
                  {".idata", 0x2000, {}, imports.data},
                  {".edata", 0x3000, {}, exports.data}};
  img.set_directory(zt::pe32::kImportDirectory, imports.rva, imports.size);
  img.set_directory(zt::pe32::kExportDirectory, exports.rva, exports.size);
  return img.build();
}

TEST(ModuleInit, ModulesThatOnlyImportEachOtherAreACycle) {
  zt::ChildResult r = zt::run_child([] {
    guest_memory_init();
    // The bases lie 0x10000 apart while the last section starts at offset 0x3000, so the two small
    // images do not overlap.
    ziz::host::map_module("one.dll", importing(0x25000000, "one.dll", "two.dll"));
    ziz::host::map_module("two.dll", importing(0x25010000, "two.dll", "one.dll"));
    // The expected failure, -1, becomes exit code 0, so the parent can tell it from any other
    // result.
    return tarn::native::modules_init() == -1 ? 0 : 1;
  });
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.err.find("module_init: 0 of 2 modules initialised; the rest import each other in a cycle, which this "
                       "cannot order"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.err.find("  init "), std::string::npos) << "no DllMain ran";
}

TEST(ModuleInit, MoreModulesThanItCanOrderInitialiseNone) {
  zt::ChildResult r = zt::run_child([] {
    // Twenty-five records are one more than the 24 the message allows. Static storage starts
    // zeroed, so each record points at a base word holding 0.
    static std::uint32_t bases[25];
    static X86Module records[25];
    for (int i = 0; i < 25; ++i) {
      records[i] = {"filler.dll", &bases[i], 0, 0, nullptr};
      x86_module_register(&records[i]);
    }
    return tarn::native::modules_init() == -1 ? 0 : 1;
  });
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.err.find("module_init: more than 24 modules are linked; raise MAX_INIT_MODULES in "
                       "src/native/zizivorazu. Nothing was initialised."),
            std::string::npos)
      << r.err;
}

}  // namespace
