// The guest module table: its order, and the lookups by name and address.
#include "tarn/native/modules.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

std::vector<X86Module*> modules() {
  std::vector<X86Module*> out;
  for (X86Module* m = x86_modules(); m; m = m->next) out.push_back(m);
  return out;
}

// Gives the first module a mapping for the test and takes it back after.
class ModuleTable : public ::testing::Test {
 protected:
  // The base is reached through a pointer to a cell, while size and preferred address are fields
  // of the entry. Together they make the executable look mapped from 0x00400000 up to, but not
  // including, 0x006F8000.
  void SetUp() override {
    ASSERT_EQ(tarn::native::guest_modules_register(), 0);
    exe_ = x86_modules();
    *exe_->base = 0x00400000;
    exe_->preferred = 0x00400000;
    exe_->size = 0x2F8000;
  }
  void TearDown() override {
    *exe_->base = 0;
    // Cleared along with the base: a base of 0 means not mapped, whereas a base without a size is
    // fatal to an address lookup.
    exe_->size = 0;
  }
  X86Module* exe_ = nullptr;
};

TEST_F(ModuleTable, ListRunsFromTheExecutableToTheFirstRegisteredDll) {
  std::vector<std::string> names;
  for (X86Module* m : modules()) names.emplace_back(m->name);
  const std::vector<std::string> want = {
      "Brum2.exe",        "msdia80.dll",       "cgD3D8.dll",     "cg.dll",        "libOZViewer.dll",
      "libOZInsight.dll", "libOZCollision.dll", "libOZAudio.dll", "libCriMovie.dll", "libMovie.dll",
      "libOZOpt.dll",     "libOZLua.dll",      "libOZGui.dll",   "libOZUtils.dll", "libOZGfx.dll",
      "libOZAttrs.dll",   "dorUZOduv.dll",     "devAZEz.dll",    "zevIVUrud.dll", "vizEVEreravu.dll"};
  EXPECT_EQ(names, want);
  // Registering again changes nothing.
  EXPECT_EQ(tarn::native::guest_modules_register(), 0);
  // A second registration that linked the entries again would lengthen the list.
  EXPECT_EQ(modules().size(), 20u);
  // Every module has a base cell of its own.
  std::vector<std::uint32_t*> cells;
  for (X86Module* m : modules()) cells.push_back(m->base);
  std::sort(cells.begin(), cells.end());
  // After sorting, equal pointers are neighbours, so unique returns the end only if no two modules
  // share a cell.
  EXPECT_EQ(std::unique(cells.begin(), cells.end()), cells.end());
}

// A module that is known but not mapped gives 0, the same as an unknown name. The extension is not
// filled in, so "Brum2" finds nothing.
TEST_F(ModuleTable, BaseIsFoundByNameIgnoringCase) {
  struct Case {
    const char* name;
    std::uint32_t base;
  } cases[] = {
      {"Brum2.exe", 0x00400000}, {"BRUM2.EXE", 0x00400000}, {"msdia80.dll", 0}, {"Brum2", 0}, {"nope.dll", 0}};
  for (const Case& c : cases) EXPECT_EQ(x86_module_base(c.name), c.base) << c.name;
}

TEST_F(ModuleTable, AddressesInsideAMappedImageFindIt) {
  struct Case {
    std::uint32_t addr;
    bool inside;
  } cases[] = {{0x00400000, true}, {0x006F38F8, true}, {0x006F7FFF, true}, {0x006F8000, false}, {0x003FFFFF, false}};
  // The end is exclusive: 0x006F7FFF is the last byte inside, and 0x006F8000 belongs to no module.
  for (const Case& c : cases) EXPECT_EQ(x86_module_for(c.addr), c.inside ? exe_ : nullptr) << std::hex << c.addr;
}

TEST_F(ModuleTable, ABaseWithoutASizeStopsTheProcess) {
  // Leaves the base set, which is just the half-recorded state that the lookup refuses to pass
  // over.
  exe_->size = 0;
  EXPECT_DEATH(x86_module_for(0x00400000),
               "x86_module_for: Brum2.exe has a base but no size -- the host mapped it and did not record how big it "
               "is, so every lookup into it will miss");
}

TEST_F(ModuleTable, GuestCommandLineQuotesTheExecutable) { EXPECT_STREQ(tarn::native::guest_command_line(), "\"Brum2.exe\""); }

}  // namespace
