// The host import tables: one table of rows per Windows DLL the host
// answers, the binder that gives every guest import slot an address, and
// the unbound-import page whose slots name the imports nothing answers.
//
// A host body is void fn(VexmCpu*): its arguments are the words at ESP+4,
// ESP+8, ...; it sets EAX (and EDX or ST0 where Windows returns there) and
// pops the return address, plus 4 bytes per argument for the stdcall DLLs
// and COM methods. It never sets EIP: whoever runs it resumes at the return
// address it read before the call.
#pragma once

#include <cstdint>

#include "tarn/native/overrides.h"

namespace tarn::native {

struct HostImport {
  const char* name;       // as Windows spells the export; "#N" for a row found by ordinal
  std::uint64_t ordinal;  // 0 for a row found by name
  X86HostBody fn;
};

inline constexpr int kSurfaceMax = 16;
inline constexpr std::uint32_t kPoisonSlots = 512;
inline constexpr std::uint32_t kPoisonSlotSize = 16;

// Publishes one DLL's table; an empty or repeated surface, or a full
// registry, stops the process.
void host_imports_register(const char* dll, const HostImport* rows, std::uint64_t count);
// Every table this build has, in the fixed surface order.
void host_imports_register_all();
// d3d8.dll: Direct3DCreate8, from the Direct3D 8 host.
void host_imports_register_d3d8();
void host_imports_register_kernel32();
// MSVCR71.dll and MSVCRT.dll, whose rows answer alike.
void host_imports_register_crt();
// The row of dll!name (name null: the row of that ordinal); the owning
// table's DLL name through dll_out. Null when no table holds it.
const HostImport* host_import_find(const char* dll, const char* name, std::uint32_t ordinal, const char** dll_out);
void host_imports_report(std::uint32_t* surfaces, std::uint32_t* rows);

// Imports bound to something other than the unbound-import page, and
// unbound-import slots in use.
extern int g_nbound;
extern int g_npoison;

// The address an import slot receives; never 0. ctx is not read.
std::uint32_t resolve_import(const char* dll, const char* name, int by_ordinal, std::uint32_t ordinal, void* ctx);
// Reserves the unbound-import page and installs the fatal-signal handlers;
// 0, or -1 after one line.
int poison_init();

}  // namespace tarn::native

// The import name of the unbound-import slot holding addr and its DLL
// through dll; null when no slot in use holds addr.
const char* x86_poison_name(std::uint32_t addr, const char** dll);
