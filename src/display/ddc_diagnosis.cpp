// SPDX-License-Identifier: GPL-3.0-or-later
#include "display/ddc_diagnosis.h"

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

namespace {

bool is_bus_name(const std::string& name) {
    return name.size() > 4 && name.starts_with("i2c-") &&
           std::all_of(name.begin() + 4, name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool system_can_open(const std::string& path) { return ::access(path.c_str(), R_OK | W_OK) == 0; }

}  // namespace

NoMonitorDiagnosis diagnose_no_monitor(const std::string& dev_dir,
                                       const std::function<bool(const std::string& path)>& can_open) {
    std::vector<std::string> buses;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(dev_dir, error)) {
        const std::string name = entry.path().filename().string();
        if (is_bus_name(name)) buses.push_back(entry.path().string());
    }
    if (buses.empty()) return {NoMonitorDiagnosis::Cause::no_i2c_devices, {}};
    // In bus order, as the user would list them.
    std::sort(buses.begin(), buses.end(), [](const std::string& a, const std::string& b) {
        return a.size() != b.size() ? a.size() < b.size() : a < b;
    });
    std::vector<std::string> unreadable;
    for (const std::string& bus : buses) {
        if (!(can_open ? can_open(bus) : system_can_open(bus))) unreadable.push_back(bus);
    }
    if (!unreadable.empty()) return {NoMonitorDiagnosis::Cause::no_access, std::move(unreadable)};
    return {NoMonitorDiagnosis::Cause::nothing_answers, {}};
}
