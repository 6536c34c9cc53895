// A stand-in Brum2.exe whose ADPCM decoders and sound-channel poll sit at
// the game's addresses, so the host's overrides take their calls and the
// verify modes run these bodies as the guest's own. The channel table is
// placed at the game's address too. ZIZ_WRONG_BODY makes the mono decoder
// leave its state alone.
#include "ds_guest.h"

// Only a jump sits at the fixed place, offset 0x500 of its section, which start calls as
// 0x00594500. The body can then grow without moving the address.
asm(".section .g594,\"xr\"\n.org 0x500\njmp _poll_body\n.text\n");
asm(".section .g616,\"xr\"\n.org 0x770\njmp _mono_body\n.org 0x880\njmp _stereo_body\n.text\n");
// The reserve starts at offset 0x98 with the slot table and ends at 0x98 + 0x29C = 0x334, just
// past COUNTER's four bytes at 0x330.
asm(".section .d804,\"dw\"\n.org 0x98\n.space 0x29c\n.text\n");

#define GUARD (*(volatile unsigned*)0x0080431C)
#define COUNTER (*(volatile unsigned*)0x00804330)
// The 24 records poll_body walks fill 0x00804198 to 0x00804318, so they end just below GUARD.
#define RECORD(k) ((volatile unsigned char*)(0x00804198 + 16 * (k)))
#define SLOT(s) ((volatile unsigned char*)(0x00804098 + 2 * (s)))

static const int kSteps[89] = {
    7, 8, 9, 10, 11, 12, 13, 14, 16, 17, 19, 21, 23, 25, 28, 31, 34, 37, 41, 45, 50, 55, 60, 66, 73, 80, 88, 97,
    107, 118, 130, 143, 157, 173, 190, 209, 230, 253, 279, 307, 337, 371, 408, 449, 494, 544, 598, 658, 724, 796,
    876, 963, 1060, 1166, 1282, 1411, 1552, 1707, 1878, 2066, 2272, 2499, 2749, 3024, 3327, 3660, 4026, 4428,
    4871, 5358, 5894, 6484, 7132, 7845, 8630, 9493, 10442, 11487, 12635, 13899, 15289, 16818, 18500, 20350,
    22385, 24623, 27086, 29794, 32767};
static const int kAdjust[8] = {-1, -1, -1, -1, 2, 4, 6, 8};

// Decodes one 4-bit code: bit 3 is the sign, the lower bits add fractions of the step. From pred 0
// and index 0, code 7 gives 0 + 7 + 3 + 1 = 11 and moves the index to 8.
static short nibble(unsigned n, int* pred, int* index) {
  int step = kSteps[*index], diff = step >> 3;
  if (n & 4) diff += step;
  if (n & 2) diff += step >> 1;
  if (n & 1) diff += step >> 2;
  int p = n & 8 ? *pred - diff : *pred + diff;
  *pred = p > 32767 ? 32767 : p < -32768 ? -32768 : p;
  int i = *index + kAdjust[n & 7];
  *index = i < 0 ? 0 : i > 88 ? 88 : i;
  return (short)*pred;
}

int __cdecl mono_body(short* out, const unsigned char* in, int n, int* pred, int* index) {
  int p = *pred, i = *index;
  // The low half of each byte comes first: samples 0 and 1 both come from in[0]. The state runs in
  // local copies, so the caller's words change only after the loop.
  for (int j = 0; j < n; ++j) out[j] = nibble(j & 1 ? in[j / 2] >> 4 : in[j / 2] & 15, &p, &i);
#ifndef ZIZ_WRONG_BODY
  *pred = p;
  *index = i;
#endif
  return n;
}

