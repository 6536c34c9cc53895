// The program's runtime variables in registration order, for its tests.
#pragma once

#include <span>

#include "pellum/cvar.hpp"

namespace tarn::config::detail {

std::span<pellum::cvar::VarBase* const> runtime_variables();

}  // namespace tarn::config::detail
