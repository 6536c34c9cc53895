// DirectSound for a test guest, reached as the game reaches it: LoadLibraryA
// and GetProcAddress, then a primary buffer whose format sets the rate.
#include <dsound.h>

#include "checks.h"

typedef HRESULT(WINAPI* CreateFn)(LPCGUID, LPDIRECTSOUND*, LPUNKNOWN);

static void pcm_format(WAVEFORMATEX* f, WORD channels, DWORD rate, WORD bits) {
  memset(f, 0, sizeof *f);
  f->wFormatTag = WAVE_FORMAT_PCM;
  f->nChannels = channels;
  f->nSamplesPerSec = rate;
  f->wBitsPerSample = bits;
  f->nBlockAlign = (WORD)(channels * bits / 8);
  f->nAvgBytesPerSec = rate * f->nBlockAlign;
}

// The device with a primary buffer at `rate`, 16-bit stereo.
static LPDIRECTSOUND open_sound(DWORD rate) {
  HMODULE dll = LoadLibraryA("DSOUND.DLL");
  CHECK(dll != 0);
  CreateFn create = (CreateFn)GetProcAddress(dll, "DirectSoundCreate");
  CHECK(create != 0);
  LPDIRECTSOUND ds = 0;
  if (!create) return 0;
  CHECK(create(0, &ds, 0) == DS_OK && ds != 0);
  DSBUFFERDESC desc;
  memset(&desc, 0, sizeof desc);
  desc.dwSize = sizeof desc;
  desc.dwFlags = DSBCAPS_PRIMARYBUFFER;
  LPDIRECTSOUNDBUFFER primary = 0;
  CHECK(IDirectSound_CreateSoundBuffer(ds, &desc, &primary, 0) == DS_OK);
  WAVEFORMATEX f;
  pcm_format(&f, 2, rate, 16);
  CHECK(IDirectSoundBuffer_SetFormat(primary, &f) == DS_OK);
  return ds;
}

// A secondary buffer of `bytes` filled with `fill`.
static LPDIRECTSOUNDBUFFER secondary(LPDIRECTSOUND ds, WORD channels, DWORD rate, WORD bits, DWORD bytes,
                                     unsigned char fill) {
  WAVEFORMATEX f;
  pcm_format(&f, channels, rate, bits);
  DSBUFFERDESC desc;
  memset(&desc, 0, sizeof desc);
  desc.dwSize = sizeof desc;
  desc.dwBufferBytes = bytes;
  desc.lpwfxFormat = &f;
  LPDIRECTSOUNDBUFFER b = 0;
  CHECK(IDirectSound_CreateSoundBuffer(ds, &desc, &b, 0) == DS_OK);
  void* p1 = 0;
  void* p2 = 0;
  DWORD n1 = 0, n2 = 0;
  CHECK(IDirectSoundBuffer_Lock(b, 0, 0, &p1, &n1, &p2, &n2, 0) == DS_OK && n1 == bytes && p2 == 0);
  memset(p1, fill, n1);
  CHECK(IDirectSoundBuffer_Unlock(b, p1, n1, p2, n2) == DS_OK);
  return b;
}
