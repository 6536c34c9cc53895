// The shader scene of d3d8_vs.c with an unread SHORT2 input added, which
// the GPU program cannot fetch.
#define WITH_SHORT2 1
#include "d3d8_vs.c"
