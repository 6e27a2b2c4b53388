// SPDX-License-Identifier: GPL-3.0-or-later
#include "display/monitor_presence.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <climits>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <vector>

#include "display/i2c_devices.h"

namespace {

constexpr std::uint16_t EDID_ADDRESS = 0x50;
constexpr std::size_t EDID_SIZE = 128;
constexpr const char* DRM_CLASS = "/sys/class/drm/";
constexpr const char* I2C_DEVICES = "/sys/bus/i2c/devices/";

// Adapters by these names sit on the same PCI devices as displays but never lead to a monitor, and some
// (an AMD GPU's SMU bus) hang the card when probed.
constexpr std::array<std::string_view, 7> NOT_A_MONITOR_BUS{
    "SMBus", "Synopsys DesignWare", "soc:i2cdsi", "smu", "mac-io", "u4", "AMDGPU SMU"};

// Plain system calls rather than streams or std::filesystem: this runs before every command.
std::string read_whole(const std::string& path) {
    std::string content;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return content;
    char buffer[4096];
    for (ssize_t got; (got = ::read(fd, buffer, sizeof buffer)) > 0;) {
        content.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fd);
    return content;
}

std::string first_line(const std::string& path) {
    std::string content = read_whole(path);
    content.resize(std::min(content.find('\n'), content.size()));
    return content;
}

bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

// The names in a folder, without "." and "..".
std::vector<std::string> entries(const std::string& folder) {
    std::vector<std::string> names;
    DIR* directory = ::opendir(folder.c_str());
    if (!directory) return names;
    while (const dirent* entry = ::readdir(directory)) {
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..") names.emplace_back(name);
    }
    ::closedir(directory);
    return names;
}

std::string bus_folder(int bus) { return I2C_DEVICES + ("i2c-" + std::to_string(bus)); }

std::set<int> device_buses() {
    std::set<int> buses;
    for (const I2cDevice& device : list_i2c_devices()) buses.insert(device.bus);
    return buses;
}

// The DRM connectors: card0-DP-1 and the like; card0 itself and renderD128 are not connectors.
std::set<std::string> drm_connector_names() {
    std::set<std::string> names;
    for (std::string& name : entries(DRM_CLASS)) {
        if (name.starts_with("card") && name.find('-') != std::string::npos) names.insert(std::move(name));
    }
    return names;
}

// The buses a connector accounts for: one in its folder (a DisplayPort AUX channel), or the one its "ddc"
// link names (the DDC lines of HDMI, DVI and VGA).
std::set<int> connector_buses(const std::string& connector) {
    std::set<int> buses;
    const std::string folder = DRM_CLASS + connector;
    for (const std::string& name : entries(folder)) {
        if (const std::optional<int> number = i2c_bus_number(name)) buses.insert(*number);
    }
    char target[PATH_MAX];
    const ssize_t length = ::readlink((folder + "/ddc").c_str(), target, sizeof target);
    if (length > 0) {
        const std::string_view link(target, static_cast<std::size_t>(length));
        if (const std::optional<int> number = i2c_bus_number(link.substr(link.rfind('/') + 1)))
            buses.insert(*number);
    }
    return buses;
}

// Which connector has which buses changes only when connectors come or go, so it is looked up again
// only then.
std::map<std::string, std::set<int>> buses_by_connector(const std::set<std::string>& connectors) {
    static std::mutex mutex;
    static std::set<std::string> known;
    static std::map<std::string, std::set<int>> buses;
    std::lock_guard lock(mutex);
    if (connectors != known) {
        buses.clear();
        for (const std::string& connector : connectors) buses[connector] = connector_buses(connector);
        known = connectors;
    }
    return buses;
}

// The sysfs attribute of the bus's display adapter: the bus hangs from it directly, or from one of its
// connectors.
std::string adapter_attribute(int bus, const char* relative) {
    const std::string device = bus_folder(bus) + "/device/";
    for (const std::string& candidate : {device + relative, device + "device/device/" + relative}) {
        if (exists(candidate)) return candidate;
    }
    return {};
}

// Whether a monitor can hang from the bus: not an SMBus or the like, and on a display adapter (PCI class
// 03) or a docking station (class 0A); nouveau's own buses other than "nvkm-..." lead nowhere.
bool may_hold_monitor(int bus) {
    const std::string name = first_line(bus_folder(bus) + "/name");
    const auto starts_name = [&](std::string_view prefix) { return name.starts_with(prefix); };
    if (std::any_of(NOT_A_MONITOR_BUS.begin(), NOT_A_MONITOR_BUS.end(), starts_name)) return false;
    if (const std::string module = adapter_attribute(bus, "driver/module"); !module.empty()) {
        char target[PATH_MAX];
        const ssize_t length = ::readlink(module.c_str(), target, sizeof target);
        const std::string_view link(target, length > 0 ? static_cast<std::size_t>(length) : 0);
        if (link.ends_with("/nouveau") && !name.starts_with("nvkm-")) return false;
    }
    const std::string class_file = adapter_attribute(bus, "class");
    if (class_file.empty()) return false;
    const std::string text = first_line(class_file);
    const std::string_view digits = std::string_view(text).substr(text.starts_with("0x") ? 2 : 0);
    unsigned long pci_class = 0;
    std::from_chars(digits.data(), digits.data() + digits.size(), pci_class, 16);
    const unsigned long base_class = pci_class >> 16;
    return base_class == 0x03 || base_class == 0x0A;
}

// The first EDID block at 0x50: the offset written, then the block read, in one combined transfer, as the
// EDID's own protocol has it. Empty when nothing answers there; "unreadable" when the bus cannot be opened.
std::string read_edid(int bus) {
    const std::string path = "/dev/i2c-" + std::to_string(bus);
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return "unreadable";
    std::uint8_t offset = 0;
    std::array<std::uint8_t, EDID_SIZE> block{};
    i2c_msg messages[2] = {{EDID_ADDRESS, 0, 1, &offset},
                           {EDID_ADDRESS, I2C_M_RD, static_cast<std::uint16_t>(block.size()), block.data()}};
    i2c_rdwr_ioctl_data transfer{messages, 2};
    const bool answered = ::ioctl(fd, I2C_RDWR, &transfer) == 2;
    ::close(fd);
    return answered ? std::string(block.begin(), block.end()) : std::string();
}

void append_entry(std::string& presence, std::string_view kind, std::string_view name,
                  const std::string& data) {
    presence += kind;
    presence += ' ';
    presence += name;
    presence += ' ';
    presence += std::to_string(data.size());
    presence += ':';
    presence += data;
    presence += '\n';
}

// may_hold_monitor() of each bus. What an adapter is changes only when buses come or go, so it is looked
// up again only then.
std::set<int> monitor_buses(const std::set<int>& buses) {
    static std::mutex mutex;
    static std::set<int> known;
    static std::set<int> monitor_buses;
    std::lock_guard lock(mutex);
    if (buses != known) {
        monitor_buses.clear();
        for (int bus : buses) {
            if (may_hold_monitor(bus)) monitor_buses.insert(bus);
        }
        known = buses;
    }
    return monitor_buses;
}

}  // namespace

