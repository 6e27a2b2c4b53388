// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "display/monitor_control.h"

// What each monitor's capabilities string lists, kept from one run to the next. A monitor takes about a
// second to give it, so it is read once, in the background after the monitor is found, and the first
// command that needs it (an input switch) finds it here. Entries are told apart by the monitor's whole
// EDID, so another monitor that now hangs on the same bus, or a same model, never gets another's list.
// Safe to use from several threads.
class CapabilitiesCache {
public:
    // Kept in `file`, read on first use; an empty path keeps them for this run only.
    explicit CapabilitiesCache(std::filesystem::path file = {});
    CapabilitiesCache(const CapabilitiesCache&) = delete;
    CapabilitiesCache& operator=(const CapabilitiesCache&) = delete;

    // `monitor`: edid_key() of the monitor's EDID.
    std::optional<MonitorCapabilities> find(const std::string& monitor);
    // Keeps what `monitor` (named `description` in the file, for a reader) offers, and writes the file
    // atomically, in a directory its owner alone can read. A failed write is left unsaid: the monitor is
    // asked again at the next start.
    void store(const std::string& monitor, const std::string& description,
               const MonitorCapabilities& offered);

private:
    struct Entry {
        std::string description;
        MonitorCapabilities offered;
    };
    void load_locked();

    std::mutex mutex_;
    std::filesystem::path file_;
    bool loaded_ = false;
    std::map<std::string, Entry> entries_;
};

// A monitor's key in the cache: its EDID's bytes in hexadecimal.
std::string edid_key(std::span<const std::uint8_t> edid);

// monitor_capabilities.json beside the file of the monitors' pauses; empty when that has no place.
std::filesystem::path monitor_capabilities_file();
