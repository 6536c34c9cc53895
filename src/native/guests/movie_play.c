// Plays movies/t.sfd through the movie library's entry points as the game
// does: load, play, frames until the state word says ended, unload. The
// movie object and its image are the guest's own: 512 x 256 BGRA storage
// for the 320 x 240 movie.
#include "checks.h"

__declspec(dllimport) int __stdcall ziz_movie_load(void* movie);
__declspec(dllimport) int __stdcall ziz_movie_unload(void* movie);
__declspec(dllimport) int __stdcall ziz_movie_play(void* movie);
__declspec(dllimport) int __stdcall ziz_movie_next_frame(void* movie);

static unsigned movie[32];
static unsigned image[16];
static unsigned storage[512 * 256];

void start(void) {
  movie[20 / 4] = (unsigned)"movies/t.sfd";
  movie[88 / 4] = (unsigned)image;
  image[48 / 4] = sizeof storage;
  image[52 / 4] = (unsigned)storage;
  movie[80 / 4] = 7;
  CHECK(ziz_movie_load(movie) == 1);
  CHECK(movie[32 / 4] == 320 && movie[36 / 4] == 240);
  CHECK(ziz_movie_play(movie) == 1);
  CHECK(movie[80 / 4] == 0);
  unsigned copied = 0;
  DWORD begun = GetTickCount();
  while (movie[80 / 4] != 2 && GetTickCount() - begun < 30000) {
    copied += ziz_movie_next_frame(movie) == 1;
    Sleep(5);
  }
  CHECK(movie[80 / 4] == 2);
  CHECK(copied > 0);
  CHECK(ziz_movie_unload(movie) == 1);
  OutputDebugStringA("movie played");
  ExitProcess(failures);
}
