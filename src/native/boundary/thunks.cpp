// The thunk table behind the never-mapped thunk window, the native-export
// table, and the queries that name thunks and exports.
#include "tarn/native/thunks.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>

#include "native_internal.hpp"
#include "tarn/log.h"
#include "tarn/native/guest_memory.h"
#include "tarn/native/host_imports.h"
#include "tarn/native/modules.h"
#include "tarn/native/pe_image.h"

namespace {

using tarn::native::detail::ThunkRecord;

// Gives native bodies guest addresses by placing each in the next row of a fixed table, where the
// row number alone determines the address. Import thunks, callbacks and exports share that table;
// an export also gets a row in a second table that maps its DLL and name to the thunk's address.
// Rows are never removed or moved, so an address keeps its meaning for the whole run. Names are
// stored as pointers, so callers must keep the strings alive.
struct NativeExport {
  const char* dll;
  const char* name;
  std::uint32_t addr;
};

ThunkRecord g_thunk[kThunkMax];
// Rows in use, and also the index of the next free row; rows at or beyond it have not been handed
// out.
std::uint32_t g_nthunk = 0;
// Per thread: a body that waits lets another guest thread run thunks of its own.
thread_local void* g_cb_ctx = nullptr;
NativeExport g_nexport[kNativeExportMax];
std::uint32_t g_nnexport = 0;

bool g_full_logged = false;

// Passing a null pointer to %s is undefined, and these messages report the very calls that pass
// nulls.
const char* shown(const char* s) { return s ? s : "(null)"; }

// A thunk every caller must get: any failure ends the run.
std::uint32_t thunk_required(X86HostBody fn, const char* owner, const char* name, void* ctx) {
  // Checked here because thunk_append stores whatever it is given.
  if (!fn || !owner || !name) {
    tarn_log_error("x86_native_callback: refusing to register an unnamed or NULL callback (fn=%p owner=%s "
                   "name=%s)\n",
                   reinterpret_cast<void*>(fn), shown(owner), shown(name));
    std::abort();
  }
  std::uint32_t addr = tarn::native::detail::thunk_append(fn, owner, name, ctx);
  if (addr == 0) {
    tarn_log_error("x86_native_callback: the %d-entry synthetic address table is full; %s::%s cannot be given a "
                   "guest address. Raise THUNK_MAX.\n",
                   static_cast<int>(kThunkMax), owner, name);
    std::abort();
  }
  return addr;
}

}  // namespace

namespace tarn::native::detail {

const ThunkRecord* thunk_holding(std::uint32_t addr) {
  // Must come before the subtraction, which is unsigned and would wrap for an address below the
  // window.
  if (!in_thunk_window(addr)) return nullptr;
  // Division maps every byte of a slot to its row: with 16-byte slots, offset 0x2F gives row 2.
  std::uint32_t index = (addr - kThunkWindow) / kThunkSize;
  return index < g_nthunk ? &g_thunk[index] : nullptr;
}

std::uint32_t thunk_append(X86HostBody fn, const char* owner, const char* name, void* ctx) {
  if (g_nthunk == kThunkMax) return 0;
  g_thunk[g_nthunk] = {fn, owner, name, ctx};
  // The address uses the count before the increment: with 3 rows in use it returns the window base
  // + 48 and leaves the count at 4. Zero is kept for a full table.
  return kThunkWindow + kThunkSize * g_nthunk++;
}

// Returns the old context so that a caller can put it back after a nested callback.
void* callback_ctx_exchange(void* ctx) {
  void* previous = g_cb_ctx;
  g_cb_ctx = ctx;
  return previous;
}

}  // namespace tarn::native::detail

std::uint32_t x86_native_thunk(const char* dll, const char* name) {
  return name ? x86_native_thunk_at(dll, name, 0) : 0;
}

