// Keyboard and mouse states from SDL at the moment of each read: the table
// between SDL scancodes and DirectInput key codes, and the count of reads
// made while SDL's video subsystem was down (they read as nothing pressed).
#include <SDL3/SDL.h>

#include "tarn/log.h"
#include "tarn/native/boundary_diag.h"
#include "tarn/native/dinput.h"

namespace tarn::native {

// SDL scancode, DirectInput key code; each occurs once.
const DikRow kDikMap[kDikRows] = {
    {41, 0x01},  // ESCAPE
    {30, 0x02},  // 1
    {31, 0x03},  // 2
    {32, 0x04},  // 3
    {33, 0x05},  // 4
    {34, 0x06},  // 5
    {35, 0x07},  // 6
    {36, 0x08},  // 7
    {37, 0x09},  // 8
    {38, 0x0A},  // 9
    {39, 0x0B},  // 0
    {45, 0x0C},  // MINUS
    {46, 0x0D},  // EQUALS
    {42, 0x0E},  // BACKSPACE
    {43, 0x0F},  // TAB
    {20, 0x10},  // Q
    {26, 0x11},  // W
    {8, 0x12},  // E
    {21, 0x13},  // R
    {23, 0x14},  // T
    {28, 0x15},  // Y
    {24, 0x16},  // U
    {12, 0x17},  // I
    {18, 0x18},  // O
    {19, 0x19},  // P
    {47, 0x1A},  // LEFTBRACKET
    {48, 0x1B},  // RIGHTBRACKET
    {40, 0x1C},  // RETURN
    {224, 0x1D},  // LCTRL
    {4, 0x1E},  // A
    {22, 0x1F},  // S
    {7, 0x20},  // D
    {9, 0x21},  // F
    {10, 0x22},  // G
    {11, 0x23},  // H
    {13, 0x24},  // J
    {14, 0x25},  // K
    {15, 0x26},  // L
    {51, 0x27},  // SEMICOLON
    {52, 0x28},  // APOSTROPHE
    {53, 0x29},  // GRAVE
    {225, 0x2A},  // LSHIFT
    {49, 0x2B},  // BACKSLASH
    {29, 0x2C},  // Z
    {27, 0x2D},  // X
    {6, 0x2E},  // C
    {25, 0x2F},  // V
    {5, 0x30},  // B
    {17, 0x31},  // N
    {16, 0x32},  // M
    {54, 0x33},  // COMMA
    {55, 0x34},  // PERIOD
    {56, 0x35},  // SLASH
    {229, 0x36},  // RSHIFT
    {85, 0x37},  // KP_MULTIPLY
    {226, 0x38},  // LALT
    {44, 0x39},  // SPACE
    {57, 0x3A},  // CAPSLOCK
    {58, 0x3B},  // F1
    {59, 0x3C},  // F2
    {60, 0x3D},  // F3
    {61, 0x3E},  // F4
    {62, 0x3F},  // F5
    {63, 0x40},  // F6
    {64, 0x41},  // F7
    {65, 0x42},  // F8
    {66, 0x43},  // F9
    {67, 0x44},  // F10
    {83, 0x45},  // NUMLOCKCLEAR
    {71, 0x46},  // SCROLLLOCK
    {95, 0x47},  // KP_7
    {96, 0x48},  // KP_8
    {97, 0x49},  // KP_9
    {86, 0x4A},  // KP_MINUS
    {92, 0x4B},  // KP_4
    {93, 0x4C},  // KP_5
    {94, 0x4D},  // KP_6
    {87, 0x4E},  // KP_PLUS
    {89, 0x4F},  // KP_1
    {90, 0x50},  // KP_2
    {91, 0x51},  // KP_3
    {98, 0x52},  // KP_0
    {99, 0x53},  // KP_PERIOD
    {68, 0x57},  // F11
    {69, 0x58},  // F12
    {88, 0x9C},  // KP_ENTER
    {228, 0x9D},  // RCTRL
    {84, 0xB5},  // KP_DIVIDE
    {230, 0xB8},  // RALT
    {74, 0xC7},  // HOME
    {82, 0xC8},  // UP
    {75, 0xC9},  // PAGEUP
    {80, 0xCB},  // LEFT
    {79, 0xCD},  // RIGHT
    {77, 0xCF},  // END
    {81, 0xD0},  // DOWN
    {78, 0xD1},  // PAGEDOWN
    {73, 0xD2},  // INSERT
    {76, 0xD3},  // DELETE
    {227, 0xDB},  // LGUI
    {231, 0xDC},  // RGUI
    {101, 0xDD},  // APPLICATION
};

namespace {

int sdl_video_up() { return SDL_WasInit(SDL_INIT_VIDEO) ? 1 : 0; }
void sdl_pump() { SDL_PumpEvents(); }
const bool* sdl_keyboard(int* count) { return SDL_GetKeyboardState(count); }
std::uint32_t sdl_relative_mouse(float* dx, float* dy) { return SDL_GetRelativeMouseState(dx, dy); }

constexpr DinputSdlSeam kSdl{sdl_video_up, sdl_pump, sdl_keyboard, sdl_relative_mouse};
const DinputSdlSeam* g_sdl = &kSdl;
unsigned long g_blind = 0;

void blind_read(const char* what) {
  if (g_blind++ == 0) {
    tarn_log_error("DINPUT8: the %s state was read with no SDL video subsystem up, so it reads as NOTHING PRESSED.\n"
                   "  That is indistinguishable from a working device nobody is touching, which is why it is said "
                   "here rather than left as a block of zeros.\n  Reported once; the total is in the exit report.\n",
                   what);
  }
}

void set_byte(std::uint32_t state, std::uint32_t size, std::uint32_t at) {
  if (at < size) *static_cast<std::uint8_t*>(guest_host_ptr(state + at)) = 0x80;
}

}  // namespace

void dinput_system_set_seam(const DinputSdlSeam* seam) { g_sdl = seam ? seam : &kSdl; }

int dinput_system_available() { return g_sdl->video_up(); }

unsigned long dinput_system_blind_reads() { return g_blind; }

int dinput_system_dik(int scancode) {
  for (const DikRow& r : kDikMap) {
    if (r.scancode == scancode) return r.dik;
  }
  return 0;
}

const char* dinput_system_dik_name(int dik) {
  for (const DikRow& r : kDikMap) {
    if (r.dik == dik) return SDL_GetScancodeName(static_cast<SDL_Scancode>(r.scancode));
  }
  return nullptr;
}

void dinput_system_keyboard_state(std::uint32_t state, std::uint32_t size) {
  guest_fill_bytes(state, 0, size);
  if (!g_sdl->video_up()) return blind_read("keyboard");
  g_sdl->pump();
  int count = 0;
  const bool* keys = g_sdl->keyboard(&count);
  if (!keys) return blind_read("keyboard");
  for (const DikRow& r : kDikMap) {
    if (r.scancode < count && keys[r.scancode]) set_byte(state, size, static_cast<std::uint32_t>(r.dik));
  }
}

void dinput_system_mouse_state(std::uint32_t state, std::uint32_t size) {
  guest_fill_bytes(state, 0, size);
  if (!g_sdl->video_up()) return blind_read("mouse");
  g_sdl->pump();
  float dx = 0, dy = 0;
  std::uint32_t buttons = g_sdl->relative_mouse(&dx, &dy);
  if (size >= 4) guest_write32(state, static_cast<std::uint32_t>(static_cast<std::int32_t>(dx)));
  if (size >= 8) guest_write32(state + 4, static_cast<std::uint32_t>(static_cast<std::int32_t>(dy)));
  // SDL's masks: 1 left, 2 middle, 4 right; DirectInput's bytes: left, right, middle.
  if ((buttons & 1u) && size >= 13) set_byte(state, size, 12);
  if ((buttons & 4u) && size >= 14) set_byte(state, size, 13);
  if ((buttons & 2u) && size >= 15) set_byte(state, size, 14);
}

}  // namespace tarn::native
