// An IMA ADPCM decoder written from the published algorithm, independent of
// the host's, for the tests and the benchmark to compare against.
#pragma once

#include <cstdint>

namespace ziz::host {

struct ImaReference {
  int pred = 0, index = 0;
  int step(unsigned nibble) {
    static const int steps[89] = {
        7, 8, 9, 10, 11, 12, 13, 14, 16, 17, 19, 21, 23, 25, 28, 31, 34, 37, 41, 45, 50, 55, 60, 66, 73, 80, 88, 97,
        107, 118, 130, 143, 157, 173, 190, 209, 230, 253, 279, 307, 337, 371, 408, 449, 494, 544, 598, 658, 724, 796,
        876, 963, 1060, 1166, 1282, 1411, 1552, 1707, 1878, 2066, 2272, 2499, 2749, 3024, 3327, 3660, 4026, 4428,
        4871, 5358, 5894, 6484, 7132, 7845, 8630, 9493, 10442, 11487, 12635, 13899, 15289, 16818, 18500, 20350,
        22385, 24623, 27086, 29794, 32767};
    static const int adjust[8] = {-1, -1, -1, -1, 2, 4, 6, 8};
    int s = steps[index];
    int magnitude = nibble & 7;
    int diff = s >> 3;
    if (magnitude & 4) diff += s;
    if (magnitude & 2) diff += s >> 1;
    if (magnitude & 1) diff += s >> 2;
    pred += nibble & 8 ? -diff : diff;
    if (pred > 32767) pred = 32767;
    if (pred < -32768) pred = -32768;
    index += adjust[magnitude];
    if (index < 0) index = 0;
    if (index > 88) index = 88;
    return pred;
  }
  // Mono: sample j from byte j/2, low nibble first.
  void mono(const std::uint8_t* in, int n, std::int16_t* out) {
    for (int j = 0; j < n; ++j) out[j] = static_cast<std::int16_t>(step(j & 1 ? in[j / 2] >> 4 : in[j / 2] & 15));
  }
};

}  // namespace ziz::host
