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
    // The clock is read on both sides of each read, so the span between
    // the first and the last read is known to lie between the inner and the
    // outer pair, however long the guest was held around either (a
    // millisecond more each way for the clock's whole milliseconds).
    DWORD last = 0, frames = 0, play = 0, write = 0;
    DWORD first_before = GetTickCount();
    CHECK(IDirectSoundBuffer_GetCurrentPosition(b, &last, &write) == DS_OK);
    DWORD first_after = GetTickCount(), last_before = first_after, last_after = first_after;
    while (last_after - first_before < 2000) {
      last_before = GetTickCount();
      CHECK(IDirectSoundBuffer_GetCurrentPosition(b, &play, &write) == DS_OK);
      last_after = GetTickCount();
      frames += (play + bytes - last) % bytes;
      last = play;
    }
    DWORD shortest = last_before - first_after - 1, longest = last_after - first_before + 1;
    CHECK(frames * 100 >= shortest * 2205 / 100 * (100 - ZIZ_CURSOR_TOLERANCE) &&
          frames * 100 <= longest * 2205 / 100 * (100 + ZIZ_CURSOR_TOLERANCE));
    OutputDebugStringA("cursor polled");
  }
  ExitProcess(failures);
}
