// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "display/monitor_control.h"

// What one monitor said when asked for its settings.
struct MonitorValues {
    // Each value as read (a colour preset's low byte), or nullopt where the monitor did not give it.
    std::optional<std::uint16_t> brightness;
    std::optional<std::uint16_t> contrast;
    std::optional<std::uint16_t> color_preset;
    std::optional<std::uint16_t> power_mode;
    // Why the monitor gave none of them; empty when it gave any.
    std::string error;

    bool operator==(const MonitorValues&) const = default;
};

// Reads brightness, contrast, colour preset and power mode of each monitor (records of the facility's
// latest enumerate()), all monitors at once (monitors sharing an I2C bus one after another), each opening and
// closing its channel; the results are in the monitors' order. A monitor that fails to answer, or whose
// channel cannot be opened, says why in its `error`; it never ends the listing. Writes nothing to the
// console. A stop before every monitor was started throws RequestCancelled once the monitors under way are
// done.
std::vector<MonitorValues> read_monitor_values(MonitorFacility& facility,
                                               const std::vector<MonitorRecord>& monitors,
                                               std::stop_token stop = {});

// The list text, one line a monitor: "Monitor N: description, connector, position: brightness B%,
// contrast C%, color preset P, power M", the connector and position where known; a monitor that did not
// answer: "Monitor N: description: does not answer: {error}".
std::string format_monitor_list(const std::vector<MonitorRecord>& monitors,
                                const std::vector<MonitorValues>& values);

// MCCS names: "6500 K", "sRGB", "User 1"; "on", "standby", "suspend", "off (soft)", "off (hard)".
std::string color_preset_name(std::uint16_t preset);
std::string power_mode_name(std::uint16_t mode);
