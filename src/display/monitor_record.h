// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QRect>
#include <optional>
#include <string>

// One monitor as the DDC/CI facility lists it.
struct MonitorRecord {
    // Stays the same while the monitor stays attached, and tells it apart from every other one listed: its
    // model and serial number, or where it hangs when it has none.
    std::string id;
    // What the console and the response box call it: "MODEL (serial S)" or "MODEL (/dev/i2c-N)".
    std::string description;
    std::string model;
    std::string serial;
    // The DRM connector it is plugged into ("DP-1", "HDMI-A-1"), empty where the system does not tell.
    std::string connector;
    // The I2C bus number, -1 where there is none (a USB monitor).
    int bus = -1;
    // Where it sits on the desktop, once matched to one of the window system's screens.
    std::optional<QRect> geometry;

    bool operator==(const MonitorRecord&) const = default;
};
