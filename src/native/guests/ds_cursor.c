// The play cursor of a looping buffer polled tightly for two seconds after a
// 22050 Hz primary format: it advances 22050 frames per second within
// ZIZ_CURSOR_TOLERANCE percent.
#include "ds_guest.h"

#ifndef ZIZ_CURSOR_TOLERANCE
#define ZIZ_CURSOR_TOLERANCE 2
#endif

void start(void) {
  LPDIRECTSOUND ds = open_sound(22050);
  if (ds) {
    const DWORD bytes = 22050 * 2;  // two seconds of 8-bit mono
    LPDIRECTSOUNDBUFFER b = secondary(ds, 1, 22050, 8, bytes, 0x80);
    CHECK(IDirectSoundBuffer_Play(b, 0, 0, DSBPLAY_LOOPING) == DS_OK);
    // Time is taken right after each read, so a pause between a read and
    // the clock cannot stretch the span.
    DWORD last = 0, frames = 0, play = 0, write = 0;
    CHECK(IDirectSoundBuffer_GetCurrentPosition(b, &last, &write) == DS_OK);
    DWORD begun = GetTickCount(), now = begun;
    while (now - begun < 2000) {
      CHECK(IDirectSoundBuffer_GetCurrentPosition(b, &play, &write) == DS_OK);
      now = GetTickCount();
      frames += (play + bytes - last) % bytes;
      last = play;
    }
    DWORD spent = now - begun;
    DWORD expect = spent * 2205 / 100;
    CHECK(frames * 100 >= expect * (100 - ZIZ_CURSOR_TOLERANCE) &&
          frames * 100 <= expect * (100 + ZIZ_CURSOR_TOLERANCE));
    OutputDebugStringA("cursor polled");
  }
  ExitProcess(failures);
}
