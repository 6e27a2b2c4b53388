// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// One /dev/i2c-N device: the bus number N and the device's path.
struct I2cDevice {
    int bus = 0;
    std::string path;

    bool operator==(const I2cDevice&) const = default;
};

// The I2C bus devices in `dev_dir` (the i2c-dev kernel module makes them), in bus order. Only the folder
// is read: no device is opened.
std::vector<I2cDevice> list_i2c_devices(const std::string& dev_dir = "/dev");

// The number N of a name "i2c-N", as the devices and sysfs name the buses; nothing for any other name.
std::optional<int> i2c_bus_number(std::string_view name);
