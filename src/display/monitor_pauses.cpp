// SPDX-License-Identifier: GPL-3.0-or-later
#include "display/monitor_pauses.h"

#include <algorithm>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "display/monitor_cache_file.h"
#include "settings/config_location.h"

namespace {

constexpr const char* PAUSES_FILE_NAME = "monitor_pauses.json";
constexpr int MOST_CLEAN_TO_LOWER = 1 << 20;

}  // namespace

MonitorPauses::MonitorPauses(std::filesystem::path file) : file_(std::move(file)) {}

MonitorPauses::~MonitorPauses() { save(); }

MonitorPauses::State MonitorPauses::state(const std::string& monitor) {
    const std::lock_guard lock(mutex_);
    load_locked();
    return states_[monitor];
}

void MonitorPauses::went_through(const std::string& monitor) {
    const std::lock_guard lock(mutex_);
    load_locked();
    State& state = states_[monitor];
    if (state.factor <= MINIMUM) return;
    changed_ = true;
    if (++state.clean < state.clean_to_lower) return;
    state.factor = std::max(MINIMUM, state.factor / STEP);
    state.clean = 0;
    save_locked();
}

bool MonitorPauses::raise(const std::string& monitor) {
    const std::lock_guard lock(mutex_);
    load_locked();
    State& state = states_[monitor];
    if (state.factor >= MAXIMUM) return false;
    state.factor = raised(state.factor);
    state.clean = 0;
    state.clean_to_lower = std::min(MOST_CLEAN_TO_LOWER, state.clean_to_lower * 2);
    changed_ = true;
    save_locked();
    return true;
}

void MonitorPauses::save() {
    const std::lock_guard lock(mutex_);
    save_locked();
}

// A file that cannot be read, or holds something else, is as good as none.
void MonitorPauses::load_locked() {
    if (loaded_) return;
    loaded_ = true;
    if (file_.empty()) return;
    for (const nlohmann::json& entry : read_monitor_entries(file_)) {
        if (!entry.is_object()) continue;
        const auto text = [&](const char* name) {
            return entry.contains(name) && entry[name].is_string() ? entry[name].get<std::string>() : "";
        };
        const auto number = [&](const char* name, double fallback) {
            return entry.contains(name) && entry[name].is_number() ? entry[name].get<double>() : fallback;
        };
        State state;
        state.factor = std::clamp(number("factor", MINIMUM), MINIMUM, MAXIMUM);
        state.clean = std::clamp(static_cast<int>(number("clean", 0)), 0, MOST_CLEAN_TO_LOWER);
        state.clean_to_lower = std::clamp(static_cast<int>(number("clean_to_lower", FIRST_RUN_TO_LOWER)),
                                          FIRST_RUN_TO_LOWER, MOST_CLEAN_TO_LOWER);
        states_[monitor_key(text("model"), text("serial"))] = state;
    }
}

void MonitorPauses::save_locked() {
    if (!changed_ || file_.empty()) return;
    nlohmann::json monitors = nlohmann::json::array();
    for (const auto& [key, state] : states_) {
        const std::size_t split = key.find('\n');
        monitors.push_back({{"model", key.substr(0, split)},
                            {"serial", split == std::string::npos ? "" : key.substr(split + 1)},
                            {"factor", state.factor},
                            {"clean", state.clean},
                            {"clean_to_lower", state.clean_to_lower}});
    }
    if (write_monitor_file(file_, nlohmann::json{{"monitors", monitors}}.dump(4) + "\n")) changed_ = false;
}

std::string monitor_key(const std::string& model, const std::string& serial) { return model + "\n" + serial; }

std::filesystem::path monitor_pauses_file() {
    const std::filesystem::path directory =
        xdg_program_directory(std::getenv("XDG_CACHE_HOME"), home_directory().c_str(), ".cache");
    return directory.empty() ? directory : directory / PAUSES_FILE_NAME;
}
