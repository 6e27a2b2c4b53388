// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <string>

// A cheap fingerprint of which monitors are attached, to tell whether a full DDC/CI scan is due: the
// /dev/i2c-* list; each DRM connector's name and EDID, from sysfs, with no bus traffic; and, on
// the buses of a display adapter that no DRM connector accounts for, the EDID read at I2C address 0x50.
// Equal fingerprints mean no monitor was plugged in, pulled out or swapped in between. Buses that cannot
// be a monitor's (SMBus and the like) are never touched.
std::string read_monitor_presence();

// Whether the bus belongs to a laptop's built-in panel (an eDP or LVDS connector). Such a panel has no
// DDC/CI; its brightness is the backlight's.
bool is_built_in_panel_bus(int bus);

// The DRM connector the bus belongs to, as "DP-1" or "HDMI-A-1" (without the card), or empty when no
// connector accounts for it.
std::string connector_of_bus(int bus);
