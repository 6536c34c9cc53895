// Variables the guest imports by name from its C runtime (MSVCRT.dll,
// MSVCR71.dll): _iob, _acmdln and _adjust_fdiv.
#pragma once

#include <cstdint>

// Sets the page the 4-byte cells are taken from, bottom up, and empties it.
void x86_native_data_arena(std::uint32_t base, std::uint32_t size);
// The address an import slot of dll!name receives; 0 when it is not a data
// export, or the arena is missing or full.
std::uint32_t x86_native_data_export(const char* dll, const char* name);

namespace tarn::native {

// The guest's three 32-byte standard stream records, on the guest heap;
// allocated on the first call, and the same for every importer.
std::uint32_t crt_iob_base();
// The array when some importer asked for it; 0 before.
std::uint32_t crt_iob_if_made();

}  // namespace tarn::native