std::string read_monitor_presence() {
    const std::set<int> buses = device_buses();
    std::string presence = "buses";
    for (int bus : buses) {
        presence += ' ';
        presence += std::to_string(bus);
    }
    presence += '\n';
    // A connector's EDID is there while a monitor is plugged in, and empty otherwise; the kernel keeps it,
    // so reading it costs no bus traffic.
    std::set<int> covered;
    for (const auto& [connector, connector_buses] : buses_by_connector(drm_connector_names())) {
        append_entry(presence, "drm", connector, read_whole(DRM_CLASS + connector + "/edid"));
        covered.insert(connector_buses.begin(), connector_buses.end());
    }
    for (int bus : monitor_buses(buses)) {
        if (!covered.contains(bus)) append_entry(presence, "edid", std::to_string(bus), read_edid(bus));
    }
    return presence;
}

bool is_built_in_panel_bus(int bus) {
    for (const auto& [connector, buses] : buses_by_connector(drm_connector_names())) {
        const bool panel =
            connector.find("-eDP-") != std::string::npos || connector.find("-LVDS-") != std::string::npos;
        if (panel && buses.contains(bus)) return true;
    }
    return false;
}

std::string connector_of_bus(int bus) {
    for (const auto& [connector, buses] : buses_by_connector(drm_connector_names())) {
        if (buses.contains(bus)) return connector.substr(connector.find('-') + 1);
    }
    return {};
}
