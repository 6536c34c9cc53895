// The movie library's entry points in the guest world: t.sfd loaded from
// the installation (the test movies' directory), frames copied into the
// guest's own padded image at the movie clock, the state word, refusals,
// the heartbeat lines, the guest bodies with the switch off, and the
// decoder rendezvous with a guest thread.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fmv_reference.hpp"
#include "guest_threads.hpp"
#include "tarn/native/boundary_diag.h"
#include "tarn/native/dsound.h"
#include "tarn/native/guest_memory.h"
#include "tarn/native/movie.h"
#include "tarn/native/movie_audio.h"
#include "tarn/native/threads.h"
#include "ziz_testing/child.hpp"
#include "ziz_testing/log_capture.hpp"

namespace {

using namespace ziz::host;
using namespace tarn::native;
namespace zt = ziz::testing;

// Guest pages for movie objects, paths and images.
constexpr std::uint32_t kArea = 0x26C00000, kAreaSize = 0x200000;
// The storage takes 0x80000 bytes, from the middle of the area to kArea + 0x180000, clear of the
// movie objects at the bottom. Every Movie points at this one block, so a test that inspects it
// must fill it first.
constexpr std::uint32_t kStorage = kArea + 0x100000;  // 512 x 256 x 4 bytes

// Runs its work once per process, so each test can call it first whatever order or filter the
// tests run under. The environment is set before bring_up so that the bring-up already sees the
// movie directory and the audio driver. A failed mapping aborts, since the guest addresses used by
// the movie tests lie in that area.
void bring_up_movies() {
  static bool done = false;
  if (done) return;
  done = true;
  setenv("GAME_PC_DIR", ZIZ_MOVIE_DIR, 1);
  setenv("SDL_AUDIODRIVER", "", 1);  // the timed silent device
  bring_up();
  if (guest_memory_map_fixed(kArea, kAreaSize, PROT_READ | PROT_WRITE) != 0) std::abort();
}

// A movie object at `at` naming `path`, its image with `bytes` of storage.
struct Movie {
  std::uint32_t at;
  // Each slot is one 4 KB page: the object at its start, the image record at +0x200 and the path
  // at +0x400. That leaves 0xC00 bytes for the path with its NUL; a longer one would run into the
  // next slot. The words the movie library reads are the path pointer at +20 and the image pointer
  // at +88, then the storage size and address at +48 and +52 of the image.
  Movie(std::uint32_t slot, const char* path, std::uint32_t bytes = 512 * 256 * 4) : at(kArea + 0x1000 * slot) {
    guest_fill_bytes(at, 0, 0x1000);
    std::uint32_t name = at + 0x400, image = at + 0x200;
    guest_write_bytes(name, path, static_cast<std::uint32_t>(std::strlen(path) + 1));
    guest_write32(at + 20, path[0] ? name : 0);
    // The state word starts at 7, a value no test expects a call to write (they look for 0, 1, 2
    // and 3). A word that still reads 7 therefore shows that the calls left it alone.
    guest_write32(at + 80, 7);
    guest_write32(at + 88, image);
    guest_write32(image + 48, bytes);
    guest_write32(image + 52, kStorage);
  }
  std::uint32_t word(std::uint32_t off) const { return guest_read32(at + off); }
  // The object's own guest address is the single stack argument, and the answer is what the body
  // leaves in EAX. Pause takes a second argument, so the tests run it through run_body directly.
  std::uint32_t call(void (*body)(VexmCpu*)) const { return run_body(body, {at}).gpr[VEXM_EAX]; }
};

// Plays the movie clock on by `seconds` of output at 44.1 kHz.
void play_clock(double seconds) { tarn::audio::movie_audio_mix(nullptr, static_cast<int>(seconds * 44100), 44100); }

const ziz::movie::Reference& reference() {
  static ziz::movie::Reference r = ziz::movie::decode_reference(std::string(ZIZ_MOVIE_DIR) + "/t.sfd");
  return r;
}

// The picture the movie clock makes due (the timed silent device moves the
// clock by real time as well): the last whose time is within half a frame.
std::size_t due_now() {
  // Adding 0.5 before the cut rounds to the nearest picture at 30 per second: t = 0.04 gives 1.7
  // and picture 1, t = 0.06 gives 2.3 and picture 2. Past the end it stays at 119, the last of the
  // 120 pictures.
  double t = tarn::audio::movie_audio_played_seconds();
  auto k = static_cast<std::size_t>(t * 30 + 0.5);
  return k < 119 ? k : 119;
}

// The two sides have different row lengths: the reference packs 320 pixels into 1280 bytes, while
// the guest image pads each row to 512 pixels, 2048 bytes. Only the 1280 picture bytes of each row
// are compared; the padding is the caller's to check.
bool storage_holds(std::size_t picture) {
  const std::vector<std::uint8_t>& pic = reference().pictures.at(picture);
  const auto* s = static_cast<const std::uint8_t*>(guest_host_ptr(kStorage));
  for (int y = 0; y < 240; ++y) {
    if (std::memcmp(s + 2048 * y, pic.data() + 1280 * y, 1280) != 0) return false;
  }
  return true;
}

TEST(MovieOverrides, ImagePitchIsThePowerOfTwoWidthWhenTheStorageHoldsIt) {
  struct Case {
    const char* name;
    int width, height;
    std::uint32_t bytes, pitch;
    int ok;
  } cases[] = {
      {"320 x 240 in 512 x 256", 320, 240, 512 * 256 * 4, 2048, 1},
      {"one byte short", 320, 240, 524287, 0, 0},
      {"exact powers of two", 256, 128, 256 * 128 * 4, 1024, 1},
      {"one pixel", 1, 1, 4, 4, 1},
      {"no width", 0, 240, 0xFFFFFFFF, 0, 0},
      {"negative height", 320, -1, 0xFFFFFFFF, 0, 0},
      {"a product past 32 bits", 65536, 65536, 0xFFFFFFFF, 0, 0},
  };
  // The pitch is the width rounded up to a power of two, times 4, and the storage must hold that
  // pitch times the rounded-up height: 320 x 240 needs 2048 * 256 = 524288 bytes, so 524287 is
  // refused. For 65536 x 65536 the need is 2^34, which is 0 in 32 bits and would seem to fit if
  // computed there. A refusal must leave the pitch reading 0.
  for (const Case& c : cases) {
    std::uint32_t pitch = 0;
    EXPECT_EQ(movie_image_pitch(c.width, c.height, c.bytes, &pitch), c.ok) << c.name;
    EXPECT_EQ(pitch, c.pitch) << c.name;
  }
}

TEST(MovieOverrides, AMoviePlaysIntoTheImageAtTheMovieClockAndEnds) {
  bring_up_movies();
  Movie m(0, "t.sfd");
  guest_fill_bytes(kStorage, 0xAB, 512 * 256 * 4);
  zt::CaptureLog log;
  ASSERT_EQ(m.call(tarn_movie_load), 1u) << log.all();
  EXPECT_NE(log.all().find("movie: native FFmpeg SFD playback; set TARN_NATIVE_FMV=0 for the retained guest "
                           "CriMovie bodies."),
            std::string::npos);
  EXPECT_NE(log.all().find("movie: loaded native MPEG-1/ADX SFD 't.sfd' at 320x240, 44100 Hz"), std::string::npos);
  EXPECT_EQ(m.word(32), 320u);
  EXPECT_EQ(m.word(36), 240u);
  EXPECT_EQ(m.call(tarn_movie_check_state), 1u);
  dsound_movie_audio_tick();  // the silent device's time while paused passes
                              // unplayed
  ASSERT_EQ(m.call(tarn_movie_play), 1u);
  EXPECT_EQ(m.word(80), 0u);
  // The load already showed the first picture; the first ask still copies
  // it, though the update has nothing new.
  EXPECT_EQ(m.call(tarn_movie_next_frame), 1u);
  EXPECT_TRUE(storage_holds(due_now()));
  const auto* s = static_cast<const std::uint8_t*>(guest_host_ptr(kStorage));
  std::size_t touched = 0;
  for (int y = 0; y < 256; ++y) {
    // Rows 0 to 239 are scanned from byte 1280, just past the picture, and rows 240 to 255 from
    // byte 0, as they hold no picture at all. A copy at the wrong pitch or with too many rows
    // would disturb the 0xAB fill.
    for (int x = (y < 240 ? 1280 : 0); x < 2048; ++x) touched += s[2048 * y + x] != 0xAB;
  }
  EXPECT_EQ(touched, 0u) << "bytes past the picture's rows";
  play_clock(1 / 30.0);
  EXPECT_EQ(m.call(tarn_movie_next_frame), 1u);
  EXPECT_TRUE(storage_holds(due_now()));
  // By 3.5 s the whole file is read (the sound leads by 0.75 s) while the
  // last pictures wait in the ring; then the clock jumps past the end and
  // one ask delivers the last picture and the end together.
  for (int n = 0; n < 200 && tarn::audio::movie_audio_played_seconds() < 3.5; ++n) {
    play_clock(0.1);
    m.call(tarn_movie_next_frame);
    ASSERT_EQ(m.word(80), 0u);
  }
  play_clock(10.0);
  EXPECT_EQ(m.call(tarn_movie_next_frame), 1u);
  EXPECT_EQ(m.word(80), 2u);
  EXPECT_TRUE(storage_holds(119));
  EXPECT_EQ(m.call(tarn_movie_next_frame), 0u);
  // An ended movie is still a healthy one: the ask has nothing more to copy, yet the state check
  // keeps answering 1. After a failure, where the word reads 3, it answers 0.
  EXPECT_EQ(m.call(tarn_movie_check_state), 1u);
  EXPECT_EQ(m.call(tarn_movie_unload), 1u);
  EXPECT_NE(log.all().find("native FMV: 120 video decoded / "), std::string::npos) << log.all();
  EXPECT_EQ(m.call(tarn_movie_unload), 0u);
  EXPECT_EQ(m.call(tarn_movie_next_frame), 0u);
  EXPECT_FALSE(tarn::audio::movie_audio_active());
}

TEST(MovieOverrides, ASecondLoadDropsTheFirst) {
  bring_up_movies();
  Movie a(1, "t.sfd"), b(2, "T.SFD");
  ASSERT_EQ(a.call(tarn_movie_load), 1u);
  ASSERT_EQ(b.call(tarn_movie_load), 1u);
  EXPECT_EQ(a.call(tarn_movie_next_frame), 0u);
  EXPECT_EQ(a.call(tarn_movie_play), 0u);
  EXPECT_EQ(a.call(tarn_movie_check_state), 0u);
  EXPECT_EQ(run_body(tarn_movie_pause, {a.at, 1}).gpr[VEXM_EAX], 0u);
  EXPECT_EQ(a.call(tarn_movie_unload), 0u);
  // Neither being dropped by the second load nor the refused calls since then wrote to the first
  // object, so its state word keeps the value the constructor gave it.
  EXPECT_EQ(a.word(80), 7u);
  VexmCpu pause = run_body(tarn_movie_pause, {b.at, 1});
  EXPECT_EQ(pause.gpr[VEXM_EAX], 1u);
  EXPECT_EQ(pause.gpr[VEXM_ESP], kStackTop - 0x100) << "pops its return address and two arguments";
  EXPECT_EQ(b.word(80), 1u);
  // The movie is paused before it was ever played, and the first ask still delivers the opening
  // picture. A pause holds the clock, not the copy of a picture that is already due.
  EXPECT_EQ(b.call(tarn_movie_next_frame), 1u);
  EXPECT_EQ(b.call(tarn_movie_unload), 1u);
}

TEST(MovieOverrides, LoadsThatCannotPlayAnswerZero) {
  bring_up_movies();
  std::string long_name(4100, 'a');
  struct Case {
    const char* name;
    std::string path;
    const char* says;
  } cases[] = {
      {"no path", "", nullptr},
      {"a file with MPEG audio", "no-marker.sfd",
       "movie: native SFD load failed for 'no-marker.sfd': unsupported movie streams: mpeg / mpeg1video / mp2 (need "
       "mpeg / mpeg1video / adpcm_adx)"},
      {"no such file", "movies/none.sfd", "movie: native SFD load failed for 'movies/none.sfd': cannot open SFD: "},
      {"a path longer than 4095 bytes", long_name, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The object is built without a path, and the case's own is written at kArea + 0x10000, beyond
    // the slots in use. The 4100-character name would not fit in the object's page behind +0x400.
    // For the empty case the pointer at +20 stays null.
    Movie m(3, "");
    std::uint32_t name = kArea + 0x10000;
    guest_write_bytes(name, c.path.c_str(), static_cast<std::uint32_t>(c.path.size() + 1));
    if (!c.path.empty()) guest_write32(m.at + 20, name);
    zt::CaptureLog log;
    EXPECT_EQ(m.call(tarn_movie_load), 0u);
    if (c.says) {
      EXPECT_NE(log.all().find(c.says), std::string::npos) << log.all();
    }
    // The constructor cleared the width, so 0 here means that a refused load published no picture
    // size.
    EXPECT_EQ(m.word(32), 0u);
  }
  // A path running into an unmapped page counts as absent.
  Movie edge(4, "");
  // The three letters fill the last three bytes of the area with no NUL behind them, so a reader
  // looking for the end of the string has to step past the mapping. It must answer 0 there instead
  // of faulting.
  std::uint32_t tail = kArea + kAreaSize - 3;
  guest_write_bytes(tail, "abc", 3);
  guest_write32(edge.at + 20, tail);
  EXPECT_EQ(edge.call(tarn_movie_load), 0u);
  EXPECT_EQ(run_body(tarn_movie_load, {0}).gpr[VEXM_EAX], 0u);
}

TEST(MovieOverrides, StorageTooSmallIsRefusedOnceAndForAll) {
  bring_up_movies();
  // One byte less than the 524288 the padded image needs. The load still succeeds because the
  // storage is judged at the first copy, and the movie stays loaded after the refusal: the unload
  // at the end answers 1.
  Movie m(5, "t.sfd", 524287);
  ASSERT_EQ(m.call(tarn_movie_load), 1u);
  zt::CaptureLog log;
  EXPECT_EQ(m.call(tarn_movie_next_frame), 0u);
  char says[160];
  std::snprintf(says, sizeof says,
                "movie: ozImage storage is invalid for the 320x240 native SFD frame (data=0x%08x bytes=524287)",
                kStorage);
  EXPECT_NE(log.all().find(says), std::string::npos) << log.all();
  EXPECT_EQ(m.word(80), 3u);
  zt::CaptureLog later;
  EXPECT_EQ(m.call(tarn_movie_next_frame), 0u);
  EXPECT_EQ(m.call(tarn_movie_check_state), 0u);
  EXPECT_EQ(later.all().find("ozImage storage is invalid"), std::string::npos) << "refused once";
  EXPECT_EQ(m.call(tarn_movie_unload), 1u);
}

// With its audio queue gone the player fails at its next decoding step:
// the ask answers 0, copies nothing and writes 3.
TEST(MovieOverrides, AFailedUpdateWritesThreeAndCopiesNothing) {
  bring_up_movies();
  Movie m(6, "t.sfd");
  ASSERT_EQ(m.call(tarn_movie_load), 1u);
  ASSERT_EQ(m.call(tarn_movie_play), 1u);
  tarn::audio::movie_audio_close();
  guest_fill_bytes(kStorage, 0x5A, 512 * 256 * 4);
  EXPECT_EQ(m.call(tarn_movie_next_frame), 0u);
  EXPECT_EQ(m.word(80), 3u);
  const auto* s = static_cast<const std::uint8_t*>(guest_host_ptr(kStorage));
  std::size_t touched = 0;
  // The whole block is scanned, not just the picture's rows, so even a partial copy made before
  // the failure was noticed would show against the 0x5A fill.
  for (std::uint32_t i = 0; i < 512 * 256 * 4; ++i) touched += s[i] != 0x5A;
  EXPECT_EQ(touched, 0u);
  EXPECT_EQ(m.call(tarn_movie_check_state), 0u);
  EXPECT_EQ(m.word(80), 3u);
  EXPECT_EQ(m.call(tarn_movie_unload), 1u);
}

TEST(MovieOverrides, TheHeartbeatSaysNothingBeforeALoadThenCountsAndNamesTheState) {
  // The expected totals start from zero, so the body runs in a child process apart from the loads
  // of the other tests. Each report gives a total and, in brackets, the change since the report
  // before it: the single load reads (+1) in the first and (+0) in the two after.
  zt::ChildResult r = zt::run_child([] {
    bring_up_movies();
    {
      zt::CaptureLog log;
      movie_beat_report();
      if (!log.all().empty()) return 10;
    }
    Movie m(0, "t.sfd");
    zt::CaptureLog log;
    m.call(tarn_movie_load);
    m.call(tarn_movie_play);
    m.call(tarn_movie_next_frame);
    movie_beat_report();
    m.call(tarn_movie_check_state);
    movie_beat_report();
    m.call(tarn_movie_unload);
    movie_beat_report();
    std::fputs(log.all().c_str(), stdout);
    return 0;
  });
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const char* lines[] = {
      "[HB]           movie: 1 load(s) (+1), 0 unload(s) (+0), 1 play(s) (+1), 0 state poll(s) (+0), 1 frame ask(s) "
      "(+1), 1 frame(s) copied (+1)\n",
      "[HB]             the movie the guest holds is PLAYING, and the guest's own state word reads 0\n",
      "[HB]           movie: 1 load(s) (+0), 0 unload(s) (+0), 1 play(s) (+0), 1 state poll(s) (+1), 1 frame ask(s) "
      "(+0), 1 frame(s) copied (+0)\n",
      "[HB]             the movie the guest holds is PLAYING, and the guest's own state word reads 0\n",
      "[HB]           movie: 1 load(s) (+0), 1 unload(s) (+1), 1 play(s) (+0), 1 state poll(s) (+0), 1 frame ask(s) "
      "(+0), 1 frame(s) copied (+0)\n",
      "[HB]             no movie is loaded, so nothing here is waiting on this owner\n",
  };
  std::size_t at = 0;
  for (const char* line : lines) {
    std::size_t found = r.out.find(line, at);
    ASSERT_NE(found, std::string::npos) << line << "\n" << r.out;
    // The next search starts at this match, which enforces the order of the lines. Lines two and
    // four are identical, but line three lies between them and moves the start past the first of
    // the pair.
    at = found;
  }
}

// With native_fmv off every playback entry point runs the library's body:
// here each answers its own number.
TEST(MovieOverrides, SwitchedOffTheLibrarysOwnBodiesAnswer) {
  zt::ChildResult r = zt::run_child(
      [] {
        bring_up_movies();
        const std::uint32_t vas[] = {kMovieLoadVa, kMovieUnloadVa, kMoviePlayVa, kMovieCheckStateVa, kMovieNextFrameVa};
        void (*bodies[])(VexmCpu*) = {tarn_movie_load, tarn_movie_unload, tarn_movie_play, tarn_movie_check_state,
                                      tarn_movie_next_frame};
        for (std::uint32_t i = 0; i < 5; ++i) Asm(cri(vas[i])).mov_eax(0x70 + i).ret_n(4).place();
        Asm(cri(kMoviePauseVa)).mov_eax(0x7F).ret_n(8).place();
        Movie m(0, "t.sfd");
        for (std::uint32_t i = 0; i < 5; ++i) {
          if (m.call(bodies[i]) != 0x70 + i) return 20 + static_cast<int>(i);
        }
        if (run_body(tarn_movie_pause, {m.at, 1}).gpr[VEXM_EAX] != 0x7F) return 30;
        // A width of 0 shows that the native load did not run alongside the library's body. The
        // exit codes tell the failures apart: 20 to 24 for the entry point, 30 for pause, 31 for
        // this.
        return m.word(32) == 0 ? 0 : 31;
      },
      {"TARN_NATIVE_FMV=0"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.err.find("movie: guest SFD playback; set TARN_NATIVE_FMV=0 for the retained guest CriMovie bodies."),
            std::string::npos)
      << r.err;
}

// --- the decoder rendezvous
// ----------------------------------------------------

constexpr std::uint32_t kFlag = cri(0x10000000 + kRendezvousFlag);
constexpr std::uint32_t kBodyRuns = kFlag + 4;

// The library's own loop stands in as: count a run, answer 1.
void place_rendezvous_body() {
  Asm(cri(kMovieRendezvousVa)).inc_mem(kBodyRuns).mov_eax(1).ret().place();
  guest_write32(cri(0x10000000 + kRendezvousPriority), 2);
  guest_write32(cri(0x10000000 + kRendezvousAfterPriority), 0xFFFFFFFF);
  // The flag starts lowered, so a wait can happen only if the override raises it before resuming
  // the thread. The priorities above are 2 for the wait and -1, written as 0xFFFFFFFF, for
  // afterwards.
  guest_write32(kFlag, 0);
  guest_write32(kBodyRuns, 0);
}

// A suspended guest thread that lowers the flag once resumed.
void decoder_thread() {
  // C7 05 followed by an address and a value encodes mov dword ptr [kFlag], 0. The thread is
  // created suspended, so the store cannot happen until the override resumes it through the handle
  // stored below.
  std::uint32_t fn = thread_fn([](Asm& a) { a.bytes({0xC7, 0x05}).imm32(kFlag).imm32(0); });
  std::uint32_t tid = 0;
  std::uint32_t handle = guest_thread_create_ex(fn, 0, 0x10000, 1, &tid);
  if (!handle) std::abort();
  guest_write32(cri(0x10000000 + kRendezvousThread), handle);
}

TEST(MovieOverrides, TheRendezvousWaitsForTheDecoderThread) {
  zt::ChildResult r = zt::run_child([] {
    bring_up_threads();
    place_rendezvous_body();
    decoder_thread();
    auto t0 = std::chrono::steady_clock::now();
    VexmCpu cpu = run_body(tarn_override_10002520, {});
    double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    if (cpu.gpr[VEXM_EAX] != 1) return 10;
    // An answering decoder must end the wait far sooner than the 1000 ms limit. The checks after
    // this one show that the flag was lowered, the library's loop never ran, and the thread was
    // left at the after-priority of -1.
    if (ms > 50) return 11;
    if (guest_read32(kFlag) != 0 || guest_read32(kBodyRuns) != 0) return 12;
    if (guest_thread_priority_get() != -1) return 13;
    if (cpu.gpr[VEXM_ESP] != kStackTop - 0x100) return 14;
    return 0;
  });
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.err.find("override: libCriMovie 0x10002520, the decoder rendezvous spin, is WAITED FOR rather than "
                       "spun.   Set TARN_SPIN=spin to run the original 3,000,000-iteration resume loop instead -- "
                       "the control this treatment is judged against."),
            std::string::npos)
      << r.err;
}

TEST(MovieOverrides, ADecoderThatNeverAnswersDefersToTheLibrarysLoopAfterASecond) {
  zt::ChildResult r = zt::run_child([] {
    bring_up_threads();
    place_rendezvous_body();
    guest_write32(cri(0x10000000 + kRendezvousThread),
                  0);  // no thread: nothing lowers the flag
    auto t0 = std::chrono::steady_clock::now();
    VexmCpu cpu = run_body(tarn_override_10002520, {});
    double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    std::printf("waited %.0f ms\n", ms);
    if (cpu.gpr[VEXM_EAX] != 1 || guest_read32(kBodyRuns) != 1) return 10;
    return ms >= 900 && ms < 5000 ? 0 : 11;
  });
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(r.err.find("override: libCriMovie 0x10002520: the decoder did not clear the flag within 1000 ms of being "
                       "resumed. DEFERRING to the original spin, which is the faithful behaviour the override exists "
                       "to avoid -- logged so the fallback is never silent."),
            std::string::npos)
      << r.err;
}

TEST(MovieOverrides, SpinRunsTheLibrarysLoopUnlessEmptyOrZero) {
  struct Case {
    const char* value;
    std::uint32_t body_runs;
  } cases[] = {{"spin", 1}, {"1", 1}, {"0", 0}, {"0spin", 0}, {"", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    zt::ChildResult r = zt::run_child(
        [&] {
          bring_up_threads();
          place_rendezvous_body();
          decoder_thread();
          VexmCpu cpu = run_body(tarn_override_10002520, {});
          if (cpu.gpr[VEXM_EAX] != 1) return 10;
          return guest_read32(kBodyRuns) == c.body_runs ? 0 : 11;
        },
        {std::string("TARN_SPIN=") + c.value});
    EXPECT_EQ(r.exit_code, 0) << r.err;
  }
}

}  // namespace
