// SPDX-License-Identifier: GPL-3.0-or-later
#include "settings/settings.h"

#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

#include "base/warning_dialog.h"
#include "settings/config_location.h"

using Json = nlohmann::ordered_json;

struct Settings::Record {
    Json json;
};

namespace {

// The four texts of the table, in its order; the other settings are written only once the user sets them.
Json default_record() {
    Json record = Json::object();
    for (const SettingSpec& spec : SETTING_TABLE) {
        if (spec.kind == SettingKind::text) record[std::string(spec.key)] = std::string(spec.default_text);
    }
    return record;
}

const Json DEFAULT_RECORD = default_record();

// The record is copied and written out recursively, so a file nested deep enough to exhaust the stack
// is refused like any other unusable content. A settings file needs a few levels at most.
constexpr int MAX_NESTING = 512;

// The top-level object of `content`, or nullopt when it holds anything else (including text that is not
// valid UTF-8, which the parser rejects, and nesting beyond MAX_NESTING).
std::optional<Json> parse_object(std::string_view content) {
    bool too_deep = false;
    const auto within_limit = [&too_deep](int depth, Json::parse_event_t, Json&) {
        too_deep = too_deep || depth > MAX_NESTING;
        return !too_deep;  // keeps nothing once past the limit, so the refused file costs no memory
    };
    Json parsed = Json::parse(content.begin(), content.end(), within_limit, false);
    if (too_deep || !parsed.is_object()) {
        return std::nullopt;
    }
    return parsed;
}

// The file's top-level object, or nullopt when the file cannot be read or holds anything else.
std::optional<Settings> read_config_object() {
    QFile file(config_file_name());
    if (!file.open(QIODevice::ReadOnly)) {
        return std::nullopt;
    }
    const QByteArray content = file.readAll();
    if (file.error() != QFileDevice::NoError) {
        return std::nullopt;
    }
    return Settings::from_file_text(
        std::string_view(content.constData(), static_cast<std::size_t>(content.size())));
}

// A short write is no error to QFile; writing the rest brings out the system's reason for it.
bool write_all(QSaveFile& file, std::string_view data) {
    while (!data.empty()) {
        const qint64 written = file.write(data.data(), static_cast<qint64>(data.size()));
        if (written <= 0) {
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

}  // namespace

Settings::Settings() : record_(std::make_unique<Record>(Record{DEFAULT_RECORD})) {}
Settings::~Settings() = default;
Settings::Settings(const Settings& other) : record_(std::make_unique<Record>(*other.record_)) {}
Settings& Settings::operator=(const Settings& other) {
    if (this != &other) *record_ = *other.record_;
    return *this;
}

bool Settings::operator==(const Settings& other) const { return record_->json == other.record_->json; }

std::string Settings::text_of(std::string_view key) const {
    const auto found = record_->json.find(key);
    if (found == record_->json.end() || found->is_null()) {
        return {};
    }
    if (found->is_string()) {
        return found->get<std::string>();
    }
    return found->dump();
}

bool Settings::is_on(std::string_view key) const {
    const auto found = record_->json.find(key);
    return found != record_->json.end() && found->is_boolean() && found->get<bool>();
}

bool Settings::is_on(Setting setting) const {
    const SettingSpec& spec = spec_of(setting);
    const auto found = record_->json.find(spec.key);
    const bool given = found != record_->json.end() && found->is_boolean();
    if (spec.kind == SettingKind::opt_out) return !given || found->get<bool>();
    return given && found->get<bool>();
}

std::int64_t Settings::number(Setting setting) const {
    const SettingSpec& spec = spec_of(setting);
    const auto found = record_->json.find(spec.key);
    if (found != record_->json.end() && found->is_number_integer() && !found->is_number_unsigned()) {
        if (const auto value = found->get<std::int64_t>(); value > 0) return value;
    }
    if (found != record_->json.end() && found->is_number_unsigned()) {
        const auto value = found->get<std::uint64_t>();
        if (value > 0 && value <= static_cast<std::uint64_t>(INT64_MAX))
            return static_cast<std::int64_t>(value);
    }
    return spec.default_number;
}

void Settings::set_on(Setting setting, bool on) { record_->json[std::string(spec_of(setting).key)] = on; }

std::string Settings::llm_bot_json() const {
    const auto found = record_->json.find(key::LLM_BOT);
    return found == record_->json.end() ? Json().dump() : found->dump();
}

void Settings::set_text(const char* key, std::string_view text) { record_->json[key] = std::string(text); }

std::string Settings::file_text() const { return record_->json.dump(4, ' ', true); }

std::optional<Settings> Settings::from_file_text(std::string_view json) {
    const std::optional<Json> file_settings = parse_object(json);
    if (!file_settings) return std::nullopt;
    // Known keys keep their place in the defaults' order; any other key follows them in file order.
    Settings settings;
    for (const auto& [key, value] : file_settings->items()) {
        settings.record_->json[key] = value;
    }
    return settings;
}

const Settings DEFAULTS;

Settings load_config() {
    if (!QFileInfo::exists(config_file_name())) {
        return DEFAULTS;
    }
    const std::optional<Settings> file_settings = read_config_object();
    if (!file_settings) {
        std::cout << "Error reading " << CONFIG_FILE << ". Using default settings." << std::endl;
        return DEFAULTS;
    }
    return *file_settings;
}

bool save_config(const Settings& settings_dict) {
    const std::string text = settings_dict.file_text();
    const bool creating = !QFileInfo::exists(config_file_name());

    // The new content goes to a temporary file that replaces the old one only when complete, so a
    // failure part-way leaves the previous file whole. Where the directory allows no temporary file
    // but the file itself is writable, it is written in place instead.
    QSaveFile file(config_file_name());
    file.setDirectWriteFallback(true);
    // Unbuffered: commit() does not notice a failure to flush buffered data (a full disk, say) and
    // would install a truncated file, while an unbuffered write reports it at once.
    bool saved = file.open(QIODevice::WriteOnly | QIODevice::Unbuffered);
    if (saved && creating) {
        // The key is a secret: restrict a new file to its owner before any of it is written.
        saved = file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    }
    saved = saved && write_all(file, text);
    saved = saved && file.commit();

    if (!saved) {
        const std::string error = file.errorString().toStdString();
        show_warning("Save Error", "Please install the application to another folder with access rights");
        std::cout << "Failed to save configuration file: " << error << std::endl;
        return false;
    }
    std::cout << "Settings saved to " << CONFIG_FILE << std::endl;
    return true;
}
