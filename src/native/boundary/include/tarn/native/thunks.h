// Native thunks: the guest addresses of host functions, 16 bytes apart in a
// window that is never mapped (0x000C0000-0x000C7FFF); native exports that
// GetProcAddress and import binding find by DLL and name.
#pragma once

#include <cstdint>

#include "tarn/native/overrides.h"

inline constexpr std::uint32_t kThunkMax = 2048;
inline constexpr std::uint32_t kThunkSize = 16;
inline constexpr std::uint32_t kNativeExportMax = 32;

// The thunk of the host import row dll!name, shared by every import of
// that row's body through that DLL's table; 0 when name is null, no table
// holds the row, or the thunk table is full (logged once).
std::uint32_t x86_native_thunk(const char* dll, const char* name);
// The same by name, or with name null by ordinal.
std::uint32_t x86_native_thunk_at(const char* dll, const char* name, std::uint32_t ordinal);
// A new thunk for fn; a null argument or a full table stops the process.
std::uint32_t x86_native_callback(X86HostBody fn, const char* owner, const char* name, void* ctx);
// The context of the thunk body that is running.
void* x86_callback_ctx();
// Publishes dll!name; a null argument or a full table stops the process.
void x86_native_export(const char* dll, const char* name, X86HostBody fn);
// DLL names compare ignoring case, function names exactly; 0 when absent.
std::uint32_t x86_native_export_addr(const char* dll, const char* name);
int x86_native_module_implemented(const char* dll);
void x86_native_export_report();
// Name of the bound thunk holding addr and its owner; null (owner
// untouched) for any other address.
const char* x86_thunk_name(std::uint32_t addr, const char** owner);
// 1 when a bound thunk holds addr or a resolved override starts there.
int x86_native_body_at(std::uint32_t addr);
std::uint32_t x86_thunk_count();
std::uint32_t x86_thunk_capacity();
// The nearest export at or below addr in the module holding it; 0 (and
// *name null) when none.
std::uint32_t x86_native_entry_containing(std::uint32_t addr, const char** name);
