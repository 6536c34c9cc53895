// Guest modules made from PE-writer images, and host rows called the way the
// dispatcher calls them, for the tests of binding and of the Win32 bodies.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>

#include "vexmill/cpu.h"
#include "ziz_testing/pe32.hpp"

namespace ziz::host {

// Writes the image to a file of that name, maps it and registers a module
// of that name at its base; stops the test binary when it does not map.
std::uint32_t map_module(const std::string& name, const ziz::testing::Bytes& image);
// Runs the host row dll!name on a fresh CPU with the arguments (first
// first), expects it to pop the return address and the arguments and to
// leave EIP alone, and returns EAX.
std::uint32_t call_row(const char* dll, const char* name, std::initializer_list<std::uint32_t> args);
// The same for a host body that no import table holds (a native export).
std::uint32_t call_body(void (*body)(VexmCpu*), const char* name, std::initializer_list<std::uint32_t> args);

}  // namespace ziz::host
