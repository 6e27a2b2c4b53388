// SPDX-License-Identifier: GPL-3.0-or-later
#include "display/ddc_diagnosis.h"

#include <unistd.h>

#include "display/i2c_devices.h"

namespace {

bool system_can_open(const std::string& path) { return ::access(path.c_str(), R_OK | W_OK) == 0; }

}  // namespace

NoMonitorDiagnosis diagnose_no_monitor(const std::string& dev_dir,
                                       const std::function<bool(const std::string& path)>& can_open) {
    const std::vector<I2cDevice> buses = list_i2c_devices(dev_dir);
    if (buses.empty()) return {NoMonitorDiagnosis::Cause::no_i2c_devices, {}};
    // In bus order, as the user would list them.
    std::vector<std::string> unreadable;
    for (const I2cDevice& bus : buses) {
        if (!(can_open ? can_open(bus.path) : system_can_open(bus.path))) unreadable.push_back(bus.path);
    }
    if (!unreadable.empty()) return {NoMonitorDiagnosis::Cause::no_access, std::move(unreadable)};
    return {NoMonitorDiagnosis::Cause::nothing_answers, {}};
}