// One byte makes one frame, low half for channel 0 and high half for channel 1. The result points
// just past the last sample written, or is out itself when n is zero or less.
short* __cdecl stereo_body(short* out, const unsigned char* in, int n, int* pred, int* index) {
  int k;
  for (k = 0; k < n; ++k) {
    out[2 * k] = nibble(in[k] & 15, &pred[0], &index[0]);
    out[2 * k + 1] = nibble(in[k] >> 4, &pred[1], &index[1]);
  }
  return out + 2 * (n > 0 ? n : 0);
}

int __cdecl poll_body(void) {
  if (GUARD) return 0;
  ++COUNTER;
  for (int k = 0; k < 24; ++k) {
    volatile unsigned char* r = RECORD(k);
    if (r[0] != 2) continue;
    LPDIRECTSOUNDBUFFER b = *(LPDIRECTSOUNDBUFFER volatile*)(r + 12);
    DWORD status = 0;
    // With no buffer the status stays 0, so the record is handled as one that has finished.
    if (b) IDirectSoundBuffer_GetStatus(b, &status);
    if (status & DSBSTATUS_PLAYING) continue;
    // Bit 0 of the flags decides the end of a finished channel: set, its buffer is released and
    // its slot and record freed; clear, the buffer is kept and the state drops to 1.
    if (r[1] & 1) {
      if (b) {
        IDirectSoundBuffer_Release(b);
        *(LPDIRECTSOUNDBUFFER volatile*)(r + 12) = 0;
      }
      SLOT(r[3])[0] = 0;
      SLOT(r[3])[1] = 255;
      r[0] = 0;
    } else {
      r[0] = 1;
    }
  }
  return 0;
}

typedef int(__cdecl* Mono)(short*, const unsigned char*, int, int*, int*);
typedef short*(__cdecl* Stereo)(short*, const unsigned char*, int, int*, int*);
typedef int(__cdecl* Poll)(void);

static unsigned char input[4096];
static short output[8192];

static void channel(int k, unsigned char flags, unsigned char slot, LPDIRECTSOUNDBUFFER b) {
  volatile unsigned char* r = RECORD(k);
  r[0] = 2;
  r[1] = flags;
  r[3] = slot;
  *(LPDIRECTSOUNDBUFFER volatile*)(r + 12) = b;
}

void start(void) {
  unsigned seed = 36;
  // The fixed seed makes the same input on each run, so decoder results can be compared between
  // runs.
  for (unsigned i = 0; i < sizeof input; ++i) input[i] = (unsigned char)((seed = seed * 1103515245u + 12345u) >> 16);
  int pred[2] = {0, 0}, index[2] = {0, 0};
  CHECK(((Mono)0x00616770)(output, input, 8000, pred, index) == 8000);
  CHECK(((Stereo)0x00616880)(output, input, 4000, pred, index) == output + 8000);
  LPDIRECTSOUND ds = open_sound(22050);
  if (ds) {
    LPDIRECTSOUNDBUFFER done = secondary(ds, 1, 22050, 8, 100, 0x80);
    LPDIRECTSOUNDBUFFER playing = secondary(ds, 1, 22050, 8, 100, 0x80);
    LPDIRECTSOUNDBUFFER kept = secondary(ds, 1, 22050, 8, 100, 0x80);
    // The extra reference keeps the buffer alive through the poll's release, so the count can
    // still be read afterwards.
    CHECK(IDirectSoundBuffer_AddRef(done) == 2);
    CHECK(IDirectSoundBuffer_Play(playing, 0, 0, DSBPLAY_LOOPING) == DS_OK);
    channel(0, 1, 5, done);
    channel(1, 1, 6, playing);
    channel(2, 0, 7, kept);
    CHECK(((Poll)0x00594500)() == 0);
    CHECK(RECORD(0)[0] == 0 && SLOT(5)[1] == 255 && RECORD(1)[0] == 2 && RECORD(2)[0] == 1);
    CHECK(IDirectSoundBuffer_AddRef(done) == 2);  // released exactly once
    CHECK(COUNTER == 1);
  }
  OutputDebugStringA("audio bodies called");
  ExitProcess(failures);
}
