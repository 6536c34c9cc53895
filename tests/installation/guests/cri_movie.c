// A stand-in libCriMovie.dll: the seven movie entry points at the library's
// addresses, each a jmp to a small body of its own, and data reaching to
// the decoder words the rendezvous uses, so the host's movie overrides bind
// in every installation. The bodies play a pretend 320 x 240 movie of 120
// frames; the rendezvous body is the busy resume loop.
asm(".section .cri,\"xr\"\n"
    ".org 0xAB0\n.globl _ziz_movie_load\n_ziz_movie_load: jmp _load_body@4\n"
    ".org 0xFA0\n.globl _ziz_movie_unload\n_ziz_movie_unload: jmp _unload_body@4\n"
    ".org 0x1040\n.globl _ziz_movie_play\n_ziz_movie_play: jmp _play_body@4\n"
    ".org 0x10C0\n.globl _ziz_movie_pause\n_ziz_movie_pause: jmp _pause_body@8\n"
    ".org 0x1140\n.globl _ziz_movie_check_state\n_ziz_movie_check_state: jmp _check_state_body@4\n"
    ".org 0x11C0\n.globl _ziz_movie_next_frame\n_ziz_movie_next_frame: jmp _next_frame_body@4\n"
    ".org 0x1520\n.globl _ziz_movie_rendezvous\n_ziz_movie_rendezvous: jmp _rendezvous_body\n"
    ".section .drectve\n"
    ".ascii \" -export:ziz_movie_load -export:ziz_movie_unload -export:ziz_movie_play -export:ziz_movie_pause\"\n"
    ".ascii \" -export:ziz_movie_check_state -export:ziz_movie_next_frame -export:ziz_movie_rendezvous\"\n"
    // Decoder words from +0x57000 to the thread handle at +0x14A1FC.
    ".section .bcri,\"bw\"\n.globl _cri_words\n_cri_words: .space 0xF3200\n"
    ".text\n");

extern volatile unsigned char cri_words[];  // at +0x57000
#define WORD(off) (*(volatile unsigned*)(cri_words + (off) - 0x57000))
#define FIELD(movie, off) (*(volatile unsigned*)((char*)(movie) + (off)))

static unsigned frames_asked;

int __stdcall DllMain(void* instance, unsigned reason, void* reserved) {
  (void)instance;
  (void)reason;
  (void)reserved;
  return 1;
}

int(__stdcall* const ziz_stub_entry)(void*, unsigned, void*) = DllMain;

int __stdcall load_body(void* movie) {
  FIELD(movie, 32) = 320;
  FIELD(movie, 36) = 240;
  frames_asked = 0;
  return 1;
}

int __stdcall unload_body(void* movie) { return movie != 0; }

int __stdcall play_body(void* movie) {
  FIELD(movie, 80) = 0;
  return 1;
}

int __stdcall pause_body(void* movie, unsigned flag) {
  FIELD(movie, 80) = flag;
  return 1;
}

int __stdcall check_state_body(void* movie) { return movie != 0; }

int __stdcall next_frame_body(void* movie) {
  if (++frames_asked >= 120) FIELD(movie, 80) = 2;
  return 1;
}

// The busy wait: raise the flag and spin until the decoder lowers it, at
// most 3,000,000 times round. The word after the flag counts the runs.
int rendezvous_body(void) {
  WORD(0x572B0) = 1;
  WORD(0x572B4) += 1;
  for (unsigned i = 0; i < 3000000 && WORD(0x572B0) == 1; ++i) {
  }
  return 1;
}
