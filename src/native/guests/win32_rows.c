// USER32, GDI32 and OLE32 from inside the guest under --no-window: the one
// window at the settings' size, window longs and the class-to-dispatch
// route, a message box nobody can see, tokens, key maps, device caps, DIB
// sections and COM.
#include "checks.h"

// Runs the window, drawing and COM checks in that order on one thread, then exits with the failure
// count. Many checks name exact handle values, so adding or reordering calls that create objects
// can break later ones. The window made first stays alive until start destroys it by its literal
// handle. The window procedure leaves its arguments in these statics for comparison after the
// dispatch.
static UINT seen_message;
static WPARAM seen_wparam;
static LPARAM seen_lparam;
static HWND seen_hwnd;

static LRESULT CALLBACK window_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  seen_hwnd = hwnd;
  seen_message = message;
  seen_wparam = wparam;
  seen_lparam = lparam;
  // A distinctive result, so the check on DispatchMessageA can tell that the procedure's own
  // answer came back.
  return 0x55;
}

static void window(void) {
  WNDCLASSA wc = {0};
  wc.lpfnWndProc = window_proc;
  wc.lpszClassName = "ziz";
  CHECK(RegisterClassA(&wc));
  HWND hwnd = CreateWindowExA(0, "ziz", "Brum \x96 test", WS_POPUP, 0, 0, 640, 480, 0, 0, 0, 0);
  CHECK(hwnd == (HWND)0x10004);
  RECT r;
  // The window was requested at 640 x 480, yet its client area must measure 1280 x 720.
  CHECK(GetClientRect(hwnd, &r) && r.left == 0 && r.top == 0 && r.right == 1280 && r.bottom == 720);
  CHECK(IsWindow(hwnd) && IsWindow(GetDesktopWindow()));
  CHECK(GetWindowLongA(hwnd, GWL_WNDPROC) == (LONG)(LONG_PTR)window_proc);
  // SetWindowLongA answers the previous value, 0 for a new window.
  CHECK(SetWindowLongA(hwnd, GWL_USERDATA, 42) == 0 && GetWindowLongA(hwnd, GWL_USERDATA) == 42);
  MSG m;
  // Empties the queue first. The message below is built by hand and dispatched directly, without
  // passing through the queue.
  while (PeekMessageA(&m, 0, 0, 0, PM_REMOVE)) {
  }
  m.hwnd = hwnd;
  m.message = WM_USER + 1;
  m.wParam = 7;
  m.lParam = 0x00080009;
  CHECK(DispatchMessageA(&m) == 0x55);
  CHECK(seen_hwnd == hwnd && seen_message == WM_USER + 1 && seen_wparam == 7 && seen_lparam == 0x00080009);
  // The display count starts at 0 and each call answers the new count. The checks run left to
  // right, giving -1, -2 and -1.
  CHECK(ShowCursor(FALSE) == -1 && ShowCursor(FALSE) == -2 && ShowCursor(TRUE) == -1);
  CHECK(MessageBoxA(hwnd, "Overwrite the save?", "Brum Saga II", MB_YESNO) == IDNO);
  // Loading the same icon twice must give two successive handles.
  CHECK(LoadIconA(0, IDI_APPLICATION) == (HICON)0xE10001 && LoadIconA(0, IDI_APPLICATION) == (HICON)0xE10002);
  CHECK(LoadCursorA(0, IDC_ARROW) == (HCURSOR)0xE20001);
  // Mode 1 turns a scan code into a virtual key, mode 0 does the reverse (16 is Shift), and mode 2
  // gives a character (97 is numpad 1).
  CHECK(MapVirtualKeyA(0x1E, 1) == 'A' && MapVirtualKeyA(16, 0) == 0x2A && MapVirtualKeyA(97, 2) == '1');
  CHECK(GetSystemMetrics(SM_CXSCREEN) == 1024 && GetSystemMetrics(SM_CYSCREEN) == 768);
}

static void gdi(void) {
  HDC dc = GetDC(0);
  CHECK(dc == (HDC)0x10008);
  CHECK(GetDeviceCaps(dc, LOGPIXELSX) == 96 && GetDeviceCaps(dc, HORZRES) == 1024 && GetDeviceCaps(dc, BITSPIXEL) == 32);
  HDC mem = CreateCompatibleDC(dc);
  CHECK(mem == (HDC)0x0D000001);
  // Both setters answer the old value, here the defaults of a new DC: an opaque background and
  // black text.
  CHECK(SetBkMode(mem, TRANSPARENT) == OPAQUE && SetTextColor(mem, 0xFF) == 0);
  BITMAPINFO info = {0};
  info.bmiHeader.biSize = sizeof info.bmiHeader;
  info.bmiHeader.biWidth = 100;
  // A negative height means rows run from the top down.
  info.bmiHeader.biHeight = -50;
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 24;
  void* bits = (void*)1;
  HBITMAP dib = CreateDIBSection(mem, &info, DIB_RGB_COLORS, &bits, 0, 0);
  // 100 pixels of 3 bytes make 300 a row, already a multiple of 4, so 50 rows take 15000 bytes and
  // 14999 is the last.
  CHECK(dib == (HBITMAP)0x0B000001 && bits && ((unsigned char*)bits)[14999] == 0);
  info.bmiHeader.biBitCount = 4;
  // The pointer still holds the first bitmap's address, so null here shows that a refused call
  // clears it.
  CHECK(CreateDIBSection(mem, &info, DIB_RGB_COLORS, &bits, 0, 0) == 0 && bits == 0);
  info.bmiHeader.biBitCount = 32;
  info.bmiHeader.biWidth = 65536;
  info.bmiHeader.biHeight = 65536;
  // 65536 * 65536 * 4 bytes is 2^34, whose low 32 bits are zero; the size must not be judged from
  // a wrapped product.
  CHECK(CreateDIBSection(mem, &info, DIB_RGB_COLORS, &bits, 0, 0) == 0 && bits == 0);
  info.bmiHeader.biWidth = 1;
  // The most negative LONG has no positive counterpart, so the row count cannot be had by plain
  // negation.
  info.bmiHeader.biHeight = (LONG)0x80000000;
  CHECK(CreateDIBSection(mem, &info, DIB_RGB_COLORS, &bits, 0, 0) == 0 && bits == 0);
  CHECK(ExtTextOutA(mem, 0, 0, 0, 0, "x", 1, 0));
  // The second delete must fail, since the handle died with the first.
  CHECK(DeleteObject(dib) && !DeleteObject(dib));
  CHECK(DeleteDC(mem) && !DeleteDC(mem));
  CHECK(ReleaseDC(0, dc));
}

static void com(void) {
  static const GUID clsid = {0x11223344, 0x5566, 0x7788, {0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF, 0x00}};
  CHECK(CoInitialize(0) == S_OK);
  void* out = (void*)1;
  CHECK(CoCreateInstance(&clsid, 0, CLSCTX_INPROC_SERVER, &clsid, &out) == (HRESULT)0x80040154 && out == 0);
  // Set to non-null again, so the repeated call must clear it by itself.
  out = (void*)1;
  CHECK(CoCreateInstance(&clsid, 0, CLSCTX_INPROC_SERVER, &clsid, &out) == (HRESULT)0x80040154 && out == 0);
  CoUninitialize();
}

void start(void) {
  window();
  gdi();
  com();
  CHECK(DestroyWindow((HWND)0x10004) && !IsWindow((HWND)0x10004));
  OutputDebugStringA("win32 rows checked");
  ExitProcess(failures);
}
