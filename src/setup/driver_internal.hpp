// What the setup screen's tests and benchmark watch and set in the install
// driver: every frame it renders, and how often a ZIP's unpacking redraws.
#pragma once

#include <functional>

#include "tarn/setup/session.h"
#include "tarn/setup/view.h"

namespace tarn::native::detail {

// What the setup screen says and asks for.
setup_ui::Config install_setup_config();

// Called after every frame the driver renders (the loop's and the
// unpacking's), with the view and its session.
using SetupFrameObserver = std::function<void(setup_ui::View&, const setup_ui::Session&)>;
SetupFrameObserver& setup_frame_observer();

// The least time between two frames drawn while a ZIP unpacks (50 ms).
int& setup_progress_interval_ms();

// The frame the loop sleeps out when presenting returned sooner.
inline constexpr unsigned long long kSetupFrameNs = 16'000'000;

}  // namespace tarn::native::detail
