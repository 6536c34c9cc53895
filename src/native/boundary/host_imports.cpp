// The registry of host import tables, the order in which one guest import is
// bound, and the unbound-import page.
#include "tarn/native/host_imports.h"

#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tarn/fault.h"
#include "tarn/lan/winsock.h"
#include "tarn/log.h"
#include "tarn/native/advapi32.h"
#include "tarn/native/crt_data.h"
#include "tarn/native/dinput.h"
#include "tarn/native/gdi32.h"
#include "tarn/native/guest_memory.h"
#include "tarn/native/modules.h"
#include "tarn/native/pe_image.h"
#include "tarn/native/thunks.h"
#include "tarn/native/user32.h"
#include "tarn/native/winmm.h"

namespace tarn::native {

// Turns each guest import into an address. Host tables are registered by DLL name; resolve_import
// tries the possible sources in a fixed order, and an import that none of them answers gets a slot
// in a page mapped without access. Touching such an address faults, and x86_poison_name turns it
// back into the DLL and import name. poison_init must reserve that page before guest code can use
// a slot address.
int g_nbound = 0;
int g_npoison = 0;

namespace {

// Only pointers are kept, so the DLL name and the rows must outlive the registry.
struct Surface {
  const char* dll;
  const HostImport* rows;
  std::uint64_t count;
};
Surface g_surfaces[kSurfaceMax];
int g_nsurfaces = 0;

// Names are copies: the guest could rewrite its own import descriptors.
struct PoisonSlot {
  std::uint32_t addr;
  char dll[64];
  char name[192];
};
PoisonSlot g_poison[kPoisonSlots];
bool g_poison_full_logged = false;

// The tables this build answers, in surface order; later surfaces join in
// their places as their bodies arrive.
constexpr void (*kTables[])() = {host_imports_register_d3d8, host_imports_register_kernel32,
                                  host_imports_register_user32, host_imports_register_winmm,
                                  host_imports_register_gdi32, host_imports_register_advapi32,
                                  host_imports_register_ole32, host_imports_register_crt,
                                  host_imports_register_ws2_32, host_imports_register_dinput8,
                                  host_imports_register_dinput};

const char* shown(const char* s) { return s ? s : "(null)"; }

const Surface* surface_named(const char* dll) {
  for (int i = 0; i < g_nsurfaces; ++i) {
    if (strcasecmp(g_surfaces[i].dll, dll) == 0) return &g_surfaces[i];
  }
  return nullptr;
}

// The export of the first module of that file name; 0 when it has none.
std::uint32_t module_export(const char* dll, const char* name) {
  for (X86Module* m = x86_modules(); m; m = m->next) {
    if (strcasecmp(m->name, dll) != 0) continue;
    // The first name match decides: with a zero base or no such export the answer is 0, and later
    // modules of that name are not tried.
    std::uint32_t base = *m->base;
    std::uint32_t rva = base ? pe_export_rva(base, name) : 0;
    return rva ? base + rva : 0;
  }
  return 0;
}

// The first nonzero answer wins. An ordinal import has only the thunk lookup. A name is tried as a
// data export, then as an export of a loaded module, so such a module takes precedence over a host
// thunk; x86_native_export_addr comes last.
std::uint32_t bound_to(const char* dll, const char* name, int by_ordinal, std::uint32_t ordinal) {
  if (by_ordinal || !name) return x86_native_thunk_at(dll, nullptr, ordinal);
  if (std::uint32_t cell = x86_native_data_export(dll, name)) return cell;
  if (std::uint32_t addr = module_export(dll, name)) return addr;
  if (std::uint32_t thunk = x86_native_thunk(dll, name)) return thunk;
  return x86_native_export_addr(dll, name);
}

}  // namespace

void host_imports_register(const char* dll, const HostImport* rows, std::uint64_t count) {
  if (!dll || !rows || count == 0) {
    tarn_log_error("host_imports_register: refusing an empty surface (dll=%s tab=%p n=%zu)\n", shown(dll),
                   static_cast<const void*>(rows), static_cast<std::size_t>(count));
    std::abort();
  }
  // Lookup stops at the first table with a matching name, so the rows of a second one would never
  // be found.
  if (surface_named(dll)) {
    tarn_log_error("host_imports_register: %s is already published; one DLL has one table.\n", dll);
    std::abort();
  }
  if (g_nsurfaces == kSurfaceMax) {
    tarn_log_error("host_imports_register: the %d-surface table is full; %s cannot be published. Raise "
                   "SURFACE_MAX.\n",
                   kSurfaceMax, dll);
    std::abort();
  }
  g_surfaces[g_nsurfaces++] = {dll, rows, count};
}

void host_imports_register_all() {
  for (auto table : kTables) table();
}

// Rows with ordinal 0 answer only to names, and rows with a nonzero ordinal only to ordinals, so a
// named lookup skips an ordinal row even if its name matches. dll_out gets the registered spelling
// and is written only on a hit.
const HostImport* host_import_find(const char* dll, const char* name, std::uint32_t ordinal, const char** dll_out) {
  if (!dll) return nullptr;
  const Surface* s = surface_named(dll);
  if (!s) return nullptr;
  for (std::uint64_t i = 0; i < s->count; ++i) {
    const HostImport& row = s->rows[i];
    bool match = name ? row.ordinal == 0 && std::strcmp(row.name, name) == 0
                      : row.ordinal != 0 && row.ordinal == ordinal;
    if (match) {
      if (dll_out) *dll_out = s->dll;
      return &row;
    }
  }
  return nullptr;
}

void host_imports_report(std::uint32_t* surfaces, std::uint32_t* rows) {
  std::uint64_t total = 0;
  for (int i = 0; i < g_nsurfaces; ++i) total += g_surfaces[i].count;
  *surfaces = static_cast<std::uint32_t>(g_nsurfaces);
  *rows = static_cast<std::uint32_t>(total);
}

std::uint32_t resolve_import(const char* dll, const char* name, int by_ordinal, std::uint32_t ordinal, void*) {
  if (std::uint32_t addr = bound_to(dll, name, by_ordinal, ordinal)) {
    ++g_nbound;
    return addr;
  }
  // Same size as PoisonSlot::name, so the memcpy below takes the terminator along; a longer name
  // is cut to 191 characters.
  char shown_name[192];
  if (by_ordinal || !name) {
    std::snprintf(shown_name, sizeof shown_name, "#%u (by ordinal)", ordinal);
  } else {
    std::snprintf(shown_name, sizeof shown_name, "%s", name);
  }
  if (static_cast<std::uint32_t>(g_npoison) == kPoisonSlots) {
    if (!g_poison_full_logged) {
      g_poison_full_logged = true;
      tarn_log_error("host imports: the unbound-import page is full at %u slots; %s!%s and every later unresolved "
                     "import share slot 0, so their first use is reported under slot 0's name. Raise POISON_MAX.\n",
                     kPoisonSlots, shown(dll), shown_name);
    }
    // The page base is slot 0's address; g_npoison stays at kPoisonSlots, so nothing is written
    // past the end of g_poison.
    return kUnboundImportPage;
  }
  PoisonSlot& slot = g_poison[g_npoison];
  slot.addr = kUnboundImportPage + kPoisonSlotSize * static_cast<std::uint32_t>(g_npoison);
  std::snprintf(slot.dll, sizeof slot.dll, "%s", shown(dll));
  std::memcpy(slot.name, shown_name, sizeof slot.name);
  ++g_npoison;
  return slot.addr;
}

int poison_init() {
  // Protection 0 allows no access, so reads, writes and calls through an unresolved import fault
  // instead of yielding data.
  if (guest_memory_map_fixed(kUnboundImportPage, kUnboundImportPageSize, 0) != 0) {
    tarn_log_error("zizivorazu: could not reserve the unbound-import page; unresolved imports would read as "
                   "plausible values\n");
    return -1;
  }
  return tarn::fault::install_handlers() ? 0 : -1;
}

}  // namespace tarn::native

// Matches any address inside a slot, not just its start, so an access at a small offset from the
// import still finds its name. The returned strings live in g_poison and stay valid; on a miss
// *dll is left alone.
const char* x86_poison_name(std::uint32_t addr, const char** dll) {
  using namespace tarn::native;
  for (int i = 0; i < g_npoison; ++i) {
    const PoisonSlot& slot = g_poison[i];
    if (addr >= slot.addr && addr - slot.addr < kPoisonSlotSize) {
      if (dll) *dll = slot.dll;
      return slot.name;
    }
  }
  return nullptr;
}
