// SPDX-License-Identifier: GPL-3.0-or-later
#include "settings/settings.h"

#include <sys/stat.h>
#include <unistd.h>

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <cerrno>
#include <filesystem>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <system_error>

#include "base/console_text.h"
#include "base/warning_dialog.h"
#include "settings/config_location.h"

using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

struct Settings::Record {
    Json json;
};

namespace {

// The four texts of the table, in its order; the other settings are written only once the user sets them.
Json default_record() {
    Json record = Json::object();
    for (const SettingRow& row : SETTING_TABLE) {
        if (row.kind == SettingKind::text) record[std::string(row.key)] = std::string(row.default_text);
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

// What is in the settings file, as far as loading and saving need to know.
struct ConfigFile {
    enum class State {
        missing,       // no file: the defaults, and nothing to keep
        settings,      // `settings` holds what it says
        not_readable,  // it cannot be opened or read (no permission, a directory in its place)
        too_large,     // more than MAX_CONFIG_FILE_BYTES: not read at all
        not_settings,  // read, but not a JSON object (an empty file among these)
    };
    State state = State::missing;
    std::optional<Settings> settings;
    bool empty = false;
};

ConfigFile read_config_file() {
    const QString name = config_file_name();
    if (!QFileInfo::exists(name)) return {};
    QFile file(name);
    if (!file.open(QIODevice::ReadOnly)) return {ConfigFile::State::not_readable, std::nullopt, false};
    // One byte past the limit tells a file at the limit from a larger one, without reading the rest.
    const QByteArray content = file.read(static_cast<qint64>(MAX_CONFIG_FILE_BYTES) + 1);
    if (file.error() != QFileDevice::NoError) return {ConfigFile::State::not_readable, std::nullopt, false};
    if (static_cast<std::size_t>(content.size()) > MAX_CONFIG_FILE_BYTES)
        return {ConfigFile::State::too_large, std::nullopt, false};
    std::optional<Settings> settings = Settings::from_file_text(
        std::string_view(content.constData(), static_cast<std::size_t>(content.size())));
    if (!settings) return {ConfigFile::State::not_settings, std::nullopt, content.isEmpty()};
    return {ConfigFile::State::settings, std::move(settings)};
}

// Whether the file holds something a save must not destroy without keeping it first.
bool must_be_kept(const ConfigFile& file) {
    return file.state == ConfigFile::State::too_large ||
           (file.state == ConfigFile::State::not_settings && !file.empty);
}

std::string system_error_text(int error) { return std::system_category().message(error); }

// Where a save writes: the settings file itself, or the file it links to when that is a regular file of
// the user's own (dotfile managers link it on purpose). The reason for refusing otherwise.
struct SaveTarget {
    QString path;
    std::string refusal;
};

SaveTarget save_target() {
    const fs::path link = config_file_path();
    const std::string name = CONFIG_FILE;
    struct stat link_status {};
    if (::lstat(link.c_str(), &link_status) != 0 || !S_ISLNK(link_status.st_mode)) {
        return {config_file_name(), {}};
    }
    std::error_code error;
    const fs::path pointed = fs::read_symlink(link, error);
    const fs::path target = fs::canonical(link, error);
    if (error) {
        if (error == std::errc::no_such_file_or_directory) {
            return {{}, name + " is a link to " + pointed.string() + ", which does not exist"};
        }
        return {{}, name + " is a link that cannot be followed: " + error.message()};
    }
    struct stat target_status {};
    if (::stat(target.c_str(), &target_status) != 0) {
        return {{}, name + " is a link to " + target.string() + ": " + system_error_text(errno)};
    }
    if (!S_ISREG(target_status.st_mode)) {
        return {{}, name + " is a link to " + target.string() + ", which is not a regular file"};
    }
    if (target_status.st_uid != ::geteuid()) {
        return {{}, name + " is a link to " + target.string() + ", which belongs to another user"};
    }
    return {QFile::decodeName(target.c_str()), {}};
}

// Copies the settings file as it stands to CONFIG_FILE.unreadable-{date-time} beside it, readable by the
// user alone, since it may hold the key. Gives the copy's name, or throws the reason it could not be made.
std::string keep_unreadable_file() {
    const QString source_name = config_file_name();
    const QString stamp = QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss"));
    QFile source(source_name);
    if (!source.open(QIODevice::ReadOnly)) {
        throw std::runtime_error(std::string(CONFIG_FILE) + ": " + source.errorString().toStdString());
    }
    // Two saves within a second, or a copy left by another run at the same second, get a number too.
    for (int attempt = 1; attempt <= 100; ++attempt) {
        const QString suffix = QStringLiteral(".unreadable-") + stamp +
                               (attempt == 1 ? QString() : QStringLiteral("-") + QString::number(attempt));
        QFile copy(source_name + suffix);
        if (!copy.open(QIODevice::WriteOnly | QIODevice::NewOnly,
                       QFileDevice::ReadOwner | QFileDevice::WriteOwner)) {
            if (copy.exists()) continue;
            throw std::runtime_error(std::string(CONFIG_FILE) + " could not be kept as " + CONFIG_FILE +
                                     suffix.toStdString() + ": " + copy.errorString().toStdString());
        }
        bool copied = true;
        while (copied && !source.atEnd()) {
            const QByteArray chunk = source.read(64 * 1024);
            copied = source.error() == QFileDevice::NoError && copy.write(chunk) == chunk.size();
        }
        copied = copied && copy.flush();
        if (!copied) {
            const QString reason =
                source.error() != QFileDevice::NoError ? source.errorString() : copy.errorString();
            copy.remove();
            throw std::runtime_error(std::string(CONFIG_FILE) + " could not be kept as " + CONFIG_FILE +
                                     suffix.toStdString() + ": " + reason.toStdString());
        }
        return std::string(CONFIG_FILE) + suffix.toStdString();
    }
    throw std::runtime_error(std::string(CONFIG_FILE) + " could not be kept: too many copies at " +
                             stamp.toStdString());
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
    const SettingRow& row = row_of(setting);
    const auto found = record_->json.find(row.key);
    const bool given = found != record_->json.end() && found->is_boolean();
    if (row.kind == SettingKind::opt_out) return !given || found->get<bool>();
    return given && found->get<bool>();
}

std::int64_t Settings::number(Setting setting) const {
    const SettingRow& row = row_of(setting);
    const auto found = record_->json.find(row.key);
    if (found != record_->json.end() && found->is_number_integer() && !found->is_number_unsigned()) {
        if (const auto value = found->get<std::int64_t>(); value > 0) return value;
    }
    if (found != record_->json.end() && found->is_number_unsigned()) {
        const auto value = found->get<std::uint64_t>();
        if (value > 0 && value <= static_cast<std::uint64_t>(INT64_MAX))
            return static_cast<std::int64_t>(value);
    }
    return row.default_number;
}

void Settings::set_on(Setting setting, bool on) { record_->json[std::string(row_of(setting).key)] = on; }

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

LoadedSettings load_config_with_notes() {
    const ConfigFile file = read_config_file();
    if (file.state == ConfigFile::State::missing) return {DEFAULTS, std::nullopt};
    if (file.state == ConfigFile::State::settings) return {*file.settings, std::nullopt};

    std::string notice = "Error reading " + std::string(CONFIG_FILE) + ". Using default settings.";
    if (file.state == ConfigFile::State::too_large) {
        notice = "Error reading " + std::string(CONFIG_FILE) +
                 ": the file is larger than 1 MiB. Using default settings.";
    }
    std::cout << notice << std::endl;
    if (must_be_kept(file)) {
        const std::string kept = std::string(CONFIG_FILE) +
                                 " stays as it is until the next save, which first keeps it as " +
                                 CONFIG_FILE + ".unreadable-YYYYMMDD-HHMMSS.";
        std::cout << "[INFO] " << kept << std::endl;
        notice += "\n" + kept;
    }
    return {DEFAULTS, std::move(notice)};
}

Settings load_config() { return load_config_with_notes().settings; }

bool save_config(const Settings& settings_dict) {
    const std::string text = settings_dict.file_text();
    const auto refuse = [](const std::string& error) {
        show_warning("Save Error",
                     "Please install the application to another folder with access rights\n\n" + error);
        std::cout << "Failed to save configuration file: " << console_line(error) << std::endl;
        return false;
    };

    const SaveTarget target = save_target();
    if (!target.refusal.empty()) return refuse(target.refusal);
    if (must_be_kept(read_config_file())) {
        try {
            const std::string kept = keep_unreadable_file();
            std::cout << "[INFO] The settings file that could not be read is kept as " << console_line(kept)
                      << "." << std::endl;
        } catch (const std::exception& failure) {
            return refuse(failure.what());
        }
    }

    // The new content goes to a temporary file that replaces the old one only when complete, so a
    // failure part-way leaves the previous file whole. Where the directory allows no temporary file
    // but the file itself is writable, it is written in place instead.
    QSaveFile file(target.path);
    file.setDirectWriteFallback(true);
    // Unbuffered: commit() does not notice a failure to flush buffered data (a full disk, say) and
    // would install a truncated file, while an unbuffered write reports it at once.
    bool saved = file.open(QIODevice::WriteOnly | QIODevice::Unbuffered);
    // The key is a secret: the file is the user's alone before any of it is written, whatever mode an
    // earlier file or the umask gave it.
    saved = saved && file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    saved = saved && write_all(file, text);
    saved = saved && file.commit();

    if (!saved) return refuse(file.errorString().toStdString());
    std::cout << "Settings saved to " << CONFIG_FILE << std::endl;
    return true;
}
