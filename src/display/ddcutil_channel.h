// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <memory>
#include <string>

#include "display/capabilities_cache.h"
#include "display/ddcutil_calls.h"
#include "display/ddcutil_detection.h"
#include "display/library_gate.h"
#include "display/monitor_control.h"
#include "display/monitor_pauses.h"

// A channel on the monitor's open display, used by one command on the monitor's own thread: closing it
// leaves the display open, and gives its place in the gate back. libddcutil 2.x learns each display's
// pauses itself; with 1.4 the channel gives each exchange the pauses learnt of the monitor (`pauses`).
std::unique_ptr<MonitorChannel> make_ddcutil_channel(DdcutilApi& api, OpenDisplay display,
                                                     const MonitorRecord& monitor, MonitorPauses& pauses,
                                                     CapabilitiesCache& cache, std::string edid,
                                                     ChannelPass pass);

// The channel of a monitor listed before but gone since, unplugged while a command was on its way to it: it
// is named like a monitor that does not answer, and the command goes on with the others.
std::unique_ptr<MonitorChannel> make_unplugged_channel();
