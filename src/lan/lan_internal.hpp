// Helpers the LAN files share.
#pragma once

#include <cstdint>

namespace tarn::lan {

// Logins answered so far.
std::uint64_t lan_login_count();

}  // namespace tarn::lan
