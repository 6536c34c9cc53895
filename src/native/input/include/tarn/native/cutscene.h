// The cutscene side the input probe reads.
#pragma once

#include <cstddef>
#include <cstdint>

#include "vexmill/cpu.h"

namespace tarn::native {

// The skip boundary for player and the game's input object, appended into
// buffer; the length written. Nothing is tracked yet, so nothing is written.
std::size_t cutscene_skip_probe_report(VexmCpu* cpu, std::uint32_t player, std::uint32_t input, char* buffer,
                                       std::size_t size);

}  // namespace tarn::native
