// The movie library's entry points, natively: one held movie played by the
// FFmpeg SFD player at the movie clock (the movie sound actually played),
// each due picture copied into the game's own image; and the library's
// decoder rendezvous as a wait on the guest condition variable.
#include "tarn/native/movie.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "movie_beat.hpp"
#include "pellum/cvar.h"
#include "tarn/log.h"
#include "tarn/native/boundary_diag.h"
#include "tarn/native/dispatch.h"
#include "tarn/native/dsound.h"
#include "tarn/native/fmv_player.h"
#include "tarn/native/guest_memory.h"
#include "tarn/native/guest_paths.h"
#include "tarn/native/modules.h"
#include "tarn/native/movie_audio.h"
#include "tarn/native/overrides.h"
#include "tarn/native/threads.h"

namespace tarn::native {
namespace {

using tarn::media::FmvPlayer;

// Each native playback call reads its arguments from the guest stack, acts on the single held
// movie in g_held, publishes a snapshot for the heartbeat and then pops the stack. Loading opens a
// player whose decoded sound goes into the movie audio queue, and decodes a first picture. Frame
// requests then drive that player with the audio clock and copy due pictures into guest memory.
// The game learns of the end or a failure through the state word in its own movie object. The
// rendezvous override is separate: it shares no state with the player and falls back to the guest
// body when it cannot finish.
constexpr std::uint32_t kPathAt = 20, kWidthAt = 32, kHeightAt = 36, kStateAt = 80, kImageAt = 88;
constexpr std::uint32_t kImageBytesAt = 48, kImageDataAt = 52;
// Leaves room for the terminator: buffers are declared kPathMax + 1, which is 4096 bytes.
constexpr std::uint32_t kPathMax = 4095;
constexpr int kRendezvousWaits = 1000;

// The two flags belong to the loaded movie. storage_invalid latches after a failed copy and makes
// frame requests and state polls answer 0 until another load. first_frame_pending starts at 1
// because load has already decoded a picture the game has not received.
struct Held {
  std::uint32_t movie;
  FmvPlayer* player;
  int storage_invalid;
  int first_frame_pending;
};
// A null player means that nothing is held, so the other fields count only while it is set.
Held g_held{};

// Both switches hold -1 until first use, then 0 or 1 for the rest of the process.
int g_native = -1;
int g_spin = -1;

// At entry ESP points at the return address, so argument 0 is at ESP + 4 and argument 1 at ESP +
// 8. Read arguments before answer() moves ESP.
std::uint32_t arg(const VexmCpu* cpu, int i) { return guest_read32(cpu->gpr[VEXM_ESP] + 4 + 4 * i); }

// Finishes a stdcall: the callee drops the return address and its arguments. For the two-argument
// pause, ESP moves up by 4 + 8 = 12.
void answer(VexmCpu* cpu, std::uint32_t eax, int args) {
  cpu->gpr[VEXM_EAX] = eax;
  cpu->gpr[VEXM_ESP] += 4 + 4 * static_cast<std::uint32_t>(args);
}

// An unreadable word and a stored zero both come back as 0, so callers treat a bad pointer like an
// absent one.
std::uint32_t read_word(std::uint32_t at) {
  std::uint32_t v = 0;
  return x86_peek32(at, &v) ? v : 0;
}

// Runs on the guest thread after each native playback call, where the player can be read without
// racing its own close.
void publish() {
  int held = g_held.player != nullptr;
  movie_beat_publish(held, held ? tarn::media::fmv_state(g_held.player) : 0,
                     held ? read_word(g_held.movie + kStateAt) : 0);
}

// The first call of any playback entry point decides native or guest.
bool native_playback() {
  // The choice is cached, so a movie cannot be loaded by one implementation and played by the
  // other if the setting changes later.
  if (g_native < 0) {
    g_native = pellum_cvar_flag("native_fmv", 1) ? 1 : 0;
    tarn_log_info("movie: %s SFD playback; set TARN_NATIVE_FMV=0 for the retained guest CriMovie bodies.\n",
                  g_native ? "native FFmpeg" : "guest");
  }
  return g_native != 0;
}

// The path at +20, read without faulting; empty when absent, unreadable or
// longer than kPathMax.
bool movie_path(std::uint32_t movie, char (&out)[kPathMax + 1]) {
  out[0] = 0;
  std::uint32_t at = movie ? read_word(movie + kPathAt) : 0;
  if (!at) return false;
  // A page at a time: a string may end just before an unmapped page.
  for (std::uint32_t got = 0; got <= kPathMax;) {
    // The chunk ends at the page boundary or at the end of the buffer, whichever is nearer. A
    // string at page offset 0xF00 is read as 0x100 bytes and then at most 4096 - 256 = 3840.
    std::uint32_t chunk = std::min<std::uint32_t>(0x1000 - ((at + got) & 0xFFF), kPathMax + 1 - got);
    if (!x86_peek(at + got, out + got, chunk)) break;
    // A terminator in the very first byte is an empty path and counts as a failure.
    if (const void* nul = std::memchr(out + got, 0, chunk)) return nul != out;
    got += chunk;
  }
  // No terminator was found, so the partial text is discarded rather than returned as a shortened
  // path.
  out[0] = 0;
  return false;
}

// Sink callback for the player. A negative count becomes 0, since a direct cast to 64 bits
// unsigned would ask for an enormous queue.
int queue_movie_audio(void*, const float* frames, int count, int) {
  return tarn::audio::movie_audio_queue(frames, static_cast<std::uint64_t>(count > 0 ? count : 0));
}

double queued_movie_audio(void*) { return tarn::audio::movie_audio_queued_seconds(); }

// The report reads the player, so it must come before the close. Clearing g_held last makes
// is_held() refuse the old movie from then on.
void drop_held() {
  tarn::media::fmv_probe_end();
  tarn::media::fmv_report(g_held.player);
  tarn::media::fmv_close(g_held.player);
  tarn::audio::movie_audio_close();
  g_held = Held{};
}

// Matches on the guest address. Once a second movie is loaded, calls that name the first are
// answered with 0.
bool is_held(std::uint32_t movie) { return g_held.player && movie && movie == g_held.movie; }

// 1 loaded natively, else 0 (after a line saying why when there was a path).
std::uint32_t load(std::uint32_t movie) {
  char path[kPathMax + 1];
  movie_beat_count(MovieBeat::kLoad);
  if (!movie_path(movie, path)) return 0;
  int replaced = k32_open_replaced(path, 0);
  const char* mapped = k32_open_path(path, 0);
  // Copied into a local string so that the name used for opening, and for the note afterwards,
  // does not depend on the returned pointer.
  std::string host_path = mapped ? mapped : "";
  const char* host = mapped ? host_path.c_str() : nullptr;
  tarn::media::fmv_probe_end();
  // The previous movie goes before the new file is opened, so a load that fails from here on
  // leaves nothing held.
  if (g_held.player) drop_held();
  char err[256] = "";
  // Static, so the address given to the player stays valid after load() returns.
  static const TarnFmvAudioSink sink = {nullptr, queue_movie_audio, queued_movie_audio};
  // An unmapped path skips the open and leaves err empty, which the log line reports as an unknown
  // decoder error.
  FmvPlayer* player = host ? tarn::media::fmv_open(host, &sink, err, sizeof err) : nullptr;
  k32_open_note(path, player != nullptr, replaced, host);
  if (!player) {
    tarn_log_error("movie: native SFD load failed for '%s': %s\n", path, err[0] ? err : "unknown decoder error");
    return 0;
  }
  dsound_movie_audio_begin();
  // Must precede the first update, because the queue refuses sound until it is open. It opens
  // paused, so the clock stays at 0 until play.
  if (!tarn::audio::movie_audio_open(tarn::media::fmv_sample_rate(player))) {
    tarn_log_error("movie: cannot allocate the SFD audio queue\n");
    tarn::media::fmv_close(player);
    return 0;
  }
  tarn::media::fmv_probe_begin(path);
  // Updating at time 0 proves the file decodes before the game is told that the load worked.
  int r = tarn::media::fmv_update(player, 0);
  if ((r != 0 && r != 1) || tarn::media::fmv_decoded_frames(player) == 0) {
    tarn_log_error("movie: SFD '%s' produced no decodable video frame\n", path);
    // g_held is not set yet, so drop_held() cannot clean up here and the player, queue and probe
    // are ended one by one.
    tarn::media::fmv_close(player);
    tarn::audio::movie_audio_close();
    tarn::media::fmv_probe_end();
    return 0;
  }
  // Ownership of the player passes to g_held only after every check has succeeded.
  g_held = Held{movie, player, 0, 1};
  int w = tarn::media::fmv_width(player), h = tarn::media::fmv_height(player);
  guest_write32(movie + kWidthAt, static_cast<std::uint32_t>(w));
  guest_write32(movie + kHeightAt, static_cast<std::uint32_t>(h));
  tarn_log_info("movie: loaded native MPEG-1/ADX SFD '%s' at %dx%d, %d Hz\n", path, w, h,
                tarn::media::fmv_sample_rate(player));
  return 1;
}

// Copies the current picture into the game's image; 0 when its storage
// cannot take it.
bool copy_into_image(int w, int h) {
  // The image is looked up again for each copy, so the game may set or replace it after loading.
  std::uint32_t image = read_word(g_held.movie + kImageAt);
  std::uint32_t bytes = image ? read_word(image + kImageBytesAt) : 0;
  std::uint32_t data = image ? read_word(image + kImageDataAt) : 0;
  std::uint32_t pitch = 0;
  // The storage is the guest's word: it must be writable guest memory all
  // the way, or the copy would land in host memory.
  bool ok = movie_image_pitch(w, h, bytes, &pitch) && data && pitch &&
            guest_memory_is_writable(data, static_cast<std::uint64_t>(pitch) * h);
  // Translated to a host pointer only once the size and the whole guest range have been checked.
  auto* storage = ok ? static_cast<std::uint8_t*>(guest_host_ptr(data)) : nullptr;
  if (ok) ok = tarn::media::fmv_copy_bgra(g_held.player, storage, bytes, pitch) != 0;
  if (!ok) {
    tarn_log_error("movie: ozImage storage is invalid for the %dx%d native SFD frame (data=0x%08x bytes=%u)\n", w, h,
                   data, bytes);
    return false;
  }
  tarn::media::fmv_probe_padded(storage, bytes, pitch);
  return true;
}

// Returns 1 only when a new picture was copied. A 0 may mean that none is due, that the movie is
// not the held one, or that something failed; the state word tells the game about the end or a
// failure.
std::uint32_t next_frame(std::uint32_t movie) {
  movie_beat_count(MovieBeat::kAsk);
  if (!is_held(movie) || g_held.storage_invalid) return 0;
  FmvPlayer* player = g_held.player;
  dsound_movie_audio_tick();
  int r = tarn::media::fmv_update(player, tarn::audio::movie_audio_played_seconds());
  // -1 is a failure, never a picture to copy.
  int fresh = r == -1 ? 0 : g_held.first_frame_pending ? 1 : r;
  // With nothing new due (r = 0) but the first picture still pending, fresh is 1, so the picture
  // decoded during load is delivered.
  if (fresh) {
    if (!copy_into_image(tarn::media::fmv_width(player), tarn::media::fmv_height(player))) {
      g_held.storage_invalid = 1;
      // Player state 3, finished, becomes guest word 2. Anything else is reported as 3, the
      // failure word, since no later picture can be delivered.
      guest_write32(movie + kStateAt, tarn::media::fmv_state(player) == 3 ? 2 : 3);
      return 0;
    }
    // Cleared only after a successful copy.
    g_held.first_frame_pending = 0;
  }
  // Read after the update, so an end reached during this call is reported now, even when the call
  // also delivers a last picture.
  int state = tarn::media::fmv_state(player);
  if (state == 3)
    guest_write32(movie + kStateAt, 2);
  else if (r == -1 || state == 4)
    guest_write32(movie + kStateAt, 3);
  if (!fresh) return 0;
  movie_beat_count(MovieBeat::kCopied);
  return 1;
}

// A finished movie still answers 1 and only a failed one answers 0. In other states the guest word
// keeps what play or pause wrote.
std::uint32_t check_state(std::uint32_t movie) {
  movie_beat_count(MovieBeat::kPoll);
  if (!is_held(movie) || g_held.storage_invalid) return 0;
  int state = tarn::media::fmv_state(g_held.player);
  if (state == 4)
    guest_write32(movie + kStateAt, 3);
  else if (state == 3)
    guest_write32(movie + kStateAt, 2);
  return state == 4 ? 0 : 1;
}

// The six playback entry points: native, or the library's own body.
template <std::uint32_t Va, int Args, std::uint32_t (*Native)(VexmCpu*)>
void playback(VexmCpu* cpu) {
  // The guest body receives the stack untouched and pops it itself, so answer() must not run on
  // this path.
  if (!native_playback()) {
    x86_guest_body(cpu, kCriMovieDll, Va);
    return;
  }
  std::uint32_t eax = Native(cpu);
  publish();
  answer(cpu, eax, Args);
}

std::uint32_t do_load(VexmCpu* cpu) { return load(arg(cpu, 0)); }

std::uint32_t do_unload(VexmCpu* cpu) {
  movie_beat_count(MovieBeat::kUnload);
  if (!is_held(arg(cpu, 0))) return 0;
  drop_held();
  return 1;
}

std::uint32_t do_play(VexmCpu* cpu) {
  std::uint32_t movie = arg(cpu, 0);
  movie_beat_count(MovieBeat::kPlay);
  if (!is_held(movie)) return 0;
  // Word 0 means running; it also clears an end or failure word left from before.
  guest_write32(movie + kStateAt, 0);
  tarn::media::fmv_play(g_held.player);
  tarn::audio::movie_audio_play();
  return 1;
}

std::uint32_t do_pause(VexmCpu* cpu) {
  std::uint32_t movie = arg(cpu, 0), flag = arg(cpu, 1);
  movie_beat_count(MovieBeat::kPause);
  if (!is_held(movie)) return 0;
  // The guest sees its flag exactly as passed, while the player and the queue get plain 0 or 1.
  // Pausing the queue also stops the movie clock.
  guest_write32(movie + kStateAt, flag);
  tarn::media::fmv_pause(g_held.player, flag != 0);
  tarn::audio::movie_audio_pause(flag != 0);
  return 1;
}

std::uint32_t do_check_state(VexmCpu* cpu) { return check_state(arg(cpu, 0)); }
std::uint32_t do_next_frame(VexmCpu* cpu) { return next_frame(arg(cpu, 0)); }

// spin: a value that is empty or begins with '0' waits; any other runs the
// library's own loop.
bool spin_requested() {
  // Read once and cached; an unset value waits, like an empty one.
  if (g_spin < 0) {
    const char* v = pellum_cvar_text("spin");
    g_spin = v && v[0] && v[0] != '0' ? 1 : 0;
  }
  return g_spin != 0;
}

}  // namespace

int movie_image_pitch(int width, int height, std::uint32_t bytes, std::uint32_t* pitch) {
  // The limit of 2^20 per side keeps the padded product within 2^42, far from 64-bit overflow. On
  // failure *pitch is left unwritten.
  if (width <= 0 || height <= 0 || width > (1 << 20) || height > (1 << 20)) return 0;
  // Both sides are padded to a power of two at 4 bytes a pixel. A 320x240 picture needs 512x256
  // storage: pitch 2048 and 524288 bytes.
  std::uint64_t p = static_cast<std::uint64_t>(tarn::media::fmv_pow2_at_least(static_cast<std::uint32_t>(width))) * 4;
  std::uint64_t need = p * tarn::media::fmv_pow2_at_least(static_cast<std::uint32_t>(height));
  if (p > 0xFFFFFFFFu || need > bytes) return 0;
  *pitch = static_cast<std::uint32_t>(p);
  return 1;
}

void tarn_movie_load(VexmCpu* cpu) { playback<kMovieLoadVa, 1, do_load>(cpu); }
void tarn_movie_unload(VexmCpu* cpu) { playback<kMovieUnloadVa, 1, do_unload>(cpu); }
void tarn_movie_play(VexmCpu* cpu) { playback<kMoviePlayVa, 1, do_play>(cpu); }
// The only one of the six with two arguments; the count must match the guest's stdcall or its
// stack would drift.
void tarn_movie_pause(VexmCpu* cpu) { playback<kMoviePauseVa, 2, do_pause>(cpu); }
void tarn_movie_check_state(VexmCpu* cpu) { playback<kMovieCheckStateVa, 1, do_check_state>(cpu); }
void tarn_movie_next_frame(VexmCpu* cpu) { playback<kMovieNextFrameVa, 1, do_next_frame>(cpu); }

void tarn_override_10002520(VexmCpu* cpu) {
  if (spin_requested()) {
    x86_guest_body(cpu, kCriMovieDll, kMovieRendezvousVa);
    return;
  }
  std::uint32_t base = x86_module_base(kCriMovieDll);
  if (!base) {
    tarn_log_error(
        "override: libCriMovie 0x10002520 cannot find the module; deferring the spin to the original body.\n");
    x86_guest_body(cpu, kCriMovieDll, kMovieRendezvousVa);
    return;
  }
  static bool announced = false;
  if (!announced) {
    announced = true;
    tarn_log_info(
        "override: libCriMovie 0x10002520, the decoder rendezvous spin, is WAITED FOR rather than spun.\n"
        "  Set TARN_SPIN=spin to run the original 3,000,000-iteration resume loop instead -- the control "
        "this treatment is judged against.\n");
  }
  std::uint32_t flag = base + kRendezvousFlag;
  // Raised before the thread is resumed. In the other order the decoder could clear the flag
  // first, and this write would then hide its answer.
  guest_write32(flag, 1);
  guest_thread_priority_set(static_cast<int>(guest_read32(base + kRendezvousPriority)));
  guest_thread_resume(guest_read32(base + kRendezvousThread));
  // Checks 1001 times around 1000 waits, so the last wait is still followed by a look at the flag.
  for (int i = 0; i <= kRendezvousWaits; ++i) {
    if (guest_read32(flag) != 1) {
      guest_thread_priority_set(static_cast<int>(guest_read32(base + kRendezvousAfterPriority)));
      // Takes no arguments, so only the return address is popped.
      answer(cpu, 1, 0);
      return;
    }
    if (i < kRendezvousWaits) guest_cond_wait_us(1000);
  }
  tarn_log_error(
      "override: libCriMovie 0x10002520: the decoder did not clear the flag within %lu ms of being "
      "resumed. DEFERRING to the original spin, which is the faithful behaviour the override exists to "
      "avoid -- logged so the fallback is never silent.\n",
      static_cast<unsigned long>(kRendezvousWaits));
  // ESP has not moved, so the guest body can start from its entry as if this override had not run.
  x86_guest_body(cpu, kCriMovieDll, kMovieRendezvousVa);
}

void movie_report() {
  tarn::media::fmv_probe_report();
  tarn::media::fmv_report(g_held.player);
}

int tarn_movie_register_overrides() {
  return x86_register_override(kCriMovieDll, kMovieLoadVa, tarn_movie_load) +
         x86_register_override(kCriMovieDll, kMovieUnloadVa, tarn_movie_unload) +
         x86_register_override(kCriMovieDll, kMoviePlayVa, tarn_movie_play) +
         x86_register_override(kCriMovieDll, kMoviePauseVa, tarn_movie_pause) +
         x86_register_override(kCriMovieDll, kMovieCheckStateVa, tarn_movie_check_state) +
         x86_register_override(kCriMovieDll, kMovieNextFrameVa, tarn_movie_next_frame) +
         x86_register_override(kCriMovieDll, kMovieRendezvousVa, tarn_override_10002520);
}

namespace {
// Initializing this constant performs the registration during static initialization; its value is
// not read.
[[maybe_unused]] const int g_registered = tarn_movie_register_overrides();
}

}  // namespace tarn::native
