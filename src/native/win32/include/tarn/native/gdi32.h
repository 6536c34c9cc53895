// GDI32 and OLE32: display capabilities from SDL's desktop mode, small
// tables of memory device contexts and DIB sections on the guest heap, text
// output ignored, and COM that truthfully has no classes.
#pragma once

#include <cstdint>

namespace tarn::native {

inline constexpr int kGdiDcs = 8, kGdiDibs = 16;
inline constexpr std::uint32_t kGdiDcBase = 0x0D000001, kGdiDibBase = 0x0B000001;

void host_imports_register_gdi32();
void host_imports_register_ole32();
void gdi32_report();

}  // namespace tarn::native
