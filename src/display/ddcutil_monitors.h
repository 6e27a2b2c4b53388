// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <memory>

#include "display/monitor_control.h"

// DDC/CI through libddcutil. The library is loaded on first use, not at start-up, with its own
// output kept off the console.
std::unique_ptr<MonitorFacility> make_ddcutil_monitors();
