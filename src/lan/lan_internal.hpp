// Helpers the LAN files share.
#pragma once

#include <cstdint>
#include <initializer_list>

#include "vexmill/cpu.h"

namespace tarn::lan {

// A cdecl guest call on a copy of cpu; every argument is stored through the write watch.
void guest_cdecl_call(const VexmCpu& cpu, std::uint32_t entry, std::initializer_list<std::uint32_t> args);
// Logins answered so far.
std::uint64_t lan_login_count();

}  // namespace tarn::lan
