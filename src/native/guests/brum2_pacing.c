// A stand-in Brum2.exe with the game's frame limiter at its addresses: the
// timer accessor at 0x0055B610 (its body constructs the timer: the guard
// bit at 0x007AC288, the singleton at 0x007AC248), the application object
// at 0x006F3AC4 with the frame period (1/60 s) at +24 and the frame start
// at +28, and a limiter whose accessor call at 0x00401FF0 returns to
// 0x00401FF5 with its clock reading at [esp + 20], reading until the
// period has passed. It runs 300 frames, then says how long they took:
// "[guest] pacing: 300 frames in N ms", and what the frame cap holds after
// them: "[guest] pacing: the cap holds N us".
#include <windows.h>

#include "guest_text.h"

#define PERIOD (*(volatile float*)0x006F3ADC)
#define START (*(volatile float*)0x006F3AE0)

static LARGE_INTEGER g_frequency, g_origin;

float clock_now(void) __asm__("_clock_now");
float clock_now(void) {
  LARGE_INTEGER now;
  QueryPerformanceCounter(&now);
  return (float)((double)(now.QuadPart - g_origin.QuadPart) / (double)g_frequency.QuadPart);
}

typedef void (*Limiter)(void);

__asm__(".section .g401,\"xr\"\n"
        ".intel_syntax noprefix\n"
        ".org 0xfc0, 0xcc\n"
        "sub esp, 24\n"
        "1:\n"
        "call _clock_now\n"
        "fstp dword ptr [esp+20]\n"
        ".org 0xff0, 0x90\n"
        "call 0x0055B610\n"
        "fld dword ptr [esp+20]\n"
        "fsub dword ptr ds:[0x006F3AE0]\n"
        "fcomp dword ptr ds:[0x006F3ADC]\n"
        "fnstsw ax\n"
        "sahf\n"
        "jb 1b\n"
        "add esp, 24\n"
        "ret\n"
        ".section .g55b,\"xr\"\n"
        ".org 0x610, 0xcc\n"
        "or byte ptr ds:[0x007AC288], 1\n"
        "mov eax, 0x007AC248\n"
        "ret\n"
        ".att_syntax prefix\n"
        ".section .d6f3,\"bw\"\n.space 0x1000\n"
        ".section .d7ac,\"bw\"\n.space 0x1000\n"
        ".text\n");

int start(void) {
  QueryPerformanceFrequency(&g_frequency);
  QueryPerformanceCounter(&g_origin);
  PERIOD = 1.0f / 60;
  enum { kFrames = 300 };
  for (int frame = 0; frame < kFrames; ++frame) {
    START = clock_now();
    ((Limiter)0x00401FC0)();
  }
  float seconds = clock_now();
  char line[64] = "pacing: 300 frames in ";
  char* at = put_number(line + 22, (unsigned long)(seconds * 1000.0f));
  const char* tail = " ms\n";
  while ((*at++ = *tail++)) {
  }
  OutputDebugStringA(line);
  char cap[64] = "pacing: the cap holds ";
  at = put_number(cap + 22, (unsigned long)(PERIOD * 1000000.0f + 0.5f));
  tail = " us\n";
  while ((*at++ = *tail++)) {
  }
  OutputDebugStringA(cap);
  ExitProcess(0);
  return 0;
}
