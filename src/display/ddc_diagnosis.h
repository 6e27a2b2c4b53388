// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <functional>
#include <string>
#include <vector>

// Why no DDC/CI monitor was found, as far as the system tells without touching a bus.
struct NoMonitorDiagnosis {
    enum class Cause {
        // No /dev/i2c-* at all: the i2c-dev kernel module is not loaded.
        no_i2c_devices,
        // Some /dev/i2c-* cannot be opened for reading and writing by this user.
        no_access,
        // The buses can be opened, yet no monitor answered on them.
        nothing_answers,
    };
    Cause cause;
    // no_access: the devices this user cannot open.
    std::vector<std::string> unreadable;

    bool operator==(const NoMonitorDiagnosis&) const = default;
};

// Looks at the /dev/i2c-N devices in `dev_dir`. `can_open` tells whether this user may open a device for
// reading and writing; by default the system is asked (as root, every device passes).
NoMonitorDiagnosis diagnose_no_monitor(const std::string& dev_dir = "/dev",
                                       const std::function<bool(const std::string& path)>& can_open = {});
