// The OZB reader's internals that its tests and fuzz target reach.
#pragma once

#include <cstdint>

#include "tarn/ui/ozb.h"

// ozb_open over bytes already in memory; takes ownership of a malloc'd
// image of size bytes (freed on failure too).
int ozb_open_image(OzbFile* file, std::uint8_t* image, std::uint64_t size);
