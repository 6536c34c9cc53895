// The host import tables and the binder: registering surfaces, finding rows,
// the thunks of rows, every way one import is bound, and the unbound-import
// page with its limit.
#include "tarn/native/host_imports.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "guest_world.hpp"
#include "host_rows.hpp"
#include "tarn/native/crt_data.h"
#include "tarn/native/dispatch.h"
#include "tarn/native/guest_memory.h"
#include "tarn/native/pe_image.h"
#include "tarn/native/overrides.h"
#include "tarn/native/thunks.h"
#include "ziz_testing/child.hpp"
#include "ziz_testing/log_capture.hpp"

namespace {

using namespace ziz::host;
using namespace tarn::native;
namespace zt = ziz::testing;

// The bodies do nothing because no test here runs them. They serve as distinct addresses, by which
// a test tells which row was found.
void body_a(VexmCpu*) {}
void body_b(VexmCpu*) {}
void body_c(VexmCpu*) {}
void body_d(VexmCpu*) {}

// A row with a nonzero ordinal is looked up by that number, and its name is just the label a thunk
// reports. Ordinal 0 marks a row that is looked up by name.
const HostImport kOrdinalRows[] = {{"#16", 16, body_c}, {"Named", 0, body_d}};
// BindExp.dll is also mapped as a guest module by the binding test. That module exports Shared but
// not HostOnly, so the two rows cover both sides of the choice between module and host row.
const HostImport kExporterRows[] = {{"Shared", 0, body_a}, {"HostOnly", 0, body_b}};
// Both CRT tables hold the same name and the same body, so the table is the one thing that can set
// their thunks apart.
const HostImport kCrtA[] = {{"strlen", 0, body_a}};
const HostImport kCrtB[] = {{"strlen", 0, body_a}};

// Test surfaces, once per process, under names no real table uses.
void bring_up_surfaces() {
  // Publishing a DLL name a second time aborts the process, so a repeated call has to return
  // before it registers anything.
  static bool done = false;
  if (done) return;
  done = true;
  bring_up_heap();
  bring_up_kernel32();
  host_imports_register("ORDINALS.dll", kOrdinalRows, 2);
  host_imports_register("BindExp.dll", kExporterRows, 2);
  host_imports_register("CRTA.dll", kCrtA, 1);
  host_imports_register("CRTB.dll", kCrtB, 1);
  x86_native_export("NATIVE.DLL", "Exported", body_d);
}

TEST(HostImports, RegisteringAllPublishesTheTablesThisBuildHas) {
  bring_up_memory();
  // The child publishes the real tables, KERNEL32 among them, so they cannot collide with the test
  // surfaces that other tests register. Its counts come back as printed text.
  zt::ChildResult r = zt::run_child([] {
    bring_up_memory();
    host_imports_register_all();
    std::uint32_t surfaces = 0, rows = 0;
    host_imports_report(&surfaces, &rows);
    std::printf("%u rows on %u surfaces\n", rows, surfaces);
    return 0;
  });
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // These are exact totals: a row added to or removed from a published table changes the first
  // number, a new table changes both.
  EXPECT_NE(r.out.find("421 rows on 12 surfaces"), std::string::npos) << r.out;
}

TEST(HostImports, RefusalsStopTheProcess) {
  bring_up_surfaces();
  struct Case {
    const char* name;
    void (*call)();
    // A regular expression matched against the child's stderr, which is why the parentheses are
    // escaped and the table address is a pattern.
    const char* line;
  } cases[] = {
      {"no DLL name", [] { host_imports_register(nullptr, kCrtA, 1); },
       "host_imports_register: refusing an empty surface \\(dll=\\(null\\) tab=0x[0-9a-f]+ n=1\\)"},
      {"no rows", [] { host_imports_register("EMPTY.dll", nullptr, 1); },
       "refusing an empty surface \\(dll=EMPTY.dll tab=\\(nil\\) n=1\\)"},
      {"a count of 0", [] { host_imports_register("EMPTY.dll", kCrtA, 0); }, "\\(dll=EMPTY.dll tab=0x[0-9a-f]+ n=0\\)"},
      {"KERNEL32 in other letters", [] { host_imports_register("kernel32.DLL", kCrtA, 1); },
       "host_imports_register: kernel32.DLL is already published; one DLL has one table."},
      {"a 17th surface",
       [] {
         // Each name needs storage of its own that outlives the loop. One shared buffer would
         // rewrite the earlier names and could turn a full table into a duplicate name.
         static char names[16][16];
         // The surfaces from bring_up_surfaces already take some of the 16 places, so the abort
         // comes before the loop ends. The expected line therefore accepts any number after FILL.
         for (int i = 0; i < 16; ++i) {
           std::snprintf(names[i], sizeof names[i], "FILL%d.dll", i);
           host_imports_register(names[i], kCrtA, 1);
         }
       },
       "host_imports_register: the 16-surface table is full; FILL[0-9]+.dll cannot be published. Raise SURFACE_MAX."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // EXPECT_EXIT makes the call in a child process, so the fillers and refused tables of one case
    // are not there for the next.
    EXPECT_EXIT(c.call(), ::testing::KilledBySignal(SIGABRT), c.line);
  }
}

TEST(HostImports, RowsAreFoundByNameOrByOrdinal) {
  bring_up_surfaces();
  struct Case {
    const char* dll;
    const char* name;
    // Used when name is null. Ordinal 0 then finds nothing, although the Named row stores 0,
    // because 0 means that a row has no ordinal.
    std::uint32_t ordinal;
    X86HostBody fn;  // null: not found
    const char* owner;
  } cases[] = {
      {"ordinals.dll", nullptr, 16, body_c, "ORDINALS.dll"},
      {"ORDINALS.dll", "#16", 0, nullptr, nullptr},  // rows with an ordinal are never found by name
      {"ORDINALS.dll", "Named", 0, body_d, "ORDINALS.dll"},
      {"ORDINALS.dll", "named", 0, nullptr, nullptr},  // names are exact
      {"ORDINALS.dll", nullptr, 17, nullptr, nullptr},
      {"ORDINALS.dll", nullptr, 0, nullptr, nullptr},
      {"nosuch.dll", "Named", 0, nullptr, nullptr},
      {nullptr, "Named", 0, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.dll ? c.dll : "(null)") + "!" + (c.name ? c.name : "#"));
    // A marker value: a failed lookup must leave the caller's owner pointer as it was, and a
    // successful one must replace it.
    const char* owner = "untouched";
    const HostImport* row = host_import_find(c.dll, c.name, c.ordinal, &owner);
    EXPECT_EQ(row ? row->fn : nullptr, c.fn);
    EXPECT_STREQ(owner, c.fn ? c.owner : "untouched");
  }
  // A KERNEL32 row under the DLL name in lower case reports the table's own
  // spelling.
  const char* owner = nullptr;
  const HostImport* tick = host_import_find("kernel32.dll", "GetTickCount", 0, &owner);
  ASSERT_NE(tick, nullptr);
  EXPECT_STREQ(owner, "KERNEL32.dll");
  EXPECT_EQ(host_import_find("KERNEL32.dll", "gettickcount", 0, &owner), nullptr);
}

TEST(HostImports, OneThunkPerBodyAndTable) {
  bring_up_surfaces();
  // The first request creates the thunk and later ones return it, whatever the letter case of the
  // DLL name. Code that compares import addresses can rely on this.
  std::uint32_t a = x86_native_thunk("CRTA.dll", "strlen");
  EXPECT_NE(a, 0u);
  EXPECT_EQ(x86_native_thunk("crta.DLL", "strlen"), a);
  std::uint32_t b = x86_native_thunk("CRTB.dll", "strlen");
  EXPECT_NE(b, 0u);
  EXPECT_NE(b, a) << "the same body through another table gets a thunk of its own";
  const char* owner = nullptr;
  // The way back from an address to its row must also keep the tables apart: both thunks are
  // called strlen, and the owner alone tells CRTB.dll from CRTA.dll.
  EXPECT_STREQ(x86_thunk_name(b, &owner), "strlen");
  EXPECT_STREQ(owner, "CRTB.dll");
  EXPECT_EQ(x86_native_thunk_at("ORDINALS.dll", nullptr, 16), x86_native_thunk_at("ORDINALS.dll", nullptr, 16));
  EXPECT_STREQ(x86_thunk_name(x86_native_thunk_at("ORDINALS.dll", nullptr, 16), &owner), "#16");
  // Null without an ordinal and a name the table lacks both give 0, the value callers test for
  // before they use a thunk.
  EXPECT_EQ(x86_native_thunk("CRTA.dll", nullptr), 0u);
  EXPECT_EQ(x86_native_thunk("CRTA.dll", "strcpy"), 0u);
}

TEST(HostImports, AFullThunkTableAnswersZeroAndSaysSoOnce) {
  bring_up_surfaces();
  // A full table would spoil later tests, so it is filled in a child. The filler loop ends because
  // a callback takes a new entry each time, even for the same body and name.
  zt::ChildResult r = zt::run_child([] {
    bring_up_surfaces();
    while (x86_thunk_count() < kThunkMax) x86_native_callback(body_a, "filler", "filler", nullptr);
    // Both imports would need a new entry, so both get 0. The log checks below then show that the
    // first refusal is reported and the second is silent.
    if (x86_native_thunk("CRTA.dll", "strlen") != 0 || x86_native_thunk("CRTB.dll", "strlen") != 0) return 1;
    return 0;
  });
  EXPECT_EQ(r.exit_code, 0) << r.err;
  const char* line =
      "x86_native_thunk: the 2048-entry synthetic address table is full; CRTA.dll!strlen and every later import of a "
      "new host body get no thunk and bind elsewhere. Raise THUNK_MAX.";
  EXPECT_NE(r.err.find(line), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("CRTB.dll!strlen and every"), std::string::npos) << r.err;
}

// What one import slot must hold after binding.
enum class Bound { export_at, thunk, native_export, iob, cell, unbound };

struct Expected {
  std::string dll;
  zt::Pe32Import import;
  Bound kind;
  // For a cell this is a flag and not the literal content: 0 means the cell holds 0, and 1 means
  // it holds the guest address of an empty string.
  std::uint32_t detail;  // export RVA, or the value in the cell
  const char* shown;     // unbound: the name the slot records
};

TEST(Binding, EveryImportGetsTheFirstAnswerInBindingOrder) {
  bring_up_surfaces();
  constexpr std::uint32_t kArena = kScratch + 0x30000;
  // Nonzero filler, so that a 0 read from a cell later was really stored there and is not just
  // memory that began as 0.
  std::memset(guest_host_ptr(kArena), 0xEE, 16);
  // The list below uses the 12 bytes in order: _adjust_fdiv takes the first 4, the two _acmdln
  // imports take the other 8, and the second _adjust_fdiv finds no room.
  x86_native_data_arena(kArena, 12);  // room for three cells

  zt::Pe32Image exporter;
  exporter.image_base = 0x25800000;
  zt::Pe32Table exports = zt::pe32_exports(0x2000, "BindExp.dll", {{"Shared", 0x1100}, {"Only", 0x1200}});
  // The text section covers RVAs 0x1000 to 0x12FF, so both exports, at 0x1100 and 0x1200, lie
  // inside it.
  exporter.sections = {{".text", 0x1000, {}, zt::Bytes(0x300, 0xC3)}, {".edata", 0x2000, {}, exports.data}};
  exporter.set_directory(zt::pe32::kExportDirectory, exports.rva, exports.size);
  std::uint32_t exp = map_module("BindExp.dll", exporter.build());

  // Order matters here. Entry i is checked against import slot i, the _acmdln entries are
  // addressed as 9 and 10 further down, and the entry for the full arena must follow the three
  // that fill it.
  const std::vector<Expected> want = {
      {"BindExp.dll", {"Shared"}, Bound::export_at, 0x1100, nullptr},  // the module wins over a host row
      {"bindexp.dll", {"Only"}, Bound::export_at, 0x1200, nullptr},
      {"BindExp.dll", {"HostOnly"}, Bound::thunk, 0, nullptr},  // the module lacks it: the host row answers
      {"BindExp.dll", {"Missing"}, Bound::unbound, 0, "Missing"},
      {"kernel32.dll", {"GetTickCount"}, Bound::thunk, 0, nullptr},
      {"kernel32.dll", {"NoSuchFunction"}, Bound::unbound, 0, "NoSuchFunction"},
      {"MSVCR71.dll", {"_iob"}, Bound::iob, 0, nullptr},
      {"MSVCR71.dll", {"_adjust_fdiv"}, Bound::cell, 0, nullptr},
      {"msvcrt.dll", {"_iob"}, Bound::iob, 0, nullptr},
      {"MSVCRT.DLL", {"_acmdln"}, Bound::cell, 1, nullptr},  // 1: points at an empty string
      {"MSVCR71.dll", {"_acmdln"}, Bound::cell, 1, nullptr},
      {"MSVCR71.dll", {"_adjust_fdiv"}, Bound::unbound, 0, "_adjust_fdiv"},  // the arena is full
      {"ORDINALS.dll", {"", 16}, Bound::thunk, 0, nullptr},
      {"ORDINALS.dll", {"", 99}, Bound::unbound, 0, "#99 (by ordinal)"},
      {"ORDINALS.dll", {"Named"}, Bound::thunk, 0, nullptr},
      {"native.dll", {"Exported"}, Bound::native_export, 0, nullptr},
  };
  std::vector<zt::Pe32ImportDll> dlls;
  // One descriptor per import, even when a DLL name repeats, keeps the slots in step with the list
  // and lets the spelling of the DLL name vary from entry to entry.
  for (const Expected& e : want) dlls.push_back({e.dll, {e.import}});
  zt::Pe32Imports imports = zt::pe32_imports(0x2000, dlls);
  zt::Pe32Image importer;
  importer.image_base = 0x25810000;
  importer.sections = {{".text", 0x1000, {}, zt::Bytes(0x10, 0xC3)}, {".idata", 0x2000, {}, imports.data}};
  importer.set_directory(zt::pe32::kImportDirectory, imports.rva, imports.size);
  std::uint32_t base = map_module("binder.exe", importer.build());

  // These counters run for the whole process, so the test compares how far they moved.
  int bound_before = g_nbound, poisoned_before = g_npoison;
  int bound = -1, unbound = -1;
  pe_bind_imports(base, resolve_import, nullptr, &bound, &unbound);
  // An import sent to the unbound page counts as bound here, since its slot is not 0. That gives
  // 16 bound, which the two global counters split into 12 answered and 4 unbound.
  EXPECT_EQ(bound, static_cast<int>(want.size()));
  EXPECT_EQ(unbound, 0) << "binding never leaves a slot 0";
  EXPECT_EQ(g_nbound - bound_before, 12);
  EXPECT_EQ(g_npoison - poisoned_before, 4);

  std::uint32_t cells_seen = 0;
  for (std::size_t i = 0; i < want.size(); ++i) {
    const Expected& e = want[i];
    SCOPED_TRACE(e.dll + "!" + (e.import.name.empty() ? "#" + std::to_string(e.import.ordinal) : e.import.name));
    std::uint32_t slot = guest_read32(base + imports.slots[i]);
    const char* dll = nullptr;
    switch (e.kind) {
      case Bound::export_at: EXPECT_EQ(slot, exp + e.detail); break;
      case Bound::thunk: {
        const char* name = e.import.name.empty() ? nullptr : e.import.name.c_str();
        EXPECT_EQ(slot, x86_native_thunk_at(e.dll.c_str(), name, e.import.ordinal));
        // The comparison above would also hold if the lookup and the slot were both 0, so a
        // missing thunk needs this check of its own.
        EXPECT_NE(slot, 0u);
        break;
      }
      case Bound::native_export: EXPECT_EQ(slot, x86_native_export_addr("NATIVE.DLL", "Exported")); break;
      case Bound::iob: EXPECT_EQ(slot, crt_iob_base()); break;
      case Bound::cell: {
        // Cells are handed out in import order, 4 bytes apart: the first at kArena, then kArena +
        // 4 and kArena + 8.
        EXPECT_EQ(slot, kArena + 4 * cells_seen++);
        std::uint32_t value = guest_read32(slot);
        if (e.detail) {
          // There are two steps from slot to text: the slot holds the address of the cell, and the
          // cell holds the guest address of the string.
          EXPECT_EQ(*static_cast<const char*>(guest_host_ptr(value)), '\0');
        } else {
          EXPECT_EQ(value, 0u);
        }
        break;
      }
      case Bound::unbound:
        // The mask drops bits 4 to 15, which hold the slot number, and keeps the low four. An
        // address such as 0x00090030 passes, and one that is not a multiple of 16 fails.
        EXPECT_EQ(slot & 0xFFFF000Fu, kUnboundImportPage);
        EXPECT_STREQ(x86_poison_name(slot, &dll), e.shown);
        EXPECT_STREQ(dll, e.dll.c_str());
        // The last byte of the 16-byte slot must give the same name, so an access a few bytes into
        // a slot can still be traced to its import.
        EXPECT_STREQ(x86_poison_name(slot + 15, &dll), e.shown);
        break;
    }
  }
  EXPECT_NE(guest_read32(base + imports.slots[9]), guest_read32(base + imports.slots[10]))
      << "each _acmdln import gets a cell of its own";
  // Data exports depend on the DLL as well as the name: _iob means nothing under KERNEL32, and
  // printf is a function, so it gets no data cell.
  EXPECT_EQ(x86_native_data_export("KERNEL32.dll", "_iob"), 0u);
  EXPECT_EQ(x86_native_data_export("MSVCR71.dll", "printf"), 0u);
}

TEST(Binding, TheUnboundImportPage) {
  bring_up_surfaces();
  // Filling the page and its counter cannot be undone, so this runs in a child. Each step returns
  // its own nonzero code, and the exit code names the step that failed.
  zt::ChildResult r = zt::run_child([] {
    bring_up_surfaces();
    // The page is reserved but unreadable, checked at its first and last byte. A guest read
    // through an unbound import then faults instead of returning data.
    if (poison_init() != 0 || guest_memory_is_readable(kUnboundImportPage, 1) ||
        guest_memory_is_readable(kUnboundImportPage + kUnboundImportPageSize - 1, 1)) {
      return 1;
    }
    // A second attempt finds the range taken and returns -1. This call produces the "could not
    // reserve" line that is checked below, and the page from the first call stays in use.
    if (poison_init() != -1) return 2;
    char name[32];
    for (std::uint32_t i = 0; i < kPoisonSlots; ++i) {
      std::snprintf(name, sizeof name, "Missing%u", i);
      // Slots are 16 bytes apart in order of first use, so import 511 gets 0x00090000 + 0x1FF0 =
      // 0x00091FF0.
      if (resolve_import("GONE.dll", name, 0, 0, nullptr) != kUnboundImportPage + 16 * i) return 3;
    }
    // Past the 512th every import shares slot 0.
    if (resolve_import("GONE.dll", "OneTooMany", 0, 0, nullptr) != kUnboundImportPage) return 4;
    if (resolve_import("GONE.dll", "TwoTooMany", 0, 0, nullptr) != kUnboundImportPage) return 5;
    // The two imports past the limit share a slot and must not raise the count, which would
    // otherwise stand at 514.
    if (g_npoison != 512) return 6;
    const char* dll = "untouched";
    struct Case {
      std::uint32_t addr;
      const char* name;
    } cases[] = {{0x00090000, "Missing0"}, {0x0009000F, "Missing0"}, {0x00090010, "Missing1"},
                 {0x00091FFF, "Missing511"}, {0x00092000, nullptr}, {0x000A0000, nullptr}};
    for (const Case& c : cases) {
      const char* got = x86_poison_name(c.addr, &dll);
      // True means a mismatch. When a name is expected, null or a different text fails; when none
      // is expected, anything but null fails.
      if (c.name ? !got || std::strcmp(got, c.name) != 0 : got != nullptr) return 7;
    }
    return 0;
  });
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.err.find("zizivorazu: could not reserve the unbound-import page; unresolved imports would read as "
                       "plausible values"),
            std::string::npos)
      << r.err;
  const char* full =
      "host imports: the unbound-import page is full at 512 slots; GONE.dll!OneTooMany and every later unresolved "
      "import share slot 0, so their first use is reported under slot 0's name. Raise POISON_MAX.";
  EXPECT_NE(r.err.find(full), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("TwoTooMany"), std::string::npos) << "the limit is logged once";
}

TEST(Binding, AnUnboundSlotReachedAsACallTargetIsNamed) {
  bring_up_memory();
  zt::ChildResult r = zt::run_child([] {
    bring_up_memory();
    x86_overrides_resolve();
    std::uint32_t slot = resolve_import("GONE.dll", "Gone", 0, 0, nullptr);
    VexmCpu cpu = fresh_cpu();
    // A call leaves its return address on the stack, so one is pushed to give dispatch the stack
    // of a real call.
    push(cpu, kScratch);
    x86_dispatch(&cpu, slot);
    // Reached only if dispatch comes back, and then the child has no SIGABRT to show and the test
    // fails.
    return 0;
  });
  EXPECT_EQ(r.signal, SIGABRT);
  EXPECT_NE(r.err.find("[tarn:error] x86_dispatch: no executable guest body at 0x00090000\n[20"), std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("[tarn:error]   that address is an UNBOUND IMPORT: GONE.dll!Gone   it was reached as a call "
                       "target, so something took its address from the IAT\n"),
            std::string::npos)
      << r.err;
}

}  // namespace
