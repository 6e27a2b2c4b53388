#include "display/monitor_presence.h"

#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <string_view>
#include <system_error>

namespace fs = std::filesystem;

namespace {

constexpr std::uint16_t EDID_ADDRESS = 0x50;
constexpr std::size_t EDID_SIZE = 128;

// Adapters by these names sit on the same PCI devices as displays but never lead to a monitor, and some
// (an AMD GPU's SMU bus) hang the card when probed.
constexpr std::array<std::string_view, 7> NOT_A_MONITOR_BUS{
    "SMBus", "Synopsys DesignWare", "soc:i2cdsi", "smu", "mac-io", "u4", "AMDGPU SMU"};

std::string read_whole(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string first_line(const fs::path& path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

// The number N of a name "i2c-N".
std::optional<int> bus_number(std::string_view name) {
    constexpr std::string_view prefix = "i2c-";
    if (!name.starts_with(prefix)) return std::nullopt;
    int number = 0;
    const char* end = name.data() + name.size();
    const auto [rest, error] = std::from_chars(name.data() + prefix.size(), end, number);
    if (error != std::errc() || rest != end) return std::nullopt;
    return number;
}

std::set<int> device_buses() {
    std::set<int> buses;
    std::error_code error;
    for (const fs::directory_entry& entry : fs::directory_iterator("/dev", error)) {
        if (const std::optional<int> number = bus_number(entry.path().filename().string()))
            buses.insert(*number);
    }
    return buses;
}

// A connector accounts for a bus that sits in its folder (a DisplayPort AUX channel) or that its "ddc"
// link names (the DDC lines of HDMI, DVI and VGA).
void add_connector_buses(const fs::path& connector, std::set<int>& covered) {
    std::error_code error;
    for (const fs::directory_entry& entry : fs::directory_iterator(connector, error)) {
        if (const std::optional<int> number = bus_number(entry.path().filename().string()))
            covered.insert(*number);
    }
    const fs::path ddc = fs::read_symlink(connector / "ddc", error);
    if (!error) {
        if (const std::optional<int> number = bus_number(ddc.filename().string())) covered.insert(*number);
    }
}

// The names of the DRM connectors, in order: card0-DP-1 and the like; card0 itself and renderD128 are
// not connectors.
std::set<std::string> drm_connector_names() {
    std::set<std::string> names;
    std::error_code error;
    for (const fs::directory_entry& entry : fs::directory_iterator("/sys/class/drm", error)) {
        const std::string name = entry.path().filename().string();
        if (name.starts_with("card") && name.find('-') != std::string::npos) names.insert(name);
    }
    return names;
}

// Each DRM connector's name, status and EDID, in name order; fills `covered` with their buses.
std::string drm_connectors(std::set<int>& covered) {
    std::string text;
    for (const std::string& name : drm_connector_names()) {
        const fs::path connector = fs::path("/sys/class/drm") / name;
        const std::string edid = read_whole(connector / "edid");
        text +=
            "drm " + name + " " + first_line(connector / "status") + " " + std::to_string(edid.size()) + ":";
        text += edid;
        text += "\n";
        add_connector_buses(connector, covered);
    }
    return text;
}

// The sysfs attribute of the bus's display adapter: the bus hangs from it directly, or from one of its
// connectors.
std::string adapter_attribute(int bus, const char* relative) {
    const fs::path device = fs::path("/sys/bus/i2c/devices") / ("i2c-" + std::to_string(bus)) / "device";
    for (const fs::path& candidate : {device / relative, device / "device/device" / relative}) {
        std::error_code error;
        if (fs::exists(candidate, error)) return candidate.string();
    }
    return {};
}

// Whether a monitor can hang from the bus: not an SMBus or the like, and on a display adapter (PCI class
// 03) or a docking station (class 0A); nouveau's own buses other than "nvkm-..." lead nowhere.
bool may_hold_monitor(int bus) {
    const std::string name =
        first_line(fs::path("/sys/bus/i2c/devices") / ("i2c-" + std::to_string(bus)) / "name");
    const auto starts_name = [&](std::string_view prefix) { return name.starts_with(prefix); };
    if (std::any_of(NOT_A_MONITOR_BUS.begin(), NOT_A_MONITOR_BUS.end(), starts_name)) return false;
    if (const std::string module = adapter_attribute(bus, "driver/module"); !module.empty()) {
        std::error_code error;
        if (fs::canonical(module, error).filename() == "nouveau" && !name.starts_with("nvkm-")) return false;
    }
    const std::string class_file = adapter_attribute(bus, "class");
    if (class_file.empty()) return false;
    unsigned long pci_class = 0;
    const std::string text = first_line(class_file);
    const std::string_view digits = std::string_view(text).substr(text.starts_with("0x") ? 2 : 0);
    std::from_chars(digits.data(), digits.data() + digits.size(), pci_class, 16);
    const unsigned long base_class = pci_class >> 16;
    return base_class == 0x03 || base_class == 0x0A;
}

// The first EDID block at 0x50, or empty when nothing answers there. A plain read, as every EDID read is.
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

}  // namespace

std::string read_monitor_presence() {
    const std::set<int> buses = device_buses();
    std::set<int> covered;
    std::string presence = "buses";
    for (int bus : buses) presence += " " + std::to_string(bus);
    presence += "\n" + drm_connectors(covered);
    for (int bus : buses) {
        if (covered.contains(bus) || !may_hold_monitor(bus)) continue;
        const std::string edid = read_edid(bus);
        presence += "edid " + std::to_string(bus) + " " + std::to_string(edid.size()) + ":" + edid + "\n";
    }
    return presence;
}

bool is_built_in_panel_bus(int bus) {
    std::set<int> panel_buses;
    for (const std::string& name : drm_connector_names()) {
        if (name.find("-eDP-") != std::string::npos || name.find("-LVDS-") != std::string::npos) {
            add_connector_buses(fs::path("/sys/class/drm") / name, panel_buses);
        }
    }
    return panel_buses.contains(bus);
}