std::uint32_t x86_native_thunk_at(const char* dll, const char* name, std::uint32_t ordinal) {
  const char* owner = nullptr;
  const tarn::native::HostImport* row = tarn::native::host_import_find(dll, name, ordinal, &owner);
  if (!row) return 0;
  for (std::uint32_t i = 0; i < g_nthunk; ++i) {
    // An import already seen gets its existing thunk, even when the table is full. The owner is
    // compared by pointer, not by text. Two names with the same body and owner share one thunk,
    // which keeps the first name.
    if (g_thunk[i].fn == row->fn && g_thunk[i].owner == owner) return tarn::native::kThunkWindow + kThunkSize * i;
  }
  std::uint32_t addr = tarn::native::detail::thunk_append(row->fn, owner, row->name, nullptr);
  // A full table is not fatal for imports: each failing call returns 0, but only the first is
  // logged.
  if (addr == 0 && !g_full_logged) {
    g_full_logged = true;
    tarn_log_error("x86_native_thunk: the %d-entry synthetic address table is full; %s!%s and every later import "
                   "of a new host body get no thunk and bind elsewhere. Raise THUNK_MAX.\n",
                   static_cast<int>(kThunkMax), owner, row->name);
  }
  return addr;
}

std::uint32_t x86_native_callback(X86HostBody fn, const char* owner, const char* name, void* ctx) {
  return thunk_required(fn, owner, name, ctx);
}

void* x86_callback_ctx() { return g_cb_ctx; }

void x86_native_export(const char* dll, const char* name, X86HostBody fn) {
  // Tested before a thunk is taken. The arguments have not been checked for null yet, hence
  // shown() in the message.
  if (g_nnexport == kNativeExportMax) {
    tarn_log_error("x86_native_export: the %d-entry table is full; %s!%s cannot be published.\n",
                   static_cast<int>(kNativeExportMax), shown(dll), shown(name));
    std::abort();
  }
  // The DLL name becomes the thunk's owner. Nulls abort here, so stored rows are safe to compare
  // as strings.
  std::uint32_t addr = thunk_required(fn, dll, name, nullptr);
  g_nexport[g_nnexport++] = {dll, name, addr};
}

std::uint32_t x86_native_export_addr(const char* dll, const char* name) {
  if (!dll || !name) return 0;
  for (std::uint32_t i = 0; i < g_nnexport; ++i) {
    // DLL names ignore case and export names do not, as on Windows. If a pair was published twice,
    // the earlier row wins.
    if (strcasecmp(g_nexport[i].dll, dll) == 0 && std::strcmp(g_nexport[i].name, name) == 0) return g_nexport[i].addr;
  }
  return 0;
}

int x86_native_module_implemented(const char* dll) {
  if (!dll) return 0;
  for (std::uint32_t i = 0; i < g_nnexport; ++i) {
    if (strcasecmp(g_nexport[i].dll, dll) == 0) return 1;
  }
  return 0;
}

void x86_native_export_report() {
  if (g_nnexport == 0) {
    tarn_log_info("  native exports: none registered -- no module is offered to LoadLibraryA beyond the ones this "
                  "host maps.\n");
    return;
  }
  tarn_log_info("  native exports (resolvable by LoadLibraryA + GetProcAddress):\n");
  for (std::uint32_t i = 0; i < g_nnexport; ++i) {
    tarn_log_info("        %-14s %-24s 0x%08x\n", g_nexport[i].dll, g_nexport[i].name, g_nexport[i].addr);
  }
}

const char* x86_thunk_name(std::uint32_t addr, const char** owner) {
  const ThunkRecord* t = tarn::native::detail::thunk_holding(addr);
  if (!t) return nullptr;
  if (owner) *owner = t->owner;
  return t->name;
}

int x86_native_body_at(std::uint32_t addr) {
  using namespace tarn::native::detail;
  // An address in the window is decided by the thunk table alone; overrides are not consulted for
  // it.
  if (in_thunk_window(addr)) {
    const ThunkRecord* t = thunk_holding(addr);
    return t && t->fn ? 1 : 0;
  }
  // The Bloom test cheaply rules out most addresses but can give a false hit, so the exact lookup
  // has to confirm it.
  return override_bloom_hit(addr) && override_owning(addr) ? 1 : 0;
}

std::uint32_t x86_thunk_count() { return g_nthunk; }

std::uint32_t x86_thunk_capacity() { return kThunkMax; }

std::uint32_t x86_native_entry_containing(std::uint32_t addr, const char** name) {
  *name = nullptr;
  X86Module* m = x86_module_for(addr);
  if (!m) return 0;
  std::uint32_t base = *m->base;
  std::uint32_t rva = pe_export_containing(base, addr - base, name);
  // An rva of 0 means no export was found, so it must not be turned into the module's base
  // address.
  return rva ? base + rva : 0;
}
