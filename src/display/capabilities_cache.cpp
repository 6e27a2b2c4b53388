// SPDX-License-Identifier: GPL-3.0-or-later
#include "display/capabilities_cache.h"

#include <cstdio>
#include <nlohmann/json.hpp>

#include "display/monitor_cache_file.h"
#include "display/monitor_pauses.h"

namespace {

constexpr const char* CAPABILITIES_FILE_NAME = "monitor_capabilities.json";
// No real monitor lists more than the 256 codes there are, each with at most 256 values.
constexpr std::size_t MOST_VALUES = 256;

std::string code_text(std::uint8_t code) {
    char text[3];
    std::snprintf(text, sizeof text, "%02X", code);
    return text;
}

}  // namespace

CapabilitiesCache::CapabilitiesCache(std::filesystem::path file) : file_(std::move(file)) {}

std::optional<MonitorCapabilities> CapabilitiesCache::find(const std::string& monitor) {
    const std::lock_guard lock(mutex_);
    load_locked();
    const auto found = entries_.find(monitor);
    if (found == entries_.end()) return std::nullopt;
    return found->second.offered;
}

void CapabilitiesCache::store(const std::string& monitor, const std::string& description,
                              const MonitorCapabilities& offered) {
    const std::lock_guard lock(mutex_);
    load_locked();
    entries_[monitor] = {description, offered};
    if (file_.empty()) return;
    nlohmann::ordered_json monitors = nlohmann::ordered_json::array();
    for (const auto& [key, entry] : entries_) {
        nlohmann::ordered_json features = nlohmann::ordered_json::object();
        for (const auto& [code, values] : entry.offered) features[code_text(code)] = values;
        monitors.push_back({{"monitor", entry.description}, {"edid", key}, {"features", features}});
    }
    (void)write_monitor_file(file_, nlohmann::ordered_json{{"monitors", monitors}}.dump(4) + "\n");
}

// A file that cannot be read, or holds something else, is as good as none; so is an entry that does not
// make sense, which the monitor is asked for again.
void CapabilitiesCache::load_locked() {
    if (loaded_) return;
    loaded_ = true;
    if (file_.empty()) return;
    for (const nlohmann::json& entry : read_monitor_entries(file_)) {
        if (!entry.is_object() || !entry.contains("edid") || !entry["edid"].is_string() ||
            !entry.contains("features") || !entry["features"].is_object()) {
            continue;
        }
        Entry kept;
        if (entry.contains("monitor") && entry["monitor"].is_string()) kept.description = entry["monitor"];
        bool sound = true;
        for (const auto& [code, values] : entry["features"].items()) {
            unsigned parsed = 0;
            char rest = 0;
            if (code.size() != 2 || std::sscanf(code.c_str(), "%2x%c", &parsed, &rest) != 1 ||
                !values.is_array() || values.size() > MOST_VALUES) {
                sound = false;
                break;
            }
            std::vector<std::uint16_t>& listed = kept.offered[static_cast<std::uint8_t>(parsed)];
            for (const nlohmann::json& value : values) {
                if (!value.is_number_unsigned() || value.get<unsigned>() > 0xFFFF) {
                    sound = false;
                    break;
                }
                listed.push_back(value.get<std::uint16_t>());
            }
        }
        if (sound) entries_[entry["edid"].get<std::string>()] = std::move(kept);
    }
}

std::string edid_key(std::span<const std::uint8_t> edid) {
    std::string key;
    key.reserve(edid.size() * 2);
    for (const std::uint8_t byte : edid) key += code_text(byte);
    return key;
}

std::filesystem::path monitor_capabilities_file() {
    const std::filesystem::path pauses = monitor_pauses_file();
    if (pauses.empty()) return {};
    return pauses.parent_path() / CAPABILITIES_FILE_NAME;
}
