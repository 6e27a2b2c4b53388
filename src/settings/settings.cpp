#include "settings/settings.h"

#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

#include "settings/config_location.h"
#include "settings/warning_dialog.h"

const Settings DEFAULTS = {
    {key::LLM_URL, "https://api.openai.com/v1/chat/completions"},
    {key::LLM_API_KEY, ""},
    {key::LLM_BOT, "gpt-4.1"},
    {key::SERIAL_PORT, NONE_SELECTED},
};

namespace {

// The record is copied and written out recursively, so a file nested deep enough to exhaust the stack
// is refused like any other unusable content. A settings file needs a few levels at most.
constexpr int MAX_NESTING = 512;

// The file's top-level object, or nullopt when the file cannot be read or holds anything else
// (including text that is not valid UTF-8, which the parser rejects, and nesting beyond MAX_NESTING).
std::optional<Settings> read_config_object() {
    QFile file(config_file_name());
    if (!file.open(QIODevice::ReadOnly)) {
        return std::nullopt;
    }
    const QByteArray content = file.readAll();
    if (file.error() != QFileDevice::NoError) {
        return std::nullopt;
    }
    bool too_deep = false;
    const auto within_limit = [&too_deep](int depth, Settings::parse_event_t, Settings&) {
        too_deep = too_deep || depth > MAX_NESTING;
        return !too_deep;  // keeps nothing once past the limit, so the refused file costs no memory
    };
    Settings parsed = Settings::parse(content.cbegin(), content.cend(), within_limit, false);
    if (too_deep || !parsed.is_object()) {
        return std::nullopt;
    }
    return parsed;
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

Settings load_config() {
    if (!QFileInfo::exists(config_file_name())) {
        return DEFAULTS;
    }
    const std::optional<Settings> file_settings = read_config_object();
    if (!file_settings) {
        std::cout << "Error reading " << CONFIG_FILE << ". Using default settings." << std::endl;
        return DEFAULTS;
    }
    // Known keys keep their place in the defaults' order; any other key follows them in file order.
    Settings settings = DEFAULTS;
    for (const auto& [key, value] : file_settings->items()) {
        settings[key] = value;
    }
    return settings;
}

bool save_config(const Settings& settings_dict) {
    const std::string text = settings_dict.dump(4, ' ', true);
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

std::string setting_text(const Settings& settings, const char* key) {
    const auto found = settings.find(key);
    if (found == settings.end() || found->is_null()) {
        return {};
    }
    if (found->is_string()) {
        return found->get<std::string>();
    }
    return found->dump();
}

bool setting_is_on(const Settings& settings, const char* key) {
    const auto found = settings.find(key);
    return found != settings.end() && found->is_boolean() && found->get<bool>();
}
