// The game's movie-library calls answered natively: an SFD plays with the
// FFmpeg player into the game's own image, its sound through the movie
// audio queue; the library's decoder rendezvous waits instead of spinning.
#pragma once

#include <cstdint>

#include "vexmill/cpu.h"

namespace tarn::native {

inline constexpr char kCriMovieDll[] = "libCriMovie.dll";
// Entry points at the library's preferred base, each stdcall.
inline constexpr std::uint32_t kMovieLoadVa = 0x10001AB0;
inline constexpr std::uint32_t kMovieUnloadVa = 0x10001FA0;
inline constexpr std::uint32_t kMoviePlayVa = 0x10002040;
inline constexpr std::uint32_t kMoviePauseVa = 0x100020C0;
inline constexpr std::uint32_t kMovieCheckStateVa = 0x10002140;
inline constexpr std::uint32_t kMovieNextFrameVa = 0x100021C0;
inline constexpr std::uint32_t kMovieRendezvousVa = 0x10002520;
// Words the rendezvous reads, as offsets from the library's base.
inline constexpr std::uint32_t kRendezvousFlag = 0x572B0;
inline constexpr std::uint32_t kRendezvousPriority = 0x57294;
inline constexpr std::uint32_t kRendezvousAfterPriority = 0x572A8;
inline constexpr std::uint32_t kRendezvousThread = 0x14A1FC;

void tarn_movie_load(VexmCpu* cpu);
void tarn_movie_unload(VexmCpu* cpu);
void tarn_movie_play(VexmCpu* cpu);
void tarn_movie_pause(VexmCpu* cpu);
void tarn_movie_check_state(VexmCpu* cpu);
void tarn_movie_next_frame(VexmCpu* cpu);
void tarn_override_10002520(VexmCpu* cpu);
int tarn_movie_register_overrides();

// 1 with the padded pitch of a width x height picture in storage bytes.
int movie_image_pitch(int width, int height, std::uint32_t bytes, std::uint32_t* pitch);

void movie_beat_report();
void movie_report();

}  // namespace tarn::native
