#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "display/mccs.h"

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
    // Printable descriptions of the monitors attached now, in the system's order; fresh at every call. A
    // monitor that is attached but does not answer DDC/CI is listed too, so that the operation names it.
    // A description stays the same while the monitor stays attached.
    virtual std::vector<std::string> enumerate() = 0;
    // Opens the channel of monitor `index` of the latest enumerate().
    virtual std::unique_ptr<MonitorChannel> open(std::size_t index) = 0;
};

// What happened on one monitor: `error` is empty when the value was set.
struct MonitorResult {
    std::string monitor;
    std::string error;
};

// Filled as an operation goes, so it is complete up to the point where a failure ended the action.
struct MonitorReport {
    bool any_monitor = false;
    std::vector<MonitorResult> results;
};

// Each acts on every monitor in turn with the same value and writes the console lines; VCP errors are
// caught per monitor, other failures propagate. `report`, when given, receives what happened. Luminance,
// contrast and colour preset are read back after the set, and a value the monitor did not take is a VCP
// error; the power mode is not, since a monitor going to sleep may stop answering.
void set_monitor_brightness(MonitorFacility& monitors, long long brightness, MonitorReport* report = nullptr);
void set_monitor_contrast(MonitorFacility& monitors, long long contrast, MonitorReport* report = nullptr);
void set_monitor_power(MonitorFacility& monitors, bool power, MonitorReport* report = nullptr);
void set_monitor_color_temperature(MonitorFacility& monitors, std::string_view value,
                                   MonitorReport* report = nullptr);
