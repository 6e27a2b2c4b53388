// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "display/mccs.h"
#include "display/monitor_record.h"

// A failed VCP operation. Only this kind is caught per monitor; any other exception from the facility
// ends the whole action, leaving the monitors not yet reached untouched.
class VcpError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// One monitor's open DDC/CI channel. The destructor closes it quietly if close() was not reached.
class MonitorChannel {
public:
    virtual ~MonitorChannel() = default;
    // Both throw VcpError when the monitor rejects, fails or does not answer the VCP operation, anything
    // else otherwise. A Set VCP has no answer: only reading the value back tells whether it was taken.
    virtual void set_vcp_value(std::uint8_t code, std::uint16_t value) = 0;
    virtual std::uint16_t get_vcp_value(std::uint8_t code) = 0;
    virtual void close() = 0;
};

// The platform's DDC/CI access.
class MonitorFacility {
public:
    virtual ~MonitorFacility() = default;
    // The monitors attached now, in the system's order; fresh at every call. A monitor that is attached but
    // does not answer DDC/CI is listed too, so that the operation names it.
    virtual std::vector<MonitorRecord> enumerate() = 0;
    // Opens the channel of `monitor`, a record of the latest enumerate() (matched by its id); throws
    // std::out_of_range when that list does not hold it. Several threads may open and use channels of
    // different monitors at once, as long as no enumerate() runs meanwhile.
    virtual std::unique_ptr<MonitorChannel> open(const MonitorRecord& monitor) = 0;
    // Starts finding the monitors in the background, and watching for monitors plugged in or pulled out, so
    // that the first command finds them known. Returns at once; enumerate() waits for a detection under way.
    virtual void start_detection() {}
};

// What happened on one monitor: `error` is empty when the value was set.
struct MonitorResult {
    std::string monitor;
    std::string error;
};

// In list order, one result for every monitor that got to the end of its step, also when a failure on
// another monitor or a cancel then ended the action.
struct MonitorReport {
    bool any_monitor = false;
    std::vector<MonitorResult> results;
};

// What an operation acts on, and what stops it.
struct MonitorScope {
    // Records of the facility's latest enumerate(), in the order their console lines are written (the
    // desktop order, a selection); nullopt: every monitor, enumerated afresh.
    std::optional<std::vector<MonitorRecord>> monitors;
    // A stop stops the monitors not yet started and waits for those under way: none is left half set.
    std::stop_token stop;
};

// Each acts on the monitors with the same value, all at once (one thread per I2C bus: monitors sharing one
// are set one after another), each opening its channel, setting, reading back and closing as if alone.
// The console lines ("Using monitor: ...", then
// the monitor's result line) are written by the calling thread, grouped per monitor and in list order,
// as if the monitors had been set one after another. VCP errors are caught per monitor; any other
// failure ends that monitor's step, lets the others finish, and is then rethrown (the first in list
// order). A stop that left monitors untouched throws RequestCancelled once the others are done.
// `report`, when given, receives what happened. Luminance, contrast and colour preset are read back after
// the set, and a value the monitor did not take is a VCP error; the power mode is not, since a monitor
// going to sleep may stop answering.
void set_monitor_brightness(MonitorFacility& monitors, long long brightness, MonitorReport* report = nullptr);
void set_monitor_contrast(MonitorFacility& monitors, long long contrast, MonitorReport* report = nullptr);
void set_monitor_power(MonitorFacility& monitors, bool power, MonitorReport* report = nullptr);
void set_monitor_color_temperature(MonitorFacility& monitors, std::string_view value,
                                   MonitorReport* report = nullptr);
void set_monitor_brightness(MonitorFacility& monitors, long long brightness, MonitorReport* report,
                            const MonitorScope& scope);
void set_monitor_contrast(MonitorFacility& monitors, long long contrast, MonitorReport* report,
                          const MonitorScope& scope);
void set_monitor_power(MonitorFacility& monitors, bool power, MonitorReport* report,
                       const MonitorScope& scope);
void set_monitor_color_temperature(MonitorFacility& monitors, std::string_view value, MonitorReport* report,
                                   const MonitorScope& scope);
