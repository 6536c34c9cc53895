// The USER32 rows, shared by the window, message and event files: one list
// of rows and their stdcall argument counts, and the stop every fatal path
// of this surface takes.
#pragma once

#include <cstdint>

#include "vexmill/cpu.h"

// X(export name, stdcall argument count), in table order.
#define TARN_USER32_ROWS(X)                                                                                    \
  X(AdjustWindowRect, 3) X(ClientToScreen, 2) X(ClipCursor, 1) X(CreateWindowExA, 12) X(DefWindowProcA, 4)     \
  X(DestroyWindow, 1) X(DispatchMessageA, 1) X(EnableWindow, 2) X(GetClientRect, 2) X(GetCursorPos, 1)         \
  X(GetDC, 1) X(GetDesktopWindow, 0) X(GetMenu, 1) X(GetMessageA, 4) X(GetParent, 1) X(GetSystemMetrics, 1)    \
  X(GetWindowLongA, 2) X(GetWindowRect, 2) X(IsWindow, 1) X(LoadCursorA, 2) X(LoadIconA, 2)                   \
  X(MapVirtualKeyA, 2) X(MessageBoxA, 4) X(MoveWindow, 6) X(PeekMessageA, 5) X(PtInRect, 3)                   \
  X(RegisterClassA, 1) X(ReleaseCapture, 0) X(ReleaseDC, 2) X(ScreenToClient, 2) X(SetCapture, 1)             \
  X(SetClassLongA, 3) X(SetCursorPos, 2) X(SetWindowLongA, 3) X(SetWindowPos, 7) X(SetWindowTextA, 2)         \
  X(ShowCursor, 1) X(ShowWindow, 2) X(TranslateMessage, 1) X(UnregisterClassA, 2) X(UpdateWindow, 1)

namespace tarn::native::user32 {

#define TARN_USER32_DECLARE(name, args) std::uint32_t name(VexmCpu* cpu);
TARN_USER32_ROWS(TARN_USER32_DECLARE)
#undef TARN_USER32_DECLARE


}  // namespace tarn::native::user32
