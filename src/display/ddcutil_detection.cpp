// SPDX-License-Identifier: GPL-3.0-or-later
#include "display/ddcutil_detection.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <stdexcept>
#include <utility>

#include "display/capabilities_cache.h"
#include "display/monitor_presence.h"

// libddcutil 1.4.1 detects the monitors one bus after another (about 0.2 s a monitor) unless its
// configuration file says "--async"; then it probes every bus on a thread of its own. The program leaves
// that to the user's own ddcutilrc and does not switch it on: in 1.4.1 those detection threads change the
// library's shared tables without a lock (on sixteen simulated monitors a scan hung in glib's hash table,
// and ThreadSanitizer reports the detection threads racing in g_realloc). The library reads that file once,
// when it is loaded, from $XDG_CONFIG_HOME and from every folder of $XDG_CONFIG_DIRS but the last.

namespace {

// The library's display number for a second bus leading to a monitor it already listed.
constexpr int DISPNO_PHANTOM = -2;

// An EDID text field, often padded with blanks.
std::string edid_text(std::string text) {
    while (!text.empty() && (text.back() == ' ' || text.back() == '\n' || text.back() == '\0')) {
        text.pop_back();
    }
    return text;
}

std::string path_text(const ddca::DisplayInfo& info) {
    if (!info.i2c) return "/dev/usb/hiddev" + std::to_string(info.hiddev_devno);
    return "/dev/i2c-" + std::to_string(info.i2c_busno);
}

// The monitor's name and serial number from its EDID, or where it hangs when it has no serial: never the
// library's display number, which shifts when another monitor stops answering.
MonitorRecord record_of(const ddca::DisplayInfo& info) {
    MonitorRecord record;
    record.model = edid_text(info.model_name);
    if (record.model.empty()) {
        char code[8];
        std::snprintf(code, sizeof code, "%04X", info.product_code);
        const std::string maker = edid_text(info.mfg_id);
        record.model = maker.empty() ? "Unknown monitor" : maker + " " + code;
    }
    record.serial = edid_text(info.sn);
    record.description =
        record.model + " (" + (record.serial.empty() ? path_text(info) : "serial " + record.serial) + ")";
    if (info.i2c) {
        record.bus = info.i2c_busno;
        record.connector = connector_of_bus(record.bus);
    }
    return record;
}

}  // namespace

Listing list_monitors(DdcutilApi& api, bool redetect) {
    void* raw_list = nullptr;
    const ddca::Status status = with_library(api, [&] {
        if (api.detected && redetect) {
            if (const ddca::Status redetected = api.lib.redetect_displays(); redetected != 0)
                return redetected;
        }
        // With the monitors that do not answer DDC/CI: their EDID read, so they are attached, and the
        // user is told about them rather than finding them silently left out.
        return api.lib.get_display_info_list2(true, &raw_list);
    });
    const std::unique_ptr<void, void (*)(void*)> list(raw_list, api.lib.free_display_info_list);
    if (status != 0 || !list) {
        throw std::runtime_error("Cannot list the DDC/CI monitors: " + status_text(api, status));
    }
    api.detected = true;
    const std::vector<ddca::DisplayInfo> infos = api.lib.displays_of(list.get());
    std::map<std::string, int> uses;
    std::vector<std::pair<const ddca::DisplayInfo*, MonitorRecord>> listed;
    for (const ddca::DisplayInfo& info : infos) {
        // A second bus leading to a monitor already listed.
        if (info.dispno == DISPNO_PHANTOM) continue;
        // A laptop's own panel, which never answers DDC/CI: not a monitor this program can set.
        if (info.dispno < 0 && info.i2c && is_built_in_panel_bus(info.i2c_busno)) continue;
        MonitorRecord record = record_of(info);
        ++uses[record.description];
        listed.emplace_back(&info, std::move(record));
    }
    Listing listing;
    for (auto& [info, record] : listed) {
        // Two monitors of one model with one serial number (some makers give every unit the same), told
        // apart by their bus.
        if (uses[record.description] > 1)
            record.description.insert(record.description.size() - 1, ", " + path_text(*info));
        // The description is unique and stays while the monitor stays attached: what an id must be.
        record.id = record.description;
        listing.refs.push_back(info->dref);
        listing.edids.push_back(edid_key(info->edid));
        listing.answered.push_back(info->dispno >= 0);
        listing.records.push_back(std::move(record));
    }
    return listing;
}

std::vector<OpenDisplay> open_displays(DdcutilApi& api, const std::vector<ddca::DisplayRef>& refs,
                                       const std::vector<bool>& answered) {
    std::vector<OpenDisplay> displays(refs.size());
    with_library(api, [&] {
        for (std::size_t index = 0; index < refs.size(); ++index) {
            displays[index].open_status = api.lib.open_display2(refs[index], false, &displays[index].handle);
            if (displays[index].open_status != 0) displays[index].handle = nullptr;
            displays[index].answered = answered[index];
        }
    });
    return displays;
}

void close_displays(DdcutilApi& api, std::vector<OpenDisplay>& displays) {
    with_library(api, [&] {
        for (OpenDisplay& display : displays) {
            if (display.handle) api.lib.close_display(display.handle);
        }
    });
    displays.clear();
}

std::vector<std::string> change_lines(const std::vector<MonitorRecord>& before,
                                      const std::vector<MonitorRecord>& after) {
    const auto holds = [](const std::vector<MonitorRecord>& records, const MonitorRecord& monitor) {
        return std::any_of(records.begin(), records.end(),
                           [&](const MonitorRecord& record) { return record.id == monitor.id; });
    };
    std::vector<std::string> lines;
    for (const MonitorRecord& monitor : before) {
        if (!holds(after, monitor)) lines.push_back("[INFO] Monitor unplugged: " + monitor.description);
    }
    for (const MonitorRecord& monitor : after) {
        if (!holds(before, monitor)) lines.push_back("[INFO] Monitor plugged in: " + monitor.description);
    }
    return lines;
}
