// SPDX-License-Identifier: GPL-3.0-or-later
#include "display/i2c_devices.h"

#include <dirent.h>

#include <algorithm>
#include <charconv>

std::optional<int> i2c_bus_number(std::string_view name) {
    constexpr std::string_view prefix = "i2c-";
    if (!name.starts_with(prefix) || name.size() == prefix.size()) return std::nullopt;
    const std::string_view digits = name.substr(prefix.size());
    // Digits only: from_chars would take a sign too.
    if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    int number = 0;
    const auto [rest, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
    if (error != std::errc() || rest != digits.data() + digits.size()) return std::nullopt;
    return number;
}

// Plain system calls rather than std::filesystem: the monitors' presence is read before every command.
std::vector<I2cDevice> list_i2c_devices(const std::string& dev_dir) {
    std::vector<I2cDevice> devices;
    DIR* directory = ::opendir(dev_dir.c_str());
    if (!directory) return devices;
    while (const dirent* entry = ::readdir(directory)) {
        if (const std::optional<int> bus = i2c_bus_number(entry->d_name))
            devices.push_back({*bus, dev_dir + (dev_dir.ends_with('/') ? "" : "/") + entry->d_name});
    }
    ::closedir(directory);
    std::sort(devices.begin(), devices.end(),
              [](const I2cDevice& a, const I2cDevice& b) { return a.bus < b.bus; });
    return devices;
}
