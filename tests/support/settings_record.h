// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "settings/settings.h"

// Settings written as the JSON record the file holds, so a test can state any content, extra keys and
// values that are not text among it.
using SettingsRecord = nlohmann::ordered_json;

// The settings that a file holding `record` gives, laid over the defaults as loading does.
inline Settings settings_from(const SettingsRecord& record) {
    return Settings::from_file_text(record.dump()).value();
}

// The record the settings file would hold.
inline SettingsRecord record_of(const Settings& settings) {
    return SettingsRecord::parse(settings.file_text());
}

// The defaults with the test service's address and a key: the settings a request to that service needs.
// Its requests name the model "test-bot".
inline SettingsRecord service_record(const std::string& url, const std::string& key = "test-key") {
    SettingsRecord settings = record_of(DEFAULTS);
    settings["LLM_URL"] = url;
    settings["LLM_API_KEY"] = key;
    settings["LLM_BOT"] = "test-bot";
    return settings;
}
