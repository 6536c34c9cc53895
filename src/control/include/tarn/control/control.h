// What the rest of the host uses of the control server: the JSON string
// writer and the pump run at every keyboard read.
#pragma once

#include <cstddef>

#include "vexmill/cpu.h"

namespace tarn::native {

// text as a double-quoted JSON string with its NUL; 0 when size is below 3
// or it does not fit (the output is then unusable). Null text is "".
int json_string_format(char* out, std::size_t size, const char* text);

// The per-frame polls and the pending control command, at input-clock
// seconds now. The LAN poll is the one part of this build.
void control_pump(VexmCpu* cpu, double now);

}  // namespace tarn::native
