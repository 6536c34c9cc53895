// One second of 8-bit mono 0xC0 at 44100 Hz panned fully right, played once
// to its end.
#include "ds_guest.h"

void start(void) {
  LPDIRECTSOUND ds = open_sound(44100);
  if (ds) {
    LPDIRECTSOUNDBUFFER b = secondary(ds, 1, 44100, 8, 88200, 0xC0);
    CHECK(IDirectSoundBuffer_SetPan(b, DSBPAN_RIGHT) == DS_OK);
    CHECK(IDirectSoundBuffer_Play(b, 0, 0, 0) == DS_OK);
    DWORD status = DSBSTATUS_PLAYING, begun = GetTickCount();
    while (status != 0 && GetTickCount() - begun < 60000) {
      CHECK(IDirectSoundBuffer_GetStatus(b, &status) == DS_OK);
      Sleep(1);
    }
    CHECK(status == 0);
    OutputDebugStringA("tone played");
  }
  ExitProcess(failures);
}
